#pragma once

// What the administrator's commands share: realm choice, guid text and the user change and deletion handlers.

#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include <lumo/kivo/admin_commands/admin_commands.hpp>
#include <lumo/kivo/api/command.hpp>
#include <lumo/kivo/authentication/authentication_manager.hpp>

// Named, not anonymous: the handlers are members of coroutine frames of the API's templates.
namespace lumo::kivo::kivoshell3::admin_detail {

// The named realm (also when the name is empty), else the default realm; null when there is none.
inline std::shared_ptr<authentication_realm> choose_realm(const std::function<authentication_manager*()>& source,
                                                          const std::optional<std::string>& name) {
    auto* manager = source ? source() : nullptr;
    if (!manager) return nullptr;
    return name ? manager->find_realm(*name) : manager->default_realm();
}

inline std::string guid_text(const iosdk::v2::guid& guid) {
    const auto text = guid.str();
    return std::string(text.c_str(), text.size());
}

// The guid order of membership changes: the first eight bytes as a little-endian number, then the last eight.
inline bool guid_before(const iosdk::v2::guid& a, const iosdk::v2::guid& b) {
    const auto key = [](const iosdk::v2::guid& g) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(&g);
        std::uint64_t first = 0, second = 0;
        for (int i = 7; i >= 0; --i) first = (first << 8) | bytes[i];
        for (int i = 15; i >= 8; --i) second = (second << 8) | bytes[i];
        return std::pair(first, second);
    };
    return key(a) < key(b);
}

struct group_set_handler {
    admin_scope scope;
    using parameter_type = usergroup::set_parameter;
    boost::asio::awaitable<void> operator()(const api::request_context& request, usergroup::set_parameter p,
                                            api::no_result_t& result, std::error_code& ec) const;
};

struct user_set_handler {
    admin_scope scope;
    using parameter_type = user::set_parameter;
    boost::asio::awaitable<void> operator()(const api::request_context& request, user::set_parameter p,
                                            api::no_result_t& result, std::error_code& ec) const;
};

struct user_del_handler {
    admin_scope scope;
    using parameter_type = user::lookup_parameter;
    boost::asio::awaitable<void> operator()(const api::request_context& request, user::lookup_parameter p,
                                            api::no_result_t& result, std::error_code& ec) const;
};

struct group_get_handler {
    admin_scope scope;
    using parameter_type = usergroup::lookup_parameter;
    using result_type = usergroup::listed_group;
    boost::asio::awaitable<void> operator()(const api::request_context& request, usergroup::lookup_parameter p,
                                            usergroup::listed_group& result, std::error_code& ec) const;
};

struct group_del_handler {
    admin_scope scope;
    using parameter_type = usergroup::lookup_parameter;
    boost::asio::awaitable<void> operator()(const api::request_context& request, usergroup::lookup_parameter p,
                                            api::no_result_t& result, std::error_code& ec) const;
};

// A realm's group record as the group commands show it; member names come from the realm's name cache.
usergroup::listed_group to_listed_group(const iosdk::v2::auth_groupdata& record, authentication_realm& realm);

// The acting session of an audit record.
void write_audit(const admin_scope& scope, const api::request_context& request, std::string type, std::string sub_type,
                 lumo::json data);

}  // namespace lumo::kivo::kivoshell3::admin_detail
