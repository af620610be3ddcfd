// Request targets, queries, percent escapes and Range values.

#include <lumo/kivo/http/target.hpp>

#include <boost/beast/http/error.hpp>

#include <gtest/gtest.h>

#include <limits>

namespace {

using namespace lumo::web::server::http;

std::vector<std::string> segments(const target_path& p) { return {p.segments().begin(), p.segments().end()}; }

TEST(parse_target, paths_are_decoded_and_normalised) {
    struct row {
        const char* target;
        const char* text;
        std::vector<std::string> segments;
        const char* fragment;
    };
    const row rows[] = {
        {"", "/", {}, ""},
        {"/", "/", {}, ""},
        {"/a//b/", "/a/b", {"a", "b"}, ""},
        {"/a/./b/../c", "/a/c", {"a", "c"}, ""},
        {"/../../a", "/a", {"a"}, ""},
        {"/x/%2e%2e/y", "/y", {"y"}, ""},
        {"/a%2Fb", "/a/b", {"a", "b"}, ""},
        {"/a+b", "/a+b", {"a+b"}, ""},
        {"/%41%62", "/Ab", {"Ab"}, ""},
        {"/p?q=1#f%20x", "/p", {"p"}, "f%20x"},
        {"/p#frag", "/p", {"p"}, "frag"},
        {"/p#x?y=1", "/p", {"p"}, "x?y=1"},
        {"/.../..a/. b", "/.../..a/. b", {"...", "..a", ". b"}, ""},
        {"/a\\b", "/a\\b", {"a\\b"}, ""},
    };
    for (const auto& r : rows) {
        const parsed_target t = parse_target(r.target);
        EXPECT_EQ(t.path.text(), r.text) << r.target;
        EXPECT_EQ(segments(t.path), r.segments) << r.target;
        EXPECT_EQ(t.fragment, r.fragment) << r.target;
    }
    EXPECT_TRUE(parse_target("/p#x?y=1").query.empty());
    // A decoded NUL stays in its segment; the file providers refuse such names.
    const auto nul = parse_target("/a%00b");
    ASSERT_EQ(nul.path.segments().size(), 1u);
    EXPECT_EQ(nul.path.segments()[0], std::string_view("a\0b", 3));
}

TEST(parse_target, queries) {
    using map = query_map;
    const std::pair<const char*, map> rows[] = {
        {"x=1&y=2&x=3", {{"x", "3"}, {"y", "2"}}},
        {"a+b=c%20d", {{"a b", "c d"}}},
        {"flag", {{"flag", ""}}},
        {"=v", {}},
        {"a=b=c", {{"a", "b=c"}}},
        {"a=1&", {{"a", "1"}, {"", ""}}},
    };
    for (const auto& [query, expected] : rows)
        EXPECT_EQ(parse_target(std::string("/?") + query).query, expected) << query;
    EXPECT_EQ(query_value(parse_target("/?K=1").query, "K"), "1");
    EXPECT_EQ(query_value(parse_target("/?K=1").query, "k"), std::nullopt);
}

TEST(parse_target, malformed_escapes_throw_invalid_argument) {
    for (const char* bad : {"/a%4", "/a%", "/a%zz", "/?k=%G0", "/?%4=1"}) {
        try {
            parse_target(bad);
            ADD_FAILURE() << bad;
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code(), std::errc::invalid_argument) << bad;
        }
    }
}

TEST(target_path, join_segments_and_last_segment) {
    const auto path = parse_target("/a/b/c").path;
    EXPECT_EQ(join_segments(path, 0, 1).text(), "a");
    const auto rest = join_segments(path, 1, all);
    EXPECT_EQ(rest.text(), "b/c");
    EXPECT_EQ(segments(rest), (std::vector<std::string>{"b", "c"}));
    EXPECT_EQ(join_segments(path, 0, all).text(), "a/b/c");
    EXPECT_TRUE(join_segments(path, 3, 1).text().empty());
    EXPECT_TRUE(join_segments(path, 0, 0).empty());
    EXPECT_EQ(last_segment(path.segments().begin(), path.segments().end()).text(), "c");
    EXPECT_TRUE(last_segment(path.segments().end(), path.segments().end()).empty());
}

TEST(target_path, copies_and_moves_repoint_their_segments) {
    // Short texts live inside the object: the views must follow the characters, not stay behind.
    auto source = std::make_unique<target_path>(parse_target("/a/bc").path);
    target_path copy(*source);
    target_path moved(std::move(*source));
    source.reset();
    target_path assigned;
    assigned = copy;
    target_path move_assigned;
    move_assigned = std::move(copy);
    for (const target_path* p : {&moved, &assigned, &move_assigned}) {
        ASSERT_EQ(p->segments().size(), 2u);
        EXPECT_EQ(p->segments()[0], "a");
        EXPECT_EQ(p->segments()[1], "bc");
        EXPECT_GE(p->segments()[1].data(), p->text().data());
        EXPECT_LE(p->segments()[1].data() + 2, p->text().data() + p->text().size());
    }
    // A long text too.
    const std::string long_target = "/" + std::string(100, 'x') + "/y";
    auto long_source = std::make_unique<target_path>(parse_target(long_target).path);
    target_path long_moved(std::move(*long_source));
    long_source.reset();
    EXPECT_EQ(long_moved.segments()[1], "y");
}

TEST(parse_range, grammar) {
    boost::system::error_code ec;
    auto r = parse_range(" bytes = 1 - 2 , 3 - , - 4 ", ec);
    ASSERT_FALSE(ec);
    using t = requested_range::range_type;
    EXPECT_EQ(r, (std::vector<requested_range>{{t::bounded, 1, 2}, {t::open_ended, 3, 0}, {t::suffix, 0, 4}}));
    r = parse_range("bytes=5-2", ec);
    EXPECT_EQ(r, (std::vector<requested_range>{{t::bounded, 2, 2}}));
    r = parse_range("bytes=18446744073709551615-", ec);
    ASSERT_FALSE(ec);
    EXPECT_EQ(r.front().first, std::numeric_limits<std::uint64_t>::max());
    for (const char* bad : {"Bytes=1-2", "bytes=", "bytes=1-2,", "bytes=,1-2", "bytes=5", "bytes=a-b",
                            "bytes=18446744073709551616-", "bytes=1-2 x", "bytes=-5-6"}) {
        EXPECT_TRUE(parse_range(bad, ec).empty()) << bad;
        EXPECT_EQ(ec, boost::beast::http::error::bad_value) << bad;
    }
}

TEST(resolve_ranges, against_a_file_size) {
    boost::system::error_code ec;
    const std::pair<const char*, std::vector<std::pair<std::uint64_t, std::uint64_t>>> rows[] = {
        {"bytes=0-499", {{0, 99}}},    {"bytes=500-", {{99, 99}}},
        {"bytes=200-300", {{99, 99}}}, {"bytes=-10", {{90, 99}}},
        {"bytes=-100", {{0, 99}}},     {"bytes=-500", {{0, 99}}},
        {"bytes=-0", {{100, 99}}},     {"bytes=0-0,-1,0-0", {{0, 0}, {99, 99}, {0, 0}}},
    };
    for (const auto& [value, expected] : rows) {
        const auto ranges = resolve_ranges(value, 100, ec);
        ASSERT_FALSE(ec) << value;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> got;
        for (const auto& r : ranges) {
            EXPECT_EQ(r.type, requested_range::range_type::bounded);
            got.emplace_back(r.first, r.last);
        }
        EXPECT_EQ(got, expected) << value;
    }
    for (const char* any : {"bytes=0-1", "nonsense"}) {
        EXPECT_TRUE(resolve_ranges(any, 0, ec).empty());
        EXPECT_EQ(ec.value(), EINVAL);
    }
}

TEST(resolve_ranges, only_moderate_range_lists_get_a_partial_answer) {
    boost::system::error_code ec;
    EXPECT_TRUE(ranges_acceptable(resolve_ranges("bytes=0-9,20-29", 100, ec), 100));
    EXPECT_TRUE(ranges_acceptable(resolve_ranges("bytes=0-99", 100, ec), 100));
    // More bytes than the file holds (overlaps), or more than 64 ranges: the whole file instead.
    EXPECT_FALSE(ranges_acceptable(resolve_ranges("bytes=0-99,0-0", 100, ec), 100));
    std::string many = "bytes=0-0";
    for (int i = 1; i <= 64; ++i) many += "," + std::to_string(i) + "-" + std::to_string(i);
    EXPECT_FALSE(ranges_acceptable(resolve_ranges(many, 1000, ec), 1000));
}

}  // namespace
