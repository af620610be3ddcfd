#include <atomic>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "io_fixture.hpp"

namespace lumo::kivo::io_test {
namespace {

// A caller in one user group with a role access map: enough of a user to exercise the access question.
class test_caller final : public method_caller {
public:
    test_caller(std::string group, std::map<std::string, std::uint32_t> roles = {})
        : group_(std::move(group)), roles_(std::move(roles)) {}
    access_right_set access_rights(const item_access_right_list& rights,
                                   std::optional<std::string_view> role) const override {
        std::uint32_t bits = rights.get(group_).bits();
        if (role) {
            const auto it = roles_.find(std::string(*role));
            if (it != roles_.end()) bits |= it->second;
        }
        return access_right_set(bits);
    }
    records::caller_identity identity() const override { return {std::string("alice"), "127.0.0.1", false}; }

private:
    std::string group_;
    std::map<std::string, std::uint32_t> roles_;
};

item_config::method_t method_def(std::string alias, std::string identifier, std::optional<std::string> group = {},
                                 bool auditable = false, std::string source = "fake") {
    item_config::method_t def;
    def.alias = std::move(alias);
    def.plc_identifier = sdk::plc_identifier(identifier);
    def.io_source = std::move(source);
    def.access_group = std::move(group);
    def.flags.auditable = auditable;
    return def;
}

class method_call_test : public io_fixture {
protected:
    void SetUp() override {
        io_fixture::SetUp();
        std::lock_guard lock(items_->mutex);
        auto& methods = items_->config.methods;
        methods.insert(method_def("Reboot", "m"));
        methods.insert(method_def("audited", "m", std::nullopt, true));
        methods.insert(method_def("audited_fail", "fail", std::nullopt, true));
        methods.insert(method_def("elsewhere", "m", std::nullopt, true, "not_loaded"));
        methods.insert(method_def("operators_only", "m", std::string("operators")));
        methods.insert(method_def("undefined_group", "m", std::string("nobody")));
    }

    struct outcome {
        std::int32_t error = 0;
        int calls = 0;
        sdk::io_value result;
        std::int32_t result_error = -1;
        std::size_t records = 0;
    };
    outcome call(std::string_view alias, const sdk::io_value& arguments, std::shared_ptr<const method_caller> caller) {
        records_->clear();
        outcome out;
        error_code error;
        server_->call_method(
            alias, arguments,
            [&out](const sdk::io_value& v, const sdk::io_error& e) {
                ++out.calls;
                out.result = v;
                out.result_error = e.code();
            },
            caller, error);
        out.error = error.value();
        out.records = records_->records().size();
        return out;
    }
};

TEST_F(method_call_test, access_source_and_audit_follow_the_table) {
    connect();
    extension_->set_features(1 | 2 | 8 | 32);  // methods called synchronously only
    const auto anyone = std::make_shared<test_caller>("all");
    const auto guest = std::make_shared<test_caller>("guests");
    const auto operator_ = std::make_shared<test_caller>("operators");
    const auto reader_by_role =
        std::make_shared<test_caller>("guests", std::map<std::string, std::uint32_t>{{"operators", 1}, {"nobody", 1}});
    const auto writer_by_role =
        std::make_shared<test_caller>("guests", std::map<std::string, std::uint32_t>{{"nobody", 2}});
    struct row {
        const char* name;
        std::string alias;
        std::shared_ptr<const method_caller> caller;
        std::int32_t error;
        int calls;
        std::size_t records;
    };
    const std::vector<row> rows = {
        {"letter case differs", "reboot", anyone, 5, 0, 0},
        {"defined", "Reboot", anyone, 0, 1, 0},
        {"source not loaded, auditable", "elsewhere", anyone, 8, 0, 0},
        {"no right through the group", "operators_only", guest, 3, 0, 0},
        {"group grants read and write", "operators_only", operator_, 0, 1, 0},
        {"role map grants read for the group's name", "operators_only", reader_by_role, 0, 1, 0},
        {"undefined group: nobody by the list", "undefined_group", anyone, 3, 0, 0},
        {"undefined group: read through the role", "undefined_group", reader_by_role, 0, 1, 0},
        {"undefined group: write without read", "undefined_group", writer_by_role, 3, 0, 0},
        {"no caller", "Reboot", nullptr, 3, 0, 0},
        {"auditable, succeeds", "audited", anyone, 0, 1, 1},
        {"auditable, plug-in fails", "audited_fail", anyone, static_cast<std::int32_t>(sdk::io_errc::not_found), 0, 1},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const outcome o = call(r.alias, sdk::io_value(7), r.caller);
        EXPECT_EQ(o.error, r.error);
        EXPECT_EQ(o.calls, r.calls);
        EXPECT_EQ(o.records, r.records);
        if (o.calls == 1) {
            EXPECT_EQ(o.result, sdk::io_value(7));
            EXPECT_EQ(o.result_error, 0);
        }
    }
}

TEST_F(method_call_test, the_audit_record_names_the_method_the_arguments_and_the_caller) {
    connect();
    const auto anyone = std::make_shared<test_caller>("all");
    call("audited_fail", sdk::io_value("restart"), anyone);
    auto records = records_->records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].type, "io");
    EXPECT_EQ(records[0].sub_type, "methodCall");
    EXPECT_EQ(records[0].level, records::severity::info);
    EXPECT_EQ(records[0].user, std::optional<std::string>("alice"));
    EXPECT_EQ(records[0].data["methodAlias"], "audited_fail");
    EXPECT_EQ(records[0].data["parameters"], "restart");

    call("audited", sdk::io_value(), anyone);
    records = records_->records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(records[0].data["parameters"].is_null());
}

TEST_F(method_call_test, an_asynchronous_source_completes_after_the_call_returns_exactly_once) {
    connect();
    extension_->set_completion(completion::deferred);
    // Hold the delivery thread so that the completion cannot overtake the return of call_method.
    std::promise<void> gate;
    extension_->post([f = gate.get_future().share()] { f.wait(); });
    std::atomic<int> calls{0};
    std::atomic<std::int32_t> code{-1};
    error_code error;
    server_->call_method(
        "Reboot", sdk::io_value(3),
        [&](const sdk::io_value& v, const sdk::io_error& e) {
            if (v == sdk::io_value(3)) code = e.code();
            ++calls;
        },
        std::make_shared<test_caller>("all"), error);
    EXPECT_FALSE(error.failed()) << error.message();
    EXPECT_EQ(calls.load(), 0);
    gate.set_value();
    extension_->flush();
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(code.load(), 0);
}

TEST_F(method_call_test, an_asynchronous_refusal_is_the_error_and_the_callback_never_runs) {
    connect();
    extension_->set_completion(completion::refuse);
    const outcome o = call("audited", sdk::io_value(1), std::make_shared<test_caller>("all"));
    EXPECT_EQ(o.error, static_cast<std::int32_t>(sdk::io_errc::not_implemented));
    extension_->flush();
    EXPECT_EQ(o.records, 1u);
}

}  // namespace
}  // namespace lumo::kivo::io_test
