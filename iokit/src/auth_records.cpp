#include <lumo/iosdk/v2/auth.hpp>

#include <iterator>
#include <string>

#include "handle.hpp"
#include "storage.hpp"

namespace lumo::iosdk::v2 {

namespace {

using namespace detail::handle;
using namespace detail::storage;

constexpr const char* auth_messages[] = {
    "succecss",
    "user not found",
    "user already exists",
    "invalid credentials",
    "invalid username",
    "weak password",
    "group not found",
    "group already exists",
    nullptr,
    nullptr,
    "not supported",
    "not implemented",
    "unhandled exception",
    "invalid backend context",
    "not connected",
    "authentication not available",
    "unspecified error",
    "too many login attempts",
    "trusted network required",
    "mfa already setup",
};

}  // namespace

// ---- errors ---------------------------------------------------------------

auth_error_generic_category::~auth_error_generic_category() = default;

const char* auth_error_generic_category::name() const noexcept { return "auth-generic"; }

utility::string auth_error_generic_category::message(std::int32_t code) const noexcept {
    const char* text = nullptr;
    if (code == static_cast<std::int32_t>(auth_errc::todo))
        text = "todo";
    else if (code >= 0 && code < static_cast<std::int32_t>(std::size(auth_messages)))
        text = auth_messages[code];
    if (text == nullptr) return utility::string{};
    try {
        return utility::string{text, std::char_traits<char>::length(text)};
    } catch (...) {
        // A category never throws at its caller; no memory means no text.
        return utility::string{};
    }
}

const io_error_category& auth_io_error_category() noexcept {
    static const auth_error_generic_category category;
    return category;
}

io_error make_io_error(auth_errc code) noexcept {
    return io_error{static_cast<std::int32_t>(code), auth_io_error_category()};
}

// ---- auth_attributemap ------------------------------------------------------

class auth_attributemap::impl {
public:
    name_map<std::string> entries;
};

class auth_attributemap::iterator_impl {
public:
    name_map<std::string>::const_iterator position;
};

auth_attributemap::auth_attributemap() : p_impl(new impl) {}
auth_attributemap::auth_attributemap(const auth_attributemap& other) : p_impl(clone(other.p_impl)) {}
auth_attributemap::auth_attributemap(auth_attributemap&& other) noexcept : p_impl(take(other.p_impl)) {}
auth_attributemap& auth_attributemap::operator=(const auth_attributemap& other) {
    copy_assign(p_impl, other.p_impl);
    return *this;
}
auth_attributemap& auth_attributemap::operator=(auth_attributemap&& other) noexcept {
    move_assign(p_impl, other.p_impl);
    return *this;
}
auth_attributemap::~auth_attributemap() { delete p_impl; }

void auth_attributemap::set(utility::string_view key, utility::string_view value) {
    put(p_impl->entries, key.view(), text_of(value));
}

bool auth_attributemap::remove(utility::string_view key) { return erase(p_impl->entries, key.view()); }

utility::string_view auth_attributemap::get(utility::string_view key) const {
    auto found = p_impl->entries.find(key.view());
    if (found == p_impl->entries.end()) return utility::string_view{nullptr, 0};
    return view_of(found->second);
}

bool auth_attributemap::has(utility::string_view key) const { return p_impl->entries.contains(key.view()); }

std::uint64_t auth_attributemap::size() const { return p_impl->entries.size(); }

auth_attributemap::const_iterator auth_attributemap::begin() const {
    return const_iterator{new iterator_impl{p_impl->entries.cbegin()}};
}

auth_attributemap::const_iterator auth_attributemap::end() const {
    return const_iterator{new iterator_impl{p_impl->entries.cend()}};
}

auth_attributemap::const_iterator::const_iterator(const const_iterator& other) : p_cell(clone(other.p_cell)) {}
auth_attributemap::const_iterator::const_iterator(const_iterator&& other) noexcept : p_cell(take(other.p_cell)) {}
auth_attributemap::const_iterator& auth_attributemap::const_iterator::operator=(const const_iterator& other) {
    copy_assign(p_cell, other.p_cell);
    return *this;
}
auth_attributemap::const_iterator& auth_attributemap::const_iterator::operator=(const_iterator&& other) noexcept {
    move_assign(p_cell, other.p_cell);
    return *this;
}
auth_attributemap::const_iterator::~const_iterator() { delete p_cell; }
auth_attributemap::const_iterator::value_type auth_attributemap::const_iterator::operator*() const {
    return value_type{view_of(p_cell->position->first), view_of(p_cell->position->second)};
}
auth_attributemap::const_iterator& auth_attributemap::const_iterator::operator++() {
    ++p_cell->position;
    return *this;
}
auth_attributemap::const_iterator auth_attributemap::const_iterator::operator++(int) {
    const_iterator previous{*this};
    ++p_cell->position;
    return previous;
}
bool auth_attributemap::const_iterator::operator==(const const_iterator& other) const {
    return same_position(p_cell, other.p_cell);
}
bool auth_attributemap::const_iterator::operator!=(const const_iterator& other) const { return !(*this == other); }

// ---- auth_role_access_map ----------------------------------------------------

class auth_role_access_map::impl {
public:
    name_map<auth_role_access_set> entries;
};

class auth_role_access_map::iterator_impl {
public:
    name_map<auth_role_access_set>::iterator position;
};

namespace {

std::uint32_t bits_of(auth_role_access_set set) noexcept { return set.bits(); }

auth_role_access_set set_of(std::uint32_t bits) noexcept { return auth_role_access_set::from_bits(bits); }

}  // namespace

auth_role_access_map::auth_role_access_map() : p_impl(new impl) {}
auth_role_access_map::auth_role_access_map(const auth_role_access_map& other) : p_impl(clone(other.p_impl)) {}
auth_role_access_map::auth_role_access_map(auth_role_access_map&& other) noexcept : p_impl(take(other.p_impl)) {}
auth_role_access_map& auth_role_access_map::operator=(const auth_role_access_map& other) {
    copy_assign(p_impl, other.p_impl);
    return *this;
}
auth_role_access_map& auth_role_access_map::operator=(auth_role_access_map&& other) noexcept {
    move_assign(p_impl, other.p_impl);
    return *this;
}
auth_role_access_map::~auth_role_access_map() { delete p_impl; }

void auth_role_access_map::set(utility::string_view role, auth_role_access access) {
    set(role, set_of(static_cast<std::uint32_t>(access)));
}

void auth_role_access_map::set(utility::string_view role, auth_role_access_set access) {
    put(p_impl->entries, role.view(), access);
}

void auth_role_access_map::add(utility::string_view role, auth_role_access access) {
    add(role, set_of(static_cast<std::uint32_t>(access)));
}

void auth_role_access_map::add(utility::string_view role, auth_role_access_set access) {
    auto& entries = p_impl->entries;
    auto found = entries.find(role.view());
    if (found != entries.end())
        found->second = set_of(bits_of(found->second) | bits_of(access));
    else
        entries.emplace(std::string{role.view()}, access);
}

void auth_role_access_map::remove(utility::string_view role) { erase(p_impl->entries, role.view()); }

void auth_role_access_map::remove(utility::string_view role, auth_role_access access) {
    remove(role, set_of(static_cast<std::uint32_t>(access)));
}

void auth_role_access_map::remove(utility::string_view role, auth_role_access_set access) {
    auto& entries = p_impl->entries;
    auto found = entries.find(role.view());
    if (found != entries.end()) found->second = set_of(bits_of(found->second) & ~bits_of(access));
}

auth_role_access_set auth_role_access_map::get(utility::string_view role) const {
    return value_or(p_impl->entries, role.view(), auth_role_access_set{});
}

bool auth_role_access_map::has(utility::string_view role) const { return p_impl->entries.contains(role.view()); }

bool auth_role_access_map::has_access(utility::string_view role, auth_role_access access) const {
    // Asking for no bits at all is granted for every role, present or not:
    // realms and the server rely on this.
    return (static_cast<std::uint32_t>(access) & ~bits_of(get(role))) == 0;
}

void auth_role_access_map::clear() { p_impl->entries.clear(); }

bool auth_role_access_map::empty() const { return p_impl->entries.empty(); }

std::uint64_t auth_role_access_map::size() const { return p_impl->entries.size(); }

auth_role_access_map::iterator auth_role_access_map::begin() {
    return iterator{new iterator_impl{p_impl->entries.begin()}};
}
auth_role_access_map::iterator auth_role_access_map::end() {
    return iterator{new iterator_impl{p_impl->entries.end()}};
}
auth_role_access_map::const_iterator auth_role_access_map::begin() const {
    return const_iterator{new iterator_impl{p_impl->entries.begin()}};
}
auth_role_access_map::const_iterator auth_role_access_map::end() const {
    return const_iterator{new iterator_impl{p_impl->entries.end()}};
}
auth_role_access_map::const_iterator auth_role_access_map::cbegin() const { return begin(); }
auth_role_access_map::const_iterator auth_role_access_map::cend() const { return end(); }

auth_role_access_map::iterator::iterator(const iterator& other) : p_cell(clone(other.p_cell)) {}
auth_role_access_map::iterator::iterator(iterator&& other) noexcept : p_cell(take(other.p_cell)) {}
auth_role_access_map::iterator& auth_role_access_map::iterator::operator=(const iterator& other) {
    copy_assign(p_cell, other.p_cell);
    return *this;
}
auth_role_access_map::iterator& auth_role_access_map::iterator::operator=(iterator&& other) noexcept {
    move_assign(p_cell, other.p_cell);
    return *this;
}
auth_role_access_map::iterator::~iterator() { delete p_cell; }
auth_role_access_map::iterator::value_type auth_role_access_map::iterator::operator*() const {
    return value_type{view_of(p_cell->position->first), p_cell->position->second};
}
auth_role_access_map::iterator& auth_role_access_map::iterator::operator++() {
    ++p_cell->position;
    return *this;
}
auth_role_access_map::iterator auth_role_access_map::iterator::operator++(int) {
    iterator previous{*this};
    ++p_cell->position;
    return previous;
}
bool auth_role_access_map::iterator::operator==(const iterator& other) const {
    return same_position(p_cell, other.p_cell);
}
bool auth_role_access_map::iterator::operator!=(const iterator& other) const { return !(*this == other); }
auth_role_access_map::iterator::operator const_iterator() const { return const_iterator{clone(p_cell)}; }

auth_role_access_map::const_iterator::const_iterator(const const_iterator& other) : p_cell(clone(other.p_cell)) {}
auth_role_access_map::const_iterator::const_iterator(const_iterator&& other) noexcept : p_cell(take(other.p_cell)) {}
auth_role_access_map::const_iterator& auth_role_access_map::const_iterator::operator=(const const_iterator& other) {
    copy_assign(p_cell, other.p_cell);
    return *this;
}
auth_role_access_map::const_iterator& auth_role_access_map::const_iterator::operator=(const_iterator&& other) noexcept {
    move_assign(p_cell, other.p_cell);
    return *this;
}
auth_role_access_map::const_iterator::~const_iterator() { delete p_cell; }
auth_role_access_map::const_iterator::value_type auth_role_access_map::const_iterator::operator*() const {
    return value_type{view_of(p_cell->position->first), p_cell->position->second};
}
auth_role_access_map::const_iterator& auth_role_access_map::const_iterator::operator++() {
    ++p_cell->position;
    return *this;
}
auth_role_access_map::const_iterator auth_role_access_map::const_iterator::operator++(int) {
    const_iterator previous{*this};
    ++p_cell->position;
    return previous;
}
bool auth_role_access_map::const_iterator::operator==(const const_iterator& other) const {
    return same_position(p_cell, other.p_cell);
}
bool auth_role_access_map::const_iterator::operator!=(const const_iterator& other) const { return !(*this == other); }

}  // namespace lumo::iosdk::v2
