// Selection of certificates by their slots.

#include <vector>

#include <lumo/iosdk/v2/cert/slot_filter.hpp>

#include "handle.hpp"

namespace lumo::iosdk::v2::cert {

namespace {

using namespace v2::detail::handle;

using group = std::vector<slot_filter::condition>;

}  // namespace

class slot_filter::impl {
public:
    std::vector<group> groups;
};

// The position is the address of a group (or one past the last), which is what equality compares.
class slot_filter::const_iterator::iterator_impl {
public:
    const group* position;
};

slot_filter::const_iterator::const_iterator(iterator_impl* position) noexcept : impl_(position) {}
slot_filter::const_iterator::const_iterator(const const_iterator& other) : impl_(clone(other.impl_)) {}
slot_filter::const_iterator::const_iterator(const_iterator&& other) noexcept : impl_(take(other.impl_)) {}
slot_filter::const_iterator& slot_filter::const_iterator::operator=(const const_iterator& other) {
    copy_assign(impl_, other.impl_);
    return *this;
}
slot_filter::const_iterator& slot_filter::const_iterator::operator=(const_iterator&& other) noexcept {
    move_assign(impl_, other.impl_);
    return *this;
}
slot_filter::const_iterator::~const_iterator() { delete impl_; }

utility::data_view<const slot_filter::condition> slot_filter::const_iterator::operator*() const {
    return {impl_->position->data(), impl_->position->size()};
}
slot_filter::const_iterator& slot_filter::const_iterator::operator++() {
    ++impl_->position;
    return *this;
}
slot_filter::const_iterator slot_filter::const_iterator::operator++(int) {
    const_iterator before(*this);
    ++impl_->position;
    return before;
}
bool slot_filter::const_iterator::operator==(const const_iterator& other) const {
    return same_position(impl_, other.impl_);
}
bool slot_filter::const_iterator::operator!=(const const_iterator& other) const { return !(*this == other); }

slot_filter::slot_filter() : impl_(new impl()) {}
slot_filter::slot_filter(const slot_filter& other) : impl_(clone(other.impl_)) {}
slot_filter::slot_filter(slot_filter&& other) noexcept : impl_(take(other.impl_)) {}
slot_filter& slot_filter::operator=(const slot_filter& other) {
    copy_assign(impl_, other.impl_);
    return *this;
}
slot_filter& slot_filter::operator=(slot_filter&& other) noexcept {
    move_assign(impl_, other.impl_);
    return *this;
}
slot_filter::~slot_filter() { delete impl_; }

slot_filter slot_filter::match_all() {
    slot_filter filter;
    filter.add_condition({});
    return filter;
}

void slot_filter::add_condition(utility::data_view<const condition> conditions) {
    impl_->groups.emplace_back(conditions.begin(), conditions.end());
}

slot_filter::const_iterator slot_filter::begin() const {
    return const_iterator(new const_iterator::iterator_impl{impl_->groups.data()});
}
slot_filter::const_iterator slot_filter::end() const {
    return const_iterator(new const_iterator::iterator_impl{impl_->groups.data() + impl_->groups.size()});
}

}  // namespace lumo::iosdk::v2::cert
