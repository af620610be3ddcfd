// Static files, the root's redirect, traversal attempts and a project's web files, over a real web server on
// loopback.

#include "../../webserver/tests/raw_client.hpp"

#include <lumo/kivo/http_providers/root_provider.hpp>
#include <lumo/kivo/webserver/webserver.hpp>
#include <lumo/test/temp_dir.hpp>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <gtest/gtest.h>
#include <zlib.h>

#include <sys/time.h>
#include <utime.h>

#include <cstdio>
#include <fstream>

namespace {

namespace fs = std::filesystem;
namespace bhttp = boost::beast::http;
namespace whttp = lumo::web::server::http;
using lumo::kivo::kivo_http_root_provider;
using lumo::kivo::project_site;
using lumo::kivo::project_site_lookup;

constexpr std::int64_t fixed_mtime = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT
const std::string a_txt = [] {
    std::string s;
    for (int i = 0; i < 100; ++i) s.push_back(static_cast<char>('a' + i % 26));
    return s;
}();

void write_file(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    utimbuf times{fixed_mtime, fixed_mtime};
    ::utime(p.c_str(), &times);
}

std::string run(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

std::string inflate_all(const std::string& in) {
    z_stream z{};
    inflateInit(&z);
    std::string out;
    char buffer[4096];
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    int rc = Z_OK;
    while (rc == Z_OK) {
        z.next_out = reinterpret_cast<Bytef*>(buffer);
        z.avail_out = sizeof buffer;
        rc = inflate(&z, Z_NO_FLUSH);
        out.append(buffer, sizeof buffer - z.avail_out);
    }
    inflateEnd(&z);
    return rc == Z_STREAM_END ? out : "<inflate failed>";
}

struct fake_sites final : project_site_lookup {
    std::shared_ptr<const project_site> find_project_site(std::string_view name) const override {
        std::lock_guard lock(mutex);
        const auto it = sites.find(std::string(name));
        return it == sites.end() ? nullptr : it->second;
    }
    mutable std::mutex mutex;
    std::map<std::string, std::shared_ptr<const project_site>> sites;
};

class static_files : public ::testing::Test {
protected:
    static_files() : pool_(4) {
        root_dir_ = dir_.path() / "www";
        write_file(root_dir_ / "index.html", "<p>web ui</p>");
        write_file(root_dir_ / "a.txt", a_txt);
        write_file(root_dir_ / "noext", "plain");
        write_file(root_dir_ / "empty.txt", "");
        write_file(root_dir_ / "pic.png", std::string(300, 'p'));
        write_file(root_dir_ / "sub" / "x.txt", "x");
        write_file(root_dir_ / "docs" / "index.html", "docs");
        write_file(dir_.path() / "secret.txt", "TOP-SECRET");
        write_file(dir_.path() / "www-other" / "secret.txt", "TOP-SECRET");
        fs::create_symlink(dir_.path() / "secret.txt", root_dir_ / "link.txt");
        fs::create_directory_symlink(dir_.path(), root_dir_ / "outside");
        fs::create_symlink("a.txt", root_dir_ / "inner-link.txt");

        whttp::content_policy policy;
        policy.extension_types = {{"html", "text/html"}, {"txt", "text/plain"}, {"png", "image/png"}};
        policy.uncompressed_types = {"image/png"};
        policy.default_max_age = 3600;
        policy.max_age_by_type = {{"text/html", 60}};
        auto logger = std::make_shared<spdlog::logger>("t", std::make_shared<spdlog::sinks::null_sink_mt>());
        root_ = std::make_shared<kivo_http_root_provider>(root_dir_, policy, logger, nullptr);
        server_ = std::make_unique<lumo::kivo::webserver>(pool_.get_executor(), logger, dir_.path());
        server_->set_root(root_);
        lumo::kivo::listener_info info;
        info.address = boost::asio::ip::make_address("127.0.0.1");
        server_->add_listener(info, nullptr);
        port_ = server_->listener_endpoints().back().port();
    }
    ~static_files() override {
        server_->stop_listeners();
        server_->close_sessions();
        server_.reset();
        pool_.join();
    }

    // One request on its own connection, parsed (chunked bodies decoded).
    bhttp::response<bhttp::string_body> ask(bhttp::verb method, const std::string& target,
                                            std::vector<std::pair<std::string, std::string>> fields = {}) {
        boost::asio::io_context io;
        boost::asio::ip::tcp::socket socket(io);
        socket.connect({boost::asio::ip::make_address("127.0.0.1"), port_});
        bhttp::request<bhttp::empty_body> request(method, target, 11);
        request.set(bhttp::field::host, "x");
        for (const auto& [k, v] : fields) request.insert(k, v);
        bhttp::write(socket, request);
        boost::beast::flat_buffer buffer;
        bhttp::response_parser<bhttp::string_body> parser;
        parser.body_limit(1 << 24);
        if (method == bhttp::verb::head) parser.skip(true);
        bhttp::read(socket, buffer, parser);
        return parser.release();
    }

    lumo::test::temp_dir dir_;
    fs::path root_dir_;
    boost::asio::thread_pool pool_;
    std::shared_ptr<kivo_http_root_provider> root_;
    std::unique_ptr<lumo::kivo::webserver> server_;
    std::uint16_t port_ = 0;
};

const std::string last_modified = "Tue, 14 Nov 2023 22:13:20 GMT";
const std::string one_second_earlier = "Tue, 14 Nov 2023 22:13:19 GMT";
const std::string a_etag = std::to_string(100 ^ fixed_mtime);

TEST_F(static_files, answers_follow_the_table) {
    struct row {
        bhttp::verb method;
        std::string target;
        std::vector<std::pair<std::string, std::string>> fields;
        unsigned status;
        std::vector<std::pair<std::string, std::string>> expected;  // "" value: must be absent
        std::optional<std::string> body;
    };
    const auto get = bhttp::verb::get;
    const auto head = bhttp::verb::head;
    const std::vector<row> rows{
        {get, "/", {}, 301, {{"Location", "/.webui/"}}, ""},
        {head, "/", {}, 405, {}, std::nullopt},
        {bhttp::verb::delete_, "/", {}, 405, {}, "405"},
        {get, "/.webui", {}, 302, {{"Location", "/.webui/"}}, ""},
        {get, "/.webui?x=1#f", {}, 302, {{"Location", "/.webui/?x=1#f"}}, ""},
        {get,
         "/.webui/",
         {},
         200,
         {{"Content-Type", "text/html"},
          {"Cache-Control", "public, max-age=60"},
          {"Last-Modified", last_modified},
          {"Content-Length", "13"}},
         "<p>web ui</p>"},
        {get, "/.webui/docs", {}, 302, {{"Location", "/.webui/docs/"}}, ""},
        {get, "/.webui/docs/", {}, 200, {}, "docs"},
        {get, "/.webui/sub/", {}, 403, {}, "403"},
        {get, "/.webui/missing.txt", {}, 404, {}, "404"},
        {get, "/.webui/noext", {}, 200, {{"Content-Type", "application/octet-stream"}}, "plain"},
        {get,
         "/.webui/a.txt",
         {},
         200,
         {{"Content-Type", "text/plain"},
          {"Cache-Control", "public, max-age=3600"},
          {"ETag", a_etag},
          {"Content-Length", "100"},
          {"Content-Encoding", ""}},
         a_txt},
        {head, "/.webui/a.txt", {}, 200, {{"Content-Length", "100"}, {"ETag", a_etag}}, ""},
        {head, "/.webui/a.txt", {{"Range", "bytes=0-9"}}, 405, {}, std::nullopt},
        {get,
         "/.webui/a.txt",
         {{"Range", "bytes=0-9"}},
         206,
         {{"Content-Length", "10"}, {"Content-Range", "bytes 0-9/100"}, {"ETag", ""}},
         a_txt.substr(0, 10)},
        {get, "/.webui/noext", {{"Range", "bytes=1-2"}}, 206, {{"Content-Type", "application/octet-stream"}}, "la"},
        {get, "/.webui/empty.txt", {{"Range", "bytes=0-9"}}, 400, {}, "400"},
        {get, "/.webui/a.txt", {{"If-None-Match", a_etag}}, 304, {}, ""},
        {get, "/.webui/a.txt", {{"If-None-Match", "\"" + a_etag + "\""}}, 200, {}, a_txt},
        {get, "/.webui/a.txt", {{"If-Modified-Since", last_modified}}, 304, {}, ""},
        {get, "/.webui/a.txt", {{"If-Modified-Since", one_second_earlier}}, 200, {}, a_txt},
        {get, "/.webui/a.txt", {{"If-Modified-Since", "2023-11-14T22:13:20Z"}}, 400, {}, "400"},
        {get, "/.webui/a.txt", {{"If-Unmodified-Since", last_modified}}, 200, {}, a_txt},
        {get, "/.webui/a.txt", {{"If-Unmodified-Since", one_second_earlier}}, 412, {}, "412"},
        {get,
         "/.webui/a.txt",
         {{"Accept-Encoding", "gzip"}},
         200,
         {{"Content-Encoding", ""}, {"Content-Length", "100"}},
         a_txt},
        {get, "/.webui/a.txt", {{"Accept-Encoding", "GZIP, DEFLATE"}}, 200, {{"Content-Encoding", ""}}, a_txt},
        {get, "/.webui/pic.png", {{"Accept-Encoding", "gzip, deflate"}}, 200, {{"Content-Encoding", ""}}, std::nullopt},
        {bhttp::verb::post, "/.webui/a.txt", {}, 405, {}, "405"},
        {get, "/.system", {}, 403, {}, "403"},
        {get, "/nothing", {}, 404, {}, "404"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(bhttp::to_string(r.method)) + " " + r.target);
        const auto reply = ask(r.method, r.target, r.fields);
        EXPECT_EQ(reply.result_int(), r.status);
        for (const auto& [name, value] : r.expected) {
            if (value.empty()) {
                EXPECT_EQ(reply.find(name), reply.end()) << name;
            } else {
                EXPECT_EQ(reply[name], value) << name;
            }
        }
        if (r.body) {
            EXPECT_EQ(reply.body(), *r.body);
        }
        if (r.status == 200 && reply.find("ETag") != reply.end()) {
            EXPECT_NE(reply.find("Date"), reply.end());
            EXPECT_NE(reply.find("Last-Modified"), reply.end());
        }
    }
}

TEST_F(static_files, deflate_round_trip_and_post_bodies) {
    std::string big;
    for (int i = 0; i < 20000; ++i) big += "line " + std::to_string(i) + "\n";
    write_file(root_dir_ / "big.txt", big);
    const auto reply = ask(bhttp::verb::get, "/.webui/big.txt", {{"Accept-Encoding", "gzip, deflate, br"}});
    EXPECT_EQ(reply.result_int(), 200u);
    EXPECT_EQ(reply["Content-Encoding"], "deflate");
    EXPECT_EQ(reply["Transfer-Encoding"], "chunked");
    EXPECT_EQ(reply.find("Content-Length"), reply.end());
    EXPECT_LT(reply.body().size(), big.size());
    EXPECT_EQ(inflate_all(reply.body()), big);

    // A file node takes no body: a declared one is refused before it is read; POST "/" reads up to 1 MiB.
    lumo::test::raw_client client(port_);
    client.send("POST /.webui/a.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello");
    EXPECT_EQ(client.read_responses(1).find("HTTP/1.1 500"), 0u);
    lumo::test::raw_client root_post(port_);
    root_post.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello");
    EXPECT_EQ(root_post.read_responses(1).find("HTTP/1.1 405"), 0u);
}

TEST_F(static_files, no_spelling_of_a_path_reaches_outside_the_served_directory) {
    const std::vector<std::string> targets{
        "/.webui/../secret.txt",
        "/.webui/../../secret.txt",
        "/.webui/%2e%2e/secret.txt",
        "/.webui/%2E%2E/%2e%2e/secret.txt",
        "/.webui/..%2fsecret.txt",
        "/.webui/%2e%2e%2f%2e%2e%2fsecret.txt",
        "/.webui/..\\secret.txt",
        "/.webui/sub/..\\..\\secret.txt",
        "/.webui/..%5csecret.txt",
        "/.webui/sub/%2e%2e%5c%2e%2e%5csecret.txt",
        "/.webui/..%5c..%5cwww-other%5csecret.txt",
        "/.webui/..%252fsecret.txt",
        "/.webui/link.txt",
        "/.webui/outside/secret.txt",
        "/.webui/outside/www-other/secret.txt",
        "/.webui/a.txt%00.html",
        "/.webui/%00../secret.txt",
        "/.webui/....//secret.txt",
        "/.webui/%2e%2e%2f%2e%2e%2f%2e%2e%2f%2e%2e%2fetc%2fpasswd",
        "/.webui/../../../../etc/passwd",
    };
    for (const auto& target : targets) {
        SCOPED_TRACE(target);
        // curl sends the target exactly as written.
        const std::string by_curl =
            run("curl -s -i --max-time 5 --path-as-is 'http://127.0.0.1:" + std::to_string(port_) + target + "' 2>&1");
        EXPECT_EQ(by_curl.find("TOP-SECRET"), std::string::npos) << by_curl;
        EXPECT_EQ(by_curl.find("root:"), std::string::npos) << by_curl;
        EXPECT_EQ(by_curl.find("HTTP/1.1 200"), std::string::npos) << by_curl;
        // The same bytes from a raw socket, and once more with a literal NUL in the target.
        lumo::test::raw_client raw(port_);
        raw.send("GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        const std::string reply = raw.read_all();
        EXPECT_EQ(reply.find("TOP-SECRET"), std::string::npos) << reply;
        EXPECT_EQ(reply.find("HTTP/1.1 200"), std::string::npos) << reply;
    }
    lumo::test::raw_client raw(port_);
    raw.send(std::string("GET /.webui/a.txt\0/../../secret.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 75));
    EXPECT_EQ(raw.read_all().find("TOP-SECRET"), std::string::npos);
    // A link that stays inside is served.
    EXPECT_EQ(ask(bhttp::verb::get, "/.webui/inner-link.txt").body(), a_txt);
    EXPECT_EQ(ask(bhttp::verb::get, "/.webui/a.txt%00.html").result_int(), 400u);
}

TEST_F(static_files, project_web_files_carry_the_security_headers_and_answer_preflights) {
    const fs::path assets = dir_.path() / "demo" / "assets";
    write_file(assets / "index.html", "demo page");
    write_file(assets / ".db" / "x.txt", "db");
    write_file(assets / "API" / "x.txt", "api");
    auto sites = std::make_shared<fake_sites>();
    auto site = std::make_shared<project_site>();
    site->assets_directory = assets;
    site->http.cors.origins = {"https://hmi.example"};
    site->http.cors.allow_headers = {"authorization", "x-one"};
    site->http.cors.allow_private_network_access = true;
    site->http.content_security_policy = {{"script-src", {"'self'", "https:"}}, {"default-src", {"'self'", "data:"}}};
    site->http.additional_headers = {{"X-Custom", "yes"}, {"Cache-Control", "no-store"}};
    site->http.x_frame_options = lumo::kivo::project_http_settings::x_frame_options_t::sameorigin;
    sites->sites["demo"] = site;
    sites->sites["api"] = site;  // a reserved name never becomes a project path
    root_->set_project_sites(sites);

    auto reply = ask(bhttp::verb::get, "/demo?x=1");
    EXPECT_EQ(reply.result_int(), 302u);
    EXPECT_EQ(reply["Location"], "/demo/?x=1");
    reply = ask(bhttp::verb::get, "/demo/", {{"Origin", "https://hmi.example"}});
    EXPECT_EQ(reply.result_int(), 200u);
    EXPECT_EQ(reply.body(), "demo page");
    EXPECT_EQ(reply["Access-Control-Allow-Origin"], "https://hmi.example");
    EXPECT_EQ(reply["Content-Security-Policy"], "default-src 'self' data:; script-src 'self' https:");
    EXPECT_EQ(reply["X-Frame-Options"], "SAMEORIGIN");
    EXPECT_EQ(reply["X-Content-Type-Options"], "nosniff");
    EXPECT_EQ(reply["X-Custom"], "yes");
    EXPECT_EQ(reply["Cache-Control"], "no-store");
    EXPECT_EQ(reply.find("Server"), reply.end());
    // Another origin gets none; a status-only answer carries the headers too.
    reply = ask(bhttp::verb::get, "/demo/missing", {{"Origin", "https://evil.example"}});
    EXPECT_EQ(reply.result_int(), 404u);
    EXPECT_EQ(reply.find("Access-Control-Allow-Origin"), reply.end());
    EXPECT_EQ(reply["X-Frame-Options"], "SAMEORIGIN");
    for (const char* hidden : {"/demo/.db/x.txt", "/demo/.DB/x.txt", "/demo/API/x.txt", "/demo/.Audit/x"})
        EXPECT_EQ(ask(bhttp::verb::get, hidden).result_int(), 404u) << hidden;
    EXPECT_EQ(ask(bhttp::verb::get, "/demo/../secret.txt").result_int(), 404u);
    EXPECT_EQ(ask(bhttp::verb::get, "/demo/%2e%2e/%2e%2e/secret.txt").body(), "404");
    EXPECT_EQ(ask(bhttp::verb::get, "/api/").result_int(), 403u) << "the server's api node, not the project";

    // Preflight: the first and third of three names are allowed; private network as asked.
    struct preflight {
        std::string private_network;
        bool allowed;
        std::string expected;
    };
    for (const auto& p :
         {preflight{"true", true, "true"}, preflight{"TRUE", true, "false"}, preflight{"true", false, "false"}}) {
        auto changed = std::make_shared<project_site>(*site);
        changed->http.cors.allow_private_network_access = p.allowed;
        {
            std::lock_guard lock(sites->mutex);
            sites->sites["demo"] = changed;  // a reload: the next request sees the new settings
        }
        reply = ask(bhttp::verb::options, "/demo/index.html",
                    {{"Origin", "https://hmi.example"},
                     {"Access-Control-Request-Method", "GET"},
                     {"Access-Control-Request-Headers", "authorization, x-two,x-one"},
                     {"Access-Control-Request-Private-Network", p.private_network}});
        EXPECT_EQ(reply.result_int(), 204u);
        EXPECT_EQ(reply["Access-Control-Allow-Methods"], "GET, HEAD, OPTIONS");
        EXPECT_EQ(reply["Access-Control-Allow-Headers"], "authorization, x-one");
        EXPECT_EQ(reply["Access-Control-Allow-Private-Network"], p.expected) << p.private_network << p.allowed;
    }
    // A header value with a line break is never written.
    auto bad = std::make_shared<project_site>(*site);
    bad->http.additional_headers = {{"X-Bad", "a\r\nSet-Cookie: x=1"}};
    bad->http.cors.origins = {"*"};
    {
        std::lock_guard lock(sites->mutex);
        sites->sites["demo"] = bad;
    }
    reply = ask(bhttp::verb::get, "/demo/");
    EXPECT_EQ(reply.find("X-Bad"), reply.end());
    EXPECT_EQ(reply.find("Set-Cookie"), reply.end());
    EXPECT_EQ(reply["Access-Control-Allow-Origin"], "*");
    // Unloaded: gone.
    {
        std::lock_guard lock(sites->mutex);
        sites->sites.erase("demo");
    }
    EXPECT_EQ(ask(bhttp::verb::get, "/demo/").result_int(), 404u);
    EXPECT_TRUE(lumo::kivo::is_reserved_project_name(".webui"));
    EXPECT_FALSE(lumo::kivo::is_reserved_project_name("Api"));
}

}  // namespace
