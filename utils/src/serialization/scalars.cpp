#include <cmath>
#include <limits>
#include <stdexcept>

#include <lumo/utils/serialization/reader.hpp>
#include <lumo/utils/serialization/writer.hpp>

namespace lumo::serialization {

namespace {

// Integers beyond 2^53 would silently lose bits as doubles.
constexpr std::uint64_t exact_double_limit = std::uint64_t{1} << 53;

read_status read_number(const json& j, double& target) {
    if (const auto* d = j.get_ptr<const json::number_float_t*>()) {
        if (!std::isfinite(*d)) return read_status::out_of_range(expected_names::number);
        target = *d;
        return {};
    }
    if (const auto* u = j.get_ptr<const json::number_unsigned_t*>()) {
        if (*u >= exact_double_limit) return read_status::out_of_range(expected_names::number);
        target = static_cast<double>(*u);
        return {};
    }
    if (const auto* s = j.get_ptr<const json::number_integer_t*>()) {
        const std::uint64_t magnitude =
            *s < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(*s) : static_cast<std::uint64_t>(*s);
        if (magnitude >= exact_double_limit) return read_status::out_of_range(expected_names::number);
        target = static_cast<double>(*s);
        return {};
    }
    return read_status::invalid_type(expected_names::number);
}

}  // namespace

read_status deserialize(const json& j, std::string& target, deserialization_context&) {
    const auto* s = j.get_ptr<const json::string_t*>();
    if (!s) return read_status::invalid_type(expected_names::string);
    target = *s;
    return {};
}

read_status deserialize(const json& j, bool& target, deserialization_context&) {
    const auto* b = j.get_ptr<const json::boolean_t*>();
    if (!b) return read_status::invalid_type(expected_names::boolean);
    target = *b;
    return {};
}

read_status deserialize(const json& j, double& target, deserialization_context&) { return read_number(j, target); }

read_status deserialize(const json& j, float& target, deserialization_context&) {
    double value = 0;
    const auto status = read_number(j, value);
    if (!status) return status;
    if (std::fabs(value) > static_cast<double>(std::numeric_limits<float>::max()))
        return read_status::out_of_range(expected_names::number);
    target = static_cast<float>(value);
    return {};
}

read_status deserialize(const json& j, std::nullptr_t& target, deserialization_context&) {
    if (!j.is_null()) return read_status::invalid_type(expected_names::null);
    target = nullptr;
    return {};
}

read_status deserialize(const json& j, std::monostate&, deserialization_context&) {
    if (!j.is_null()) return read_status::invalid_type(expected_names::null);
    return {};
}

read_status deserialize(const json& j, std::filesystem::path& target, deserialization_context&) {
    const auto* s = j.get_ptr<const json::string_t*>();
    if (!s) return read_status::invalid_type(expected_names::string);
    target = std::filesystem::path(*s);
    return {};
}

read_status deserialize(const json& j, lumo::guid& target, deserialization_context&) {
    const auto* s = j.get_ptr<const json::string_t*>();
    if (!s) return read_status::invalid_type(expected_names::string);
    try {
        target = lumo::guid::parse(*s);
    } catch (const std::invalid_argument&) {
        return read_status::invalid_value();
    }
    return {};
}

read_status deserialize(const json& j, json& target, deserialization_context&) {
    target = j;
    return {};
}

void to_json(json& j, const std::string& value) { j = value; }
void to_json(json& j, std::string_view value) { j = json::string_t(value); }
void to_json(json& j, const char* value) { j = json::string_t(value ? value : ""); }
void to_json(json& j, bool value) { j = value; }
void to_json(json& j, double value) { j = value; }
void to_json(json& j, float value) { j = static_cast<double>(value); }
void to_json(json& j, std::nullptr_t) { j = nullptr; }
void to_json(json& j, std::monostate) { j = nullptr; }
void to_json(json& j, const std::filesystem::path& value) { j = value.string(); }
void to_json(json& j, const lumo::guid& value) { j = value.to_string(); }
void to_json(json& j, const json& value) { j = value; }

}  // namespace lumo::serialization
