// The frame shared by every exported conversion: the error is reset first,
// a failing rule leaves its code, any exception becomes an io_error, and a
// failure always returns the target's zero value. Internal to the library.
#pragma once

#include <lumo/iosdk/v2/io_value.hpp>

#include "conv_rules.hpp"

namespace lumo::iosdk::v2::detail {
namespace conv LUMO_IOSDK_CONV_INTERNAL {

template <class R, class Fn>
R guarded(io_error& error, Fn&& fn) noexcept {
    error.clear();
    try {
        R result{};
        io_errc const code = fn(result);
        if (code == ok) return result;
        error = make_io_error(code);
    } catch (const io_exception& e) {
        error = e.error();  // shares its diagnostics
    } catch (...) {
        error = make_io_error(io_errc::unhandled_exception);
    }
    return R{};
}

// One source value to the exported scalar target E.
template <class E>
io_errc scalar_rule(const io_value& value, E& out) {
    using T = canonical_t<E>;
    if constexpr (std::is_same_v<T, E>) {
        return convert_value<T>(value, out);
    } else {
        T t{};
        io_errc const code = convert_value<T>(value, t);
        if (code == ok) out = static_cast<E>(t);
        return code;
    }
}

// One source value to utility::array<E>: all elements or nothing.
template <class E>
io_errc array_rule(const io_value& value, utility::array<E>& out) {
    using T = canonical_t<E>;
    return value.visit([&out](const auto& source) -> io_errc {
        using S = std::decay_t<decltype(source)>;
        if constexpr (!is_array_v<S>) {
            return incompatible;  // a single value is never wrapped, a text never split
        } else {
            using SE = typename array_traits<S>::element;
            std::uint64_t const n = source.size();
            if (n == 0) return ok;
            if constexpr (std::is_same_v<E, SE>) {
                out = utility::array<E>(source.data(), n);
            } else if constexpr (same_representation_v<E, SE>) {
                utility::array<E> copy(n);
                std::memcpy(static_cast<void*>(copy.data()), source.data(), n * sizeof(E));
                out = std::move(copy);
            } else if constexpr (std::is_same_v<E, io_value>) {
                // Each element becomes a value of its own alternative, unconverted.
                utility::array<io_value> wrapped(n);
                for (std::uint64_t i = 0; i < n; ++i) wrapped[i] = io_value(source[i]);
                out = std::move(wrapped);
            } else {
                utility::array<E> converted(n);
                E* target = converted.data();
                for (std::uint64_t i = 0; i < n; ++i) {
                    T t{};
                    io_errc const code = convert<T>(source[i], t);
                    if (code != ok) return code;  // the block goes with 'converted'
                    if constexpr (std::is_same_v<T, E>) {
                        target[i] = std::move(t);
                    } else {
                        target[i] = static_cast<E>(t);
                    }
                }
                out = std::move(converted);
            }
            return ok;
        }
    });
}

}  // namespace conv
}  // namespace lumo::iosdk::v2::detail
