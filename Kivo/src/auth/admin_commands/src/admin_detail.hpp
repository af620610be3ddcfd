#pragma once

// What the administrator's commands share: realm choice, guid text and the user change and deletion handlers.

#include <memory>
#include <optional>
#include <string>
#include <system_error>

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

}  // namespace lumo::kivo::kivoshell3::admin_detail
