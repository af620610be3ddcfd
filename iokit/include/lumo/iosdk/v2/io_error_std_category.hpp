#pragma once

// Lets an io_error carry a code of one of the server's std::error_category enumerations: the adapter has the
// enumeration category's name, and its text of a code is that category's message copied into SDK memory.
// Header-only: each module that reports such codes gets its own adapter instance.

#include <cstdint>
#include <string>
#include <system_error>
#include <type_traits>

#include <lumo/iosdk/v2/io_error.hpp>

namespace lumo::iosdk::v2 {

template <class Enum>
class io_error_std_category_type final : public io_error_category {
public:
    static_assert(std::is_error_code_enum_v<Enum>, "the enumeration needs an error category");

    const char* name() const noexcept override { return std_category().name(); }
    utility::string message(std::int32_t code) const noexcept override {
        try {
            const std::string text = std_category().message(code);
            return utility::string(text.data(), text.size());
        } catch (...) {
            return {};
        }
    }

    static const std::error_category& std_category() noexcept { return make_error_code(Enum{}).category(); }
};

template <class Enum>
const io_error_category& io_error_std_category() noexcept {
    static const io_error_std_category_type<Enum> category;
    return category;
}

// An io_error holding the enumeration's code in its adapter category.
template <class Enum>
io_error make_std_io_error(Enum code) noexcept {
    return io_error(static_cast<std::int32_t>(code), io_error_std_category<Enum>());
}

}  // namespace lumo::iosdk::v2
