#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include <lumo/utils/serialization.hpp>

namespace ser = lumo::serialization;
using lumo::json;
using ser::error_reason;

namespace sample {

struct inner {
    std::vector<std::int64_t> b;
    friend constexpr auto serialization_fields(ser::type_tag<inner>) { return ser::record(ser::field("b", &inner::b)); }
};

struct outer {
    inner a;
    friend constexpr auto serialization_fields(ser::type_tag<outer>) { return ser::record(ser::field("a", &outer::a)); }
};

enum class mode { plain, tls, detect };
constexpr auto serialization_names(ser::type_tag<mode>) {
    return ser::enum_names<ser::key_style::camel_case>(ser::value_name(mode::plain, "plain"),
                                                       ser::value_name(mode::tls, "tls", "TLS"),
                                                       ser::value_name(mode::detect, "detect_tls", "detectTls"));
}

struct project_settings {
    std::string project_name;
    std::optional<std::int32_t> port;
    std::optional<std::vector<std::string>> tags;
    mode listen_mode = mode::plain;
    friend constexpr auto serialization_fields(ser::type_tag<project_settings>) {
        return ser::record<ser::key_style::camel_case>(
            ser::field("project_name", "projectName", &project_settings::project_name),
            ser::field("port", &project_settings::port), ser::field("tags", &project_settings::tags),
            ser::field("listen_mode", "listenMode", &project_settings::listen_mode));
    }
};

struct all_optional {
    std::optional<std::string> name;
    std::optional<bool> flag;
    friend constexpr auto serialization_fields(ser::type_tag<all_optional>) {
        return ser::record(ser::field("name", &all_optional::name), ser::field("flag", &all_optional::flag));
    }
};

// A type whose reader fails by throwing, as readers of foreign libraries may.
struct throwing {
    friend ser::read_status deserialize(const json&, throwing&, ser::deserialization_context&) {
        throw std::runtime_error("boom");
    }
};

}  // namespace sample

namespace {

ser::deserialization_context read_failure(const json& doc, auto& target) {
    try {
        ser::read_or_throw(doc, target);
    } catch (const ser::exception_with_context& e) {
        EXPECT_STREQ(e.what(), "Unknown exception");
        return e.context();
    }
    ADD_FAILURE() << "read of " << doc.dump() << " succeeded";
    return {};
}

const ser::error_frame& frame(const ser::deserialization_context& ctx, std::size_t i) {
    return std::get<ser::error_frame>(ctx[i]);
}

TEST(Serialization, NestedFailureNamesEveryLevelFromRootToFaultyElement) {
    sample::outer target;
    const auto ctx = read_failure(json::parse(R"({"a":{"b":[1,"x"]}})"), target);
    ASSERT_EQ(ctx.size(), 4u);

    struct expected_frame {
        ser::path_element path;
        const std::type_info* type;
        std::string_view expected, given;
    };
    const expected_frame want[] = {
        {std::monostate{}, &typeid(sample::outer), "object", "object"},
        {std::string("a"), &typeid(sample::inner), "object", "object"},
        {std::string("b"), &typeid(std::vector<std::int64_t>), "integer", "array"},
        {std::size_t{1}, &typeid(std::int64_t), "integer", "string"},
    };
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        const auto& f = frame(ctx, i);
        EXPECT_EQ(f.reason, error_reason::invalid_type);
        EXPECT_EQ(f.path, want[i].path);
        EXPECT_EQ(*f.type, *want[i].type);
        EXPECT_EQ(f.expected, want[i].expected);
        EXPECT_EQ(f.given, want[i].given);
        EXPECT_FALSE(f.exception);
    }
    // Only what was read lands in the target.
    EXPECT_EQ(target.a.b, std::vector<std::int64_t>{1});

    // Copies of the exception keep the whole chain.
    ser::exception_with_context copy{ser::deserialization_context(ctx)};
    ser::exception_with_context second(copy);
    EXPECT_EQ(second.context().size(), 4u);
    EXPECT_EQ(frame(second.context(), 3).index(), 1u);
}

TEST(Serialization, CamelCaseKeysAndMissingMemberReportsSnakeCase) {
    sample::project_settings s;
    ser::read_or_throw(json::parse(R"({"projectName":"p1","port":8080,"listenMode":"detectTls"})"), s);
    EXPECT_EQ(s.project_name, "p1");
    EXPECT_EQ(s.port, 8080);
    EXPECT_FALSE(s.tags);
    EXPECT_EQ(s.listen_mode, sample::mode::detect);

    // snake_case wins when both forms are present
    ser::read_or_throw(json::parse(R"({"project_name":"a","projectName":"b","listen_mode":"TLS"})"), s);
    EXPECT_EQ(s.project_name, "a");
    EXPECT_EQ(s.listen_mode, sample::mode::tls);

    const auto ctx = read_failure(json::parse(R"({"port":1,"listenMode":"plain"})"), s);
    ASSERT_EQ(ctx.size(), 2u);
    EXPECT_EQ(frame(ctx, 0).reason, error_reason::missing_struct_member);
    EXPECT_EQ(frame(ctx, 0).expected, "object");
    EXPECT_EQ(frame(ctx, 1).member(), "project_name");
    EXPECT_EQ(*frame(ctx, 1).type, typeid(std::string));
    EXPECT_EQ(frame(ctx, 1).given, "");
}

TEST(Serialization, NullsAndOptionals) {
    sample::project_settings s;
    auto ctx = read_failure(json::parse(R"({"project_name":null,"listen_mode":"plain"})"), s);
    ASSERT_EQ(ctx.size(), 2u);
    EXPECT_EQ(frame(ctx, 1).given, "null");
    EXPECT_EQ(frame(ctx, 1).expected, "string");

    s.port = 5;
    ser::read_or_throw(json::parse(R"({"project_name":"x","port":null,"listen_mode":"plain"})"), s);
    EXPECT_FALSE(s.port);

    sample::all_optional o{"old", true};
    ser::read_or_throw(json::object(), o);
    EXPECT_FALSE(o.name);
    EXPECT_FALSE(o.flag);

    // A failing optional member: member frame (the optional) then the optional's own frame (inner type).
    ctx = read_failure(json::parse(R"({"project_name":"x","tags":["a",2],"listen_mode":"plain"})"), s);
    ASSERT_EQ(ctx.size(), 4u);
    EXPECT_EQ(frame(ctx, 1).member(), "tags");
    EXPECT_EQ(*frame(ctx, 1).type, typeid(std::optional<std::vector<std::string>>));
    EXPECT_EQ(frame(ctx, 1).expected, "string");
    EXPECT_TRUE(std::holds_alternative<std::monostate>(frame(ctx, 2).path));
    EXPECT_EQ(*frame(ctx, 2).type, typeid(std::vector<std::string>));
    EXPECT_EQ(frame(ctx, 2).given, "array");
    EXPECT_EQ(frame(ctx, 3).index(), 1u);
    EXPECT_EQ(frame(ctx, 3).given, "number");
}

TEST(Serialization, EnumNamesAreExactAndUnknownValuesThrow) {
    sample::project_settings s;
    const auto ctx = read_failure(json::parse(R"({"project_name":"x","listen_mode":"Plain"})"), s);
    ASSERT_EQ(ctx.size(), 2u);
    EXPECT_EQ(frame(ctx, 1).reason, error_reason::invalid_value);
    EXPECT_EQ(frame(ctx, 1).member(), "listen_mode");

    EXPECT_EQ(ser::enum_from_string<sample::mode>("detectTls"), sample::mode::detect);
    EXPECT_THROW(ser::enum_from_string<sample::mode>("DETECT_TLS"), ser::deserialization_error);
    EXPECT_EQ(ser::enum_to_string(error_reason::value_out_of_range), "value out of range");
    try {
        (void)ser::serialize(static_cast<sample::mode>(9));
        FAIL();
    } catch (const ser::serialization_error& e) {
        EXPECT_STREQ(e.what(), "invalid enum value");
        EXPECT_EQ(e.enum_type(), typeid(sample::mode));
    }

    ser::numeric_enum<sample::mode> n;
    ser::deserialization_context c;
    EXPECT_TRUE(ser::deserialize(json(2), n, c));
    EXPECT_EQ(n, sample::mode::detect);
    EXPECT_EQ(ser::deserialize(json(7), n, c).reason, error_reason::invalid_value);
    EXPECT_EQ(ser::deserialize(json("tls"), n, c).expected, "integer");
    EXPECT_EQ(ser::serialize(n), json(2));
}

TEST(Serialization, WriterUsesRecordKeyStyleAndWritesNullForEmptyOptionals) {
    sample::project_settings s{"p", std::nullopt, std::vector<std::string>{"x"}, sample::mode::detect};
    EXPECT_EQ(ser::serialize(s),
              json::parse(R"({"projectName":"p","port":null,"tags":["x"],"listenMode":"detectTls"})"));
    EXPECT_EQ(ser::serialize(sample::outer{{{1, -2}}}).dump(), R"({"a":{"b":[1,-2]}})");

    sample::project_settings back;
    ser::read_or_throw(ser::serialize(s), back);
    EXPECT_EQ(back.tags, s.tags);
    EXPECT_EQ(back.listen_mode, s.listen_mode);
}

template <class T>
ser::read_status read_scalar(const json& j, T& target) {
    ser::deserialization_context ctx;
    auto status = ser::deserialize(j, target, ctx);
    EXPECT_TRUE(ctx.empty());  // scalar readers push nothing
    return status;
}

TEST(Serialization, ScalarReaderTable) {
    constexpr auto ok = error_reason::none, type = error_reason::invalid_type, range = error_reason::value_out_of_range;
    const auto big = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
    const json two_pow_53 = std::uint64_t{1} << 53;
    struct row {
        const char* what;
        json value;
        std::function<ser::read_status(const json&)> read;
        error_reason reason;
        std::string_view expected;
    };
    auto i64 = [](const json& j) {
        std::int64_t v;
        return read_scalar(j, v);
    };
    auto i32 = [](const json& j) {
        std::int32_t v;
        return read_scalar(j, v);
    };
    auto u64 = [](const json& j) {
        std::uint64_t v;
        return read_scalar(j, v);
    };
    auto u8 = [](const json& j) {
        std::uint8_t v;
        return read_scalar(j, v);
    };
    auto dbl = [](const json& j) {
        double v;
        return read_scalar(j, v);
    };
    auto str = [](const json& j) {
        std::string v;
        return read_scalar(j, v);
    };
    auto boo = [](const json& j) {
        bool v;
        return read_scalar(j, v);
    };
    auto nul = [](const json& j) {
        std::nullptr_t v;
        return read_scalar(j, v);
    };
    auto gid = [](const json& j) {
        lumo::guid v;
        return read_scalar(j, v);
    };
    auto pth = [](const json& j) {
        std::filesystem::path v;
        return read_scalar(j, v);
    };
    const row rows[] = {
        {"i64 from unsigned", json::parse("42"), i64, ok, {}},
        {"i64 from negative", json::parse("-42"), i64, ok, {}},
        {"i64 from u64 above max", json(big), i64, range, "integer"},
        {"i64 from float", json::parse("1.0"), i64, type, "integer"},
        {"i64 from string", json("1"), i64, type, "integer"},
        {"i32 from 4294967376", json::parse("4294967376"), i32, range, "integer"},
        {"i32 from -2147483649", json::parse("-2147483649"), i32, range, "integer"},
        {"i32 from -2147483648", json::parse("-2147483648"), i32, ok, {}},
        {"u64 from -1", json::parse("-1"), u64, type, "unsigned integer"},
        {"u64 from max", json::parse("18446744073709551615"), u64, ok, {}},
        {"u64 from non-negative signed", json(std::int64_t{7}), u64, ok, {}},
        {"u8 from 256", json(256u), u8, range, "unsigned integer"},
        {"double from 2^53", two_pow_53, dbl, range, "number"},
        {"double from -2^53", json(-(std::int64_t{1} << 53)), dbl, range, "number"},
        {"double from 2^53-1", json((std::uint64_t{1} << 53) - 1), dbl, ok, {}},
        {"double from max double", json::parse("1.7976931348623157e308"), dbl, ok, {}},
        {"double from infinity", json(std::numeric_limits<double>::infinity()), dbl, range, "number"},
        {"double from string", json("1.5"), dbl, type, "number"},
        {"string from number", json(1), str, type, "string"},
        {"bool from 1", json(1), boo, type, "boolean"},
        {"null from false", json(false), nul, type, "null"},
        {"guid text", json("0f8fad5b-d9cb-469f-a165-70867728950e"), gid, ok, {}},
        {"guid garbage", json("0f8fad5b"), gid, error_reason::invalid_value, {}},
        {"guid from number", json(5), gid, type, "string"},
        {"path from array", json::array(), pth, type, "string"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        const auto status = r.read(r.value);
        EXPECT_EQ(status.reason, r.reason);
        EXPECT_EQ(status.expected, r.expected);
    }

    std::int32_t i = 0;
    ASSERT_TRUE(read_scalar(json::parse("-2147483648"), i));
    EXPECT_EQ(i, std::numeric_limits<std::int32_t>::min());
    std::int64_t keep = 5;
    EXPECT_FALSE(read_scalar(json(big), keep));
    EXPECT_EQ(keep, 5);  // a refused number leaves the target alone
}

// The configuration dialect reads integers by the strict rule: no signed number for an unsigned target, and
// range failures without an expected text.
TEST(Serialization, StrictIntegerRule) {
    constexpr auto ok = error_reason::none, type = error_reason::invalid_type, range = error_reason::value_out_of_range;
    auto strict = []<class I>(I) {
        return [](const json& j) {
            I v{};
            return ser::read_integer(j, v, ser::strict_integers);
        };
    };
    const struct {
        const char* what;
        json value;
        std::function<ser::read_status(const json&)> read;
        error_reason reason;
        std::string_view expected;
    } rows[] = {
        {"u64 from non-negative signed", json(std::int64_t{7}), strict(std::uint64_t{}), type, "unsigned integer"},
        {"u64 from unsigned", json(7u), strict(std::uint64_t{}), ok, {}},
        {"u8 from 256", json(256u), strict(std::uint8_t{}), range, ""},
        {"i32 from 4294967376", json::parse("4294967376"), strict(std::int32_t{}), range, ""},
        {"i32 from -5", json::parse("-5"), strict(std::int32_t{}), ok, {}},
        {"i32 from 1.0", json::parse("1.0"), strict(std::int32_t{}), type, "integer"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        const auto status = r.read(r.value);
        EXPECT_EQ(status.reason, r.reason);
        EXPECT_EQ(status.expected, r.expected);
    }
}

TEST(Serialization, VariantTriesAlternativesInOrder) {
    using number_or_text = std::variant<std::int64_t, std::uint64_t, double, std::string>;
    number_or_text v;
    ser::read_or_throw(json::parse("-3"), v);
    EXPECT_EQ(v.index(), 0u);
    ser::read_or_throw(json::parse("18446744073709551615"), v);
    EXPECT_EQ(v.index(), 1u);
    ser::read_or_throw(json::parse("2.5"), v);
    EXPECT_EQ(v.index(), 2u);
    ser::read_or_throw(json::parse(R"("5")"), v);
    EXPECT_EQ(std::get<std::string>(v), "5");

    const auto ctx = read_failure(json::parse("[true]"), v);
    ASSERT_EQ(ctx.size(), 2u);
    EXPECT_EQ(frame(ctx, 0).reason, error_reason::invalid_type);
    EXPECT_EQ(frame(ctx, 0).expected, "");
    const auto& tried = std::get<std::vector<ser::deserialization_context>>(ctx[1]);
    ASSERT_EQ(tried.size(), 4u);
    const std::type_info* types[] = {&typeid(std::int64_t), &typeid(std::uint64_t), &typeid(double),
                                     &typeid(std::string)};
    for (std::size_t i = 0; i < 4; ++i) {
        ASSERT_EQ(tried[i].size(), 1u);
        EXPECT_EQ(*frame(tried[i], 0).type, *types[i]);
        EXPECT_EQ(frame(tried[i], 0).given, "array");
    }
}

std::string rethrown_text(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return x.what();
    }
}

TEST(Serialization, ExceptionsFromReadersBecomeFrames) {
    sample::throwing t;
    auto ctx = read_failure(json::object(), t);
    ASSERT_EQ(ctx.size(), 1u);
    EXPECT_EQ(frame(ctx, 0).reason, error_reason::exception);
    EXPECT_EQ(frame(ctx, 0).given, "object");
    ASSERT_TRUE(frame(ctx, 0).exception);
    EXPECT_EQ(rethrown_text(frame(ctx, 0).exception), "boom");

    // An optional records the exception itself, below the root frame.
    std::optional<sample::throwing> o;
    ctx = read_failure(json(1), o);
    ASSERT_EQ(ctx.size(), 2u);
    EXPECT_EQ(frame(ctx, 0).reason, error_reason::exception);
    EXPECT_FALSE(frame(ctx, 0).exception);
    EXPECT_EQ(*frame(ctx, 1).type, typeid(sample::throwing));
    EXPECT_EQ(rethrown_text(frame(ctx, 1).exception), "boom");

    // So does each variant alternative.
    std::variant<sample::throwing, bool> v;
    ctx = read_failure(json("x"), v);
    const auto& tried = std::get<std::vector<ser::deserialization_context>>(ctx[1]);
    ASSERT_EQ(tried.size(), 2u);
    EXPECT_EQ(frame(tried[0], 0).reason, error_reason::exception);
    EXPECT_EQ(rethrown_text(frame(tried[0], 0).exception), "boom");
    EXPECT_EQ(frame(tried[1], 0).reason, error_reason::invalid_type);
    EXPECT_EQ(frame(tried[1], 0).expected, "boolean");
}

TEST(Serialization, MapReaderNamesTheFailingKey) {
    std::map<std::string, std::uint16_t> m{{"stale", 1}};
    ser::read_or_throw(json::parse(R"({"b":2,"a":1})"), m);
    EXPECT_EQ(m, (std::map<std::string, std::uint16_t>{{"a", 1}, {"b", 2}}));
    const auto ctx = read_failure(json::parse(R"({"a":1,"b":70000})"), m);
    ASSERT_EQ(ctx.size(), 2u);
    EXPECT_EQ(frame(ctx, 0).reason, error_reason::value_out_of_range);
    EXPECT_EQ(frame(ctx, 1).member(), "b");
}

}  // namespace
