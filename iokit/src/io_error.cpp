// Errors: the generic category, diagnostics and the exceptions that carry errors inside a module.

#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <openssl/err.h>

#include <lumo/iosdk/v2/io_error.hpp>
#include <lumo/iosdk/v2/io_value.hpp>

#include "storage.hpp"

namespace lumo::iosdk::v2 {
namespace {

class io_error_generic_category final : public io_error_category {
public:
    const char* name() const noexcept override { return "generic"; }

    utility::string message(std::int32_t code) const noexcept override {
        const char* text = "";
        switch (static_cast<io_errc>(code)) {
            case io_errc::success:
                text = "success";
                break;
            case io_errc::not_found:
                text = "not found";
                break;
            case io_errc::invalid_property:
                text = "invalid property";
                break;
            case io_errc::incompatible_type:
                text = "incompatible type";
                break;
            case io_errc::value_too_large:
                text = "value too large";
                break;
            case io_errc::no_result:
                text = "no result";
                break;
            case io_errc::not_supported:
                text = "not supported";
                break;
            case io_errc::not_implemented:
                text = "not implemented";
                break;
            case io_errc::unhandled_exception:
                text = "unhandled exception";
                break;
            case io_errc::invalid_backend_context:
                text = "invalid backend context";
                break;
            case io_errc::todo:
                text = "todo";
                break;
        }
        // A category must not throw to its caller; without memory the text is empty.
        try {
            return *text ? utility::string(text, std::strlen(text)) : utility::string();
        } catch (...) {
            return {};
        }
    }
};

using detail::storage::text_less;

}  // namespace

const io_error_category& generic_io_error_category() noexcept {
    static const io_error_generic_category category;
    return category;
}

io_error make_io_error(io_errc code) noexcept {
    return io_error(static_cast<std::int32_t>(code), generic_io_error_category());
}

io_exception::~io_exception() = default;

// Entries kept sorted by key; keys unique.
class io_error_diagnostics_generic::impl final
    : public make_object_implementation<interfaces::io_error_diagnostics_impl> {
public:
    using entry = std::pair<std::string, io_value>;

    class iterator_impl final : public interfaces::io_error_diagnostics_impl::iterator_impl {
    public:
        iterator_impl(const impl* owner, std::size_t position) noexcept : owner_(owner), position_(position) {}

        bool next() noexcept override {
            if (position_ >= owner_->entries_.size()) return false;
            ++position_;
            return position_ < owner_->entries_.size();
        }
        bool equals(const interfaces::io_error_diagnostics_impl::iterator_impl& other) const noexcept override {
            const auto* o = dynamic_cast<const iterator_impl*>(&other);
            return o != nullptr && o->owner_ == owner_ && o->position_ == position_;
        }
        utility::pair<utility::string_view, const io_value*> get() const noexcept override {
            const entry& e = owner_->entries_[position_];
            return {utility::string_view(e.first.data(), e.first.size()), &e.second};
        }
        interfaces::io_error_diagnostics_impl::iterator_impl* clone() const override {
            return new iterator_impl(*this);
        }
        void destroy() noexcept override { delete this; }

    private:
        const impl* owner_;
        std::size_t position_;
    };

    std::uint64_t size() const noexcept override { return entries_.size(); }

    bool has(utility::string_view key) const noexcept override { return p_find(key) != nullptr; }

    io_value get(utility::string_view key) const override {
        const entry* e = p_find(key);
        return e ? e->second : io_value();
    }

    interfaces::io_error_diagnostics_impl::iterator_impl* begin() const override { return new iterator_impl(this, 0); }

    void set(utility::string_view key, io_value value) {
        auto it = p_lower_bound(key);
        if (it != entries_.end() && it->first == key.view()) {
            it->second = std::move(value);
            return;
        }
        entries_.emplace(it, std::string(key.view()), std::move(value));
    }

    void remove(utility::string_view key) {
        auto it = p_lower_bound(key);
        if (it != entries_.end() && it->first == key.view()) entries_.erase(it);
    }

private:
    std::vector<entry>::iterator p_lower_bound(utility::string_view key) {
        auto it = entries_.begin();
        while (it != entries_.end() && text_less(it->first, key.view())) ++it;
        return it;
    }
    const entry* p_find(utility::string_view key) const noexcept {
        for (const entry& e : entries_) {
            if (e.first == key.view()) return &e;
            if (text_less(key.view(), e.first)) break;
        }
        return nullptr;
    }

    std::vector<entry> entries_;
};

io_error_diagnostics_generic::io_error_diagnostics_generic() : impl_(new impl()) {}

io_error_diagnostics_generic::~io_error_diagnostics_generic() {
    if (impl_) impl_->release();
}

void io_error_diagnostics_generic::set(utility::string_view key, io_value value) {
    // A builder whose reference was handed to an error starts a fresh object.
    if (!impl_) impl_ = new impl();
    impl_->set(key, std::move(value));
}

void io_error_diagnostics_generic::remove(utility::string_view key) {
    if (impl_) impl_->remove(key);
}

io_error_diagnostics io_error_diagnostics_generic::view() const noexcept { return io_error_diagnostics(impl_); }

interfaces::io_error_diagnostics_impl* io_error_diagnostics_generic::detach() noexcept {
    return std::exchange(impl_, nullptr);
}

io_value io_error_diagnostics::get(utility::string_view key) const {
    if (!impl_) return io_value();
    return impl_->get(key);
}

}  // namespace lumo::iosdk::v2

namespace lumo {
namespace {

std::string describe_openssl_failure(const std::string_view* context, unsigned long code) {
    char text[1024] = {};
    ERR_error_string_n(code, text, sizeof text);
    if (context == nullptr) return text;
    std::string message(*context);
    message += ": ";
    message += text;
    return message;
}

// The earliest error names the cause; the rest of the thread's queue is cleared so that stale entries cannot
// surface in a later, unrelated failure.
unsigned long take_earliest_error() noexcept {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    return code;
}

}  // namespace

openssl_error::openssl_error() : openssl_error(nullptr, take_earliest_error()) {}

openssl_error::openssl_error(const char* context) : openssl_error(std::string_view(context ? context : "")) {}

openssl_error::openssl_error(std::string_view context) : openssl_error(&context, take_earliest_error()) {}

openssl_error::openssl_error(const std::string_view* context, unsigned long code)
    : std::runtime_error(describe_openssl_failure(context, code)), error_code_(code) {}

openssl_error::~openssl_error() = default;

}  // namespace lumo
