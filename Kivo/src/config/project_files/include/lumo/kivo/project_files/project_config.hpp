#pragma once

// Record of a project's "project.json": default item access rights, the security headers of the
// project's web content, the settings of the project data store and the project's local addresses.
//
// The current layout is version 1; version 0 files are still read and upgraded on the way in (their one
// data store setting, the retention time of historic alarms, becomes the storage time limit).

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include <lumo/iosdk/v2/io_value.hpp>
#include <lumo/kivo/access/access_rights.hpp>
#include <lumo/kivo/config_record/ip_address.hpp>
#include <lumo/kivo/config_record/pds_sync_mode.hpp>
#include <lumo/kivo/config_record/versioned_config.hpp>
#include <lumo/kivo/server_config/system_config.hpp>
#include <lumo/utils/serialization/io_value.hpp>

namespace lumo::kivo {

// Storage mode of a project data store.
enum class pds_mode : std::int32_t {
    cyclic = 0,  // old records are deleted to make room
    fda = 1,     // records are never deleted to make room; the fill level is signalled instead
};

constexpr auto serialization_names(lumo::serialization::type_tag<pds_mode>) noexcept {
    namespace s = lumo::serialization;
    return s::enum_names(s::value_name(pds_mode::cyclic, "cyclic"), s::value_name(pds_mode::fda, "fda"));
}

enum class pds_log_severity : std::int32_t {
    info = 0,
    warning = 1,
    alarm = 2,
};

constexpr auto serialization_names(lumo::serialization::type_tag<pds_log_severity>) noexcept {
    namespace s = lumo::serialization;
    return s::enum_names(s::value_name(pds_log_severity::info, "info"),
                         s::value_name(pds_log_severity::warning, "warning"),
                         s::value_name(pds_log_severity::alarm, "alarm"));
}

struct data_store_config_tag;
template <>
struct versioned_config_storage<data_store_config_tag, 0> {
    struct type {
        std::filesystem::path config_file;

        struct audit_flags_t {
            bool auth_realm_status = false;
            bool custom = false;
            bool io_status = false;
            bool project_load = false;
            bool recipe = false;
            bool user_authentication = false;
            bool user_management = false;
            bool user_modify_self = false;
            bool session_management = false;
            bool certificate_management = false;

            friend bool operator==(const audit_flags_t&, const audit_flags_t&) = default;
            friend constexpr auto config_members(lumo::serialization::type_tag<audit_flags_t>) {
                namespace c = config;
                using a = audit_flags_t;
                return c::members(
                    c::required("auth_realm_status", "authRealmStatus", &a::auth_realm_status),
                    c::required("custom", &a::custom), c::required("io_status", "ioStatus", &a::io_status),
                    c::required("project_load", "projectLoad", &a::project_load), c::required("recipe", &a::recipe),
                    c::required("user_authentication", "userAuthentication", &a::user_authentication),
                    c::required("user_management", "userManagement", &a::user_management),
                    c::required("user_modify_self", "userModifySelf", &a::user_modify_self),
                    c::keeps("session_management", "sessionManagement", &a::session_management),
                    c::keeps("certificate_management", "certificateManagement", &a::certificate_management));
            }
        };

        struct custom_type_t {
            std::string type_id;
            pds_log_severity severity = pds_log_severity::info;

            friend bool operator==(const custom_type_t&, const custom_type_t&) = default;
            friend constexpr auto config_members(lumo::serialization::type_tag<custom_type_t>) {
                namespace c = config;
                return c::members(c::required("type_id", "typeId", &custom_type_t::type_id),
                                  c::required("severity", &custom_type_t::severity));
            }
        };

        struct fda_limits_t {
            struct threshold_t {
                // A write to an item: `value`, or with `bitmask` only the masked bits of the item's value.
                struct action_t {
                    std::string item_alias;
                    iosdk::v2::io_value value;
                    std::optional<std::int64_t> bitmask;

                    friend bool operator==(const action_t&, const action_t&) = default;
                    friend constexpr auto config_members(lumo::serialization::type_tag<action_t>) {
                        namespace c = config;
                        return c::members(c::required("item_alias", "itemAlias", &action_t::item_alias),
                                          c::required("value", &action_t::value),
                                          c::emptied("bitmask", &action_t::bitmask));
                    }
                };

                double threshold = 0;  // share of the capacity still available, 0 to 1
                std::optional<action_t> action;

                friend bool operator==(const threshold_t&, const threshold_t&) = default;
                friend constexpr auto config_members(lumo::serialization::type_tag<threshold_t>) {
                    namespace c = config;
                    return c::members(c::required("threshold", &threshold_t::threshold),
                                      c::emptied("action", &threshold_t::action));
                }
            };

            std::optional<threshold_t::action_t> normal_operation_action;
            std::optional<threshold_t> warn_threshold;
            std::optional<threshold_t> limit_threshold;

            friend bool operator==(const fda_limits_t&, const fda_limits_t&) = default;
            friend constexpr auto config_members(lumo::serialization::type_tag<fda_limits_t>) {
                namespace c = config;
                using f = fda_limits_t;
                return c::members(
                    c::emptied("normal_operation_action", "normalOperationAction", &f::normal_operation_action),
                    c::emptied("warn_threshold", "warnThreshold", &f::warn_threshold),
                    c::emptied("limit_threshold", "limitThreshold", &f::limit_threshold));
            }
        };

        pds_mode mode = pds_mode::cyclic;
        pds_sync_mode sync_mode = pds_sync_mode::automatic;
        audit_flags_t audit_flags;
        std::optional<std::uint64_t> storage_size_limit;  // bytes
        std::optional<config::days32> storage_time_limit = config::days32(30);
        std::optional<fda_limits_t> fda_limits;
        std::vector<std::string> slots{"backup"};
        double cyclic_cleanup_percentage = 0.01;
        std::vector<custom_type_t> custom_types;

        friend bool operator==(const type& a, const type& b) {
            return a.mode == b.mode && a.sync_mode == b.sync_mode && a.audit_flags == b.audit_flags &&
                   a.storage_size_limit == b.storage_size_limit && a.storage_time_limit == b.storage_time_limit &&
                   a.fda_limits == b.fda_limits && a.slots == b.slots &&
                   a.cyclic_cleanup_percentage == b.cyclic_cleanup_percentage && a.custom_types == b.custom_types;
        }
        friend constexpr auto config_members(lumo::serialization::type_tag<type>) {
            namespace c = config;
            return c::members(
                c::required("mode", &type::mode), c::keeps("sync_mode", "syncMode", &type::sync_mode),
                c::required("audit_flags", "auditFlags", &type::audit_flags),
                c::emptied("storage_size_limit", "storageSizeLimit", &type::storage_size_limit),
                c::emptied("storage_time_limit", "storageTimeLimit", &type::storage_time_limit),
                c::emptied("fda_limits", "fdaLimits", &type::fda_limits), c::keeps("slots", &type::slots),
                c::required("cyclic_cleanup_percentage", "cyclicCleanupPercentage", &type::cyclic_cleanup_percentage),
                c::keeps("custom_types", "customTypes", &type::custom_types));
        }
    };
};

using data_store_config = versioned_config_storage<data_store_config_tag, 0>::type;

// The settings of the server-level data store: every audit flag on, the single slot "backup", no custom
// types or FDA limits, and the synchronous mode, limits and clean-up share of the system configuration's
// data store settings.
data_store_config make_data_store_settings(const system_config::data_store_system_config& settings);

struct project_config_tag;
template <>
struct versioned_config_storage<project_config_tag, 0> {
    struct type {
        std::filesystem::path config_file;

        struct defaults_t {
            // Rights of every item whose definition names no access group.
            item_access_right_list item_access_rights = item_access_right_list::parse("admin:7, all:7");

            friend bool operator==(const defaults_t&, const defaults_t&) = default;
            friend constexpr auto config_members(lumo::serialization::type_tag<defaults_t>) {
                namespace c = config;
                return c::members(
                    c::required("item_access_rights", "itemAccessRights", &defaults_t::item_access_rights));
            }
        };

        // Security headers of the project's web content. Every text here ends up in a response header, so
        // texts holding a line break (or a NUL) are refused when read: they could inject headers.
        struct http_t {
            struct cors_t {
                std::vector<std::string> origins;
                std::vector<std::string> allow_headers;
                bool allow_private_network_access = false;

                friend bool operator==(const cors_t&, const cors_t&) = default;
                friend constexpr auto config_members(lumo::serialization::type_tag<cors_t>) {
                    namespace c = config;
                    return c::members(c::keeps("origins", &cors_t::origins),
                                      c::keeps("allow_headers", "allowHeaders", &cors_t::allow_headers),
                                      c::keeps("allow_private_network_access", "allowPrivateNetworkAccess",
                                               &cors_t::allow_private_network_access));
                }
            };

            enum class x_frame_options_t : std::int32_t { deny = 0, sameorigin = 1 };

            cors_t cors;
            std::map<std::string, std::vector<std::string>> content_security_policy;
            std::map<std::string, std::string> additional_headers;
            std::optional<x_frame_options_t> x_frame_options;
            bool hide_server_tokens = true;
            std::optional<std::string> spoof_server_tokens;
            bool prevent_mime_sniffing = true;

            friend bool operator==(const http_t&, const http_t&) = default;
            friend constexpr auto serialization_names(lumo::serialization::type_tag<x_frame_options_t>) noexcept {
                namespace s = lumo::serialization;
                return s::enum_names(s::value_name(x_frame_options_t::deny, "DENY"),
                                     s::value_name(x_frame_options_t::sameorigin, "SAMEORIGIN"));
            }
            friend constexpr auto config_members(lumo::serialization::type_tag<http_t>) {
                namespace c = config;
                return c::members(
                    c::keeps("cors", &http_t::cors),
                    c::keeps("content_security_policy", "contentSecurityPolicy", &http_t::content_security_policy),
                    c::keeps("additional_headers", "additionalHeaders", &http_t::additional_headers),
                    c::keeps("x_frame_options", "xFrameOptions", &http_t::x_frame_options),
                    c::keeps("hide_server_tokens", "hideServerTokens", &http_t::hide_server_tokens),
                    c::keeps("spoof_server_tokens", "spoofServerTokens", &http_t::spoof_server_tokens),
                    c::keeps("prevent_mime_sniffing", "preventMimeSniffing", &http_t::prevent_mime_sniffing));
            }
        };

        defaults_t defaults;
        http_t http;
        config::days32 historic_alarms_retention_time{30};
        std::vector<boost::asio::ip::address> local_addresses;

        friend bool operator==(const type& a, const type& b) {
            return a.defaults == b.defaults && a.http == b.http &&
                   a.historic_alarms_retention_time == b.historic_alarms_retention_time &&
                   a.local_addresses == b.local_addresses;
        }
        friend constexpr auto config_members(lumo::serialization::type_tag<type>) {
            namespace c = config;
            return c::members(c::keeps("defaults", &type::defaults), c::keeps("http", &type::http),
                              c::keeps("historic_alarms_retention_time", "historicAlarmsRetentionTime",
                                       &type::historic_alarms_retention_time),
                              c::keeps("local_addresses", "localAddresses", &type::local_addresses));
        }
    };
};

template <>
struct versioned_config_storage<project_config_tag, 1> {
    struct type {
        using defaults_t = versioned_config_storage<project_config_tag, 0>::type::defaults_t;
        using http_t = versioned_config_storage<project_config_tag, 0>::type::http_t;

        std::filesystem::path config_file;
        defaults_t defaults;
        http_t http;
        data_store_config data_store;
        std::vector<boost::asio::ip::address> local_addresses;

        friend bool operator==(const type& a, const type& b) {
            return a.defaults == b.defaults && a.http == b.http && a.data_store == b.data_store &&
                   a.local_addresses == b.local_addresses;
        }
        friend constexpr auto config_members(lumo::serialization::type_tag<type>) {
            namespace c = config;
            return c::members(c::keeps("defaults", &type::defaults), c::keeps("http", &type::http),
                              c::keeps("data_store", "dataStore", &type::data_store),
                              c::keeps("local_addresses", "localAddresses", &type::local_addresses));
        }
    };

    // Reads "project.json" of version 1, or of version 0 upgraded. Throws std::runtime_error "Invalid
    // configuration version" for any other version before a member is read, `exception_with_context` for
    // anything else.
    static type from_json(const lumo::json& document);
    // The whole document with "version" 1; throws `serialization_error` for an unnamed enum value.
    static void to_json(const type& record, lumo::json& document);
};

using project_config_v0 = versioned_config_storage<project_config_tag, 0>::type;
using project_config = versioned_config_storage<project_config_tag, 1>::type;

// The version 1 record of a version 0 one: defaults, headers and addresses as they are, the data store at
// its defaults with the retention time of historic alarms as its storage time limit.
project_config upgrade_project_config(const project_config_v0& old);

namespace config {

// Reading applies the rights on top of the defaults, so a default group that the record no longer holds
// is written with no rights: otherwise saving and loading would grant it its default rights again.
template <>
struct value_io<project_config_v0::defaults_t> {
    using defaults_t = project_config_v0::defaults_t;
    static read_status read(const lumo::json& j, defaults_t& target, deserialization_context& ctx);
    static void write(lumo::json& j, const defaults_t& value);
};

// The header-bearing records check their texts after the generic read.
template <>
struct value_io<project_config_v0::http_t::cors_t> {
    using cors_t = project_config_v0::http_t::cors_t;
    static read_status read(const lumo::json& j, cors_t& target, deserialization_context& ctx);
    static void write(lumo::json& j, const cors_t& value);
};

template <>
struct value_io<project_config_v0::http_t> {
    using http_t = project_config_v0::http_t;
    static read_status read(const lumo::json& j, http_t& target, deserialization_context& ctx);
    static void write(lumo::json& j, const http_t& value);
};

}  // namespace config

}  // namespace lumo::kivo
