#pragma once

// Memory and containers shared by every module of the SDK.
//
// Objects built from these headers routinely cross module boundaries: a plug-in fills a value that the
// server destroys, the library hands out arrays that header code in the caller releases. Every block is
// therefore obtained from and returned to the library's allocator, never the caller's heap.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <new>
#include <string_view>
#include <type_traits>
#include <utility>

#include <lumo/iosdk/v2/detail/revision.hpp>
#include <lumo/iosdk/v2/export.hpp>

namespace lumo::iosdk::v2 {

// Allocation failures carry the texts the system reports everywhere, whatever the standard library says.
class LUMO_IOSDK_API bad_alloc : public std::bad_alloc {
public:
    bad_alloc() noexcept = default;
    ~bad_alloc() override;
    const char* what() const noexcept override;
};

class LUMO_IOSDK_API bad_array_new_length : public std::bad_array_new_length {
public:
    bad_array_new_length() noexcept = default;
    ~bad_array_new_length() override;
    const char* what() const noexcept override;
};

namespace detail {

[[noreturn]] inline void throw_bad_alloc() { throw ::lumo::iosdk::v2::bad_alloc(); }
[[noreturn]] inline void throw_bad_array_new_length() { throw ::lumo::iosdk::v2::bad_array_new_length(); }

// Blocks of 4096 bytes or more are 32-aligned, smaller ones 16-aligned; the same alignment is passed again
// when the block is released.
constexpr std::size_t alignment_for(std::size_t size) noexcept { return size >= 4096 ? 32 : 16; }

struct LUMO_IOSDK_API iokit_allocator_base {
    // Returns null when no memory can be obtained; never throws.
    static void* allocate(std::size_t size, std::size_t alignment) noexcept;
    static void* allocate(std::size_t size) noexcept;
    // Null is accepted and does nothing.
    static void deallocate(void* p, std::size_t size, std::size_t alignment) noexcept;
};

// Allocates with the alignment rule or throws the system's allocation failure.
inline void* allocate_or_throw(std::size_t size) {
    void* p = iokit_allocator_base::allocate(size, alignment_for(size));
    if (p == nullptr) throw_bad_alloc();
    return p;
}

inline void release_block(void* p, std::size_t size) noexcept {
    iokit_allocator_base::deallocate(p, size, alignment_for(size));
}

}  // namespace detail

namespace utility {

class string;

// Non-owning view of 8-bit text, not necessarily NUL-terminated.
class string_view {
public:
    constexpr string_view() noexcept = default;
    constexpr string_view(const char* data, std::uint64_t size) noexcept : data_(data), size_(size) {}
    constexpr string_view(const char* text) noexcept
        : data_(text), size_(text ? std::char_traits<char>::length(text) : 0) {}
    constexpr string_view(std::string_view v) noexcept : data_(v.data()), size_(v.size()) {}
    inline string_view(const string& s) noexcept;

    constexpr const char* data() const noexcept { return data_; }
    constexpr std::uint64_t size() const noexcept { return size_; }
    constexpr bool empty() const noexcept { return size_ == 0; }
    constexpr const char* begin() const noexcept { return data_; }
    constexpr const char* end() const noexcept { return data_ + size_; }
    constexpr char operator[](std::uint64_t i) const noexcept { return data_[i]; }
    constexpr std::string_view view() const noexcept { return {data_, static_cast<std::size_t>(size_)}; }
    constexpr operator std::string_view() const noexcept { return view(); }

    friend constexpr bool operator==(string_view a, string_view b) noexcept { return a.view() == b.view(); }

private:
    const char* data_ = nullptr;
    std::uint64_t size_ = 0;
};

// Owning text with no spare capacity: the buffer is exactly size + 1 bytes with a NUL at [size].
class string {
public:
    string() noexcept = default;
    string(const char* text, std::uint64_t length) { p_construct(text, length); }
    explicit string(const char* text) { p_construct(text, text ? std::char_traits<char>::length(text) : 0); }
    explicit string(string_view v) { p_construct(v.data(), v.size()); }
    explicit string(std::string_view v) { p_construct(v.data(), v.size()); }
    string(const string& other) { assign(other.c_str(), other.size_); }
    string(string&& other) noexcept : size_(other.size_), data_(other.data_) {
        other.size_ = 0;
        other.data_ = nullptr;
    }
    ~string() { detail::release_block(data_, size_ + 1); }

    string& operator=(const string& other) {
        if (this != &other) assign(other.c_str(), other.size_);
        return *this;
    }
    string& operator=(string&& other) noexcept {
        if (this != &other) {
            detail::release_block(data_, size_ + 1);
            size_ = other.size_;
            data_ = other.data_;
            other.size_ = 0;
            other.data_ = nullptr;
        }
        return *this;
    }
    string& operator=(string_view v) {
        assign(v.data(), v.size());
        return *this;
    }

    // Allocates before releasing, so a failed assignment keeps the previous text.
    void assign(const char* text, std::uint64_t length) {
        if (length == 0) {
            detail::release_block(data_, size_ + 1);
            data_ = nullptr;
            size_ = 0;
            return;
        }
        if (length == size_) {
            std::memmove(data_, text, length);
            return;
        }
        if (length + 1 == 0) detail::throw_bad_array_new_length();
        char* fresh = static_cast<char*>(detail::allocate_or_throw(length + 1));
        std::memcpy(fresh, text, length);
        fresh[length] = '\0';
        detail::release_block(data_, size_ + 1);
        data_ = fresh;
        size_ = length;
    }

    std::uint64_t size() const noexcept { return size_; }
    std::uint64_t length() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    // Never null: an empty string without a buffer reads as an empty text.
    const char* c_str() const noexcept { return data_ ? data_ : ""; }
    const char* data() const noexcept { return c_str(); }
    // The raw buffer pointer, null when the string owns no buffer.
    const char* buffer() const noexcept { return data_; }
    char* buffer() noexcept { return data_; }
    const char* begin() const noexcept { return c_str(); }
    const char* end() const noexcept { return c_str() + size_; }
    char operator[](std::uint64_t i) const noexcept { return data_[i]; }
    std::string_view view() const noexcept { return {c_str(), static_cast<std::size_t>(size_)}; }
    operator std::string_view() const noexcept { return view(); }

    friend bool operator==(const string& a, const string& b) noexcept { return a.view() == b.view(); }
    friend bool operator==(const string& a, std::string_view b) noexcept { return a.view() == b; }
    friend bool operator==(const string& a, const char* b) noexcept { return a.view() == std::string_view(b); }

private:
    void p_construct(const char* text, std::uint64_t length) {
        if (length + 1 == 0) detail::throw_bad_array_new_length();
        char* fresh = static_cast<char*>(detail::allocate_or_throw(length + 1));
        if (length != 0) std::memcpy(fresh, text, length);
        fresh[length] = '\0';
        data_ = fresh;
        size_ = length;
    }

    detail::iokit_allocator_base allocator_{};  // stateless; keeps the three-word layout
    std::uint64_t size_ = 0;
    char* data_ = nullptr;
};

static_assert(sizeof(string) == 3 * sizeof(void*));

inline string_view::string_view(const string& s) noexcept : data_(s.c_str()), size_(s.size()) {}

// Owning array, fixed length once built. Elements are value-initialised (zero for arithmetic types).
template <class T>
class array {
public:
    using value_type = T;
    using iterator = T*;
    using const_iterator = const T*;

    array() noexcept = default;
    explicit array(std::uint64_t count) {
        p_allocate(count);
        std::uint64_t built = 0;
        try {
            for (; built < count; ++built) ::new (static_cast<void*>(data_ + built)) T();
        } catch (...) {
            p_unwind(built, count);
            throw;
        }
        size_ = count;
    }
    array(std::initializer_list<T> init) : array(init.begin(), static_cast<std::uint64_t>(init.size())) {}
    // Copies count elements from first.
    array(const T* first, std::uint64_t count) {
        p_allocate(count);
        if constexpr (std::is_trivially_copyable_v<T>) {
            // One bulk copy: the element loop is not turned into memcpy by the compiler, and array copies are hot.
            if (count != 0) std::memcpy(static_cast<void*>(data_), first, count * sizeof(T));
            size_ = count;
            return;
        }
        std::uint64_t built = 0;
        try {
            for (; built < count; ++built) ::new (static_cast<void*>(data_ + built)) T(first[built]);
        } catch (...) {
            p_unwind(built, count);
            throw;
        }
        size_ = count;
    }
    array(const array& other) : array(other.data_, other.size_) {}
    array(array&& other) noexcept : data_(other.data_), size_(other.size_) {
        other.data_ = nullptr;
        other.size_ = 0;
    }
    ~array() { p_destroy(); }

    array& operator=(const array& other) {
        if (this != &other) {
            array copy(other);
            swap(copy);
        }
        return *this;
    }
    // The source is taken before the old elements go: it may be owned by one of them (an array of values
    // holding an array).
    array& operator=(array&& other) noexcept {
        if (this != &other) {
            array taken(std::move(other));
            swap(taken);
        }
        return *this;
    }

    void swap(array& other) noexcept {
        std::swap(data_, other.data_);
        std::swap(size_, other.size_);
    }

    std::uint64_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    T* data() noexcept { return data_; }
    const T* data() const noexcept { return data_; }
    T* begin() noexcept { return data_; }
    T* end() noexcept { return data_ + size_; }
    const T* begin() const noexcept { return data_; }
    const T* end() const noexcept { return data_ + size_; }
    const T* cbegin() const noexcept { return data_; }
    const T* cend() const noexcept { return data_ + size_; }
    T& operator[](std::uint64_t i) noexcept { return data_[i]; }
    const T& operator[](std::uint64_t i) const noexcept { return data_[i]; }

    // Byte size of the block of count elements; throws the element-count error when it does not fit.
    static std::uint64_t block_size(std::uint64_t count) {
        if (count > UINT64_MAX / sizeof(T)) detail::throw_bad_array_new_length();
        return count * sizeof(T);
    }

private:
    void p_allocate(std::uint64_t count) {
        const std::uint64_t bytes = block_size(count);
        if (count == 0) return;
        data_ = static_cast<T*>(detail::allocate_or_throw(bytes));
        size_ = 0;
    }
    // Undoes a partly built block; the caller rethrows.
    void p_unwind(std::uint64_t built, std::uint64_t count) noexcept {
        while (built > 0) std::destroy_at(data_ + --built);
        detail::release_block(data_, count * sizeof(T));
        data_ = nullptr;
        size_ = 0;
    }
    void p_destroy() noexcept {
        if (data_ == nullptr) return;
        for (std::uint64_t i = size_; i > 0; --i) std::destroy_at(data_ + (i - 1));
        detail::release_block(data_, size_ * sizeof(T));
        data_ = nullptr;
        size_ = 0;
    }

    T* data_ = nullptr;
    std::uint64_t size_ = 0;

    template <class U>
    friend class array;
};

// Non-owning view of contiguous elements.
template <class T>
class data_view {
public:
    using value_type = T;

    constexpr data_view() noexcept = default;
    constexpr data_view(T* data, std::uint64_t size) noexcept : data_(data), size_(size) {}
    template <std::size_t N>
    constexpr data_view(T (&a)[N]) noexcept : data_(a), size_(N) {}
    // Any contiguous container (std::vector, std::array, ...); the view must not outlive it.
    template <class C>
    requires(!std::is_same_v<std::remove_cvref_t<C>, data_view> &&
             requires(C & c) {
                 { c.data() } -> std::convertible_to<T*>;
                 c.size();
             }) constexpr data_view(C& c) noexcept
        : data_(c.data()), size_(static_cast<std::uint64_t>(c.size())) {}
    template <class C>
    requires(!std::is_same_v<std::remove_cvref_t<C>, data_view> &&
             requires(const C& c) {
                 { c.data() } -> std::convertible_to<T*>;
                 c.size();
             }) constexpr data_view(const C& c) noexcept
        : data_(c.data()), size_(static_cast<std::uint64_t>(c.size())) {}

    constexpr std::uint64_t size() const noexcept { return size_; }
    constexpr bool empty() const noexcept { return size_ == 0; }
    constexpr T* data() const noexcept { return data_; }
    constexpr T* begin() const noexcept { return data_; }
    constexpr T* end() const noexcept { return data_ + size_; }
    constexpr T& operator[](std::uint64_t i) const noexcept { return data_[i]; }

private:
    T* data_ = nullptr;
    std::uint64_t size_ = 0;
};

// Non-owning view of bytes (keys, certificates).
struct const_buffer {
    constexpr const_buffer() noexcept = default;
    constexpr const_buffer(const void* data, std::uint64_t size) noexcept : data_(data), size_(size) {}
    constexpr const void* data() const noexcept { return data_; }
    constexpr std::uint64_t size() const noexcept { return size_; }

private:
    const void* data_ = nullptr;
    std::uint64_t size_ = 0;
};

template <class A, class B>
struct pair {
    A first;
    B second;
};

template <class A, class B>
pair(A, B) -> pair<A, B>;

// A set of single-bit flags of an enumeration, held in 32 bits.
template <class E>
class enum_bitset {
public:
    using underlying = std::uint32_t;

    constexpr enum_bitset() noexcept = default;
    constexpr enum_bitset(E flag) noexcept : bits_(static_cast<underlying>(flag)) {}
    constexpr enum_bitset(std::initializer_list<E> flags) noexcept {
        for (E f : flags) add(f);
    }
    static constexpr enum_bitset from_bits(underlying bits) noexcept {
        enum_bitset s;
        s.bits_ = bits;
        return s;
    }

    constexpr enum_bitset& add(E flag) noexcept {
        bits_ |= static_cast<underlying>(flag);
        return *this;
    }
    constexpr enum_bitset& remove(E flag) noexcept {
        bits_ &= ~static_cast<underlying>(flag);
        return *this;
    }
    // A flag is contained when all of its bits are set.
    constexpr bool contains(E flag) const noexcept {
        return (bits_ & static_cast<underlying>(flag)) == static_cast<underlying>(flag);
    }
    constexpr underlying bits() const noexcept { return bits_; }
    constexpr bool empty() const noexcept { return bits_ == 0; }

    constexpr enum_bitset& operator|=(E flag) noexcept { return add(flag); }
    constexpr enum_bitset operator|(E flag) const noexcept {
        enum_bitset s = *this;
        return s.add(flag);
    }
    friend constexpr bool operator==(enum_bitset a, enum_bitset b) noexcept { return a.bits_ == b.bits_; }

private:
    underlying bits_ = 0;
};

}  // namespace utility
}  // namespace lumo::iosdk::v2
