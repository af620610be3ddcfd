#include <lumo/kivo/io_access/access_rights.hpp>

#include <gtest/gtest.h>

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
