#pragma once

// Record of a project's "access.json": access groups with their item access rights, the access list of
// the project's command nodes, and the trusted networks.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include <lumo/kivo/access/access_rights.hpp>
#include <lumo/kivo/access/access_value.hpp>
#include <lumo/kivo/config_record/ip_address.hpp>
#include <lumo/kivo/config_record/versioned_config.hpp>
#include <lumo/utils/net/address_ranges.hpp>
#include <lumo/utils/string_hash.hpp>

namespace lumo::kivo {

// Unordered map keyed by text (command paths, group names, attribute names).
using utils::string_key_map;

namespace config {

// An object with one member per entry; a present object replaces the map. Entries are read in the key
// order of the JSON object; a failing entry is named by its key. A non-object has no expected text.
template <class V>
struct value_io<string_key_map<V>> {
    static read_status read(const lumo::json& j, string_key_map<V>& target, deserialization_context& ctx) {
        if (!j.is_object()) return read_status::invalid_type({});
        target.clear();
        for (const auto& [key, value] : j.get_ref<const lumo::json::object_t&>()) {
            read_status status;
            try {
                V entry{};
                status = value_io<V>::read(value, entry, ctx);
                if (status) {
                    target.insert_or_assign(key, std::move(entry));
                    continue;
                }
            } catch (...) {
                ctx.push_member_error(error_reason::exception, key, typeid(V), {}, value.type_name(),
                                      std::current_exception());
                return {error_reason::exception, {}};
            }
            ctx.push_member_error(status.reason, key, typeid(V), status.expected, value.type_name(), nullptr);
            return status;
        }
        return {};
    }
    static void write(lumo::json& j, const string_key_map<V>& value) {
        j = lumo::json::object();
        for (const auto& [key, element] : value) value_io<V>::write(j[key], element);
    }
};

// An access value is written and read by the name its enumeration's table gives it.
template <>
struct value_io<api::access_value> {
    static read_status read(const lumo::json& j, api::access_value& target, deserialization_context& ctx) {
        api::access_value::value_type value{};
        const auto status = value_io<api::access_value::value_type>::read(j, value, ctx);
        if (status) target = value;
        return status;
    }
    static void write(lumo::json& j, api::access_value value) {
        value_io<api::access_value::value_type>::write(j, value.value());
    }
};

}  // namespace config

struct network_list_single_address {
    boost::asio::ip::address address;
    friend bool operator==(const network_list_single_address&, const network_list_single_address&) = default;
};

struct network_list_address_range {
    boost::asio::ip::address first;
    boost::asio::ip::address last;
    friend bool operator==(const network_list_address_range&, const network_list_address_range&) = default;
};

struct network_list_network {
    boost::asio::ip::address network;
    std::uint8_t subnet = 0;  // prefix length; not checked against the address family when read
    friend bool operator==(const network_list_network&, const network_list_network&) = default;
};

// A trusted network entry of kind T with the flag of the project's fixed entries.
template <class T>
struct trusted_networks_struct_wrapper : T {
    using base_type = T;
    bool preset = false;

    friend bool operator==(const trusted_networks_struct_wrapper&, const trusted_networks_struct_wrapper&) = default;

    friend constexpr auto config_members(lumo::serialization::type_tag<trusted_networks_struct_wrapper>) {
        namespace c = config;
        using w = trusted_networks_struct_wrapper;
        if constexpr (std::is_same_v<T, network_list_single_address>)
            return c::members(c::required("address", &T::address), c::keeps("preset", &w::preset));
        else if constexpr (std::is_same_v<T, network_list_address_range>)
            return c::members(c::required("first", &T::first), c::required("last", &T::last),
                              c::keeps("preset", &w::preset));
        else
            return c::members(c::required("network", &T::network), c::required("subnet", &T::subnet),
                              c::keeps("preset", &w::preset));
    }
};

using trusted_network_entry = std::variant<trusted_networks_struct_wrapper<network_list_single_address>,
                                           trusted_networks_struct_wrapper<network_list_address_range>,
                                           trusted_networks_struct_wrapper<network_list_network>>;

// The inclusive address range an entry stands for. A network whose prefix is longer than its address
// family allows stands for no address at all: such an entry must never widen the trusted set.
std::optional<utils::address_range> to_address_range(const trusted_network_entry& entry);

struct access_config_tag;
template <>
struct versioned_config_storage<access_config_tag, 0> {
    struct type {
        std::filesystem::path config_file;

        struct access_group_t {
            std::string name;
            item_access_right_list access_rights;
            std::optional<std::string> description;

            friend bool operator==(const access_group_t&, const access_group_t&) = default;
            friend constexpr auto config_members(lumo::serialization::type_tag<access_group_t>) {
                namespace c = config;
                return c::members(c::required("name", &access_group_t::name),
                                  c::required("access_rights", "accessRights", &access_group_t::access_rights),
                                  c::emptied("description", &access_group_t::description));
            }
        };

        struct api_acl_t {
            struct api_acl_entry_t {
                // `default` is a keyword; "default" is the key of the file.
                api::access_value default_ = api::access_value::inherit;
                string_key_map<api::access_value> groups;

                friend bool operator==(const api_acl_entry_t&, const api_acl_entry_t&) = default;
                friend constexpr auto config_members(lumo::serialization::type_tag<api_acl_entry_t>) {
                    namespace c = config;
                    return c::members(c::keeps("default", &api_acl_entry_t::default_),
                                      c::keeps("groups", &api_acl_entry_t::groups));
                }
            };

            string_key_map<api_acl_entry_t> root;
            // Revision of the built-in rules the list already carries.
            std::optional<std::int64_t> defaults_version;

            friend bool operator==(const api_acl_t&, const api_acl_t&) = default;
            friend constexpr auto config_members(lumo::serialization::type_tag<api_acl_t>) {
                namespace c = config;
                return c::members(c::keeps("root", &api_acl_t::root),
                                  c::emptied("defaults_version", "defaultsVersion", &api_acl_t::defaults_version));
            }
        };

        std::vector<access_group_t> access_groups;
        api_acl_t api_acl;
        std::vector<trusted_network_entry> trusted_networks;

        friend bool operator==(const type& a, const type& b) {
            return a.access_groups == b.access_groups && a.api_acl == b.api_acl &&
                   a.trusted_networks == b.trusted_networks;
        }
        friend constexpr auto config_members(lumo::serialization::type_tag<type>) {
            namespace c = config;
            return c::members(c::keeps("access_groups", "accessGroups", &type::access_groups),
                              c::keeps("api_acl", "apiAcl", &type::api_acl),
                              c::keeps("trusted_networks", "trustedNetworks", &type::trusted_networks));
        }
    };

    // Reads "access.json" into a fresh, empty record. Throws std::runtime_error "Invalid configuration
    // version" for a version other than 0, `exception_with_context` for anything else.
    static type from_json(const lumo::json& document);
    // The whole document, "version" 0 included; throws `serialization_error` for an unnamed enum value.
    static void to_json(const type& record, lumo::json& document);
};

using access_config = versioned_config_storage<access_config_tag, 0>::type;

}  // namespace lumo::kivo
