#pragma once

// The certificate and private-key store: one root directory with "keys", "trusted" and "revoked", one entry
// file "<guid>.pem" per key or certificate with its "<guid>.meta.json" beside it. Entry GUIDs derive from the
// content (SHA-1), so the same key or certificate has the same GUID in every store. All entries are held in
// memory from construction on; every change is written before the operation returns.

#include <lumo/iosdk/v2/cert/certificate_error.hpp>
#include <lumo/iosdk/v2/guid.hpp>
#include <lumo/utils/openssl/openssl.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <variant>
#include <vector>

namespace spdlog {
class logger;
}

namespace lumo::iosdk::v2::cert {

// errc: the values and texts of the SDK's "cert" codes.

// The "cert" category of the store's failures (std::system_error).
const std::error_category& certificate_error_category() noexcept;
std::error_code make_error_code(errc value) noexcept;

// Entry GUIDs from the SHA-1 of the certificate's DER form / the key's DER form. A certificate whose digest
// fails gives the all-ones GUID; hashing a key that fails throws lumo::openssl_error.
guid certificate_sha1(X509* certificate) noexcept;
guid key_sha1(EVP_PKEY* key);
// The GUID layout of a 20-byte digest.
guid guid_from_sha1(const unsigned char* digest) noexcept;

// A slot an entry is assigned to, as its metadata file records it (the SDK's slot_assignment is the form plug-ins
// see).
struct stored_slot {
    guid name_space;
    std::string name;
    friend bool operator==(const stored_slot&, const stored_slot&) = default;
};

struct certificate_record {
    guid id;
    std::shared_ptr<X509> certificate;
    std::filesystem::path path;
    std::string name;
    bool trusted = false;
    std::vector<stored_slot> assigned_slots;
    std::optional<guid> private_key_id;
    std::uint64_t depth = 0;
};

struct private_key_record {
    guid id;
    std::shared_ptr<EVP_PKEY> key;
    std::filesystem::path path;
    std::string name;
    std::vector<stored_slot> assigned_slots;
    std::set<guid> used_by;
    std::uint64_t depth = 0;
};

using store_entry = std::variant<certificate_record, private_key_record>;

class store {
public:
    // Creates "keys", "trusted" and "revoked" below `root` and loads every entry file. Throws
    // std::filesystem::filesystem_error when a directory cannot be created or walked.
    store(std::filesystem::path root, std::shared_ptr<spdlog::logger> logger, store* parent, bool is_private);
    store(const store&) = delete;
    store& operator=(const store&) = delete;

    const std::filesystem::path& root_directory() const noexcept { return root_; }

    // GUIDs of every entry that carries the slot, this store first, then its parents; each GUID once.
    std::vector<guid> find_by_slot(const guid& name_space, std::string_view name) const;
    certificate_record get_certificate(const guid& id) const;
    private_key_record get_private_key(const guid& id) const;
    bool contains(const guid& id) const;

    guid add_private_key(lumo::openssl::pkey key, std::string name);
    guid add_certificate(lumo::openssl::x509 certificate, std::string name);
    // Trust moves the entry file and its metadata between "revoked" and "trusted".
    void set_certificate_trust(const guid& certificate, bool trusted, bool include_private_parents = false);
    void set_certificate_private_key(const guid& certificate, const guid& key, bool include_private_parents = false);
    bool add_slot(const guid& entry, const guid& name_space, std::string name, bool include_private_parents = false);

private:
    // The stores of a walk from this one.
    std::vector<const store*> walk(bool include_private_parents) const;
    std::vector<store*> walk_mutable(bool include_private_parents);
    void load_keys();
    void load_certificates(const std::filesystem::path& directory, bool trusted);

    std::filesystem::path root_;
    std::filesystem::path keys_directory_;
    std::filesystem::path trusted_directory_;
    std::filesystem::path revoked_directory_;
    store* parent_;
    bool is_private_;
    std::shared_ptr<spdlog::logger> logger_;
    mutable std::mutex mutex_;
    std::unordered_map<guid, store_entry> entries_;
};

// The metadata files, exactly as later versions of the store read them.
void write_certificate_metadata(const certificate_record& record, const std::filesystem::path& target);
void write_private_key_metadata(const private_key_record& record, const std::filesystem::path& target);
std::filesystem::path metadata_path(const std::filesystem::path& entry_file);

}  // namespace lumo::iosdk::v2::cert
