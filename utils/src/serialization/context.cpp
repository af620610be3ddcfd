#include <lumo/utils/serialization/context.hpp>

#include <lumo/utils/serialization/describe.hpp>

namespace lumo::serialization {

std::string_view to_string(error_reason reason) noexcept {
    for (const auto& row : enum_description_of<error_reason>.rows)
        if (row.value == reason) return row.name;
    return "unknown";
}

void deserialization_context::push_error(error_reason reason, const std::type_info& type, std::string_view expected,
                                         std::string_view given, std::exception_ptr exception) {
    frames_.emplace_front(error_frame{reason, std::monostate{}, &type, expected, given, std::move(exception)});
}

void deserialization_context::push_result_error(read_status status, const std::type_info& type, std::string_view given,
                                                std::exception_ptr exception) {
    push_error(status.reason, type, status.expected, given, std::move(exception));
}

void deserialization_context::push_member_error(error_reason reason, std::string member, const std::type_info& type,
                                                std::string_view expected, std::string_view given,
                                                std::exception_ptr exception) {
    frames_.emplace_front(error_frame{reason, std::move(member), &type, expected, given, std::move(exception)});
}

void deserialization_context::push_member_result_error(read_status status, std::string member,
                                                       const std::type_info& type, std::string_view given,
                                                       std::exception_ptr exception) {
    push_member_error(status.reason, std::move(member), type, status.expected, given, std::move(exception));
}

void deserialization_context::push_index_error(error_reason reason, std::size_t index, const std::type_info& type,
                                               std::string_view expected, std::string_view given,
                                               std::exception_ptr exception) {
    frames_.emplace_front(error_frame{reason, index, &type, expected, given, std::move(exception)});
}

void deserialization_context::push_alternatives_error(std::vector<deserialization_context> alternatives) {
    frames_.emplace_front(std::move(alternatives));
}

exception::~exception() = default;

serialization_error::serialization_error(const std::type_info& enum_type)
    : exception("invalid enum value"), type_(&enum_type) {}
serialization_error::~serialization_error() = default;

deserialization_error::deserialization_error(const std::type_info& enum_type)
    : exception("no enum representation of string"), type_(&enum_type) {}
deserialization_error::~deserialization_error() = default;

exception_with_context::~exception_with_context() = default;

const char* exception_with_context::what() const noexcept { return "Unknown exception"; }

}  // namespace lumo::serialization
