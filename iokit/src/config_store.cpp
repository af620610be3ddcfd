// Configuration values of a plug-in instance and the issues found when checking them.

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <lumo/iosdk/v2/config/store.hpp>

#include "handle.hpp"
#include "storage.hpp"

namespace lumo::iosdk::v2::config {

namespace {

using namespace v2::detail::handle;
using namespace v2::detail::storage;

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// store

class store::impl {
public:
    // std::string orders as unsigned bytes, the shorter first on a common prefix; node keys never move, so
    // views handed out by keys() stay valid while their key is stored.
    name_map<io_value> values;
};

store::store() : impl_(new impl()) {}
store::store(const store& other) : impl_(clone(other.impl_)) {}
store::store(store&& other) noexcept : impl_(take(other.impl_)) {}
store& store::operator=(const store& other) {
    copy_assign(impl_, other.impl_);
    return *this;
}
store& store::operator=(store&& other) noexcept {
    move_assign(impl_, other.impl_);
    return *this;
}
store::~store() { delete impl_; }

void store::set(utility::string_view key, io_value value) { put(impl_->values, key.view(), std::move(value)); }

bool store::remove(utility::string_view key) { return erase(impl_->values, key.view()); }

bool store::has(utility::string_view key) const { return impl_->values.contains(key.view()); }

io_value store::get(utility::string_view key) const { return value_or(impl_->values, key.view(), io_value()); }

io_value store::get(utility::string_view key, const io_value& default_value) const {
    return value_or(impl_->values, key.view(), default_value);
}

utility::array<utility::string_view> store::keys() const {
    utility::array<utility::string_view> result(impl_->values.size());
    std::uint64_t i = 0;
    for (const auto& entry : impl_->values) result[i++] = view_of(entry.first);
    return result;
}

// ---------------------------------------------------------------------------------------------------------------
// verification_result

class verification_result::impl {
public:
    std::vector<issue_type> issues;
};

namespace {

bool p_names(const verification_result::issue_type& issue, std::string_view key) {
    return std::any_of(issue.option_keys.begin(), issue.option_keys.end(),
                       [key](const utility::string& k) { return k.view() == key; });
}

}  // namespace

verification_result::verification_result() : impl_(new impl()) {}
verification_result::verification_result(const verification_result& other) : impl_(clone(other.impl_)) {}
verification_result::verification_result(verification_result&& other) noexcept : impl_(take(other.impl_)) {}
verification_result& verification_result::operator=(const verification_result& other) {
    copy_assign(impl_, other.impl_);
    return *this;
}
verification_result& verification_result::operator=(verification_result&& other) noexcept {
    move_assign(impl_, other.impl_);
    return *this;
}
verification_result::~verification_result() { delete impl_; }

void verification_result::add_issue(issue_type issue) { impl_->issues.push_back(std::move(issue)); }

utility::array<verification_result::issue_type> verification_result::issues_for_option(utility::string_view key) const {
    const std::string_view wanted = key.view();
    std::vector<const issue_type*> matching;
    for (const issue_type& issue : impl_->issues) {
        if (p_names(issue, wanted)) matching.push_back(&issue);
    }
    utility::array<issue_type> result(matching.size());
    for (std::size_t i = 0; i < matching.size(); ++i) result[i] = *matching[i];
    return result;
}

verification_result::severity_type verification_result::severity_for_option(utility::string_view key) const {
    const std::string_view wanted = key.view();
    std::int32_t gravest = 0;
    for (const issue_type& issue : impl_->issues) {
        if (p_names(issue, wanted)) gravest = std::max(gravest, static_cast<std::int32_t>(issue.severity));
    }
    return static_cast<severity_type>(gravest);
}

verification_result::issue_type* verification_result::begin() { return impl_->issues.data(); }
verification_result::issue_type* verification_result::end() { return impl_->issues.data() + impl_->issues.size(); }
const verification_result::issue_type* verification_result::begin() const { return impl_->issues.data(); }
const verification_result::issue_type* verification_result::end() const {
    return impl_->issues.data() + impl_->issues.size();
}
const verification_result::issue_type* verification_result::cbegin() const { return begin(); }
const verification_result::issue_type* verification_result::cend() const { return end(); }

}  // namespace lumo::iosdk::v2::config
