#pragma once

// Error codes of certificate operations and their "cert" category.

#include <cstdint>

#include <lumo/iosdk/v2/export.hpp>
#include <lumo/iosdk/v2/io_error.hpp>
#include <lumo/iosdk/v2/utility.hpp>

namespace lumo::iosdk::v2::cert {

enum class errc : std::int32_t {
    no_error = 0,
    not_found = 1,
    already_exists = 2,
    entity_too_large = 3,
    not_a_certificate = 4,
    not_a_private_key = 5,
    fingerprint_error = 6,
    underlying_error = 7,
};

class certificate_io_error_category_type;

// The single "cert" category; an error belongs to it exactly when its category is this object.
LUMO_IOSDK_API const certificate_io_error_category_type& certificate_io_error_category() noexcept;

class LUMO_IOSDK_API certificate_io_error_category_type : public io_error_category {
public:
    ~certificate_io_error_category_type() override;
    const char* name() const noexcept override;
    // "(unknown error)" for any code outside the table.
    utility::string message(std::int32_t code) const noexcept override;

private:
    certificate_io_error_category_type() noexcept = default;
    friend const certificate_io_error_category_type& certificate_io_error_category() noexcept;
};

LUMO_IOSDK_API io_error make_io_error(errc code) noexcept;

}  // namespace lumo::iosdk::v2::cert
