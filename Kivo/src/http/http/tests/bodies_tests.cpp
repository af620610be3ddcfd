// The response body writers, byte for byte: byte ranges with their framing and length, on-the-fly
// compression, and ZIP archives of directory trees read back by Python's zipfile.

#include <lumo/kivo/http/messages.hpp>
#include <lumo/test/temp_dir.hpp>

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <random>

namespace {

namespace http = lumo::web::server::http;
namespace bhttp = boost::beast::http;
using lumo::test::temp_dir;

std::string make_bytes(std::size_t n, unsigned seed) {
    std::mt19937 g(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(g() % 7 == 0 ? g() : 'a' + g() % 4);
    return s;
}

void write(const std::filesystem::path& p, const std::string& bytes) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

http::file_type open_file(const std::filesystem::path& p) {
    http::file_type f;
    boost::beast::error_code ec;
    f.open(p.c_str(), boost::beast::file_mode::read, ec);
    EXPECT_FALSE(ec);
    return f;
}

// Runs a body's writer to the end, as the serializer would.
template <class Body>
std::string drain(http::response<Body>& message, boost::beast::error_code& ec, std::size_t* chunks = nullptr) {
    typename Body::writer w(message.base(), message.body());
    std::string out;
    w.init(ec);
    if (ec) return out;
    for (std::size_t guard = 0; guard < 1000000; ++guard) {
        auto chunk = w.get(ec);
        if (ec || !chunk) break;
        if (chunks) ++*chunks;
        out.append(static_cast<const char*>(chunk->first.data()), chunk->first.size());
        if (!chunk->second) break;
    }
    return out;
}

std::string inflate_all(const std::string& in) {
    z_stream s{};
    inflateInit(&s);
    std::string out;
    char buffer[4096];
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    s.avail_in = static_cast<uInt>(in.size());
    int rc = Z_OK;
    while (rc == Z_OK) {
        s.next_out = reinterpret_cast<Bytef*>(buffer);
        s.avail_out = sizeof buffer;
        rc = inflate(&s, Z_NO_FLUSH);
        out.append(buffer, sizeof buffer - s.avail_out);
    }
    inflateEnd(&s);
    EXPECT_EQ(rc, Z_STREAM_END);
    EXPECT_EQ(s.avail_in, 0u);  // nothing after the end of the zlib stream
    return out;
}

TEST(multipart_file_body, one_range_is_plain_content_with_its_content_range) {
    temp_dir dir;
    write(dir / "one", "Z");
    http::response<http::multipart_file_body> r(bhttp::status::partial_content, 11);
    r.set(bhttp::field::content_type, "text/plain");
    r.body().file = open_file(dir / "one");
    r.body().set_ranges({{http::requested_range::range_type::bounded, 0, 0}}, 1);
    boost::beast::error_code ec;
    EXPECT_EQ(drain(r, ec), "Z");
    EXPECT_FALSE(ec);
    EXPECT_EQ(r[bhttp::field::content_range], "bytes 0-0/1");
    EXPECT_EQ(r[bhttp::field::accept_ranges], "bytes");
    EXPECT_EQ(r[bhttp::field::content_type], "text/plain");
}

TEST(multipart_file_body, two_ranges_have_the_exact_framing) {
    temp_dir dir;
    const std::string data = make_bytes(100, 1);
    write(dir / "f", data);
    http::response<http::multipart_file_body> r(bhttp::status::partial_content, 11);
    r.set(bhttp::field::content_type, "text/plain");
    r.body().file = open_file(dir / "f");
    using t = http::requested_range::range_type;
    r.body().set_ranges({{t::bounded, 0, 1}, {t::bounded, 10, 11}}, 100);
    const auto length = http::multipart_file_body::content_length(r.body(), "text/plain");
    boost::beast::error_code ec;
    const std::string body = drain(r, ec);
    ASSERT_FALSE(ec);
    const std::string type(r[bhttp::field::content_type]);
    ASSERT_EQ(type.rfind("multipart/byteranges; boundary=", 0), 0u);
    const std::string b = type.substr(31);
    ASSERT_EQ(b.size(), 16u);
    EXPECT_EQ(b.find_first_not_of("0123456789abcdef"), std::string::npos);
    const std::string expected = "--" + b + "\r\nContent-Range: bytes 0-1/100\r\nContent-Type: text/plain\r\n\r\n" +
                                 data.substr(0, 2) + "\r\n--" + b +
                                 "\r\nContent-Range: bytes 10-11/100\r\nContent-Type: text/plain\r\n\r\n" +
                                 data.substr(10, 2) + "\r\n--" + b + "--\r\n";
    EXPECT_EQ(body, expected);
    EXPECT_EQ(length, body.size());
}

TEST(multipart_file_body, length_helper_matches_the_bytes_over_random_range_lists) {
    temp_dir dir;
    const std::string data = make_bytes(20000, 2);
    write(dir / "f", data);
    std::mt19937 g(7);
    for (int round = 0; round < 40; ++round) {
        std::vector<http::requested_range> ranges;
        const int n = 1 + static_cast<int>(g() % 6);
        for (int i = 0; i < n; ++i) {
            std::uint64_t a = g() % data.size(), b = g() % data.size();
            if (a > b) std::swap(a, b);
            ranges.push_back({http::requested_range::range_type::bounded, a, b});
        }
        const bool typed = round % 2 == 0;
        http::response<http::multipart_file_body> r(bhttp::status::partial_content, 11);
        if (typed) r.set(bhttp::field::content_type, "application/octet-stream");
        r.body().file = open_file(dir / "f");
        r.body().set_ranges(ranges, data.size());
        const auto length =
            http::multipart_file_body::content_length(r.body(), typed ? "application/octet-stream" : "");
        boost::beast::error_code ec;
        const std::string body = drain(r, ec);
        ASSERT_FALSE(ec);
        EXPECT_EQ(length, body.size()) << "round " << round;
        // Each range's bytes appear in order.
        std::size_t at = 0;
        for (const auto& range : ranges) {
            const auto piece = data.substr(range.first, range.last - range.first + 1);
            const auto found = body.find(piece, at);
            ASSERT_NE(found, std::string::npos);
            at = found + piece.size();
        }
        EXPECT_EQ(body.find("Content-Type"), typed && n > 1 ? body.find("Content-Type") : std::string::npos);
    }
}

TEST(multipart_file_body, a_file_that_became_shorter_fails_with_short_read) {
    temp_dir dir;
    write(dir / "f", "abc");
    http::response<http::multipart_file_body> r(bhttp::status::partial_content, 11);
    r.body().file = open_file(dir / "f");
    r.body().set_ranges({{http::requested_range::range_type::bounded, 0, 9}}, 10);  // the file had 10 bytes
    boost::beast::error_code ec;
    typename http::multipart_file_body::writer w(r.base(), r.body());
    w.init(ec);
    auto first = w.get(ec);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->first.size(), 3u);
    EXPECT_FALSE(w.get(ec));
    EXPECT_EQ(ec, bhttp::error::short_read);
}

TEST(compressed_file_body, empty_file_is_one_complete_zlib_stream) {
    temp_dir dir;
    write(dir / "empty", "");
    http::response<http::compressed_file_body> r(bhttp::status::ok, 11);
    r.body().file = open_file(dir / "empty");
    boost::beast::error_code ec;
    std::size_t chunks = 0;
    const std::string out = drain(r, ec, &chunks);
    EXPECT_FALSE(ec);
    EXPECT_EQ(chunks, 1u);
    EXPECT_EQ(out, std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8));
}

TEST(compressed_file_body, files_round_trip_through_zlib) {
    temp_dir dir;
    for (const std::size_t size : {std::size_t{4096}, std::size_t{1}, std::size_t{300000}}) {
        const std::string data = make_bytes(size, static_cast<unsigned>(size));
        write(dir / "f", data);
        http::response<http::compressed_file_body> r(bhttp::status::ok, 11);
        r.body().file = open_file(dir / "f");
        boost::beast::error_code ec;
        const std::string out = drain(r, ec);
        ASSERT_FALSE(ec);
        EXPECT_EQ(inflate_all(out), data) << size;
    }
    // A file that is not open fails with the bad-descriptor error.
    http::response<http::compressed_file_body> closed(bhttp::status::ok, 11);
    boost::beast::error_code ec;
    drain(closed, ec);
    EXPECT_EQ(ec.value(), EBADF);
}

class counted_source final : public lumo::kivo::http::csv_chunk_source {
public:
    explicit counted_source(std::vector<std::string> chunks) : chunks_(std::move(chunks)) {}
    boost::optional<std::pair<std::string_view, bool>> next(boost::beast::error_code&) override {
        ++calls;
        if (index_ >= chunks_.size()) return boost::none;
        const bool more = index_ + 1 < chunks_.size();
        return std::make_pair(std::string_view(chunks_[index_++]), more);
    }
    int calls = 0;

private:
    std::vector<std::string> chunks_;
    std::size_t index_ = 0;
};

TEST(deflate_body_adapter, compresses_the_inner_body_and_stops_asking_after_its_last_chunk) {
    using body = http::deflate_body_adapter<lumo::kivo::http::trend_csv_export_body>;
    std::vector<std::string> chunks{"time;value\r\n", make_bytes(10000, 3), "end\r\n"};
    http::response<body> r(bhttp::status::ok, 11);
    auto source = std::make_unique<counted_source>(chunks);
    auto* counter = source.get();
    r.body().source = std::move(source);
    boost::beast::error_code ec;
    const std::string out = drain(r, ec);
    ASSERT_FALSE(ec);
    EXPECT_EQ(inflate_all(out), chunks[0] + chunks[1] + chunks[2]);
    EXPECT_EQ(counter->calls, 3);  // the last chunk said "no more": never asked again
}

std::string run(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

// Names and contents of a ZIP file as Python's zipfile reads them (and checks their CRCs).
std::string list_zip(const std::filesystem::path& zip) {
    return run(
        "/usr/bin/python3 -c \"import sys,zipfile\nz=zipfile.ZipFile(sys.argv[1])\nassert z.testzip() is None\n"
        "for n in sorted(z.namelist()): print(n, len(z.read(n)))\" '" +
        zip.string() + "' 2>&1");
}

TEST(archive_bodies, directory_archive_holds_every_file_relative_to_the_root_and_skips_links) {
    temp_dir dir;
    const auto root = dir / "D";
    write(root / "a" / "b.txt", "hello");
    write(root / "big.bin", make_bytes(70000, 4));
    std::filesystem::create_directories(root / "empty");
    std::filesystem::create_directory_symlink(root / "a", root / "link");
    http::response<lumo::kivo::http::directory_archive_body> r(bhttp::status::ok, 11);
    r.body().root = root;
    r.body().iterator = std::filesystem::recursive_directory_iterator(root);
    boost::beast::error_code ec;
    const std::string zip = drain(r, ec);
    ASSERT_FALSE(ec);
    write(dir / "out.zip", zip);
    EXPECT_EQ(list_zip(dir / "out.zip"), "a/b.txt 5\nbig.bin 70000\n");
}

TEST(archive_bodies, empty_directory_gives_only_the_end_records) {
    temp_dir dir;
    std::filesystem::create_directories(dir / "E");
    http::response<lumo::kivo::http::directory_archive_body> r(bhttp::status::ok, 11);
    r.body().root = dir / "E";
    r.body().iterator = std::filesystem::recursive_directory_iterator(dir / "E");
    boost::beast::error_code ec;
    const std::string zip = drain(r, ec);
    ASSERT_FALSE(ec);
    EXPECT_EQ(zip.substr(0, 4), "PK\x05\x06");
    write(dir / "out.zip", zip);
    EXPECT_EQ(list_zip(dir / "out.zip"), "");
}

TEST(archive_bodies, project_archive_leaves_out_private_data_and_names_entries_from_the_project) {
    temp_dir dir;
    const auto project = dir / "P";
    write(project / "data-private" / "x.sqlite", "secret");
    write(project / "config" / "project.json", "{}");
    write(project / "data-privateer" / "kept.txt", "k");
    bool released = false;
    {
        http::response<lumo::kivo::http::project_archive_body> r(bhttp::status::ok, 11);
        r.body().root = project;
        r.body().iterator = std::filesystem::recursive_directory_iterator(project);
        r.body().registration = std::shared_ptr<void>(nullptr, [&](void*) { released = true; });
        boost::beast::error_code ec;
        const std::string zip = drain(r, ec);
        ASSERT_FALSE(ec);
        write(dir / "out.zip", zip);
    }
    EXPECT_TRUE(released);
    EXPECT_EQ(list_zip(dir / "out.zip"), "P/config/project.json 2\nP/data-privateer/kept.txt 1\n");
}

}  // namespace
