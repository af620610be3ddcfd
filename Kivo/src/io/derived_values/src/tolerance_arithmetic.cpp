// Built with -ffp-contract=off: the product is rounded before it is added, as in the stored bounds that clients
// compare against.

#include <lumo/kivo/derived_values/tolerance_arithmetic.hpp>

#include <algorithm>
#include <cstdint>

#include <lumo/kivo/derived_values/non_numeric.hpp>

namespace lumo::kivo::detail {
namespace {

namespace v2 = iosdk::v2;

// The kinds a step is carried out in. Narrow integers count as int.
enum class step_kind { int_, long_, long_long, uint_, ulong_, ulong_long, float_, double_ };

bool is_signed_integer(step_kind k) {
    return k == step_kind::int_ || k == step_kind::long_ || k == step_kind::long_long;
}
// Place in the order int, long, long long (and the same for the unsigned kinds).
int place(step_kind k) {
    switch (k) {
        case step_kind::int_:
        case step_kind::uint_:
            return 0;
        case step_kind::long_:
        case step_kind::ulong_:
            return 1;
        default:
            return 2;
    }
}
int width(step_kind k) { return place(k) == 2 ? 64 : 32; }
step_kind unsigned_at(int p) { return p == 0 ? step_kind::uint_ : p == 1 ? step_kind::ulong_ : step_kind::ulong_long; }

step_kind common_kind(step_kind a, step_kind b) {
    if (a == step_kind::double_ || b == step_kind::double_) return step_kind::double_;
    if (a == step_kind::float_ || b == step_kind::float_) return step_kind::float_;
    if (a == b) return a;
    if (is_signed_integer(a) == is_signed_integer(b)) return place(a) >= place(b) ? a : b;
    const step_kind s = is_signed_integer(a) ? a : b;
    const step_kind u = is_signed_integer(a) ? b : a;
    if (place(u) >= place(s)) return u;
    if (width(s) > width(u)) return s;
    return unsigned_at(place(s));
}

// A number in a step kind. Integers are kept as 64 bits: signed kinds sign-extended, unsigned kinds
// zero-extended, so that all integer arithmetic runs on unsigned 64-bit numbers and wraps instead of overflowing.
struct number {
    step_kind kind;
    std::uint64_t bits = 0;
    float f = 0;
    double d = 0;
};

std::uint64_t canonical(std::uint64_t bits, step_kind k) {
    switch (k) {
        case step_kind::int_:
        case step_kind::long_:
            return static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(bits & 0xffffffffu)));
        case step_kind::uint_:
        case step_kind::ulong_:
            return bits & 0xffffffffu;
        default:
            return bits;
    }
}

number convert(const number& n, step_kind to) {
    if (n.kind == to) return n;
    number r{to};
    if (to == step_kind::double_) {
        if (n.kind == step_kind::float_)
            r.d = static_cast<double>(n.f);
        else if (is_signed_integer(n.kind))
            r.d = static_cast<double>(static_cast<std::int64_t>(n.bits));
        else
            r.d = static_cast<double>(n.bits);
    } else if (to == step_kind::float_) {
        // A common kind of float is never reached from double.
        if (is_signed_integer(n.kind))
            r.f = static_cast<float>(static_cast<std::int64_t>(n.bits));
        else
            r.f = static_cast<float>(n.bits);
    } else {
        // Integer to integer; a common integer kind is never reached from a floating kind.
        r.bits = canonical(n.bits, to);
    }
    return r;
}

number add(const number& a, const number& b) {
    const step_kind k = common_kind(a.kind, b.kind);
    const number x = convert(a, k), y = convert(b, k);
    number r{k};
    if (k == step_kind::double_)
        r.d = x.d + y.d;
    else if (k == step_kind::float_)
        r.f = x.f + y.f;
    else
        r.bits = canonical(x.bits + y.bits, k);
    return r;
}

number multiply(const number& a, const number& b) {
    const step_kind k = common_kind(a.kind, b.kind);
    const number x = convert(a, k), y = convert(b, k);
    number r{k};
    if (k == step_kind::double_)
        r.d = x.d * y.d;
    else if (k == step_kind::float_)
        r.f = x.f * y.f;
    else
        r.bits = canonical(x.bits * y.bits, k);
    return r;
}

number signed_int(std::int64_t v, step_kind k) { return number{k, static_cast<std::uint64_t>(v)}; }
number unsigned_int(std::uint64_t v, step_kind k) { return number{k, v}; }

// The operand as a number; false (and `result` emptied through the shared arm) when it holds none.
bool lift(const v2::io_value& v, number& out, v2::io_value& result) {
    switch (v.index()) {
        case 0:
            result = v2::io_value{};
            return false;
        case 1:
            out = signed_int(v.get_unchecked<1>() ? 1 : 0, step_kind::int_);
            return true;
        case 2:
            out = signed_int(v.get_unchecked<2>(), step_kind::int_);
            return true;
        case 3:
            out = signed_int(v.get_unchecked<3>(), step_kind::int_);
            return true;
        case 4:
            out = signed_int(v.get_unchecked<4>(), step_kind::int_);
            return true;
        case 5:
            out = signed_int(v.get_unchecked<5>().value, step_kind::long_);
            return true;
        case 6:
            out = signed_int(v.get_unchecked<6>(), step_kind::long_long);
            return true;
        case 7:
            out = signed_int(v.get_unchecked<7>(), step_kind::int_);
            return true;
        case 8:
            out = signed_int(v.get_unchecked<8>(), step_kind::int_);
            return true;
        case 9:
            out = unsigned_int(v.get_unchecked<9>(), step_kind::uint_);
            return true;
        case 10:
            out = unsigned_int(v.get_unchecked<10>().value, step_kind::ulong_);
            return true;
        case 11:
            out = unsigned_int(v.get_unchecked<11>(), step_kind::ulong_long);
            return true;
        case 12:
            out = number{step_kind::float_, 0, v.get_unchecked<12>()};
            return true;
        case 13:
            out = number{step_kind::double_, 0, 0, v.get_unchecked<13>()};
            return true;
        // char counts as signed whatever the platform's char is.
        case 14:
            out = signed_int(static_cast<signed char>(v.get_unchecked<14>()), step_kind::int_);
            return true;
        default:
            empty_value_for_non_numeric(result, v.index());
            return false;
    }
}

v2::io_value to_value(const number& n) {
    switch (n.kind) {
        case step_kind::int_:
            return v2::io_value(static_cast<std::int32_t>(n.bits & 0xffffffffu));
        case step_kind::long_:
            return v2::io_value(v2::io_long(static_cast<std::int32_t>(n.bits & 0xffffffffu)));
        case step_kind::long_long:
            return v2::io_value(static_cast<long long>(n.bits));
        case step_kind::uint_:
            return v2::io_value(static_cast<unsigned int>(n.bits));
        case step_kind::ulong_:
            return v2::io_value(v2::io_ulong(static_cast<std::uint32_t>(n.bits)));
        case step_kind::ulong_long:
            return v2::io_value(static_cast<unsigned long long>(n.bits));
        case step_kind::float_:
            return v2::io_value(n.f);
        case step_kind::double_:
            return v2::io_value(n.d);
    }
    return v2::io_value{};
}

}  // namespace

v2::io_value tolerance_bound_value(const v2::io_value& value, const v2::io_value& offset_abs,
                                   const v2::io_value& offset_rel) {
    v2::io_value result;
    number v{}, abs{}, rel{};
    if (!lift(value, v, result) || !lift(offset_abs, abs, result) || !lift(offset_rel, rel, result)) return result;
    // The constant 1 is an int, 1.0f for a float offset and 1.0 for a double one: the common kind does that.
    const number s = add(rel, signed_int(1, step_kind::int_));
    const number p = multiply(v, s);
    return to_value(add(abs, p));
}

}  // namespace lumo::kivo::detail

namespace lumo::kivo::derived_values {

namespace v2 = iosdk::v2;

v2::io_data_value compute_bound(const v2::io_data_value& value, const v2::io_data_value& offset_abs,
                                const v2::io_data_value& offset_rel) {
    using quality = v2::io_data_value::value_quality;
    const v2::io_timestamp latest = std::max({value.timestamp(), offset_abs.timestamp(), offset_rel.timestamp()});
    v2::io_value bound = detail::tolerance_bound_value(value.value(), offset_abs.value(), offset_rel.value());
    if (value.empty() || offset_abs.empty() || offset_rel.empty())
        return v2::io_data_value(v2::io_value{}, latest, quality::bad_not_found);
    if (!value.good() || !offset_abs.good() || !offset_rel.good() || bound.empty())
        return v2::io_data_value(v2::io_value{}, latest, quality::bad);
    return v2::io_data_value(std::move(bound), latest, quality::good);
}

}  // namespace lumo::kivo::derived_values
