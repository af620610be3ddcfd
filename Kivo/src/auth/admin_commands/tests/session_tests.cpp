// The "session" area and "util.islocal" in process: a server tree, two project trees and clients at chosen
// remote endpoints whose frames fake sessions capture.

#include <memory>
#include <string>
#include <vector>

#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <gtest/gtest.h>
#include <boost/asio/thread_pool.hpp>

#include <lumo/kivo/admin_commands/session_commands.hpp>
#include <lumo/kivo/api/api_manager.hpp>
#include <lumo/kivo/command_trees/command_trees.hpp>
#include <lumo/kivo/websocket/testing/fake_session.hpp>

namespace {

namespace v2 = lumo::iosdk::v2;
namespace ip = boost::asio::ip;
using namespace lumo::kivo;
using lumo::json;

struct fixture_project final : api::project_services {
    std::string project_name;
    std::shared_ptr<api::api_manager> manager;
    std::vector<lumo::utils::address_range> networks;
    std::shared_ptr<records::memory_record_sink> audit = std::make_shared<records::memory_record_sink>();
    std::vector<ip::address> local;
    bool in_initialization() const override { return false; }
    const std::string& name() const override { return project_name; }
    bool is_workspace() const override { return false; }
    std::shared_ptr<api::api_manager> api() const override { return manager; }
    std::vector<lumo::utils::address_range> trusted_networks() const override { return networks; }
};

ip::tcp::endpoint at(const char* address, unsigned short port = 40000) { return {ip::make_address(address), port}; }

class sessions : public ::testing::Test {
protected:
    sessions() {
        logger_ = std::make_shared<spdlog::logger>("kivo", std::make_shared<spdlog::sinks::null_sink_mt>());
        session_services services;
        services.clients = [this] { return clients_; };
        services.audit = [this](api::project_services* p) -> std::shared_ptr<records::record_sink> {
            if (!p) return server_audit_;
            return static_cast<fixture_project*>(p)->audit;
        };
        services.local_addresses = [](api::project_services& p) { return static_cast<fixture_project&>(p).local; };
        register_session_commands(registry_, std::move(services));
        server_ =
            std::make_shared<api::api_manager>(logger_, pool_.get_executor(), [](std::string_view) { return nullptr; });
        build_server_command_tree(registry_, *server_);
        server_->tree().allow_all(api::command_path(""));
        line_ = make_project("line");
        press_ = make_project("press");
        line_->networks = {{ip::make_address("127.0.0.0"), ip::make_address("127.255.255.255")}};
    }
    ~sessions() override {
        fakes_.clear();
        clients_.clear();
        for (auto& p : {line_, press_}) p->manager->shutdown();
        server_->shutdown();
        pool_.join();
    }

    std::shared_ptr<fixture_project> make_project(std::string name) {
        auto p = std::make_shared<fixture_project>();
        p->project_name = std::move(name);
        p->manager = std::make_shared<api::api_manager>(logger_, pool_.get_executor(),
                                                        std::static_pointer_cast<api::project_services>(p));
        build_project_command_tree(registry_, *p, *p->manager);
        p->manager->tree().allow_all(api::command_path(""));
        return p;
    }

    // A registered client at `remote`, bound to `project` (or a server client), logged in when `user` is given.
    std::shared_ptr<client_context> connect(const std::shared_ptr<fixture_project>& project, const char* remote,
                                            const char* user = nullptr) {
        client_options options;
        options.remote_endpoint = at(remote);
        auto c = project ? std::make_shared<client_context>(server_, std::static_pointer_cast<client_project>(project),
                                                            std::move(options))
                         : std::make_shared<client_context>(server_, std::move(options));
        if (user) {
            user_info u;
            u.username = user;
            u.realm = "internal";
            u.guid = v2::guid::make_random();
            c->set_user(u);
            c->set_login_state(client_context::login_state::logged_in);
        }
        clients_.push_back(c);
        fakes_.push_back(std::make_unique<lumo::kivo::testing::fake_session>(c));
        return c;
    }

    lumo::kivo::testing::fake_session& fake_of(const std::shared_ptr<client_context>& c) {
        for (auto& f : fakes_)
            if (f->client() == c) return *f;
        throw std::logic_error("no such client");
    }

    // The answer frame, or null when none came.
    json call(const std::shared_ptr<client_context>& c, std::string_view cmd, const json& data = nullptr) {
        auto& fake = fake_of(c);
        const auto id = next_id_++;
        const auto seen = fake.frame_count();
        fake.receive(json{{"id", id}, {"cmd", cmd}, {"data", data}}.dump());
        for (auto n = seen;; ++n) {
            if (!fake.wait_for_frames(n + 1, std::chrono::seconds(2))) return nullptr;
            auto frame = json::parse(fake.frames()[n]);
            if (frame.value("id", json()) == id) return frame;
        }
    }

    static std::string id_of(const std::shared_ptr<client_context>& c) {
        const auto text = c->get_connection().client_id().str();
        return std::string(text.c_str(), text.size());
    }
    static std::vector<std::string> ids(const json& frame) {
        std::vector<std::string> out;
        for (const auto& s : frame.at("data")) out.push_back(s.at("session_id").get<std::string>());
        return out;
    }

    std::shared_ptr<spdlog::logger> logger_;
    boost::asio::thread_pool pool_{4};
    command_registry registry_;
    std::shared_ptr<api::api_manager> server_;
    std::shared_ptr<fixture_project> line_, press_;
    std::shared_ptr<records::memory_record_sink> server_audit_ = std::make_shared<records::memory_record_sink>();
    std::vector<std::shared_ptr<client_context>> clients_;
    std::vector<std::unique_ptr<lumo::kivo::testing::fake_session>> fakes_;
    std::uint64_t next_id_ = 1;
};

TEST_F(sessions, lists_hold_the_clients_of_their_scope_with_their_records) {
    const auto a = connect(line_, "127.0.0.1", "alice");
    const auto b = connect(press_, "::1", "bob");
    const auto s = connect(nullptr, "::ffff:127.0.0.1", "sam");
    const auto anonymous = connect(line_, "10.1.2.3");

    EXPECT_EQ(ids(call(a, "session.list")), (std::vector<std::string>{id_of(a), id_of(anonymous)}));
    EXPECT_EQ(ids(call(b, "session.list")), (std::vector<std::string>{id_of(b)}));
    const auto all = call(s, "session.list");
    ASSERT_EQ(ids(all), (std::vector<std::string>{id_of(a), id_of(b), id_of(s), id_of(anonymous)}));

    const auto& rec = all["data"];
    // Bound, logged in, in a trusted network of its project.
    EXPECT_EQ(rec[0]["project_name"], "line");
    EXPECT_EQ(rec[0]["ip_address"], "127.0.0.1");
    EXPECT_EQ(rec[0]["is_ip_trusted"], true);
    EXPECT_EQ(rec[0]["user"]["username"], "alice");
    EXPECT_EQ(rec[0]["user"]["realm"], "internal");
    EXPECT_EQ(rec[0]["last_login"].get<std::int64_t>(), a->login_time() / 10000);
    EXPECT_EQ(rec[0]["session_start"].get<std::int64_t>(), a->get_connection().created() / 10000);
    EXPECT_GT(rec[0]["last_login"].get<std::int64_t>(), 0);
    // A project without trusted networks trusts nobody.
    EXPECT_EQ(rec[1]["project_name"], "press");
    EXPECT_EQ(rec[1]["is_ip_trusted"], false);
    EXPECT_EQ(rec[1]["ip_address"], "::1");
    // Unbound: no project, never trusted, whatever the address; mapped IPv4 stays IPv6 text.
    EXPECT_TRUE(rec[2]["project_name"].is_null());
    EXPECT_EQ(rec[2]["is_ip_trusted"], false);
    EXPECT_EQ(rec[2]["ip_address"], "::ffff:127.0.0.1");
    // Never logged in.
    EXPECT_TRUE(rec[3]["user"].is_null());
    EXPECT_EQ(rec[3]["last_login"], 0);
    EXPECT_EQ(rec[3]["is_ip_trusted"], false);

    // "session.info" answers the caller's own record, logged in or not; a logout clears user and login time.
    EXPECT_EQ(call(anonymous, "session.info")["data"]["session_id"], id_of(anonymous));
    a->clear_user();
    const auto info = call(a, "session.info");
    EXPECT_TRUE(info["data"]["user"].is_null());
    EXPECT_EQ(info["data"]["last_login"], 0);
    // A user with a name only still shows.
    user_info bare;
    bare.username = "bare";
    b->set_user(bare);
    EXPECT_EQ(call(b, "session.info")["data"]["user"],
              (json{{"guid", "00000000-0000-0000-0000-000000000000"}, {"realm", ""}, {"username", "bare"}}));
}

TEST_F(sessions, list_without_clients_in_scope_is_an_empty_array) {
    const auto s = connect(nullptr, "127.0.0.1", "sam");
    const auto c = connect(nullptr, "127.0.0.1", "other");
    clients_ = {};
    const auto answer = call(s, "session.list");
    EXPECT_TRUE(answer["error"].is_null());
    EXPECT_EQ(answer["data"], json::array());
    (void)c;
}

TEST_F(sessions, terminate_closes_the_session_in_scope_and_audits_every_attempt) {
    const auto a = connect(line_, "127.0.0.1", "alice");
    const auto b = connect(press_, "::1", "bob");
    const auto s = connect(nullptr, "127.0.0.1", "sam");

    // A project's tree cannot reach a client of another project.
    const auto refused = call(a, "session.terminate", {{"session_id", id_of(b)}});
    EXPECT_EQ(refused["error"]["category"], "lumo:kivo:api:session");
    EXPECT_EQ(refused["error"]["errc"], 1);
    EXPECT_TRUE(b->get_connection().connected());
    ASSERT_EQ(line_->audit->records().size(), 1u);
    const auto empty = line_->audit->records()[0];
    EXPECT_EQ(empty.type, "sessionManagement");
    EXPECT_EQ(empty.sub_type, "terminate");
    EXPECT_EQ(empty.data, (json{{"version", 0},
                                {"sessionId", "00000000-0000-0000-0000-000000000000"},
                                {"projectName", nullptr},
                                {"user", nullptr},
                                {"sessionStart", 0},
                                {"lastLogin", 0},
                                {"ipAddress", "0.0.0.0"},
                                {"isIpTrusted", false}}));

    // The server's tree reaches every client; upper-case text in braces is an id too.
    std::string braced = "{" + id_of(b) + "}";
    for (auto& ch : braced) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    const auto done = call(s, "session.terminate", {{"session_id", braced}});
    EXPECT_TRUE(done["error"].is_null()) << done.dump();
    EXPECT_EQ(done["data"]["session_id"], id_of(b));
    EXPECT_EQ(done["data"]["project_name"], "press");
    EXPECT_FALSE(b->get_connection().connected());
    ASSERT_EQ(server_audit_->records().size(), 1u);
    const auto audited = server_audit_->records()[0];
    EXPECT_EQ(audited.data["sessionId"], id_of(b));
    EXPECT_EQ(audited.data["user"]["username"], "bob");
    EXPECT_FALSE(audited.data.contains("session_id"));
    EXPECT_EQ(press_->audit->records().size(), 0u);

    // Ending one's own session: no answer arrives, the record names the caller.
    EXPECT_TRUE(call(a, "session.terminate", {{"session_id", id_of(a)}}).is_null());
    EXPECT_FALSE(a->get_connection().connected());
    ASSERT_EQ(line_->audit->records().size(), 2u);
    EXPECT_EQ(line_->audit->records()[1].data["sessionId"], id_of(a));
    EXPECT_EQ(line_->audit->records()[1].user, std::optional<std::string>("alice"));
}

TEST_F(sessions, terminate_refuses_malformed_ids_without_auditing) {
    const auto s = connect(nullptr, "127.0.0.1", "sam");
    for (const json& data :
         {json{{"sessionId", id_of(s)}}, json{{"session_id", 5}}, json{{"session_id", "not-a-guid"}},
          json{{"session_id", "ffffffff-ffff-ffff-ffff-ffffffffffff"}}, json::array(), json(nullptr)}) {
        const auto answer = call(s, "session.terminate", data);
        ASSERT_TRUE(answer.is_object()) << data.dump();
        EXPECT_FALSE(answer["error"].is_null()) << data.dump();
        EXPECT_NE(answer["error"]["category"], "lumo:kivo:api:session") << data.dump();
    }
    EXPECT_TRUE(s->get_connection().connected());
    EXPECT_EQ(server_audit_->records().size(), 0u);
}

TEST_F(sessions, islocal_compares_family_value_and_scope) {
    struct row {
        std::vector<const char*> local;
        const char* remote;
        bool expected;
    };
    const row rows[] = {
        {{}, "127.0.0.1", false},
        {{"127.0.0.1"}, "127.0.0.1", true},
        {{"127.0.0.1"}, "::ffff:127.0.0.1", false},
        {{"::ffff:127.0.0.1"}, "::ffff:127.0.0.1", true},
        {{"fe80::1"}, "fe80::1%3", false},
        {{"fe80::1%3"}, "fe80::1%3", true},
        {{"10.0.0.1", "::1"}, "::1", true},
    };
    for (const auto& r : rows) {
        line_->local.clear();
        for (const auto* a : r.local) line_->local.push_back(ip::make_address(a));
        const auto c = connect(line_, r.remote);  // not logged in: the command still answers
        const auto answer = call(c, "util.islocal");
        EXPECT_EQ(answer["data"], r.expected) << r.remote << " " << answer.dump();
    }
    // The server's tree has no "util.islocal".
    const auto s = connect(nullptr, "127.0.0.1", "sam");
    EXPECT_EQ(call(s, "util.islocal")["error"]["errc"], 3);
}

}  // namespace
