#pragma once

// Outcome of every SDK operation and of every call between the server and a plug-in. Interface calls never
// let an exception cross a module boundary; they return an io_error instead.

#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <utility>

#include <lumo/iosdk/v2/export.hpp>
#include <lumo/iosdk/v2/interfaces/object.hpp>
#include <lumo/iosdk/v2/utility.hpp>

namespace lumo::iosdk::v2 {

class io_value;
class io_error;
class io_error_diagnostics_generic;

// Gives a code its meaning and text. Categories are process-wide singletons of the module that defines them.
class io_error_category {
public:
    virtual ~io_error_category() = default;
    virtual const char* name() const noexcept = 0;
    // The text of a code, allocated by the SDK allocator; an empty string for an unknown code.
    virtual utility::string message(std::int32_t code) const noexcept = 0;

protected:
    io_error_category() noexcept = default;
    io_error_category(const io_error_category&) = delete;
    io_error_category& operator=(const io_error_category&) = delete;
};

// Codes of the "generic" category.
enum class io_errc : std::int32_t {
    success = 0,
    not_found = 1,
    invalid_property = 2,
    incompatible_type = 3,
    value_too_large = 4,
    no_result = 5,
    not_supported = 6,
    not_implemented = 7,
    unhandled_exception = 8,
    invalid_backend_context = 9,
    todo = 0x7FFFFFFF,
};

LUMO_IOSDK_API const io_error_category& generic_io_error_category() noexcept;

namespace interfaces {

// Shared, counted key-to-value details of an error.
class io_error_diagnostics_impl : public object {
public:
    class iterator_impl {
    public:
        virtual ~iterator_impl() = default;
        // Moves to the following entry; false when there is none (or when already at the end).
        virtual bool next() noexcept = 0;
        virtual bool equals(const iterator_impl& other) const noexcept = 0;
        virtual utility::pair<utility::string_view, const io_value*> get() const noexcept = 0;
        virtual iterator_impl* clone() const = 0;
        virtual void destroy() noexcept = 0;
    };

    virtual std::uint64_t size() const noexcept = 0;
    virtual bool has(utility::string_view key) const noexcept = 0;
    // A copy of the entry's value, or the empty value.
    virtual io_value get(utility::string_view key) const = 0;
    // A new, separately owned position at the first entry.
    virtual iterator_impl* begin() const = 0;
};

}  // namespace interfaces

// Read view over the diagnostics of an error.
class LUMO_IOSDK_API io_error_diagnostics {
public:
    class const_iterator {
    public:
        using value_type = utility::pair<utility::string_view, const io_value&>;

        const_iterator() noexcept = default;
        explicit const_iterator(interfaces::io_error_diagnostics_impl::iterator_impl* impl) noexcept : impl_(impl) {}
        const_iterator(const const_iterator& other) : impl_(other.impl_ ? other.impl_->clone() : nullptr) {}
        const_iterator(const_iterator&& other) noexcept : impl_(std::exchange(other.impl_, nullptr)) {}
        ~const_iterator() {
            if (impl_) impl_->destroy();
        }
        const_iterator& operator=(const_iterator other) noexcept {
            std::swap(impl_, other.impl_);
            return *this;
        }

        const_iterator& operator++() noexcept {
            if (impl_ && !impl_->next()) {
                impl_->destroy();
                impl_ = nullptr;
            }
            return *this;
        }
        value_type operator*() const noexcept {
            auto entry = impl_->get();
            return {entry.first, *entry.second};
        }
        friend bool operator==(const const_iterator& a, const const_iterator& b) noexcept {
            if (a.impl_ == b.impl_) return true;
            if (!a.impl_ || !b.impl_) return false;
            return a.impl_->equals(*b.impl_);
        }

    private:
        interfaces::io_error_diagnostics_impl::iterator_impl* impl_ = nullptr;
    };

    explicit io_error_diagnostics(const interfaces::io_error_diagnostics_impl* impl) noexcept : impl_(impl) {}

    std::uint64_t size() const noexcept { return impl_ ? impl_->size() : 0; }
    bool empty() const noexcept { return size() == 0; }
    bool has(utility::string_view key) const noexcept { return impl_ && impl_->has(key); }
    // The entry's value, or the empty value without diagnostics or without the key.
    io_value get(utility::string_view key) const;
    const_iterator begin() const {
        if (!impl_ || impl_->size() == 0) return {};
        return const_iterator(impl_->begin());
    }
    const_iterator end() const noexcept { return {}; }

private:
    const interfaces::io_error_diagnostics_impl* impl_;
};

// Builds the diagnostics of an error; an io_error built from it takes its reference over.
class LUMO_IOSDK_API io_error_diagnostics_generic {
public:
    class impl;

    io_error_diagnostics_generic();
    ~io_error_diagnostics_generic();
    io_error_diagnostics_generic(io_error_diagnostics_generic&& other) noexcept
        : impl_(std::exchange(other.impl_, nullptr)) {}
    io_error_diagnostics_generic& operator=(io_error_diagnostics_generic&&) = delete;
    io_error_diagnostics_generic(const io_error_diagnostics_generic&) = delete;
    io_error_diagnostics_generic& operator=(const io_error_diagnostics_generic&) = delete;

    // Inserts or replaces; the value is consumed.
    void set(utility::string_view key, io_value value);
    void remove(utility::string_view key);

    io_error_diagnostics view() const noexcept;
    // Hands the reference over; this object is left empty.
    interfaces::io_error_diagnostics_impl* detach() noexcept;

private:
    impl* impl_;
};

class io_error {
public:
    io_error() noexcept = default;
    io_error(std::int32_t code, const io_error_category& category) noexcept : code_(code), category_(&category) {}
    io_error(std::int32_t code, const io_error_category& category, io_error_diagnostics_generic&& diagnostics) noexcept
        : code_(code), category_(&category), diagnostics_(diagnostics.detach()) {}
    io_error(std::int32_t code, const io_error_category& category,
             interfaces::io_error_diagnostics_impl* adopted_diagnostics) noexcept
        : code_(code), category_(&category), diagnostics_(adopted_diagnostics) {}

    io_error(const io_error& other) noexcept
        : code_(other.code_), category_(other.category_), diagnostics_(other.diagnostics_) {
        if (diagnostics_) diagnostics_->add_ref();
    }
    io_error(io_error&& other) noexcept
        : code_(other.code_), category_(other.category_), diagnostics_(std::exchange(other.diagnostics_, nullptr)) {}
    ~io_error() {
        if (diagnostics_) diagnostics_->release();
    }

    io_error& operator=(const io_error& other) noexcept {
        if (this != &other) {
            if (other.diagnostics_) other.diagnostics_->add_ref();
            if (diagnostics_) diagnostics_->release();
            code_ = other.code_;
            category_ = other.category_;
            diagnostics_ = other.diagnostics_;
        }
        return *this;
    }
    // The source is read completely before the old diagnostics are released.
    io_error& operator=(io_error&& other) noexcept {
        if (this != &other) {
            interfaces::io_error_diagnostics_impl* const taken = std::exchange(other.diagnostics_, nullptr);
            code_ = other.code_;
            category_ = other.category_;
            if (diagnostics_) diagnostics_->release();
            diagnostics_ = taken;
        }
        return *this;
    }

    // Back to success: code 0, the generic category, no diagnostics.
    void clear() noexcept {
        if (diagnostics_) diagnostics_->release();
        diagnostics_ = nullptr;
        code_ = 0;
        category_ = &generic_io_error_category();
    }

    std::int32_t code() const noexcept { return code_; }
    const io_error_category& category() const noexcept { return *category_; }
    utility::string message() const noexcept { return category_->message(code_); }
    io_error_diagnostics diagnostics() const noexcept { return io_error_diagnostics(diagnostics_); }
    interfaces::io_error_diagnostics_impl* diagnostics_impl() const noexcept { return diagnostics_; }
    // A failure exactly when the code is not 0, whatever the category.
    bool failed() const noexcept { return code_ != 0; }
    explicit operator bool() const noexcept { return code_ != 0; }

private:
    std::int32_t code_ = 0;
    const io_error_category* category_ = &generic_io_error_category();
    interfaces::io_error_diagnostics_impl* diagnostics_ = nullptr;
};

LUMO_IOSDK_API io_error make_io_error(io_errc code) noexcept;

inline bool operator==(const io_error& e, io_errc c) noexcept {
    return e.code() == static_cast<std::int32_t>(c) && &e.category() == &generic_io_error_category();
}

// Carries an io_error inside one module; exported edges turn it back into an io_error.
class LUMO_IOSDK_API io_exception : public std::runtime_error {
public:
    explicit io_exception(io_error&& error) : std::runtime_error(error.message().c_str()), error_(std::move(error)) {}
    explicit io_exception(const io_error& error) : std::runtime_error(error.message().c_str()), error_(error) {}
    explicit io_exception(io_errc code) : io_exception(make_io_error(code)) {}
    io_exception(const io_exception&) = default;
    io_exception& operator=(const io_exception&) = default;
    ~io_exception() override;

    const io_error& error() const noexcept { return error_; }
    std::int32_t code() const noexcept { return error_.code(); }

private:
    io_error error_;
};

}  // namespace lumo::iosdk::v2

namespace lumo {

// Raised when an OpenSSL primitive fails: the context, ": ", and OpenSSL's text of the thread's earliest error
// (the text alone when there is no context). The one exception type for OpenSSL failures in every module.
class LUMO_IOSDK_API openssl_error : public std::runtime_error {
public:
    openssl_error();
    explicit openssl_error(const char* context);
    explicit openssl_error(std::string_view context);
    ~openssl_error() override;
    openssl_error(const openssl_error&) = default;
    openssl_error& operator=(const openssl_error&) = default;

    // The numeric OpenSSL code of the reported error (0 when the queue was empty).
    unsigned long error_code() const noexcept { return error_code_; }
    unsigned long code() const noexcept { return error_code_; }

private:
    openssl_error(const std::string_view* context, unsigned long code);
    unsigned long error_code_;
};

}  // namespace lumo

#include <lumo/iosdk/v2/io_value.hpp>
