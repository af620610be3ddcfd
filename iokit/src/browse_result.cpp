// The list of nodes a plug-in reports when browsed.

#include <utility>
#include <vector>

#include <lumo/iosdk/v2/browse_result.hpp>

#include "handle.hpp"

namespace lumo::iosdk::v2 {

using namespace detail::handle;

// Nodes move without throwing, so a growing vector keeps its contents when an allocation fails.
static_assert(std::is_nothrow_move_constructible_v<browsing::node>);

class browse_result::impl {
public:
    std::vector<browsing::node> nodes;
};

browse_result::browse_result() : impl_(new impl()) {}
browse_result::browse_result(std::uint64_t count) : impl_(new impl{std::vector<browsing::node>(count)}) {}
browse_result::browse_result(utility::data_view<const browsing::node> nodes)
    : impl_(new impl{std::vector<browsing::node>(nodes.begin(), nodes.end())}) {}
browse_result::browse_result(const browse_result& other) : impl_(clone(other.impl_)) {}
browse_result::browse_result(browse_result&& other) noexcept : impl_(take(other.impl_)) {}
browse_result& browse_result::operator=(const browse_result& other) {
    copy_assign(impl_, other.impl_);
    return *this;
}
browse_result& browse_result::operator=(browse_result&& other) noexcept {
    move_assign(impl_, other.impl_);
    return *this;
}
browse_result::~browse_result() { delete impl_; }

void browse_result::resize(std::uint64_t count) { impl_->nodes.resize(count); }
void browse_result::reserve(std::uint64_t count) { impl_->nodes.reserve(count); }
void browse_result::clear() { impl_->nodes.clear(); }
void browse_result::push(browsing::node value) { impl_->nodes.push_back(std::move(value)); }
std::uint64_t browse_result::size() const { return impl_->nodes.size(); }

browsing::node* browse_result::begin() { return impl_->nodes.data(); }
browsing::node* browse_result::end() { return impl_->nodes.data() + impl_->nodes.size(); }
const browsing::node* browse_result::begin() const { return impl_->nodes.data(); }
const browsing::node* browse_result::end() const { return impl_->nodes.data() + impl_->nodes.size(); }
const browsing::node* browse_result::cbegin() const { return begin(); }
const browsing::node* browse_result::cend() const { return end(); }
browsing::node& browse_result::operator[](std::uint64_t index) { return impl_->nodes[index]; }
const browsing::node& browse_result::operator[](std::uint64_t index) const { return impl_->nodes[index]; }

const browsing::node* browse_result::get_node(const plc_identifier& identifier) const {
    for (const browsing::node& n : impl_->nodes) {
        if (n.identifier == identifier) return &n;
    }
    return nullptr;
}

const browsing::node* browse_result::get_node_by_browse_name(const plc_identifier& browse_name) const {
    for (const browsing::node& n : impl_->nodes) {
        if (n.browse_name == browse_name) return &n;
    }
    return nullptr;
}

utility::array<browsing::node> browse_result::get_nodes_by_class(browsing::node_class kind) const {
    std::uint64_t count = 0;
    for (const browsing::node& n : impl_->nodes) count += n.type == kind ? 1 : 0;
    utility::array<browsing::node> result(count);
    std::uint64_t i = 0;
    for (const browsing::node& n : impl_->nodes) {
        if (n.type == kind) result[i++] = n;
    }
    return result;
}

}  // namespace lumo::iosdk::v2
