#include <lumo/kivo/http_providers/root_provider.hpp>

#include <spdlog/spdlog.h>

#include <exception>

namespace lumo::kivo {

namespace whttp = web::server::http;
namespace virtfs = web::server::http::virtfs;
namespace beast_http = boost::beast::http;

namespace {

std::string exception_text(const std::exception_ptr& error) {
    std::string text;
    std::exception_ptr current = error;
    while (current) {
        std::exception_ptr next;
        try {
            std::rethrow_exception(current);
        } catch (const std::exception& e) {
            if (!text.empty()) text.append("\n");
            text.append(e.what());
            try {
                std::rethrow_if_nested(e);
            } catch (...) {
                next = std::current_exception();
            }
        } catch (...) {
            if (!text.empty()) text.append("\n");
            text.append("Unknown exception");
        }
        current = next;
    }
    return text;
}

}  // namespace

kivo_http_root_provider::kivo_http_root_provider(std::filesystem::path webui_directory, whttp::content_policy policy,
                                                 std::shared_ptr<spdlog::logger> logger,
                                                 log_provider_factory log_provider)
    : node("<root>"), logger_(std::move(logger)), policy_(std::move(policy)), log_provider_(std::move(log_provider)) {
    auto api = std::make_shared<rest_provider>("api");
    auto v1 = virtfs::make_node("v1");
    v1->add_child(virtfs::make_node("project-data-store"));
    api->add_child(v1);
    add_child(api);
    add_child(std::make_shared<virtfs::fs_node>(".webui", std::move(webui_directory), policy_));
    add_provider();
}

void kivo_http_root_provider::add_provider() {
    auto system = virtfs::make_node(".system");
    if (log_provider_) {
        if (auto log = log_provider_()) system->add_child(std::move(log));
    }
    add_child(std::move(system));
}

void kivo_http_root_provider::set_project_sites(std::shared_ptr<const project_site_lookup> sites) {
    std::lock_guard lock(sites_mutex_);
    sites_ = std::move(sites);
    site_nodes_.clear();
}

std::shared_ptr<virtfs::node> kivo_http_root_provider::entry_for(const whttp::url_path& path) {
    if (path.empty()) return nullptr;
    const std::string_view name = path.segments().front();
    if (auto child = find_child(name)) return child;
    std::shared_ptr<const project_site_lookup> sites;
    {
        std::lock_guard lock(sites_mutex_);
        sites = sites_;
    }
    if (!sites || is_reserved_project_name(name)) return nullptr;
    // Asked outside the lock: the lookup takes the hosting side's own lock.
    auto site = sites->find_project_site(name);
    std::lock_guard lock(sites_mutex_);
    if (!site) {
        site_nodes_.erase(std::string(name));
        return nullptr;
    }
    auto& cached = site_nodes_[std::string(name)];
    if (cached.node && cached.site.lock() == site) return cached.node;
    cached.site = site;
    cached.node =
        std::make_shared<project_http_fs_provider>(std::string(name), site->assets_directory, policy_, site->http);
    return cached.node;
}

boost::asio::awaitable<bool> kivo_http_root_provider::prepare(const whttp::url_path& path,
                                                              const whttp::request_header& header,
                                                              whttp::header_parser& parser,
                                                              whttp::body_parser_variant& body) {
    std::exception_ptr failure;
    try {
        if (path.empty()) {
            if (header.method() != beast_http::verb::post) co_return false;
            virtfs::install_body_parser<2>(parser, body, 1048576);
            co_return true;
        }
        auto child = entry_for(path);
        if (!child) co_return false;
        co_return co_await child->prepare(whttp::join_segments(path, 1, whttp::all), header, parser, body);
    } catch (...) {
        failure = std::current_exception();
    }
    if (logger_)
        logger_->error("Exception wile processing {}: {}\n{}", std::string_view(header.method_string()), path.text(),
                       exception_text(failure));
    std::rethrow_exception(failure);
}

bool kivo_http_root_provider::route(const whttp::url_path& path, const whttp::request_header& header,
                                    whttp::response_header& response) {
    auto child = entry_for(path);
    if (!child) return false;
    return child->route(whttp::join_segments(path, 1, whttp::all), header, response);
}

boost::asio::awaitable<unsigned> kivo_http_root_provider::handle(const whttp::url_path& path,
                                                                 whttp::request_variant& request,
                                                                 const whttp::transport_info& transport,
                                                                 whttp::response_variant& response) {
    if (!path.empty()) {
        auto child = entry_for(path);
        if (!child) co_return 404u;
        co_return co_await child->handle(whttp::join_segments(path, 1, whttp::all), request, transport, response);
    }
    const auto& header = std::visit([](const auto& m) -> const whttp::request_header& { return m.base(); }, request);
    if (header.method() != beast_http::verb::get) co_return 405u;
    auto r = whttp::make_empty_response(301, header);
    r.set(beast_http::field::location, "/.webui/");
    response = std::move(r);
    co_return 301u;
}

}  // namespace lumo::kivo
