// Typed, indented text of a value for logs and diagnostics. Nothing parses
// it back, so it favours readability: a label per scalar, one item per line.

#include <limits>
#include <new>
#include <stdexcept>
#include <string>

#include <lumo/iosdk/v2/io_object.hpp>
#include <lumo/iosdk/v2/io_value.hpp>

#include "conv_rules.hpp"

namespace lumo::iosdk::v2 {
namespace {

namespace conv = detail::conv;

struct printer {
    std::string& out;
    char indent_char;
    std::size_t indent_width;

    void indent(std::size_t level) {
        std::size_t count = 0;
        if (__builtin_mul_overflow(indent_width, level, &count) || count > out.max_size() - out.size())
            throw std::length_error("indentation too large");
        out.append(count, indent_char);
    }

    template <class N>
    void integer(const char* label, N n) {
        char buffer[conv::number_buffer_size];
        out.append(label);
        out.append(buffer, conv::format_integer(n, buffer));
    }

    template <class F>
    void floating(const char* label, F f) {
        char buffer[conv::number_buffer_size];
        out.append(label);
        out.append(buffer, conv::format_floating(f, buffer));
    }

    // One item at the given level; S is an alternative or an element type.
    template <class S>
    void item(const S& s, std::size_t level) {
        if constexpr (std::is_same_v<S, io_value>) {
            s.visit([this, level](const auto& alternative) { item(alternative, level); });
        } else if constexpr (std::is_same_v<S, io_object>) {
            object(s, level);
        } else if constexpr (conv::is_array_v<S>) {
            indent(level);
            out.append("array (");
            char buffer[conv::number_buffer_size];
            out.append(buffer, conv::format_integer(static_cast<std::uint64_t>(s.size()), buffer));
            out.append(") {\n");
            for (const auto& element : s) {
                item(element, level + 1);
                out.push_back('\n');
            }
            indent(level);
            out.push_back('}');
        } else {
            indent(level);
            scalar(s);
        }
    }

    template <class S>
    void scalar(const S& s) {
        if constexpr (std::is_same_v<S, std::monostate>) {
            out.append("empty");
        } else if constexpr (std::is_same_v<S, bool>) {
            out.append(s ? "(boolean) true" : "(boolean) false");
        } else if constexpr (std::is_same_v<S, signed char> || std::is_same_v<S, char>) {
            integer("(i8) ", conv::integer_value(s));
        } else if constexpr (std::is_same_v<S, short>) {
            integer("(i16) ", s);
        } else if constexpr (std::is_same_v<S, int> || std::is_same_v<S, io_long>) {
            integer("(i32) ", conv::integer_value(s));
        } else if constexpr (std::is_same_v<S, long long>) {
            integer("(i64) ", s);
        } else if constexpr (std::is_same_v<S, unsigned char>) {
            integer("(u8) ", s);
        } else if constexpr (std::is_same_v<S, unsigned short>) {
            integer("(u16) ", s);
        } else if constexpr (std::is_same_v<S, unsigned int> || std::is_same_v<S, io_ulong>) {
            integer("(u32) ", conv::integer_value(s));
        } else if constexpr (std::is_same_v<S, unsigned long long>) {
            integer("(u64) ", s);
        } else if constexpr (std::is_same_v<S, float>) {
            floating("(flt) ", s);
        } else if constexpr (std::is_same_v<S, double>) {
            floating("(dbl) ", s);
        } else {
            static_assert(std::is_same_v<S, utility::string>);
            // Raw bytes, embedded NULs and line breaks included: this text is for people.
            out.append("(string) \"");
            out.append(s.view());
            out.push_back('"');
        }
    }

    void object(const io_object& o, std::size_t level) {
        indent(level);
        out.append("object<");
        std::uint64_t const id = o.type().extended_type;
        if (id == 0) {
            out.push_back('?');
        } else {
            char buffer[conv::number_buffer_size];
            out.append(buffer, conv::format_integer(id, buffer));
        }
        out.append("> {\n");
        // Member lines stay at the object's level; only their values move one level in.
        for (auto it = o.cbegin(), end = o.cend(); it != end; ++it) {
            auto const member = *it;
            indent(level);
            out.push_back('[');
            out.append(member.first.view());
            out.append("] =>\n");
            item(member.second, level + 1);
            out.push_back('\n');
        }
        indent(level);
        out.push_back('}');
    }
};

}  // namespace

utility::string io_value::printable_string(char indent_char, std::size_t indent_width, std::size_t indent_level) const {
    try {
        std::string text;
        printer{text, indent_char, indent_width}.item(*this, indent_level);
        return utility::string(std::string_view(text));
    } catch (const std::bad_alloc&) {
        detail::throw_bad_alloc();  // our own wording of the allocation failure
    }
}

}  // namespace lumo::iosdk::v2
