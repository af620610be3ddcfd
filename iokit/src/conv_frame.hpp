// The frame shared by every exported conversion: the error is reset first,
// a failing rule leaves its code, any exception becomes an io_error, and a
// failure always returns the target's zero value. Internal to the library.
#pragma once

#include <lumo/iosdk/v2/io_value.hpp>

#include "conv_rules.hpp"

namespace lumo::iosdk::v2 {
namespace detail::conv {
struct block_owner_tag {};
}  // namespace detail::conv

namespace utility {

// Arrays befriend every array specialisation; this one lets the conversions hand a block they filled
// themselves to an array, so numeric results are written once instead of zero-filled and then written.
template <>
class array<detail::conv::block_owner_tag> {
public:
    // T must be trivially copyable and data a block of exactly size elements from the SDK allocator.
    template <class T>
    static array<T> adopt(T* data, std::uint64_t size) noexcept {
        static_assert(std::is_trivially_copyable_v<T>);
        array<T> a;
        a.data_ = data;
        a.size_ = size;
        return a;
    }
};

}  // namespace utility
}  // namespace lumo::iosdk::v2

namespace lumo::iosdk::v2::detail {
namespace conv LUMO_IOSDK_CONV_INTERNAL {

// An uninitialised block for n trivially copyable elements; released unless handed to an array.
template <class E>
class fresh_block {
public:
    explicit fresh_block(std::uint64_t n)
        : bytes_(utility::array<E>::block_size(n)), n_(n), data_(static_cast<E*>(allocate_or_throw(bytes_))) {}
    fresh_block(const fresh_block&) = delete;
    fresh_block& operator=(const fresh_block&) = delete;
    ~fresh_block() { release_block(data_, bytes_); }

    E* data() noexcept { return data_; }
    utility::array<E> release() noexcept {
        return utility::array<block_owner_tag>::adopt(std::exchange(data_, nullptr), n_);
    }

private:
    std::uint64_t bytes_;
    std::uint64_t n_;
    E* data_;
};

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
            if constexpr (same_representation_v<E, SE> && std::is_trivially_copyable_v<E>) {
                fresh_block<E> block(n);
                std::memcpy(static_cast<void*>(block.data()), source.data(), n * sizeof(E));
                out = block.release();
            } else if constexpr (std::is_same_v<E, SE>) {
                out = utility::array<E>(source.data(), n);  // texts and values
            } else if constexpr (std::is_same_v<E, io_value>) {
                // Each element becomes a value of its own alternative, unconverted.
                utility::array<io_value> wrapped(n);
                for (std::uint64_t i = 0; i < n; ++i) wrapped[i] = io_value(source[i]);
                out = std::move(wrapped);
            } else if constexpr (std::is_trivially_copyable_v<E>) {
                fresh_block<E> block(n);
                E* target = block.data();
                for (std::uint64_t i = 0; i < n; ++i) {
                    T t{};
                    io_errc const code = convert<T>(source[i], t);
                    if (code != ok) return code;  // the block is released with 'block'
                    target[i] = static_cast<E>(t);
                }
                out = block.release();
            } else {
                utility::array<E> converted(n);  // texts
                for (std::uint64_t i = 0; i < n; ++i) {
                    io_errc const code = convert<T>(source[i], converted[i]);
                    if (code != ok) return code;
                }
                out = std::move(converted);
            }
            return ok;
        }
    });
}

}  // namespace LUMO_IOSDK_CONV_INTERNAL
}  // namespace lumo::iosdk::v2::detail
