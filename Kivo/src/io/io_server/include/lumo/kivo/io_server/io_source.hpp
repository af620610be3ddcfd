#pragma once

// One running instance of an I/O extension inside a project's I/O server. It owns what the instance needs to stay
// alive (its extension reference, the backend context handed to the plug-in and the plug-in library), follows the
// connectivity the plug-in reports, keeps the identifiers subscribed at the plug-in, and turns the plug-in's
// synchronous or asynchronous operations into blocking calls.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <lumo/iosdk/v2/interfaces/backend_context.hpp>
#include <lumo/iosdk/v2/interfaces/io_extension.hpp>
#include <lumo/kivo/io_errors/error_code.hpp>
#include <lumo/kivo/records/records.hpp>
#include <lumo/kivo/sdk_format/iosdk_formatters.hpp>
#include <lumo/utils/logging/manager_with_logger.hpp>

namespace boost::dll {
class shared_library;
}

namespace lumo::kivo {

class io_item;
class io_extension_item;

namespace detail {

// Calls a function with every state the plug-in reports. The plug-in calls it from its own threads and cannot
// take an exception, so one escaping the function ends the process.
template <class F>
class connectivity_observer final : public iosdk::v2::interfaces::io_connection_observer {
public:
    explicit connectivity_observer(F f) : f_(std::move(f)) {}
    void state_changed(iosdk::v2::connectivity_state state) noexcept override { f_(state); }

private:
    F f_;
};

}  // namespace detail

class io_source : public std::enable_shared_from_this<io_source> {
public:
    using extension_ptr = iosdk::v2::interfaces::object_ptr<iosdk::v2::interfaces::io_extension>;
    using library_ptr = std::shared_ptr<boost::dll::shared_library>;
    using method_done = std::function<void(const iosdk::v2::io_value&, const iosdk::v2::io_error&)>;

    // How long a blocking call waits for a plug-in's completion before it gives up with "no result".
    static constexpr std::chrono::milliseconds default_call_timeout{30000};

    io_source(std::string name, extension_ptr extension, const manager_with_logger& parent,
              std::shared_ptr<records::record_sink> records,
              std::unique_ptr<iosdk::v2::interfaces::backend_context> backend_context, library_ptr library);
    ~io_source();
    io_source(const io_source&) = delete;
    io_source& operator=(const io_source&) = delete;

    std::string_view name() const noexcept { return name_; }
    iosdk::v2::connectivity_state connectivity() const noexcept { return connectivity_.load(); }
    // Grows by one each time the source becomes connected.
    std::uint64_t connected_generation() const noexcept { return connected_generation_.load(); }
    const extension_ptr& extension() const noexcept { return extension_; }
    const std::shared_ptr<spdlog::logger>& logger() const noexcept { return log_.logger; }

    void set_call_timeout(std::chrono::milliseconds timeout) noexcept { call_timeout_.store(timeout.count()); }

    iosdk::v2::io_error configure(const iosdk::v2::config::store& configuration);
    iosdk::v2::config::store configuration() const;
    error_code start();
    error_code connect();
    error_code browse(const iosdk::v2::plc_identifier& start, iosdk::v2::browse_result& result);
    error_code namespaces(iosdk::v2::utility::array<iosdk::v2::namespace_info>& result);

    // Runs f now, or, while a connection attempt is under way, once it has settled.
    void when_ready(std::function<void()> f);

    error_code make_error(iosdk::v2::io_error error) const;

    // Subscriptions; called by the I/O server's worker.
    error_code subscribe(const std::vector<std::shared_ptr<io_item>>& items, std::int64_t interval);
    error_code unsubscribe(const std::vector<std::shared_ptr<io_item>>& items);
    error_code unsubscribe_for_update(const std::vector<std::shared_ptr<io_item>>& items);
    // The extension item of a subscribed identifier, or empty.
    std::shared_ptr<io_extension_item> find_subscribed(const iosdk::v2::plc_identifier& identifier) const;
    std::size_t subscribed_count() const;

    // Blocking calls, whatever form the plug-in offers.
    error_code read_sync(iosdk::v2::utility::data_view<const iosdk::v2::plc_identifier> identifiers,
                         iosdk::v2::read_result& result);
    error_code write_sync(iosdk::v2::utility::data_view<const iosdk::v2::io_write_request> requests,
                          iosdk::v2::write_result& result);
    error_code method_sync(const iosdk::v2::plc_identifier& method, const iosdk::v2::plc_identifier& object,
                           const iosdk::v2::io_value& arguments, iosdk::v2::io_value& result);
    error_code method_async(const iosdk::v2::plc_identifier& method, const iosdk::v2::plc_identifier& object,
                            const iosdk::v2::io_value& arguments, method_done done);

    void on_connectivity_state_changed(iosdk::v2::connectivity_state state) noexcept;

private:
    using observer_type = detail::connectivity_observer<std::function<void(iosdk::v2::connectivity_state)>>;

    error_code unsubscribe_with_status(const std::vector<std::shared_ptr<io_item>>& items, std::int32_t status);
    std::chrono::milliseconds call_timeout() const noexcept { return std::chrono::milliseconds(call_timeout_.load()); }

    manager_with_logger log_;
    std::shared_ptr<records::record_sink> records_;
    std::string name_;
    std::unique_ptr<iosdk::v2::interfaces::backend_context> backend_context_;
    library_ptr library_;
    std::atomic<iosdk::v2::connectivity_state> connectivity_{iosdk::v2::connectivity_state::disconnected};
    std::atomic<std::uint64_t> connected_generation_{0};
    std::atomic<std::int64_t> call_timeout_{default_call_timeout.count()};
    std::unique_ptr<observer_type> observer_;
    mutable std::mutex configuration_mutex_;
    iosdk::v2::config::store configuration_;
    mutable std::mutex items_mutex_;
    std::unordered_map<iosdk::v2::plc_identifier, std::shared_ptr<io_extension_item>, iosdk::v2::plc_identifier::hash>
        items_;
    std::mutex ready_mutex_;
    std::vector<std::function<void()>> ready_callbacks_;
    extension_ptr extension_;
};

}  // namespace lumo::kivo
