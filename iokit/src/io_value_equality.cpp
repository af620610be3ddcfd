// Equality of values, also across alternatives, and of timestamped values.

#include <cstring>
#include <type_traits>

#include <lumo/iosdk/v2/detail/get_as.hpp>
#include <lumo/iosdk/v2/io_data_value.hpp>
#include <lumo/iosdk/v2/io_value.hpp>

namespace lumo::iosdk::v2 {
namespace {

template <class T>
struct is_sdk_array : std::false_type {};
template <class T>
struct is_sdk_array<utility::array<T>> : std::true_type {
    using element = T;
};

template <class T>
bool same_scalar(const T& x, const T& y) {
    if constexpr (std::is_same_v<T, utility::string>) {
        return x.size() == y.size() && std::memcmp(x.c_str(), y.c_str(), x.size()) == 0;
    } else if constexpr (std::is_same_v<T, io_value>) {
        return x == y;
    } else if constexpr (std::is_floating_point_v<T>) {
        return x == y;  // IEEE: NaN unequal to itself, +0 equal to -0
    } else {
        return std::memcmp(&x, &y, sizeof(T)) == 0;
    }
}

// Same alternative type on both sides. Objects never compare equal: they have no value equality.
template <class T>
bool same_value(const T& x, const T& y) {
    if constexpr (std::is_same_v<T, std::monostate>) {
        return true;
    } else if constexpr (std::is_same_v<T, io_object> || std::is_same_v<T, utility::array<io_object>>) {
        return false;
    } else if constexpr (is_sdk_array<T>::value) {
        using E = typename is_sdk_array<T>::element;
        if (x.size() != y.size()) return false;
        if constexpr (std::is_integral_v<E> || std::is_same_v<E, io_long> || std::is_same_v<E, io_ulong>) {
            return x.size() == 0 || std::memcmp(x.data(), y.data(), x.size() * sizeof(E)) == 0;
        } else {
            for (std::uint64_t i = 0; i < x.size(); ++i)
                if (!same_scalar(x[i], y[i])) return false;
            return true;
        }
    } else {
        return same_scalar(x, y);
    }
}

// Alternatives that share one representation: the integer scalars by width, the integer arrays by element
// width. Values with identical heads are compared by storage only within one such class.
int representation(std::uint64_t index) noexcept {
    switch (index) {
        case 1:
        case 2:
        case 7:
        case 14:
            return 101;
        case 3:
        case 8:
            return 102;
        case 4:
        case 5:
        case 9:
        case 10:
            return 104;
        case 6:
        case 11:
            return 108;
        case 17:
        case 18:
        case 23:
        case 30:
            return 201;
        case 19:
        case 24:
            return 202;
        case 20:
        case 21:
        case 25:
        case 26:
            return 204;
        case 22:
        case 27:
            return 208;
        default:
            return static_cast<int>(index);
    }
}

constexpr std::size_t element_width(int representation_class) noexcept {
    return static_cast<std::size_t>(representation_class % 100);
}

}  // namespace

bool io_value::equals_same_type(const io_value& other) const noexcept {
    if (index_ >= alternative_count || other.index_ >= alternative_count) return false;
    if (index_ == other.index_) {
        return visit([&other](const auto& x) -> bool {
            using T = std::decay_t<decltype(x)>;
            return same_value(x, *other.get_if<T>());
        });
    }
    // Identical heads over different alternatives: int and long, unsigned int and unsigned long, char and
    // signed char, and their arrays. Their storage has the same width and is compared as bytes.
    const int rep = representation(index_);
    if (rep != representation(other.index_) || rep < 100) return false;
    const std::size_t width = element_width(rep);
    if (rep < 200) return std::memcmp(storage_, other.storage_, width) == 0;
    // Every utility::array has the same layout: the element pointer, then the count.
    const void* a_data;
    const void* b_data;
    std::uint64_t a_size, b_size;
    std::memcpy(&a_data, storage_, sizeof a_data);
    std::memcpy(&b_data, other.storage_, sizeof b_data);
    std::memcpy(&a_size, storage_ + sizeof(void*), sizeof a_size);
    std::memcpy(&b_size, other.storage_ + sizeof(void*), sizeof b_size);
    return a_size == b_size && (a_size == 0 || std::memcmp(a_data, b_data, a_size * width) == 0);
}

bool io_value::equals(const io_value& other) const noexcept {
    if (index_ >= alternative_count) return false;
    try {
        return visit([this, &other](const auto& x) -> bool {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                return other.type_ == io_data_type{};
            } else if constexpr (std::is_same_v<T, io_object> || std::is_same_v<T, utility::array<io_object>>) {
                return false;
            } else if constexpr (std::is_same_v<T, utility::array<io_value>>) {
                if (!other.is_array()) return false;
                io_error error;
                const auto converted = detail::get_as<utility::array<io_value>>(other, error);
                return error.code() == 0 && same_value(x, converted);
            } else {
                // The data type of this alternative's row, not whatever head the value carries.
                const io_data_type row{detail::io_value_heads[index_].type, 0,
                                       detail::io_value_heads[index_].array_type, 0};
                if (!other.converts_to(row)) return false;
                io_error error;
                const T converted = detail::get_as<T>(other, error);
                return error.code() == 0 && same_value(x, converted);
            }
        });
    } catch (...) {
        return false;  // equality never fails
    }
}

bool io_value::operator==(const io_value& other) const noexcept {
    if (type_ == other.type_) return equals_same_type(other);
    return equals(other) || other.equals(*this);
}

bool io_value::operator!=(const io_value& other) const noexcept { return !(*this == other); }

bool operator==(const io_data_value& a, const io_data_value& b) noexcept {
    return a.timestamp() == b.timestamp() && a.value() == b.value();
}
bool operator!=(const io_data_value& a, const io_data_value& b) noexcept { return !(a == b); }
bool operator==(const io_data_value& a, const io_value& b) noexcept { return a.value() == b; }
bool operator!=(const io_data_value& a, const io_value& b) noexcept { return !(a == b); }
bool operator==(const io_value& a, const io_data_value& b) noexcept { return a == b.value(); }
bool operator!=(const io_value& a, const io_data_value& b) noexcept { return !(a == b); }

}  // namespace lumo::iosdk::v2
