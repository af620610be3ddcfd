#pragma once

// A project loaded from a folder in a temporary directory (so it runs the simulation source "Internal" of the
// default extension definitions, its configuration slots and its debounced saver) behind its own API manager,
// with the commands the test registers. Clients bound to it capture their frames in a fake session.

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/sinks/null_sink.h>
#include <boost/asio/thread_pool.hpp>

#include <lumo/kivo/api/api_manager.hpp>
#include <lumo/kivo/api/tree.hpp>
#include <lumo/kivo/command_trees/command_trees.hpp>
#include <lumo/kivo/io_commands/io_commands.hpp>
#include <lumo/kivo/io_commands/testing/io_api_harness.hpp>
#include <lumo/kivo/project/project.hpp>
#include <lumo/test/temp_dir.hpp>

namespace lumo::kivo::testing {

class project_api_harness {
public:
    using registration = std::function<void(command_registry&, std::function<std::shared_ptr<Project>()>)>;

    // `files`: project files written before the load, by name relative to the project folder.
    explicit project_api_harness(const registration& register_commands,
                                 const std::map<std::string, std::string>& files = {},
                                 std::filesystem::path plugin_directory = {}) {
        const auto folder = dir_.path() / "demo";
        write(folder / "storage.json", R"({"baseId": "{8F0C2A1E-5B7D-4C3A-9E21-6D4F8B0A1C3E}", "layoutVersion": 3})");
        // Without extensions of its own the project runs the simulation source and no realm: the commands under
        // test do not log in.
        if (!files.count("config/extensions.json"))
            write(folder / "config" / "extensions.json",
                  R"({"version": 0, "authenticationRealms": [], "extensions": [{"name": "Internal",
                      "libraryPath": "internal:simulation", "type": "io", "configuration": {}}]})");
        for (const auto& [name, text] : files) write(folder / name, text);
        const auto find = [this] { return project_; };
        register_io_commands(registry_, [find](api::project_services&) { return find(); });
        register_commands(registry_, find);
        Project::settings s;
        s.name = "demo";
        s.id = "TEST";
        s.directory = folder;
        s.update_executor = pool_.get_executor();
        s.cipher = std::make_shared<option_cipher>(
            option_cipher{"0123456789abcdef", "fedcba9876543210", 0x1122334455667788ULL});
        s.commands = &registry_;
        s.plugin_directory = std::move(plugin_directory);
        logger_ = std::make_shared<spdlog::logger>("P:TEST", std::make_shared<spdlog::sinks::null_sink_mt>());
        project_ = Project::create(std::move(s), manager_with_logger{logger_, nullptr},
                                   std::make_shared<records::memory_record_sink>(), nullptr);
        project_->load(false);
        project_->api()->tree().grant(api::command_path(""), "@all");
    }
    ~project_api_harness() {
        clients_.clear();
        project_->stop();
        project_.reset();
        pool_.join();
    }

    harness_client& connect() {
        clients_.push_back(connect_harness_client(std::static_pointer_cast<client_project>(project_), {"admin"}));
        return *clients_.back();
    }

    const std::shared_ptr<Project>& project() const noexcept { return project_; }
    std::filesystem::path folder() const { return dir_.path() / "demo"; }

    static void write(const std::filesystem::path& file, const std::string& text) {
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << text;
    }

private:
    lumo::test::temp_dir dir_;
    boost::asio::thread_pool pool_{3};
    std::shared_ptr<spdlog::logger> logger_;
    command_registry registry_;
    std::shared_ptr<Project> project_;
    std::vector<std::unique_ptr<harness_client>> clients_;
};

}  // namespace lumo::kivo::testing
