#include <lumo/modbus/io_source_common.hpp>

#include <algorithm>
#include <future>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <lumo/modbus/errors.hpp>

namespace lumo::modbus {

namespace asio = boost::asio;
namespace v2 = lumo::iosdk::v2;
namespace ifc = lumo::iosdk::v2::interfaces;
using v2::connectivity_state;
using v2::log_severity_level;

namespace {

std::int64_t steady_now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A register prints as its type digit followed by its address: holding register 99 is 499.
std::string register_text(register_type type, std::uint32_t address) {
    if (type == register_type::invalid) return "invalid";
    return fmt::format("{}{}", static_cast<unsigned>(type), address);
}

std::string part_text(const v2::plc_identifier::part& part) {
    if (part.is_text()) return std::string{part.text_value().view()};
    if (part.is_number()) return std::to_string(part.number_value());
    return {};
}

std::string identifier_text(const v2::plc_identifier& id) {
    return "ns=" + part_text(id.ns()) + ";i=" + part_text(id.node());
}

v2::io_data_type scalar_type(std::uint32_t type) {
    v2::io_data_type t;
    t.type = type;
    return t;
}

}  // namespace

// ---- connectivity notifier ------------------------------------------------------------------------------------

void connectivity_notifier::add(ifc::io_connection_observer* observer) {
    std::lock_guard lock{observers_mutex_};
    observers_.insert(std::upper_bound(observers_.begin(), observers_.end(), observer), observer);
}

void connectivity_notifier::remove(ifc::io_connection_observer* observer) {
    {
        std::lock_guard lock{observers_mutex_};
        std::erase(observers_, observer);
    }
    std::unique_lock lock{queue_mutex_};
    idle_.wait(lock, [this] { return !delivering_; });
}

void connectivity_notifier::post(connectivity_state state) {
    std::unique_lock lock{queue_mutex_};
    if (last_ == state) return;
    last_ = state;
    pending_.push_back(state);
    if (delivering_) return;
    delivering_ = true;
    while (!pending_.empty()) {
        const connectivity_state next = pending_.front();
        pending_.pop_front();
        lock.unlock();
        std::vector<ifc::io_connection_observer*> observers;
        {
            std::lock_guard observers_lock{observers_mutex_};
            observers = observers_;
        }
        for (auto* o : observers) o->state_changed(next);
        lock.lock();
    }
    delivering_ = false;
    idle_.notify_all();
}

// ---- helpers of polling ---------------------------------------------------------------------------------------

namespace detail {

std::vector<read_range> make_read_ranges(const std::map<modbus_address, subscribed_register>& registers) {
    std::vector<read_range> ranges;
    for (const auto& [key, entry] : registers) {
        if (!ranges.empty()) {
            read_range& open = ranges.back();
            const bool bits = open.type == register_type::coil || open.type == register_type::discrete_input;
            const std::uint16_t limit = bits ? max_read_bits : max_read_registers;
            if (open.unit_id == key.unit_id && open.type == key.type &&
                std::uint32_t{key.address} == std::uint32_t{open.address} + open.count && open.count < limit) {
                ++open.count;
                continue;
            }
        }
        ranges.push_back({key.unit_id, key.type, key.address, 1});
    }
    return ranges;
}

std::int64_t advance_next_poll(std::int64_t next_poll, std::int64_t interval_ns, std::int64_t now) noexcept {
    if (next_poll > now) return next_poll;
    return next_poll + ((now - next_poll) / interval_ns + 1) * interval_ns;
}

}  // namespace detail

// ---- object, thread and logging -------------------------------------------------------------------------------

io_source_common::io_source_common(ifc::backend_context* context)
    : backend_(context), reconnect_timer_(pool_.get_executor()), poll_timer_(pool_.get_executor()) {}

io_source_common::~io_source_common() { stop_networking(); }

void io_source_common::stop_networking() noexcept {
    if (stopped_) return;
    stopped_ = true;
    try {
        run_on_network_thread([this] {
            stopping_ = true;
            disconnect_now();
            poll_timer_.cancel();
        });
    } catch (...) {
        // Joining below still ends the thread.
    }
    // Every wait of the source is cancelled or bounded, so the thread runs out of work and ends.
    pool_.join();
}

template <class Work>
void io_source_common::run_on_network_thread(Work work) {
    if (pool_.get_executor().running_in_this_thread()) {
        work();
        return;
    }
    std::promise<void> done;
    asio::post(pool_, [&] {
        try {
            work();
            done.set_value();
        } catch (...) {
            done.set_exception(std::current_exception());
        }
    });
    done.get_future().get();
}

asio::any_io_executor io_source_common::executor() { return pool_.get_executor(); }

void io_source_common::log(log_severity_level level, const std::string& text) const noexcept {
    try {
        backend_.push_log_record(level, v2::utility::string_view{text.data(), text.size()});
    } catch (...) {
        // Logging must never fail an operation.
    }
}

void io_source_common::set_client_timings(client_timings timings) {
    std::lock_guard lock{timings_mutex_};
    client_timings_ = timings;
}

client_timings io_source_common::current_client_timings() {
    std::lock_guard lock{timings_mutex_};
    return client_timings_;
}

void io_source_common::track_connecting(const std::shared_ptr<client>& connecting) { connecting_ = connecting; }

v2::utility::enum_bitset<v2::io_features> io_source_common::features() {
    return {v2::io_features::subscribe, v2::io_features::read_async, v2::io_features::write_async};
}

// ---- connectivity ---------------------------------------------------------------------------------------------

void io_source_common::set_connectivity_state(connectivity_state state) {
    state_.store(static_cast<int>(state));
    notifier_.post(state);
}

v2::io_error io_source_common::start_connecting(ifc::io_connection_observer* observer) {
    try {
        if (observer != nullptr) add_connectivity_observer(observer);
        int expected = static_cast<int>(connectivity_state::disconnected);
        if (!state_.compare_exchange_strong(expected, static_cast<int>(connectivity_state::connecting)))
            return make_io_source_error(io_source_errc::already_connecting);
        running_ = true;
        notifier_.post(connectivity_state::connecting);
        asio::post(pool_, [this] {
            reconnect_delay_ = initial_reconnect_delay_ms;
            start_reconnect_loop(0);
        });
        return {};
    } catch (...) {
        return v2::make_io_error(v2::io_errc::unhandled_exception);
    }
}

void io_source_common::add_connectivity_observer(ifc::io_connection_observer* observer) {
    try {
        notifier_.add(observer);
    } catch (...) {
        log(log_severity_level::critical, "Failed to add connectivity observer.\n");
    }
}

void io_source_common::remove_connectivity_observer(ifc::io_connection_observer* observer) {
    try {
        notifier_.remove(observer);
    } catch (...) {
        log(log_severity_level::critical, "Failed to remove connectivity observer.\n");
    }
}

v2::io_error io_source_common::connect() { return v2::make_io_error(v2::io_errc::not_implemented); }

void io_source_common::disconnect() {
    try {
        run_on_network_thread([this] { disconnect_now(); });
    } catch (...) {
        log(log_severity_level::error, "Failed to disconnect.\n");
    }
}

void io_source_common::disconnect_now() {
    reconnect_timer_.cancel();
    running_ = false;
    if (auto connecting = connecting_.lock()) connecting->close();
    if (auto c = std::exchange(client_, nullptr)) {
        c->close();
        notifier_.post(connectivity_state::disconnected);
    }
    // A later start_connecting may start the source again.
    state_.store(static_cast<int>(connectivity_state::disconnected));
}

void io_source_common::start_reconnect_loop(std::int64_t wait_seconds) {
    // One loop at a time: failures while a reconnect waits or connects are already taken care of.
    if (reconnect_active_ || stopping_) return;
    reconnect_active_ = true;
    asio::co_spawn(pool_, reconnect_loop(wait_seconds), [this](std::exception_ptr e) { reconnect_finished(e); });
}

asio::awaitable<void> io_source_common::reconnect_loop(std::int64_t wait_seconds) {
    if (wait_seconds > 0) {
        log(log_severity_level::trace, fmt::format("Waiting {}s until reconnecting...\n", wait_seconds));
        set_connectivity_state(connectivity_state::waiting_for_reconnect);
        reconnect_timer_.expires_after(std::chrono::milliseconds(wait_seconds * reconnect_unit_ms_.load()));
        co_await reconnect_timer_.async_wait(asio::use_awaitable);
    }
    log(log_severity_level::trace, "Attempting to (re)connect...\n");
    set_connectivity_state(connectivity_state::connecting);
    std::shared_ptr<client> fresh = co_await create_client();
    log(log_severity_level::trace, "Connected to gateway.\n");
    if (auto old = std::exchange(client_, nullptr)) {
        log(log_severity_level::debug, "BUG: Found an existing client. Closing and replacing it...\n");
        old->close();
    }
    if (!running_) {
        // Disconnected while connecting: the new connection is not wanted.
        fresh->close();
        co_return;
    }
    client_ = std::move(fresh);
    reconnect_delay_ = initial_reconnect_delay_ms;
    set_connectivity_state(connectivity_state::connected);
    start_polling();
}

void io_source_common::reconnect_finished(std::exception_ptr error) {
    reconnect_active_ = false;
    if (!error) return;
    try {
        std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
        if (e.code() == asio::error::operation_aborted) {
            log(log_severity_level::trace, "Reconnect timer cancelled.\n");
            set_connectivity_state(connectivity_state::disconnected);
            return;
        }
        log(log_severity_level::error, "Failed to reconnect to gateway.\n  error_code(): " + describe(e.code()) +
                                           "\n  what(): " + e.what() + "\n");
    } catch (const v2::io_exception& e) {
        log(log_severity_level::error, "Failed to reconnect to gateway.\n  error_code(): " + describe(e.error()) +
                                           "\n  what(): " + e.what() + "\n");
    } catch (const std::exception& e) {
        log(log_severity_level::error, std::string{"Failed to reconnect to gateway.\n  what(): "} + e.what() + "\n");
    } catch (...) {
        log(log_severity_level::error, "Failed to connect to gateway with unknown error.\n");
    }
    reconnect_delay_ = next_reconnect_delay(reconnect_delay_);
    reset_connection();
}

void io_source_common::reset_connection() {
    if (auto c = std::exchange(client_, nullptr)) c->close();
    if (running_) start_reconnect_loop(reconnect_wait_seconds(reconnect_delay_));
}

// ---- unsupported slots ----------------------------------------------------------------------------------------

v2::io_error io_source_common::read_sync(v2::utility::data_view<const v2::plc_identifier>, v2::read_result&) {
    return v2::make_io_error(v2::io_errc::not_supported);
}
v2::io_error io_source_common::write_sync(v2::utility::data_view<const v2::io_write_request>, v2::write_result&) {
    return v2::make_io_error(v2::io_errc::not_supported);
}
v2::io_error io_source_common::call_method_sync(const v2::plc_identifier&, const v2::plc_identifier&,
                                                const v2::io_value&, v2::io_value&) {
    return v2::make_io_error(v2::io_errc::not_supported);
}
v2::io_error io_source_common::call_method_async(const v2::plc_identifier&, const v2::plc_identifier&,
                                                 const v2::io_value&,
                                                 const ifc::object_ptr<ifc::async_method_callback>&) {
    return v2::make_io_error(v2::io_errc::not_supported);
}
v2::io_error io_source_common::browse(const v2::plc_identifier&, v2::browse_result&) {
    return v2::make_io_error(v2::io_errc::not_supported);
}
v2::io_error io_source_common::structure_info(const v2::io_data_type&, v2::io_structure_type&) {
    return v2::make_io_error(v2::io_errc::not_supported);
}
v2::io_error io_source_common::namespaces(v2::utility::array<v2::namespace_info>&) {
    return v2::make_io_error(v2::io_errc::not_supported);
}

// The failure of a whole read or write for the exception in flight: an SDK error as it is, logged as an error; anything
// else as `fallback`, logged as a warning.
v2::io_error io_source_common::failure_of_current_exception(std::string_view verb, io_source_errc fallback) const {
    try {
        throw;
    } catch (const v2::io_exception& e) {
        log(log_severity_level::error, "Failed to " + std::string(verb) + ".\n  error_code(): " + describe(e.error()) +
                                           "\n  what(): " + e.what() + "\n");
        return e.error();
    } catch (const std::exception& e) {
        log(log_severity_level::warning, "Failed to " + std::string(verb) + ": " + e.what() + "\n");
    } catch (...) {
        log(log_severity_level::warning, "Failed to " + std::string(verb) + ": unknown error\n");
    }
    return make_io_source_error(fallback);
}

// ---- reads ----------------------------------------------------------------------------------------------------

v2::io_error io_source_common::read_async(v2::utility::data_view<const v2::plc_identifier> identifiers,
                                          const ifc::object_ptr<ifc::async_read_callback>& callback) {
    try {
        std::vector<v2::plc_identifier> list(identifiers.begin(), identifiers.end());
        asio::co_spawn(pool_, do_read(std::move(list), callback), asio::detached);
        return {};
    } catch (...) {
        return v2::make_io_error(v2::io_errc::unhandled_exception);
    }
}

asio::awaitable<void> io_source_common::do_read(std::vector<v2::plc_identifier> identifiers,
                                                ifc::object_ptr<ifc::async_read_callback> callback) {
    constexpr auto good = v2::io_data_value::value_quality::good;
    v2::read_result result{v2::utility::data_view<const v2::plc_identifier>{identifiers}};
    std::size_t i = 0;
    std::optional<v2::io_error> failure;
    try {
        std::shared_ptr<client> c = client_;
        if (!c) throw v2::io_exception(make_io_source_error(io_source_errc::not_connected));
        const std::uint16_t base = start_address_.load();
        for (; i < identifiers.size(); ++i) {
            const modbus_address a = resolve_address(identifiers[i], base);
            try {
                switch (a.type) {
                    case register_type::coil: {
                        const auto bits = co_await c->read_coil_status(a.unit_id, a.address, 1);
                        result.set(i, v2::io_data_value{v2::io_value{static_cast<bool>(bits.at(0))}, good});
                        break;
                    }
                    case register_type::discrete_input: {
                        const auto bits = co_await c->read_discrete_inputs(a.unit_id, a.address, 1);
                        result.set(i, v2::io_data_value{v2::io_value{static_cast<bool>(bits.at(0))}, good});
                        break;
                    }
                    case register_type::holding_register: {
                        const auto words = co_await c->read_holding_registers(a.unit_id, a.address, 1);
                        result.set(i, v2::io_data_value{v2::io_value{static_cast<unsigned short>(words.at(0))}, good});
                        break;
                    }
                    case register_type::input_register: {
                        const auto words = co_await c->read_input_registers(a.unit_id, a.address, 1);
                        result.set(i, v2::io_data_value{v2::io_value{static_cast<unsigned short>(words.at(0))}, good});
                        break;
                    }
                    default:
                        result.set(i, v2::make_io_error(v2::io_errc::not_found));
                        break;
                }
            } catch (const modbus_exception& e) {
                // The device refused this register; the connection is healthy and the others are read.
                log(log_severity_level::warning, std::string{"Failed to read: "} + e.what() + "\n");
                result.set(i, make_io_source_error(io_source_errc::read_error));
            }
        }
    } catch (...) {
        failure = failure_of_current_exception("read", io_source_errc::read_error);
    }
    if (failure) {
        // Entries read before the failure keep their values.
        for (std::size_t j = i; j < identifiers.size(); ++j) result.set(j, *failure);
        reset_connection();
    }
    if (!stopping_) callback->complete(result, v2::io_error{});
}

// ---- writes ---------------------------------------------------------------------------------------------------

v2::io_error io_source_common::write_async(v2::utility::data_view<const v2::io_write_request> requests,
                                           const ifc::object_ptr<ifc::async_write_callback>& callback) {
    try {
        std::vector<v2::io_write_request> batch(requests.begin(), requests.end());
        asio::co_spawn(pool_, do_write(std::move(batch), callback), asio::detached);
        return {};
    } catch (...) {
        return v2::make_io_error(v2::io_errc::unhandled_exception);
    }
}

asio::awaitable<void> io_source_common::do_write(std::vector<v2::io_write_request> requests,
                                                 ifc::object_ptr<ifc::async_write_callback> callback) {
    std::vector<v2::plc_identifier> identifiers;
    identifiers.reserve(requests.size());
    for (const auto& r : requests) identifiers.push_back(r.identifier);
    v2::write_result result{v2::utility::data_view<const v2::plc_identifier>{identifiers}};
    std::size_t i = 0;
    std::optional<v2::io_error> failure;
    try {
        std::shared_ptr<client> c = client_;
        if (!c) throw v2::io_exception(make_io_source_error(io_source_errc::not_connected));
        const std::uint16_t base = start_address_.load();
        for (; i < requests.size(); ++i) {
            const modbus_address a = resolve_address(requests[i].identifier, base);
            const v2::io_value& value = requests[i].value;
            try {
                switch (a.type) {
                    case register_type::coil:
                        if (!value.converts_to(scalar_type(v2::io_data_type::boolean))) {
                            result.set(i, v2::make_io_error(v2::io_errc::incompatible_type));
                            break;
                        }
                        co_await c->force_single_coil(a.unit_id, a.address, v2::get_as<bool>(value));
                        result.set(i, v2::io_error{});
                        break;
                    case register_type::holding_register:
                        if (!value.converts_to(scalar_type(v2::io_data_type::u16))) {
                            result.set(i, v2::make_io_error(v2::io_errc::incompatible_type));
                            break;
                        }
                        co_await c->preset_single_register(a.unit_id, a.address, v2::get_as<std::uint16_t>(value));
                        result.set(i, v2::io_error{});
                        break;
                    case register_type::discrete_input:
                    case register_type::input_register:
                        result.set(i, make_io_source_error(io_source_errc::read_only));
                        break;
                    default:
                        result.set(i, v2::make_io_error(v2::io_errc::not_found));
                        break;
                }
            } catch (const modbus_exception& e) {
                log(log_severity_level::warning, std::string{"Failed to write: "} + e.what() + "\n");
                result.set(i, make_io_source_error(io_source_errc::write_error));
            }
        }
    } catch (...) {
        failure = failure_of_current_exception("write", io_source_errc::write_error);
    }
    if (failure) {
        for (std::size_t j = i; j < requests.size(); ++j) result.set(j, *failure);
        reset_connection();
    }
    if (!stopping_) callback->complete(result, v2::io_error{});
}

// ---- subscriptions --------------------------------------------------------------------------------------------

v2::io_error io_source_common::subscribe(std::uint32_t interval,
                                         v2::utility::data_view<const v2::io_subscribe_request> requests,
                                         v2::subscription_result& result) {
    try {
        // The grid divides by the interval: 0 polls at the default rate.
        const std::int64_t interval_ms = interval == 0 ? 1000 : interval;
        const std::int64_t interval_ns = interval_ms * 1000000;
        const std::uint16_t base = start_address_.load();
        {
            std::lock_guard lock{subscription_mutex_};
            const std::int64_t now = steady_now_ns();
            for (const auto& request : requests) {
                v2::io_error error;
                const modbus_address a = resolve_address(request.identifier, base, error);
                if (error) {
                    log(log_severity_level::debug,
                        "Unable to parse register identifier for subscription.\n  plc_identifier(): " +
                            identifier_text(request.identifier) + "\n  error_code(): " + describe(error) + "\n");
                    result.set(request.identifier, std::move(error));
                    continue;
                }
                log(log_severity_level::trace,
                    fmt::format("Adding register {} for unit {} to subscription group with {}\n",
                                register_text(a.type, a.address), a.unit_id, interval_ms));
                auto& group = subscription_groups_[interval_ms];
                if (!group) {
                    group = std::make_shared<detail::subscription_group>();
                    group->interval = interval_ms;
                }
                group->next_poll = now - now % interval_ns;
                auto callback = ifc::object_ptr<ifc::io_variable_callback>::share(request.callback);
                group->registers[a].callbacks.push_back(callback);
                auto* handle = new subscription_id(interval_ms, a, std::move(callback));
                const bool bits = a.type == register_type::coil || a.type == register_type::discrete_input;
                result.set(request.identifier, scalar_type(bits ? v2::io_data_type::boolean : v2::io_data_type::u16),
                           static_cast<std::uint32_t>(interval_ms), v2::subscription_id::adopt(handle));
            }
        }
        start_polling();
        return {};
    } catch (...) {
        return v2::make_io_error(v2::io_errc::unhandled_exception);
    }
}

v2::io_error io_source_common::unsubscribe(v2::utility::data_view<const v2::subscription_id> ids) {
    try {
        std::vector<ifc::object_ptr<ifc::io_variable_callback>> released;
        std::lock_guard lock{subscription_mutex_};
        for (const auto& id : ids) {
            const auto* handle = dynamic_cast<const subscription_id*>(id.get_object());
            if (handle == nullptr) continue;
            auto group = subscription_groups_.find(handle->interval);
            if (group == subscription_groups_.end()) continue;
            auto entry = group->second->registers.find(handle->address);
            if (entry == group->second->registers.end()) continue;
            auto& callbacks = entry->second.callbacks;
            for (auto it = callbacks.begin(); it != callbacks.end();) {
                if (it->get() == handle->callback.get()) {
                    released.push_back(std::move(*it));
                    it = callbacks.erase(it);
                } else {
                    ++it;
                }
            }
            if (callbacks.empty()) group->second->registers.erase(entry);
            if (group->second->registers.empty()) subscription_groups_.erase(group);
        }
        return {};
    } catch (...) {
        return v2::make_io_error(v2::io_errc::unhandled_exception);
    }
}

std::optional<std::int64_t> io_source_common::next_poll_time() {
    std::lock_guard lock{subscription_mutex_};
    std::optional<std::int64_t> earliest;
    for (const auto& [interval, group] : subscription_groups_)
        if (!earliest || group->next_poll < *earliest) earliest = group->next_poll;
    return earliest;
}

void io_source_common::start_polling() {
    asio::post(pool_, [this] {
        if (!client_ || stopping_) return;
        if (poll_active_) {
            // The running loop recomputes its wake-up time.
            poll_timer_.cancel();
            return;
        }
        poll_active_ = true;
        asio::co_spawn(pool_, poll_loop(), [this](std::exception_ptr e) { poll_finished(e); });
    });
}

asio::awaitable<void> io_source_common::poll_loop() {
    for (;;) {
        const auto wake = next_poll_time();
        if (!wake) {
            log(log_severity_level::trace, "No subscription groups found.\n");
            co_return;
        }
        log(log_severity_level::trace, "Waiting for next poll interval...\n");
        poll_timer_.expires_at(asio::steady_timer::time_point{std::chrono::nanoseconds{*wake}});
        auto [ec] = co_await poll_timer_.async_wait(asio::as_tuple(asio::use_awaitable));
        if (stopping_) co_return;
        if (ec) continue;
        std::shared_ptr<client> c = client_;
        if (!c) {
            log(log_severity_level::debug, "Client gone. No longer polling subscribed data.\n");
            co_return;
        }
        std::vector<std::shared_ptr<detail::subscription_group>> due;
        const auto cycle_start = std::chrono::steady_clock::now();
        {
            std::lock_guard lock{subscription_mutex_};
            for (const auto& [interval, group] : subscription_groups_)
                if (group->next_poll <= *wake) due.push_back(group);
            std::sort(due.begin(), due.end(), [](const auto& a, const auto& b) { return a->next_poll < b->next_poll; });
            // The next slot is strictly after now, so a group is polled once per interval.
            const std::int64_t t = steady_now_ns();
            for (auto& group : due)
                group->next_poll = detail::advance_next_poll(group->next_poll, group->interval * 1000000, t);
        }
        log(log_severity_level::trace, fmt::format("Updating {} subscription groups.", due.size()));
        for (auto& group : due) {
            log(log_severity_level::trace,
                fmt::format("Updating values for subscription group {}ms\n", group->interval));
            co_await update_subscription_group(c, v2::io_timestamp::now(), group);
        }
        const auto took =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - cycle_start);
        log(log_severity_level::trace, fmt::format("Polling cycle took {}us\n", took.count()));
    }
}

void io_source_common::poll_finished(std::exception_ptr error) {
    poll_active_ = false;
    if (!error || stopping_) return;
    try {
        std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
        log(log_severity_level::error, "subscription_refresh_func failed.\n  error_code(): " + describe(e.code()) +
                                           "\n  what(): " + e.what() + "\n");
    } catch (const v2::io_exception& e) {
        log(log_severity_level::error, "subscription_refresh_func failed.\n  error_code(): " + describe(e.error()) +
                                           "\n  what(): " + e.what() + "\n");
    } catch (const std::exception& e) {
        log(log_severity_level::error, std::string{"subscription_refresh_func failed.\n  what(): "} + e.what() + "\n");
    } catch (...) {
        log(log_severity_level::error, "subscription_refresh_func failed with unknown error\n");
    }
    reset_connection();
}

asio::awaitable<void> io_source_common::update_subscription_group(std::shared_ptr<client> c, v2::io_timestamp stamp,
                                                                  std::shared_ptr<detail::subscription_group> group) {
    std::vector<detail::read_range> ranges;
    {
        std::lock_guard lock{subscription_mutex_};
        ranges = detail::make_read_ranges(group->registers);
    }
    for (const auto& range : ranges) {
        log(log_severity_level::trace,
            fmt::format("Reading addresses {} to {} on unit {}\n", register_text(range.type, range.address),
                        register_text(range.type, std::uint32_t{range.address} + range.count - 1), range.unit_id));
        try {
            switch (range.type) {
                case register_type::coil: {
                    const auto bits = co_await c->read_coil_status(range.unit_id, range.address, range.count);
                    deliver_values(*group, range, bits, stamp);
                    break;
                }
                case register_type::discrete_input: {
                    const auto bits = co_await c->read_discrete_inputs(range.unit_id, range.address, range.count);
                    deliver_values(*group, range, bits, stamp);
                    break;
                }
                case register_type::input_register: {
                    const auto words = co_await c->read_input_registers(range.unit_id, range.address, range.count);
                    deliver_values(*group, range, words, stamp);
                    break;
                }
                case register_type::holding_register: {
                    const auto words = co_await c->read_holding_registers(range.unit_id, range.address, range.count);
                    deliver_values(*group, range, words, stamp);
                    break;
                }
                default:
                    log(log_severity_level::warning,
                        "Unknown register type for address " + register_text(range.type, range.address));
                    break;
            }
        } catch (const modbus_exception& e) {
            // The device refused this range; the other ranges and the connection carry on.
            log(log_severity_level::error,
                std::string{"subscription_refresh_func failed.\n  what(): "} + e.what() + "\n");
        }
    }
}

template <class Values>
void io_source_common::deliver_values(detail::subscription_group& group, const detail::read_range& range,
                                      const Values& values, v2::io_timestamp stamp) {
    struct delivery {
        v2::io_data_value value;
        std::vector<ifc::object_ptr<ifc::io_variable_callback>> callbacks;
    };
    std::vector<delivery> deliveries;
    {
        std::lock_guard lock{subscription_mutex_};
        for (std::size_t i = 0; i < values.size(); ++i) {
            const modbus_address key{range.unit_id, range.type, static_cast<std::uint16_t>(range.address + i)};
            auto entry = group.registers.find(key);
            if (entry == group.registers.end()) continue;
            v2::io_value value = [&]() -> v2::io_value {
                if constexpr (std::is_same_v<Values, std::vector<bool>>)
                    return v2::io_value{static_cast<bool>(values[i])};
                else
                    return v2::io_value{static_cast<unsigned short>(values[i])};
            }();
            entry->second.value = v2::io_data_value{value, stamp, v2::io_data_value::value_quality::good};
            deliveries.push_back({entry->second.value, entry->second.callbacks});
        }
    }
    // Outside the lock: a callback may subscribe or unsubscribe.
    for (const auto& d : deliveries)
        for (const auto& cb : d.callbacks) cb->update(d.value);
}

}  // namespace lumo::modbus
