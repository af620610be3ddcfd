#include <lumo/kivo/certificates/store.hpp>

#include <lumo/utils/error_category.hpp>
#include <lumo/utils/fs/platform.hpp>
#include <lumo/utils/serialization/json.hpp>

#include <openssl/sha.h>
#include <spdlog/logger.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace lumo::iosdk::v2::cert {

namespace fs = std::filesystem;

namespace {

constexpr lumo::utils::error_text cert_texts[] = {
    {0, "no error"},          {1, "not found"},         {2, "already exists"},    {3, "entity too large"},
    {4, "not a certificate"}, {5, "not a private key"}, {6, "fingerprint error"}, {7, "underlying error"},
};
constinit const lumo::utils::table_error_category cert_category("cert", cert_texts);

[[noreturn]] void fail(errc value) { throw std::system_error(make_error_code(value)); }

std::shared_ptr<X509> share(lumo::openssl::x509 c) { return std::shared_ptr<X509>(c.release(), &X509_free); }
std::shared_ptr<EVP_PKEY> share(lumo::openssl::pkey k) {
    return std::shared_ptr<EVP_PKEY>(k.release(), &EVP_PKEY_free);
}

lumo::json slots_json(const std::vector<stored_slot>& slots) {
    lumo::json array = lumo::json::array();
    for (const auto& s : slots) {
        lumo::json slot = lumo::json::object();
        slot["name"] = s.name;
        slot["namespace"] = std::string(s.name_space.str().c_str());
        array.push_back(std::move(slot));
    }
    return array;
}

// Metadata files are written whole, keys in ascending order (the JSON type keeps them sorted), indented by 4
// and without a line break after the closing brace.
void write_metadata(const lumo::json& document, const fs::path& target) {
    lumo::utils::write_file_atomically(target, document.dump(4), 0600);
}

const lumo::json* member(const lumo::json& object, const char* snake, const char* camel) {
    if (auto it = object.find(snake); it != object.end()) return &*it;
    if (auto it = object.find(camel); it != object.end()) return &*it;
    return nullptr;
}

guid read_guid(const lumo::json& value) {
    if (!value.is_string()) throw std::runtime_error("invalid guid");
    const std::string text = value.get<std::string>();
    const guid g = guid::from_string(utility::string_view(std::string_view(text)));
    if (g.is_invalid()) throw std::runtime_error("invalid guid");
    return g;
}

struct metadata {
    guid id;
    std::string name;
    std::optional<guid> private_key_id;
    std::vector<stored_slot> slots;
};

std::optional<metadata> read_metadata(const fs::path& entry_file, bool certificate) {
    const fs::path path = metadata_path(entry_file);
    std::error_code ec;
    if (!fs::exists(path, ec)) {
        if (ec && ec != std::errc::no_such_file_or_directory) throw fs::filesystem_error("exists", path, ec);
        return std::nullopt;
    }
    std::ifstream in(path);
    if (!in) throw std::system_error(lumo::utils::last_error_code(), path.string());
    const lumo::json doc = lumo::json::parse(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    const auto* version = doc.is_object() ? member(doc, "version", "version") : nullptr;
    if (!version) throw std::runtime_error("missing member \"version\"");
    if (!version->is_number_unsigned() || version->get<std::uint64_t>() != 0)
        throw std::runtime_error("Invalid configuration version");
    metadata m;
    const auto* name = member(doc, "name", "name");
    if (!name || !name->is_string()) throw std::runtime_error("missing member \"name\"");
    m.name = name->get<std::string>();
    const auto* id = member(doc, "storage_guid", "storageGuid");
    if (!id) throw std::runtime_error("missing member \"storage_guid\"");
    m.id = read_guid(*id);
    if (certificate) {
        if (const auto* key = member(doc, "private_key_id", "privateKeyId"); key && !key->is_null())
            m.private_key_id = read_guid(*key);
    }
    if (const auto* slots = member(doc, "assigned_slots", "assignedSlots")) {
        if (!slots->is_array()) throw std::runtime_error("invalid member \"assigned_slots\"");
        for (const auto& s : *slots) {
            const auto* ns = s.is_object() ? member(s, "namespace", "namespace") : nullptr;
            const auto* n = s.is_object() ? member(s, "name", "name") : nullptr;
            if (!ns || !n || !n->is_string()) throw std::runtime_error("invalid slot");
            m.slots.push_back({read_guid(*ns), n->get<std::string>()});
        }
    }
    return m;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::system_error(lumo::utils::last_error_code(), path.string());
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool has_extension(const fs::path& path, std::initializer_list<std::string_view> accepted) {
    const std::string name = path.filename().string();
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return false;
    const std::string_view ext = std::string_view(name).substr(dot);
    return std::find(accepted.begin(), accepted.end(), ext) != accepted.end();
}

}  // namespace

const std::error_category& certificate_error_category() noexcept { return cert_category; }
std::error_code make_error_code(errc value) noexcept { return {static_cast<int>(value), cert_category}; }

guid guid_from_sha1(const unsigned char* d) noexcept {
    std::uint64_t high = 0;
    for (int i = 0; i < 6; ++i) high = (high << 8) | d[i];
    high = (high << 8) | static_cast<std::uint64_t>(0x50 | (d[6] & 0x0F));
    high = (high << 8) | d[7];
    std::uint64_t low = static_cast<std::uint64_t>(0x80 | (d[9] & 0x40));
    low = (low << 8) | d[8];
    for (int i = 10; i < 16; ++i) low = (low << 8) | d[i];
    return guid(high, low);
}

guid certificate_sha1(X509* certificate) noexcept {
    unsigned char digest[64];
    unsigned int length = 0;
    if (!certificate || X509_digest(certificate, EVP_sha1(), digest, &length) != 1 || length < 16)
        return guid::invalid();
    return guid_from_sha1(digest);
}

guid key_sha1(EVP_PKEY* key) {
    std::string der;
    const int length = i2d_PrivateKey(key, nullptr);
    if (length > 0) {
        der.resize(static_cast<std::size_t>(length));
        auto* p = reinterpret_cast<unsigned char*>(der.data());
        if (i2d_PrivateKey(key, &p) <= 0) der.clear();
    }
    unsigned char digest[SHA_DIGEST_LENGTH];
    auto context = lumo::openssl::make_digest_context();
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha1(), nullptr) != 1)
        throw lumo::openssl_error("failed to initialize hashing context");
    if (EVP_DigestUpdate(context.get(), der.data(), der.size()) != 1)
        throw lumo::openssl_error("failed to digest more data");
    if (EVP_DigestFinal_ex(context.get(), digest, nullptr) != 1) throw lumo::openssl_error("failed to finalize digest");
    return guid_from_sha1(digest);
}

fs::path metadata_path(const fs::path& entry_file) {
    fs::path p = entry_file;
    p.replace_extension(".meta.json");
    return p;
}

void write_certificate_metadata(const certificate_record& record, const fs::path& target) {
    lumo::json doc = lumo::json::object();
    doc["assignedSlots"] = slots_json(record.assigned_slots);
    doc["name"] = record.name;
    doc["privateKeyId"] =
        record.private_key_id ? lumo::json(std::string(record.private_key_id->str().c_str())) : lumo::json(nullptr);
    doc["storageGuid"] = std::string(record.id.str().c_str());
    doc["version"] = std::uint64_t{0};
    write_metadata(doc, target);
}

void write_private_key_metadata(const private_key_record& record, const fs::path& target) {
    lumo::json doc = lumo::json::object();
    doc["assignedSlots"] = slots_json(record.assigned_slots);
    doc["name"] = record.name;
    doc["storageGuid"] = std::string(record.id.str().c_str());
    doc["version"] = std::uint64_t{0};
    write_metadata(doc, target);
}

// ---------------------------------------------------------------------------------------------------
// store

store::store(fs::path root, std::shared_ptr<spdlog::logger> logger, store* parent, bool is_private)
    : root_(std::move(root)),
      keys_directory_(root_ / "keys"),
      trusted_directory_(root_ / "trusted"),
      revoked_directory_(root_ / "revoked"),
      parent_(parent),
      is_private_(is_private),
      logger_(std::move(logger)) {
    for (const auto& dir : {keys_directory_, trusted_directory_, revoked_directory_}) {
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec) throw fs::filesystem_error("create_directories", dir, ec);
        // Private keys live below; only the owner may look.
        fs::permissions(root_, fs::perms::owner_all, fs::perm_options::replace, ec);
        fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
    }
    load_keys();
    load_certificates(trusted_directory_, true);
    load_certificates(revoked_directory_, false);
    std::lock_guard lock(mutex_);
    for (auto& [id, entry] : entries_) {
        const auto* cert = std::get_if<certificate_record>(&entry);
        if (!cert || !cert->private_key_id) continue;
        if (auto it = entries_.find(*cert->private_key_id); it != entries_.end())
            if (auto* key = std::get_if<private_key_record>(&it->second)) key->used_by.insert(id);
    }
}

void store::load_keys() {
    for (auto it = fs::recursive_directory_iterator(keys_directory_); it != fs::recursive_directory_iterator(); ++it) {
        if (it->is_directory() || !has_extension(it->path(), {".pem", ".key", ".der"})) continue;
        try {
            const std::string bytes = read_file(it->path());
            lumo::openssl::pkey key = lumo::openssl::private_key_from_der(bytes.data(), bytes.size());
            if (!key) key = lumo::openssl::private_key_from_pem(bytes.data(), bytes.size());
            if (!key) fail(errc::not_a_private_key);
            private_key_record record;
            if (auto m = read_metadata(it->path(), false)) {
                record.id = m->id;
                record.name = std::move(m->name);
                record.assigned_slots = std::move(m->slots);
            } else {
                record.id = guid::make_random();
            }
            record.key = share(std::move(key));
            record.path = it->path();
            std::lock_guard lock(mutex_);
            entries_.try_emplace(record.id, std::move(record));
        } catch (const std::exception& e) {
            logger_->error("Failed to load private key from {}: {}", it->path().string(), e.what());
        }
    }
}

void store::load_certificates(const fs::path& directory, bool trusted) {
    for (auto it = fs::recursive_directory_iterator(directory); it != fs::recursive_directory_iterator(); ++it) {
        if (it->is_directory() || !has_extension(it->path(), {".pem", ".crt", ".der"})) continue;
        certificate_record record;
        try {
            const std::string bytes = read_file(it->path());
            lumo::openssl::x509 cert = lumo::openssl::x509_from_der(bytes.data(), bytes.size());
            if (!cert) cert = lumo::openssl::x509_from_pem(bytes.data(), bytes.size());
            if (!cert) fail(errc::not_a_certificate);
            if (auto m = read_metadata(it->path(), true)) {
                record.id = m->id;
                record.name = std::move(m->name);
                record.assigned_slots = std::move(m->slots);
                record.private_key_id = m->private_key_id;
            } else {
                record.id = guid::make_random();
            }
            record.certificate = share(std::move(cert));
            record.path = it->path();
        } catch (const std::exception& e) {
            logger_->error("Failed to load certificate from {}: {}", it->path().string(), e.what());
            continue;
        }
        std::lock_guard lock(mutex_);
        const guid id = record.id;
        if (trusted) {
            record.trusted = true;
            entries_.try_emplace(id, std::move(record));
            continue;
        }
        entries_.try_emplace(id, std::move(record));
        auto& entry = entries_.at(id);
        if (auto* c = std::get_if<certificate_record>(&entry))
            c->trusted = false;
        else
            fail(errc::already_exists);
    }
}

std::vector<const store*> store::walk(bool include_private_parents) const {
    std::vector<const store*> stores{this};
    for (const store* s = parent_; s; s = s->parent_) {
        if (s->is_private_ && !include_private_parents) break;
        stores.push_back(s);
    }
    return stores;
}

std::vector<store*> store::walk_mutable(bool include_private_parents) {
    std::vector<store*> stores{this};
    for (store* s = parent_; s; s = s->parent_) {
        if (s->is_private_ && !include_private_parents) break;
        stores.push_back(s);
    }
    return stores;
}

std::vector<guid> store::find_by_slot(const guid& name_space, std::string_view name) const {
    std::vector<guid> result;
    for (const store* s = this; s; s = s->parent_) {
        std::lock_guard lock(s->mutex_);
        for (const auto& [id, entry] : s->entries_) {
            const auto& slots = std::visit(
                [](const auto& r) -> const auto& { return r.assigned_slots; }, entry);
            const bool carries = std::any_of(slots.begin(), slots.end(), [&](const stored_slot& a) {
                return a.name_space == name_space && a.name == name;
            });
            if (carries && std::find(result.begin(), result.end(), id) == result.end()) result.push_back(id);
        }
    }
    return result;
}

certificate_record store::get_certificate(const guid& id) const {
    std::uint64_t depth = 0;
    for (const store* s = this; s; s = s->parent_, ++depth) {
        std::lock_guard lock(s->mutex_);
        const auto it = s->entries_.find(id);
        if (it == s->entries_.end()) continue;
        const auto* c = std::get_if<certificate_record>(&it->second);
        if (!c) fail(errc::not_a_certificate);
        certificate_record copy = *c;
        copy.depth = depth;
        return copy;
    }
    fail(errc::not_found);
}

private_key_record store::get_private_key(const guid& id) const {
    std::uint64_t depth = 0;
    for (const store* s = this; s; s = s->parent_, ++depth) {
        std::lock_guard lock(s->mutex_);
        const auto it = s->entries_.find(id);
        if (it == s->entries_.end()) continue;
        const auto* k = std::get_if<private_key_record>(&it->second);
        if (!k) fail(errc::not_a_private_key);
        private_key_record copy = *k;
        copy.depth = depth;
        return copy;
    }
    fail(errc::not_found);
}

bool store::contains(const guid& id) const {
    for (const store* s : walk(false)) {
        std::lock_guard lock(s->mutex_);
        if (s->entries_.count(id)) return true;
    }
    return false;
}

guid store::add_private_key(lumo::openssl::pkey key, std::string name) {
    if (!key) fail(errc::not_a_private_key);
    const guid id = key_sha1(key.get());
    if (id.is_invalid()) fail(errc::fingerprint_error);
    if (contains(id)) fail(errc::already_exists);
    std::lock_guard lock(mutex_);
    const fs::path file = keys_directory_ / (std::string(id.str().c_str()) + ".pem");
    if (entries_.count(id)) fail(errc::already_exists);
    std::error_code ec;
    if (fs::exists(file, ec)) fail(errc::already_exists);
    if (ec && ec != std::errc::no_such_file_or_directory) throw fs::filesystem_error("exists", file, ec);
    private_key_record record;
    record.id = id;
    record.name = std::move(name);
    record.path = file;
    // Unencrypted PKCS#8 PEM, owner only, written beside the target and renamed.
    if (!lumo::openssl::write_private_key_pem_file(file, key))
        throw std::system_error(lumo::utils::last_error_code(), file.string());
    write_private_key_metadata(record, metadata_path(file));
    record.key = share(std::move(key));
    for (const auto& [other_id, entry] : entries_)
        if (const auto* c = std::get_if<certificate_record>(&entry); c && c->private_key_id == id)
            record.used_by.insert(other_id);
    entries_.emplace(id, std::move(record));
    return id;
}

guid store::add_certificate(lumo::openssl::x509 certificate, std::string name) {
    if (!certificate) fail(errc::not_a_certificate);
    const guid id = certificate_sha1(certificate.get());
    if (id.is_invalid()) fail(errc::fingerprint_error);
    if (contains(id)) fail(errc::already_exists);
    std::lock_guard lock(mutex_);
    const fs::path file = revoked_directory_ / (std::string(id.str().c_str()) + ".pem");
    if (entries_.count(id)) fail(errc::already_exists);
    std::error_code ec;
    if (fs::exists(file, ec)) fail(errc::already_exists);
    if (ec && ec != std::errc::no_such_file_or_directory) throw fs::filesystem_error("exists", file, ec);
    certificate_record record;
    record.id = id;
    record.name = std::move(name);
    record.path = file;
    lumo::utils::write_file_atomically(file, lumo::openssl::x509_to_pem(certificate), 0644);
    write_certificate_metadata(record, metadata_path(file));
    record.certificate = share(std::move(certificate));
    entries_.emplace(id, std::move(record));
    return id;
}

void store::set_certificate_trust(const guid& id, bool trusted, bool include_private_parents) {
    for (store* s : walk_mutable(include_private_parents)) {
        std::lock_guard lock(s->mutex_);
        const auto it = s->entries_.find(id);
        if (it == s->entries_.end()) continue;
        auto* c = std::get_if<certificate_record>(&it->second);
        if (!c) fail(errc::not_a_certificate);
        if (c->trusted == trusted) return;
        const fs::path old_path = c->path;
        const fs::path new_path = (trusted ? s->trusted_directory_ : s->revoked_directory_) / old_path.filename();
        std::error_code ec;
        fs::copy_file(old_path, new_path, fs::copy_options::none, ec);
        if (ec) throw fs::filesystem_error("copy_file", old_path, new_path, ec);
        c->trusted = trusted;
        c->path = new_path;
        try {
            write_certificate_metadata(*c, metadata_path(new_path));
        } catch (const std::system_error& e) {
            fs::remove(new_path, ec);
            fs::remove(metadata_path(new_path), ec);
            c->trusted = !trusted;
            c->path = old_path;
            throw std::system_error(e.code(), e.what());
        }
        if (!fs::remove(old_path, ec) && ec) throw fs::filesystem_error("remove", old_path, ec);
        if (!fs::remove(metadata_path(old_path), ec) && ec)
            throw fs::filesystem_error("remove", metadata_path(old_path), ec);
        return;
    }
    fail(errc::not_found);
}

void store::set_certificate_private_key(const guid& certificate, const guid& key, bool include_private_parents) {
    for (store* s : walk_mutable(include_private_parents)) {
        std::lock_guard lock(s->mutex_);
        const auto c_it = s->entries_.find(certificate);
        const auto k_it = s->entries_.find(key);
        if (c_it == s->entries_.end() || k_it == s->entries_.end()) continue;
        auto* c = std::get_if<certificate_record>(&c_it->second);
        if (!c) fail(errc::not_a_certificate);
        auto* k = std::get_if<private_key_record>(&k_it->second);
        if (!k) fail(errc::not_a_private_key);
        if (c->private_key_id == key) return;
        if (c->private_key_id) {
            if (auto old = s->entries_.find(*c->private_key_id); old != s->entries_.end())
                if (auto* old_key = std::get_if<private_key_record>(&old->second)) old_key->used_by.erase(certificate);
        }
        c->private_key_id = key;
        write_certificate_metadata(*c, metadata_path(c->path));
        k->used_by.insert(certificate);
        return;
    }
    fail(errc::not_found);
}

bool store::add_slot(const guid& entry, const guid& name_space, std::string name, bool include_private_parents) {
    for (store* s : walk_mutable(include_private_parents)) {
        std::lock_guard lock(s->mutex_);
        const auto it = s->entries_.find(entry);
        if (it == s->entries_.end()) continue;
        return std::visit(
            [&](auto& record) {
                const stored_slot slot{name_space, std::move(name)};
                if (std::find(record.assigned_slots.begin(), record.assigned_slots.end(), slot) !=
                    record.assigned_slots.end())
                    return false;
                record.assigned_slots.push_back(slot);
                if constexpr (std::is_same_v<std::decay_t<decltype(record)>, certificate_record>)
                    write_certificate_metadata(record, metadata_path(record.path));
                else
                    write_private_key_metadata(record, metadata_path(record.path));
                return true;
            },
            it->second);
    }
    fail(errc::not_found);
}

}  // namespace lumo::iosdk::v2::cert
