#include <lumo/kivo/io_access/access_rights.hpp>

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <vector>

namespace {

using namespace lumo::kivo;

TEST(access_rights_test, combines_groups_login_role_and_limit) {
    const auto list = item_access_right_list::parse("@all:1, admin:6, @user:16, all:8, ops:32");
    const std::vector<std::string> groups{"admin", "nobody"};
    struct row {
        bool logged_in;
        bool limited;
        std::optional<std::uint32_t> role;
        int expected;
    };
    for (const row& r : {
             row{false, false, std::nullopt, 1 | 6},
             row{true, false, std::nullopt, 1 | 6 | 16 | 8},
             row{false, false, 0x80000000u | 0x10u | 0x1u, 1 | 6 | 8},  // role bits mapped, 0x10 ignored
             row{true, true, 0x80000000u, 1},                           // limited: read alone survives
             row{false, true, std::nullopt, 1},
         }) {
        const access_subject subject{groups, r.logged_in, r.limited};
        EXPECT_EQ(get_access_rights(subject, list, r.role), r.expected) << r.logged_in << r.limited;
    }
    EXPECT_EQ(get_access_rights(access_subject{{}, false, true}, item_access_right_list::parse("admin:7")), 0);
}

}  // namespace

namespace {

using namespace lumo::kivo;

TEST(access_rights_test, text_form_of_access_lists) {
    using entries = std::map<std::string, std::uint32_t>;
    const auto as_map = [](const item_access_right_list& list) {
        entries out;
        for (const auto& [group, rights] : list) out.emplace(group, rights.bits());
        return out;
    };
    struct row {
        std::string text;
        entries expected;
    };
    for (const row& r : {
             row{"", {}},
             row{"admin:7,", {{"admin", 7}}},
             row{" admin : 7 ,all:3", {{"admin", 7}, {"all", 3}}},
             row{"admin:7, all", {{"admin", 7}}},
             row{"all, admin:7", {}},
             row{"admin:7,,all:7", {{"admin", 7}}},
             row{"admin:7, admin:0", {}},
             row{"admin:1, admin:6", {{"admin", 6}}},
             row{"admin:4294967295", {{"admin", 4294967295u}}},
             row{"admin:007", {{"admin", 7}}},
             row{":7", {{"", 7}}},
         })
        EXPECT_EQ(as_map(item_access_right_list::parse(r.text)), r.expected) << r.text;
    for (const char* bad :
         {"admin:", "admin: ", "admin:x", "admin:7x", "admin:7 5", "admin:-1", "admin:+7", "admin:4294967296"}) {
        try {
            item_access_right_list::parse(bad);
            ADD_FAILURE() << bad;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "invalid access level");
        }
    }
    auto list = item_access_right_list::parse("admin:7");
    list.set("nobody", access_right_set(0));  // removing what is not there changes nothing
    EXPECT_EQ(list.get("nobody").bits(), 0u);
    EXPECT_EQ(list.size(), 1u);
}

}  // namespace
