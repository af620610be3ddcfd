#pragma once

// Error chains of JSON reads.
//
// A reader that fails returns a `read_status` and adds one frame per level on its way out, always at the
// front of the context. When the outermost read gives up, the context runs from the root value to the
// value that was wrong, and `exception_with_context` carries it to whoever reports the error.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeinfo>
#include <variant>
#include <vector>

namespace lumo::serialization {

enum class error_reason : std::int32_t {
    none = 0,
    exception = 1,
    invalid_type = 2,
    invalid_value = 3,
    missing_struct_member = 4,
    value_out_of_range = 5,
};

// Text of a reason as error reports print it ("no error", "exception", "invalid type", ...).
std::string_view to_string(error_reason reason) noexcept;

// JSON type names that readers put into `expected`.
namespace expected_names {
inline constexpr std::string_view object = "object";
inline constexpr std::string_view array = "array";
inline constexpr std::string_view string = "string";
inline constexpr std::string_view integer = "integer";
inline constexpr std::string_view unsigned_integer = "unsigned integer";
inline constexpr std::string_view boolean = "boolean";
inline constexpr std::string_view number = "number";
inline constexpr std::string_view null = "null";
inline constexpr std::string_view integer_or_string = "integer|string";
}  // namespace expected_names

struct read_status {
    error_reason reason = error_reason::none;
    // Static text naming the JSON type the reader wanted; may be empty.
    std::string_view expected{};

    constexpr bool ok() const noexcept { return reason == error_reason::none; }
    constexpr explicit operator bool() const noexcept { return ok(); }

    static constexpr read_status success() noexcept { return {}; }
    static constexpr read_status invalid_type(std::string_view expected) noexcept {
        return {error_reason::invalid_type, expected};
    }
    static constexpr read_status invalid_value(std::string_view expected = {}) noexcept {
        return {error_reason::invalid_value, expected};
    }
    static constexpr read_status out_of_range(std::string_view expected) noexcept {
        return {error_reason::value_out_of_range, expected};
    }
};

// Where a frame sits in its parent: nothing (the value itself), a member name or an array index.
using path_element = std::variant<std::monostate, std::string, std::size_t>;

struct error_frame {
    error_reason reason = error_reason::none;
    path_element path{};
    const std::type_info* type = &typeid(void);  // the type being read at this step, never null
    std::string_view expected{};                 // JSON type wanted (static text, may be empty)
    std::string_view given{};                    // JSON type met (static text, may be empty)
    std::exception_ptr exception{};              // the exception caught at this step, if any

    bool is_member() const noexcept { return std::holds_alternative<std::string>(path); }
    bool is_index() const noexcept { return std::holds_alternative<std::size_t>(path); }
    const std::string& member() const { return std::get<std::string>(path); }
    std::size_t index() const { return std::get<std::size_t>(path); }
};

class deserialization_context;

// Either one frame, or the contexts of a failed variant read, one per alternative in declaration order.
using context_frame = std::variant<error_frame, std::vector<deserialization_context>>;

class deserialization_context {
public:
    using container = std::deque<context_frame>;

    deserialization_context() = default;
    deserialization_context(const deserialization_context&) = default;
    deserialization_context(deserialization_context&& other) noexcept : frames_(std::move(other.frames_)) {
        other.frames_.clear();
    }
    deserialization_context& operator=(const deserialization_context&) = default;
    deserialization_context& operator=(deserialization_context&& other) noexcept {
        if (this != &other) {
            frames_ = std::move(other.frames_);
            other.frames_.clear();
        }
        return *this;
    }
    ~deserialization_context() = default;

    void push_error(error_reason reason, const std::type_info& type, std::string_view expected, std::string_view given,
                    std::exception_ptr exception);
    void push_result_error(read_status status, const std::type_info& type, std::string_view given,
                           std::exception_ptr exception);
    void push_member_error(error_reason reason, std::string member, const std::type_info& type,
                           std::string_view expected, std::string_view given, std::exception_ptr exception);
    void push_member_result_error(read_status status, std::string member, const std::type_info& type,
                                  std::string_view given, std::exception_ptr exception);
    template <class Member>
    void push_typed_member_error(error_reason reason, std::string_view member, std::string_view expected,
                                 std::string_view given, std::exception_ptr exception) {
        push_member_error(reason, std::string(member), typeid(Member), expected, given, std::move(exception));
    }
    void push_index_error(error_reason reason, std::size_t index, const std::type_info& type, std::string_view expected,
                          std::string_view given, std::exception_ptr exception);
    void push_alternatives_error(std::vector<deserialization_context> alternatives);

    // Frames from the outermost (root value) to the innermost (the faulty value).
    const container& frames() const noexcept { return frames_; }
    bool empty() const noexcept { return frames_.empty(); }
    std::size_t size() const noexcept { return frames_.size(); }
    const context_frame& operator[](std::size_t i) const { return frames_[i]; }
    auto begin() const noexcept { return frames_.begin(); }
    auto end() const noexcept { return frames_.end(); }

private:
    container frames_;
};

// Base of the framework's own errors.
class exception : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    ~exception() override;
};

// An enum value without a name was about to be written: a broken invariant of the caller.
class serialization_error : public exception {
public:
    explicit serialization_error(const std::type_info& enum_type);
    ~serialization_error() override;
    const std::type_info& enum_type() const noexcept { return *type_; }

private:
    const std::type_info* type_;
};

// A text matched no name of an enum.
class deserialization_error : public exception {
public:
    explicit deserialization_error(const std::type_info& enum_type);
    ~deserialization_error() override;
    const std::type_info& enum_type() const noexcept { return *type_; }

private:
    const std::type_info* type_;
};

// Thrown by the outermost read. It carries no text of its own: the context is the message.
class exception_with_context : public std::exception {
public:
    explicit exception_with_context(deserialization_context&& context) noexcept : context_(std::move(context)) {}
    exception_with_context(const exception_with_context&) = default;
    exception_with_context(exception_with_context&&) noexcept = default;
    exception_with_context& operator=(const exception_with_context&) = default;
    exception_with_context& operator=(exception_with_context&&) noexcept = default;
    ~exception_with_context() override;
    const char* what() const noexcept override;

    const deserialization_context& context() const noexcept { return context_; }

private:
    deserialization_context context_;
};

}  // namespace lumo::serialization
