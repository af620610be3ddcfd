// Allocator, revision symbol and allocation failures of the SDK.

#include <new>

#include <lumo/iosdk/v2/utility.hpp>

// Read-only and exported; modules refer to it by name, so its value never matters, only its presence.
extern "C" {
const std::uint16_t __lumo_iosdk_library_revision_0_10 = 0;
}

namespace lumo::iosdk::v2 {

bad_alloc::~bad_alloc() = default;
const char* bad_alloc::what() const noexcept { return "bad allocation"; }

bad_array_new_length::~bad_array_new_length() = default;
const char* bad_array_new_length::what() const noexcept { return "bad array new length"; }

namespace detail {

// The process heap through the aligned operator new, so every module that goes through here shares one heap
// and one size/alignment contract.
void* iokit_allocator_base::allocate(std::size_t size, std::size_t alignment) noexcept {
    return ::operator new (size, std::align_val_t{alignment}, std::nothrow);
}

void* iokit_allocator_base::allocate(std::size_t size) noexcept { return allocate(size, 16); }

void iokit_allocator_base::deallocate(void* p, std::size_t size, std::size_t alignment) noexcept {
    if (p == nullptr) return;
    ::operator delete (p, size, std::align_val_t{alignment});
}

}  // namespace detail
}  // namespace lumo::iosdk::v2
