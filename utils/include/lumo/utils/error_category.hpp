#pragma once

// Error categories whose name and message texts are fixed at build time.
//
// Most categories of the server only pair a name with a list of texts (or with a library's own
// code-to-text function); these two classes hold that machinery once. Both construct in constant
// expressions, so an instance can be `constinit` where its address has to be fixed at link time.

#include <span>
#include <string>
#include <system_error>
#include <type_traits>

namespace lumo::utils {

// One message of a category: the code value (a plain int or a value of the category's enum) and its text.
struct error_text {
    constexpr error_text(int v, const char* t) noexcept : value(v), text(t) {}
    template <typename Enum>
    requires std::is_enum_v<Enum>
    constexpr error_text(Enum v, const char* t) noexcept : value(static_cast<int>(v)), text(t) {}

    int value;
    const char* text;
};

// What a category says of a value it does not know.
inline constexpr const char* unknown_error_text = "(unknown error)";

// The text of `value` in `table`; `unknown_error_text` when the table has none.
constexpr const char* find_error_text(std::span<const error_text> table, int value) noexcept {
    for (const error_text& entry : table)
        if (entry.value == value) return entry.text;
    return unknown_error_text;
}

// A category with a name and a table of messages. The table must outlive the category (a static array).
class table_error_category : public std::error_category {
public:
    constexpr table_error_category(const char* name, std::span<const error_text> table) noexcept
        : name_(name), table_(table) {}

    const char* name() const noexcept override { return name_; }
    std::string message(int value) const override { return find_error_text(table_, value); }
    // The same text without allocating.
    const char* text(int value) const noexcept { return find_error_text(table_, value); }

private:
    const char* name_;
    std::span<const error_text> table_;
};

// A category with a name whose messages come from a library's code-to-text function; a null text reads
// as empty.
class function_error_category : public std::error_category {
public:
    using text_function = const char* (*)(int value);

    constexpr function_error_category(const char* name, text_function text) noexcept : name_(name), text_(text) {}

    const char* name() const noexcept override { return name_; }
    std::string message(int value) const override {
        const char* s = text_(value);
        return s ? std::string(s) : std::string();
    }

private:
    const char* name_;
    text_function text_;
};

}  // namespace lumo::utils
