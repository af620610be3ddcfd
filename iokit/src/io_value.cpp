// Construction, copying and moving of values.

#include <cstring>
#include <type_traits>
#include <utility>

#include <lumo/iosdk/v2/io_value.hpp>

namespace lumo::iosdk::v2 {

io_value::io_value(const char* text) { p_emplace<15>(text, static_cast<std::uint64_t>(text ? std::strlen(text) : 0)); }

io_value::io_value(const char* text, std::uint64_t size) { p_emplace<15>(text, size); }

void io_value::p_copy_from(const io_value& other) {
    other.visit([this](const auto& alternative) {
        using type = std::decay_t<decltype(alternative)>;
        p_emplace<index_of<type>>(alternative);
    });
    type_ = other.type_;
}

void io_value::p_take_from(io_value& other) noexcept {
    if (other.index_ < alternative_count) {
        other.visit([this](auto& alternative) {
            using type = std::decay_t<decltype(alternative)>;
            p_emplace<index_of<type>>(std::move(alternative));
        });
        type_ = other.type_;
    }
    other.p_destroy_storage();
}

io_value::io_value(const io_value& other) { p_copy_from(other); }

io_value::io_value(io_value&& other) noexcept { p_take_from(other); }

// The new value is built completely before the old one goes, as std::variant does: a failed copy leaves the
// target as it was, and a source that the target itself owns (an element of its own array, a member of its own
// object) is read before the storage holding it is freed.
io_value& io_value::operator=(const io_value& other) {
    if (this == &other) return *this;
    io_value fresh(other);
    p_destroy_storage();
    p_take_from(fresh);
    return *this;
}

io_value& io_value::operator=(io_value&& other) noexcept {
    if (this == &other) return *this;
    io_value taken(std::move(other));
    p_destroy_storage();
    p_take_from(taken);
    return *this;
}

io_value& io_value::assign(const io_value& other) { return *this = other; }

io_value& io_value::assign(io_value&& other) noexcept { return *this = std::move(other); }

std::uint32_t io_value::p_basic_type() const noexcept { return p_basic_type(type_); }

std::uint32_t io_value::p_basic_type(const io_data_type& type) noexcept {
    return type.array_type == io_data_type::scalar ? type.type : (type.type | 0x80000000u);
}

}  // namespace lumo::iosdk::v2
