// Configuration model: option forms, categories and templates with their lookup rules, the value store and the
// verification result.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <lumo/iosdk/v2/config/config_template.hpp>
#include <lumo/iosdk/v2/config/store.hpp>

namespace v2 = lumo::iosdk::v2;
using v2::io_data_type;
using v2::io_value;
using v2::config::category;
using v2::config::config_template;
using v2::config::option;
using v2::config::option_options;
using v2::config::store;
using v2::config::verification_result;
using severity = verification_result::severity_type;

namespace {

std::string text(v2::utility::string_view v) { return std::string(v.view()); }

option make_option(const char* key, const char* label) { return option(key, label, "", io_data_type::i32); }

category make_category(const char* name, std::vector<option> options) {
    return category(name, "", false, false, options);
}

verification_result::issue_type make_issue(severity level, const char* message, std::vector<const char*> keys) {
    verification_result::issue_type issue;
    issue.severity = level;
    issue.message = v2::utility::string(message);
    issue.option_keys = v2::utility::array<v2::utility::string>(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) issue.option_keys[i] = v2::utility::string(keys[i]);
    return issue;
}

}  // namespace

TEST(config_option_test, construction_forms_set_type_default_and_optional) {
    struct row {
        const char* label;
        option value;
        std::uint32_t value_type;
        bool optional;
        bool has_default;
        bool obfuscated;
    };
    const std::vector<row> rows = {
        {"typed", option("k", "K", "d", io_data_type::u32), io_data_type::u32, false, false, false},
        {"array default", option("k", "K", "d", io_value(v2::utility::array<unsigned short>{1, 2})), io_data_type::u16,
         true, true, false},
        {"empty default", option("k", "K", "d", io_value()), io_data_type::empty, true, false, false},
        {"secret", option("k", "K", "d", io_data_type::string, option_options::obfuscated), io_data_type::string, false,
         false, true},
        // Other flag bits are carried but mean nothing.
        {"other flag", option("k", "K", "d", io_value(3), v2::utility::enum_bitset<option_options>::from_bits(2)),
         io_data_type::i32, true, true, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        EXPECT_EQ(r.value.value_type(), r.value_type);
        EXPECT_EQ(r.value.optional(), r.optional);
        EXPECT_EQ(r.value.has_default_value(), r.has_default);
        EXPECT_EQ(r.value.obfuscated(), r.obfuscated);
    }
    EXPECT_TRUE(rows[0].value.default_value().empty());
    EXPECT_EQ(text(rows[3].value.key()), "k");
    EXPECT_EQ(text(rows[3].value.display_name()), "K");
    EXPECT_EQ(text(rows[3].value.description()), "d");
}

TEST(config_option_test, allowed_values_are_copied_and_can_be_cleared) {
    std::vector<option::value_option> choices(2);
    choices[0] = {v2::utility::string("Fast"), v2::utility::string("quick"), io_value(1)};
    choices[1] = {v2::utility::string("Slow"), v2::utility::string(""), io_value(2)};
    option mode("mode", "Mode", "", io_data_type::i32, choices);
    choices[0].display_value = v2::utility::string("changed");

    option copy(mode);
    ASSERT_EQ(copy.options().size(), 2u);
    EXPECT_EQ(copy.options()[0].display_value, "Fast");
    EXPECT_EQ(*copy.options()[1].value.get_if<int>(), 2);

    mode.options({});
    EXPECT_EQ(mode.options().size(), 0u);
    EXPECT_EQ(copy.options().size(), 2u);
}

TEST(config_category_test, duplicate_keys_lookup_and_refusal) {
    category c = make_category(
        "conn", {make_option("port", "first"), make_option("port", "second"), make_option("Host", "host")});
    ASSERT_EQ(c.options().size(), 3u);
    EXPECT_EQ(text(c.get_option("port")->display_name()), "first");
    EXPECT_EQ(c.get_option("host"), nullptr);  // keys are case-sensitive
    EXPECT_FALSE(c.has_option(""));

    EXPECT_TRUE(c.remove_option("port"));
    EXPECT_TRUE(c.has_option("port"));
    EXPECT_EQ(text(c.get_option("port")->display_name()), "second");
    EXPECT_FALSE(c.remove_option("missing"));

    const option duplicate = make_option("port", "third");
    EXPECT_FALSE(c.add_option(duplicate));
    EXPECT_FALSE(c.add_option(make_option("Host", "again")));
    EXPECT_EQ(c.options().size(), 2u);
    EXPECT_EQ(text(duplicate.display_name()), "third");

    EXPECT_TRUE(c.add_option(make_option("", "unnamed")));
    EXPECT_EQ(text(c.get_option("")->display_name()), "unnamed");
    EXPECT_EQ(text(c.options()[2].key()), "");
}

TEST(config_template_test, categories_and_option_lookup_across_categories) {
    config_template form;
    EXPECT_TRUE(form.add_category(make_category("a", {make_option("timeout", "from a")})));
    EXPECT_TRUE(form.add_category(make_category("b", {make_option("timeout", "from b"), make_option("retries", "r")})));
    EXPECT_FALSE(form.add_category(make_category("a", {make_option("other", "o")})));
    ASSERT_EQ(form.categories().size(), 2u);

    EXPECT_EQ(text(form.get_option("timeout")->display_name()), "from a");
    EXPECT_TRUE(form.has_option("retries"));
    EXPECT_FALSE(form.has_option("other"));
    EXPECT_FALSE(form.has_option("Timeout"));

    // A copy is independent, also when changed through its mutable views.
    config_template copy(form);
    copy.categories()[0].add_option(make_option("extra", "x"));
    EXPECT_TRUE(copy.has_option("extra"));
    EXPECT_FALSE(form.has_option("extra"));

    EXPECT_TRUE(form.remove_category("a"));
    EXPECT_FALSE(form.has_category("a"));
    EXPECT_EQ(text(form.get_option("timeout")->display_name()), "from b");
    EXPECT_FALSE(form.remove_category("a"));

    const v2::config::certificate_slot slot("trusted", "peers we trust", false, true);
    EXPECT_EQ(text(slot.name()), "trusted");
    EXPECT_FALSE(slot.requires_private_key());
    EXPECT_TRUE(slot.singleton());
    const v2::config::certificate_slot blank;
    EXPECT_EQ(blank.name().size(), 0u);
    EXPECT_FALSE(blank.singleton());
}

TEST(config_store_test, keys_are_unique_and_ordered_as_unsigned_bytes) {
    store s;
    EXPECT_EQ(s.keys().size(), 0u);
    const std::vector<std::string> keys = {"b", "ab", "a", "B", "\xe4", std::string("a\0b", 3)};
    for (const std::string& k : keys) s.set(v2::utility::string_view(k.data(), k.size()), io_value(1));
    s.set("a", io_value(2));

    const auto listed = s.keys();
    std::vector<std::string> order;
    for (const auto& k : listed) order.emplace_back(k.view());
    EXPECT_EQ(order, (std::vector<std::string>{"B", "a", std::string("a\0b", 3), "ab", "b", "\xe4"}));
    EXPECT_EQ(*s.get("a").get_if<int>(), 2);

    // Embedded zero bytes count: only a view of the full length finds the key.
    EXPECT_TRUE(s.has(v2::utility::string_view("a\0b", 3)));
    EXPECT_FALSE(s.has(v2::utility::string_view("a\0", 2)));
}

TEST(config_store_test, absent_keys_defaults_and_removal) {
    store s;
    s.set("port", io_value(502));
    EXPECT_EQ(s.get("missing").type(), io_data_type{});
    const io_value fallback("none");
    const io_value got = s.get("missing", fallback);
    EXPECT_EQ(*got.get_if<v2::utility::string>(), "none");
    EXPECT_EQ(*fallback.get_if<v2::utility::string>(), "none");
    EXPECT_EQ(*s.get("port", fallback).get_if<int>(), 502);

    store copy(s);
    EXPECT_FALSE(s.remove("missing"));
    EXPECT_TRUE(s.remove("port"));
    EXPECT_FALSE(s.has("port"));
    EXPECT_TRUE(copy.has("port"));
}

TEST(config_verification_test, severities_and_issue_lookup_per_option) {
    verification_result result;
    EXPECT_EQ(result.begin(), result.end());
    result.add_issue(make_issue(severity::warning, "unknown option", {"host"}));
    result.add_issue(make_issue(severity::error, "out of range", {"port", "host"}));
    result.add_issue(make_issue(severity::error, "whole configuration", {}));
    result.add_issue(make_issue(severity::warning, "case differs", {"Port"}));

    EXPECT_EQ(result.severity_for_option("host"), severity::error);
    EXPECT_EQ(result.severity_for_option("Port"), severity::warning);
    EXPECT_EQ(result.severity_for_option("nothing"), severity::none);
    EXPECT_EQ(result.severity_for_option(""), severity::none);
    EXPECT_EQ(result.end() - result.begin(), 4);

    v2::utility::array<verification_result::issue_type> for_port;
    {
        verification_result scoped(result);
        auto for_host = scoped.issues_for_option("host");
        ASSERT_EQ(for_host.size(), 2u);
        EXPECT_EQ(for_host[0].message, "unknown option");
        EXPECT_EQ(for_host[1].message, "out of range");
        for_port = scoped.issues_for_option("port");
    }
    // The copies outlive the result they came from.
    ASSERT_EQ(for_port.size(), 1u);
    EXPECT_EQ(for_port[0].message, "out of range");
    ASSERT_EQ(for_port[0].option_keys.size(), 2u);
    EXPECT_EQ(for_port[0].option_keys[1], "host");
    EXPECT_EQ(result.issues_for_option("nothing").size(), 0u);
}
