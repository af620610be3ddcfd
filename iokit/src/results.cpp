// Per-identifier results of read, write and subscribe calls.

#include <map>
#include <memory>
#include <new>
#include <utility>

#include <lumo/iosdk/v2/results.hpp>

#include "handle.hpp"
#include "storage.hpp"

namespace lumo::iosdk::v2 {
namespace {

using namespace detail::handle;

// Builds a block of entries from the identifiers; on failure everything built so far is undone.
template <class Entry, class Make>
Entry* build_entries(std::uint64_t count, Make make) {
    if (count == 0) return nullptr;
    if (count > UINT64_MAX / sizeof(Entry)) detail::throw_bad_array_new_length();
    auto* block = static_cast<Entry*>(detail::allocate_or_throw(count * sizeof(Entry)));
    std::uint64_t built = 0;
    try {
        for (; built < count; ++built) make(block + built, built);
    } catch (...) {
        while (built > 0) std::destroy_at(block + --built);
        detail::release_block(block, count * sizeof(Entry));
        throw;
    }
    return block;
}

// Keeps the first min(old, new) entries (moved) and fills the rest with default entries.
template <class Entry>
void resize_entries(Entry*& data, std::uint64_t& size, std::uint64_t count) {
    if (count == size) return;
    Entry* fresh = build_entries<Entry>(count, [&](Entry* at, std::uint64_t i) {
        if (i < size)
            ::new (static_cast<void*>(at)) Entry(std::move(data[i]));
        else
            ::new (static_cast<void*>(at)) Entry();
    });
    for (std::uint64_t i = size; i > 0; --i) std::destroy_at(data + (i - 1));
    detail::release_block(data, size * sizeof(Entry));
    data = fresh;
    size = count;
}

}  // namespace

// ---- read_result ----

void read_result_entry::set(io_data_value v) {
    value = std::move(v);
    error = io_error();
}

void read_result_entry::set(io_error e) {
    value = io_data_value();
    error = std::move(e);
}

read_result::read_result(utility::data_view<const plc_identifier> identifiers) {
    data_ = build_entries<read_result_entry>(identifiers.size(), [&](read_result_entry* at, std::uint64_t i) {
        ::new (static_cast<void*>(at))
            read_result_entry{identifiers[i], io_data_value(), make_io_error(io_errc::no_result)};
    });
    size_ = identifiers.size();
}

void read_result::assign(utility::data_view<const plc_identifier> identifiers) {
    resize(identifiers.size());
    for (std::uint64_t i = 0; i < size_; ++i) {
        data_[i].identifier = identifiers[i];
        data_[i].value = io_data_value();
        data_[i].error = make_io_error(io_errc::no_result);
    }
}

void read_result::resize(std::uint64_t count) { resize_entries(data_, size_, count); }

void read_result::set(const plc_identifier& identifier, io_data_value value) {
    if (auto* entry = find(identifier)) entry->set(std::move(value));
}

void read_result::set(const plc_identifier& identifier, io_error error) {
    if (auto* entry = find(identifier)) entry->set(std::move(error));
}

void read_result::set(std::uint64_t index, io_data_value value) { data_[index].set(std::move(value)); }

void read_result::set(std::uint64_t index, io_error error) { data_[index].set(std::move(error)); }

// ---- write_result ----

void write_result_entry::set(io_error e) { error = std::move(e); }

write_result::write_result(utility::data_view<const plc_identifier> identifiers) {
    data_ = build_entries<write_result_entry>(identifiers.size(), [&](write_result_entry* at, std::uint64_t i) {
        ::new (static_cast<void*>(at)) write_result_entry{identifiers[i], make_io_error(io_errc::no_result)};
    });
    size_ = identifiers.size();
}

void write_result::assign(utility::data_view<const plc_identifier> identifiers) {
    resize(identifiers.size());
    for (std::uint64_t i = 0; i < size_; ++i) {
        data_[i].identifier = identifiers[i];
        data_[i].error = make_io_error(io_errc::no_result);
    }
}

void write_result::resize(std::uint64_t count) { resize_entries(data_, size_, count); }

void write_result::set(const plc_identifier& identifier, io_error error) {
    if (auto* entry = find(identifier)) entry->set(std::move(error));
}

void write_result::set(std::uint64_t index, io_error error) { data_[index].set(std::move(error)); }

// ---- subscription_result ----

namespace {

// Node halves only: empty nodes first, then numbers by value, then texts by text_less. Empty nodes must sort
// somewhere for the ordering to stay strict.
struct node_less {
    static int rank(const plc_identifier::part& p) noexcept { return p.is_empty() ? 0 : p.is_number() ? 1 : 2; }
    bool operator()(const plc_identifier& a, const plc_identifier& b) const noexcept {
        const auto& x = a.node();
        const auto& y = b.node();
        const int rx = rank(x), ry = rank(y);
        if (rx != ry) return rx < ry;
        if (rx == 1) return x.number_value() < y.number_value();
        if (rx == 2) return detail::storage::text_less(x.text_value().view(), y.text_value().view());
        return false;
    }
};

using subscription_map = std::map<plc_identifier, subscription_result::variable_result, node_less>;

// Same node: the entry's fields are all replaced, and the key keeps the identifier it was created with.
// Otherwise a new entry; the key is built from the identifier before the entry is moved into place.
void place(subscription_map& map, subscription_result::variable_result entry) {
    auto it = map.lower_bound(entry.identifier);
    if (it != map.end() && !node_less{}(entry.identifier, it->first)) {
        it->second = std::move(entry);
        return;
    }
    map.emplace_hint(it, entry.identifier, std::move(entry));
}

// Answered by get() for identifiers without an entry; built at load, destroyed at unload.
const subscription_result::variable_result empty_variable_result{};

}  // namespace

class subscription_result::impl {
public:
    subscription_map entries;
};

class subscription_result::const_iterator::impl {
public:
    subscription_map::const_iterator position;
};

subscription_result::subscription_result() : impl_(new impl()) {}

subscription_result::~subscription_result() { delete impl_; }

subscription_result::subscription_result(subscription_result&& other) noexcept : impl_(take(other.impl_)) {}

subscription_result& subscription_result::operator=(subscription_result&& other) noexcept {
    move_assign(impl_, other.impl_);
    return *this;
}

void subscription_result::set(const plc_identifier& identifier, const io_data_type& data_type, std::uint32_t interval,
                              subscription_id id) {
    place(impl_->entries, variable_result{identifier, data_type, io_error(), interval, std::move(id)});
}

void subscription_result::set(const plc_identifier& identifier, io_error error) {
    place(impl_->entries, variable_result{identifier, io_data_type{}, std::move(error), 0, subscription_id()});
}

std::uint64_t subscription_result::remove(const plc_identifier& identifier) { return impl_->entries.erase(identifier); }

bool subscription_result::has(const plc_identifier& identifier) const { return impl_->entries.count(identifier) != 0; }

const subscription_result::variable_result& subscription_result::get(const plc_identifier& identifier) const {
    auto it = impl_->entries.find(identifier);
    return it != impl_->entries.end() ? it->second : empty_variable_result;
}

const subscription_result::variable_result& subscription_result::operator[](const plc_identifier& identifier) const {
    return get(identifier);
}

std::uint64_t subscription_result::size() const noexcept { return impl_->entries.size(); }

subscription_result::const_iterator subscription_result::begin() const {
    return const_iterator(new const_iterator::impl{impl_->entries.cbegin()});
}

subscription_result::const_iterator subscription_result::end() const {
    return const_iterator(new const_iterator::impl{impl_->entries.cend()});
}

subscription_result::const_iterator::const_iterator(const const_iterator& other) : impl_(clone(other.impl_)) {}

subscription_result::const_iterator::const_iterator(const_iterator&& other) noexcept : impl_(take(other.impl_)) {}

subscription_result::const_iterator& subscription_result::const_iterator::operator=(const const_iterator& other) {
    copy_assign(impl_, other.impl_);
    return *this;
}

subscription_result::const_iterator& subscription_result::const_iterator::operator=(const_iterator&& other) noexcept {
    move_assign(impl_, other.impl_);
    return *this;
}

subscription_result::const_iterator::~const_iterator() { delete impl_; }

subscription_result::const_iterator& subscription_result::const_iterator::operator++() {
    ++impl_->position;
    return *this;
}

subscription_result::const_iterator subscription_result::const_iterator::operator++(int) {
    const_iterator previous(*this);
    ++impl_->position;
    return previous;
}

const subscription_result::variable_result& subscription_result::const_iterator::operator*() const {
    return impl_->position->second;
}

const subscription_result::variable_result* subscription_result::const_iterator::operator->() const {
    return &impl_->position->second;
}

bool subscription_result::const_iterator::operator==(const const_iterator& other) const noexcept {
    return same_position(impl_, other.impl_);
}

bool subscription_result::const_iterator::operator!=(const const_iterator& other) const noexcept {
    return !(*this == other);
}

}  // namespace lumo::iosdk::v2
