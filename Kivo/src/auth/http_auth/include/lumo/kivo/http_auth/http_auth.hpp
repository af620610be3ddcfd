#pragma once

// The caller of a plain HTTP request, from its "Authorization" field: a signed token ("Bearer") or a user
// name and password ("Basic"), checked by the authentication manager of the server or of a project.

#include <lumo/kivo/authentication/authentication_manager.hpp>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace lumo::kivo {

// Which authentication manager verifies the HTTP callers of one provider. The manager is asked for on each
// request, so a scope built before the manager exists (or after it was rebuilt) finds the current one.
class http_auth_scope {
public:
    using manager_source = std::function<authentication_manager*()>;

    static http_auth_scope for_manager(manager_source source) { return http_auth_scope(std::move(source)); }
    static http_auth_scope for_manager(authentication_manager& manager) {
        return http_auth_scope([&manager] { return &manager; });
    }

    authentication_manager* manager() const { return source_ ? source_() : nullptr; }

private:
    explicit http_auth_scope(manager_source source) : source_(std::move(source)) {}
    manager_source source_;
};

// True when `required` is empty or names (byte for byte, realm ignored) one of the user's groups.
bool user_in_any_group(std::span<const std::string> required, std::span<const auth_id> groups);

// The user of the request, or nothing for a missing, malformed or rejected "Authorization" field. Callers count as
// untrusted; a password login that still waits for its second factor is no user.
boost::asio::awaitable<std::optional<user_info>> authenticate_http_request(
    const http_auth_scope& scope, const boost::beast::http::request_header<>& request,
    std::vector<std::string> required_groups);

}  // namespace lumo::kivo
