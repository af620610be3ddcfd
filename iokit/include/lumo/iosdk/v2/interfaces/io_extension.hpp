#pragma once

// The interface every I/O plug-in implements and the server drives, with its
// callbacks and observer. Header-only: each module compiles it from here, and
// objects cross module boundaries only as pointers to these tables.

#include <cstdint>

#include <lumo/iosdk/v2/browse_result.hpp>
#include <lumo/iosdk/v2/config/config_template.hpp>
#include <lumo/iosdk/v2/config/store.hpp>
#include <lumo/iosdk/v2/export.hpp>
#include <lumo/iosdk/v2/interfaces/backend_context.hpp>
#include <lumo/iosdk/v2/interfaces/object.hpp>
#include <lumo/iosdk/v2/interfaces/object_ptr.hpp>
#include <lumo/iosdk/v2/io_data_value.hpp>
#include <lumo/iosdk/v2/io_error.hpp>
#include <lumo/iosdk/v2/io_object.hpp>
#include <lumo/iosdk/v2/io_value.hpp>
#include <lumo/iosdk/v2/results.hpp>
#include <lumo/iosdk/v2/utility.hpp>

namespace lumo::iosdk::v2 {

enum class io_features : std::uint32_t {
    subscribe = 1,
    read_sync = 2,
    read_async = 4,
    write_sync = 8,
    write_async = 16,
    methods_sync = 32,
    methods_async = 64,
    browse = 128,
};

enum class connectivity_state : std::uint32_t {
    disconnected = 0,
    connecting = 1,
    connected = 2,
    waiting_for_reconnect = 3,
};

namespace interfaces {
class io_variable_callback;
}

struct io_subscribe_request {
    plc_identifier identifier;
    // Owned by the caller; an extension that accepts the request takes its own reference.
    interfaces::io_variable_callback* callback = nullptr;
};

struct io_write_request {
    plc_identifier identifier;
    io_value value;
};

struct namespace_info {
    utility::string display_name;
    utility::string description;
    plc_identifier::part identifier;
};

namespace config {

// Verdict on one option value; severity none with an empty message accepts it.
struct option_issue {
    verification_result::severity_type severity = verification_result::severity_type::none;
    utility::string message;
};

}  // namespace config

namespace interfaces {

// Not counted: its owner keeps it alive and unregisters it before destroying it.
class io_connection_observer {
public:
    virtual ~io_connection_observer() = default;
    virtual void state_changed(connectivity_state state) = 0;
};

class io_variable_callback : public object {
public:
    virtual io_error update(const io_data_value& value) = 0;
};

class async_read_callback : public object {
public:
    virtual void complete(const read_result& result, const io_error& error) = 0;
};

class async_write_callback : public object {
public:
    virtual void complete(const write_result& result, const io_error& error) = 0;
};

class async_method_callback : public object {
public:
    virtual void complete(const io_value& result, const io_error& error) = 0;
};

class io_extension : public object {
public:
    virtual io_version version() = 0;
    virtual utility::string internal_name() = 0;
    virtual utility::string display_name() = 0;
    virtual utility::string description() = 0;
    virtual utility::enum_bitset<io_features> features() = 0;

    virtual config::config_template configuration_template() = 0;
    virtual config::verification_result verify_configuration(const config::store& configuration) = 0;
    virtual config::option_issue verify_option(utility::string_view key, const io_value& value) = 0;
    virtual utility::array<config::certificate_slot> certificate_slots() = 0;
    virtual io_error init(const config::store& configuration) = 0;

    virtual io_error start_connecting(io_connection_observer* observer) = 0;
    virtual void add_connectivity_observer(io_connection_observer* observer) = 0;
    virtual void remove_connectivity_observer(io_connection_observer* observer) = 0;
    virtual io_error connect() = 0;
    virtual void disconnect() = 0;

    virtual io_error subscribe(std::uint32_t interval, utility::data_view<const io_subscribe_request> requests,
                               subscription_result& result) = 0;
    virtual io_error unsubscribe(utility::data_view<const subscription_id> ids) = 0;
    virtual io_error read_sync(utility::data_view<const plc_identifier> identifiers, read_result& result) = 0;
    virtual io_error read_async(utility::data_view<const plc_identifier> identifiers,
                                const object_ptr<async_read_callback>& callback) = 0;
    virtual io_error write_sync(utility::data_view<const io_write_request> requests, write_result& result) = 0;
    virtual io_error write_async(utility::data_view<const io_write_request> requests,
                                 const object_ptr<async_write_callback>& callback) = 0;
    virtual io_error call_method_sync(const plc_identifier& method, const plc_identifier& object,
                                      const io_value& argument, io_value& result) = 0;
    virtual io_error call_method_async(const plc_identifier& method, const plc_identifier& object,
                                       const io_value& argument, const object_ptr<async_method_callback>& callback) = 0;
    virtual io_error browse(const plc_identifier& start, browse_result& result) = 0;
    virtual io_error structure_info(const io_data_type& type, io_structure_type& structure) = 0;
    virtual io_error namespaces(utility::array<namespace_info>& result) = 0;
};

// Type of the one export of an I/O plug-in library, "CreateIoInstance2".
using create_io_instance2_function = void(io_extension** out, backend_context* context, io_error* error);

}  // namespace interfaces
}  // namespace lumo::iosdk::v2
