#pragma once

// The certificate store as a plug-in sees it: a thin view over the server's store that qualifies slot names with
// the storage GUID of the calling instance (or of the plug-in as a whole), converts records, and turns every
// failure into an io_error of the SDK's "cert" category with a log line. No exception leaves an operation.
//
// `certificate_store_backend` is what the view needs of the store (the store of the project, with its parent chain
// up to the system store); the certificates subsystem implements it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <lumo/iosdk/v2/guid.hpp>
#include <lumo/iosdk/v2/interfaces/backend_context.hpp>
#include <lumo/utils/openssl/openssl.hpp>

namespace spdlog {
class logger;
}

namespace lumo::kivo {

struct cert_slot {
    iosdk::v2::guid storage;
    std::string name;
};
struct cert_key_record {
    iosdk::v2::guid id;
    std::vector<cert_slot> slots;
};
struct cert_certificate_record {
    iosdk::v2::guid id;
    bool trusted = false;
    std::optional<iosdk::v2::guid> private_key;
    std::vector<cert_slot> slots;
};
// All (storage GUID, slot name) pairs must be among a certificate's assignments; an empty condition selects all.
using cert_condition = std::vector<std::pair<iosdk::v2::guid, std::string>>;

// Store failures are std::system_error in category(), with the values of the SDK's "cert" category
// (1 "not found", 2 "already exists", ...). Lookups, lists and slot searches walk the parent stores.
class certificate_store_backend {
public:
    virtual ~certificate_store_backend() = default;
    virtual const std::error_category& category() const noexcept = 0;

    virtual iosdk::v2::guid add_private_key(openssl::pkey key, bool in_system_store) = 0;
    virtual iosdk::v2::guid add_certificate(openssl::x509 cert, bool in_system_store) = 0;
    // The GUID the store gives the entry, computed without storing.
    virtual iosdk::v2::guid private_key_guid(const openssl::pkey& key) const = 0;
    virtual iosdk::v2::guid certificate_guid(const openssl::x509& cert) const = 0;
    virtual cert_key_record get_private_key(const iosdk::v2::guid& id) const = 0;
    virtual cert_certificate_record get_certificate(const iosdk::v2::guid& id) const = 0;
    virtual openssl::pkey private_key(const iosdk::v2::guid& id) const = 0;
    virtual openssl::x509 certificate(const iosdk::v2::guid& id) const = 0;
    virtual std::vector<cert_key_record> list_private_keys() const = 0;
    virtual std::vector<cert_certificate_record> list_certificates() const = 0;
    virtual void set_certificate_trust(const iosdk::v2::guid& id, bool trusted) = 0;
    virtual void set_certificate_private_key(const iosdk::v2::guid& id, const iosdk::v2::guid& key) = 0;
    virtual void clear_certificate_private_key(const iosdk::v2::guid& id) = 0;
    virtual bool delete_certificate(const iosdk::v2::guid& id) = 0;
    virtual bool add_slot(const iosdk::v2::guid& entry, const iosdk::v2::guid& storage, std::string_view slot) = 0;
    virtual bool remove_slot(const iosdk::v2::guid& entry, const iosdk::v2::guid& storage, std::string_view slot) = 0;
    virtual std::size_t purge_slot(const iosdk::v2::guid& storage, std::string_view slot) = 0;
    virtual void find_by_slot(const iosdk::v2::guid& storage, std::string_view slot,
                              std::vector<iosdk::v2::guid>& out) const = 0;
    // The certificates that some condition selects, with their trust flag.
    virtual std::vector<std::pair<openssl::x509, bool>> select_certificates(
        const std::vector<cert_condition>& conditions) const = 0;
};

class io_backend_context_certificate_store final : public iosdk::v2::interfaces::certificate_store {
public:
    io_backend_context_certificate_store(std::shared_ptr<certificate_store_backend> store,
                                         std::shared_ptr<spdlog::logger> logger, iosdk::v2::guid instance_storage,
                                         iosdk::v2::guid plugin_storage);

    iosdk::v2::guid generate_rsa_keypair(std::uint32_t bits, iosdk::v2::cert::generate_options options,
                                         iosdk::v2::io_error& error) override;
    iosdk::v2::guid generate_ecdh_keypair(std::int32_t curve, iosdk::v2::cert::generate_options options,
                                          iosdk::v2::io_error& error) override;
    iosdk::v2::guid import_keypair(iosdk::v2::cert::encoding format, iosdk::v2::utility::const_buffer data,
                                   iosdk::v2::cert::import_options options, iosdk::v2::io_error& error) override;
    iosdk::v2::guid import_certificate(iosdk::v2::cert::encoding format, iosdk::v2::utility::const_buffer data,
                                       iosdk::v2::cert::import_options options, iosdk::v2::io_error& error) override;
    void set_certificate_trust(iosdk::v2::guid certificate, bool trusted, iosdk::v2::io_error& error) override;
    void set_certificate_private_key(iosdk::v2::guid certificate, iosdk::v2::guid key,
                                     iosdk::v2::io_error& error) override;
    void clear_certificate_private_key(iosdk::v2::guid certificate, iosdk::v2::io_error& error) override;
    iosdk::v2::utility::array<std::uint8_t> get_private_key_data(iosdk::v2::guid key, iosdk::v2::cert::encoding format,
                                                                 iosdk::v2::io_error& error) override;
    iosdk::v2::utility::array<std::uint8_t> get_certificate_data(iosdk::v2::guid certificate,
                                                                 iosdk::v2::cert::encoding format,
                                                                 iosdk::v2::io_error& error) override;
    iosdk::v2::cert::private_key_metadata get_private_key_metadata(iosdk::v2::guid key,
                                                                   iosdk::v2::io_error& error) override;
    iosdk::v2::cert::certificate_metadata get_certificate_metadata(iosdk::v2::guid certificate,
                                                                   iosdk::v2::io_error& error) override;
    iosdk::v2::utility::array<iosdk::v2::cert::private_key_metadata> list_private_keys(
        iosdk::v2::io_error& error) override;
    iosdk::v2::utility::array<iosdk::v2::cert::certificate_metadata> list_certificates(
        iosdk::v2::io_error& error) override;
    void delete_certificate(iosdk::v2::guid certificate, iosdk::v2::io_error& error) override;
    bool verify_certificate(iosdk::v2::cert::encoding format, iosdk::v2::utility::const_buffer chain,
                            const iosdk::v2::cert::slot_filter& filter, iosdk::v2::io_error& error) override;
    bool add_slot(iosdk::v2::guid entry, iosdk::v2::utility::string_view slot, bool shared,
                  iosdk::v2::io_error& error) override;
    bool remove_slot(iosdk::v2::guid entry, iosdk::v2::utility::string_view slot, bool shared,
                     iosdk::v2::io_error& error) override;
    std::uint64_t purge_slot(iosdk::v2::utility::string_view slot, bool shared, iosdk::v2::io_error& error) override;
    iosdk::v2::utility::array<iosdk::v2::guid> find_by_slot(iosdk::v2::utility::string_view slot,
                                                            iosdk::v2::io_error& error) override;

    const iosdk::v2::guid& instance_storage_guid() const noexcept { return instance_; }
    const iosdk::v2::guid& plugin_storage_guid() const noexcept { return plugin_; }

private:
    template <class R, class F>
    R guarded(const char* name, iosdk::v2::io_error& error, F&& f) noexcept;
    void report_exception(const char* name, iosdk::v2::io_error& error) noexcept;
    const iosdk::v2::guid& select_storage(bool shared) const noexcept { return shared ? plugin_ : instance_; }

    std::shared_ptr<certificate_store_backend> store_;
    std::shared_ptr<spdlog::logger> logger_;
    iosdk::v2::guid instance_;
    iosdk::v2::guid plugin_;
};

}  // namespace lumo::kivo
