#include <lumo/kivo/project_files/project_config.hpp>

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "read_failure.hpp"

namespace {

using lumo::kivo::access_right_set;
using lumo::kivo::data_store_config;
using lumo::kivo::item_access_right_list;
using lumo::kivo::pds_mode;
using lumo::kivo::pds_sync_mode;
using lumo::kivo::project_config;
using lumo::kivo::project_config_v0;
using storage = lumo::kivo::versioned_config_storage<lumo::kivo::project_config_tag, 1>;
using days = lumo::kivo::config::days32;
using test_support::parse;
using test_support::read_failure;
namespace ser = lumo::serialization;

// A valid data store object with the members it must have; `extra` is spliced in before the flags.
std::string data_store(const std::string& extra = "", const std::string& flags_extra = "") {
    return R"({"mode": "cyclic", "cyclic_cleanup_percentage": 0.05, )" + extra +
           R"("audit_flags": {"auth_realm_status": true, "custom": false, "io_status": false, "project_load": false,
              "recipe": false, "user_authentication": false, "user_management": false)" +
           (flags_extra.empty() ? std::string(R"(, "user_modify_self": false)") : flags_extra) + "}}";
}

std::string v1(const std::string& members) { return R"({"version": 1, )" + members + "}"; }

struct failure_row {
    std::string json;
    const char* reason;
    const char* path;
    const char* expected;
};

TEST(ProjectRecord, ReadErrors) {
    const std::vector<failure_row> rows{
        {R"({"defaults": {}})", "missing struct member", "version", ""},
        {v1(R"("defaults": {})"), "missing struct member", "defaults.item_access_rights", ""},
        {v1(R"("defaults": {"item_access_rights": {"admin": 99}})"), "invalid type",
         "defaults.item_access_rights.admin", ""},
        {v1(R"("http": null)"), "invalid type", "http", "object"},
        {v1(R"("data_store": null)"), "invalid type", "data_store", "object"},
        {v1(R"("local_addresses": "10.0.0.1")"), "invalid type", "local_addresses", "array"},
        {v1(R"("local_addresses": ["10.0.0.1", "10.0.0"])"), "invalid type", "local_addresses[1]", ""},
        // snake_case wins over its camelCase twin, whichever of the two holds the bad value
        {v1(R"("data_store": 5, "dataStore": )" + data_store()), "invalid type", "data_store", "object"},
        {v1(R"("data_store": {})"), "missing struct member", "data_store.mode", ""},
        {v1(R"("dataStore": {"mode": "FDA"})"), "invalid value", "data_store.mode", ""},
        {v1(R"("dataStore": {"mode": 1})"), "invalid type", "data_store.mode", "string"},
        {v1(R"("data_store": )" + data_store("", " ")), "missing struct member",
         "data_store.audit_flags.user_modify_self", ""},
        {v1(R"("data_store": )" + data_store(R"("sync_mode": "Full", )")), "invalid value", "data_store.sync_mode", ""},
        {v1(R"("data_store": )" + data_store(R"("storage_size_limit": -1, )")), "invalid type",
         "data_store.storage_size_limit", "unsigned integer"},
        {v1(R"("data_store": )" + data_store(R"("storage_time_limit": 1.5, )")), "invalid type",
         "data_store.storage_time_limit", "integer"},
        {v1(R"("data_store": )" + data_store(R"("fda_limits": {"warn_threshold": {}}, )")), "missing struct member",
         "data_store.fda_limits.warn_threshold.threshold", ""},
        {v1(R"("data_store": )" + data_store(R"("fda_limits": {"warn_threshold": {"threshold": "x"}}, )")),
         "invalid type", "data_store.fda_limits.warn_threshold.threshold", "number"},
        {v1(R"("data_store": )" +
            data_store(R"("fda_limits": {"limit_threshold": {"threshold": 0.1, "action": {"value": 1}}}, )")),
         "missing struct member", "data_store.fda_limits.limit_threshold.action.item_alias", ""},
        {v1(R"("data_store": )" +
            data_store(R"("fdaLimits": {"normalOperationAction": {"itemAlias": "a", "value": 1, "bitmask": 0.5}}, )")),
         "invalid type", "data_store.fda_limits.normal_operation_action.bitmask", "integer"},
        {v1(R"("data_store": {"mode": "cyclic", "cyclic_cleanup_percentage": "5", "audit_flags": {}})"),
         "missing struct member", "data_store.audit_flags.auth_realm_status", ""},
        {v1(R"("data_store": )" + data_store(R"("slots": [1], )")), "invalid type", "data_store.slots[0]", "string"},
        {v1(R"("data_store": )" +
            data_store(
                R"("custom_types": [{"type_id": "a", "severity": "info"}, {"type_id": "b", "severity": "error"}], )")),
         "invalid value", "data_store.custom_types[1].severity", ""},
        {v1(R"("data_store": )" + data_store(R"("custom_types": [{"severity": "info"}], )")), "missing struct member",
         "data_store.custom_types[0].type_id", ""},
        {v1(R"("http": {"x_frame_options": "sameorigin"})"), "invalid value", "http.x_frame_options", ""},
        {v1(R"("http": {"x_frame_options": 1, "xFrameOptions": "DENY"})"), "invalid type", "http.x_frame_options",
         "string"},
        {v1(R"("http": {"content_security_policy": {"default-src": ["'self'"], "img-src": "'self'"}})"), "invalid type",
         "http.content_security_policy.img-src", "array"},
        {v1(R"("http": {"additionalHeaders": {"X-A": 5}})"), "invalid type", "http.additional_headers.X-A", "string"},
        {v1(R"("http": {"cors": {"origins": ["a", "b", 7]}})"), "invalid type", "http.cors.origins[2]", "string"},
        {v1(R"("http": {"cors": {"allow_private_network_access": "true"}})"), "invalid type",
         "http.cors.allow_private_network_access", "boolean"},
        {v1(R"("http": {"hide_server_tokens": 0})"), "invalid type", "http.hide_server_tokens", "boolean"},
        // texts that would end a response header are refused
        {v1(R"("http": {"cors": {"origins": ["a", "b", "https://x\r\nSet-Cookie: y"]}})"), "invalid value",
         "http.cors.origins[2]", ""},
        {v1(R"("http": {"cors": {"allowHeaders": ["X-A\n"]}})"), "invalid value", "http.cors.allow_headers[0]", ""},
        {v1(R"("http": {"additional_headers": {"X-A": "1\r\nX-B: 2"}})"), "invalid value",
         "http.additional_headers.X-A", ""},
        {v1(R"("http": {"additional_headers": {"X-A\r\nX-B": "2"}})"), "invalid value",
         "http.additional_headers.X-A\r\nX-B", ""},
        {v1(R"("http": {"content_security_policy": {"img-src": ["'self'", "data:\n"]}})"), "invalid value",
         "http.content_security_policy.img-src[1]", ""},
        {v1(R"("http": {"spoof_server_tokens": "x\u0000y"})"), "invalid value", "http.spoof_server_tokens", ""},
        {R"({"version": 0, "historic_alarms_retention_time": 90.5})", "invalid type", "historic_alarms_retention_time",
         "integer"},
        {R"({"version": 0, "http": {"prevent_mime_sniffing": null}})", "invalid type", "http.prevent_mime_sniffing",
         "boolean"},
    };
    for (const auto& row : rows) {
        const auto f = read_failure([&] { storage::from_json(parse(row.json.c_str())); });
        ASSERT_TRUE(f.thrown) << row.json;
        EXPECT_EQ(f.reason, row.reason) << row.json;
        EXPECT_EQ(f.path, row.path) << row.json;
        EXPECT_EQ(f.expected, row.expected) << row.json;
    }
}

TEST(ProjectRecord, VersionIsCheckedFirst) {
    for (const char* doc : {R"({"version": 2, "defaults": 5})", R"({"version": 7})"}) {
        try {
            storage::from_json(parse(doc));
            ADD_FAILURE() << doc;
        } catch (const ser::exception_with_context&) {
            ADD_FAILURE() << "no member may be read: " << doc;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Invalid configuration version");
        }
    }
    // A failing version 0 document names the version 0 record at its root.
    const auto f = read_failure([] { storage::from_json(parse(R"({"version": 0, "http": 1})")); });
    ASSERT_TRUE(f.thrown);
    EXPECT_EQ(*std::get<ser::error_frame>(f.context[0]).type, typeid(project_config_v0));
}

item_access_right_list rights(std::initializer_list<std::pair<const char*, unsigned>> entries) {
    item_access_right_list list;
    for (const auto& [group, bits] : entries) list.set(group, access_right_set(bits));
    return list;
}

TEST(ProjectRecord, DefaultsAndUpgrade) {
    const auto defaults = storage::from_json(parse(R"({"version": 1, "historic_alarms_retention_time": 5, "x": 1})"));
    EXPECT_EQ(defaults, project_config{});
    EXPECT_EQ(defaults.defaults.item_access_rights, rights({{"admin", 7}, {"all", 7}}));
    EXPECT_TRUE(defaults.http.hide_server_tokens);
    EXPECT_TRUE(defaults.http.prevent_mime_sniffing);
    EXPECT_FALSE(defaults.http.x_frame_options);
    EXPECT_EQ(defaults.data_store.storage_time_limit, days(30));
    EXPECT_EQ(defaults.data_store.slots, std::vector<std::string>{"backup"});
    EXPECT_TRUE(defaults.local_addresses.empty());

    const struct {
        const char* json;
        int days;
    } upgrades[] = {
        {R"({"version": 0, "historic_alarms_retention_time": 90})", 90},
        {R"({"version": 0, "historicAlarmsRetentionTime": 7, "data_store": {"mode": "fda"}})", 7},
        {R"({"version": 0})", 30},
    };
    for (const auto& row : upgrades) {
        const auto upgraded = storage::from_json(parse(row.json));
        data_store_config expected_store;
        expected_store.storage_time_limit = days(row.days);
        EXPECT_EQ(upgraded.data_store, expected_store) << row.json;
        EXPECT_EQ(upgraded.data_store.mode, pds_mode::cyclic) << row.json;
    }

    const auto old = storage::from_json(parse(R"({"version": 0, "defaults": {"itemAccessRights": {"op": 1}},
        "http": {"hide_server_tokens": false}, "local_addresses": ["10.0.0.1", "::1"]})"));
    EXPECT_EQ(old.defaults.item_access_rights, rights({{"admin", 7}, {"all", 7}, {"op", 1}}));
    EXPECT_FALSE(old.http.hide_server_tokens);
    ASSERT_EQ(old.local_addresses.size(), 2u);
    EXPECT_TRUE(old.local_addresses[1].is_v6());
}

TEST(ProjectRecord, ReadsMembers) {
    const auto r = storage::from_json(
        parse(v1(R"("defaults": {"item_access_rights": {"all": 0, "op": "read"}, "itemAccessRights": {"x": 1}},
              "http": {"cors": {"origins": ["*"], "allowHeaders": ["X-A"], "allow_private_network_access": true},
                       "content_security_policy": {"img-src": ["'self'", "data:"], "default-src": []},
                       "additional_headers": {"X-A": "1"}, "xFrameOptions": "SAMEORIGIN",
                       "hide_server_tokens": false, "spoof_server_tokens": "", "prevent_mime_sniffing": false},
              "data_store": )" +
                 data_store(R"("sync_mode": "off", "storage_size_limit": 1000, "storage_time_limit": 365, "slots": [],
                         "fda_limits": {"warn_threshold": {"threshold": 0.2},
                                        "limit_threshold": {"threshold": 0, "action": {"item_alias": "a",
                                                            "value": [1, "x"], "bitmask": 255}},
                                        "normal_operation_action": null},
                         "custom_types": [{"typeId": "t", "severity": "warning"}], )",
                            R"(, "user_modify_self": true, "sessionManagement": true)") +
                 R"(, "dataStore": 3)")
                  .c_str()));
    EXPECT_EQ(r.defaults.item_access_rights, rights({{"admin", 7}, {"op", 1}}));
    EXPECT_EQ(r.http.cors.origins, std::vector<std::string>{"*"});
    EXPECT_EQ(r.http.cors.allow_headers, std::vector<std::string>{"X-A"});
    EXPECT_TRUE(r.http.cors.allow_private_network_access);
    EXPECT_EQ(r.http.content_security_policy.size(), 2u);
    EXPECT_EQ(r.http.content_security_policy.at("img-src"), (std::vector<std::string>{"'self'", "data:"}));
    EXPECT_EQ(r.http.additional_headers.at("X-A"), "1");
    EXPECT_EQ(r.http.x_frame_options, project_config::http_t::x_frame_options_t::sameorigin);
    EXPECT_EQ(r.http.spoof_server_tokens, "");
    EXPECT_FALSE(r.http.prevent_mime_sniffing);

    const auto& ds = r.data_store;
    EXPECT_EQ(ds.sync_mode, pds_sync_mode::off);
    EXPECT_EQ(ds.storage_size_limit, 1000u);
    EXPECT_EQ(ds.storage_time_limit, days(365));
    EXPECT_TRUE(ds.slots.empty());
    EXPECT_EQ(ds.cyclic_cleanup_percentage, 0.05);
    EXPECT_TRUE(ds.audit_flags.auth_realm_status);
    EXPECT_TRUE(ds.audit_flags.user_modify_self);
    EXPECT_TRUE(ds.audit_flags.session_management);
    EXPECT_FALSE(ds.audit_flags.certificate_management);
    ASSERT_TRUE(ds.fda_limits);
    EXPECT_FALSE(ds.fda_limits->normal_operation_action);
    ASSERT_TRUE(ds.fda_limits->warn_threshold);
    EXPECT_EQ(ds.fda_limits->warn_threshold->threshold, 0.2);
    EXPECT_FALSE(ds.fda_limits->warn_threshold->action);
    ASSERT_TRUE(ds.fda_limits->limit_threshold && ds.fda_limits->limit_threshold->action);
    EXPECT_EQ(ds.fda_limits->limit_threshold->action->bitmask, 255);
    EXPECT_TRUE(ds.fda_limits->limit_threshold->action->value.is_array());
    ASSERT_EQ(ds.custom_types.size(), 1u);
    EXPECT_EQ(ds.custom_types[0].type_id, "t");
    EXPECT_EQ(ds.custom_types[0].severity, lumo::kivo::pds_log_severity::warning);

    // A data store object with only its required members has no limits at all.
    const auto minimal =
        storage::from_json(parse(v1(R"("data_store": )" + data_store(R"("fda_limits": {}, )")).c_str()));
    EXPECT_EQ(minimal.data_store.sync_mode, pds_sync_mode::automatic);
    EXPECT_EQ(minimal.data_store.slots, std::vector<std::string>{"backup"});
    EXPECT_FALSE(minimal.data_store.storage_size_limit);
    EXPECT_FALSE(minimal.data_store.storage_time_limit);
    ASSERT_TRUE(minimal.data_store.fda_limits);
    EXPECT_EQ(*minimal.data_store.fda_limits, data_store_config::fda_limits_t{});
    const auto integer = storage::from_json(
        parse(v1(R"("data_store": {"mode": "fda", "cyclicCleanupPercentage": 1, "auditFlags": {"authRealmStatus": false,
            "custom": false, "ioStatus": false, "projectLoad": false, "recipe": false, "userAuthentication": false,
            "userManagement": false, "userModifySelf": false}})")
                  .c_str()));
    EXPECT_EQ(integer.data_store.cyclic_cleanup_percentage, 1.0);
    EXPECT_EQ(integer.data_store.mode, pds_mode::fda);
}

TEST(ProjectRecord, WritesEveryMember) {
    lumo::json written;
    storage::to_json(project_config{}, written);
    EXPECT_EQ(written, parse(R"({
        "dataStore": {"auditFlags": {"authRealmStatus": false, "certificateManagement": false, "custom": false,
                                     "ioStatus": false, "projectLoad": false, "recipe": false,
                                     "sessionManagement": false, "userAuthentication": false,
                                     "userManagement": false, "userModifySelf": false},
                      "customTypes": [], "cyclicCleanupPercentage": 0.01, "fdaLimits": null, "mode": "cyclic",
                      "slots": ["backup"], "storageSizeLimit": null, "storageTimeLimit": 30, "syncMode": "automatic"},
        "defaults": {"itemAccessRights": {"admin": ["read", "write", "lock"], "all": ["read", "write", "lock"]}},
        "http": {"additionalHeaders": {}, "contentSecurityPolicy": {},
                 "cors": {"allowHeaders": [], "allowPrivateNetworkAccess": false, "origins": []},
                 "hideServerTokens": true, "preventMimeSniffing": true, "spoofServerTokens": null,
                 "xFrameOptions": null},
        "localAddresses": [],
        "version": 1})"));
    EXPECT_TRUE(written["version"].is_number_unsigned());
    EXPECT_EQ(storage::from_json(written), project_config{});

    project_config r;
    r.defaults.item_access_rights = rights({{"op", 9}, {"none", 0}});
    r.data_store.sync_mode = pds_sync_mode::off;
    r.data_store.storage_size_limit = 5;
    r.data_store.storage_time_limit.reset();
    data_store_config::fda_limits_t limits;
    limits.warn_threshold.emplace();
    limits.warn_threshold->threshold = 0.2;
    limits.limit_threshold.emplace();
    limits.limit_threshold->action.emplace();
    limits.limit_threshold->action->item_alias = "a";
    r.data_store.fda_limits = limits;
    r.data_store.custom_types.push_back({"t", lumo::kivo::pds_log_severity::alarm});
    r.local_addresses.push_back(boost::asio::ip::make_address("fe80::1"));
    storage::to_json(r, written);
    // Default groups the record dropped are written without rights, so reading back does not restore them.
    EXPECT_EQ(written["defaults"],
              parse(R"({"itemAccessRights": {"admin": [], "all": [], "op": ["read", "supervisor"]}})"));
    EXPECT_EQ(written["dataStore"]["syncMode"], "off");
    EXPECT_TRUE(written["dataStore"]["storageSizeLimit"].is_number_unsigned());
    EXPECT_EQ(written["dataStore"]["storageTimeLimit"], nullptr);
    EXPECT_EQ(written["dataStore"]["fdaLimits"], parse(R"({"normalOperationAction": null,
        "warnThreshold": {"action": null, "threshold": 0.2},
        "limitThreshold": {"action": {"bitmask": null, "itemAlias": "a", "value": null}, "threshold": 0.0}})"));
    EXPECT_EQ(written["dataStore"]["customTypes"], parse(R"([{"severity": "alarm", "typeId": "t"}])"));
    EXPECT_EQ(written["localAddresses"], parse(R"(["fe80::1"])"));
    EXPECT_EQ(storage::from_json(written), r);

    r.data_store.mode = static_cast<pds_mode>(2);
    EXPECT_THROW(storage::to_json(r, written), ser::serialization_error);
}

}  // namespace

namespace {

// The server-level data store takes its record from the system configuration's data store settings.
TEST(data_store_settings, from_the_system_configuration) {
    lumo::kivo::system_config config;
    auto settings = lumo::kivo::make_data_store_settings(config.data_store);
    EXPECT_EQ(settings.mode, pds_mode::cyclic);
    EXPECT_EQ(settings.sync_mode, pds_sync_mode::automatic);
    EXPECT_EQ(settings.storage_size_limit, 10485760u);
    EXPECT_FALSE(settings.storage_time_limit.has_value());
    EXPECT_FALSE(settings.fda_limits.has_value());
    EXPECT_EQ(settings.slots, std::vector<std::string>{"backup"});
    EXPECT_DOUBLE_EQ(settings.cyclic_cleanup_percentage, 0.01);
    EXPECT_TRUE(settings.custom_types.empty());
    const auto& f = settings.audit_flags;
    EXPECT_TRUE(f.auth_realm_status && f.custom && f.io_status && f.project_load && f.recipe && f.user_authentication &&
                f.user_management && f.user_modify_self && f.session_management && f.certificate_management);

    config.data_store.storage_size_limit.reset();
    config.data_store.storage_time_limit = days(7);
    config.data_store.sync_mode = pds_sync_mode::normal;
    settings = lumo::kivo::make_data_store_settings(config.data_store);
    EXPECT_FALSE(settings.storage_size_limit.has_value());
    EXPECT_EQ(settings.storage_time_limit, days(7));
    EXPECT_EQ(settings.sync_mode, pds_sync_mode::normal);
}

}  // namespace
