// Structured values: objects, structure types and their registry.

#include <map>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <utility>

#include <lumo/iosdk/v2/io_object.hpp>

#include "handle.hpp"
#include "storage.hpp"

namespace lumo::iosdk::v2 {

namespace {

using namespace detail::handle;
using namespace detail::storage;

utility::string p_copy_name(const std::string& name) { return utility::string(name.data(), name.size()); }

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// io_structure_type

class io_structure_type::impl {
public:
    std::string name;
    name_map<io_data_type> members;
};

class io_structure_type::const_iterator::iterator_impl {
public:
    name_map<io_data_type>::const_iterator position;
};

io_structure_type::const_iterator::const_iterator(iterator_impl* position) noexcept : impl_(position) {}
io_structure_type::const_iterator::const_iterator(const const_iterator& other) : impl_(clone(other.impl_)) {}
io_structure_type::const_iterator::const_iterator(const_iterator&& other) noexcept : impl_(take(other.impl_)) {}
io_structure_type::const_iterator& io_structure_type::const_iterator::operator=(const const_iterator& other) {
    copy_assign(impl_, other.impl_);
    return *this;
}
io_structure_type::const_iterator& io_structure_type::const_iterator::operator=(const_iterator&& other) noexcept {
    move_assign(impl_, other.impl_);
    return *this;
}
io_structure_type::const_iterator::~const_iterator() { delete impl_; }

io_structure_type::member_type io_structure_type::const_iterator::operator*() const {
    return {p_copy_name(impl_->position->first), impl_->position->second};
}
io_structure_type::const_iterator& io_structure_type::const_iterator::operator++() {
    ++impl_->position;
    return *this;
}
io_structure_type::const_iterator io_structure_type::const_iterator::operator++(int) {
    const_iterator before(*this);
    ++impl_->position;
    return before;
}
bool io_structure_type::const_iterator::operator==(const const_iterator& other) const {
    return same_position(impl_, other.impl_);
}
bool io_structure_type::const_iterator::operator!=(const const_iterator& other) const { return !(*this == other); }

io_structure_type::io_structure_type() : impl_(new impl()) {}
io_structure_type::io_structure_type(const utility::string& name) : impl_(new impl{std::string(name.view()), {}}) {}
io_structure_type::io_structure_type(utility::data_view<const member_type> members) : io_structure_type() {
    for (const member_type& m : members) set_member(m.first, m.second);
}
io_structure_type::io_structure_type(const utility::string& name, utility::data_view<const member_type> members)
    : io_structure_type(name) {
    for (const member_type& m : members) set_member(m.first, m.second);
}
io_structure_type::io_structure_type(const io_structure_type& other) : impl_(clone(other.impl_)) {}
io_structure_type::io_structure_type(io_structure_type&& other) noexcept : impl_(take(other.impl_)) {}
io_structure_type& io_structure_type::operator=(const io_structure_type& other) {
    copy_assign(impl_, other.impl_);
    return *this;
}
io_structure_type& io_structure_type::operator=(io_structure_type&& other) noexcept {
    move_assign(impl_, other.impl_);
    return *this;
}
io_structure_type::~io_structure_type() { delete impl_; }

utility::string_view io_structure_type::name() const { return view_of(impl_->name); }

void io_structure_type::set_member(utility::string_view name, const io_data_type& type) {
    put(impl_->members, name.view(), type);
}

bool io_structure_type::has_member(utility::string_view name) const { return impl_->members.contains(name.view()); }

io_data_type io_structure_type::get_member(utility::string_view name) const {
    return value_or(impl_->members, name.view(), io_data_type{});
}

void io_structure_type::clear() { impl_->members.clear(); }

io_structure_type::const_iterator io_structure_type::begin() const {
    return const_iterator(new const_iterator::iterator_impl{impl_->members.cbegin()});
}
io_structure_type::const_iterator io_structure_type::end() const {
    return const_iterator(new const_iterator::iterator_impl{impl_->members.cend()});
}

// ---------------------------------------------------------------------------------------------------------------
// io_object

class io_object::impl {
public:
    io_data_type type{io_data_type::object, 0, 0, 0};
    io_structure_type structure;
    name_map<io_value> members;

    bool typed() const noexcept { return type.extended_type != 0; }
    const name_map<io_data_type>& declared() const noexcept { return structure.impl_->members; }
    // Free-form objects accept any name; typed ones only the names their structure declares.
    bool accepts(std::string_view name) const { return !typed() || declared().contains(name); }
    // The start of every named access: the error is cleared, or set to invalid_property for a name the object
    // does not accept.
    bool admits(std::string_view name, io_error& error) const {
        error.clear();
        if (accepts(name)) return true;
        error = make_io_error(io_errc::invalid_property);
        return false;
    }
};

class io_object::iterator::iterator_impl {
public:
    name_map<io_value>::iterator position;
};

class io_object::const_iterator::iterator_impl {
public:
    name_map<io_value>::const_iterator position;
};

io_object::iterator::iterator(iterator_impl* position) noexcept : impl_(position) {}
io_object::iterator::iterator(const iterator& other) : impl_(clone(other.impl_)) {}
io_object::iterator::iterator(iterator&& other) noexcept : impl_(take(other.impl_)) {}
io_object::iterator& io_object::iterator::operator=(const iterator& other) {
    copy_assign(impl_, other.impl_);
    return *this;
}
io_object::iterator& io_object::iterator::operator=(iterator&& other) noexcept {
    move_assign(impl_, other.impl_);
    return *this;
}
io_object::iterator::~iterator() { delete impl_; }

utility::pair<utility::string, io_value&> io_object::iterator::operator*() const {
    return {p_copy_name(impl_->position->first), impl_->position->second};
}
io_object::iterator& io_object::iterator::operator++() {
    ++impl_->position;
    return *this;
}
io_object::iterator io_object::iterator::operator++(int) {
    iterator before(*this);
    ++impl_->position;
    return before;
}
bool io_object::iterator::operator==(const iterator& other) const { return same_position(impl_, other.impl_); }
bool io_object::iterator::operator!=(const iterator& other) const { return !(*this == other); }
bool io_object::iterator::operator==(const const_iterator& other) const {
    if (!impl_ || !other.impl_) return !impl_ && !other.impl_;
    return name_map<io_value>::const_iterator(impl_->position) == other.impl_->position;
}
bool io_object::iterator::operator!=(const const_iterator& other) const { return !(*this == other); }

io_object::const_iterator::const_iterator(iterator_impl* position) noexcept : impl_(position) {}
io_object::const_iterator::const_iterator(const iterator& other)
    : impl_(other.impl_ ? new iterator_impl{other.impl_->position} : nullptr) {}
io_object::const_iterator::const_iterator(const const_iterator& other) : impl_(clone(other.impl_)) {}
io_object::const_iterator::const_iterator(const_iterator&& other) noexcept : impl_(take(other.impl_)) {}
io_object::const_iterator& io_object::const_iterator::operator=(const const_iterator& other) {
    copy_assign(impl_, other.impl_);
    return *this;
}
io_object::const_iterator& io_object::const_iterator::operator=(const_iterator&& other) noexcept {
    move_assign(impl_, other.impl_);
    return *this;
}
io_object::const_iterator::~const_iterator() { delete impl_; }

utility::pair<utility::string, const io_value&> io_object::const_iterator::operator*() const {
    return {p_copy_name(impl_->position->first), impl_->position->second};
}
io_object::const_iterator& io_object::const_iterator::operator++() {
    ++impl_->position;
    return *this;
}
io_object::const_iterator io_object::const_iterator::operator++(int) {
    const_iterator before(*this);
    ++impl_->position;
    return before;
}
bool io_object::const_iterator::operator==(const const_iterator& other) const {
    return same_position(impl_, other.impl_);
}
bool io_object::const_iterator::operator!=(const const_iterator& other) const { return !(*this == other); }
bool io_object::const_iterator::operator==(const iterator& other) const { return other == *this; }
bool io_object::const_iterator::operator!=(const iterator& other) const { return !(other == *this); }

io_object::io_object() : impl_(new impl()) {}
io_object::io_object(unsigned long long structure_id, io_structure_type structure)
    : impl_(new impl{io_data_type{io_data_type::object, structure_id, 0, 0}, std::move(structure), {}}) {}
io_object::io_object(io_data_type type, io_structure_type structure)
    : impl_(new impl{type, std::move(structure), {}}) {}
io_object::io_object(const io_object& other) : impl_(clone(other.impl_)) {}
io_object::io_object(io_object&& other) noexcept : impl_(take(other.impl_)) {}
io_object& io_object::operator=(const io_object& other) {
    copy_assign(impl_, other.impl_);
    return *this;
}
io_object& io_object::operator=(io_object&& other) noexcept {
    move_assign(impl_, other.impl_);
    return *this;
}
io_object::~io_object() { delete impl_; }

void io_object::set(utility::string_view name, io_value value, io_error& error) {
    const std::string_view key = name.view();
    if (!impl_->admits(key, error)) return;
    // A declared member keeps its declared type, also on a free-form object whose structure names it.
    const auto declared = impl_->declared().find(key);
    if (declared != impl_->declared().end() && !(value.type() == declared->second)) {
        if (!value.converts_to(declared->second)) {
            error = make_io_error(io_errc::incompatible_type);
            return;
        }
        io_error conversion;
        io_value converted = value.to_variant(declared->second, conversion);
        if (conversion.code() != 0) {
            error = make_io_error(io_errc::incompatible_type);
            return;
        }
        value = std::move(converted);
    }
    put(impl_->members, key, std::move(value));
}

void io_object::remove(utility::string_view name, io_error& error) {
    const std::string_view key = name.view();
    if (!impl_->admits(key, error)) return;
    if (!erase(impl_->members, key) && !impl_->typed()) error = make_io_error(io_errc::not_found);
}

io_value io_object::get(utility::string_view name, io_error& error) const {
    const std::string_view key = name.view();
    if (!impl_->admits(key, error)) return io_value();
    const auto stored = impl_->members.find(key);
    if (stored != impl_->members.end()) return stored->second;
    if (!impl_->typed()) error = make_io_error(io_errc::not_found);
    return io_value();
}

io_object::iterator io_object::find(utility::string_view name) {
    return iterator(new iterator::iterator_impl{impl_->members.find(name.view())});
}
io_object::const_iterator io_object::find(utility::string_view name) const {
    const name_map<io_value>& members = impl_->members;
    return const_iterator(new const_iterator::iterator_impl{members.find(name.view())});
}

bool io_object::has(utility::string_view name) const {
    const std::string_view key = name.view();
    if (impl_->typed()) return impl_->declared().contains(key);
    return impl_->members.contains(key);
}

io_data_type io_object::get_type(utility::string_view name) const {
    const std::string_view key = name.view();
    if (impl_->typed()) return impl_->structure.get_member(name);
    const auto stored = impl_->members.find(key);
    return stored != impl_->members.end() ? stored->second.type() : io_data_type{};
}

io_data_type io_object::type() const { return impl_->type; }

io_object::iterator io_object::begin() { return iterator(new iterator::iterator_impl{impl_->members.begin()}); }
io_object::const_iterator io_object::begin() const {
    return const_iterator(new const_iterator::iterator_impl{impl_->members.cbegin()});
}
io_object::const_iterator io_object::cbegin() const { return begin(); }
io_object::iterator io_object::end() { return iterator(new iterator::iterator_impl{impl_->members.end()}); }
io_object::const_iterator io_object::end() const {
    return const_iterator(new const_iterator::iterator_impl{impl_->members.cend()});
}
io_object::const_iterator io_object::cend() const { return end(); }

// ---------------------------------------------------------------------------------------------------------------
// io_structure_dictionary

namespace {

// One generator per thread, shared by every dictionary used on that thread, so drawing needs no lock. It is
// seeded from the platform's random source at the thread's first draw; a failing source raises here and the
// draw is reported as failed instead of yielding a predictable id.
std::mt19937_64& p_thread_generator() {
    thread_local std::mt19937_64 generator([] {
        std::random_device source;
        return static_cast<std::mt19937_64::result_type>(source());
    }());
    return generator;
}

}  // namespace

class io_structure_dictionary::impl {
public:
    mutable std::mutex lock;
    std::map<unsigned long long, io_structure_type> structures;

    impl() = default;
    impl(const impl& other) {
        std::lock_guard<std::mutex> guard(other.lock);
        structures = other.structures;
    }
};

io_structure_dictionary::io_structure_dictionary() : impl_(new impl()) {}
io_structure_dictionary::io_structure_dictionary(const io_structure_dictionary& other) : impl_(clone(other.impl_)) {}
io_structure_dictionary::io_structure_dictionary(io_structure_dictionary&& other) noexcept : impl_(take(other.impl_)) {}
io_structure_dictionary& io_structure_dictionary::operator=(const io_structure_dictionary& other) {
    if (this == &other) return *this;
    if (!other.impl_) {
        delete impl_;
        impl_ = nullptr;
        return *this;
    }
    // Built under the source's lock, then swapped in, so a failed copy leaves the target as it was.
    std::map<unsigned long long, io_structure_type> copy;
    {
        std::lock_guard<std::mutex> guard(other.impl_->lock);
        copy = other.impl_->structures;
    }
    if (!impl_) impl_ = new impl();
    std::map<unsigned long long, io_structure_type> former;
    {
        std::lock_guard<std::mutex> guard(impl_->lock);
        former.swap(impl_->structures);
        impl_->structures.swap(copy);
    }
    return *this;
}
io_structure_dictionary& io_structure_dictionary::operator=(io_structure_dictionary&& other) noexcept {
    move_assign(impl_, other.impl_);
    return *this;
}
io_structure_dictionary::~io_structure_dictionary() { delete impl_; }

io_structure_type io_structure_dictionary::get_structure(unsigned long long id, io_error& error) const {
    error.clear();
    std::lock_guard<std::mutex> guard(impl_->lock);
    const auto found = impl_->structures.find(id);
    if (found == impl_->structures.end()) {
        error = make_io_error(io_errc::not_found);
        return io_structure_type();
    }
    return found->second;
}

io_data_type io_structure_dictionary::add_structure(io_structure_type structure, io_error& error) {
    error.clear();
    std::lock_guard<std::mutex> guard(impl_->lock);
    unsigned long long id = 0;
    try {
        std::mt19937_64& generator = p_thread_generator();
        // Id 0 marks a free-form object, so a structure registered under it could never be named by a data
        // type; it is drawn again like an id already in use.
        do {
            id = generator();
        } while (id == 0 || impl_->structures.count(id) != 0);
    } catch (const std::exception&) {
        error = make_io_error(io_errc::unhandled_exception);
        return io_data_type{};
    }
    impl_->structures.emplace(id, std::move(structure));
    return io_data_type{io_data_type::object, id, 0, 0};
}

void io_structure_dictionary::replace_structure(unsigned long long id, io_structure_type structure, io_error& error) {
    error.clear();
    std::lock_guard<std::mutex> guard(impl_->lock);
    impl_->structures.insert_or_assign(id, std::move(structure));
}

void io_structure_dictionary::remove_structure(unsigned long long id, io_error& error) {
    error.clear();
    // The entry is taken out under the lock and freed after it.
    std::map<unsigned long long, io_structure_type>::node_type removed;
    {
        std::lock_guard<std::mutex> guard(impl_->lock);
        removed = impl_->structures.extract(id);
    }
    if (removed.empty()) error = make_io_error(io_errc::not_found);
}

}  // namespace lumo::iosdk::v2
