#include "tagging_allocator.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>

namespace {

constexpr std::uint32_t magic = 0x10C0FFEEu;

struct header {
    void* base;
    std::uint32_t magic;
    std::uint32_t alignment;
    std::uint64_t size;
    std::uint64_t reserved;
};
static_assert(sizeof(header) == 32);

std::atomic<std::int64_t> g_outstanding{0};
std::atomic<int> g_fail{0};
tagging_allocator::event g_last_alloc{};
tagging_allocator::event g_last_release{};

[[noreturn]] void fail(const char* what, const void* p, std::size_t size, std::size_t alignment) {
    std::fprintf(stderr, "tagging allocator: %s (pointer %p, size %zu, alignment %zu)\n", what, p, size, alignment);
    std::abort();
}

void* tagged_allocate(std::size_t size, std::size_t alignment) noexcept {
    if (g_fail.load() > 0 && g_fail.fetch_sub(1) == 1) return nullptr;
    if (alignment < 16) alignment = 16;
    void* base = std::malloc(size + sizeof(header) + alignment);
    if (!base) return nullptr;
    auto raw = reinterpret_cast<std::uintptr_t>(base) + sizeof(header);
    raw = (raw + alignment - 1) & ~(static_cast<std::uintptr_t>(alignment) - 1);
    auto* h = reinterpret_cast<header*>(raw) - 1;
    h->base = base;
    h->magic = magic;
    h->alignment = static_cast<std::uint32_t>(alignment);
    h->size = size;
    g_outstanding.fetch_add(1);
    g_last_alloc = {size, alignment, reinterpret_cast<void*>(raw)};
    return reinterpret_cast<void*>(raw);
}

header* tag_of(void* p, std::size_t alignment) {
    auto* h = static_cast<header*>(p) - 1;
    if (h->magic != magic) fail("release of a block that this allocator did not hand out", p, 0, alignment);
    const std::size_t expected = alignment < 16 ? 16 : alignment;
    if (h->alignment != expected) fail("release with another alignment than the allocation", p, h->size, alignment);
    return h;
}

void tagged_release(void* p, header* h) noexcept {
    g_last_release = {static_cast<std::size_t>(h->size), h->alignment, p};
    h->magic = 0;
    g_outstanding.fetch_sub(1);
    std::free(h->base);
}

}  // namespace

namespace tagging_allocator {
std::int64_t outstanding() noexcept { return g_outstanding.load(); }
event last_allocation() noexcept { return g_last_alloc; }
event last_release() noexcept { return g_last_release; }
void reset_last() noexcept {
    g_last_alloc = {};
    g_last_release = {};
}
void fail_nth_allocation(int n) noexcept { g_fail.store(n); }
}  // namespace tagging_allocator

// Exported so that the SDK library and the peer module bind to these definitions.
#define TAGGING_EXPORT __attribute__((visibility("default")))

TAGGING_EXPORT void* operator new(std::size_t size, std::align_val_t alignment) {
    void* p = tagged_allocate(size, static_cast<std::size_t>(alignment));
    if (!p) throw std::bad_alloc();
    return p;
}

TAGGING_EXPORT void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return tagged_allocate(size, static_cast<std::size_t>(alignment));
}

TAGGING_EXPORT void operator delete(void* p, std::align_val_t alignment) noexcept {
    if (!p) return;
    tagged_release(p, tag_of(p, static_cast<std::size_t>(alignment)));
}

TAGGING_EXPORT void operator delete(void* p, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    if (!p) return;
    tagged_release(p, tag_of(p, static_cast<std::size_t>(alignment)));
}

TAGGING_EXPORT void operator delete(void* p, std::size_t size, std::align_val_t alignment) noexcept {
    if (!p) return;
    header* h = tag_of(p, static_cast<std::size_t>(alignment));
    if (h->size != size)
        fail("release with another size than the allocation", p, size, static_cast<std::size_t>(alignment));
    tagged_release(p, h);
}
