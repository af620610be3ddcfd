#pragma once

// Readable reports of failed configuration reads and of exceptions with their causes.
//
// A failed JSON read carries the chain of frames from the document root to the faulty value. The error
// tree turns that chain into indented lines that name every level, so an operator can find the value in
// the file; `print_exception` writes any exception (and the exceptions nested in it) the same way and
// derives the error code that an API reply carries.

#include <cstddef>
#include <exception>
#include <ostream>
#include <string>
#include <string_view>
#include <system_error>
#include <typeinfo>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include <lumo/iosdk/v2/io_error.hpp>
#include <lumo/kivo/io_errors/error_code.hpp>
#include <lumo/utils/serialization/context.hpp>

namespace lumo::serialization {

// Name of a reason as reports print it; a value outside the known reasons throws `serialization_error`.
std::string_view error_reason_name(error_reason reason);

}  // namespace lumo::serialization

namespace lumo::kivo {

// Optional outputs of `format_error_tree`; a null slot is not written.
struct error_tree_details {
    std::string* expected_root_type = nullptr;  // readable type of the first frame
    std::string* property_path = nullptr;       // e.g. listeners[0].port
    const std::type_info** expected_type = nullptr;
    serialization::error_reason* reason = nullptr;  // reason of the innermost frame
};

// The structured form of a reported exception: the error as API replies carry it.
using reported_error = error_code;

}  // namespace lumo::kivo

namespace lumo::kivo::api {

// How an exception report starts: `details` has no header line, `caught` one line per exception
// ("Unhandled T caught."), `worker_failure` the lines for an exception that escaped a command.
enum class exception_report_style { details, worker_failure, caught };

}  // namespace lumo::kivo::api

namespace lumo::kivo {

// Address named in the report of an exception that escaped a command (a setting; there is a default).
void set_support_address(std::string address);
std::string support_address();

// Readable name of a type (the demangled name of its type information).
std::string readable_type_name(const std::type_info& type);

// Lines of the error tree of `context`. Slots of `details` that the walk clears (the root type once it is
// written; path, type and reason at a variant frame) are set to null in `details`. `indent_out`, when given,
// receives the indentation reached.
std::vector<std::string> format_error_tree(error_tree_details& details,
                                           const serialization::deserialization_context& context,
                                           std::size_t* indent_out = nullptr);

// Writes the report of `exception` and of the exceptions nested in it, each line indented by two blanks per
// level and ended by a line end. `error`, when given, receives the structured form of the first error found
// (the `worker_failure` style stores none).
void print_exception(std::ostream& out, std::exception_ptr exception, reported_error* error = nullptr,
                     unsigned level = 0, api::exception_report_style style = api::exception_report_style::details);

// Formatting argument that inserts the report of `print_exception`.
struct nested_exception_report {
    std::exception_ptr exception;
    unsigned indent_level = 0;
    reported_error* error = nullptr;
    api::exception_report_style style = api::exception_report_style::details;
};

std::string to_string(const nested_exception_report& report);

// Critical log lines of the start-up path, on the default logger.
void log_config_load_failure(std::exception_ptr exception);
void log_unexpected_error(std::string_view message);

}  // namespace lumo::kivo

template <>
struct fmt::formatter<lumo::kivo::nested_exception_report> {
    // Format options are accepted and ignored.
    constexpr auto parse(fmt::format_parse_context& ctx) {
        auto it = ctx.begin();
        while (it != ctx.end() && *it != '}') ++it;
        return it;
    }
    template <class FormatContext>
    auto format(const lumo::kivo::nested_exception_report& report, FormatContext& ctx) const {
        const std::string text = lumo::kivo::to_string(report);
        return std::copy(text.begin(), text.end(), ctx.out());
    }
};
