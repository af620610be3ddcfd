#include <lumo/kivo/config_report/config_report.hpp>

#include <exception>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <boost/asio/error.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/system/system_error.hpp>

#include <lumo/iosdk/v2/io_value.hpp>
#include <lumo/kivo/api_errors/generic_error.hpp>

// Global-namespace types, so that their readable names are exactly these words.
struct T0 {};
struct T1 {};
struct T2 {};
struct T3 {};
struct T4 {};
struct T5 {};

namespace {

namespace ser = lumo::serialization;
using lumo::kivo::error_tree_details;
using lumo::kivo::format_error_tree;
using lumo::kivo::print_exception;
using lumo::kivo::reported_error;

using lines = std::vector<std::string>;

// Contexts are built the way readers build them: innermost frame first, each pushed at the front.
ser::deserialization_context listeners_port_context() {
    ser::deserialization_context ctx;
    ctx.push_member_error(ser::error_reason::invalid_type, "port", typeid(T3), "unsigned integer", "string", nullptr);
    ctx.push_index_error(ser::error_reason::invalid_type, 0, typeid(T2), "", "", nullptr);
    ctx.push_member_error(ser::error_reason::invalid_type, "listeners", typeid(T1), "", "", nullptr);
    ctx.push_error(ser::error_reason::invalid_type, typeid(T0), "object", "", nullptr);
    return ctx;
}

ser::deserialization_context variant_context() {
    std::vector<ser::deserialization_context> alternatives(2);
    alternatives[0].push_error(ser::error_reason::invalid_type, typeid(T4), "string", "number", nullptr);
    alternatives[1].push_error(ser::error_reason::invalid_type, typeid(T5), "string", "number", nullptr);
    ser::deserialization_context ctx;
    ctx.push_alternatives_error(std::move(alternatives));
    ctx.push_error(ser::error_reason::invalid_type, typeid(T0), "", "", nullptr);
    return ctx;
}

TEST(ErrorTree, MemberAndIndexPathGolden) {
    std::string root_type, path;
    const std::type_info* type = nullptr;
    ser::error_reason reason{};
    error_tree_details details{&root_type, &path, &type, &reason};
    std::size_t indent = 0;
    const auto tree = format_error_tree(details, listeners_port_context(), &indent);
    const lines expected{
        "<ROOT>",
        "└┐ type     : T0",
        " │ expected : object",
        " └┬ property \"listeners\"",
        "  └┐ type     : T1",
        "   └┬ index 0",
        "    └┐ type     : T2",
        "     └┬ property \"port\"",
        "      └┐ type     : T3",
        "       │ expected : unsigned integer",
        "       │ given    : string",
        "       │ error    : invalid type",
    };
    EXPECT_EQ(tree, expected);
    EXPECT_EQ(indent, 8u);
    EXPECT_EQ(root_type, "T0");
    EXPECT_EQ(path, "listeners[0].port");
    EXPECT_EQ(reason, ser::error_reason::invalid_type);
    EXPECT_EQ(type, nullptr);
}

TEST(ErrorTree, VariantSlotsGolden) {
    std::string root_type, path = "before";
    ser::error_reason reason = ser::error_reason::value_out_of_range;
    error_tree_details details{&root_type, &path, nullptr, &reason};
    const auto tree = format_error_tree(details, variant_context());
    const lines expected{
        "<ROOT>",
        "└┐ type     : T0",
        " ├─┬ Variant slot #0",
        " ┊ └┐ type     : T4",
        " ┊  │ expected : string",
        " ┊  │ given    : number",
        " ┊  │ error    : invalid type",
        " ├─┬ Variant slot #1",
        " ┊ └┐ type     : T5",
        " ┊  │ expected : string",
        " ┊  │ given    : number",
        " ┊  │ error    : invalid type",
    };
    EXPECT_EQ(tree, expected);
    EXPECT_EQ(root_type, "T0");
    // The root frame had no path element; the alternatives must not leak into the caller's path or reason.
    EXPECT_EQ(path, "before");
    EXPECT_EQ(reason, ser::error_reason::invalid_type);  // written by the root frame, before the variant
    EXPECT_EQ(details.property_path, nullptr);
    EXPECT_EQ(details.reason, nullptr);
}

TEST(ErrorTree, VariantBelowAMemberIsIndented) {
    std::vector<ser::deserialization_context> alternatives(1);
    alternatives[0].push_member_error(ser::error_reason::missing_struct_member, "address", typeid(T2), "", "", nullptr);
    alternatives[0].push_error(ser::error_reason::missing_struct_member, typeid(T4), "object", "object", nullptr);
    ser::deserialization_context ctx;
    ctx.push_alternatives_error(std::move(alternatives));
    ctx.push_index_error(ser::error_reason::invalid_type, 2, typeid(T1), "", "object", nullptr);
    ctx.push_error(ser::error_reason::invalid_type, typeid(T0), "object", "object", nullptr);
    error_tree_details details;
    const lines expected{
        "<ROOT>",
        "└┐ type     : T0",
        " │ expected : object",
        " └┬ index 2",
        "  └┐ type     : T1",
        "   ├─┬ Variant slot #0",
        "   ┊ └┐ type     : T4",
        "   ┊  │ expected : object",
        "   ┊  └┬ property \"address\"",
        "   ┊   └┐ type     : T2",
        "   ┊    │ error    : missing struct member",
    };
    EXPECT_EQ(format_error_tree(details, ctx), expected);
}

struct not_std {};

TEST(ErrorTree, FrameShapes) {
    struct row {
        const char* name;
        ser::deserialization_context ctx;
        lines expected;
        std::string path;
        std::size_t indent;
    };
    std::vector<row> rows;
    {
        ser::deserialization_context ctx;
        ctx.push_error(ser::error_reason::missing_struct_member, typeid(T0), "object", "array", nullptr);
        rows.push_back({"single root frame",
                        std::move(ctx),
                        {"<ROOT>", "└┐ type     : T0", " │ expected : object", " │ given    : array",
                         " │ error    : missing struct member"},
                        "",
                        2});
    }
    {
        ser::deserialization_context ctx;
        ctx.push_index_error(ser::error_reason::invalid_value, 3, typeid(T0), "", "", nullptr);
        rows.push_back({"first frame is an index",
                        std::move(ctx),
                        {"index 3", "└┐ type     : T0", " │ error    : invalid value"},
                        "[3]",
                        2});
    }
    {
        ser::deserialization_context ctx;
        ctx.push_member_error(ser::error_reason::invalid_type, "b", typeid(T3), "", "", nullptr);
        ctx.push_index_error(ser::error_reason::invalid_type, 2, typeid(T2), "", "", nullptr);
        ctx.push_member_error(ser::error_reason::invalid_type, "a", typeid(T1), "", "", nullptr);
        ctx.push_error(ser::error_reason::invalid_type, typeid(T0), "", "", nullptr);
        rows.push_back({"member index member",
                        std::move(ctx),
                        {"<ROOT>", "└┐ type     : T0", " └┬ property \"a\"", "  └┐ type     : T1", "   └┬ index 2",
                         "    └┐ type     : T2", "     └┬ property \"b\"", "      └┐ type     : T3",
                         "       │ error    : invalid type"},
                        "a[2].b",
                        8});
    }
    {
        // An optional level (no path element) below a member: one blank less than a member's lines.
        ser::deserialization_context ctx;
        ctx.push_error(ser::error_reason::exception, typeid(T2), "", "object",
                       std::make_exception_ptr(std::runtime_error("boom")));
        ctx.push_member_error(ser::error_reason::exception, "a", typeid(T1), "", "", nullptr);
        ctx.push_error(ser::error_reason::exception, typeid(T0), "", "", nullptr);
        rows.push_back(
            {"pathless frame below the root",
             std::move(ctx),
             {"<ROOT>", "└┐ type     : T0", " └┬ property \"a\"", "  └┐ type     : T1", "   └┐ type     : T2",
              "    │ given    : object", "    │ error    : exception", "    │ exception: boom"},
             "a",
             5});
    }
    {
        ser::deserialization_context ctx;
        ctx.push_error(ser::error_reason::exception, typeid(T0), "", "", std::make_exception_ptr(not_std{}));
        rows.push_back({"foreign exception",
                        std::move(ctx),
                        {"<ROOT>", "└┐ type     : T0", " │ error    : exception", " │ exception: <<unknown>>"},
                        "",
                        2});
    }
    for (const auto& r : rows) {
        std::string path;
        error_tree_details details{nullptr, &path, nullptr, nullptr};
        std::size_t indent = 99;
        EXPECT_EQ(format_error_tree(details, r.ctx, &indent), r.expected) << r.name;
        EXPECT_EQ(path, r.path) << r.name;
        EXPECT_EQ(indent, r.indent) << r.name;
    }
}

TEST(ErrorTree, UnknownReasonThrows) {
    ser::deserialization_context ctx;
    ctx.push_error(static_cast<ser::error_reason>(6), typeid(T0), "", "", nullptr);
    error_tree_details details;
    EXPECT_THROW(format_error_tree(details, ctx), ser::serialization_error);
    EXPECT_EQ(ser::error_reason_name(ser::error_reason::none), "no error");
}

std::string report(std::exception_ptr e, reported_error* slot = nullptr, unsigned level = 0) {
    std::ostringstream out;
    print_exception(out, std::move(e), slot, level);
    return out.str();
}

template <class Outer, class Inner>
std::exception_ptr nested(Outer outer, Inner inner) {
    try {
        try {
            throw inner;
        } catch (...) {
            std::throw_with_nested(outer);
        }
    } catch (...) {
        return std::current_exception();
    }
}

TEST(PrintException, NestedCausesAreIndented) {
    const auto e = nested(std::system_error(std::make_error_code(std::errc::no_such_file_or_directory), "open"),
                          std::runtime_error("inner cause"));
    reported_error slot;
    const auto text = report(e, &slot);
    const std::string category = std::generic_category().name();
    const std::string message = std::make_error_code(std::errc::no_such_file_or_directory).message();
    EXPECT_EQ(text, "  error_code(): " + category + ":2:" + message + "\n" + "  what(): open: " + message +
                        "\nNested error\n    what(): inner cause\n");
    ASSERT_TRUE(slot.std_error() != nullptr);
    EXPECT_EQ((*slot.std_error()), std::errc::no_such_file_or_directory);

    EXPECT_EQ(report(std::make_exception_ptr(std::logic_error("x")), nullptr, 2), "      what(): x\n");
    EXPECT_EQ(report(std::make_exception_ptr(not_std{})), "");
    EXPECT_EQ(report(std::make_exception_ptr(
                  boost::asio::multiple_exceptions(std::make_exception_ptr(std::runtime_error("first"))))),
              "    what(): first\n");
}

TEST(PrintException, IoExceptionFillsOnlyAnOpenSlot) {
    const auto& category = lumo::kivo::api::generic_io_error_category();
    const auto e = std::make_exception_ptr(lumo::iosdk::v2::io_exception(lumo::iosdk::v2::io_error(4, category)));
    reported_error slot;
    EXPECT_EQ(report(e, &slot), "  error_code(): lumo:kivo:api:generic:4:access denied\n  what(): access denied\n");
    ASSERT_TRUE(slot.plugin() != nullptr);
    EXPECT_EQ(slot.plugin()->error.code(), 4);

    reported_error held = std::error_code(5, std::generic_category());
    report(e, &held);
    EXPECT_EQ((*held.std_error()).value(), 5);
    reported_error zero = std::error_code();
    report(e, &zero);
    EXPECT_TRUE(zero.plugin() != nullptr);
}

TEST(PrintException, ReadFailureReplacesTheSlotWithAnApiCode) {
    const struct {
        ser::error_reason reason;
        int code;
    } rows[] = {
        {ser::error_reason::none, 19},
        {ser::error_reason::exception, 1},
        {ser::error_reason::invalid_type, 14},
        {ser::error_reason::invalid_value, 14},
        {ser::error_reason::missing_struct_member, 13},
        {ser::error_reason::value_out_of_range, 14},
    };
    for (const auto& r : rows) {
        ser::deserialization_context ctx;
        ctx.push_member_error(r.reason, "port", typeid(T1), "", "", nullptr);
        ctx.push_error(r.reason, typeid(T0), "object", "object", nullptr);
        reported_error slot = std::error_code(7, std::generic_category());  // replaced whatever it held
        const auto text = report(std::make_exception_ptr(ser::exception_with_context(std::move(ctx))), &slot, 1);
        EXPECT_EQ(text.substr(0, 12), "    <ROOT>\n ") << text;
        ASSERT_TRUE(slot.plugin() != nullptr);
        const auto& err = slot.plugin()->error;
        EXPECT_EQ(err.code(), r.code) << static_cast<int>(r.reason);
        EXPECT_EQ(&err.category(), &lumo::kivo::api::generic_io_error_category());
        const auto diagnostics = err.diagnostics();
        EXPECT_EQ(diagnostics.get("property_path"), lumo::iosdk::v2::io_value(std::string_view("port")));
        EXPECT_EQ(diagnostics.get("expected_root_type"), lumo::iosdk::v2::io_value(std::string_view("T0")));
        EXPECT_FALSE(diagnostics.has("expected_type"));
    }
}

std::string styled(std::exception_ptr e, lumo::kivo::api::exception_report_style style,
                   reported_error* slot = nullptr) {
    std::ostringstream out;
    print_exception(out, std::move(e), slot, 0, style);
    return out.str();
}

TEST(PrintException, HeadersOfTheThreeStyles) {
    using lumo::kivo::api::exception_report_style;
    const auto e = nested(std::runtime_error("outer"), lumo::iosdk::v2::io_exception(lumo::iosdk::v2::io_error(
                                                           4, lumo::kivo::api::generic_io_error_category())));
    const std::string io_lines =
        "  error_code(): lumo:kivo:api:generic:4:access denied\n"
        "  what(): access denied\n";
    reported_error caught_slot;
    EXPECT_EQ(styled(e, exception_report_style::caught, &caught_slot),
              "Unhandled std::runtime_error caught.\n  what(): outer\nNested error\n"
              "  Unhandled lumo::iosdk::v2::io_exception caught.\n  " +
                  io_lines.substr(0, io_lines.find('\n') + 1) + "    what(): access denied\n");
    EXPECT_EQ(caught_slot.plugin()->error.code(), 4);

    lumo::kivo::set_support_address("https://support.test");
    reported_error worker_slot;
    EXPECT_EQ(styled(e, exception_report_style::worker_failure, &worker_slot),
              "Worker executor has thrown an unhandled std::runtime_error exception.\n"
              "System stability is compromised. Please report this issue at https://support.test.\n"
              "  what(): outer\nNested error\n  Next error: lumo::iosdk::v2::io_exception\n"
              "    error_code(): lumo:kivo:api:generic:4:access denied\n    what(): access denied\n");
    EXPECT_TRUE(worker_slot.is_none());  // this style stores no error

    // Not a std::exception: the type still shows, except in the details style.
    EXPECT_EQ(styled(std::make_exception_ptr(42), exception_report_style::caught), "Unhandled int caught.\n");
    EXPECT_EQ(styled(std::make_exception_ptr(42), exception_report_style::details), "");

    // The networking library's errors come before the standard ones they derive from.
    reported_error boost_slot;
    const auto text = styled(std::make_exception_ptr(boost::system::system_error(
                                 boost::system::error_code(boost::asio::error::connection_reset))),
                             exception_report_style::caught, &boost_slot);
    EXPECT_EQ(text.substr(0, text.find('\n')), "Unhandled boost::system::system_error caught.");
    EXPECT_NE(text.find("  error_code(): system:104:"), std::string::npos) << text;
    EXPECT_EQ((*boost_slot.std_error()).value(), 104);
}

TEST(PrintException, FormatterInsertsTheReport) {
    const lumo::kivo::nested_exception_report r{std::make_exception_ptr(std::runtime_error("bad json")), 0, nullptr};
    EXPECT_EQ(fmt::format("Failed to load system configuration.\n{:>9}", r),
              "Failed to load system configuration.\n  what(): bad json\n");
}

TEST(StartupMessages, LogCriticalLines) {
    std::ostringstream out;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
    sink->set_pattern("%l|%v");
    const auto previous = spdlog::default_logger();
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("test", sink));
    lumo::kivo::log_config_load_failure(std::make_exception_ptr(std::runtime_error("syntax error at 3")));
    lumo::kivo::log_unexpected_error("boom");
    spdlog::set_default_logger(previous);
    EXPECT_EQ(out.str(),
              "critical|Failed to load system configuration.\n  what(): syntax error at 3\n\n"
              "critical|An unexpected error occurred.\n  what(): boom\n");
}

}  // namespace
