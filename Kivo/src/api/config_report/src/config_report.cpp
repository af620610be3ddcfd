#include <lumo/kivo/config_report/config_report.hpp>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <sstream>

#include <cxxabi.h>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/system/system_error.hpp>

#include <lumo/iosdk/v2/io_value.hpp>
#include <lumo/kivo/api_errors/generic_error.hpp>

namespace lumo::serialization {

std::string_view error_reason_name(error_reason reason) {
    switch (reason) {
        case error_reason::none:
        case error_reason::exception:
        case error_reason::invalid_type:
        case error_reason::invalid_value:
        case error_reason::missing_struct_member:
        case error_reason::value_out_of_range:
            return to_string(reason);
    }
    throw serialization_error(typeid(error_reason));
}

}  // namespace lumo::serialization

namespace lumo::kivo {

namespace ser = lumo::serialization;

std::string readable_type_name(const std::type_info& type) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
    return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

namespace {

std::string exception_text(const std::exception_ptr& exception) {
    try {
        std::rethrow_exception(exception);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "<<unknown>>";
    }
}

std::string path_line(const ser::error_frame& frame) {
    if (frame.is_member()) return fmt::format("property \"{}\"", frame.member());
    if (frame.is_index()) return fmt::format("index {}", frame.index());
    return "<ROOT>";
}

void note_details(error_tree_details& details, const ser::error_frame& frame) {
    if (details.expected_root_type) {
        *details.expected_root_type = readable_type_name(*frame.type);
        details.expected_root_type = nullptr;
    }
    if (details.reason) *details.reason = frame.reason;
    if (details.property_path) {
        auto& path = *details.property_path;
        if (frame.is_member()) {
            if (!path.empty()) path += '.';
            path += frame.member();
        } else if (frame.is_index()) {
            path += fmt::format("[{}]", frame.index());
        }
    }
}

void emit_error_frame(std::vector<std::string>& out, std::size_t& n, const ser::error_frame& frame, bool last) {
    std::vector<std::string> own;
    own.push_back(fmt::format("└┐ type     : {}", readable_type_name(*frame.type)));
    if (!frame.expected.empty()) own.push_back(fmt::format(" │ expected : {}", frame.expected));
    if (last) {
        if (!frame.given.empty()) own.push_back(fmt::format(" │ given    : {}", frame.given));
        own.push_back(fmt::format(" │ error    : {}", ser::error_reason_name(frame.reason)));
    }
    if (frame.exception) own.push_back(fmt::format(" │ exception: {}", exception_text(frame.exception)));

    const bool has_path = frame.is_member() || frame.is_index();
    if (n == 0) {
        out.push_back(path_line(frame));
        for (auto& line : own) out.push_back(std::move(line));
        n = 2;
    } else if (!has_path) {
        const std::string blanks(n - 1, ' ');
        for (auto& line : own) out.push_back(blanks + line);
        n += 1;
    } else {
        out.push_back(fmt::format("{} └┬ {}", std::string(n - 2, ' '), path_line(frame)));
        const std::string blanks(n, ' ');
        for (auto& line : own) out.push_back(blanks + line);
        n += 2;
    }
}

void emit_variant_frame(std::vector<std::string>& out, std::size_t& n, error_tree_details& details,
                        const std::vector<ser::deserialization_context>& alternatives) {
    details.property_path = nullptr;
    details.expected_type = nullptr;
    details.reason = nullptr;

    std::vector<std::string> own;
    for (std::size_t i = 0; i < alternatives.size(); ++i) {
        own.push_back(fmt::format(" ├─┬ Variant slot #{}", i));
        const auto tree = format_error_tree(details, alternatives[i]);
        for (std::size_t k = 1; k < tree.size(); ++k) own.push_back(fmt::format(" ┊ {}", tree[k]));
    }
    if (n == 0) {
        for (auto& line : own) out.push_back(std::move(line));
        n = 2;
    } else {
        const std::string blanks(n - 2, ' ');
        for (auto& line : own) out.push_back(blanks + line);
    }
}

}  // namespace

std::vector<std::string> format_error_tree(error_tree_details& details, const ser::deserialization_context& context,
                                           std::size_t* indent_out) {
    std::vector<std::string> lines;
    std::size_t n = 0;
    const std::size_t count = context.size();
    for (std::size_t i = 0; i < count; ++i) {
        const auto& frame = context[i];
        if (const auto* error = std::get_if<ser::error_frame>(&frame)) {
            note_details(details, *error);
            emit_error_frame(lines, n, *error, i + 1 == count);
        } else {
            emit_variant_frame(lines, n, details, std::get<std::vector<ser::deserialization_context>>(frame));
        }
    }
    if (indent_out) *indent_out = n;
    return lines;
}

namespace {

// Only a slot without a failure yet takes a new code: the first real cause wins.
bool slot_open(const reported_error& error) { return !error.is_error(); }

api::generic_errc api_code_of(ser::error_reason reason) {
    switch (reason) {
        case ser::error_reason::exception:
            return api::generic_errc::exception;
        case ser::error_reason::invalid_type:
        case ser::error_reason::invalid_value:
        case ser::error_reason::value_out_of_range:
            return api::generic_errc::invalid_parameter_type;
        case ser::error_reason::missing_struct_member:
            return api::generic_errc::missing_parameter;
        default:
            return api::generic_errc::internal_serialization_error;
    }
}

void report_context(std::ostream& out, const std::string& indent, const ser::exception_with_context& e,
                    reported_error& slot) {
    std::string root_type;
    std::string property_path;
    const std::type_info* expected_type = nullptr;
    ser::error_reason reason = ser::error_reason::none;
    error_tree_details details{&root_type, &property_path, &expected_type, &reason};
    for (const auto& line : format_error_tree(details, e.context())) out << indent << "  " << line << '\n';

    iosdk::v2::io_error_diagnostics_generic diagnostics;
    diagnostics.set("property_path", iosdk::v2::io_value(std::string_view(property_path)));
    diagnostics.set("expected_root_type", iosdk::v2::io_value(std::string_view(root_type)));
    if (expected_type)
        diagnostics.set("expected_type", iosdk::v2::io_value(std::string_view(readable_type_name(*expected_type))));
    slot = iosdk::v2::io_error(static_cast<std::int32_t>(api_code_of(reason)), api::generic_io_error_category(),
                               std::move(diagnostics));
}

void write_code_lines(std::ostream& out, const std::string& indent, std::string_view category, int value,
                      std::string_view message, std::string_view what) {
    out << indent << "  error_code(): " << category << ':' << value << ':' << message << '\n';
    out << indent << "  what(): " << what << '\n';
}

}  // namespace

namespace {

std::mutex support_address_mutex;
std::string support_address_text = "https://support.velmo.example";

std::string type_name_of(const std::type_info* type) {
    if (!type) return "<<unknown>>";
    std::string name = readable_type_name(*type);
    for (std::string_view prefix : {"class ", "struct "})
        if (std::string_view(name).starts_with(prefix)) name.erase(0, prefix.size());
    // An exception thrown with a nested cause is named by the type it was thrown as.
    constexpr std::string_view nested_wrapper = "std::_Nested_exception<";
    if (std::string_view(name).starts_with(nested_wrapper) && name.back() == '>')
        name = name.substr(nested_wrapper.size(), name.size() - nested_wrapper.size() - 1);
    return name;
}

void write_header(std::ostream& out, const std::string& indent, api::exception_report_style style, unsigned level,
                  const std::string& type) {
    switch (style) {
        case api::exception_report_style::details:
            return;
        case api::exception_report_style::caught:
            out << indent << "Unhandled " << type << " caught.\n";
            return;
        case api::exception_report_style::worker_failure:
            if (level == 0) {
                out << "Worker executor has thrown an unhandled " << type << " exception.\n";
                out << "System stability is compromised. Please report this issue at " << support_address() << ".\n";
            } else {
                out << indent << "Next error: " << type << '\n';
            }
            return;
    }
}

}  // namespace

void set_support_address(std::string address) {
    std::lock_guard lock(support_address_mutex);
    support_address_text = std::move(address);
}

std::string support_address() {
    std::lock_guard lock(support_address_mutex);
    return support_address_text;
}

void print_exception(std::ostream& out, std::exception_ptr exception, reported_error* error, unsigned level,
                     api::exception_report_style style) {
    if (!exception) return;
    reported_error own;
    // The worker-failure report only logs: it never hands an error to a reply.
    reported_error& slot = error && style != api::exception_report_style::worker_failure ? *error : own;
    const std::string indent(2 * static_cast<std::size_t>(level), ' ');

    auto report_nested = [&](std::exception_ptr nested) {
        out << indent << "Nested error\n";
        print_exception(out, std::move(nested), &slot, level + 1, style);
    };
    // Cause chains are followed for every kind except a read failure, whose tree is the whole story. An
    // exception thrown while the report is written is reported as a cause as well.
    auto follow_nested = [&](const auto& e) {
        const auto* nested = dynamic_cast<const std::nested_exception*>(&e);
        if (!nested || !nested->nested_ptr()) return;
        report_nested(nested->nested_ptr());
    };
    auto guarded = [&](auto&& write) {
        try {
            write();
        } catch (...) {
            report_nested(std::current_exception());
        }
    };

    try {
        std::rethrow_exception(exception);
    } catch (const boost::asio::multiple_exceptions& e) {
        guarded([&] {
            write_header(out, indent, style, level, type_name_of(&typeid(e)));
            print_exception(out, e.first_exception(), &slot, level + 1, style);
        });
        follow_nested(e);
    } catch (const ser::exception_with_context& e) {
        guarded([&] {
            write_header(out, indent, style, level, type_name_of(&typeid(e)));
            reported_error parsed;
            report_context(out, indent, e, parsed);
            if (style != api::exception_report_style::worker_failure) slot = std::move(parsed);
        });
    } catch (const iosdk::v2::io_exception& e) {
        guarded([&] {
            write_header(out, indent, style, level, type_name_of(&typeid(e)));
            const auto& err = e.error();
            write_code_lines(out, indent, err.category().name(), err.code(), err.message().view(), e.what());
            if (slot_open(slot)) slot = err;
        });
        follow_nested(e);
    } catch (const boost::system::system_error& e) {
        // Caught before the standard kinds: in this Boost it derives from std::runtime_error.
        guarded([&] {
            write_header(out, indent, style, level, type_name_of(&typeid(e)));
            const auto& code = e.code();
            out << indent << "  error_code(): " << code.to_string() << ':' << code.message() << '\n';
            out << indent << "  what(): " << e.what() << '\n';
            if (slot_open(slot)) slot = static_cast<std::error_code>(code);
        });
        follow_nested(e);
    } catch (const std::system_error& e) {
        guarded([&] {
            write_header(out, indent, style, level, type_name_of(&typeid(e)));
            const auto& code = e.code();
            write_code_lines(out, indent, code.category().name(), code.value(), code.message(), e.what());
            if (slot_open(slot)) slot = code;
        });
        follow_nested(e);
    } catch (const std::exception& e) {
        guarded([&] {
            write_header(out, indent, style, level, type_name_of(&typeid(e)));
            out << indent << "  what(): " << e.what() << '\n';
        });
        follow_nested(e);
    } catch (...) {
        if (style != api::exception_report_style::details) {
            const std::type_info* type = abi::__cxa_current_exception_type();
            write_header(out, indent, style, level, type ? type_name_of(type) : std::string("<<unknown>>"));
        }
    }
}

std::string to_string(const nested_exception_report& report) {
    std::ostringstream out;
    print_exception(out, report.exception, report.error, report.indent_level, report.style);
    return std::move(out).str();
}

void log_config_load_failure(std::exception_ptr exception) {
    spdlog::default_logger_raw()->critical("Failed to load system configuration.\n{}",
                                           nested_exception_report{std::move(exception), 0, nullptr});
}

void log_unexpected_error(std::string_view message) {
    spdlog::default_logger_raw()->critical("An unexpected error occurred.\n  what(): {}", message);
}

}  // namespace lumo::kivo
