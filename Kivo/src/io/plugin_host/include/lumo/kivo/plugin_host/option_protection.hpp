#pragma once

// Options that a plug-in declares as obfuscated (passwords and the like) never stand in plain text in the
// configuration files. Strings are stored as the byte 0x00 followed by the Base64 text of their AES-128-OFB
// cipher text; integers are XORed with a mask of their width. The key, IV and mask belong to the installation:
// they are drawn at first start and kept in a key file of the configuration folder.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <lumo/iosdk/v2/config/config_template.hpp>
#include <lumo/iosdk/v2/config/store.hpp>
#include <lumo/iosdk/v2/io_value.hpp>
#include <lumo/utils/serialization/json.hpp>

namespace lumo::kivo {

struct option_cipher {
    std::string key;  // 16 bytes
    std::string iv;   // 16 bytes
    std::uint64_t mask = 0;
};

// Name of the key file in the configuration folder: 16 key bytes, 16 IV bytes, 8 mask bytes (little-endian).
inline constexpr std::string_view option_key_file_name = "option-protection.key";

// Reads the installation's key file, or draws a new set and writes it (mode 0600, atomically) when there is none.
// A file of the wrong length is an error (std::runtime_error), never silently replaced: values written under the
// old set could not be read back.
option_cipher load_or_create_option_cipher(const std::filesystem::path& configuration_directory);

// What clients see instead of the value of an obfuscated option; sent back unchanged, it keeps the stored value.
inline constexpr std::string_view protected_option_placeholder = "********";

// The cipher itself; "invalid key length" / "invalid iv length" (std::invalid_argument) for a wrong key or IV.
std::string aes128_ofb_encrypt(std::string_view plain, std::string_view key, std::string_view iv);
std::string aes128_ofb_decrypt(std::string_view cipher, std::string_view key, std::string_view iv);

void encrypt_option_string(iosdk::v2::utility::string& text, const option_cipher& cipher);
void decrypt_option_string(iosdk::v2::utility::string& text, const option_cipher& cipher);
void obfuscate_value(iosdk::v2::io_value& value, const option_cipher& cipher);
void deobfuscate_value(iosdk::v2::io_value& value, const option_cipher& cipher);

// In place, for the options of the template flagged obfuscated that the store holds.
void obfuscate_config(iosdk::v2::config::store& store, const iosdk::v2::config::config_template& tpl,
                      const option_cipher& cipher);
void deobfuscate_config(iosdk::v2::config::store& store, const iosdk::v2::config::config_template& tpl,
                        const option_cipher& cipher);
// The same on a configuration held as a JSON object (integers use the full 64-bit mask).
void deobfuscate_config_json(lumo::json& object, const iosdk::v2::config::config_template& tpl,
                             const option_cipher& cipher);

// Protects a configuration that a client submitted. An obfuscated option that carries the placeholder takes its
// value from `stored` (the definition's stored form) and is dropped when `stored` has none.
void obfuscate_submitted_config(iosdk::v2::config::store& submitted, const iosdk::v2::config::store* stored,
                                const iosdk::v2::config::config_template& tpl, const option_cipher& cipher);
// Replaces the value of every obfuscated option of a JSON configuration by the placeholder, for replies to clients.
void mask_protected_options(lumo::json& object, const iosdk::v2::config::config_template& tpl);

}  // namespace lumo::kivo
