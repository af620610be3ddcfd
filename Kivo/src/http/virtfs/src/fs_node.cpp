#include <lumo/kivo/virtfs/fs_node.hpp>
#include <lumo/utils/fs/platform.hpp>

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace lumo::web::server::http {

namespace fs = std::filesystem;

namespace {

constexpr std::array<const char*, 7> day_names{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 12> month_names{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Days since 1970-01-01 of a civil date, and back (proleptic Gregorian calendar).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
}

bool read_number(std::string_view& text, std::size_t digits, int& out) {
    if (text.size() < digits) return false;
    out = 0;
    for (std::size_t i = 0; i < digits; ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return false;
        out = out * 10 + (c - '0');
    }
    text.remove_prefix(digits);
    return true;
}

bool read_literal(std::string_view& text, std::string_view literal) {
    if (text.substr(0, literal.size()) != literal) return false;
    text.remove_prefix(literal.size());
    return true;
}

template <std::size_t N>
int read_name(std::string_view& text, const std::array<const char*, N>& names) {
    for (std::size_t i = 0; i < N; ++i)
        if (read_literal(text, names[i])) return static_cast<int>(i);
    return -1;
}

unsigned status_for_open_error(const std::error_code& error) {
    if (error == std::errc::no_such_file_or_directory) return 404;
    if (error == std::errc::permission_denied) return 403;
    return 500;
}

std::error_code to_std(const boost::system::error_code& error) { return {error.value(), std::generic_category()}; }

std::int64_t modification_seconds(const struct stat& st) { return static_cast<std::int64_t>(st.st_mtim.tv_sec); }

bool open_for_scan(const fs::path& file, file_type& out, std::error_code& error) {
    boost::system::error_code ec;
    out.open(file.c_str(), boost::beast::file_mode::scan, ec);
    if (ec) error = to_std(ec);
    return !ec;
}

}  // namespace

std::string format_http_date(std::int64_t seconds) {
    const std::int64_t days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
    const std::int64_t rest = seconds - days * 86400;
    std::int64_t year = 0;
    unsigned month = 0, day = 0;
    civil_from_days(days, year, month, day);
    const auto weekday = static_cast<std::size_t>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
    char buffer[64];
    const int n =
        std::snprintf(buffer, sizeof buffer, "%s, %02u %s %04lld %02lld:%02lld:%02lld GMT", day_names[weekday], day,
                      month_names[month - 1], static_cast<long long>(year), static_cast<long long>(rest / 3600),
                      static_cast<long long>(rest / 60 % 60), static_cast<long long>(rest % 60));
    return std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
}

std::int64_t parse_http_date(std::string_view text, std::error_code& error) {
    error.clear();
    int day = 0, year = 0, hour = 0, minute = 0, second = 0;
    const auto fail = [&] {
        error = std::make_error_code(std::errc::invalid_argument);
        return std::int64_t{0};
    };
    if (read_name(text, day_names) < 0 || !read_literal(text, ", ")) return fail();
    if (!read_number(text, 2, day) || !read_literal(text, " ")) return fail();
    const int month = read_name(text, month_names);
    if (month < 0 || !read_literal(text, " ") || !read_number(text, 4, year) || !read_literal(text, " ")) return fail();
    if (!read_number(text, 2, hour) || !read_literal(text, ":") || !read_number(text, 2, minute) ||
        !read_literal(text, ":") || !read_number(text, 2, second) || text != " GMT")
        return fail();
    if (day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return fail();
    return days_from_civil(year, static_cast<unsigned>(month + 1), static_cast<unsigned>(day)) * 86400 + hour * 3600 +
           minute * 60 + second;
}

bool lacks_trailing_slash(std::string_view target) {
    const std::string_view path = target.substr(0, target.find_first_of("?#"));
    return !path.empty() && path.back() != '/';
}

void redirect_to_directory(const request_header& request, response_variant& response) {
    const std::string_view target = request.target();
    const std::size_t cut = std::min(target.find_first_of("?#"), target.size());
    std::string location(target.substr(0, cut));
    location.push_back('/');
    location.append(target.substr(cut));
    auto r = make_empty_response(302, request);
    r.set(beast_http::field::location, location);
    response = std::move(r);
}

std::optional<std::size_t> find_deflate(std::string_view value) {
    if (value.size() <= 6) return std::nullopt;
    const auto at = value.find("deflate");
    if (at == std::string_view::npos) return std::nullopt;
    return at;
}

void file_response_headers::apply(response_header& header) const {
    const std::uint64_t max_age = policy ? policy->lookup_type(content_type) : 0;
    header.set(beast_http::field::cache_control, "public, max-age=" + std::to_string(max_age));
    header.set(beast_http::field::content_type, content_type);
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    header.set(beast_http::field::date, format_http_date(now.count()));
    header.set(beast_http::field::last_modified, format_http_date(last_modified));
    header.set(beast_http::field::etag, etag);
}

std::string_view content_type_for_path(const content_policy& policy, const fs::path& path) {
    const std::string name = path.filename().string();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || name == "..") return policy.content_type_for_extension("");
    return policy.content_type_for_extension(std::string_view(name).substr(dot + 1));
}

std::string entity_tag(std::uint64_t size, std::int64_t last_modified) {
    return std::to_string(size ^ static_cast<std::uint64_t>(last_modified));
}

unsigned serve_file(const content_policy& policy, const fs::path& file, const request_header& request,
                    response_variant& response) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return status_for_open_error(std::error_code(errno, std::generic_category()));
    const std::int64_t modified = modification_seconds(st);
    const std::string_view type = content_type_for_path(policy, file);

    std::error_code error;
    if (const auto it = request.find(beast_http::field::if_modified_since); it != request.end()) {
        const std::int64_t since = parse_http_date(it->value(), error);
        if (error) return 400;
        if (since >= modified) return 304;
    }
    if (const auto it = request.find(beast_http::field::if_unmodified_since); it != request.end()) {
        const std::int64_t since = parse_http_date(it->value(), error);
        if (error) return 400;
        if (modified > since) return 412;
    }
    bool compress = false;
    if (policy.is_compressible(type)) {
        if (const auto it = request.find(beast_http::field::accept_encoding); it != request.end())
            compress = find_deflate(it->value()).has_value();
    }

    file_type handle;
    if (!open_for_scan(file, handle, error)) return status_for_open_error(error);
    boost::system::error_code ec;
    const std::uint64_t size = handle.size(ec);
    if (ec) return 500;
    const file_response_headers headers{&policy, type, modified, entity_tag(size, modified)};
    if (const auto it = request.find(beast_http::field::if_none_match);
        it != request.end() && it->value() == headers.etag)
        return 304;

    if (request.method() == beast_http::verb::head) {
        auto r = make_empty_response(200, request);
        headers.apply(r.base());
        r.content_length(size);
        response = std::move(r);
    } else if (compress) {
        auto r = make_body_response<compressed_file_body>(200, request);
        r.body().file = std::move(handle);
        headers.apply(r.base());
        r.set(beast_http::field::content_encoding, "deflate");
        r.chunked(true);
        response = std::move(r);
    } else {
        auto r = make_body_response<beast_http::file_body>(200, request);
        r.body().reset(std::move(handle), ec);
        if (ec) return 500;
        headers.apply(r.base());
        r.content_length(size);
        response = std::move(r);
    }
    return 200;
}

unsigned serve_file_range(const content_policy& policy, const fs::path& file, const request_header& request,
                          response_variant& response) {
    std::error_code error;
    file_type handle;
    if (!open_for_scan(file, handle, error)) return status_for_open_error(error);
    boost::system::error_code ec;
    const std::uint64_t size = handle.size(ec);
    if (ec) return 500;
    auto ranges = resolve_ranges(request[beast_http::field::range], size, ec);
    if (ec) return 400;
    if (!ranges_acceptable(ranges, size)) {
        handle.close(ec);
        return serve_file(policy, file, request, response);
    }
    auto r = make_body_response<multipart_file_body>(206, request);
    r.body().file = std::move(handle);
    r.body().set_ranges(std::move(ranges), size);
    const std::string_view type = content_type_for_path(policy, file);
    r.set(beast_http::field::content_type, type);
    r.content_length(multipart_file_body::content_length(r.body(), type));
    response = std::move(r);
    return 200;
}

namespace virtfs {

fs_node::fs_node(std::string name, fs::path directory, content_policy policy)
    : node_impl<fs_node>(std::move(name)), directory_(std::move(directory)), policy_(std::move(policy)) {
    std::error_code ignored;
    resolved_directory_ = fs::canonical(directory_, ignored);
}

boost::asio::awaitable<unsigned> fs_node::on_request(const url_path& path, request<beast_http::empty_body>& request,
                                                     const transport_info&, response_variant& response) {
    co_return serve(path, request.base(), response);
}

fs::path resolve_below(const fs::path& root, const fs::path& resolved_root, std::string_view relative,
                       std::error_code& error) {
    error.clear();
    while (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
    // A NUL cannot be part of a file name; refusing it keeps the name from being cut short.
    if (relative.find('\0') != std::string_view::npos) return {};
    const fs::path target = relative.empty() ? root : lumo::utils::safe_path_join(fs::path(relative), root);
    // Links are followed, but only to places inside the root.
    const fs::path resolved = fs::canonical(target, error);
    if (error) {
        if (error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory) error.clear();
        return {};
    }
    fs::path base = resolved_root;
    if (base.empty()) {
        base = fs::canonical(root, error);
        if (error) {
            if (error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory) error.clear();
            return {};
        }
    }
    if (!lumo::utils::path_starts_with(resolved, base)) return {};
    return resolved;
}

unsigned fs_node::serve(const url_path& path, const request_header& request, response_variant& response) {
    const bool has_range = request.find(beast_http::field::range) != request.end();
    const auto method = request.method();
    if (!(method == beast_http::verb::get || (method == beast_http::verb::head && !has_range))) return 405;

    // A NUL cannot be part of a file name; such a path is refused rather than cut short.
    if (path.text().find('\0') != std::string::npos) return 400;
    std::error_code error;
    fs::path file = resolve_below(directory_, resolved_directory_, path.text(), error);
    if (error) return 500;
    if (file.empty()) return 404;
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR ? 404 : 500;
    if (S_ISDIR(st.st_mode)) {
        if (lacks_trailing_slash(request.target())) {
            redirect_to_directory(request, response);
            return 200;
        }
        // The default document has to stay inside the root as well (it may be a link).
        std::string index(path.text());
        index.append("/index.html");
        file = resolve_below(directory_, resolved_directory_, index, error);
        if (error || file.empty() || ::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 403;
    }
    return has_range ? serve_file_range(policy_, file, request, response)
                     : serve_file(policy_, file, request, response);
}

}  // namespace virtfs

}  // namespace lumo::web::server::http
