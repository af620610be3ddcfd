#include <lumo/kivo/http_auth/logfile_provider.hpp>

#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

#include <boost/beast/http/field.hpp>

namespace lumo::kivo {

namespace whttp = web::server::http;
namespace beast_http = boost::beast::http;

namespace {

// The log is served as opaque bytes, never compressed and never cached by clients.
whttp::content_policy log_content_policy() {
    whttp::content_policy policy;
    policy.fallback_type = "application/octet-stream";
    policy.compression_enabled = false;
    policy.default_max_age = 0;
    return policy;
}

std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint) {
    const auto address = endpoint.address();
    const std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
    return host + ":" + std::to_string(endpoint.port());
}

}  // namespace

logfile_provider::logfile_provider(std::string name, environment env)
    : node_impl<logfile_provider>(std::move(name)),
      env_(std::move(env)),
      file_(env_.log_file ? std::make_shared<whttp::virtfs::fs_node>("log.txt", *env_.log_file, log_content_policy())
                          : nullptr) {}

bool logfile_provider::route(const whttp::url_path& path, const whttp::request_header& request,
                             whttp::response_header& response) {
    if (node::route(path, request, response)) return true;
    response.set(beast_http::field::access_control_allow_origin, "*");
    response.set(beast_http::field::access_control_allow_headers, "authorization");
    return true;
}

boost::asio::awaitable<unsigned> logfile_provider::on_request(const whttp::url_path& path,
                                                              whttp::request<beast_http::empty_body>& request,
                                                              const whttp::transport_info& transport,
                                                              whttp::response_variant& response) {
    auto user = co_await authenticate_http_request(env_.scope, request.base(), {});
    if (!user) co_return 401u;
    if (!file_) co_return 404u;

    const auto proxies = env_.reverse_proxies ? env_.reverse_proxies() : std::vector<boost::asio::ip::address>{};
    const trusted_proxy_set trusted(proxies);
    records::caller_identity caller;
    caller.user = user->username;
    caller.endpoint = endpoint_text(resolve_client_endpoint(transport.remote, request.base(), trusted));
    caller.trusted = false;
    records::create_log_record(env_.audit, records::severity::info, "kivo", "logDownload", &caller, nullptr);

    if (env_.logger) {
        // An asynchronous logger only queues its flush; the sinks themselves are flushed here, so that the lines its
        // worker has written so far are in the file before it is read.
        env_.logger->flush();
        for (const auto& sink : env_.logger->sinks()) sink->flush();
    }
    co_return co_await file_->on_request(path, request, transport, response);
}

}  // namespace lumo::kivo
