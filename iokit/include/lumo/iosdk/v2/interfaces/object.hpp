#pragma once

// Base of every reference-counted object that crosses a module boundary by pointer. The object is destroyed
// by the code of the module that created it when its last reference goes, so no module frees another
// module's memory.

#include <atomic>
#include <compare>
#include <cstdint>
#include <utility>

#include <lumo/iosdk/v2/detail/revision.hpp>

namespace lumo::iosdk::v2 {
namespace interfaces {

class object {
public:
    object(const object&) = delete;
    object& operator=(const object&) = delete;

    // Adds one reference; returns the new count.
    virtual std::int64_t add_ref() noexcept = 0;
    // Drops one reference; returns the new count and destroys the object when it reaches 0.
    virtual std::int64_t release() noexcept = 0;

protected:
    object() noexcept = default;
    // Only release destroys an object.
    virtual ~object() = default;
};

}  // namespace interfaces

// Implements the counting of an interface. The creator owns the first reference.
template <class Interface>
class make_object_implementation : public Interface {
public:
    template <class... Args>
    explicit make_object_implementation(Args&&... args) : Interface(std::forward<Args>(args)...) {}

    std::int64_t add_ref() noexcept override { return count_.fetch_add(1, std::memory_order_seq_cst) + 1; }

    std::int64_t release() noexcept override {
        const std::int64_t old = count_.fetch_add(-1, std::memory_order_seq_cst);
        if (old == 1) {
            delete this;
            return 0;
        }
        return old - 1;
    }

protected:
    ~make_object_implementation() override = default;

private:
    std::atomic<std::int64_t> count_{1};
};

// Packed version: major in bits 48-63, minor 32-47, patch 16-31, build 0-15.
class io_version {
public:
    constexpr io_version() noexcept = default;
    constexpr explicit io_version(std::uint64_t packed) noexcept : value_(packed) {}
    constexpr io_version(std::uint16_t major, std::uint16_t minor, std::uint16_t patch, std::uint16_t build) noexcept
        : value_((std::uint64_t{major} << 48) | (std::uint64_t{minor} << 32) | (std::uint64_t{patch} << 16) |
                 std::uint64_t{build}) {}

    constexpr std::uint64_t value() const noexcept { return value_; }
    constexpr std::uint16_t major_number() const noexcept { return static_cast<std::uint16_t>(value_ >> 48); }
    constexpr std::uint16_t minor_number() const noexcept { return static_cast<std::uint16_t>(value_ >> 32); }
    constexpr std::uint16_t patch_number() const noexcept { return static_cast<std::uint16_t>(value_ >> 16); }
    constexpr std::uint16_t build_number() const noexcept { return static_cast<std::uint16_t>(value_); }

    friend constexpr bool operator==(io_version a, io_version b) noexcept { return a.value_ == b.value_; }
    friend constexpr auto operator<=>(io_version a, io_version b) noexcept { return a.value_ <=> b.value_; }

private:
    std::uint64_t value_ = 0;
};

static_assert(sizeof(io_version) == 8);

}  // namespace lumo::iosdk::v2
