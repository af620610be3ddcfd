#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include <lumo/kivo/config_record/ip_address.hpp>
#include <lumo/kivo/config_record/versioned_config.hpp>

#include <config_failure.hpp>

namespace lumo::kivo {

struct sample_tag;

enum class sample_mode { plain, secure };

constexpr auto serialization_names(lumo::serialization::type_tag<sample_mode>) noexcept {
    namespace s = lumo::serialization;
    return s::enum_names(s::value_name(sample_mode::plain, "plain"), s::value_name(sample_mode::secure, "secure"));
}

// A value whose reader throws, to see where exceptions are caught.
struct exploding {
    friend bool operator==(const exploding&, const exploding&) = default;
};

template <>
struct config::value_io<exploding> {
    static read_status read(const lumo::json&, exploding&, deserialization_context&) {
        throw std::runtime_error("boom");
    }
    static void write(lumo::json& j, const exploding&) { j = nullptr; }
};

template <>
struct versioned_config_storage<sample_tag, 1> {
    struct type {
        struct endpoint_t {
            std::string host_name;
            std::uint16_t port = 0;
            std::optional<std::string> label;
            bool secure = false;

            friend bool operator==(const endpoint_t&, const endpoint_t&) = default;
            friend constexpr auto config_members(lumo::serialization::type_tag<endpoint_t>) {
                namespace c = config;
                return c::members(c::required("host_name", "hostName", &endpoint_t::host_name),
                                  c::required("port", &endpoint_t::port), c::emptied("label", &endpoint_t::label),
                                  c::keeps("secure", &endpoint_t::secure));
            }
        };

        std::filesystem::path config_file;
        std::vector<endpoint_t> endpoints;
        std::optional<endpoint_t> fallback;
        sample_mode mode = sample_mode::plain;
        std::uint64_t max_size = 10;
        std::int64_t offset = 0;
        std::optional<std::uint32_t> threads;
        std::filesystem::path folder = "data";
        std::chrono::milliseconds interval{1};
        std::variant<std::monostate, std::string, std::uint32_t> account;
        std::vector<boost::asio::ip::address> proxies;
        std::vector<exploding> fragile;

        friend bool operator==(const type&, const type&) = default;
        friend constexpr auto config_members(lumo::serialization::type_tag<type>) {
            namespace c = config;
            return c::members(c::keeps("endpoints", &type::endpoints), c::keeps("fallback", &type::fallback),
                              c::keeps("mode", &type::mode), c::keeps("max_size", "maxSize", &type::max_size),
                              c::keeps("offset", &type::offset), c::emptied("threads", &type::threads),
                              c::keeps("folder", &type::folder), c::keeps("interval", &type::interval),
                              c::keeps("account", &type::account), c::keeps("proxies", &type::proxies),
                              c::keeps("fragile", &type::fragile));
        }
    };
};

}  // namespace lumo::kivo

namespace {

using lumo::kivo::config_file_header;
using lumo::kivo::testing::expect_failure;
using lumo::kivo::testing::failure_context;
using lumo::serialization::error_frame;
using lumo::serialization::error_reason;
using lumo::serialization::exception_with_context;
using sample = lumo::kivo::versioned_config_storage<lumo::kivo::sample_tag, 1>::type;

lumo::json parse(const char* text) { return lumo::json::parse(text); }

// Reads `text` into `target`, expecting a failure; returns the thrown context.
template <class Record>
lumo::serialization::deserialization_context read_failure(const char* text, Record& target) {
    try {
        lumo::kivo::read_config_body(parse(text), target);
    } catch (const exception_with_context& e) {
        return e.context();
    }
    ADD_FAILURE() << "no failure for " << text;
    return {};
}

const error_frame& root_frame(const lumo::serialization::deserialization_context& ctx) {
    return std::get<error_frame>(ctx[0]);
}

TEST(versioned_config, version_header) {
    struct row {
        const char* document;
        std::uint64_t version;  // when the read succeeds
        error_reason reason;
        std::string_view expected, given, path;
    };
    const row rows[] = {
        {R"({"version": 2, "other": 1})", 2, error_reason::none, "", "", ""},
        {R"({"version": 18446744073709551615})", UINT64_MAX, error_reason::none, "", "", ""},
        {R"({"version": 0.0})", 0, error_reason::invalid_type, "unsigned integer", "number", "version"},
        {R"({"version": -1})", 0, error_reason::invalid_type, "unsigned integer", "number", "version"},
        {R"({"version": -0})", 0, error_reason::invalid_type, "unsigned integer", "number", "version"},
        {R"({"version": "0"})", 0, error_reason::invalid_type, "unsigned integer", "string", "version"},
        {R"({"Version": 1})", 0, error_reason::missing_struct_member, "", "", "version"},
        {R"([])", 0, error_reason::invalid_type, "object", "array", ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.document);
        if (r.reason == error_reason::none) {
            EXPECT_EQ(lumo::kivo::read_config_version(parse(r.document)), r.version);
            continue;
        }
        const auto ctx = failure_context([&] { lumo::kivo::read_config_version(parse(r.document)); });
        EXPECT_EQ(ctx.size(), r.path.empty() ? 1u : 2u);
        expect_failure(ctx, typeid(config_file_header), {r.reason, r.expected, r.given, r.path});
    }

    // The version is checked before the body, and a rejected version is not an error of the document.
    sample target;
    try {
        lumo::kivo::read_config_document(parse(R"({"version": 2, "mode": 5})"), target, 1);
        ADD_FAILURE() << "no failure";
    } catch (const exception_with_context&) {
        ADD_FAILURE() << "body read before the version was checked";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Invalid configuration version");
    }
    EXPECT_NO_THROW(lumo::kivo::read_config_document(parse(R"({"version": 1, "mode": "secure"})"), target, 1));
    EXPECT_EQ(target.mode, lumo::kivo::sample_mode::secure);
}

TEST(versioned_config, key_spellings_and_absent_members) {
    struct row {
        const char* document;
        std::uint64_t max_size;
    };
    const row rows[] = {
        {R"({"max_size": 1, "maxSize": 2})", 1},  // snake_case wins
        {R"({"maxSize": 2})", 2},
        {R"({"MaxSize": 3, "max-size": 4, "maxsize": 5})", 77},  // near misses are unknown keys
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.document);
        sample s;
        s.max_size = 77;
        lumo::kivo::read_config_body(parse(r.document), s);
        EXPECT_EQ(s.max_size, r.max_size);
    }

    // Unsigned members take only numbers written without a sign. A document built in code holds a signed
    // integer even for a positive value, so it is refused like a negative one.
    sample built;
    lumo::json document = lumo::json::object();
    document["maxSize"] = std::int64_t{5};
    EXPECT_THROW(lumo::kivo::read_config_body(document, built), exception_with_context);
    document["maxSize"] = std::uint64_t{5};
    lumo::kivo::read_config_body(document, built);
    EXPECT_EQ(built.max_size, 5u);

    // Absent members: keeps holds the value from before the read, emptied resets, required fails.
    sample s;
    s.threads = 5;
    s.offset = -9;
    s.fallback = sample::endpoint_t{"old", 1, "label", true};
    lumo::kivo::read_config_body(parse(R"({"fallback": {"hostName": "new", "port": 2}})"), s);
    EXPECT_FALSE(s.threads.has_value());
    EXPECT_EQ(s.offset, -9);
    // A present optional record is rebuilt from its defaults, not merged into the old value.
    EXPECT_EQ(s.fallback, (sample::endpoint_t{"new", 2, std::nullopt, false}));
    lumo::kivo::read_config_body(parse(R"({"fallback": null, "threads": 4294967295})"), s);
    EXPECT_FALSE(s.fallback.has_value());
    EXPECT_EQ(s.threads, 4294967295u);
}

TEST(versioned_config, error_reports) {
    struct row {
        const char* document;
        error_reason reason;
        std::string_view expected, given, path;
    };
    const row rows[] = {
        {R"(["version"])", error_reason::invalid_type, "object", "array", ""},
        {R"({"endpoints": {}})", error_reason::invalid_type, "array", "object", "endpoints"},
        {R"({"endpoints": [{"host_name": "a", "port": 1}, {"hostName": "b", "port": 2},
                           {"hostName": "c", "port": "x"}]})",
         error_reason::invalid_type, "unsigned integer", "string", "endpoints[2].port"},
        {R"({"endpoints": [{"host_name": "a", "port": 65536}]})", error_reason::value_out_of_range, "", "number",
         "endpoints[0].port"},
        {R"({"endpoints": [{"hostName": "a", "port": 80.0}]})", error_reason::invalid_type, "unsigned integer",
         "number", "endpoints[0].port"},
        {R"({"endpoints": [{"HostName": "a", "port": 1}]})", error_reason::missing_struct_member, "", "",
         "endpoints[0].host_name"},
        {R"({"endpoints": [7]})", error_reason::invalid_type, "object", "number", "endpoints[0]"},
        {R"({"fallback": {"hostName": "h"}})", error_reason::missing_struct_member, "", "", "fallback.port"},
        {R"({"fallback": {"hostName": "h", "port": 1, "label": 5}})", error_reason::invalid_type, "string", "number",
         "fallback.label"},
        {R"({"mode": "Secure"})", error_reason::invalid_value, "", "string", "mode"},
        {R"({"mode": 1})", error_reason::invalid_type, "string", "number", "mode"},
        {R"({"maxSize": -1})", error_reason::invalid_type, "unsigned integer", "number", "max_size"},
        {R"({"maxSize": 1e3})", error_reason::invalid_type, "unsigned integer", "number", "max_size"},
        {R"({"offset": 9223372036854775808})", error_reason::value_out_of_range, "", "number", "offset"},
        {R"({"offset": true})", error_reason::invalid_type, "integer", "boolean", "offset"},
        {R"({"threads": 4294967296})", error_reason::value_out_of_range, "", "number", "threads"},
        {R"({"folder": ["a"]})", error_reason::invalid_type, "string", "array", "folder"},
        {R"({"interval": 1.5})", error_reason::invalid_type, "integer", "number", "interval"},
        {R"({"proxies": ["::1", "localhost"]})", error_reason::invalid_type, "", "string", "proxies[1]"},
        {R"({"account": -1})", error_reason::invalid_type, "", "number", "account"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.document);
        sample s;
        const auto ctx = read_failure(r.document, s);
        expect_failure(ctx, typeid(sample), {r.reason, r.expected, r.given, r.path});
        // Every frame on the way out repeats the reason of the failing value.
        for (const auto& frame : ctx) {
            if (const auto* e = std::get_if<error_frame>(&frame)) {
                EXPECT_EQ(e->reason, r.reason);
            }
        }
    }

    // The failure in the third element leaves the first two in the list and the later members unread.
    sample s;
    s.offset = 3;
    read_failure(R"({"endpoints": [{"hostName": "a", "port": 1}, {"hostName": "b", "port": 2}, {"port": 3}],
                     "offset": 4})",
                 s);
    ASSERT_EQ(s.endpoints.size(), 2u);
    EXPECT_EQ(s.endpoints[1].host_name, "b");
    EXPECT_EQ(s.offset, 3);

    // Each alternative's attempt is kept in the report.
    const auto ctx = read_failure(R"({"account": 4294967296})", s);
    ASSERT_EQ(ctx.size(), 3u);
    const auto& alternatives = std::get<std::vector<lumo::serialization::deserialization_context>>(ctx[2]);
    ASSERT_EQ(alternatives.size(), 3u);
    const error_reason reasons[] = {error_reason::invalid_type, error_reason::invalid_type,
                                    error_reason::value_out_of_range};
    const std::string_view expected[] = {"null", "string", ""};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(root_frame(alternatives[i]).reason, reasons[i]);
        EXPECT_EQ(root_frame(alternatives[i]).expected, expected[i]);
    }
}

TEST(versioned_config, exceptions_become_frames) {
    sample s;
    const auto ctx = read_failure(R"({"fragile": [null]})", s);
    EXPECT_EQ(lumo::kivo::error_path(ctx), "fragile[0]");
    const auto* inner = lumo::kivo::innermost_frame(ctx);
    ASSERT_NE(inner, nullptr);
    EXPECT_EQ(inner->reason, error_reason::exception);
    ASSERT_TRUE(inner->exception);
    EXPECT_THROW(std::rethrow_exception(inner->exception), std::runtime_error);
}

TEST(versioned_config, writes_whole_documents) {
    sample s;
    EXPECT_EQ(lumo::kivo::write_config_document(s, 1).dump(),
              R"({"account":null,"endpoints":[],"fallback":null,"folder":"data","fragile":[],"interval":1,)"
              R"("maxSize":10,"mode":"plain","offset":0,"proxies":[],"threads":null,"version":1})");

    s.endpoints = {{"h", 443, "main", true}, {"g", 80, std::nullopt, false}};
    s.fallback = sample::endpoint_t{"f", 1, std::nullopt, false};
    s.mode = lumo::kivo::sample_mode::secure;
    s.max_size = UINT64_MAX;
    s.offset = -4;
    s.threads = 8;
    s.folder = "C:\\data\\x";
    s.interval = std::chrono::milliseconds(250);
    s.account = std::uint32_t{0};
    s.proxies = {boost::asio::ip::make_address("10.0.0.1"), boost::asio::ip::make_address("::1")};
    const auto document = lumo::kivo::write_config_document(s, 1);
    EXPECT_EQ(document["folder"], "C:/data/x");
    EXPECT_EQ(document["endpoints"][0].dump(), R"({"hostName":"h","label":"main","port":443,"secure":true})");
    EXPECT_TRUE(document["maxSize"].is_number_unsigned());
    EXPECT_TRUE(document["offset"].is_number_integer() && !document["offset"].is_number_unsigned());
    EXPECT_TRUE(document["account"].is_number_unsigned());

    // What was written reads back into the same record (config_file is never part of the document).
    sample back;
    back.config_file = "/etc/x.json";
    lumo::kivo::read_config_body(lumo::json::parse(document.dump(4)), back);
    back.config_file.clear();
    s.folder = "C:/data/x";
    EXPECT_EQ(back, s);

    s.mode = static_cast<lumo::kivo::sample_mode>(7);
    try {
        lumo::kivo::write_config_document(s, 1);
        ADD_FAILURE() << "an unnamed enum value was written";
    } catch (const lumo::serialization::serialization_error& e) {
        EXPECT_STREQ(e.what(), "invalid enum value");
    }
}

}  // namespace
