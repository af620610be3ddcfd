#pragma once

// A loaded project. It owns its I/O server for its whole life and is what project components subscribe items
// through. The project's other parts (files, data store, alarms, recorders) join it as they are built.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include <lumo/kivo/io_server/io_server.hpp>
#include <lumo/kivo/io_server/item_subscription.hpp>
#include <lumo/kivo/records/records.hpp>

namespace lumo::kivo {

class authentication_manager;

class Project final : public io_server_host, public std::enable_shared_from_this<Project> {
    struct private_tag {};

public:
    struct settings {
        std::string name;
        // Copied from the system configuration when the project is created.
        bool parallel_extension_connect = false;
        item_access_right_list default_item_access = item_access_right_list::parse("admin:7, all:7");
        std::chrono::milliseconds call_timeout = io_source::default_call_timeout;
        // The primary pool: the I/O server runs the items' update functions on a strand of it.
        boost::asio::any_io_executor update_executor{};
    };

    // Builds the project and its I/O server; the server does not run its worker until `start`.
    static std::shared_ptr<Project> create(settings s, const manager_with_logger& logger,
                                           std::shared_ptr<records::record_sink> records,
                                           std::shared_ptr<shared_item_config> item_config,
                                           authentication_manager* auth_manager = nullptr);
    Project(private_tag, settings s, std::shared_ptr<shared_item_config> item_config,
            authentication_manager* auth_manager);
    ~Project() override;

    // --- io_server_host
    std::string name() const override { return settings_.name; }
    item_access_right_list get_default_item_access() const override;
    item_access_right_list get_group_rights(std::string_view group, std::error_code& error) const override;

    void set_default_item_access(item_access_right_list rights);
    // The rights of the project's access groups, as the access configuration defines them.
    void set_access_group_rights(std::map<std::string, item_access_right_list, std::less<>> groups);

    const std::shared_ptr<kivo::io_server>& io_server() const noexcept { return io_server_; }
    bool parallel_extension_connect() const noexcept { return settings_.parallel_extension_connect; }
    authentication_manager* auth_manager() const noexcept { return auth_manager_; }
    const std::shared_ptr<shared_item_config>& item_config() const noexcept { return item_config_; }

    item_subscription subscribe_item(std::string_view alias, std::shared_ptr<subscriber> s);
    std::vector<item_subscription> subscribe_items(
        std::vector<std::pair<std::string, std::shared_ptr<subscriber>>> entries);

    // Marks project files for the debounced save (bit 8: "extensions.json").
    void mark_config_dirty(std::uint32_t bits) noexcept { dirty_bits_.fetch_or(bits); }
    // Takes the marks set so far.
    std::uint32_t take_config_dirty() noexcept { return dirty_bits_.exchange(0); }

    // Starts the I/O server's worker.
    void start();
    // Stops the worker and lets go of every source while the I/O server is still alive, so no plug-in thread
    // reaches the server after the project dropped it.
    void stop();

private:
    settings settings_;
    std::shared_ptr<shared_item_config> item_config_;
    authentication_manager* auth_manager_;
    mutable std::mutex access_mutex_;
    std::map<std::string, item_access_right_list, std::less<>> access_groups_;
    std::atomic<std::uint32_t> dirty_bits_{0};
    std::shared_ptr<kivo::io_server> io_server_;
};

}  // namespace lumo::kivo
