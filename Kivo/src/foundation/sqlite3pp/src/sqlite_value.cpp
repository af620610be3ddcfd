#include <lumo/sqlite3pp/sqlite_value.hpp>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cwctype>
#include <limits>
#include <stdexcept>

namespace lumo::sqlite3pp {

namespace {

// 2^63 and 2^64 as doubles: the exact bounds of the integer conversions of a real.
constexpr double two_pow_63 = 9223372036854775808.0;
constexpr double two_pow_64 = 18446744073709551616.0;

[[noreturn]] void too_large() { throw std::domain_error("Value too large for target type"); }
[[noreturn]] void too_small() { throw std::domain_error("Value too small for target type"); }
[[noreturn]] void bad_kind() { throw std::domain_error("Unable to convert type"); }

// A real truncated to an integer type whose range is [low, high).
template <typename T>
T real_to_integer(double real, double low, double high) {
    // A NaN has no integer value; refusing it is safer than inventing one.
    if (std::isnan(real)) bad_kind();
    if (real < low) too_small();
    if (real >= high) too_large();
    return static_cast<T>(real);
}

// The texts of the parse errors are ours: they must not depend on the wording of the standard library.
template <typename T, typename Parse>
T parse_number(const std::string& s, Parse parse, const char* invalid, const char* range) {
    const char* begin = s.c_str();
    char* end = nullptr;
    const int saved = errno;
    errno = 0;
    T result = parse(begin, &end);
    const int err = errno;
    errno = saved;
    if (end == begin) throw std::invalid_argument(invalid);
    if (err == ERANGE) throw std::out_of_range(range);
    return result;
}

double parse_double(const std::string& s) {
    return parse_number<double>(
        s, [](const char* b, char** e) { return std::strtod(b, e); }, "invalid stod argument",
        "stod argument out of range");
}

std::int64_t parse_int64(const std::string& s) {
    return parse_number<long long>(
        s, [](const char* b, char** e) { return std::strtoll(b, e, 10); }, "invalid stoll argument",
        "stoll argument out of range");
}

std::uint64_t parse_uint64(const std::string& s) {
    return parse_number<unsigned long long>(
        s, [](const char* b, char** e) { return std::strtoull(b, e, 10); }, "invalid stoull argument",
        "stoull argument out of range");
}

// Wide text is parsed like narrow text: leading white space (ASCII or any Unicode space the C library
// knows) is skipped, then the digits, which are ASCII in both forms, are read from the UTF-8 form.
std::string wide_for_parse(const std::u16string& w) {
    std::size_t i = 0;
    while (i < w.size() && std::iswspace(static_cast<wint_t>(w[i]))) ++i;
    std::string out;
    out.reserve(w.size() - i);
    for (; i < w.size(); ++i) {
        const char16_t c = w[i];
        if (c >= 0x80) break;  // nothing numeric lies outside ASCII
        out.push_back(static_cast<char>(c));
    }
    if (out.empty()) out.push_back('x');  // not empty: an empty text is "not parsed", this one fails to parse
    return out;
}

std::string real_text(double d) {
    // "%f" of the largest doubles needs 309 digits plus the fraction.
    char buf[400];
    const int n = std::snprintf(buf, sizeof buf, "%f", d);
    return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

}  // namespace

std::u16string utf8_to_utf16(std::string_view s) {
    std::u16string out;
    out.reserve(s.size());
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    auto bad = [] { throw std::range_error("bad conversion"); };
    while (p < end) {
        char32_t cp;
        const unsigned char c = *p++;
        int extra;
        if (c < 0x80) {
            cp = c;
            extra = 0;
        } else if ((c & 0xE0) == 0xC0) {
            cp = c & 0x1F;
            extra = 1;
        } else if ((c & 0xF0) == 0xE0) {
            cp = c & 0x0F;
            extra = 2;
        } else if ((c & 0xF8) == 0xF0) {
            cp = c & 0x07;
            extra = 3;
        } else {
            bad();
        }
        if (end - p < extra) bad();
        for (int i = 0; i < extra; ++i) {
            const unsigned char cc = *p++;
            if ((cc & 0xC0) != 0x80) bad();
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Overlong forms, surrogates and code points above U+10FFFF are malformed.
        if ((extra == 1 && cp < 0x80) || (extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) ||
            (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
            bad();
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

std::string utf16_to_utf8(std::u16string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        char32_t cp = s[i];
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i + 1 >= s.size() || s[i + 1] < 0xDC00 || s[i + 1] > 0xDFFF) throw std::range_error("bad conversion");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            throw std::range_error("bad conversion");
        }
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

void value::destroy() noexcept {
    if (kind_ == value_type::text)
        text_.~basic_string();
    else if (kind_ == value_type::wide_text)
        wide_.~basic_string();
    kind_ = value_type::null;
}

void value::copy_from(const value& other) {
    // Precondition: this holds no payload.
    switch (other.kind_) {
        case value_type::text:
            new (&text_) std::string(other.text_);
            kind_ = value_type::text;
            return;
        case value_type::text_view:
            new (&text_) std::string(other.view_.data, other.view_.size);
            kind_ = value_type::text;
            return;
        case value_type::wide_text:
            new (&wide_) std::u16string(other.wide_);
            kind_ = value_type::wide_text;
            return;
        case value_type::boolean:
            bool_ = other.bool_;
            break;
        case value_type::int64:
            int_ = other.int_;
            break;
        case value_type::real:
            real_ = other.real_;
            break;
        case value_type::uint64:
            uint_ = other.uint_;
            break;
        default:
            break;
    }
    kind_ = other.kind_;
}

void value::move_from(value& other) noexcept {
    // Precondition: this holds no payload.
    switch (other.kind_) {
        case value_type::text:
            new (&text_) std::string(std::move(other.text_));
            break;
        case value_type::wide_text:
            new (&wide_) std::u16string(std::move(other.wide_));
            break;
        case value_type::text_view:
            view_ = other.view_;
            break;
        case value_type::boolean:
            bool_ = other.bool_;
            break;
        case value_type::int64:
            int_ = other.int_;
            break;
        case value_type::real:
            real_ = other.real_;
            break;
        case value_type::uint64:
            uint_ = other.uint_;
            break;
        default:
            break;
    }
    kind_ = other.kind_;
    other.destroy();
}

value::value(const value& other) : kind_(value_type::null) { copy_from(other); }

value::value(value&& other) noexcept : kind_(value_type::null) { move_from(other); }

value& value::operator=(const value& other) {
    if (this == &other) return *this;
    if (kind_ == value_type::text && (other.kind_ == value_type::text || other.kind_ == value_type::text_view)) {
        // Keeps the buffer when it is large enough; assign copes with a view into our own text.
        const std::string_view src = other.text_bytes();
        text_.assign(src.data(), src.size());
        return *this;
    }
    if (kind_ == value_type::wide_text && other.kind_ == value_type::wide_text) {
        wide_ = other.wide_;
        return *this;
    }
    // Copy first, so that a view into our own payload stays readable and a throwing copy changes nothing.
    value tmp(other);
    destroy();
    move_from(tmp);
    return *this;
}

value& value::move_assign(value& other) noexcept {
    if (this == &other) return *this;
    destroy();
    move_from(other);
    return *this;
}

void value::reset() noexcept { destroy(); }

template <typename T, typename Parse>
T value::parse_text(Parse parse, T empty) const {
    switch (kind_) {
        case value_type::text:
            return text_.empty() ? empty : parse(text_);
        case value_type::text_view:
            return view_.size == 0 ? empty : parse(std::string(view_.data, view_.size));
        case value_type::wide_text:
            return wide_.empty() ? empty : parse(wide_for_parse(wide_));
        default:
            bad_kind();
    }
}

bool value::as_bool() const {
    switch (kind_) {
        case value_type::text:
        case value_type::text_view:
        case value_type::wide_text:
            return parse_text([](const std::string& s) { return parse_double(s) != 0.0; }, false);
        case value_type::boolean:
            return bool_;
        case value_type::int64:
            return int_ != 0;
        case value_type::uint64:
            return uint_ != 0;
        case value_type::real:
            return real_ != 0.0;  // NaN compares unequal, so it is true
        case value_type::null:
            return false;
    }
    bad_kind();
}

std::int64_t value::convert_to_int64() const {
    switch (kind_) {
        case value_type::text:
        case value_type::text_view:
        case value_type::wide_text:
            return parse_text(parse_int64, std::int64_t{0});
        case value_type::boolean:
            return bool_ ? 1 : 0;
        case value_type::int64:
            return int_;
        case value_type::uint64:
            if (uint_ > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) too_large();
            return static_cast<std::int64_t>(uint_);
        case value_type::real:
            return real_to_integer<std::int64_t>(real_, -two_pow_63, two_pow_63);
        case value_type::null:
            return 0;
    }
    bad_kind();
}

std::uint64_t value::convert_to_uint64() const {
    switch (kind_) {
        case value_type::text:
        case value_type::text_view:
        case value_type::wide_text:
            return parse_text(parse_uint64, std::uint64_t{0});
        case value_type::boolean:
            return bool_ ? 1 : 0;
        case value_type::int64:
            if (int_ < 0) too_small();
            return static_cast<std::uint64_t>(int_);
        case value_type::uint64:
            return uint_;
        case value_type::real:
            return real_to_integer<std::uint64_t>(real_, 0.0, two_pow_64);
        case value_type::null:
            return 0;
    }
    bad_kind();
}

double value::convert_to_double() const {
    switch (kind_) {
        case value_type::text:
        case value_type::text_view:
        case value_type::wide_text:
            return parse_text(parse_double, 0.0);
        case value_type::boolean:
            return bool_ ? 1.0 : 0.0;
        case value_type::int64:
            return static_cast<double>(int_);
        case value_type::uint64:
            return static_cast<double>(uint_);
        case value_type::real:
            return real_;
        case value_type::null:
            return 0.0;
    }
    bad_kind();
}

std::string value::as_string() const {
    switch (kind_) {
        case value_type::text:
            return text_;
        case value_type::text_view:
            return std::string(view_.data, view_.size);
        case value_type::wide_text:
            return utf16_to_utf8(wide_);
        case value_type::boolean:
            return bool_ ? "1" : "0";
        case value_type::int64:
            return std::to_string(int_);
        case value_type::uint64:
            return std::to_string(uint_);
        case value_type::real:
            return real_text(real_);
        default:
            return {};
    }
}

std::u16string value::as_wstring() const {
    switch (kind_) {
        case value_type::text:
            return utf8_to_utf16(text_);
        case value_type::text_view:
            return utf8_to_utf16({view_.data, view_.size});
        case value_type::wide_text:
            return wide_;
        case value_type::boolean:
        case value_type::int64:
        case value_type::uint64:
        case value_type::real: {
            // Digits, signs and the decimal point are ASCII: widen them one by one.
            const std::string s = as_string();
            return std::u16string(s.begin(), s.end());
        }
        default:
            return {};
    }
}

value value::convert(value_type target) const {
    switch (target) {
        case value_type::text:
        case value_type::text_view:
            return value(as_string());
        case value_type::boolean:
            return value(as_bool());
        case value_type::int64:
            return value(as_int64());
        case value_type::real:
            return value(as_double());
        case value_type::uint64:
            return value(as_uint64());
        case value_type::wide_text:
            return value(as_wstring());
        default:
            return value();
    }
}

bool operator==(const value& a, const value& b) {
    const value_type ka = a.kind_;
    const value_type kb = b.kind_;
    const bool a_text = ka == value_type::text || ka == value_type::text_view;
    const bool b_text = kb == value_type::text || kb == value_type::text_view;
    if (a_text && b_text) return a.text_bytes() == b.text_bytes();
    if (ka == value_type::wide_text && kb == value_type::wide_text) return a.wide_ == b.wide_;
    if (ka == value_type::int64 && kb == value_type::uint64)
        return a.int_ >= 0 && static_cast<std::uint64_t>(a.int_) == b.uint_;
    if (ka == value_type::uint64 && kb == value_type::int64)
        return b.int_ >= 0 && static_cast<std::uint64_t>(b.int_) == a.uint_;
    const bool a_int = ka == value_type::int64 || ka == value_type::uint64;
    const bool b_int = kb == value_type::int64 || kb == value_type::uint64;
    if (ka == value_type::real && b_int) return b.as_double() == a.real_;
    if (kb == value_type::real && a_int) return a.as_double() == b.real_;
    if (ka != kb) return false;
    switch (ka) {
        case value_type::boolean:
            return a.bool_ == b.bool_;
        case value_type::int64:
            return a.int_ == b.int_;
        case value_type::uint64:
            return a.uint_ == b.uint_;
        case value_type::real:
            return a.real_ == b.real_;
        case value_type::null:
            return true;
        default:
            return false;
    }
}

}  // namespace lumo::sqlite3pp
