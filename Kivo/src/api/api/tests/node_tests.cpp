#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include <lumo/kivo/api/callable_node.hpp>
#include <lumo/kivo/api/node.hpp>
#include <lumo/kivo/api/tree.hpp>
#include <lumo/kivo/api_errors/generic_error.hpp>
#include <lumo/kivo/api_errors/session_error.hpp>

namespace api_test {

using namespace lumo::kivo::api;
using av = access_value;

std::vector<std::string> segments_of(const char* text) {
    command_path path(text);
    return {path.segments().begin(), path.segments().end()};
}

TEST(CommandPath, SplitsIntoNonEmptySegments) {
    EXPECT_EQ(segments_of("user.login"), (std::vector<std::string>{"user", "login"}));
    EXPECT_EQ(segments_of("a..b"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(segments_of(".a."), (std::vector<std::string>{"a"}));
    EXPECT_TRUE(segments_of("").empty());
    EXPECT_TRUE(segments_of(".").empty());
    EXPECT_TRUE(segments_of("..").empty());
}

TEST(Node, ChildrenAreReplacedFoundAndRemovedByName) {
    auto dir = make_node("dir");
    auto first = make_node("x");
    auto second = make_node("x");
    dir->add_child(first).add_child(second).add_child(make_node("y"));
    EXPECT_EQ(dir->child_count(), 2u);
    EXPECT_EQ(dir->find_child("x"), second);
    EXPECT_EQ(dir->find_child("nope"), nullptr);
    dir->remove_child("nope");
    EXPECT_EQ(dir->child_count(), 2u);
    dir->remove_child("x");
    EXPECT_EQ(dir->find_child("x"), nullptr);
    EXPECT_EQ(dir->child_count(), 1u);
}

TEST(Node, CopyKeepsFlagsAndAccessButNoChildren) {
    node original("n", node_flags{true, true, false});
    original.default_access = av::deny;
    original.set_access("@user", av::allow);
    original.add_child(make_node("c"));
    node copy(original);
    EXPECT_EQ(copy.name, "n");
    EXPECT_TRUE(copy.requires_login);
    EXPECT_TRUE(copy.keeps_result_on_error);
    EXPECT_FALSE(copy.allowed_during_init);
    EXPECT_EQ(copy.default_access, av::deny);
    const std::string_view groups[] = {"@user"};
    EXPECT_EQ(copy.access_for(groups), av::allow);
    EXPECT_EQ(copy.child_count(), 0u);
}

struct counter_handler {
    int context = 0;
    using result_type = int;
    int operator()(const request_context&) const { return context; }
};

TEST(Node, CloneTreeIsIndependentAndKeepsHandlerContexts) {
    auto root = make_node("");
    auto area = make_node("area");
    area->add_child(make_handler_node("cmd", counter_handler{42}, node_flags{false, false, true}));
    area->set_access("g", av::deny);
    root->add_child(area);

    auto copy = root->clone_tree();
    auto copied_area = copy->find_child("area");
    ASSERT_TRUE(copied_area);
    ASSERT_NE(copied_area, area);
    auto copied_cmd = copied_area->find_child("cmd");
    auto* typed = dynamic_cast<detail::generic_callable_node_no_ctx<counter_handler>*>(copied_cmd.get());
    ASSERT_NE(typed, nullptr);
    EXPECT_EQ(typed->handler_context.context, 42);
    EXPECT_TRUE(copied_cmd->allowed_during_init);

    copied_area->add_child(make_node("extra"));
    copied_area->set_access("g", av::allow);
    copied_area->remove_child("cmd");
    EXPECT_EQ(area->child_count(), 1u);
    EXPECT_TRUE(area->find_child("cmd"));
    const std::string_view groups[] = {"g"};
    EXPECT_EQ(area->access_for(groups), av::deny);
}

// The node's value for two groups with entries in list order.
TEST(Access, TwoGroupEntriesCombineInListOrder) {
    struct row {
        av first, second, expected;
    };
    const row rows[] = {
        {av::allow, av::deny, av::deny},     {av::deny, av::allow, av::deny},   {av::allow, av::initial, av::initial},
        {av::initial, av::allow, av::allow}, {av::initial, av::deny, av::deny}, {av::inherit, av::allow, av::allow},
        {av::allow, av::inherit, av::allow},
    };
    for (const auto& r : rows) {
        node n("n");
        n.default_access = av::deny;
        n.set_access("g1", r.first);
        n.set_access("g2", r.second);
        const std::string_view groups[] = {"g1", "g2", "unlisted"};
        EXPECT_EQ(n.access_for(groups), r.expected) << to_string(r.first) << ", " << to_string(r.second);
    }
    node n("n");
    n.default_access = av::allow;
    n.set_access("other", av::deny);
    const std::string_view groups[] = {"g1", "g2"};
    EXPECT_EQ(n.access_for(groups), av::allow);
    EXPECT_EQ(n.access_for({}), av::allow);
}

// Values of root, middle and leaf for one client, and whether the walk allows the leaf.
TEST(Access, PathWalkCombinesRootMiddleAndLeaf) {
    struct row {
        av root, middle, leaf;
        bool allowed;
    };
    const row rows[] = {
        {av::allow, av::inherit, av::inherit, true}, {av::inherit, av::inherit, av::allow, true},
        {av::allow, av::deny, av::allow, false},     {av::allow, av::deny, av::initial, false},
        {av::deny, av::initial, av::allow, true},    {av::inherit, av::inherit, av::inherit, false},
    };
    for (const auto& r : rows) {
        api_tree tree;
        auto middle = make_node("m");
        auto leaf = make_node("l");
        middle->add_child(leaf);
        tree.root()->add_child(middle);
        tree.root()->set_access("g", r.root);
        middle->set_access("g", r.middle);
        leaf->set_access("g", r.leaf);
        const lumo::kivo::auth_id groups[] = {{{}, "g", "realm"}};
        command_path path("m.l");
        std::error_code error;
        auto found = tree.resolve_checked(path.segments(), groups, 1, error);
        EXPECT_EQ(found != nullptr, r.allowed)
            << to_string(r.root) << " " << to_string(r.middle) << " " << to_string(r.leaf);
        EXPECT_EQ(error, r.allowed ? std::error_code() : make_error_code(generic_errc::access_denied));
    }
}

TEST(Access, ResolutionEdges) {
    api_tree tree;
    auto user = make_node("user");
    user->add_child(make_node("login"));
    tree.root()->add_child(user);
    std::error_code error;

    for (const char* text : {"", ".", ".."}) {
        command_path path(text);
        EXPECT_EQ(tree.resolve(path.segments(), error), tree.root()) << text;
        EXPECT_FALSE(error);
    }
    command_path doubled("user..login");
    EXPECT_EQ(tree.resolve(doubled.segments(), error), user->find_child("login"));

    // Without groups every node's default decides; all "inherit" denies everything.
    command_path login("user.login");
    EXPECT_EQ(tree.resolve_checked(login.segments(), nullptr, 0, error), nullptr);
    EXPECT_EQ(error, make_error_code(generic_errc::access_denied));
    tree.allow_all(login);
    EXPECT_NE(tree.resolve_checked(login.segments(), nullptr, 0, error), nullptr);
    EXPECT_FALSE(error);

    // A missing segment is "not found", also below a denying node.
    user->default_access = av::deny;
    command_path missing("user.nothing");
    EXPECT_EQ(tree.resolve_checked(missing.segments(), nullptr, 0, error), nullptr);
    EXPECT_EQ(error, make_error_code(generic_errc::not_found));
    EXPECT_EQ(tree.resolve(missing.segments(), error), nullptr);
    EXPECT_EQ(error, make_error_code(generic_errc::not_found));

    // grant twice leaves one entry; grant and allow_all of a missing path change nothing.
    tree.grant(login, "@user");
    tree.grant(login, "@user");
    EXPECT_EQ(user->find_child("login")->access_map.size(), 1u);
    tree.grant(missing, "@user");
    tree.allow_all(missing);
    EXPECT_EQ(user->child_count(), 1u);
}

TEST(Access, ClientInTwoGroupsWithAllowAndDenyIsDeniedInEitherOrder) {
    api_tree tree;
    auto cmd = make_node("cmd");
    tree.root()->add_child(cmd);
    tree.root()->set_access("a", av::allow);
    cmd->set_access("a", av::allow);
    cmd->set_access("d", av::deny);
    command_path path("cmd");
    std::error_code error;
    const lumo::kivo::auth_id ad[] = {{{}, "a", ""}, {{}, "d", ""}};
    const lumo::kivo::auth_id da[] = {{{}, "d", ""}, {{}, "a", ""}};
    EXPECT_EQ(tree.resolve_checked(path.segments(), ad, 2, error), nullptr);
    EXPECT_EQ(tree.resolve_checked(path.segments(), da, 2, error), nullptr);
    const lumo::kivo::auth_id a_and_stranger[] = {{{}, "a", ""}, {{}, "stranger", ""}};
    EXPECT_EQ(tree.resolve_checked(path.segments(), a_and_stranger, 2, error), cmd);
}

TEST(ErrorCategories, MessagesAndNames) {
    EXPECT_STREQ(session_error_category().name(), "lumo:kivo:api:session");
    EXPECT_EQ(make_session_error_code().message(), "unknown session id");
    EXPECT_EQ(session_error_category().message(0), "no error");
    EXPECT_EQ(session_error_category().message(2), "(unknown error)");
    EXPECT_EQ(generic_error_category().message(22), "(unknown error)");
    EXPECT_EQ(generic_error_category().message(-1), "(unknown error)");
    EXPECT_EQ(generic_error_category().message(INT32_MAX), "(unknown error)");
}

TEST(AccessValue, ConfigurationNames) {
    for (const char* name : {"deny", "inherit", "allow", "initial"}) {
        av value;
        ASSERT_TRUE(access_value_from_string(name, value));
        EXPECT_EQ(to_string(value), name);
    }
    av value = av::allow;
    EXPECT_FALSE(access_value_from_string("Allow", value));
    EXPECT_EQ(value, av::allow);
}

}  // namespace api_test
