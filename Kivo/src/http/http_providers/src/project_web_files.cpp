#include <lumo/kivo/http_providers/project_web_files.hpp>

#include <boost/beast/http/field.hpp>

#include <algorithm>
#include <array>

namespace lumo::kivo {

namespace whttp = web::server::http;
namespace beast_http = boost::beast::http;

namespace {

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

bool has_crlf(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

std::string build_csp(const std::map<std::string, std::vector<std::string>>& directives) {
    std::string out;
    for (const auto& [name, sources] : directives) {
        if (!out.empty()) out.append("; ");
        out.append(name);
        for (const auto& source : sources) {
            out.push_back(' ');
            out.append(source);
        }
    }
    return has_crlf(out) ? std::string() : out;
}

}  // namespace

project_site_cache::project_site_cache(owner_finder find_owner, site_reader describe)
    : find_owner_(std::move(find_owner)), describe_(std::move(describe)) {}

std::shared_ptr<const project_site> project_site_cache::find_project_site(std::string_view name) const {
    auto owner = find_owner_ ? find_owner_(name) : nullptr;
    std::lock_guard lock(mutex_);
    if (!owner) {
        if (const auto it = entries_.find(name); it != entries_.end()) entries_.erase(it);
        return nullptr;
    }
    auto it = entries_.find(name);
    if (it != entries_.end() && it->second.owner.lock() == owner) return it->second.site;
    // Read under the lock, so that concurrent first requests make one site; the reader only copies settings.
    auto site = std::make_shared<const project_site>(describe_(owner));
    entries_.insert_or_assign(std::string(name), entry{owner, site});
    return site;
}

bool is_reserved_project_name(std::string_view name) noexcept {
    constexpr std::array<std::string_view, 6> reserved{"api", ".webui", ".system", ".upnp", ".download", ".upload"};
    return std::find(reserved.begin(), reserved.end(), name) != reserved.end();
}

project_http_fs_provider::project_http_fs_provider(std::string name, std::filesystem::path assets_directory,
                                                   whttp::content_policy policy, project_http_settings http)
    : fs_node(std::move(name), assets_directory.lexically_normal(), std::move(policy)),
      http_(std::move(http)),
      content_security_policy_(build_csp(http_.content_security_policy)) {}

unsigned project_http_fs_provider::serve(const whttp::url_path& path, const whttp::request_header& request,
                                         whttp::response_variant& response) {
    // The project's data and audit folders and its API never come from the assets area.
    if (!path.empty()) {
        const std::string_view first = path.segments().front();
        if (iequals(first, ".db") || iequals(first, ".audit") || iequals(first, "api")) return 404;
    }
    return fs_node::serve(path, request, response);
}

bool project_http_fs_provider::route(const whttp::url_path& path, const whttp::request_header& request,
                                     whttp::response_header& response) {
    for (const auto& [name, value] : http_.additional_headers) {
        // Values were checked when the settings were read; a header is never written from an unchecked one.
        if (name.empty() || has_crlf(name) || has_crlf(value)) continue;
        const auto known = beast_http::string_to_field(name);
        if (known != beast_http::field::unknown)
            response.set(known, value);
        else
            response.insert(name, value);
    }

    const auto& cors = http_.cors;
    if (std::find(cors.origins.begin(), cors.origins.end(), "*") != cors.origins.end()) {
        response.set(beast_http::field::access_control_allow_origin, "*");
    } else if (const auto it = request.find(beast_http::field::origin); it != request.end()) {
        const std::string_view origin = it->value();
        if (std::find(cors.origins.begin(), cors.origins.end(), origin) != cors.origins.end() && !has_crlf(origin))
            response.set(beast_http::field::access_control_allow_origin, origin);
    }

    if (const auto it = request.find("Access-Control-Request-Private-Network"); it != request.end()) {
        response.erase("Access-Control-Allow-Private-Network");
        const bool allow = cors.allow_private_network_access && it->value() == "true";
        response.insert("Access-Control-Allow-Private-Network", allow ? "true" : "false");
    }

    if (request.find(beast_http::field::access_control_request_method) != request.end())
        response.set(beast_http::field::access_control_allow_methods, "GET, HEAD, OPTIONS");

    if (const auto it = request.find(beast_http::field::access_control_request_headers); it != request.end()) {
        if (std::find(cors.allow_headers.begin(), cors.allow_headers.end(), "*") != cors.allow_headers.end()) {
            response.set(beast_http::field::access_control_allow_headers, "*");
        } else {
            std::string allowed;
            std::string_view rest = it->value();
            while (!rest.empty()) {
                const auto cut = rest.find_first_of(", ");
                const std::string_view piece = rest.substr(0, cut);
                rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
                if (piece.empty()) continue;
                if (std::find(cors.allow_headers.begin(), cors.allow_headers.end(), piece) == cors.allow_headers.end())
                    continue;
                if (!allowed.empty()) allowed.append(", ");
                allowed.append(piece);
            }
            response.set(beast_http::field::access_control_allow_headers, allowed);
        }
    }

    if (!content_security_policy_.empty()) {
        response.erase("Content-Security-Policy");
        response.insert("Content-Security-Policy", content_security_policy_);
    }
    if (http_.x_frame_options)
        response.set(beast_http::field::x_frame_options,
                     *http_.x_frame_options == project_http_settings::x_frame_options_t::deny ? "DENY" : "SAMEORIGIN");
    if (http_.hide_server_tokens)
        response.erase(beast_http::field::server);
    else if (http_.spoof_server_tokens && !has_crlf(*http_.spoof_server_tokens))
        response.set(beast_http::field::server, *http_.spoof_server_tokens);
    if (http_.prevent_mime_sniffing) response.set("X-Content-Type-Options", "nosniff");

    node::route(path, request, response);
    return true;
}

}  // namespace lumo::kivo
