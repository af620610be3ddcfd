#include <gtest/gtest.h>

#include <lumo/kivo/user_records/user_info.hpp>

using lumo::kivo::ticks_per_day;
using lumo::kivo::user_info;

TEST(UserInfo, PasswordExpiry) {
    constexpr std::int64_t now = 1'700'000'000LL * 10'000'000;
    struct row {
        const char* name;
        std::int64_t last_change;
        std::int64_t days;
        bool expired;
    };
    for (const row& r : {
             row{"exactly one day old, valid one day", now - ticks_per_day, 1, false},
             row{"one tick older", now - ticks_per_day - 1, 1, true},
             row{"no change recorded, no expiry", 0, 0, true},
             row{"no change recorded (negative)", -5, 30, true},
             row{"negative validity never expires", 1, -3, false},
             row{"zero validity never expires", 1, 0, false},
             row{"validity beyond the tick range", now - 1, INT64_MAX / 2, false},
         }) {
        SCOPED_TRACE(r.name);
        user_info u;
        u.last_password_change = lumo::iosdk::v2::io_timestamp(r.last_change);
        u.password_expiry_days = r.days;
        EXPECT_EQ(u.password_is_expired(now), r.expired);
    }
}

TEST(UserInfo, IdentityAndGroups) {
    user_info u;
    u.guid = lumo::iosdk::v2::guid::make_random();
    u.realm = "internal";
    EXPECT_FALSE(u.is_authenticated()) << "the name alone decides";
    EXPECT_TRUE(u.group_guids().empty());
    const auto g = lumo::iosdk::v2::guid::make_random();
    u.groups.emplace_back(g, "staff", "internal");
    u.groups.emplace_back(g, "staff", "internal");
    EXPECT_EQ(u.group_guids(), (std::vector{g, g}));
}
