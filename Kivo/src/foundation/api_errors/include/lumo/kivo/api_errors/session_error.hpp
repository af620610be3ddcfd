#pragma once

// Error codes of the session commands ("lumo:kivo:api:session").

#include <system_error>

#include <lumo/utils/error_category.hpp>

namespace lumo::kivo::api {

class session_error_category_type final : public utils::table_error_category {
public:
    session_error_category_type() noexcept;
};

const std::error_category& session_error_category() noexcept;
// Value 1 "unknown session id", the one code the session commands raise.
std::error_code make_session_error_code() noexcept;

}  // namespace lumo::kivo::api
