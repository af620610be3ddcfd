#pragma once

// The one scalar type of the SQLite wrapper: bound parameters, named batch parameters and the cells of
// result rows are all `lumo::sqlite3pp::value`s.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace lumo::sqlite3pp {

// The numbers are stable: they travel in logs and in code that switches on them. 6 to 9 name no kind.
enum class value_type : std::int32_t {
    text = 0,
    boolean = 1,
    int64 = 2,
    real = 3,
    uint64 = 4,
    null = 5,
    text_view = 10,
    wide_text = 11,
};

// A tagged union. `text_view` owns nothing: whoever makes one keeps the viewed bytes alive; every copy or
// conversion of a view yields owned `text`. Wide text is UTF-16.
class value {
public:
    value() noexcept : kind_(value_type::null) {}
    value(std::nullptr_t) noexcept : kind_(value_type::null) {}

    value(std::string s) : kind_(value_type::text) { new (&text_) std::string(std::move(s)); }
    value(const char* s) : value(std::string(s ? s : "")) {}
    value(std::string_view v) noexcept : kind_(value_type::text_view) { view_ = {v.data(), v.size()}; }
    value(std::u16string s) : kind_(value_type::wide_text) { new (&wide_) std::u16string(std::move(s)); }
    value(const char16_t* s) : value(std::u16string(s ? s : u"")) {}

    value(bool b) noexcept : kind_(value_type::boolean) { bool_ = b; }
    value(double d) noexcept : kind_(value_type::real) { real_ = d; }
    value(float f) noexcept : value(static_cast<double>(f)) {}

    // Every other integer: signed ones become int64, unsigned ones uint64 (char types are not numbers here).
    template <typename I,
              std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char> &&
                                   !std::is_same_v<I, char16_t> && !std::is_same_v<I, char32_t> &&
                                   !std::is_same_v<I, wchar_t> && !std::is_same_v<I, char8_t>,
                               int> = 0>
    value(I i) noexcept {
        if constexpr (std::is_signed_v<I>) {
            kind_ = value_type::int64;
            int_ = static_cast<std::int64_t>(i);
        } else {
            kind_ = value_type::uint64;
            uint_ = static_cast<std::uint64_t>(i);
        }
    }

    value(const value& other);
    value(value&& other) noexcept;
    value& operator=(const value& other);
    value& operator=(value&& other) noexcept {
        // Kinds that own nothing move as plain bytes; this keeps refilling a row cheap.
        if (!owns_storage(kind_) && !owns_storage(other.kind_)) {
            payload_bytes_copy(other);
            kind_ = other.kind_;
            other.kind_ = value_type::null;
            return *this;
        }
        return move_assign(other);
    }
    ~value() {
        if (owns_storage(kind_)) destroy();
    }

    // Makes the value null.
    void reset() noexcept;

    value_type type() const noexcept { return kind_; }
    bool is_null() const noexcept { return kind_ == value_type::null; }
    bool is_text() const noexcept { return kind_ == value_type::text || kind_ == value_type::text_view; }

    // Conversions; the rules and the texts of their exceptions are fixed (see the source).
    bool as_bool() const;
    // The matching kind is answered inline; every other kind goes through the conversion rules.
    std::int64_t as_int64() const { return kind_ == value_type::int64 ? int_ : convert_to_int64(); }
    std::uint64_t as_uint64() const { return kind_ == value_type::uint64 ? uint_ : convert_to_uint64(); }
    double as_double() const { return kind_ == value_type::real ? real_ : convert_to_double(); }
    std::string as_string() const;
    std::u16string as_wstring() const;
    value convert(value_type target) const;

    // Raw access for hot paths (binding, row reading); each requires the matching kind.
    const std::string& text_ref() const noexcept { return text_; }
    std::string_view view_ref() const noexcept { return {view_.data, view_.size}; }
    const std::u16string& wide_ref() const noexcept { return wide_; }
    bool bool_ref() const noexcept { return bool_; }
    std::int64_t int64_ref() const noexcept { return int_; }
    std::uint64_t uint64_ref() const noexcept { return uint_; }
    double real_ref() const noexcept { return real_; }

    // Bytes of `text` or `text_view`, empty for any other kind.
    std::string_view text_bytes() const noexcept {
        if (kind_ == value_type::text) return text_;
        if (kind_ == value_type::text_view) return {view_.data, view_.size};
        return {};
    }

    friend bool operator==(const value& a, const value& b);

private:
    struct view_payload {
        const char* data;
        std::size_t size;
    };

    static constexpr bool owns_storage(value_type k) noexcept {
        return k == value_type::text || k == value_type::wide_text;
    }
    void payload_bytes_copy(const value& other) noexcept {
        // Both payloads are trivially copyable and fit in the view's two words.
        __builtin_memcpy(static_cast<void*>(&view_), static_cast<const void*>(&other.view_), sizeof(view_payload));
    }
    value& move_assign(value& other) noexcept;
    // `parse` of the text of a text kind (wide text narrowed first); `empty` for an empty text.
    template <typename T, typename Parse>
    T parse_text(Parse parse, T empty) const;
    std::int64_t convert_to_int64() const;
    std::uint64_t convert_to_uint64() const;
    double convert_to_double() const;
    void destroy() noexcept;
    void copy_from(const value& other);
    void move_from(value& other) noexcept;

    value_type kind_;
    union {
        std::string text_;
        bool bool_;
        std::int64_t int_;
        double real_;
        std::uint64_t uint_;
        view_payload view_;
        std::u16string wide_;
    };
};

// UTF-8 <-> UTF-16 with surrogate pairs; malformed input throws std::range_error "bad conversion".
std::u16string utf8_to_utf16(std::string_view s);
std::string utf16_to_utf8(std::u16string_view s);

}  // namespace lumo::sqlite3pp
