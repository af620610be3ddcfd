#pragma once

// A process-wide replacement of the aligned operator new/delete family that tags every block with its size
// and alignment. The SDK allocator sits on that family, so every SDK block passes through here; a release
// whose size or alignment differs from the allocation, or of a block that was not allocated here, aborts.

#include <cstddef>
#include <cstdint>

namespace tagging_allocator {

struct event {
    std::size_t size;
    std::size_t alignment;
    const void* pointer;
};

// Blocks allocated and not yet released.
std::int64_t outstanding() noexcept;
// The most recent allocation (size 0 / alignment 0 when there was none since reset_last()).
event last_allocation() noexcept;
event last_release() noexcept;
void reset_last() noexcept;
// Makes the n-th aligned allocation from now fail (null from the nothrow form); 0 cancels.
void fail_nth_allocation(int n) noexcept;

}  // namespace tagging_allocator
