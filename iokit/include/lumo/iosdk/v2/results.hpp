#pragma once

// Identifiers of plug-in variables and the per-identifier outcomes of read, write and subscribe calls.

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <lumo/iosdk/v2/export.hpp>
#include <lumo/iosdk/v2/interfaces/object.hpp>
#include <lumo/iosdk/v2/io_data_value.hpp>
#include <lumo/iosdk/v2/io_error.hpp>
#include <lumo/iosdk/v2/io_value.hpp>
#include <lumo/iosdk/v2/utility.hpp>

namespace lumo::iosdk::v2 {

// The text and the number of an identifier half share storage; GCC cannot follow the kind test that guards
// each access and reports the inactive member as maybe-uninitialised.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// A variable as a plug-in understands it: a node half and a namespace half, each empty, a text or an
// unsigned 64-bit number.
class plc_identifier {
public:
    class part {
    public:
        enum kind_type : std::int32_t { empty = 0, text = 1, number = 2 };

        part() noexcept {}
        template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>, int> = 0>
        part(I n) noexcept : kind_(number), number_(static_cast<std::uint64_t>(n)) {}
        part(utility::string_view t) : kind_(text) { ::new (&text_) utility::string(t); }
        part(const char* t) : part(utility::string_view(t)) {}
        part(std::string_view t) : part(utility::string_view(t)) {}
        part(const std::string& t) : part(utility::string_view(t.data(), t.size())) {}
        part(utility::string&& t) noexcept : kind_(text) { ::new (&text_) utility::string(std::move(t)); }

        part(const part& other) : kind_(empty) { p_copy_from(other); }
        part(part&& other) noexcept : kind_(empty) { p_move_from(other); }
        // The new content is built before the old goes: a failed copy leaves the part as it was.
        part& operator=(const part& other) {
            if (this != &other) {
                part fresh(other);
                p_reset();
                p_move_from(fresh);
            }
            return *this;
        }
        part& operator=(part&& other) noexcept {
            if (this != &other) {
                part taken(std::move(other));
                p_reset();
                p_move_from(taken);
            }
            return *this;
        }
        ~part() { p_reset(); }

        kind_type kind() const noexcept { return kind_; }
        bool is_empty() const noexcept { return kind_ == empty; }
        bool is_text() const noexcept { return kind_ == text; }
        bool is_number() const noexcept { return kind_ == number; }
        // Valid only for the matching kind.
        const utility::string& text_value() const noexcept { return text_; }
        std::uint64_t number_value() const noexcept { return number_; }

        // Same kind and same contents; a text is never equal to a number, not even "5" and 5.
        friend bool operator==(const part& a, const part& b) noexcept {
            if (a.kind_ != b.kind_) return false;
            switch (a.kind_) {
                case text:
                    return a.text_.view() == b.text_.view();
                case number:
                    return a.number_ == b.number_;
                default:
                    return true;
            }
        }

    private:
        void p_reset() noexcept {
            if (kind_ == text) std::destroy_at(&text_);
            kind_ = empty;
        }
        void p_copy_from(const part& other) {
            if (other.kind_ == text) {
                ::new (&text_) utility::string(other.text_);
            } else if (other.kind_ == number) {
                number_ = other.number_;
            }
            kind_ = other.kind_;
        }
        void p_move_from(part& other) noexcept {
            if (other.kind_ == text) {
                ::new (&text_) utility::string(std::move(other.text_));
                std::destroy_at(&other.text_);
            } else if (other.kind_ == number) {
                number_ = other.number_;
            }
            kind_ = other.kind_;
            other.kind_ = empty;
        }

        kind_type kind_ = empty;
        union {
            utility::string text_;
            std::uint64_t number_ = 0;
        };
    };

    plc_identifier() noexcept = default;
    plc_identifier(part node, part ns = part()) noexcept : node_(std::move(node)), ns_(std::move(ns)) {}

    const part& node() const noexcept { return node_; }
    part& node() noexcept { return node_; }
    const part& ns() const noexcept { return ns_; }
    part& ns() noexcept { return ns_; }

    friend bool operator==(const plc_identifier& a, const plc_identifier& b) noexcept {
        return a.node_ == b.node_ && a.ns_ == b.ns_;
    }

    // Namespace first, then node; a part orders by kind (empty, text, number), texts bytewise with a prefix
    // first, numbers unsigned. Equivalent identifiers are exactly the equal ones.
    friend bool operator<(const plc_identifier& a, const plc_identifier& b) noexcept {
        if (const int ns = compare(a.ns_, b.ns_); ns != 0) return ns < 0;
        return compare(a.node_, b.node_) < 0;
    }

    // FNV-1a 64 over each half, combined so that swapping the halves changes the result. The value is
    // stable across builds: tables of plug-ins and of the server may rely on it.
    struct hash {
        static constexpr std::uint64_t offset_basis = 0xCBF29CE484222325ull;
        static constexpr std::uint64_t prime = 0x100000001B3ull;

        static constexpr std::uint64_t fnv1a(const char* data, std::uint64_t size,
                                             std::uint64_t h = offset_basis) noexcept {
            for (std::uint64_t i = 0; i < size; ++i) {
                h ^= static_cast<unsigned char>(data[i]);
                h *= prime;
            }
            return h;
        }
        static constexpr std::uint64_t fnv1a_u64(std::uint64_t x) noexcept {
            std::uint64_t h = offset_basis;
            for (int i = 0; i < 8; ++i) {
                h ^= (x >> (8 * i)) & 0xFFu;
                h *= prime;
            }
            return h;
        }
        static std::uint64_t of_part(const part& p) noexcept {
            switch (p.kind()) {
                case part::text:
                    return fnv1a(p.text_value().data(), p.text_value().size());
                case part::number:
                    return fnv1a_u64(p.number_value());
                default:
                    return 0;
            }
        }
        std::uint64_t operator()(const plc_identifier& id) const noexcept {
            return fnv1a_u64(fnv1a_u64(of_part(id.ns_)) ^ of_part(id.node_));
        }
    };

private:
    static int compare(const part& a, const part& b) noexcept {
        if (a.kind() != b.kind()) return a.kind() < b.kind() ? -1 : 1;
        if (a.is_text()) {
            const auto x = a.text_value().view();
            const auto y = b.text_value().view();
            const int c = x.compare(y);
            return c < 0 ? -1 : (c > 0 ? 1 : 0);
        }
        if (a.is_number()) return a.number_value() < b.number_value() ? -1 : (a.number_value() > b.number_value());
        return 0;
    }

    part node_;
    part ns_;
};

#pragma GCC diagnostic pop

static_assert(sizeof(plc_identifier::part) == 32);

struct read_result_entry;
struct write_result_entry;

namespace detail {

// Owning block of result entries, sized exactly; shared by read and write results. Its code is compiled
// into each module, the block comes from the SDK allocator.
template <class Entry>
class result_block {
public:
    result_block() noexcept = default;
    result_block(const result_block&) = delete;
    result_block& operator=(const result_block&) = delete;
    result_block(result_block&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
    // The source is taken before the old entries go, so it may be reached through them.
    result_block& operator=(result_block&& other) noexcept {
        if (this != &other) {
            Entry* const data = std::exchange(other.data_, nullptr);
            const std::uint64_t size = std::exchange(other.size_, 0);
            p_clear();
            data_ = data;
            size_ = size;
        }
        return *this;
    }
    ~result_block() { p_clear(); }

    std::uint64_t size() const noexcept { return size_; }
    Entry* begin() noexcept { return data_; }
    Entry* end() noexcept { return data_ + size_; }
    const Entry* begin() const noexcept { return data_; }
    const Entry* end() const noexcept { return data_ + size_; }
    const Entry* cbegin() const noexcept { return data_; }
    const Entry* cend() const noexcept { return data_ + size_; }
    Entry& operator[](std::uint64_t i) noexcept { return data_[i]; }
    const Entry& operator[](std::uint64_t i) const noexcept { return data_[i]; }

    // The first entry from the front whose identifier equals the given one, or null.
    Entry* find(const plc_identifier& id) noexcept {
        for (std::uint64_t i = 0; i < size_; ++i)
            if (data_[i].identifier == id) return data_ + i;
        return nullptr;
    }
    const Entry* find(const plc_identifier& id) const noexcept { return const_cast<result_block*>(this)->find(id); }

protected:
    void p_clear() noexcept {
        if (data_ == nullptr) return;
        for (std::uint64_t i = size_; i > 0; --i) std::destroy_at(data_ + (i - 1));
        release_block(data_, size_ * sizeof(Entry));
        data_ = nullptr;
        size_ = 0;
    }

    Entry* data_ = nullptr;
    std::uint64_t size_ = 0;
};

}  // namespace detail

class LUMO_IOSDK_API read_result : public detail::result_block<read_result_entry> {
public:
    using result_type = read_result_entry;

    read_result() noexcept = default;
    // One prepared entry per identifier: a copy of it, the empty value and io_errc "no result".
    explicit read_result(utility::data_view<const plc_identifier> identifiers);
    read_result(read_result&&) noexcept = default;
    read_result& operator=(read_result&&) noexcept = default;

    void assign(utility::data_view<const plc_identifier> identifiers);
    // Keeps the first entries, adds default ones (empty identifier, empty value, success).
    void resize(std::uint64_t count);

    // Unknown identifiers are ignored; the first matching entry is filled.
    void set(const plc_identifier& identifier, io_data_value value);
    void set(const plc_identifier& identifier, io_error error);
    void set(std::uint64_t index, io_data_value value);
    void set(std::uint64_t index, io_error error);
};

struct LUMO_IOSDK_API read_result_entry {
    plc_identifier identifier;
    io_data_value value;
    io_error error;

    // The value is moved in and the error becomes success.
    void set(io_data_value v);
    // The value becomes the empty io_data_value and the error is moved in.
    void set(io_error e);
};

class LUMO_IOSDK_API write_result : public detail::result_block<write_result_entry> {
public:
    using result_type = write_result_entry;

    write_result() noexcept = default;
    explicit write_result(utility::data_view<const plc_identifier> identifiers);
    write_result(write_result&&) noexcept = default;
    write_result& operator=(write_result&&) noexcept = default;

    void assign(utility::data_view<const plc_identifier> identifiers);
    void resize(std::uint64_t count);

    void set(const plc_identifier& identifier, io_error error);
    void set(std::uint64_t index, io_error error);
};

struct LUMO_IOSDK_API write_result_entry {
    plc_identifier identifier;
    io_error error;

    void set(io_error e);
};

// Handle of one accepted subscription, passed by value.
class subscription_id {
public:
    enum kind_type : std::int32_t { empty = 0, plain = 1, plain_other = 2, object = 3 };

    subscription_id() noexcept = default;
    // A plain 64-bit payload (kinds 1 and 2) that needs no release.
    subscription_id(kind_type kind, std::uint64_t payload) noexcept : kind_(kind), payload_(payload) {}
    // Takes over one reference to the object.
    static subscription_id adopt(interfaces::object* o) noexcept {
        subscription_id id;
        if (o) {
            id.kind_ = object;
            id.payload_ = reinterpret_cast<std::uint64_t>(o);
        }
        return id;
    }
    // Takes a new reference to the object.
    static subscription_id share(interfaces::object* o) noexcept {
        if (o) o->add_ref();
        return adopt(o);
    }

    subscription_id(const subscription_id& other) noexcept : kind_(other.kind_), payload_(other.payload_) {
        if (kind_ == object) get_object()->add_ref();
    }
    subscription_id(subscription_id&& other) noexcept
        : kind_(std::exchange(other.kind_, empty)), payload_(std::exchange(other.payload_, 0)) {}
    subscription_id& operator=(subscription_id other) noexcept {
        std::swap(kind_, other.kind_);
        std::swap(payload_, other.payload_);
        return *this;
    }
    ~subscription_id() {
        if (kind_ == object) get_object()->release();
    }

    kind_type kind() const noexcept { return static_cast<kind_type>(kind_); }
    std::uint64_t payload() const noexcept { return payload_; }
    bool is_empty() const noexcept { return kind_ == empty; }
    interfaces::object* get_object() const noexcept {
        return kind_ == object ? reinterpret_cast<interfaces::object*>(payload_) : nullptr;
    }

private:
    std::int32_t kind_ = empty;
    std::uint64_t payload_ = 0;
};

// Outcome of a subscribe call: per identifier the accepted subscription or an error. Entries are ordered and
// found by the node half alone: empty nodes first, then numbers by value, then texts by their bytes.
class LUMO_IOSDK_API subscription_result {
public:
    struct variable_result {
        plc_identifier identifier;
        io_data_type data_type;
        io_error error;
        std::uint32_t interval = 0;
        subscription_id id;
    };

    class impl;

    class LUMO_IOSDK_API const_iterator {
    public:
        class impl;

        const_iterator() noexcept : impl_(nullptr) {}
        explicit const_iterator(impl* position) noexcept : impl_(position) {}
        const_iterator(const const_iterator& other);
        const_iterator(const_iterator&& other) noexcept;
        const_iterator& operator=(const const_iterator& other);
        const_iterator& operator=(const_iterator&& other) noexcept;
        ~const_iterator();

        const_iterator& operator++();
        const_iterator operator++(int);
        const variable_result& operator*() const;
        const variable_result* operator->() const;
        bool operator==(const const_iterator& other) const noexcept;
        bool operator!=(const const_iterator& other) const noexcept;

    private:
        impl* impl_;
    };

    subscription_result();
    ~subscription_result();
    subscription_result(subscription_result&& other) noexcept;
    subscription_result& operator=(subscription_result&& other) noexcept;
    subscription_result(const subscription_result&) = delete;
    subscription_result& operator=(const subscription_result&) = delete;

    // Insert or replace: an accepted subscription (the id is moved in).
    void set(const plc_identifier& identifier, const io_data_type& data_type, std::uint32_t interval,
             subscription_id id);
    // Insert or replace: a failure.
    void set(const plc_identifier& identifier, io_error error);
    std::uint64_t remove(const plc_identifier& identifier);
    bool has(const plc_identifier& identifier) const;
    // The entry, or the shared empty entry.
    const variable_result& get(const plc_identifier& identifier) const;
    const variable_result& operator[](const plc_identifier& identifier) const;
    std::uint64_t size() const noexcept;

    const_iterator begin() const;
    const_iterator end() const;

private:
    impl* impl_;
};

}  // namespace lumo::iosdk::v2
