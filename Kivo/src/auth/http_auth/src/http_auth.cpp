#include <lumo/kivo/http_auth/http_auth.hpp>
#include <lumo/utils/encoding/base64.hpp>

#include <boost/beast/http/field.hpp>

#include <algorithm>
#include <exception>

namespace lumo::kivo {

bool user_in_any_group(std::span<const std::string> required, std::span<const auth_id> groups) {
    if (required.empty()) return true;
    for (const auto& name : required)
        if (std::any_of(groups.begin(), groups.end(), [&](const auth_id& g) { return g.name == name; })) return true;
    return false;
}

boost::asio::awaitable<std::optional<user_info>> authenticate_http_request(
    const http_auth_scope& scope, const boost::beast::http::request_header<>& request,
    std::vector<std::string> required_groups) {
    const auto field = request.find(boost::beast::http::field::authorization);
    if (field == request.end()) co_return std::nullopt;
    std::vector<std::string> pieces;
    std::string_view rest = field->value();
    while (!rest.empty()) {
        const auto space = rest.find(' ');
        if (space != 0) pieces.emplace_back(rest.substr(0, space));
        if (space == std::string_view::npos) break;
        rest.remove_prefix(space + 1);
    }
    if (pieces.size() != 2) co_return std::nullopt;
    const bool bearer = pieces[0] == "Bearer";
    if (!bearer && pieces[0] != "Basic") co_return std::nullopt;
    authentication_manager* manager = scope.manager();
    if (!manager) co_return std::nullopt;

    std::optional<user_info> user;
    try {
        if (bearer) {
            user = co_await manager->verify_token(std::move(pieces[1]), false);
        } else {
            std::string decoded = lumo::utils::base64_decode(pieces[1]);
            const auto colon = decoded.find(':');
            if (decoded.empty() || colon == std::string::npos) co_return std::nullopt;
            auto session =
                co_await manager->authenticate(decoded.substr(0, colon), decoded.substr(colon + 1), {}, false);
            // A login that still needs its second factor has not proven who the caller is.
            if (session.authenticated) user = std::move(session.user);
        }
    } catch (const std::exception&) {
        co_return std::nullopt;
    }
    if (user && !user_in_any_group(required_groups, user->groups)) co_return std::nullopt;
    co_return user;
}

}  // namespace lumo::kivo
