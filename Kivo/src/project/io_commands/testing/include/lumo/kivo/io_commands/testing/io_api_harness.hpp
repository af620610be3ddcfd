#pragma once

// An in-process API set-up for command tests: a real project (I/O server, item configuration, audit records in
// memory) with fake plug-in sources, a real API manager with the project's command tree, and clients bound to the
// project whose frames a fake session captures. Build it once per test, define items, add sources, connect a
// client with `login`, then `call` commands as JSON text and read the frames that come back.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/sinks/null_sink.h>
#include <boost/asio/thread_pool.hpp>

#include <lumo/kivo/api/api_manager.hpp>
#include <lumo/kivo/command_trees/command_trees.hpp>
#include <lumo/kivo/io_commands/io_commands.hpp>
#include <lumo/kivo/io_test/fake_extension.hpp>
#include <lumo/kivo/project/project.hpp>
#include <lumo/kivo/websocket/testing/fake_session.hpp>
#include <lumo/utils/serialization/json.hpp>

namespace lumo::kivo::testing {

namespace sdk = lumo::iosdk::v2;

// The project as the API framework sees it.
struct harness_project final : api::project_services {
    std::string project_name = "demo";
    std::shared_ptr<api::api_manager> manager;
    bool initialising = false;
    bool in_initialization() const override { return initialising; }
    const std::string& name() const override { return project_name; }
    bool is_workspace() const override { return false; }
    std::shared_ptr<api::api_manager> api() const override { return manager; }
};

// One connected client with its captured frames.
struct harness_client {
    std::shared_ptr<client_context> context;
    std::unique_ptr<fake_session> session;
    std::uint64_t next_id = 1;

    // Sends the request and waits for the response of its id (other frames before it stay captured too).
    lumo::json call(std::string_view cmd, const lumo::json& data) {
        const auto id = next_id++;
        const lumo::json request{{"id", id}, {"cmd", cmd}, {"data", data}};
        const std::size_t before = session->frame_count();
        session->receive(request.dump());
        for (std::size_t seen = before;; ++seen) {
            if (!session->wait_for_frames(seen + 1)) return nullptr;
            auto frame = lumo::json::parse(session->frames()[seen]);
            if (!frame.contains("id") || frame["id"] != id) continue;
            // "io.method" answers twice under the same id: the response is {} without error or null with one.
            if (cmd == "io.method" && !((frame["error"].is_null() && frame["data"] == lumo::json::object()) ||
                                        (!frame["error"].is_null() && frame["data"].is_null())))
                continue;
            return frame;
        }
    }
    std::vector<lumo::json> frames() const {
        std::vector<lumo::json> out;
        for (const auto& text : session->frames()) out.push_back(lumo::json::parse(text));
        return out;
    }
    // Frames of one command ("item.info", "io.values", ...), in arrival order.
    std::vector<lumo::json> frames_of(std::string_view cmd) const {
        std::vector<lumo::json> out;
        for (auto& f : frames())
            if (f["cmd"] == cmd) out.push_back(std::move(f));
        return out;
    }
};

// A client of `project` behind a fake session: the user "tester" in `groups`, logged in unless `logged_in` is false.
inline std::unique_ptr<harness_client> connect_harness_client(const std::shared_ptr<client_project>& project,
                                                              std::vector<std::string> groups, bool logged_in = true) {
    auto c = std::make_shared<client_context>(nullptr, project);
    if (logged_in) {
        user_info user;
        user.username = "tester";
        user.guid = sdk::guid::make_random();
        for (auto& g : groups) user.groups.push_back({{}, std::move(g), ""});
        c->set_user(std::move(user));
        c->set_login_state(client_context::login_state::logged_in);
    }
    auto client = std::make_unique<harness_client>();
    client->context = c;
    client->session = std::make_unique<fake_session>(c);
    return client;
}

class io_api_harness {
public:
    io_api_harness() {
        logger_ = std::make_shared<spdlog::logger>("io", std::make_shared<spdlog::sinks::null_sink_mt>());
        items_ = std::make_shared<shared_item_config>();
        records_ = std::make_shared<records::memory_record_sink>();
        Project::settings bare;
        bare.name = "demo";
        project_ = Project::create(std::move(bare), manager_with_logger{logger_, nullptr}, records_, items_);
        services_ = std::make_shared<harness_project>();
        services_->manager = std::make_shared<api::api_manager>(
            logger_, pool_.get_executor(), std::static_pointer_cast<api::project_services>(services_));
        register_io_commands(registry_, [p = project_](api::project_services&) { return p; });
        build_project_command_tree(registry_, *services_, *services_->manager);
        // API access is not under test here: every client may call every command.
        services_->manager->tree().allow_all(api::command_path(""));
        project_->start();
    }
    ~io_api_harness() {
        clients_.clear();
        services_->manager->shutdown();
        pool_.join();
        project_->stop();
        for (auto& e : extensions_) e->flush();
    }

    // A connected fake plug-in source of that name.
    io_test::fake_extension::ptr add_source(const std::string& name, std::uint32_t features = io_test::all_features) {
        auto extension = io_test::fake_extension::create(features);
        project_->io_server()->add_source(project_->io_server()->make_source(name, extension));
        extension->set_connectivity(sdk::connectivity_state::connected);
        extension->flush();
        // The source's connection record is not what the tests look at: they see the commands' records only.
        records_->clear();
        extensions_.push_back(extension);
        return extension;
    }
    // Adds an item definition; `edit` adjusts it before it is stored.
    template <class Edit>
    void define(std::string alias, std::string source, Edit&& edit) {
        item_config::item_t def;
        def.alias = alias;
        def.plc_identifier = sdk::plc_identifier(alias);
        def.io_source = std::move(source);
        def.interval = std::chrono::milliseconds(100);
        edit(def);
        std::lock_guard lock(items_->mutex);
        items_->config.items.insert(std::move(def));
    }
    void define(std::string alias, std::string source) {
        define(std::move(alias), std::move(source), [](item_config::item_t&) {});
    }

    // A client bound to the project; `groups` empty and `logged_in` false make an anonymous client.
    harness_client& connect(std::vector<std::string> groups = {"operators"}, bool logged_in = true) {
        clients_.push_back(connect_harness_client(services_, std::move(groups), logged_in));
        return *clients_.back();
    }

    const std::shared_ptr<Project>& project() const noexcept { return project_; }
    const std::shared_ptr<records::memory_record_sink>& records() const noexcept { return records_; }
    const std::shared_ptr<shared_item_config>& items() const noexcept { return items_; }

private:
    boost::asio::thread_pool pool_{4};
    std::shared_ptr<spdlog::logger> logger_;
    std::shared_ptr<shared_item_config> items_;
    std::shared_ptr<records::memory_record_sink> records_;
    std::shared_ptr<Project> project_;
    std::shared_ptr<harness_project> services_;
    command_registry registry_;
    std::vector<io_test::fake_extension::ptr> extensions_;
    std::vector<std::unique_ptr<harness_client>> clients_;
};

}  // namespace lumo::kivo::testing
