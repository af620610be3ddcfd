#include <lumo/kivo/plugin_host/option_protection.hpp>

#include <climits>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>
#include <type_traits>

#include <openssl/evp.h>

#include <lumo/iosdk/v2/io_error.hpp>
#include <lumo/utils/encoding/base64.hpp>
#include <lumo/utils/fs/platform.hpp>
#include <lumo/utils/openssl/openssl.hpp>

namespace lumo::kivo {
namespace sdk = iosdk::v2;
namespace {

constexpr std::size_t key_file_size = 16 + 16 + 8;

void check_lengths(std::string_view key, std::string_view iv) {
    if (key.size() != 16) throw std::invalid_argument("invalid key length");
    if (iv.size() != 16) throw std::invalid_argument("invalid iv length");
}

template <bool Encrypt>
std::string aes128_ofb(std::string_view input, std::string_view key, std::string_view iv) {
    check_lengths(key, iv);
    auto context = openssl::make_cipher_context();
    const auto* k = reinterpret_cast<const unsigned char*>(key.data());
    const auto* v = reinterpret_cast<const unsigned char*>(iv.data());
    const int init = Encrypt ? EVP_EncryptInit_ex(context.get(), EVP_aes_128_ofb(), nullptr, k, v)
                             : EVP_DecryptInit_ex(context.get(), EVP_aes_128_ofb(), nullptr, k, v);
    if (init != 1) throw lumo::openssl_error("failed to initialize cipher");
    std::string out(input.size() + 16, '\0');
    std::size_t written = 0;
    std::size_t offset = 0;
    while (offset < input.size()) {
        const std::size_t piece = std::min<std::size_t>(input.size() - offset, INT_MAX);
        int n = 0;
        auto* dst = reinterpret_cast<unsigned char*>(out.data() + written);
        const auto* src = reinterpret_cast<const unsigned char*>(input.data() + offset);
        const int r = Encrypt ? EVP_EncryptUpdate(context.get(), dst, &n, src, static_cast<int>(piece))
                              : EVP_DecryptUpdate(context.get(), dst, &n, src, static_cast<int>(piece));
        if (r != 1) throw lumo::openssl_error("failed to process more data");
        written += static_cast<std::size_t>(n);
        offset += piece;
    }
    unsigned char tail[16] = {};
    int n = 0;
    const int fin =
        Encrypt ? EVP_EncryptFinal_ex(context.get(), tail, &n) : EVP_DecryptFinal_ex(context.get(), tail, &n);
    if (fin != 1) throw lumo::openssl_error("failed to finalize cipher");
    out.replace(written, static_cast<std::size_t>(n), reinterpret_cast<const char*>(tail), static_cast<std::size_t>(n));
    out.resize(written + static_cast<std::size_t>(n));
    return out;
}

template <class T>
constexpr bool is_masked_integer = std::is_integral_v<T> && !std::is_same_v<T, bool>;

template <class T>
T xor_mask(T v, std::uint64_t mask) {
    using U = std::make_unsigned_t<T>;
    return static_cast<T>(static_cast<U>(v) ^ static_cast<U>(mask));
}

template <bool Encrypt>
void rewrite_value(sdk::io_value& value, const option_cipher& cipher) {
    value.visit([&](auto& held) {
        using T = std::decay_t<decltype(held)>;
        if constexpr (is_masked_integer<T>) {
            held = xor_mask(held, cipher.mask);
        } else if constexpr (std::is_same_v<T, sdk::io_long>) {
            held = sdk::io_long(xor_mask(held.value, cipher.mask));
        } else if constexpr (std::is_same_v<T, sdk::io_ulong>) {
            held = sdk::io_ulong(xor_mask(held.value, cipher.mask));
        } else if constexpr (std::is_same_v<T, sdk::utility::string>) {
            if constexpr (Encrypt)
                encrypt_option_string(held, cipher);
            else
                decrypt_option_string(held, cipher);
        } else if constexpr (std::is_same_v<T, sdk::utility::array<sdk::io_value>>) {
            for (auto& element : held) rewrite_value<Encrypt>(element, cipher);
        } else if constexpr (std::is_same_v<T, sdk::utility::array<sdk::utility::string>>) {
            for (auto& element : held) {
                if constexpr (Encrypt)
                    encrypt_option_string(element, cipher);
                else
                    decrypt_option_string(element, cipher);
            }
        } else if constexpr (std::is_same_v<T, sdk::utility::array<sdk::io_long>>) {
            for (auto& element : held) element = sdk::io_long(xor_mask(element.value, cipher.mask));
        } else if constexpr (std::is_same_v<T, sdk::utility::array<sdk::io_ulong>>) {
            for (auto& element : held) element = sdk::io_ulong(xor_mask(element.value, cipher.mask));
        } else if constexpr (requires { typename T::value_type; } && !std::is_same_v<T, sdk::utility::string>) {
            if constexpr (is_masked_integer<typename T::value_type>)
                for (auto& element : held) element = xor_mask(element, cipher.mask);
        }
    });
}

template <class F>
void for_each_obfuscated(const sdk::config::config_template& tpl, F&& f) {
    for (const auto& category : tpl.categories())
        for (const auto& option : category.options())
            if (option.obfuscated()) f(option.key());
}

void deobfuscate_json_value(lumo::json& value, const option_cipher& cipher) {
    if (value.is_string()) {
        auto& text = value.get_ref<std::string&>();
        if (text.empty() || text.front() != '\0') return;
        const std::string raw =
            text.size() > 1 ? utils::base64_decode(std::string_view(text).substr(1)) : std::string();
        value = aes128_ofb_decrypt(raw, cipher.key, cipher.iv);
    } else if (value.is_number_unsigned()) {
        value = value.get<std::uint64_t>() ^ cipher.mask;
    } else if (value.is_number_integer()) {
        value = static_cast<std::int64_t>(static_cast<std::uint64_t>(value.get<std::int64_t>()) ^ cipher.mask);
    } else if (value.is_array()) {
        for (auto& element : value) deobfuscate_json_value(element, cipher);
    }
}

}  // namespace

std::string aes128_ofb_encrypt(std::string_view plain, std::string_view key, std::string_view iv) {
    return aes128_ofb<true>(plain, key, iv);
}

std::string aes128_ofb_decrypt(std::string_view cipher, std::string_view key, std::string_view iv) {
    return aes128_ofb<false>(cipher, key, iv);
}

option_cipher load_or_create_option_cipher(const std::filesystem::path& configuration_directory) {
    const auto path = configuration_directory / option_key_file_name;
    std::string bytes;
    std::error_code ec;
    if (std::filesystem::exists(path, ec)) {
        std::ifstream in(path, std::ios::binary);
        if (!in) throw std::runtime_error("cannot read the option key file " + path.string());
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (bytes.size() != key_file_size)
            throw std::runtime_error("option key file has the wrong size: " + path.string());
    } else {
        bytes.resize(key_file_size);
        openssl::random_bytes(bytes.data(), bytes.size());
        std::filesystem::create_directories(configuration_directory);
        utils::write_file_atomically(path, bytes, 0600);
    }
    option_cipher cipher;
    cipher.key = bytes.substr(0, 16);
    cipher.iv = bytes.substr(16, 16);
    for (int i = 0; i < 8; ++i)
        cipher.mask |= std::uint64_t{static_cast<unsigned char>(bytes[32 + static_cast<std::size_t>(i)])} << (8 * i);
    return cipher;
}

void encrypt_option_string(sdk::utility::string& text, const option_cipher& cipher) {
    const std::string_view plain(text.data(), text.size());
    if (plain.empty() || plain.front() == '\0') return;
    std::string stored(1, '\0');
    stored += utils::base64_encode(aes128_ofb_encrypt(plain, cipher.key, cipher.iv));
    text = sdk::utility::string(std::string_view(stored));
}

void decrypt_option_string(sdk::utility::string& text, const option_cipher& cipher) {
    const std::string_view stored(text.data(), text.size());
    if (stored.empty() || stored.front() != '\0') return;
    // The marker alone is the protected form of the empty string.
    const std::string raw = stored.size() > 1 ? utils::base64_decode(stored.substr(1)) : std::string();
    const std::string plain = aes128_ofb_decrypt(raw, cipher.key, cipher.iv);
    text = sdk::utility::string(std::string_view(plain));
}

void obfuscate_value(sdk::io_value& value, const option_cipher& cipher) { rewrite_value<true>(value, cipher); }
void deobfuscate_value(sdk::io_value& value, const option_cipher& cipher) { rewrite_value<false>(value, cipher); }

void obfuscate_config(sdk::config::store& store, const sdk::config::config_template& tpl, const option_cipher& cipher) {
    for_each_obfuscated(tpl, [&](sdk::utility::string_view key) {
        if (!store.has(key)) return;
        auto value = store.get(key);
        obfuscate_value(value, cipher);
        store.set(key, std::move(value));
    });
}

void deobfuscate_config(sdk::config::store& store, const sdk::config::config_template& tpl,
                        const option_cipher& cipher) {
    for_each_obfuscated(tpl, [&](sdk::utility::string_view key) {
        if (!store.has(key)) return;
        auto value = store.get(key);
        deobfuscate_value(value, cipher);
        store.set(key, std::move(value));
    });
}

void deobfuscate_config_json(lumo::json& object, const sdk::config::config_template& tpl, const option_cipher& cipher) {
    if (!object.is_object()) return;
    for_each_obfuscated(tpl, [&](sdk::utility::string_view key) {
        const auto it = object.find(std::string(key.view()));
        if (it == object.end()) return;
        deobfuscate_json_value(*it, cipher);
    });
}

void obfuscate_submitted_config(sdk::config::store& submitted, const sdk::config::store* stored,
                                const sdk::config::config_template& tpl, const option_cipher& cipher) {
    for_each_obfuscated(tpl, [&](sdk::utility::string_view key) {
        if (!submitted.has(key)) return;
        auto value = submitted.get(key);
        const auto* text = value.get_if<sdk::utility::string>();
        if (text != nullptr && std::string_view(text->data(), text->size()) == protected_option_placeholder) {
            if (stored != nullptr && stored->has(key))
                submitted.set(key, stored->get(key));
            else
                submitted.remove(key);
            return;
        }
        obfuscate_value(value, cipher);
        submitted.set(key, std::move(value));
    });
}

void mask_protected_options(lumo::json& object, const sdk::config::config_template& tpl) {
    if (!object.is_object()) return;
    for_each_obfuscated(tpl, [&](sdk::utility::string_view key) {
        const auto it = object.find(std::string(key.view()));
        if (it != object.end()) *it = std::string(protected_option_placeholder);
    });
}

}  // namespace lumo::kivo
