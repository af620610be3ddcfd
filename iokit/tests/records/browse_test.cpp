// Browse results: searches by identifier, browse name and class, and the list operations.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <lumo/iosdk/v2/browse_result.hpp>

namespace v2 = lumo::iosdk::v2;
using v2::browse_result;
using v2::plc_identifier;
using v2::browsing::node;
using v2::browsing::node_class;

namespace {

node make_node(node_class kind, plc_identifier id, const char* display) {
    node n;
    n.type = kind;
    n.identifier = std::move(id);
    n.browse_name = plc_identifier(display);
    n.display_name = v2::utility::string(display);
    return n;
}

bool is_default(const node& n) {
    return n.type == node_class::collection && n.identifier == plc_identifier() && n.browse_name == plc_identifier() &&
           n.display_name.empty() && n.data_type == v2::io_data_type{};
}

// [variable A, object B, variable C]
browse_result make_list() {
    const std::vector<node> nodes = {make_node(node_class::variable, plc_identifier("a", 2), "A"),
                                     make_node(node_class::object, plc_identifier(1), "B"),
                                     make_node(node_class::variable, plc_identifier("1"), "C")};
    return browse_result(nodes);
}

}  // namespace

TEST(browse_result_test, get_node_matches_whole_identifiers_and_returns_the_first) {
    EXPECT_EQ(browse_result().get_node(plc_identifier("a")), nullptr);

    browse_result result = make_list();
    result.push(make_node(node_class::method, plc_identifier("a", 2), "duplicate"));

    struct row {
        plc_identifier id;
        const char* expected;  // display name, or null for no match
    };
    const std::vector<row> rows = {
        {plc_identifier("a", 2), "A"},                               // first of two equal identifiers
        {plc_identifier("a"), nullptr},                              // the namespace half takes part
        {plc_identifier(1), "B"},       {plc_identifier("1"), "C"},  // a text half never equals a number half
        {plc_identifier(2), nullptr},
    };
    for (const row& r : rows) {
        const node* found = result.get_node(r.id);
        if (r.expected == nullptr) {
            EXPECT_EQ(found, nullptr);
        } else {
            ASSERT_NE(found, nullptr) << r.expected;
            EXPECT_EQ(found->display_name, r.expected);
        }
    }
    ASSERT_NE(result.get_node_by_browse_name(plc_identifier("C")), nullptr);
    EXPECT_EQ(result.get_node_by_browse_name(plc_identifier("C")), &result[2]);
    EXPECT_EQ(result.get_node_by_browse_name(plc_identifier("c")), nullptr);
}

TEST(browse_result_test, nodes_by_class_are_independent_copies_in_list_order) {
    browse_result result = make_list();
    v2::utility::array<node> variables = result.get_nodes_by_class(node_class::variable);
    ASSERT_EQ(variables.size(), 2u);
    EXPECT_EQ(variables[0].display_name, "A");
    EXPECT_EQ(variables[1].display_name, "C");
    variables[0].display_name = v2::utility::string("changed");
    EXPECT_EQ(result[0].display_name, "A");

    const auto types = result.get_nodes_by_class(node_class::type);
    EXPECT_EQ(types.size(), 0u);
    EXPECT_EQ(types.data(), nullptr);
}

TEST(browse_result_test, resize_push_clear_and_copies) {
    browse_result result = make_list();
    result.resize(2);
    result.resize(4);
    ASSERT_EQ(result.size(), 4u);
    EXPECT_EQ(result[1].display_name, "B");
    EXPECT_TRUE(is_default(result[2]));
    EXPECT_TRUE(is_default(result[3]));

    node pushed = make_node(node_class::type, plc_identifier(9), "pushed");
    result.push(std::move(pushed));
    EXPECT_EQ(result.size(), 5u);
    EXPECT_EQ((result.end() - 1)->display_name, "pushed");
    EXPECT_EQ(result.begin()->display_name, "A");

    browse_result copy(result);
    copy = copy;
    EXPECT_EQ(copy.size(), 5u);
    EXPECT_EQ(copy[4].display_name, "pushed");

    result.reserve(100);
    EXPECT_EQ(result.size(), 5u);
    result.resize(0);
    EXPECT_EQ(result.begin(), result.end());
    EXPECT_EQ(copy.size(), 5u);

    copy.clear();
    EXPECT_EQ(copy.size(), 0u);
    const browse_result defaults(3);
    EXPECT_EQ(defaults.size(), 3u);
    EXPECT_TRUE(is_default(defaults[2]));
}
