// Exported conversions of a value to the scalar targets.

#include <lumo/iosdk/v2/io_value.hpp>

#include "conv_frame.hpp"

namespace lumo::iosdk::v2::detail {
namespace {

template <class E>
E scalar_export(const io_value& value, io_error& error) noexcept {
    return conv::guarded<E>(error, [&value](E& out) { return conv::scalar_rule(value, out); });
}

}  // namespace

template <>
bool get_as<bool>(const io_value& v, io_error& e) {
    return scalar_export<bool>(v, e);
}
template <>
char get_as<char>(const io_value& v, io_error& e) {
    return scalar_export<char>(v, e);
}
template <>
signed char get_as<signed char>(const io_value& v, io_error& e) {
    return scalar_export<signed char>(v, e);
}
template <>
unsigned char get_as<unsigned char>(const io_value& v, io_error& e) {
    return scalar_export<unsigned char>(v, e);
}
template <>
short get_as<short>(const io_value& v, io_error& e) {
    return scalar_export<short>(v, e);
}
template <>
unsigned short get_as<unsigned short>(const io_value& v, io_error& e) {
    return scalar_export<unsigned short>(v, e);
}
template <>
int get_as<int>(const io_value& v, io_error& e) {
    return scalar_export<int>(v, e);
}
template <>
unsigned int get_as<unsigned int>(const io_value& v, io_error& e) {
    return scalar_export<unsigned int>(v, e);
}
template <>
io_long get_as<io_long>(const io_value& v, io_error& e) {
    return scalar_export<io_long>(v, e);
}
template <>
io_ulong get_as<io_ulong>(const io_value& v, io_error& e) {
    return scalar_export<io_ulong>(v, e);
}
template <>
long long get_as<long long>(const io_value& v, io_error& e) {
    return scalar_export<long long>(v, e);
}
template <>
unsigned long long get_as<unsigned long long>(const io_value& v, io_error& e) {
    return scalar_export<unsigned long long>(v, e);
}
template <>
float get_as<float>(const io_value& v, io_error& e) {
    return scalar_export<float>(v, e);
}
template <>
double get_as<double>(const io_value& v, io_error& e) {
    return scalar_export<double>(v, e);
}
template <>
long double get_as<long double>(const io_value& v, io_error& e) {
    return scalar_export<long double>(v, e);
}
template <>
utility::string get_as<utility::string>(const io_value& v, io_error& e) {
    return scalar_export<utility::string>(v, e);
}

}  // namespace lumo::iosdk::v2::detail
