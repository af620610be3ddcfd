#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <lumo/iosdk/v2/io_value.hpp>
#include <lumo/kivo/api/api_manager.hpp>
#include <lumo/kivo/api/callable_node.hpp>
#include <lumo/kivo/api_errors/generic_error.hpp>
#include <lumo/kivo/websocket/testing/fake_session.hpp>
#include <lumo/utils/serialization.hpp>

namespace api_test {

using namespace lumo::kivo;
using namespace lumo::kivo::api;
using lumo::json;
using namespace std::chrono_literals;

// Log lines of the manager, kept for the assertions.
class capture_sink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    bool contains(std::string_view text) {
        for (const auto& line : lines())
            if (line.find(text) != std::string::npos) return true;
        return false;
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        lines_.emplace_back(std::string(spdlog::level::to_string_view(msg.level).data()) + " " +
                            std::string(msg.payload.data(), msg.payload.size()));
    }
    void flush_() override {}

private:
    std::vector<std::string> lines_;
};

struct fake_project final : project_services {
    std::string project_name = "demo";
    std::atomic<bool> initialising{false};
    std::shared_ptr<api_manager> manager;

    bool in_initialization() const override { return initialising; }
    const std::string& name() const override { return project_name; }
    bool is_workspace() const override { return false; }
    std::shared_ptr<api_manager> api() const override { return manager; }
};

// --- handlers of the test trees -----------------------------------------------------------------------

struct now_like_handler {
    using result_type = json;
    json operator()(const request_context&) const { return json{{"timestamp", 1234}}; }
};

struct echo_handler {
    using parameter_type = json;
    using result_type = json;
    boost::asio::awaitable<json> operator()(const request_context&, json&& data) const { co_return data; }
};

struct typed_parameter {
    std::string name;
    std::uint64_t count = 0;
    friend constexpr auto serialization_fields(lumo::serialization::type_tag<typed_parameter>) {
        using lumo::serialization::field;
        return lumo::serialization::record(field("name", &typed_parameter::name),
                                           field("count", &typed_parameter::count));
    }
};

struct typed_handler {
    using parameter_type = typed_parameter;
    using result_type = std::string;
    void operator()(client_context&, typed_parameter&& p, std::string& out, std::error_code&) const {
        out = p.name + ":" + std::to_string(p.count);
    }
};

struct throwing_handler {
    int kind = 0;
    void operator()(const request_context&) const {
        using namespace lumo::iosdk::v2;
        switch (kind) {
            case 0:
                throw std::runtime_error("plain failure");
            case 1: {
                io_error_diagnostics_generic diagnostics;
                diagnostics.set("where", io_value(std::string_view("here")));
                throw io_exception(io_error(8, lumo::iosdk::v2::generic_io_error_category(), std::move(diagnostics)));
            }
            case 2:
                try {
                    throw io_exception(io_errc::not_supported);
                } catch (...) {
                    std::throw_with_nested(std::runtime_error("outer failure"));
                }
            default:
                throw 42;
        }
    }
};

struct keeping_handler {
    using result_type = json;
    void operator()(const request_context&, json& out, std::error_code& error) const {
        out = json{{"kept", true}};
        error = make_error_code(generic_errc::invalid_argument);
    }
};

// Answers `fragments` partial results and then a complete one; counts its iterations in the state.
class iterative_node final : public node {
public:
    iterative_node(std::string name, int fragments, bool error_on_fragment = false)
        : node(std::move(name)), fragments_(fragments), error_on_fragment_(error_on_fragment) {}
    boost::asio::awaitable<void> call(const request_context&, std::any&, command_result& result,
                                      std::any& state) override {
        if (!state.has_value()) state = 0;
        int& step = std::any_cast<int&>(state);
        result.kind = step < fragments_ ? result_kind::fragment : result_kind::complete;
        result.value = std::make_unique<basic_call_result_value<int>>(step);
        if (error_on_fragment_ && step < fragments_) result.error = make_error_code(generic_errc::canceled);
        ++step;
        co_return;
    }

private:
    int fragments_;
    bool error_on_fragment_;
};

// Leaves the result untouched (kind none).
class silent_node final : public node {
public:
    using node::node;
    boost::asio::awaitable<void> call(const request_context&, std::any&, command_result&, std::any&) override {
        co_return;
    }
};

// Waits on a timer before it answers: a job that is running while the manager shuts down.
class slow_node final : public node {
public:
    using node::node;
    boost::asio::awaitable<void> call(const request_context&, std::any&, command_result& result, std::any&) override {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 300ms);
        co_await timer.async_wait(boost::asio::use_awaitable);
        result = command_result(std::error_code());
    }
};

class ApiManager : public ::testing::Test {
protected:
    void SetUp() override {
        sink = std::make_shared<capture_sink>();
        logger = std::make_shared<spdlog::logger>("api", sink);
        logger->set_level(spdlog::level::debug);
        server = std::make_shared<api_manager>(logger, pool.get_executor(), [this](std::string_view name) {
            return name == project->project_name ? project : nullptr;
        });
        project = std::make_shared<fake_project>();
        project->manager = std::make_shared<api_manager>(logger, pool.get_executor(),
                                                         std::static_pointer_cast<project_services>(project));
        fill(*server);
        fill(*project->manager);
        // Everything below the roots is open to "@user"; a few commands to everybody.
        for (auto* m : {server.get(), project->manager.get()}) {
            m->tree().grant(command_path(""), "@user");
            m->tree().allow_all(command_path("t.now"));
            m->tree().allow_all(command_path("t.echo"));
        }
    }
    void TearDown() override {
        server->shutdown();
        project->manager->shutdown();
        pool.join();
    }

    static void fill(api_manager& m) {
        auto t = make_node("t");
        t->add_child(make_handler_node("now", now_like_handler{}, node_flags{false, false, true}))
            .add_child(make_handler_node("echo", echo_handler{}))
            .add_child(make_handler_node("typed", typed_handler{}))
            .add_child(make_handler_node("login_only", now_like_handler{}, node_flags{true, false, true}))
            .add_child(make_handler_node("throw_std", throwing_handler{0}))
            .add_child(make_handler_node("throw_io", throwing_handler{1}))
            .add_child(make_handler_node("throw_nested", throwing_handler{2}))
            .add_child(make_handler_node("throw_int", throwing_handler{3}))
            .add_child(make_handler_node("keeps", keeping_handler{}, node_flags{false, true, false}))
            .add_child(make_handler_node("drops", keeping_handler{}))
            .add_child(std::make_shared<iterative_node>("iterate", 2))
            .add_child(std::make_shared<iterative_node>("iterate_error", 1, true))
            .add_child(std::make_shared<silent_node>("silent"))
            .add_child(std::make_shared<slow_node>("slow"));
        m.tree().root()->add_child(t);
    }

    std::shared_ptr<client_context> make_client(bool logged_in, bool bound = false, std::size_t limit = 1024) {
        auto client =
            bound ? std::make_shared<client_context>(server, std::static_pointer_cast<client_project>(project), limit)
                  : std::make_shared<client_context>(server, limit);
        if (logged_in) {
            user_info alice;
            alice.username = "alice";
            alice.realm = "local";
            alice.groups = {auth_id({}, "@user", "local")};
            client->set_user(alice);
            client->set_login_state(client_context::login_state::logged_in);
        }
        return client;
    }

    // Sends one text and waits for `expected` frames (none: a short grace period, for asserting silence).
    std::vector<json> exchange(lumo::kivo::testing::fake_session& session, std::string_view text,
                               std::size_t expected = 1) {
        const auto before = session.frame_count();
        session.receive(text);
        if (expected > 0) {
            EXPECT_TRUE(session.wait_for_frames(before + expected)) << text;
        } else {
            std::this_thread::sleep_for(50ms);
        }
        wait_idle();
        std::vector<json> out;
        const auto frames = session.frames();
        for (std::size_t i = before; i < frames.size(); ++i) out.push_back(json::parse(frames[i]));
        return out;
    }

    void wait_idle() {
        for (int i = 0; i < 1000 && (server->active_jobs() != 0 || project->manager->active_jobs() != 0); ++i)
            std::this_thread::sleep_for(5ms);
        EXPECT_EQ(server->active_jobs(), 0);
        EXPECT_EQ(project->manager->active_jobs(), 0);
    }

    static json error_json(generic_errc e) {
        return json{{"category", "lumo:kivo:api:generic"},
                    {"errc", static_cast<int>(e)},
                    {"message", generic_error_message(static_cast<int>(e))}};
    }
    static json response(std::uint64_t id, const std::string& cmd, json data, json error, bool fragmented = false) {
        return json{{"cmd", cmd},
                    {"data", std::move(data)},
                    {"error", std::move(error)},
                    {"fragmented", fragmented},
                    {"id", id}};
    }

    boost::asio::thread_pool pool{4};
    std::shared_ptr<capture_sink> sink;
    std::shared_ptr<spdlog::logger> logger;
    std::shared_ptr<api_manager> server;
    std::shared_ptr<fake_project> project;
};

TEST_F(ApiManager, AcceptedFramesAndTheirExactResponses) {
    lumo::kivo::testing::fake_session session(make_client(false));
    struct row {
        const char* request;
        const char* response;
    };
    const row rows[] = {
        {R"({"id":5,"cmd":"t.now","data":null})",
         R"({"cmd":"t.now","data":{"timestamp":1234},"error":null,"fragmented":false,"id":5})"},
        {R"({"cmd":"t.now","data":{}})",
         R"({"cmd":"t.now","data":{"timestamp":1234},"error":null,"fragmented":false,"id":0})"},
        {R"({"id":null,"cmd":"t.now","data":null,"extra":[1,2]})",
         R"({"cmd":"t.now","data":{"timestamp":1234},"error":null,"fragmented":false,"id":0})"},
        {R"({"id":18446744073709551615,"cmd":"t.echo","data":{"b":[1,"ü"],"a":null}})",
         R"({"cmd":"t.echo","data":{"a":null,"b":[1,"ü"]},"error":null,"fragmented":false,"id":18446744073709551615})"},
        {R"({"id":1,"cmd":"..t...now.","data":null})",
         R"({"cmd":"..t...now.","data":{"timestamp":1234},"error":null,"fragmented":false,"id":1})"},
        {R"({"id":2,"cmd":"t.nothing","data":null})",
         R"({"cmd":"t.nothing","data":null,"error":{"category":"lumo:kivo:api:generic","errc":3,"message":"not found"},"fragmented":false,"id":2})"},
    };
    for (const auto& r : rows) {
        const auto before = session.frame_count();
        session.receive(r.request);
        ASSERT_TRUE(session.wait_for_frames(before + 1)) << r.request;
        EXPECT_EQ(session.frames().back(), r.response);
        wait_idle();
    }
}

TEST_F(ApiManager, RefusedTextsSendNoResponseOnlyTheClientsNotification) {
    lumo::kivo::testing::fake_session session(make_client(true));
    std::string deep(100000, '[');
    deep += std::string(100000, ']');
    struct row {
        std::string text;
        int errc;
    };
    const row rows[] = {
        {"not json", 2},
        {R"({"cmd":"t.now","data":null} x)", 2},
        {deep, 2},
        {"[1]", 1},
        {R"({"id":-1,"cmd":"t.now","data":null})", 1},
        {R"({"id":1.5,"cmd":"t.now","data":null})", 1},
        {R"({"id":"7","cmd":"t.now","data":null})", 1},
        {R"({"id":1,"cmd":"t.now"})", 1},
        {R"({"id":1,"data":null})", 1},
        {R"({"id":1,"cmd":5,"data":null})", 1},
        {R"({"id":1,"cmd":"t.now","data":null,"target":5})", 1},
    };
    for (const auto& r : rows) {
        const auto frames = exchange(session, r.text);
        ASSERT_EQ(frames.size(), 1u) << r.text.substr(0, 60);
        EXPECT_EQ(frames[0]["cmd"], "error.notify");
        EXPECT_EQ(frames[0]["error"], error_json(static_cast<generic_errc>(r.errc))) << r.text.substr(0, 60);
        EXPECT_TRUE(frames[0]["data"].is_string());
        EXPECT_FALSE(frames[0].contains("id"));
    }
    // The depth limit itself: 512 levels are a request, 513 are not.
    const std::string ok = R"({"id":3,"cmd":"t.echo","data":)" + std::string(511, '[') + std::string(511, ']') + "}";
    EXPECT_EQ(exchange(session, ok)[0]["id"], 3);
    const std::string over = R"({"id":4,"cmd":"t.echo","data":)" + std::string(512, '[') + std::string(512, ']') + "}";
    EXPECT_EQ(exchange(session, over)[0]["cmd"], "error.notify");
    // The manager keeps serving after all of that.
    EXPECT_EQ(exchange(session, R"({"id":9,"cmd":"t.now","data":null})")[0]["id"], 9);
}

TEST_F(ApiManager, ChecksAnswerInTheirOrderWithExactErrorFrames) {
    auto anonymous = make_client(false);
    auto member = make_client(true);
    auto stranger = make_client(false);
    stranger->set_login_state(client_context::login_state::logged_in);  // logged in, but in no group
    auto bound = make_client(true, true);
    lumo::kivo::testing::fake_session anon_session(anonymous), member_session(member), stranger_session(stranger),
        bound_session(bound);

    struct row {
        lumo::kivo::testing::fake_session* session;
        std::string request;
        generic_errc expected;
    };
    const std::vector<row> rows = {
        {&member_session, R"({"id":1,"cmd":"t.login_only","data":null,"target":"elsewhere"})",
         generic_errc::project_not_loaded},
        {&anon_session, R"({"id":1,"cmd":"t.now","data":null,"target":"elsewhere"})", generic_errc::access_denied},
        {&anon_session, R"({"id":1,"cmd":"t.now","data":null,"target":"demo"})", generic_errc::access_denied},
        {&bound_session, R"({"id":1,"cmd":"t.now","data":null,"target":"demo"})",
         generic_errc::system_context_required},
        {&anon_session, R"({"id":1,"cmd":"t.throw_std","data":null})", generic_errc::access_denied},
        {&anon_session, R"({"id":1,"cmd":"t.throw_std.deeper","data":null})", generic_errc::not_found},
        {&anon_session, R"({"id":1,"cmd":"","data":null})", generic_errc::access_denied},
        {&member_session, R"({"id":1,"cmd":"..","data":null})", generic_errc::not_callable},
        {&member_session, R"({"id":1,"cmd":"t","data":null})", generic_errc::not_callable},
        // A routed request is checked with the client's groups in the project's tree.
        {&stranger_session, R"({"id":1,"cmd":"t.throw_std","data":null,"target":"demo"})", generic_errc::access_denied},
    };
    for (const auto& r : rows) {
        const auto frames = exchange(*r.session, r.request);
        ASSERT_EQ(frames.size(), 1u) << r.request;
        const auto cmd = json::parse(r.request)["cmd"].get<std::string>();
        EXPECT_EQ(frames[0], response(1, cmd, nullptr, error_json(r.expected))) << r.request;
    }

    // Login before initialisation; then the closed manager.
    project->manager->tree().allow_all(command_path("t.login_only"));
    const auto bound_anonymous = make_client(false, true);
    lumo::kivo::testing::fake_session bound_anon_session(bound_anonymous);
    EXPECT_EQ(exchange(bound_anon_session, R"({"id":2,"cmd":"t.login_only","data":null})")[0]["error"],
              error_json(generic_errc::session_required));
    project->initialising = true;
    EXPECT_EQ(exchange(bound_anon_session, R"({"id":2,"cmd":"t.login_only","data":null})")[0]["error"],
              error_json(generic_errc::session_required));
    EXPECT_EQ(exchange(bound_session, R"({"id":2,"cmd":"t.echo","data":null})")[0]["error"],
              error_json(generic_errc::command_unavailable));
    EXPECT_EQ(exchange(member_session, R"({"id":2,"cmd":"t.echo","data":1,"target":"demo"})")[0]["error"],
              error_json(generic_errc::command_unavailable));
    EXPECT_EQ(exchange(bound_session, R"({"id":2,"cmd":"t.now","data":null})")[0]["error"], nullptr);
    project->initialising = false;

    project->manager->shutdown();
    EXPECT_EQ(exchange(bound_session, R"({"id":3,"cmd":"t.now","data":null})")[0]["error"],
              error_json(generic_errc::project_gone));
    EXPECT_EQ(exchange(member_session, R"({"id":3,"cmd":"t.now","data":null,"target":"demo"})")[0]["error"],
              error_json(generic_errc::project_gone));
    // Refusals before the job keep their own codes.
    EXPECT_EQ(exchange(bound_session, R"({"id":3,"cmd":"t.none","data":null})")[0]["error"],
              error_json(generic_errc::not_found));
    EXPECT_EQ(project->manager->active_jobs(), 0);
}

TEST_F(ApiManager, ResultsErrorsAndReports) {
    lumo::kivo::testing::fake_session session(make_client(true));
    auto ask = [&](const std::string& cmd, const std::string& data = "null", std::size_t expected = 1) {
        const auto frames = exchange(session, R"({"id":7,"cmd":")" + cmd + R"(","data":)" + data + "}", expected);
        return frames.empty() ? json() : frames[0];
    };

    EXPECT_EQ(ask("t.typed", R"({"name":"x","count":3})"), response(7, "t.typed", "x:3", nullptr));

    const auto wrong_type = ask("t.typed", R"({"name":"x","count":-3})");
    EXPECT_EQ(wrong_type["error"]["errc"], 14);
    EXPECT_EQ(wrong_type["error"]["diagnostics"]["property_path"], "count");
    EXPECT_FALSE(wrong_type["error"]["diagnostics"].contains("expected_type"));
    EXPECT_TRUE(wrong_type["data"].is_null());
    EXPECT_TRUE(sink->contains("Client request is malformed."));

    const auto missing = ask("t.typed", R"({"name":"x"})");
    EXPECT_EQ(missing["error"]["errc"], 13);
    EXPECT_EQ(missing["error"]["message"], "missing parameter");
    EXPECT_EQ(missing["error"]["diagnostics"]["property_path"], "count");

    const auto not_empty = ask("t.now", "[]");
    EXPECT_EQ(not_empty["error"]["errc"], 14);
    EXPECT_EQ(not_empty["error"]["diagnostics"]["expected_root_type"], "lumo::kivo::api::no_param_t");

    EXPECT_EQ(ask("t.throw_std"), response(7, "t.throw_std", nullptr, error_json(generic_errc::exception)));
    EXPECT_TRUE(
        sink->contains("Unhandled std::runtime_error caught.\n  what(): plain failure\n\n  cmd(): t.throw_std"));

    EXPECT_EQ(ask("t.throw_io")["error"], (json{{"category", "generic"},
                                                {"diagnostics", {{"where", "here"}}},
                                                {"errc", 8},
                                                {"message", "unhandled exception"}}));

    const auto nested = ask("t.throw_nested");
    EXPECT_EQ(nested["error"]["errc"], 6);
    EXPECT_EQ(nested["error"]["diagnostics"], json::object());
    EXPECT_TRUE(
        sink->contains("  what(): outer failure\nNested error\n  Unhandled lumo::iosdk::v2::io_exception caught."));

    // Not a std::exception: no answer at all; the job still ends.
    EXPECT_TRUE(ask("t.throw_int", "null", 0).is_null());
    EXPECT_TRUE(
        sink->contains("Worker executor has thrown an unhandled int exception.\nSystem stability is compromised."));

    EXPECT_EQ(ask("t.keeps"), response(7, "t.keeps", json{{"kept", true}}, error_json(generic_errc::invalid_argument)));
    EXPECT_EQ(ask("t.drops"), response(7, "t.drops", nullptr, error_json(generic_errc::invalid_argument)));
    EXPECT_TRUE(ask("t.silent", "null", 0).is_null());
}

TEST_F(ApiManager, ErrorsReachTheClientWhateverTheLogLevel) {
    // The errors are taken from the reports; with the reports switched off they must still be answered.
    logger->set_level(spdlog::level::off);
    lumo::kivo::testing::fake_session session(make_client(true));
    EXPECT_EQ(exchange(session, R"({"id":1,"cmd":"t.typed","data":{"name":"x"}})")[0]["error"]["errc"], 13);
    EXPECT_EQ(exchange(session, R"({"id":2,"cmd":"t.throw_io","data":null})")[0]["error"]["errc"], 8);
    EXPECT_EQ(exchange(session, R"({"id":3,"cmd":"t.throw_nested","data":null})")[0]["error"]["errc"], 6);
    EXPECT_TRUE(sink->lines().empty());
}

TEST_F(ApiManager, IterativeCommandWaitsForReadinessBetweenFragments) {
    auto client = make_client(true, false, 1);
    lumo::kivo::testing::fake_session session(client);
    session.hold();
    session.receive(R"({"id":11,"cmd":"t.iterate","data":null})");
    // The first fragment fills the queue (limit 1): the command waits and nothing else is produced.
    for (int i = 0; i < 100 && client->get_connection().pending() == 0; ++i) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(client->get_connection().pending(), 1u);
    EXPECT_EQ(server->active_jobs(), 1);
    session.release();
    ASSERT_TRUE(session.wait_for_frames(3));
    wait_idle();
    const auto frames = session.frames();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(json::parse(frames[0]), response(11, "t.iterate", 0, nullptr, true));
    EXPECT_EQ(json::parse(frames[1]), response(11, "t.iterate", 1, nullptr, true));
    EXPECT_EQ(json::parse(frames[2]), response(11, "t.iterate", 2, nullptr, false));

    // A fragment with an error is sent complete without data, and the command still goes on.
    const auto with_error = exchange(session, R"({"id":12,"cmd":"t.iterate_error","data":null})", 2);
    ASSERT_EQ(with_error.size(), 2u);
    EXPECT_EQ(with_error[0], response(12, "t.iterate_error", nullptr, error_json(generic_errc::canceled)));
    EXPECT_EQ(with_error[1], response(12, "t.iterate_error", 1, nullptr));
}

TEST_F(ApiManager, DroppedReadinessCallbackEndsTheCommandWithItsDebugLine) {
    auto client = make_client(true, false, 1);
    {
        lumo::kivo::testing::fake_session session(client);
        session.hold();
        session.receive(R"({"id":13,"cmd":"t.iterate","data":null})");
        for (int i = 0; i < 200 && client->get_connection().pending() == 0; ++i) std::this_thread::sleep_for(5ms);
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(server->active_jobs(), 1);
    }
    client->get_connection().drop_ready_callbacks();
    wait_idle();
    EXPECT_TRUE(sink->contains(
        "debug Client disconnected before iterative API command was able to complete.\n  cmd(): t.iterate"));

    // A client that goes away entirely while its command waits: the stored callback dies with it.
    auto leaving = make_client(true, false, 1);
    auto session = std::make_unique<lumo::kivo::testing::fake_session>(leaving);
    session->hold();
    session->receive(R"({"id":14,"cmd":"t.iterate","data":null})");
    for (int i = 0; i < 200 && leaving->get_connection().pending() == 0; ++i) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(50ms);
    std::weak_ptr<client_context> weak = leaving;
    session.reset();
    leaving.reset();
    wait_idle();
    EXPECT_TRUE(weak.expired());
}

TEST_F(ApiManager, DisconnectedClientCountsAsReadyAndTheCommandRunsOut) {
    auto client = make_client(true, false, 1);
    lumo::kivo::testing::fake_session session(client);
    session.hold();
    session.receive(R"({"id":18,"cmd":"t.iterate","data":null})");
    for (int i = 0; i < 200 && client->get_connection().pending() == 0; ++i) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(server->active_jobs(), 1);
    // The close runs the stored callback: the remaining iterations run, their answers are dropped.
    session.disconnect();
    wait_idle();
    EXPECT_EQ(client->get_connection().pending(), 0u);
    EXPECT_FALSE(sink->contains("Client disconnected before iterative API command was able to complete."));
}

TEST_F(ApiManager, ShutdownWaitsForRunningJobsAndAbandonsReadinessWaits) {
    auto client = make_client(true, false, 1);
    lumo::kivo::testing::fake_session session(client);
    session.hold();
    session.receive(R"({"id":15,"cmd":"t.iterate","data":null})");
    session.receive(R"({"id":16,"cmd":"t.slow","data":null})");
    for (int i = 0; i < 200 && server->active_jobs() < 2; ++i) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(50ms);
    ASSERT_EQ(server->active_jobs(), 2);
    const auto start = std::chrono::steady_clock::now();
    server->shutdown();
    EXPECT_EQ(server->active_jobs(), 0);
    EXPECT_TRUE(server->closed());
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);  // the slow job ran to its end
    EXPECT_TRUE(sink->contains("debug Waiting for active jobs to complete..."));
    EXPECT_TRUE(sink->contains("Client disconnected before iterative API command was able to complete."));
    server->shutdown();  // a second call returns at once
    session.release();
    EXPECT_EQ(exchange(session, R"({"id":17,"cmd":"t.now","data":null})").back()["error"],
              error_json(generic_errc::project_gone));
}

// A command that stops another manager (a project unload) must not hold the pool thread that the other
// manager's last job needs: on a pool of one thread a blocking wait would never end.
class stopping_node final : public node {
public:
    stopping_node(std::string name, std::shared_ptr<api_manager> target) : node(std::move(name)), target_(target) {}
    boost::asio::awaitable<void> call(const request_context&, std::any&, command_result& result, std::any&) override {
        co_await target_->async_shutdown();
        result = command_result(std::error_code());
    }

private:
    std::shared_ptr<api_manager> target_;
};

TEST(ApiManagerShutdown, FromACommandWithoutHoldingThePool) {
    boost::asio::thread_pool one(1);
    auto logger = std::make_shared<spdlog::logger>("api", std::make_shared<capture_sink>());
    auto stopped = std::make_shared<api_manager>(logger, one.get_executor(), api_manager::project_finder{});
    auto stopping = std::make_shared<api_manager>(logger, one.get_executor(), api_manager::project_finder{});
    stopped->tree().root()->add_child(std::make_shared<slow_node>("slow"));
    stopping->tree().root()->add_child(std::make_shared<stopping_node>("stop", stopped));
    stopped->tree().allow_all(command_path("slow"));
    stopping->tree().allow_all(command_path("stop"));

    lumo::kivo::testing::fake_session slow_session(std::make_shared<client_context>(stopped));
    lumo::kivo::testing::fake_session stop_session(std::make_shared<client_context>(stopping));
    slow_session.receive(R"({"id":1,"cmd":"slow","data":null})");
    stop_session.receive(R"({"id":2,"cmd":"stop","data":null})");
    ASSERT_TRUE(stop_session.wait_for_frames(1, std::chrono::seconds(10)));
    EXPECT_EQ(slow_session.frame_count(), 1u);  // the stopped manager's job ended first
    EXPECT_TRUE(stopped->closed());
    EXPECT_EQ(stopped->active_jobs(), 0);
    stopping->shutdown();
    stopped->shutdown();
    one.join();
}

TEST_F(ApiManager, ManyThreadsEveryIdAnsweredOnce) {
    constexpr int threads = 8;
    constexpr int per_thread = 20000;
    std::vector<std::shared_ptr<client_context>> clients;
    std::vector<std::unique_ptr<lumo::kivo::testing::fake_session>> sessions;
    for (int t = 0; t < threads; ++t) {
        clients.push_back(make_client(t % 2 == 0, t % 4 == 1));
        sessions.push_back(std::make_unique<lumo::kivo::testing::fake_session>(clients.back()));
    }
    std::vector<std::thread> senders;
    for (int t = 0; t < threads; ++t) {
        senders.emplace_back([&, t] {
            for (int i = 0; i < per_thread; ++i) {
                const auto id = static_cast<std::uint64_t>(t) * per_thread + static_cast<std::uint64_t>(i);
                sessions[t]->receive(R"({"id":)" + std::to_string(id) + R"(,"cmd":"t.now","data":null})");
            }
        });
    }
    for (auto& s : senders) s.join();
    for (int t = 0; t < threads; ++t) {
        ASSERT_TRUE(sessions[t]->wait_for_frames(per_thread, 120s));
        std::set<std::uint64_t> ids;
        for (const auto& frame : sessions[t]->frames()) {
            const auto parsed = json::parse(frame);
            EXPECT_TRUE(parsed["error"].is_null());
            ids.insert(parsed["id"].get<std::uint64_t>());
        }
        EXPECT_EQ(ids.size(), static_cast<std::size_t>(per_thread));
        EXPECT_EQ(*ids.begin(), static_cast<std::uint64_t>(t) * per_thread);
        EXPECT_EQ(sessions[t]->frame_count(), static_cast<std::size_t>(per_thread));
    }
    wait_idle();
}

TEST(ErrorCodeJson, ZeroAndEmptyAreNull) {
    EXPECT_TRUE(to_json(error_code{}).is_null());
    EXPECT_TRUE(to_json(error_code{std::error_code()}).is_null());
    EXPECT_TRUE(to_json(error_code{lumo::iosdk::v2::io_error()}).is_null());
    EXPECT_EQ(to_json(error_code{make_error_code(generic_errc::command_unavailable)}),
              (json{{"category", "lumo:kivo:api:generic"}, {"errc", 20}, {"message", "command unavailable"}}));
}

TEST(WeakRequestContext, ProjectGoneWinsOverClientGone) {
    auto project = std::make_shared<fake_project>();
    request_context context{"x", 1, std::make_shared<client_context>(nullptr), project};
    weak_request_context weak(context);
    std::error_code error;
    EXPECT_TRUE(weak.lock(error).client);
    EXPECT_FALSE(error);
    context.client.reset();
    EXPECT_FALSE(weak.lock(error).client);
    EXPECT_EQ(error, make_error_code(generic_errc::client_gone));
    context.project.reset();
    project.reset();
    weak.lock(error);
    EXPECT_EQ(error, make_error_code(generic_errc::project_gone));
}

}  // namespace api_test
