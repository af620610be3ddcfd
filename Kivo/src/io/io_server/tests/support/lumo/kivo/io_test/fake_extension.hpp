#pragma once

// An I/O plug-in that lives in the test process. Tests set its feature bits and the way it completes
// asynchronous requests, push values and connectivity changes from its own delivery thread, and read back what
// the server called.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <lumo/iosdk/v2/interfaces/io_extension.hpp>

namespace lumo::kivo::io_test {

namespace sdk = lumo::iosdk::v2;

// How an asynchronous request ends.
enum class completion {
    immediate,    // completed inside the call
    deferred,     // completed later on the delivery thread
    refuse,       // the call returns an error, nothing is completed
    refuse_late,  // the call returns an error and completes later anyway
    drop,         // the callback is released without completion
    never,        // the callback is kept and never completed
};

constexpr std::uint32_t all_features = 0xFF;

class fake_extension final : public sdk::make_object_implementation<sdk::interfaces::io_extension> {
public:
    using ptr = sdk::interfaces::object_ptr<fake_extension>;

    // `single_thread`: every operation runs on the delivery thread, as a plug-in with one I/O thread does.
    static ptr create(std::uint32_t features = all_features, bool single_thread = false);

    // --- control
    void set_features(std::uint32_t features) { features_.store(features); }
    void set_completion(completion c) { completion_.store(c); }
    // The next subscribe calls refuse this identifier with the error.
    void refuse_identifier(const sdk::plc_identifier& id, sdk::io_error error);
    // Subscribe calls fail as a whole while set (code 0 clears it).
    void fail_subscribe_calls(sdk::io_error error);
    void fail_unsubscribe_calls(sdk::io_error error);
    // Writes of this identifier report the error.
    void fail_writes_of(const sdk::plc_identifier& id, sdk::io_error error);
    // The value reads return; a subscription of the identifier is pushed this value right after subscribing.
    void set_value(const sdk::plc_identifier& id, sdk::io_data_value value);

    // --- plug-in side events
    // Stores and pushes a value to the subscription of the identifier on the delivery thread.
    void push(const sdk::plc_identifier& id, sdk::io_data_value value);
    // The same on the calling thread.
    void push_now(const sdk::plc_identifier& id, const sdk::io_data_value& value);
    // Reports a connectivity state to the observers on the delivery thread.
    void set_connectivity(sdk::connectivity_state state);
    // Runs a task on the delivery thread.
    void post(std::function<void()> task);
    // Waits until the delivery thread has run everything posted so far.
    void flush();
    std::thread::id delivery_thread_id() const noexcept { return thread_.get_id(); }

    // --- what the server did
    std::vector<std::string> calls() const;
    // Calls whose log entry starts with the name.
    std::size_t count(std::string_view name) const;
    void clear_calls();
    std::size_t subscription_count() const;
    bool is_subscribed(const sdk::plc_identifier& id) const;
    std::vector<std::pair<sdk::plc_identifier, sdk::io_value>> writes() const;
    std::size_t observer_count() const;
    // The value sink the server handed in for the identifier, for pushing without the fake's own bookkeeping.
    sdk::interfaces::object_ptr<sdk::interfaces::io_variable_callback> callback_of(const sdk::plc_identifier& id) const;
    // Releases callbacks kept by completion::never.
    void release_kept_callbacks();

    // --- io_extension
    sdk::io_version version() override { return sdk::io_version(1, 0, 0, 0); }
    sdk::utility::string internal_name() override { return sdk::utility::string(std::string_view("fake")); }
    sdk::utility::string display_name() override { return sdk::utility::string(std::string_view("Fake")); }
    sdk::utility::string description() override { return {}; }
    sdk::utility::enum_bitset<sdk::io_features> features() override;
    sdk::config::config_template configuration_template() override { return {}; }
    sdk::config::verification_result verify_configuration(const sdk::config::store&) override { return {}; }
    sdk::config::option_issue verify_option(sdk::utility::string_view, const sdk::io_value&) override { return {}; }
    sdk::utility::array<sdk::config::certificate_slot> certificate_slots() override { return {}; }
    sdk::io_error init(const sdk::config::store& configuration) override;
    sdk::io_error start_connecting(sdk::interfaces::io_connection_observer* observer) override;
    void add_connectivity_observer(sdk::interfaces::io_connection_observer* observer) override;
    void remove_connectivity_observer(sdk::interfaces::io_connection_observer* observer) override;
    sdk::io_error connect() override;
    void disconnect() override;
    sdk::io_error subscribe(std::uint32_t interval, sdk::utility::data_view<const sdk::io_subscribe_request> requests,
                            sdk::subscription_result& result) override;
    sdk::io_error unsubscribe(sdk::utility::data_view<const sdk::subscription_id> ids) override;
    sdk::io_error read_sync(sdk::utility::data_view<const sdk::plc_identifier> identifiers,
                            sdk::read_result& result) override;
    sdk::io_error read_async(
        sdk::utility::data_view<const sdk::plc_identifier> identifiers,
        const sdk::interfaces::object_ptr<sdk::interfaces::async_read_callback>& callback) override;
    sdk::io_error write_sync(sdk::utility::data_view<const sdk::io_write_request> requests,
                             sdk::write_result& result) override;
    sdk::io_error write_async(
        sdk::utility::data_view<const sdk::io_write_request> requests,
        const sdk::interfaces::object_ptr<sdk::interfaces::async_write_callback>& callback) override;
    sdk::io_error call_method_sync(const sdk::plc_identifier& method, const sdk::plc_identifier& object,
                                   const sdk::io_value& argument, sdk::io_value& result) override;
    sdk::io_error call_method_async(
        const sdk::plc_identifier& method, const sdk::plc_identifier& object, const sdk::io_value& argument,
        const sdk::interfaces::object_ptr<sdk::interfaces::async_method_callback>& callback) override;
    sdk::io_error browse(const sdk::plc_identifier&, sdk::browse_result&) override;
    sdk::io_error structure_info(const sdk::io_data_type&, sdk::io_structure_type&) override {
        return sdk::make_io_error(sdk::io_errc::not_supported);
    }
    sdk::io_error namespaces(sdk::utility::array<sdk::namespace_info>&) override;

    fake_extension(std::uint32_t features, bool single_thread);
    ~fake_extension() override;

private:
    struct subscription {
        sdk::interfaces::object_ptr<sdk::interfaces::io_variable_callback> callback;
        std::uint64_t id;
    };

    void log(std::string entry);
    // Runs f on the delivery thread in single-thread mode, else here.
    template <class F>
    auto on_io_thread(F&& f) -> decltype(f());
    template <class Callback, class Complete>
    sdk::io_error finish_async(const sdk::interfaces::object_ptr<Callback>& callback, Complete complete);
    void thread_main();
    sdk::read_result make_read_result(sdk::utility::data_view<const sdk::plc_identifier> identifiers);
    sdk::write_result apply_writes(sdk::utility::data_view<const sdk::io_write_request> requests);

    std::atomic<std::uint32_t> features_;
    const bool single_thread_;
    std::atomic<completion> completion_{completion::immediate};

    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
    std::map<sdk::plc_identifier, sdk::io_data_value> values_;
    std::map<sdk::plc_identifier, subscription> subscriptions_;
    std::map<std::uint64_t, sdk::plc_identifier> ids_;
    std::uint64_t next_id_ = 1;
    std::vector<std::pair<sdk::plc_identifier, sdk::io_error>> refused_;
    sdk::io_error subscribe_failure_;
    sdk::io_error unsubscribe_failure_;
    std::vector<std::pair<sdk::plc_identifier, sdk::io_error>> write_failures_;
    std::vector<std::pair<sdk::plc_identifier, sdk::io_value>> writes_;
    std::vector<sdk::interfaces::object_ptr<sdk::interfaces::object>> kept_;

    mutable std::recursive_mutex observers_mutex_;
    std::set<sdk::interfaces::io_connection_observer*> observers_;

    std::mutex queue_mutex_;
    std::condition_variable queue_cv_;
    std::deque<std::function<void()>> queue_;
    bool busy_ = false;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace lumo::kivo::io_test
