#pragma once

// The I/O source shared by the Modbus plug-ins: the io_extension the server drives, one networking thread, one
// client at a time, connectivity reports, reconnection with a growing delay, reads, writes and polled
// subscriptions. The transport sources derive from it and supply create_client.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include <lumo/iosdk/v2/backend_query.hpp>
#include <lumo/iosdk/v2/interfaces/io_extension.hpp>
#include <lumo/modbus/addressing.hpp>
#include <lumo/modbus/client.hpp>
#include <lumo/modbus/errors.hpp>

namespace lumo::modbus {

// Delivers connectivity states to the observers in posting order, one thread at a time, with no lock held while
// an observer runs. A state equal to the one delivered last is dropped.
class connectivity_notifier {
public:
    void add(iosdk::v2::interfaces::io_connection_observer* observer);
    // Returns once no delivery is running, so the observer is not called afterwards.
    void remove(iosdk::v2::interfaces::io_connection_observer* observer);
    void post(iosdk::v2::connectivity_state state);

private:
    std::mutex observers_mutex_;
    std::vector<iosdk::v2::interfaces::io_connection_observer*> observers_;
    std::mutex queue_mutex_;
    std::condition_variable idle_;
    std::deque<iosdk::v2::connectivity_state> pending_;
    std::optional<iosdk::v2::connectivity_state> last_;
    bool delivering_ = false;
};

// Reconnect schedule: the delay after a failed attempt, growing by a third up to 15 s, counted in milliseconds.
constexpr std::int64_t initial_reconnect_delay_ms = 1000;
constexpr std::int64_t next_reconnect_delay(std::int64_t delay_ms) noexcept {
    const std::int64_t grown = delay_ms * 4 / 3;
    return grown < 15000 ? grown : 15000;
}
// The wait in whole seconds that a delay gives.
constexpr std::int64_t reconnect_wait_seconds(std::int64_t delay_ms) noexcept { return delay_ms / 1000; }

namespace detail {

struct subscribed_register {
    iosdk::v2::io_data_value value;
    std::vector<iosdk::v2::interfaces::object_ptr<iosdk::v2::interfaces::io_variable_callback>> callbacks;
};

struct subscription_group {
    std::int64_t interval = 0;   // milliseconds
    std::int64_t next_poll = 0;  // steady-clock nanoseconds, a multiple of the interval
    std::map<modbus_address, subscribed_register> registers;
};

struct read_range {
    std::uint8_t unit_id = 0;
    register_type type = register_type::invalid;
    std::uint16_t address = 0;
    std::uint16_t count = 0;
    friend bool operator==(const read_range&, const read_range&) = default;
};

// Most registers and most coils or inputs one read may ask for.
inline constexpr std::uint16_t max_read_registers = 125;
inline constexpr std::uint16_t max_read_bits = 2000;

// One request per run of consecutive addresses of one unit and type, split at the protocol's read limits.
std::vector<read_range> make_read_ranges(const std::map<modbus_address, subscribed_register>& registers);

// The earliest point of the group's grid (next_poll + k * interval, k >= 0) strictly after now.
std::int64_t advance_next_poll(std::int64_t next_poll, std::int64_t interval_ns, std::int64_t now) noexcept;

}  // namespace detail

// The handle of one accepted identifier; unsubscribe finds the register and callback through it.
class subscription_id : public iosdk::v2::make_object_implementation<iosdk::v2::interfaces::object> {
public:
    subscription_id(std::int64_t interval, modbus_address address,
                    iosdk::v2::interfaces::object_ptr<iosdk::v2::interfaces::io_variable_callback> callback)
        : interval(interval), address(address), callback(std::move(callback)) {}

    const std::int64_t interval;
    const modbus_address address;
    const iosdk::v2::interfaces::object_ptr<iosdk::v2::interfaces::io_variable_callback> callback;
};

class io_source_common : public iosdk::v2::make_object_implementation<iosdk::v2::interfaces::io_extension> {
public:
    explicit io_source_common(iosdk::v2::interfaces::backend_context* context);
    ~io_source_common() override;

    iosdk::v2::utility::enum_bitset<iosdk::v2::io_features> features() override;

    iosdk::v2::io_error start_connecting(iosdk::v2::interfaces::io_connection_observer* observer) override;
    void add_connectivity_observer(iosdk::v2::interfaces::io_connection_observer* observer) override;
    void remove_connectivity_observer(iosdk::v2::interfaces::io_connection_observer* observer) override;
    iosdk::v2::io_error connect() override;
    void disconnect() override;

    iosdk::v2::io_error subscribe(std::uint32_t interval,
                                  iosdk::v2::utility::data_view<const iosdk::v2::io_subscribe_request> requests,
                                  iosdk::v2::subscription_result& result) override;
    iosdk::v2::io_error unsubscribe(iosdk::v2::utility::data_view<const iosdk::v2::subscription_id> ids) override;
    iosdk::v2::io_error read_sync(iosdk::v2::utility::data_view<const iosdk::v2::plc_identifier> identifiers,
                                  iosdk::v2::read_result& result) override;
    iosdk::v2::io_error read_async(
        iosdk::v2::utility::data_view<const iosdk::v2::plc_identifier> identifiers,
        const iosdk::v2::interfaces::object_ptr<iosdk::v2::interfaces::async_read_callback>& callback) override;
    iosdk::v2::io_error write_sync(iosdk::v2::utility::data_view<const iosdk::v2::io_write_request> requests,
                                   iosdk::v2::write_result& result) override;
    iosdk::v2::io_error write_async(
        iosdk::v2::utility::data_view<const iosdk::v2::io_write_request> requests,
        const iosdk::v2::interfaces::object_ptr<iosdk::v2::interfaces::async_write_callback>& callback) override;
    iosdk::v2::io_error call_method_sync(const iosdk::v2::plc_identifier& method,
                                         const iosdk::v2::plc_identifier& object, const iosdk::v2::io_value& argument,
                                         iosdk::v2::io_value& result) override;
    iosdk::v2::io_error call_method_async(
        const iosdk::v2::plc_identifier& method, const iosdk::v2::plc_identifier& object,
        const iosdk::v2::io_value& argument,
        const iosdk::v2::interfaces::object_ptr<iosdk::v2::interfaces::async_method_callback>& callback) override;
    iosdk::v2::io_error browse(const iosdk::v2::plc_identifier& start, iosdk::v2::browse_result& result) override;
    iosdk::v2::io_error structure_info(const iosdk::v2::io_data_type& type,
                                       iosdk::v2::io_structure_type& structure) override;
    iosdk::v2::io_error namespaces(iosdk::v2::utility::array<iosdk::v2::namespace_info>& result) override;

    // Opens a connection to the gateway and yields a running client; runs on the networking thread.
    virtual boost::asio::awaitable<std::shared_ptr<client>> create_client() = 0;

    // Shorter limits for tests: the unit of a reconnect wait (a second in service) and the client's limits.
    void set_reconnect_unit(std::chrono::milliseconds unit) noexcept { reconnect_unit_ms_ = unit.count(); }
    void set_client_timings(client_timings timings);

protected:
    boost::asio::any_io_executor executor();
    client_timings current_client_timings();
    // A client being connected is closed by disconnect and destruction, so neither waits for its time limit.
    void track_connecting(const std::shared_ptr<client>& connecting);
    // Stops and joins the networking thread; a derived source calls it first in its destructor.
    void stop_networking() noexcept;
    void log(iosdk::v2::log_severity_level level, const std::string& text) const noexcept;
    // Called inside a catch block: the whole call's failure for the exception in flight, logged.
    iosdk::v2::io_error failure_of_current_exception(std::string_view verb, io_source_errc fallback) const;

    iosdk::v2::backend_query backend_;
    std::atomic<std::uint16_t> start_address_{0};

private:
    template <class Work>
    void run_on_network_thread(Work work);
    void disconnect_now();
    void set_connectivity_state(iosdk::v2::connectivity_state state);
    void start_reconnect_loop(std::int64_t wait_seconds);
    boost::asio::awaitable<void> reconnect_loop(std::int64_t wait_seconds);
    void reconnect_finished(std::exception_ptr error);
    void reset_connection();
    void start_polling();
    boost::asio::awaitable<void> poll_loop();
    void poll_finished(std::exception_ptr error);
    boost::asio::awaitable<void> update_subscription_group(std::shared_ptr<client> c, iosdk::v2::io_timestamp stamp,
                                                           std::shared_ptr<detail::subscription_group> group);
    template <class Values>
    void deliver_values(detail::subscription_group& group, const detail::read_range& range, const Values& values,
                        iosdk::v2::io_timestamp stamp);
    std::optional<std::int64_t> next_poll_time();
    boost::asio::awaitable<void> do_read(
        std::vector<iosdk::v2::plc_identifier> identifiers,
        iosdk::v2::interfaces::object_ptr<iosdk::v2::interfaces::async_read_callback> callback);
    boost::asio::awaitable<void> do_write(
        std::vector<iosdk::v2::io_write_request> requests,
        iosdk::v2::interfaces::object_ptr<iosdk::v2::interfaces::async_write_callback> callback);

    boost::asio::thread_pool pool_{1};
    std::atomic<bool> running_{false};
    std::atomic<bool> stopping_{false};
    bool stopped_ = false;
    // Networking thread only.
    std::shared_ptr<client> client_;
    std::weak_ptr<client> connecting_;
    bool reconnect_active_ = false;
    bool poll_active_ = false;
    std::int64_t reconnect_delay_ = initial_reconnect_delay_ms;
    std::atomic<std::int64_t> reconnect_unit_ms_{1000};
    boost::asio::steady_timer reconnect_timer_;
    std::atomic<int> state_{0};
    connectivity_notifier notifier_;
    std::mutex timings_mutex_;
    client_timings client_timings_{};
    boost::asio::steady_timer poll_timer_;
    std::mutex subscription_mutex_;
    std::map<std::int64_t, std::shared_ptr<detail::subscription_group>> subscription_groups_;
};

}  // namespace lumo::modbus
