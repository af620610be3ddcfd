#pragma once

// The one value type of the SDK: a tagged union of 34 alternatives that also carries the declared type of
// the value (its io_data_type head). Constructors from the alternatives and the destructor are compiled into
// every module; copies, moves, conversions and equality live in the library. Every block a value owns comes
// from the SDK allocator, so any module may destroy a value that another module built.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <lumo/iosdk/v2/export.hpp>
#include <lumo/iosdk/v2/io_data_type.hpp>
#include <lumo/iosdk/v2/io_error.hpp>
#include <lumo/iosdk/v2/io_object.hpp>
#include <lumo/iosdk/v2/utility.hpp>

namespace lumo::iosdk::v2 {

// The "long" and "unsigned long" alternatives are 32-bit. On LP64 platforms the built-in long is 64-bit (and
// std::int64_t is long), so these two alternatives are carried in distinct 32-bit types; built-in long and
// unsigned long values go to the 64-bit alternatives instead of being truncated.
struct io_long {
    std::int32_t value;
    constexpr io_long() noexcept : value(0) {}
    constexpr io_long(std::int32_t v) noexcept : value(v) {}
    constexpr operator std::int32_t() const noexcept { return value; }
};

struct io_ulong {
    std::uint32_t value;
    constexpr io_ulong() noexcept : value(0) {}
    constexpr io_ulong(std::uint32_t v) noexcept : value(v) {}
    constexpr operator std::uint32_t() const noexcept { return value; }
};

static_assert(sizeof(io_long) == 4 && sizeof(io_ulong) == 4);
static_assert(std::is_trivially_copyable_v<io_long> && std::is_trivially_copyable_v<io_ulong>);

class io_value;

namespace detail {

template <class... T>
struct type_list {
    static constexpr std::size_t size = sizeof...(T);
};

template <std::size_t I, class List>
struct type_at;
template <std::size_t I, class Head, class... Tail>
struct type_at<I, type_list<Head, Tail...>> : type_at<I - 1, type_list<Tail...>> {};
template <class Head, class... Tail>
struct type_at<0, type_list<Head, Tail...>> {
    using type = Head;
};

template <class T, class List>
struct index_in;
template <class T, class... Tail>
struct index_in<T, type_list<T, Tail...>> : std::integral_constant<std::size_t, 0> {};
template <class T, class Head, class... Tail>
struct index_in<T, type_list<Head, Tail...>>
    : std::integral_constant<std::size_t, 1 + index_in<T, type_list<Tail...>>::value> {};
template <class T>
struct index_in<T, type_list<>> : std::integral_constant<std::size_t, 1000> {};

// The alternatives in index order.
using io_value_alternatives = type_list<std::monostate,                      // 0 empty
                                        bool,                                // 1
                                        signed char,                         // 2
                                        short,                               // 3
                                        int,                                 // 4
                                        io_long,                             // 5
                                        long long,                           // 6
                                        unsigned char,                       // 7
                                        unsigned short,                      // 8
                                        unsigned int,                        // 9
                                        io_ulong,                            // 10
                                        unsigned long long,                  // 11
                                        float,                               // 12
                                        double,                              // 13
                                        char,                                // 14
                                        utility::string,                     // 15
                                        io_object,                           // 16
                                        utility::array<bool>,                // 17
                                        utility::array<signed char>,         // 18
                                        utility::array<short>,               // 19
                                        utility::array<int>,                 // 20
                                        utility::array<io_long>,             // 21
                                        utility::array<long long>,           // 22
                                        utility::array<unsigned char>,       // 23
                                        utility::array<unsigned short>,      // 24
                                        utility::array<unsigned int>,        // 25
                                        utility::array<io_ulong>,            // 26
                                        utility::array<unsigned long long>,  // 27
                                        utility::array<float>,               // 28
                                        utility::array<double>,              // 29
                                        utility::array<char>,                // 30
                                        utility::array<utility::string>,     // 31
                                        utility::array<io_object>,           // 32
                                        utility::array<io_value>>;           // 33

struct io_value_head {
    std::uint32_t type;
    std::uint32_t array_type;
};

// Head written by the constructors, by alternative index.
inline constexpr io_value_head io_value_heads[34] = {
    {io_data_type::empty, 0},  {io_data_type::boolean, 0}, {io_data_type::i8, 0},  {io_data_type::i16, 0},
    {io_data_type::i32, 0},    {io_data_type::i32, 0},     {io_data_type::i64, 0}, {io_data_type::u8, 0},
    {io_data_type::u16, 0},    {io_data_type::u32, 0},     {io_data_type::u32, 0}, {io_data_type::u64, 0},
    {io_data_type::float_, 0}, {io_data_type::double_, 0}, {io_data_type::i8, 0},  {io_data_type::string, 0},
    {io_data_type::object, 0}, {io_data_type::boolean, 2}, {io_data_type::i8, 2},  {io_data_type::i16, 2},
    {io_data_type::i32, 2},    {io_data_type::i32, 2},     {io_data_type::i64, 2}, {io_data_type::u8, 2},
    {io_data_type::u16, 2},    {io_data_type::u32, 2},     {io_data_type::u32, 2}, {io_data_type::u64, 2},
    {io_data_type::float_, 2}, {io_data_type::double_, 2}, {io_data_type::i8, 2},  {io_data_type::string, 2},
    {io_data_type::object, 2}, {io_data_type::variant, 2},
};

}  // namespace detail

class LUMO_IOSDK_API io_value {
public:
    using alternatives = detail::io_value_alternatives;
    static constexpr std::size_t alternative_count = alternatives::size;

    template <std::size_t I>
    using alternative_t = typename detail::type_at<I, alternatives>::type;

    // Index of an alternative type; alternative_count for a type that is not one.
    template <class T>
    static constexpr std::size_t index_of =
        detail::index_in<T, alternatives>::value < alternative_count ? detail::index_in<T, alternatives>::value
                                                                     : alternative_count;

    template <class T>
    static constexpr bool is_alternative = index_of<T> < alternative_count;

    // Empty value: head all zero, index 0.
    io_value() noexcept { p_emplace<0>(); }

    io_value(bool v) noexcept { p_emplace<1>(v); }
    io_value(signed char v) noexcept { p_emplace<2>(v); }
    io_value(short v) noexcept { p_emplace<3>(v); }
    io_value(int v) noexcept { p_emplace<4>(v); }
    io_value(io_long v) noexcept { p_emplace<5>(v); }
    io_value(long long v) noexcept { p_emplace<6>(v); }
    io_value(unsigned char v) noexcept { p_emplace<7>(v); }
    io_value(unsigned short v) noexcept { p_emplace<8>(v); }
    io_value(unsigned int v) noexcept { p_emplace<9>(v); }
    io_value(io_ulong v) noexcept { p_emplace<10>(v); }
    io_value(unsigned long long v) noexcept { p_emplace<11>(v); }
    io_value(float v) noexcept { p_emplace<12>(v); }
    io_value(double v) noexcept { p_emplace<13>(v); }
    io_value(char v) noexcept { p_emplace<14>(v); }
    // Built-in long and unsigned long (64-bit here, and std::int64_t / std::uint64_t) keep their full width.
    io_value(long v) noexcept { p_emplace<6>(static_cast<long long>(v)); }
    io_value(unsigned long v) noexcept { p_emplace<11>(static_cast<unsigned long long>(v)); }

    // Text up to the first NUL, or exactly size bytes (NUL bytes included).
    io_value(const char* text);
    io_value(const char* text, std::uint64_t size);
    io_value(utility::string_view text) : io_value(text.data(), text.size()) {}
    io_value(std::string_view text) : io_value(text.data(), text.size()) {}
    io_value(const utility::string& text) { p_emplace<15>(text); }
    io_value(utility::string&& text) noexcept { p_emplace<15>(std::move(text)); }

    io_value(const io_object& object) {
        const io_data_type t = object.type();
        p_emplace<16>(object);
        type_.extended_type = t.extended_type;
    }
    io_value(io_object&& object) {
        const io_data_type t = object.type();
        p_emplace<16>(std::move(object));
        type_.extended_type = t.extended_type;
    }

    template <class T, std::enable_if_t<is_alternative<utility::array<T>>, int> = 0>
    io_value(const utility::array<T>& elements) {
        p_emplace<index_of<utility::array<T>>>(elements);
    }
    template <class T, std::enable_if_t<is_alternative<utility::array<T>>, int> = 0>
    io_value(utility::array<T>&& elements) noexcept {
        p_emplace<index_of<utility::array<T>>>(std::move(elements));
    }

    io_value(const io_value& other);
    io_value(io_value&& other) noexcept;
    // A failed copy leaves the target as it was; the source may be owned by the target (an element of its array).
    io_value& operator=(const io_value& other);
    io_value& operator=(io_value&& other) noexcept;
    io_value& assign(const io_value& other);
    io_value& assign(io_value&& other) noexcept;

    ~io_value() { p_destroy_storage(); }

    // The declared type of the value.
    const io_data_type& type() const noexcept { return type_; }
    // The alternative index, 0 to 33.
    std::uint64_t index() const noexcept { return index_; }
    bool empty() const noexcept { return index_ == 0; }
    bool is_array() const noexcept { return index_ >= 17 && index_ < alternative_count; }

    // Replaces the head without touching the stored alternative; the caller keeps the two consistent.
    void retype(const io_data_type& type) noexcept { type_ = type; }

    // Only alternatives may be asked for: built-in long (std::int64_t) is stored as long long, so a
    // question about it would always answer false instead of failing to compile.
    template <class T, std::enable_if_t<is_alternative<T>, int> = 0>
    bool holds() const noexcept {
        return index_ == index_of<T>;
    }
    template <class T>
    const T* get_if() const noexcept {
        static_assert(is_alternative<T>, "not an io_value alternative");
        return index_ == index_of<T> ? &p_ref<index_of<T>>() : nullptr;
    }
    template <class T>
    T* get_if() noexcept {
        static_assert(is_alternative<T>, "not an io_value alternative");
        return index_ == index_of<T> ? &p_ref<index_of<T>>() : nullptr;
    }
    // The stored alternative without a check; the caller has tested index().
    template <std::size_t I>
    const alternative_t<I>& get_unchecked() const noexcept {
        return p_ref<I>();
    }
    template <std::size_t I>
    alternative_t<I>& get_unchecked() noexcept {
        return p_ref<I>();
    }

    // Calls f with the stored alternative (std::monostate for the empty value). Every call must return the
    // same type. A value whose index names no alternative raises std::logic_error.
    template <class F>
    decltype(auto) visit(F&& f) const {
        return p_visit<const io_value&>(*this, std::forward<F>(f), std::make_index_sequence<alternative_count>{});
    }
    template <class F>
    decltype(auto) visit(F&& f) {
        return p_visit<io_value&>(*this, std::forward<F>(f), std::make_index_sequence<alternative_count>{});
    }

    // Conversions between alternatives and data types.
    bool converts_to(const io_data_type& type) const noexcept;
    io_value to_variant(const io_data_type& type, io_error& error) const;
    io_value to_variant(const io_data_type& type) const;

    // Typed, indented text of the value for logs and diagnostics.
    utility::string printable_string(char indent_char = ' ', std::size_t indent_width = 2,
                                     std::size_t indent_level = 0) const;

    // Equal values may be held in different alternatives: an int 5 equals a double 5.0 and the text "5".
    bool operator==(const io_value& other) const noexcept;
    bool operator!=(const io_value& other) const noexcept;

private:
    bool equals_same_type(const io_value& other) const noexcept;
    bool equals(const io_value& other) const noexcept;

public:
    // Basic form of a data type: type, with the top bit set for arrays.
    std::uint32_t p_basic_type() const noexcept;
    static std::uint32_t p_basic_type(const io_data_type& type) noexcept;

private:
    template <std::size_t I>
    alternative_t<I>& p_ref() noexcept {
        return *std::launder(reinterpret_cast<alternative_t<I>*>(storage_));
    }
    template <std::size_t I>
    const alternative_t<I>& p_ref() const noexcept {
        return *std::launder(reinterpret_cast<const alternative_t<I>*>(storage_));
    }

    // Builds alternative I over the current (dead) storage and writes its head.
    template <std::size_t I, class... Args>
    void p_emplace(Args&&... args) noexcept(std::is_nothrow_constructible_v<alternative_t<I>, Args&&...>) {
        static_assert(sizeof(alternative_t<I>) <= sizeof(storage_) && alignof(alternative_t<I>) <= 8);
        index_ = 0;
        type_ = io_data_type{};
        ::new (static_cast<void*>(storage_)) alternative_t<I>(std::forward<Args>(args)...);
        type_.type = detail::io_value_heads[I].type;
        type_.array_type = detail::io_value_heads[I].array_type;
        index_ = I;
    }

    // Build this (empty) value as a copy of, or by taking the alternative of, `other`.
    void p_copy_from(const io_value& other);
    void p_take_from(io_value& other) noexcept;

    template <std::size_t I>
    static void p_destroy_at(io_value& v) noexcept {
        std::destroy_at(&v.p_ref<I>());
    }
    template <std::size_t... I>
    void p_destroy_with(std::index_sequence<I...>) noexcept {
        using fn = void (*)(io_value&) noexcept;
        static constexpr fn table[] = {&p_destroy_at<I>...};
        if (index_ < alternative_count) table[index_](*this);
    }

protected:
    // Destroys the stored alternative and leaves the value empty (head all zero, index 0).
    void p_destroy_storage() noexcept {
        p_destroy_with(std::make_index_sequence<alternative_count>{});
        index_ = 0;
        type_ = io_data_type{};
    }

private:
    template <class Self, class F, std::size_t... I>
    static decltype(auto) p_visit(Self self, F&& f, std::index_sequence<I...>) {
        using result = std::invoke_result_t<F&&, decltype(self.template get_unchecked<0>())>;
        using fn = result (*)(Self, F &&);
        static constexpr fn table[] = {
            [](Self v, F&& g) -> result { return std::forward<F>(g)(v.template get_unchecked<I>()); }...};
        if (self.index_ >= alternative_count) throw std::logic_error("io_value holds no valid alternative");
        return table[self.index_](self, std::forward<F>(f));
    }

    io_data_type type_;
    alignas(8) unsigned char storage_[3 * sizeof(void*)];
    std::uint64_t index_ = 0;
};

static_assert(sizeof(io_value) == 64);

}  // namespace lumo::iosdk::v2

#include <lumo/iosdk/v2/detail/get_as.hpp>
