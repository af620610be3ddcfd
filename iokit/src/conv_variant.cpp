// Convertibility of a value to a declared data type, and conversion to it.

#include <lumo/iosdk/v2/io_value.hpp>

#include "conv_frame.hpp"

namespace lumo::iosdk::v2 {
namespace {

template <class T>
struct type_tag {
    using type = T;
};

// Calls f with the canonical target of a basic type from boolean to string;
// returns false for every other basic type.
template <class F>
bool with_target(std::uint32_t basic_type, F&& f) {
    switch (basic_type) {
        case io_data_type::boolean:
            f(type_tag<bool>{});
            return true;
        case io_data_type::u8:
            f(type_tag<unsigned char>{});
            return true;
        case io_data_type::u16:
            f(type_tag<unsigned short>{});
            return true;
        case io_data_type::u32:
            f(type_tag<unsigned int>{});
            return true;
        case io_data_type::u64:
            f(type_tag<unsigned long long>{});
            return true;
        case io_data_type::i8:
            f(type_tag<signed char>{});
            return true;
        case io_data_type::i16:
            f(type_tag<short>{});
            return true;
        case io_data_type::i32:
            f(type_tag<int>{});
            return true;
        case io_data_type::i64:
            f(type_tag<long long>{});
            return true;
        case io_data_type::float_:
            f(type_tag<float>{});
            return true;
        case io_data_type::double_:
            f(type_tag<double>{});
            return true;
        case io_data_type::string:
            f(type_tag<utility::string>{});
            return true;
        default:
            return false;
    }
}

}  // namespace

bool io_value::converts_to(const io_data_type& type) const noexcept {
    if (type_ == type) return true;
    if (index_ >= alternative_count) return false;
    bool const to_array = type.array_type != io_data_type::scalar;
    bool answer = false;
    with_target(type.type, [&](auto tag) {
        using T = typename decltype(tag)::type;
        if (!to_array) {
            answer = detail::conv::passes<T>(*this);
            return;
        }
        answer = visit([](const auto& source) noexcept {
            using S = std::decay_t<decltype(source)>;
            if constexpr (!detail::conv::is_array_v<S>) {
                return false;  // a single value, even a text, is never an array
            } else {
                for (const auto& element : source)
                    if (!detail::conv::passes<T>(element)) return false;
                return true;
            }
        });
    });
    return answer;
}

io_value io_value::to_variant(const io_data_type& type, io_error& error) const {
    error.clear();
    try {
        if (type_ == type) return *this;
        bool const to_array = type.array_type != io_data_type::scalar;
        if (!to_array && type.type == io_data_type::empty) return io_value();
        io_value result;
        bool const known = with_target(type.type, [&](auto tag) {
            using T = typename decltype(tag)::type;
            // The exported conversions report into 'error'; their zero value is
            // kept with the requested head when they fail.
            if (to_array) {
                result = io_value(detail::get_as<utility::array<T>>(*this, error));
            } else {
                result = io_value(detail::get_as<T>(*this, error));
            }
        });
        if (!known) error = make_io_error(io_errc::incompatible_type);
        return result;
    } catch (...) {
        error = make_io_error(io_errc::unhandled_exception);
    }
    return io_value();
}

io_value io_value::to_variant(const io_data_type& type) const {
    io_error ignored;
    return to_variant(type, ignored);
}

}  // namespace lumo::iosdk::v2
