// Exported conversions of a value to arrays: every element converts by the
// scalar rules, all or nothing.

#include <lumo/iosdk/v2/io_value.hpp>

#include "conv_frame.hpp"

namespace lumo::iosdk::v2::detail {
namespace {

template <class E>
utility::array<E> array_export(const io_value& value, io_error& error) noexcept {
    return conv::guarded<utility::array<E>>(error,
                                            [&value](utility::array<E>& out) { return conv::array_rule(value, out); });
}

}  // namespace

#define LUMO_IOSDK_ARRAY_EXPORT(E)                                                        \
    template <>                                                                           \
    utility::array<E> get_as<utility::array<E>>(const io_value& value, io_error& error) { \
        return array_export<E>(value, error);                                             \
    }

LUMO_IOSDK_ARRAY_EXPORT(bool)
LUMO_IOSDK_ARRAY_EXPORT(char)
LUMO_IOSDK_ARRAY_EXPORT(signed char)
LUMO_IOSDK_ARRAY_EXPORT(unsigned char)
LUMO_IOSDK_ARRAY_EXPORT(short)
LUMO_IOSDK_ARRAY_EXPORT(unsigned short)
LUMO_IOSDK_ARRAY_EXPORT(int)
LUMO_IOSDK_ARRAY_EXPORT(unsigned int)
LUMO_IOSDK_ARRAY_EXPORT(io_long)
LUMO_IOSDK_ARRAY_EXPORT(io_ulong)
LUMO_IOSDK_ARRAY_EXPORT(long long)
LUMO_IOSDK_ARRAY_EXPORT(unsigned long long)
LUMO_IOSDK_ARRAY_EXPORT(float)
LUMO_IOSDK_ARRAY_EXPORT(double)
LUMO_IOSDK_ARRAY_EXPORT(long double)
LUMO_IOSDK_ARRAY_EXPORT(utility::string)
LUMO_IOSDK_ARRAY_EXPORT(io_value)
LUMO_IOSDK_ARRAY_EXPORT(long)
LUMO_IOSDK_ARRAY_EXPORT(unsigned long)

#undef LUMO_IOSDK_ARRAY_EXPORT

}  // namespace lumo::iosdk::v2::detail
