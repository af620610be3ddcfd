#pragma once

// The node that serves the files of one directory, and the response helpers every provider that serves files
// is built from: HTTP dates, the directory redirect, the file headers, whole-file and byte-range answers.

#include <lumo/kivo/http/content_policy.hpp>
#include <lumo/kivo/virtfs/node.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace lumo::web::server::http {

// "{:%a, %d %b %Y %H:%M:%S} GMT" in UTC, English names.
std::string format_http_date(std::int64_t seconds_since_1970);
// Reads "%a, %d %b %Y %H:%M:%S GMT"; a text of another form sets invalid argument and gives 0.
std::int64_t parse_http_date(std::string_view text, std::error_code& error);

// True when the path part of a raw target (before the first "?" or "#") is not empty and lacks a final "/".
bool lacks_trailing_slash(std::string_view target);
// A 302 whose Location is the raw target with "/" inserted before its query or fragment.
void redirect_to_directory(const request_header& request, response_variant& response);
// Where the exact text "deflate" starts in a header value; a value of 6 characters or fewer has none.
std::optional<std::size_t> find_deflate(std::string_view value);

template <class Body>
response<Body> make_body_response(unsigned status, const request_header& request) {
    response<Body> r{static_cast<beast_http::status>(status), request.version()};
    apply_keep_alive(r, request);
    return r;
}

// The caching and validation fields of a whole-file answer.
struct file_response_headers {
    const content_policy* policy = nullptr;
    std::string_view content_type;
    std::int64_t last_modified = 0;  // seconds since 1970
    std::string etag;

    void apply(response_header& header) const;
};

// The content type of a file by the extension of its name (no dot; names without one get the default type).
std::string_view content_type_for_path(const content_policy& policy, const std::filesystem::path& path);
// Size XOR last-modified second, in decimal, without quotes.
std::string entity_tag(std::uint64_t size, std::int64_t last_modified);

// The whole file (plain, deflated or just its headers for HEAD) with conditional requests; a status.
unsigned serve_file(const content_policy& policy, const std::filesystem::path& file, const request_header& request,
                    response_variant& response);
// The byte ranges of the Range field (206); a malformed Range or an empty file gives 400. Range lists that are
// not worth a partial answer get the whole file.
unsigned serve_file_range(const content_policy& policy, const std::filesystem::path& file,
                          const request_header& request, response_variant& response);

namespace virtfs {

class fs_node : public node_impl<fs_node> {
public:
    static constexpr std::size_t body_index = 0;  // no request body

    // `directory` may also name a single file: an empty remaining path then serves that file.
    fs_node(std::string name, std::filesystem::path directory, content_policy policy);

    const std::filesystem::path& directory() const noexcept { return directory_; }
    const content_policy& policy() const noexcept { return policy_; }

    boost::asio::awaitable<unsigned> on_request(const url_path& path, request<beast_http::empty_body>& request,
                                                const transport_info& transport, response_variant& response);

    // Maps the path below the node to a file of the directory and answers it; a status.
    virtual unsigned serve(const url_path& path, const request_header& request, response_variant& response);

private:
    const std::filesystem::path directory_;
    const content_policy policy_;
    std::filesystem::path resolved_directory_;  // the directory with its links resolved, when it existed at start
};

// The file `relative` names below `root`, with every spelling of "..", "\" and links that lead out of `root`
// refused: an empty result means "not found"; `error` carries file-system errors other than not-found.
std::filesystem::path resolve_below(const std::filesystem::path& root, const std::filesystem::path& resolved_root,
                                    std::string_view relative, std::error_code& error);

}  // namespace virtfs

}  // namespace lumo::web::server::http
