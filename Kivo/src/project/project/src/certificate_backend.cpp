#include <lumo/kivo/project/certificate_backend.hpp>

#include <lumo/kivo/certificates/store.hpp>

#include <algorithm>
#include <system_error>

namespace lumo::kivo {
namespace {

namespace cert = lumo::iosdk::v2::cert;
using lumo::iosdk::v2::guid;

std::vector<cert_slot> to_slots(const std::vector<cert::stored_slot>& slots) {
    std::vector<cert_slot> out;
    out.reserve(slots.size());
    for (const auto& s : slots) out.push_back(cert_slot{s.name_space, s.name});
    return out;
}

class store_backend final : public certificate_store_backend {
public:
    explicit store_backend(cert::store& store) : store_(store) {}

    const std::error_category& category() const noexcept override { return cert::certificate_error_category(); }

    guid add_private_key(openssl::pkey key, bool) override { return store_.add_private_key(std::move(key), {}); }
    guid add_certificate(openssl::x509 certificate, bool) override {
        return store_.add_certificate(std::move(certificate), {});
    }
    guid private_key_guid(const openssl::pkey& key) const override { return cert::key_sha1(key.get()); }
    guid certificate_guid(const openssl::x509& certificate) const override {
        return cert::certificate_sha1(certificate.get());
    }
    cert_key_record get_private_key(const guid& id) const override {
        const auto record = store_.get_private_key(id);
        return cert_key_record{record.id, to_slots(record.assigned_slots)};
    }
    cert_certificate_record get_certificate(const guid& id) const override {
        const auto record = store_.get_certificate(id);
        return cert_certificate_record{record.id, record.trusted, record.private_key_id,
                                       to_slots(record.assigned_slots)};
    }
    openssl::pkey private_key(const guid& id) const override {
        return openssl::pkey::share(store_.get_private_key(id).key.get());
    }
    openssl::x509 certificate(const guid& id) const override {
        return openssl::x509::copy(store_.get_certificate(id).certificate.get());
    }
    std::vector<cert_key_record> list_private_keys() const override { unsupported(); }
    std::vector<cert_certificate_record> list_certificates() const override { unsupported(); }
    void set_certificate_trust(const guid& id, bool trusted) override { store_.set_certificate_trust(id, trusted); }
    void set_certificate_private_key(const guid& id, const guid& key) override {
        store_.set_certificate_private_key(id, key);
    }
    void clear_certificate_private_key(const guid&) override { unsupported(); }
    bool delete_certificate(const guid&) override { unsupported(); }
    bool add_slot(const guid& entry, const guid& storage, std::string_view slot) override {
        return store_.add_slot(entry, storage, std::string(slot));
    }
    bool remove_slot(const guid&, const guid&, std::string_view) override { unsupported(); }
    std::size_t purge_slot(const guid&, std::string_view) override { unsupported(); }
    void find_by_slot(const guid& storage, std::string_view slot, std::vector<guid>& out) const override {
        out = store_.find_by_slot(storage, slot);
    }
    std::vector<std::pair<openssl::x509, bool>> select_certificates(
        const std::vector<cert_condition>& conditions) const override {
        std::vector<std::pair<openssl::x509, bool>> selected;
        std::vector<guid> seen;
        for (const auto& condition : conditions) {
            // A condition without pairs would select every certificate, which needs a listing the store lacks.
            if (condition.empty()) continue;
            for (const auto& id : store_.find_by_slot(condition.front().first, condition.front().second)) {
                if (std::find(seen.begin(), seen.end(), id) != seen.end()) continue;
                cert::certificate_record record;
                try {
                    record = store_.get_certificate(id);
                } catch (const std::system_error&) {
                    continue;  // a key carrying the slot
                }
                const bool all = std::all_of(condition.begin(), condition.end(), [&](const auto& pair) {
                    return std::any_of(record.assigned_slots.begin(), record.assigned_slots.end(), [&](const auto& s) {
                        return s.name_space == pair.first && s.name == pair.second;
                    });
                });
                if (!all) continue;
                seen.push_back(id);
                selected.emplace_back(openssl::x509::copy(record.certificate.get()), record.trusted);
            }
        }
        return selected;
    }

private:
    [[noreturn]] static void unsupported() {
        throw std::system_error(cert::make_error_code(cert::errc::underlying_error),
                                "operation not supported by the certificate store");
    }

    cert::store& store_;
};

}  // namespace

std::shared_ptr<certificate_store_backend> make_certificate_backend(lumo::iosdk::v2::cert::store& store) {
    return std::make_shared<store_backend>(store);
}

}  // namespace lumo::kivo
