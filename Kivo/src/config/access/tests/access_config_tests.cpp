#include <lumo/kivo/access/access_config.hpp>

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "read_failure.hpp"

namespace {

using lumo::kivo::access_config;
using lumo::kivo::access_right_set;
using lumo::kivo::item_access_right_list;
using lumo::kivo::api::access_value;
using storage = lumo::kivo::versioned_config_storage<lumo::kivo::access_config_tag, 0>;
using test_support::parse;
using test_support::read_failure;
namespace ser = lumo::serialization;
namespace ip = boost::asio::ip;

item_access_right_list rights(std::initializer_list<std::pair<const char*, unsigned>> entries) {
    item_access_right_list list;
    for (const auto& [group, bits] : entries) list.set(group, access_right_set(bits));
    return list;
}

TEST(AccessRightList, JsonFormsMergeIntoTheList) {
    const struct {
        const char* json;
        item_access_right_list expected;
    } rows[] = {
        {R"({"admin": ["read", "write", "lock"]})", rights({{"admin", 7}, {"all", 3}})},
        {R"({"admin": ["read", "read"]})", rights({{"admin", 1}, {"all", 3}})},
        {R"({"admin": "supervisor"})", rights({{"admin", 8}, {"all", 3}})},
        {R"({"admin": "Read"})", rights({{"all", 3}})},  // an unknown plain string grants nothing
        {R"({"admin": 15})", rights({{"admin", 15}, {"all", 3}})},
        {R"({"admin": -1, "auditor": 7.0, "b": true, "c": null, "d": {}})", rights({{"all", 3}})},
        {R"({"all": []})", rights({{"admin", 7}})},  // no rights removes a group already held
        {R"({"all": "none"})", rights({{"admin", 7}})},
        {R"({"auditor": ["read"]})", rights({{"admin", 7}, {"all", 3}, {"auditor", 1}})},
        {R"({})", rights({{"admin", 7}, {"all", 3}})},
    };
    for (const auto& row : rows) {
        auto list = rights({{"admin", 7}, {"all", 3}});
        ser::deserialization_context ctx;
        ASSERT_TRUE(lumo::kivo::config::read_value(parse(row.json), list, ctx).ok()) << row.json;
        EXPECT_EQ(list, row.expected) << row.json;
    }
}

TEST(AccessRightList, ParsesTheTextForm) {
    EXPECT_EQ(item_access_right_list::parse(" admin : 7,\tall:7 ,op:0"), rights({{"admin", 7}, {"all", 7}}));
    EXPECT_THROW(item_access_right_list::parse("admin:x"), std::invalid_argument);
    EXPECT_TRUE(item_access_right_list::parse("admin").empty());
}

struct failure_row {
    const char* json;
    const char* reason;
    const char* path;
    const char* expected;
};

void expect_failures(const std::vector<failure_row>& rows) {
    for (const auto& row : rows) {
        const auto f = read_failure([&] { storage::from_json(parse(row.json)); });
        ASSERT_TRUE(f.thrown) << row.json;
        EXPECT_EQ(f.reason, row.reason) << row.json;
        EXPECT_EQ(f.path, row.path) << row.json;
        EXPECT_EQ(f.expected, row.expected) << row.json;
    }
}

TEST(AccessRecord, ReadErrors) {
    expect_failures({
        {R"({"version": -1})", "invalid type", "version", "unsigned integer"},
        {R"([])", "invalid type", "", "object"},
        {R"({"version": 0, "access_groups": null})", "invalid type", "access_groups", "array"},
        {R"({"version": 0, "accessGroups": [{"access_rights": {}}]})", "missing struct member", "access_groups[0].name",
         ""},
        {R"({"version": 0, "access_groups": [{"name": "a", "access_rights": {}}, {"name": "b"}]})",
         "missing struct member", "access_groups[1].access_rights", ""},
        {R"({"version": 0, "access_groups": [{"name": 1, "access_rights": {}}]})", "invalid type",
         "access_groups[0].name", "string"},
        {R"({"version": 0, "access_groups": [{"name": "a", "access_rights": {}, "description": 5}]})", "invalid type",
         "access_groups[0].description", "string"},
        {R"({"version": 0, "access_groups": [{"name": "a", "access_rights": []}]})", "invalid type",
         "access_groups[0].access_rights", ""},
        {R"({"version": 0, "access_groups": [{"name": "a", "access_rights": {"admin": ["Read"]}}]})", "invalid value",
         "access_groups[0].access_rights.admin[0]", ""},
        {R"({"version": 0, "access_groups": [{"name": "a", "access_rights": {"admin": [1]}}]})", "invalid type",
         "access_groups[0].access_rights.admin[0]", "string"},
        {R"({"version": 0, "access_groups": [{"name": "a", "access_rights": {"admin": 16}}]})", "invalid type",
         "access_groups[0].access_rights.admin", ""},
        {R"({"version": 0, "api_acl": []})", "invalid type", "api_acl", "object"},
        {R"({"version": 0, "api_acl": {"root": []}})", "invalid type", "api_acl.root", ""},
        {R"({"version": 0, "api_acl": {"root": {"acl": 1}}})", "invalid type", "api_acl.root.acl", "object"},
        {R"({"version": 0, "api_acl": {"root": {"acl": {"default": "Allow"}}}})", "invalid value",
         "api_acl.root.acl.default", ""},
        {R"({"version": 0, "api_acl": {"root": {"acl": {"default": 1}}}})", "invalid type", "api_acl.root.acl.default",
         "string"},
        {R"({"version": 0, "api_acl": {"root": {"acl": {"groups": []}}}})", "invalid type", "api_acl.root.acl.groups",
         ""},
        {R"({"version": 0, "api_acl": {"root": {"acl": {"groups": {"admin": "yes"}}}}})", "invalid value",
         "api_acl.root.acl.groups.admin", ""},
        {R"({"version": 0, "api_acl": {"root": {}, "defaults_version": "19"}})", "invalid type",
         "api_acl.defaults_version", "integer"},
        // The snake_case key wins even when it holds the bad value and the camelCase twin a good one.
        {R"({"version": 0, "api_acl": 1, "apiAcl": {"root": {}}})", "invalid type", "api_acl", "object"},
        {R"({"version": 0, "trusted_networks": {}})", "invalid type", "trusted_networks", "array"},
        {R"({"version": 0, "trusted_networks": [{"address": "::1"}, {"address": "::1", "preset": "yes"}]})",
         "invalid type", "trusted_networks[1]", ""},
    });
    EXPECT_THROW(storage::from_json(parse(R"({"version": 1})")), std::runtime_error);
    try {
        storage::from_json(parse(R"({"version": 1, "access_groups": 5})"));
        FAIL();
    } catch (const ser::exception_with_context&) {
        FAIL() << "the version must be checked before any member";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Invalid configuration version");
    }
}

TEST(AccessRecord, ReadsMembers) {
    EXPECT_EQ(storage::from_json(parse(R"({"version": 0})")), access_config{});

    const auto record = storage::from_json(parse(R"({
        "version": 0, "unknown": [1],
        "accessGroups": [
            {"name": "ops", "accessRights": {"op": ["read", "supervisor"]}, "description": null},
            {"name": "ops", "access_rights": {}, "accessRights": 5, "description": "second"}],
        "api_acl": {"root": {"acl": {}, "fs": {"default": "deny", "groups": {"admin": "allow", "x": "initial"}}},
                    "defaultsVersion": 19},
        "apiAcl": 7,
        "trusted_networks": [
            {"network": "192.168.1.0", "subnet": 24, "preset": true},
            {"address": "::1"},
            {"address": "10.0.0.1", "first": "bad", "network": "bad"},
            {"first": "10.0.0.1", "last": "10.0.0.9"},
            {"address": "::1"}]})"));
    ASSERT_EQ(record.access_groups.size(), 2u);
    EXPECT_EQ(record.access_groups[0].name, "ops");
    EXPECT_EQ(record.access_groups[0].access_rights, rights({{"op", 9}}));
    EXPECT_FALSE(record.access_groups[0].description);
    EXPECT_EQ(record.access_groups[1].description, "second");
    EXPECT_TRUE(record.access_groups[1].access_rights.empty());

    EXPECT_EQ(record.api_acl.defaults_version, 19);
    ASSERT_EQ(record.api_acl.root.size(), 2u);
    const auto& acl = record.api_acl.root.find(std::string_view("acl"))->second;
    EXPECT_EQ(acl.default_, access_value::inherit);
    EXPECT_TRUE(acl.groups.empty());
    const auto& fs = record.api_acl.root.find(std::string_view("fs"))->second;
    EXPECT_EQ(fs.default_, access_value::deny);
    EXPECT_EQ(fs.groups.at("admin"), access_value::allow);
    EXPECT_EQ(fs.groups.at("x"), access_value::initial);

    ASSERT_EQ(record.trusted_networks.size(), 5u);
    ASSERT_EQ(record.trusted_networks[0].index(), 2u);
    const auto& net = std::get<2>(record.trusted_networks[0]);
    EXPECT_EQ(net.network, ip::make_address("192.168.1.0"));
    EXPECT_EQ(net.subnet, 24);
    EXPECT_TRUE(net.preset);
    ASSERT_EQ(record.trusted_networks[1].index(), 0u);
    EXPECT_EQ(std::get<0>(record.trusted_networks[1]).address, ip::make_address("::1"));
    EXPECT_FALSE(std::get<0>(record.trusted_networks[1]).preset);
    EXPECT_EQ(record.trusted_networks[2].index(), 0u);  // a readable "address" decides the kind
    EXPECT_EQ(record.trusted_networks[3].index(), 1u);
    EXPECT_EQ(record.trusted_networks[4], record.trusted_networks[1]);  // duplicates stay
}

TEST(AccessRecord, UnmatchedTrustedNetworkReportsEveryKind) {
    const auto f = read_failure([] {
        storage::from_json(parse(R"({"version": 0, "trusted_networks": [{"network": "10.0.0.0", "subnet": 300}]})"));
    });
    ASSERT_TRUE(f.thrown);
    EXPECT_EQ(f.path, "trusted_networks[0]");
    const auto& last = f.context[f.context.size() - 1];
    ASSERT_TRUE(std::holds_alternative<std::vector<ser::deserialization_context>>(last));
    const auto& tried = std::get<std::vector<ser::deserialization_context>>(last);
    ASSERT_EQ(tried.size(), 3u);
    const struct {
        const char* path;
        ser::error_reason reason;
    } expected[] = {{"address", ser::error_reason::missing_struct_member},
                    {"first", ser::error_reason::missing_struct_member},
                    {"subnet", ser::error_reason::value_out_of_range}};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(lumo::kivo::error_path(tried[i]), expected[i].path) << i;
        EXPECT_EQ(lumo::kivo::innermost_frame(tried[i])->reason, expected[i].reason) << i;
    }
}

TEST(AccessRecord, NetworkRanges) {
    using entry = lumo::kivo::trusted_networks_struct_wrapper<lumo::kivo::network_list_network>;
    const struct {
        const char* network;
        unsigned prefix;
        const char* first;  // null: the entry stands for no address
        const char* last;
    } rows[] = {
        {"192.168.1.77", 24, "192.168.1.0", "192.168.1.255"},
        {"10.1.2.3", 32, "10.1.2.3", "10.1.2.3"},
        {"10.1.2.3", 0, "0.0.0.0", "255.255.255.255"},
        {"10.1.2.3", 9, "10.0.0.0", "10.127.255.255"},
        {"10.0.0.0", 33, nullptr, nullptr},
        {"fe80::1", 64, "fe80::", "fe80::ffff:ffff:ffff:ffff"},
        {"::1", 128, "::1", "::1"},
        {"::", 129, nullptr, nullptr},
        {"::", 255, nullptr, nullptr},
    };
    for (const auto& row : rows) {
        entry e;
        e.network = ip::make_address(row.network);
        e.subnet = static_cast<std::uint8_t>(row.prefix);
        const auto range = lumo::kivo::to_address_range(lumo::kivo::trusted_network_entry(e));
        if (!row.first) {
            EXPECT_FALSE(range) << row.network << "/" << row.prefix;
            continue;
        }
        ASSERT_TRUE(range) << row.network << "/" << row.prefix;
        EXPECT_EQ(range->first, ip::make_address(row.first)) << row.network << "/" << row.prefix;
        EXPECT_EQ(range->last, ip::make_address(row.last)) << row.network << "/" << row.prefix;
    }
}

TEST(AccessRecord, WritesEveryMember) {
    lumo::json empty;
    storage::to_json(access_config{}, empty);
    EXPECT_EQ(empty, parse(R"({"accessGroups": [], "apiAcl": {"root": {}, "defaultsVersion": null},
                              "trustedNetworks": [], "version": 0})"));
    EXPECT_TRUE(empty["version"].is_number_unsigned());

    access_config record;
    record.access_groups.push_back({"ops", rights({{"op", 9}, {"x", 6}}), std::nullopt});
    access_config::api_acl_t::api_acl_entry_t entry;
    entry.default_ = access_value::deny;
    entry.groups.emplace("admin", access_value::allow);
    record.api_acl.root.emplace("fs", entry);
    record.api_acl.defaults_version = 19;
    lumo::kivo::trusted_networks_struct_wrapper<lumo::kivo::network_list_single_address> single;
    single.address = ip::make_address("::1");
    lumo::kivo::trusted_networks_struct_wrapper<lumo::kivo::network_list_address_range> range;
    range.first = ip::make_address("10.0.0.1");
    range.last = ip::make_address("10.0.0.9");
    range.preset = true;
    lumo::kivo::trusted_networks_struct_wrapper<lumo::kivo::network_list_network> net;
    net.network = ip::make_address("192.168.0.0");
    net.subnet = 24;
    record.trusted_networks = {single, range, net};

    lumo::json written;
    storage::to_json(record, written);
    EXPECT_EQ(written, parse(R"({
        "accessGroups": [{"accessRights": {"op": ["read", "supervisor"], "x": ["write", "lock"]},
                          "description": null, "name": "ops"}],
        "apiAcl": {"root": {"fs": {"default": "deny", "groups": {"admin": "allow"}}}, "defaultsVersion": 19},
        "trustedNetworks": [{"address": "::1", "preset": false},
                            {"first": "10.0.0.1", "last": "10.0.0.9", "preset": true},
                            {"network": "192.168.0.0", "preset": false, "subnet": 24}],
        "version": 0})"));
    EXPECT_TRUE(written["trustedNetworks"][2]["subnet"].is_number_unsigned());
    EXPECT_EQ(storage::from_json(written), record);

    record.api_acl.root.begin()->second.default_ = static_cast<access_value::value_type>(3);
    EXPECT_THROW(storage::to_json(record, written), ser::serialization_error);
}

// The file and the text helpers use one name per value; a value without a name has no text and is never
// written, and a bad name in the file is reported against the access value type.
TEST(AccessValue, FileAndTextShareOneNamePerValue) {
    const struct {
        access_value value;
        const char* name;
    } rows[] = {{access_value::deny, "deny"},
                {access_value::inherit, "inherit"},
                {access_value::allow, "allow"},
                {access_value::initial, "initial"}};
    for (const auto& row : rows) {
        EXPECT_EQ(lumo::kivo::api::to_string(row.value), row.name);
        access_value parsed = access_value::value_type{-7};
        ASSERT_TRUE(lumo::kivo::api::access_value_from_string(row.name, parsed)) << row.name;
        EXPECT_EQ(parsed, row.value);

        access_config record;
        access_config::api_acl_t::api_acl_entry_t entry;
        entry.default_ = row.value;
        entry.groups.emplace("g", row.value);
        record.api_acl.root.emplace("p", entry);
        lumo::json written;
        storage::to_json(record, written);
        EXPECT_EQ(written["apiAcl"]["root"]["p"],
                  parse((R"({"default": ")" + std::string(row.name) + R"(", "groups": {"g": ")" + row.name + R"("}})")
                            .c_str()));
        const auto read = storage::from_json(written).api_acl.root.at("p");
        EXPECT_EQ(read.default_, row.value);
        EXPECT_EQ(read.groups.at("g"), row.value);
    }

    for (const auto unnamed : {access_value::value_type{3}, access_value::value_type{-2}}) {
        EXPECT_EQ(lumo::kivo::api::to_string(unnamed), "");
        access_config record;
        access_config::api_acl_t::api_acl_entry_t entry;
        entry.groups.emplace("g", unnamed);
        record.api_acl.root.emplace("p", entry);
        lumo::json written;
        EXPECT_THROW(storage::to_json(record, written), ser::serialization_error);
    }
    access_value kept = access_value::allow;
    for (const char* text : {"", "Deny", "denied_subtree", "allowed", "not_allowed", "1"}) {
        EXPECT_FALSE(lumo::kivo::api::access_value_from_string(text, kept)) << text;
        EXPECT_EQ(kept, access_value::allow);
    }

    for (const char* json : {R"({"version": 0, "api_acl": {"root": {"p": {"default": "allowed"}}}})",
                             R"({"version": 0, "api_acl": {"root": {"p": {"groups": {"g": "not_allowed"}}}}})"}) {
        const auto f = read_failure([&] { storage::from_json(parse(json)); });
        ASSERT_TRUE(f.thrown) << json;
        EXPECT_EQ(f.reason, "invalid value") << json;
        const auto* inner = lumo::kivo::innermost_frame(f.context);
        ASSERT_NE(inner, nullptr);
        EXPECT_EQ(*inner->type, typeid(access_value)) << json;
    }
}

}  // namespace
