#pragma once

// The host's half of the plug-in boundary: the context through which an
// extension reaches the server's directories, log, structure-type registry and
// certificate store. Both interfaces are plain (not counted): the server owns
// them and keeps them alive while the extension exists.

#include <cstdint>

#include <lumo/iosdk/v2/cert/slot_filter.hpp>
#include <lumo/iosdk/v2/export.hpp>
#include <lumo/iosdk/v2/guid.hpp>
#include <lumo/iosdk/v2/interfaces/object.hpp>
#include <lumo/iosdk/v2/io_data_type.hpp>
#include <lumo/iosdk/v2/io_error.hpp>
#include <lumo/iosdk/v2/io_object.hpp>
#include <lumo/iosdk/v2/results.hpp>
#include <lumo/iosdk/v2/utility.hpp>

namespace lumo::iosdk::v2 {

enum class log_severity_level : std::uint32_t {
    trace = 0,
    debug = 1,
    info = 2,
    notice = 3,
    warning = 4,
    error = 5,
    critical = 6,
    fatal = 7,
};

namespace cert {

enum class encoding : std::uint32_t {
    pem = 0,
    der = 1,
};

struct generate_options {
    // Put the new key into the server-wide store instead of the context's own.
    bool system_store = false;
};

struct import_options {
    // An entry already present is returned instead of failing with already_exists.
    bool accept_existing = false;
    bool system_store = false;
};

struct slot_assignment {
    guid scope;
    utility::string slot;
};

struct private_key_metadata {
    guid id;
    utility::string label;
    utility::array<slot_assignment> slots;
};

struct certificate_metadata {
    guid id;
    utility::string label;
    bool trusted = false;
    bool has_private_key = false;
    // Meaningful only when has_private_key is set.
    guid private_key;
    utility::array<slot_assignment> slots;
};

}  // namespace cert

namespace interfaces {

// Every operation that can fail leaves success or the failure in its last
// argument; results on failure are empty. Nothing here throws.
class certificate_store {
public:
    virtual ~certificate_store() = default;

    virtual guid generate_rsa_keypair(std::uint32_t bits, cert::generate_options options, io_error& error) = 0;
    virtual guid generate_ecdh_keypair(std::int32_t curve_nid, cert::generate_options options, io_error& error) = 0;
    virtual guid import_keypair(cert::encoding format, utility::const_buffer data, cert::import_options options,
                                io_error& error) = 0;
    virtual guid import_certificate(cert::encoding format, utility::const_buffer data, cert::import_options options,
                                    io_error& error) = 0;
    virtual void set_certificate_trust(guid certificate, bool trusted, io_error& error) = 0;
    virtual void set_certificate_private_key(guid certificate, guid key, io_error& error) = 0;
    virtual void clear_certificate_private_key(guid certificate, io_error& error) = 0;
    virtual utility::array<std::uint8_t> get_private_key_data(guid key, cert::encoding format, io_error& error) = 0;
    virtual utility::array<std::uint8_t> get_certificate_data(guid certificate, cert::encoding format,
                                                              io_error& error) = 0;
    virtual cert::private_key_metadata get_private_key_metadata(guid key, io_error& error) = 0;
    virtual cert::certificate_metadata get_certificate_metadata(guid certificate, io_error& error) = 0;
    virtual utility::array<cert::private_key_metadata> list_private_keys(io_error& error) = 0;
    virtual utility::array<cert::certificate_metadata> list_certificates(io_error& error) = 0;
    virtual void delete_certificate(guid certificate, io_error& error) = 0;
    virtual bool verify_certificate(cert::encoding format, utility::const_buffer chain, const cert::slot_filter& filter,
                                    io_error& error) = 0;
    virtual bool add_slot(guid entry, utility::string_view slot, bool shared, io_error& error) = 0;
    virtual bool remove_slot(guid entry, utility::string_view slot, bool shared, io_error& error) = 0;
    virtual std::uint64_t purge_slot(utility::string_view slot, bool shared, io_error& error) = 0;
    virtual utility::array<guid> find_by_slot(utility::string_view slot, io_error& error) = 0;
};

class backend_context {
public:
    virtual ~backend_context() = default;

    virtual io_version backend_version() = 0;
    // Absolute UTF-8 paths; the server does not create them.
    virtual utility::string backend_data_directory() = 0;
    virtual utility::string project_directory() = 0;
    virtual utility::string shared_extension_directory() = 0;
    virtual utility::string private_extension_directory() = 0;
    virtual utility::string resource_directory() = 0;
    // Null until the server has attached a store.
    virtual interfaces::certificate_store* certificate_store() = 0;
    virtual void push_log_record(log_severity_level level, utility::string_view text) = 0;
    virtual io_data_type lookup_data_type(const plc_identifier& identifier, io_error& error) = 0;
    virtual io_structure_type lookup_structure_type(const io_data_type& type, io_error& error) = 0;
    virtual io_data_type register_structure_type(const plc_identifier& identifier, io_structure_type structure,
                                                 io_error& error) = 0;
    virtual void replace_structure_type(const io_data_type& type, io_structure_type structure, io_error& error) = 0;
    virtual void unregister_structure_type(const io_data_type& type, io_error& error) = 0;
    virtual void clear_structure_types() = 0;
};

}  // namespace interfaces
}  // namespace lumo::iosdk::v2
