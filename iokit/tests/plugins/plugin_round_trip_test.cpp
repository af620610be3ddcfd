// Loads the test plug-ins the way the server does (Boost.Dll, factory by
// name), drives them, and checks that everything each side built is destroyed
// correctly by the other, also after the plug-in has been unloaded.

#include <dlfcn.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/dll/library_info.hpp>
#include <boost/dll/shared_library.hpp>

#include <lumo/iosdk/v2/interfaces/auth_extension.hpp>
#include <lumo/iosdk/v2/interfaces/io_extension.hpp>
#include <lumo/iosdk/v2/interfaces/object_ptr.hpp>

namespace {

namespace v2 = lumo::iosdk::v2;
namespace ifc = lumo::iosdk::v2::interfaces;
using ifc::object_ptr;

std::string plugin_path(const char* target) { return std::string{KIVO_TEST_BINARY_DIR} + "/lib" + target + ".so"; }

bool still_loaded(const std::string& path) {
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) return false;
    dlclose(handle);
    return true;
}

std::string thread_name() {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

template <class T>
T wait_for(std::future<T>& future) {
    // A guard against a hang, not a measurement.
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
        throw std::runtime_error("the plug-in never completed");
    return future.get();
}

// Host objects handed to plug-ins; the count proves they all get destroyed.
std::atomic<int> host_objects_alive{0};

template <class Interface>
class host_object : public v2::make_object_implementation<Interface> {
public:
    host_object() { ++host_objects_alive; }
    ~host_object() override { --host_objects_alive; }
};

struct log_entry {
    v2::log_severity_level level;
    std::string text;
};

class test_context final : public ifc::backend_context {
public:
    explicit test_context(std::string private_directory = "/tmp/kivo-ext2/io-private/instance")
        : p_private(std::move(private_directory)) {}

    std::vector<log_entry> logs() {
        std::lock_guard lock{p_mutex};
        return p_logs;
    }

    v2::io_version backend_version() override { return v2::io_version{0, 10, 0, 0}; }
    v2::utility::string backend_data_directory() override { return v2::utility::string{"/tmp/kivo-ext2"}; }
    v2::utility::string project_directory() override { return {}; }
    v2::utility::string shared_extension_directory() override {
        return v2::utility::string{"/tmp/kivo-ext2/io-shared"};
    }
    v2::utility::string private_extension_directory() override { return v2::utility::string{p_private}; }
    v2::utility::string resource_directory() override { return v2::utility::string{"/tmp/kivo-ext2/resources"}; }
    ifc::certificate_store* certificate_store() override { return nullptr; }
    void push_log_record(v2::log_severity_level level, v2::utility::string_view text) override {
        std::lock_guard lock{p_mutex};
        p_logs.push_back({level, std::string{text.view()}});
    }
    v2::io_data_type lookup_data_type(const v2::plc_identifier&, v2::io_error& error) override {
        error = v2::make_io_error(v2::io_errc::todo);
        return {};
    }
    v2::io_structure_type lookup_structure_type(const v2::io_data_type&, v2::io_error& error) override {
        error = v2::make_io_error(v2::io_errc::todo);
        return {};
    }
    v2::io_data_type register_structure_type(const v2::plc_identifier&, v2::io_structure_type,
                                             v2::io_error& error) override {
        error = v2::make_io_error(v2::io_errc::todo);
        return {};
    }
    void replace_structure_type(const v2::io_data_type&, v2::io_structure_type, v2::io_error& error) override {
        error = v2::make_io_error(v2::io_errc::todo);
    }
    void unregister_structure_type(const v2::io_data_type&, v2::io_error& error) override {
        error = v2::make_io_error(v2::io_errc::todo);
    }
    void clear_structure_types() override {}

private:
    std::string p_private;
    std::mutex p_mutex;
    std::vector<log_entry> p_logs;
};

class recording_observer final : public ifc::io_connection_observer {
public:
    void state_changed(v2::connectivity_state state) override {
        std::lock_guard lock{p_mutex};
        p_seen.push_back({state, thread_name()});
        if (state == v2::connectivity_state::connected) p_connected.set_value(thread_name());
    }
    std::future<std::string> connected() { return p_connected.get_future(); }
    std::vector<v2::connectivity_state> states() {
        std::lock_guard lock{p_mutex};
        std::vector<v2::connectivity_state> out;
        for (const auto& s : p_seen) out.push_back(s.first);
        return out;
    }

private:
    std::mutex p_mutex;
    std::vector<std::pair<v2::connectivity_state, std::string>> p_seen;
    std::promise<std::string> p_connected;
};

template <class Factory>
Factory* factory_of(const boost::dll::shared_library& library, const char* name) {
    return &library.get<Factory>(name);
}

TEST(PluginLoading, FactoriesRefuseNullContextAndReportThrowingConstruction) {
    boost::dll::shared_library library{plugin_path("iokit_test_io_plugin")};
    auto* create = factory_of<ifc::create_io_instance2_function>(library, "CreateIoInstance2");

    ifc::io_extension* out = reinterpret_cast<ifc::io_extension*>(&library);  // must be overwritten
    v2::io_error error;
    create(&out, nullptr, &error);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(error.code(), 9);
    EXPECT_EQ(&error.category(), &v2::generic_io_error_category());

    test_context refusing{"/tmp/kivo-ext2/io-private/refuse"};
    create(&out, &refusing, &error);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(error.code(), 8);
    EXPECT_EQ(&error.category(), &v2::generic_io_error_category());
    const auto logs = refusing.logs();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].level, v2::log_severity_level::error);
    EXPECT_EQ(logs[0].text, "Unexpected exception during initialization.\n  what(): construction refused\n");
}

TEST(PluginLoading, PluginsExportOnlyTheirFactory) {
    struct row {
        const char* target;
        const char* factory;
    };
    for (const row& r : {row{"iokit_test_io_plugin", "CreateIoInstance2"},
                         row{"iokit_test_realm_plugin", "CreateAuthRealmInstance2"}}) {
        boost::dll::library_info info{plugin_path(r.target)};
        EXPECT_EQ(info.symbols(), std::vector<std::string>{r.factory}) << r.target;
    }
}

TEST(PluginLoading, ModuleBuiltForAnotherRevisionDoesNotLoad) {
    EXPECT_NO_THROW(boost::dll::shared_library{plugin_path("iokit_test_revision_current")});
    try {
        boost::dll::shared_library other{plugin_path("iokit_test_revision_other")};
        ADD_FAILURE() << "a module bound to another SDK revision was loaded";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string{e.what()}.find("__lumo_iosdk_library_revision_0_9"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(still_loaded(plugin_path("iokit_test_revision_other")));
}

// ---- I/O plug-in ------------------------------------------------------------

struct read_outcome {
    std::string thread;
    std::vector<std::pair<std::uint64_t, std::int32_t>> values;  // node, value
    std::vector<std::uint64_t> failed;                           // nodes with an error
};

class read_completion final : public host_object<ifc::async_read_callback> {
public:
    std::promise<read_outcome> done;
    void complete(const v2::read_result& result, const v2::io_error& error) override {
        read_outcome outcome;
        outcome.thread = thread_name();
        EXPECT_FALSE(error.failed());
        for (const auto& entry : result) {
            const std::uint64_t node = entry.identifier.node().is_number() ? entry.identifier.node().number_value() : 0;
            if (entry.error.failed())
                outcome.failed.push_back(node);
            else if (const auto* v = entry.value.value().get_if<std::int32_t>())
                outcome.values.push_back({node, *v});
        }
        done.set_value(std::move(outcome));
    }
};

class value_sink final : public host_object<ifc::io_variable_callback> {
public:
    std::promise<std::pair<std::string, std::int32_t>> first;
    v2::io_error update(const v2::io_data_value& value) override {
        std::call_once(p_once, [&] {
            const auto* v = value.value().get_if<std::int32_t>();
            first.set_value({thread_name(), v ? *v : -1});
        });
        return {};
    }

private:
    std::once_flag p_once;
};

TEST(PluginRoundTrip, IoPluginIsDrivenOnItsOwnThreadAndUnloadsCleanly) {
    const std::string path = plugin_path("iokit_test_io_plugin");
    test_context context;
    recording_observer observer;
    v2::utility::string name_from_plugin;
    v2::io_value method_result{"a text the host allocated and the plug-in replaces"};
    {
        boost::dll::shared_library library{path};
        auto* create = factory_of<ifc::create_io_instance2_function>(library, "CreateIoInstance2");
        ifc::io_extension* raw = nullptr;
        v2::io_error error = v2::make_io_error(v2::io_errc::not_found);
        create(&raw, &context, &error);
        ASSERT_FALSE(error.failed());
        ASSERT_NE(raw, nullptr);
        auto extension = object_ptr<ifc::io_extension>::adopt(raw);

        name_from_plugin = extension->internal_name();
        EXPECT_EQ(extension->version(), (v2::io_version{1, 2, 3, 4}));
        EXPECT_EQ(extension->features().bits(), 37u);
        extension->add_connectivity_observer(&observer);

        {
            // An error of the plug-in's own category is readable while the plug-in is loaded.
            v2::config::store failing;
            failing.set("fail", v2::io_value{true});
            const auto refused = extension->init(failing);
            EXPECT_EQ(refused.code(), 1);
            EXPECT_STREQ(refused.category().name(), "test-io");
            EXPECT_EQ(refused.message().view(), "configuration invalid");
        }
        ASSERT_FALSE(extension->init(v2::config::store{}).failed());

        auto connected = observer.connected();
        ASSERT_FALSE(extension->start_connecting(nullptr).failed());
        EXPECT_EQ(wait_for(connected), "test-io-worker");
        EXPECT_EQ(observer.states(), (std::vector<v2::connectivity_state>{v2::connectivity_state::connecting,
                                                                          v2::connectivity_state::connected}));

        {
            const v2::plc_identifier ids[] = {v2::plc_identifier{1}, v2::plc_identifier{"missing"},
                                              v2::plc_identifier{2}};
            auto callback = ifc::make_object<read_completion>();
            auto outcome_future = callback->done.get_future();
            ASSERT_FALSE(extension->read_async(ids, object_ptr<ifc::async_read_callback>{callback}).failed());
            callback.reset();  // the plug-in holds its own reference now
            const auto outcome = wait_for(outcome_future);
            EXPECT_EQ(outcome.thread, "test-io-worker");
            EXPECT_EQ(outcome.values, (std::vector<std::pair<std::uint64_t, std::int32_t>>{{1, 10}, {2, 20}}));
            EXPECT_EQ(outcome.failed, (std::vector<std::uint64_t>{0}));
        }

        {
            auto sink = ifc::make_object<value_sink>();
            auto first_value = sink->first.get_future();
            const v2::io_subscribe_request requests[] = {{v2::plc_identifier{3}, sink.get()},
                                                         {v2::plc_identifier{42}, sink.get()}};
            v2::subscription_result subscribed;
            ASSERT_FALSE(extension->subscribe(250, requests, subscribed).failed());
            const auto& accepted = subscribed.get(v2::plc_identifier{3});
            EXPECT_FALSE(accepted.error.failed());
            EXPECT_EQ(accepted.interval, 250u);
            EXPECT_EQ(accepted.data_type.type, v2::io_data_type::i32);
            EXPECT_EQ(accepted.id.kind(), v2::subscription_id::object);
            EXPECT_EQ(subscribed.get(v2::plc_identifier{42}).error.code(), 1);
            EXPECT_EQ(wait_for(first_value), (std::pair<std::string, std::int32_t>{"test-io-worker", 30}));

            const v2::subscription_id ids[] = {accepted.id};
            EXPECT_FALSE(extension->unsubscribe(ids).failed());
        }

        ASSERT_FALSE(extension
                         ->call_method_sync(v2::plc_identifier{"echo"}, v2::plc_identifier{}, v2::io_value{"ping"},
                                            method_result)
                         .failed());

        extension->disconnect();
        extension->remove_connectivity_observer(&observer);
        extension.reset();
        const auto logs = context.logs();
        ASSERT_FALSE(logs.empty());
        EXPECT_EQ(logs.back().text, "test-io destroyed");
        EXPECT_EQ(host_objects_alive.load(), 0);
    }
    // The plug-in is gone; what it built in SDK storage is still ours to read and free.
    EXPECT_FALSE(still_loaded(path));
    EXPECT_EQ(name_from_plugin.view(), "test-io");
    ASSERT_NE(method_result.get_if<v2::utility::string>(), nullptr);
    EXPECT_EQ(method_result.get_if<v2::utility::string>()->view(), "ping from the plug-in");
}

// ---- authentication realm ---------------------------------------------------------

struct sign_in {
    std::string thread;
    v2::io_error error;
    v2::auth_userdata user;
    std::vector<v2::auth_groupdata> groups;
};

class sign_in_completion final : public host_object<ifc::async_authentication_callback> {
public:
    std::promise<sign_in> done;
    void complete(const v2::authentication_result& result, const v2::io_error& error) override {
        // Copied before returning: the records belong to the realm.
        sign_in outcome{thread_name(), error, result.user, {}};
        for (const auto& group : result.groups) outcome.groups.push_back(group);
        done.set_value(std::move(outcome));
    }
};

class group_completion final : public host_object<ifc::async_get_authentication_groupdata_callback> {
public:
    std::promise<std::pair<v2::auth_groupdata, v2::io_error>> done;
    void complete(const v2::auth_groupdata& group, const v2::io_error& error) override {
        done.set_value({group, error});
    }
};

class user_list_completion final : public host_object<ifc::async_list_authentication_userdata_callback> {
public:
    std::promise<std::pair<std::string, std::vector<v2::auth_userdata>>> done;
    void complete(v2::utility::data_view<const v2::auth_userdata> users, const v2::io_error&) override {
        done.set_value({thread_name(), std::vector<v2::auth_userdata>(users.begin(), users.end())});
    }
};

class unused_modify_completion final : public host_object<ifc::async_modify_authentication_user_callback> {
public:
    void complete(const v2::io_error&) override { ADD_FAILURE() << "completed although the call was refused"; }
};

class unused_otp_completion final : public host_object<ifc::async_verify_mfa_otp_callback> {
public:
    void complete(const v2::io_error&) override { ADD_FAILURE() << "completed although the call was refused"; }
};

sign_in authenticate(ifc::auth_extension& realm, const char* user, const char* password) {
    auto callback = ifc::make_object<sign_in_completion>();
    auto future = callback->done.get_future();
    const auto started =
        realm.authenticate(user, password, "", object_ptr<ifc::async_authentication_callback>{callback});
    if (started.failed()) return sign_in{"", started, {}, {}};
    callback.reset();
    return wait_for(future);
}

TEST(PluginRoundTrip, RealmAuthenticatesOnItsOwnThreadAndRecordsOutliveIt) {
    const std::string path = plugin_path("iokit_test_realm_plugin");
    test_context context{"/tmp/kivo-ext2/auth-private/realm"};
    recording_observer observer;
    sign_in alice;
    std::vector<v2::auth_userdata> listed;
    v2::auth_groupdata operators;
    v2::utility::array<v2::utility::string> recovery_keys;
    {
        boost::dll::shared_library library{path};
        auto* create = factory_of<ifc::create_auth_realm_instance2_function>(library, "CreateAuthRealmInstance2");
        ifc::auth_extension* raw = nullptr;
        v2::io_error error;
        create(&raw, &context, &error);
        ASSERT_FALSE(error.failed());
        ASSERT_NE(raw, nullptr);
        auto realm = object_ptr<ifc::auth_extension>::adopt(raw);
        EXPECT_EQ(realm->internal_name().view(), "test-realm");
        EXPECT_EQ(realm->features().bits(), 3u);

        realm->add_connectivity_observer(&observer);
        ASSERT_FALSE(realm->init(v2::config::store{}).failed());
        auto connected = observer.connected();
        ASSERT_FALSE(realm->start_connecting(nullptr).failed());
        EXPECT_EQ(wait_for(connected), "test-realm-work");

        alice = authenticate(*realm, "alice", "secret");
        EXPECT_EQ(alice.thread, "test-realm-work");
        EXPECT_FALSE(alice.error.failed());

        const auto wrong = authenticate(*realm, "alice", "guess");
        EXPECT_TRUE(wrong.error == v2::auth_errc::invalid_credentials);
        EXPECT_EQ(wrong.thread, "test-realm-work");

        // Refused before it started: returned at once, the callback is never completed.
        const auto refused = authenticate(*realm, "", "secret");
        EXPECT_TRUE(refused.error == v2::auth_errc::invalid_username);
        EXPECT_TRUE(refused.thread.empty());

        {
            // Completed inside the call, on this thread.
            auto callback = ifc::make_object<group_completion>();
            auto future = callback->done.get_future();
            ASSERT_FALSE(realm
                             ->get_group_by_name("operators",
                                                 object_ptr<ifc::async_get_authentication_groupdata_callback>{callback})
                             .failed());
            auto found = wait_for(future);
            EXPECT_FALSE(found.second.failed());
            operators = std::move(found.first);

            auto missing_callback = ifc::make_object<group_completion>();
            auto missing = missing_callback->done.get_future();
            ASSERT_FALSE(
                realm
                    ->get_group_by_name("nobody",
                                        object_ptr<ifc::async_get_authentication_groupdata_callback>{missing_callback})
                    .failed());
            EXPECT_TRUE(wait_for(missing).second == v2::auth_errc::group_not_found);
        }
        {
            auto callback = ifc::make_object<user_list_completion>();
            auto future = callback->done.get_future();
            ASSERT_FALSE(
                realm->list_users(object_ptr<ifc::async_list_authentication_userdata_callback>{callback}).failed());
            callback.reset();
            auto result = wait_for(future);
            EXPECT_EQ(result.first, "test-realm-work");
            listed = std::move(result.second);
        }

        EXPECT_TRUE(realm->reset_mfa(v2::guid{1, 1},
                                     object_ptr<ifc::async_modify_authentication_user_callback>{
                                         ifc::make_object<unused_modify_completion>()}) ==
                    v2::auth_errc::not_supported);
        EXPECT_TRUE(realm->verify_mfa_otp(
                        "id", "123456",
                        object_ptr<ifc::async_verify_mfa_otp_callback>{ifc::make_object<unused_otp_completion>()}) ==
                    v2::io_errc::not_supported);
        recovery_keys = realm->generate_recovery_keys("alice-guid");

        realm->remove_connectivity_observer(&observer);
        realm.reset();
        const auto logs = context.logs();
        ASSERT_FALSE(logs.empty());
        EXPECT_EQ(logs.back().text, "test-realm destroyed");
        EXPECT_EQ(host_objects_alive.load(), 0);
    }
    EXPECT_FALSE(still_loaded(path));

    // Records, arrays and texts the realm built are read and freed here, after it is gone.
    EXPECT_EQ(alice.user.username().view(), "alice");
    EXPECT_EQ(alice.user.guid(), (v2::guid{1, 1}));
    EXPECT_EQ(alice.user.password_validity_duration(), -1);
    EXPECT_EQ(alice.user.attributes().get("autoLogoutDuration").view(), "900");
    ASSERT_EQ(alice.groups.size(), 1u);
    EXPECT_EQ(alice.groups[0].groupname().view(), "operators");
    EXPECT_TRUE(alice.groups[0].roles().has_access("operator", v2::auth_role_access::write));
    EXPECT_TRUE(alice.groups[0].roles().has_access("admin", v2::auth_role_access::supervisor));
    EXPECT_FALSE(alice.groups[0].roles().has_access("admin", v2::auth_role_access::read));
    ASSERT_EQ(operators.members().size(), 1u);
    EXPECT_EQ(operators.members()[0], (v2::guid{1, 1}));
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[1].username().view(), "bob");
    ASSERT_EQ(recovery_keys.size(), 2u);
    EXPECT_EQ(recovery_keys[0].view(), "alice-guid");
}

}  // namespace
