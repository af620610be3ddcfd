#pragma once

// The children of a node of a plug-in's address space, as the plug-in reports them when browsed.

#include <cstdint>

#include <lumo/iosdk/v2/export.hpp>
#include <lumo/iosdk/v2/io_data_type.hpp>
#include <lumo/iosdk/v2/results.hpp>
#include <lumo/iosdk/v2/utility.hpp>

namespace lumo::iosdk::v2 {

namespace browsing {

enum class node_class : std::uint32_t {
    collection = 0,
    method = 1,
    variable = 2,
    type = 3,
    object = 4,
};

// One child. A default node has every field zero: a collection with empty identifiers and names.
struct node {
    node_class type = node_class::collection;
    // Under which the node is read, written, subscribed or browsed further.
    plc_identifier identifier;
    // The node's name within its parent.
    plc_identifier browse_name;
    utility::string display_name;
    // The type of a variable's value; all zero when the node has no value.
    io_data_type data_type;
};

}  // namespace browsing

// An ordered list of nodes held by the library, so it may be filled in one module and read or destroyed in
// another. A moved-from result has no list: it may only be destroyed, assigned to or copied.
class LUMO_IOSDK_API browse_result {
public:
    class impl;

    browse_result();
    // That many default nodes.
    explicit browse_result(std::uint64_t count);
    explicit browse_result(utility::data_view<const browsing::node> nodes);
    browse_result(const browse_result& other);
    browse_result(browse_result&& other) noexcept;
    browse_result& operator=(const browse_result& other);
    browse_result& operator=(browse_result&& other) noexcept;
    ~browse_result();

    // A failed resize, reserve or push leaves the previous contents.
    void resize(std::uint64_t count);
    void reserve(std::uint64_t count);
    void clear();
    void push(browsing::node value);
    std::uint64_t size() const;

    browsing::node* begin();
    browsing::node* end();
    const browsing::node* begin() const;
    const browsing::node* end() const;
    const browsing::node* cbegin() const;
    const browsing::node* cend() const;
    // No bounds check.
    browsing::node& operator[](std::uint64_t index);
    const browsing::node& operator[](std::uint64_t index) const;

    // The first node with that identifier, or null.
    const browsing::node* get_node(const plc_identifier& identifier) const;
    // The first node with that browse name, or null.
    const browsing::node* get_node_by_browse_name(const plc_identifier& browse_name) const;
    // Copies of the nodes of that kind, in list order.
    utility::array<browsing::node> get_nodes_by_class(browsing::node_class kind) const;

private:
    impl* impl_;
};

}  // namespace lumo::iosdk::v2
