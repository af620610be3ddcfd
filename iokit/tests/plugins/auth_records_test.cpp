#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <lumo/iosdk/v2/auth.hpp>
#include <lumo/iosdk/v2/auth_requests.hpp>

namespace {

namespace v2 = lumo::iosdk::v2;
using v2::auth_role_access;
using v2::auth_role_access_set;

std::vector<std::string> keys_of(const v2::auth_attributemap& map) {
    std::vector<std::string> keys;
    for (auto it = map.begin(); it != map.end(); ++it) keys.emplace_back((*it).first.view());
    return keys;
}

std::uint32_t rights(const v2::auth_role_access_map& map, const char* role) { return map.get(role).bits(); }

TEST(AuthAttributeMap, SetReplacesRemoveReportsWhetherSomethingWasErased) {
    v2::auth_attributemap map;
    map.set("a", "1");
    map.set("a", "2");
    EXPECT_EQ(map.size(), 1u);
    EXPECT_EQ(map.get("a").view(), "2");
    EXPECT_TRUE(map.remove("a"));
    EXPECT_FALSE(map.remove("a"));
    EXPECT_EQ(map.size(), 0u);
}

TEST(AuthAttributeMap, AbsentKeyIsANullViewAndEmptyValueIsPresent) {
    v2::auth_attributemap map;
    map.set("empty", "");
    const auto absent = map.get("missing");
    EXPECT_EQ(absent.data(), nullptr);
    EXPECT_EQ(absent.size(), 0u);
    EXPECT_FALSE(map.has("missing"));
    EXPECT_EQ(map.get("empty").size(), 0u);
    EXPECT_TRUE(map.has("empty"));
}

TEST(AuthAttributeMap, KeysOrderAsUnsignedBytesWithExplicitLength) {
    v2::auth_attributemap map;
    const std::string with_nul{"a\0b", 3};
    for (std::string key :
         {std::string{"ab"}, std::string{"\xff"}, std::string{"B"}, std::string{"a"}, std::string{}, with_nul})
        map.set(std::string_view{key}, std::string_view{key + "!"});
    // A byte above 0x7f sorts last; an embedded NUL is part of the key; the
    // shorter of two keys with a common prefix comes first.
    const std::vector<std::string> expected{"", "B", "a", with_nul, "ab", "\xff"};
    EXPECT_EQ(keys_of(map), expected);
    EXPECT_EQ(map.get(v2::utility::string_view{with_nul.data(), 3}).view(), with_nul + "!");
    EXPECT_FALSE(map.has("A"));  // case-sensitive
}

TEST(AuthAttributeMap, IteratorSurvivesErasureOfOtherEntriesAndEndsCompareEqual) {
    v2::auth_attributemap map;
    map.set("a", "1");
    map.set("b", "2");
    map.set("c", "3");
    auto it = map.begin();
    ++it;
    map.remove("a");
    map.remove("c");
    EXPECT_EQ((*it).first.view(), "b");
    auto copy = it++;
    EXPECT_EQ((*copy).second.view(), "2");
    EXPECT_TRUE(it == map.end());
    EXPECT_TRUE(map.end() == map.end());
}

TEST(AuthRoleAccessMap, AddSetAndRemoveOfRights) {
    v2::auth_role_access_map map;
    map.add("op", auth_role_access::read);
    map.add("op", auth_role_access::write);
    EXPECT_EQ(rights(map, "op"), 3u);
    map.set("op", auth_role_access::lock);
    EXPECT_EQ(rights(map, "op"), 4u);
    map.remove("op", auth_role_access::lock);
    EXPECT_TRUE(map.has("op"));
    EXPECT_EQ(rights(map, "op"), 0u);
    EXPECT_FALSE(map.empty());
    map.remove("op");
    EXPECT_TRUE(map.empty());
    map.remove("op", auth_role_access::read);  // absent: nothing happens, nothing is created
    EXPECT_TRUE(map.empty());

    map.set("admin", auth_role_access_set{auth_role_access::read, auth_role_access::supervisor});
    EXPECT_EQ(rights(map, "admin"), 0x80000001u);
    map.clear();
    EXPECT_TRUE(map.empty());
}

TEST(AuthRoleAccessMap, HasAccessNeedsEveryRequestedBit) {
    v2::auth_role_access_map map;
    map.set("super", auth_role_access::supervisor);
    map.set("rw", auth_role_access_set{auth_role_access::read, auth_role_access::write});
    map.set("none", auth_role_access_set{});
    const auto both = static_cast<auth_role_access>(3);
    const auto nothing = static_cast<auth_role_access>(0);
    struct row {
        const char* role;
        auth_role_access asked;
        bool granted;
    };
    const row rows[] = {
        {"super", auth_role_access::read, false},
        {"super", auth_role_access::supervisor, true},
        {"rw", both, true},
        {"rw", auth_role_access::lock, false},
        {"none", auth_role_access::read, false},
        {"absent", auth_role_access::read, false},
        // Asking for no bits is granted to every role, present or not.
        {"absent", nothing, true},
        {"none", nothing, true},
    };
    for (const auto& r : rows)
        EXPECT_EQ(map.has_access(r.role, r.asked), r.granted)
            << r.role << " asked " << static_cast<std::uint32_t>(r.asked);
}

TEST(AuthRoleAccessMap, IteratorReferenceChangesStoredRights) {
    v2::auth_role_access_map map;
    map.set("b", auth_role_access::read);
    map.set("a", auth_role_access::write);
    std::vector<std::string> order;
    for (auto it = map.begin(); it != map.end(); ++it) {
        auto entry = *it;
        order.emplace_back(entry.first.view());
        entry.second.add(auth_role_access::lock);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(rights(map, "a"), 6u);
    EXPECT_EQ(rights(map, "b"), 5u);

    const v2::auth_role_access_map& view = map;
    v2::auth_role_access_map::const_iterator first = map.begin();
    EXPECT_TRUE(first == view.cbegin());
    EXPECT_EQ((*first).second.bits(), 6u);
}

TEST(AuthRecords, DefaultsAreEmpty) {
    const v2::auth_userdata user;
    EXPECT_EQ(user.guid(), v2::guid{});
    EXPECT_TRUE(user.username().empty());
    EXPECT_EQ(user.groups().size(), 0u);
    EXPECT_EQ(user.groups_direct().size(), 0u);
    EXPECT_EQ(user.last_password_change().ticks(), 0);
    EXPECT_EQ(user.password_validity_duration(), 0);
    EXPECT_TRUE(user.security_token().empty());
    EXPECT_TRUE(user.locale().empty());
    EXPECT_FALSE(user.disabled());
    EXPECT_FALSE(user.mfa_enabled());
    EXPECT_FALSE(user.missing_recovery_keys());
    EXPECT_EQ(user.network_trust_requirement(), v2::auth_network_trust_requirement::untrusted);
    EXPECT_EQ(user.attributes().size(), 0u);

    const v2::auth_groupdata group;
    EXPECT_EQ(group.guid(), v2::guid{});
    EXPECT_TRUE(group.groupname().empty());
    EXPECT_EQ(group.members().size(), 0u);
    EXPECT_TRUE(group.roles().empty());
    EXPECT_EQ(group.attributes().size(), 0u);
}

TEST(AuthRecords, CopiesAreDeepAndIndependent) {
    v2::auth_groupdata group;
    group.groupname("operators");
    group.roles().set("op", auth_role_access::read);
    v2::auth_attributemap attributes;
    attributes.set("site", "north");
    group.attributes(attributes);

    v2::auth_groupdata copy = group;
    copy.roles().add("op", auth_role_access::write);
    v2::auth_attributemap changed = copy.attributes();
    changed.set("site", "south");
    copy.attributes(std::move(changed));
    copy.groupname("other");

    EXPECT_EQ(rights(group.roles(), "op"), 1u);
    EXPECT_EQ(group.attributes().get("site").view(), "north");
    EXPECT_EQ(group.groupname().view(), "operators");
    EXPECT_EQ(rights(copy.roles(), "op"), 3u);
    EXPECT_EQ(copy.attributes().get("site").view(), "south");

    v2::auth_userdata user;
    user.attributes().set("k", "v");
    v2::auth_userdata user_copy;
    user_copy = user;
    user_copy.attributes().set("k", "w");
    EXPECT_EQ(user.attributes().get("k").view(), "v");
}

TEST(AuthRecords, SettingAFieldFromItsOwnViewKeepsIt) {
    v2::auth_userdata user;
    user.username("a rather long user name that does not fit any small buffer");
    const v2::guid groups[] = {{1, 2}, {3, 4}, {1, 2}};
    user.groups(groups);
    user.username(user.username());
    user.groups(user.groups());
    EXPECT_EQ(user.username().view(), "a rather long user name that does not fit any small buffer");
    ASSERT_EQ(user.groups().size(), 3u);  // order and duplicates are kept
    EXPECT_EQ(user.groups()[0], (v2::guid{1, 2}));
    EXPECT_EQ(user.groups()[1], (v2::guid{3, 4}));
    EXPECT_EQ(user.groups()[2], (v2::guid{1, 2}));
}

TEST(AuthRecords, MovedFromRecordCanBeReassigned) {
    v2::auth_userdata user;
    user.username("alice");
    v2::auth_userdata moved{std::move(user)};
    EXPECT_EQ(moved.username().view(), "alice");

    // Copying from a moved-from record leaves the target moved-from as well.
    v2::auth_userdata target;
    target.username("bob");
    target = user;
    target = moved;  // a null target takes a fresh copy
    EXPECT_EQ(target.username().view(), "alice");
    user = std::move(target);
    EXPECT_EQ(user.username().view(), "alice");
    user = user;  // self-assignment changes nothing
    EXPECT_EQ(user.username().view(), "alice");
}

TEST(AuthErrors, CategoryTextsAndIdentity) {
    const auto error = v2::make_io_error(v2::auth_errc::weak_password);
    EXPECT_EQ(error.code(), 5);
    EXPECT_EQ(&error.category(), &v2::auth_io_error_category());
    EXPECT_STREQ(error.category().name(), "auth-generic");
    EXPECT_TRUE(error == v2::auth_errc::weak_password);
    EXPECT_FALSE(v2::make_io_error(v2::io_errc::no_result) == v2::auth_errc::weak_password);

    const struct {
        std::int32_t code;
        const char* text;
    } rows[] = {
        {0, "succecss"},       {1, "user not found"},           {7, "group already exists"}, {8, ""},  {9, ""},
        {10, "not supported"}, {13, "invalid backend context"}, {19, "mfa already setup"},   {20, ""}, {-1, ""},
        {0x7fffffff, "todo"},
    };
    for (const auto& r : rows) {
        const auto text = v2::auth_io_error_category().message(r.code);
        EXPECT_EQ(text.view(), r.text) << r.code;
        if (*r.text == '\0') {
            EXPECT_EQ(text.buffer(), nullptr) << r.code;  // no storage for an unknown code
        }
    }
}

TEST(AuthRequestRecords, OptionalFieldsAndOtpChoice) {
    v2::auth_user_modification modification;
    EXPECT_FALSE(modification.password.has_value());
    EXPECT_FALSE(modification.disabled.has_value());
    modification.disabled = true;
    EXPECT_TRUE(modification.disabled.has_value());
    EXPECT_TRUE(*modification.disabled);

    v2::auth_otp_prepare_result prepared;
    EXPECT_EQ(prepared.parameters.index(), 0u);
    prepared.parameters = v2::auth_otp_time_based{v2::utility::string{"SECRET"}, 6, v2::utility::string{"SHA1"}, 30};
    v2::auth_otp_prepare_result copy = prepared;
    prepared.parameters = v2::auth_otp_counter_based{v2::utility::string{"OTHER"}, 8, v2::utility::string{"SHA256"}, 7};
    ASSERT_NE(copy.parameters.time_based(), nullptr);
    EXPECT_EQ(copy.parameters.counter_based(), nullptr);
    EXPECT_EQ(copy.parameters.time_based()->secret.view(), "SECRET");
    EXPECT_EQ(copy.parameters.time_based()->time_step_period, 30u);
    ASSERT_EQ(prepared.parameters.index(), 2u);
    EXPECT_EQ(prepared.parameters.counter_based()->counter, 7u);
    v2::auth_otp_parameters moved = std::move(prepared.parameters);
    EXPECT_EQ(prepared.parameters.index(), 0u);
    EXPECT_EQ(moved.counter_based()->hmac_algorithm.view(), "SHA256");
}

}  // namespace
