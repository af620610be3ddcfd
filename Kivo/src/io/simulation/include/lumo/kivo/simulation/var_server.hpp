#pragma once

// The built-in simulation source "internal:simulation": simulated variables computed by function objects on
// the source's own update thread, written by clients, optionally kept across restarts in "simulation.persist",
// and served to items through the I/O extension interface like any plug-in.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include <lumo/iosdk/v2/interfaces/io_extension.hpp>
#include <lumo/iosdk/v2/io_error_std_category.hpp>
#include <lumo/kivo/simulation/functions.hpp>
#include <lumo/kivo/simulation/project_services.hpp>
#include <lumo/sqlite3pp/sqlite3pp.hpp>
#include <lumo/utils/logging/manager_with_logger.hpp>

namespace lumo::kivo {

enum class var_server_errc : int {
    no_error = 0,
    item_not_found = 1,
    type_error = 2,
    logic_error = 3,
    invalid_simulation_function = 4,
    unsupported = 5,
    invalid_parameter = 6,
    already_running = 7,
    invalid_identifier = 8,
    no_persistent_value = 9,
    internal_error = 2147483647,
};

// "lumo:kivo:var_server"
const std::error_category& var_server_error_category() noexcept;
std::error_code make_error_code(var_server_errc e) noexcept;

}  // namespace lumo::kivo

template <>
struct std::is_error_code_enum<lumo::kivo::var_server_errc> : std::true_type {};

namespace lumo::kivo {

// Identifier hash and order (namespace part first; kinds empty, text, number; texts bytewise, numbers by value).
struct plc_identifier_hash {
    std::size_t operator()(const iosdk::v2::plc_identifier& id) const noexcept;
};
struct plc_identifier_less {
    bool operator()(const iosdk::v2::plc_identifier& a, const iosdk::v2::plc_identifier& b) const noexcept;
};

// Observers of a source's connectivity; every state is delivered, in order, by one thread at a time. Once
// `remove_observer` has returned, the observer is not called again (its owner may free it right away); an
// observer may add or remove observers from within its own call.
class connectivity_notifier {
public:
    using observer = iosdk::v2::interfaces::io_connection_observer;

    void add_observer(observer* o);
    void remove_observer(observer* o);
    void set_state(iosdk::v2::connectivity_state state);

private:
    // Held while a state is delivered, so that a removal waits for a delivery in progress.
    std::recursive_mutex observers_mutex_;
    std::vector<observer*> observers_;
    std::mutex queue_mutex_;
    std::deque<iosdk::v2::connectivity_state> queue_;
    bool delivering_ = false;
};

class VarServer;

// The locks of a source's variables. Variables created one after another share a lock in blocks, so that a pass
// takes each lock once for a run of variables instead of once per variable, while a reader or writer of one
// variable waits at most for the run of its block.
struct variable_locks {
    static constexpr std::size_t count = 256;
    static constexpr std::uint32_t block = 64;

    std::array<std::recursive_mutex, count> mutexes;
    std::atomic<std::uint32_t> created{0};

    std::uint32_t next_index() noexcept {
        return (created.fetch_add(1, std::memory_order_relaxed) / block) % static_cast<std::uint32_t>(count);
    }
};

// Allocates on cache-line boundaries, so that what a pass reads of an object (with the shared count in front of
// it) starts a line instead of straddling one more.
template <class T>
struct cache_line_allocator {
    using value_type = T;
    static constexpr std::size_t line = 64;

    cache_line_allocator() noexcept = default;
    template <class U>
    cache_line_allocator(const cache_line_allocator<U>&) noexcept {}

    T* allocate(std::size_t n) { return static_cast<T*>(::operator new (n * sizeof(T), std::align_val_t{line})); }
    void deallocate(T* p, std::size_t n) noexcept { ::operator delete (p, n * sizeof(T), std::align_val_t{line}); }

    template <class U>
    bool operator==(const cache_line_allocator<U>&) const noexcept {
        return true;
    }
};

// One simulated variable.
class varSimItem {
public:
    varSimItem(VarServer* owner, iosdk::v2::plc_identifier identifier, bool persistent, iosdk::v2::io_value start,
               std::int64_t interval, std::unique_ptr<varFunction> function);
    varSimItem(const varSimItem&) = delete;
    varSimItem& operator=(const varSimItem&) = delete;

    // A variable whose pass fields share two cache lines with its shared count.
    template <class... Args>
    static std::shared_ptr<varSimItem> make(Args&&... args) {
        return std::allocate_shared<varSimItem>(cache_line_allocator<varSimItem>{}, std::forward<Args>(args)...);
    }

    // Stores a written value (already of the variable's type), tells the function and persists it. Returns
    // the failure of the function's notification, if any; the value stays in effect either way.
    std::error_code set_value(const iosdk::v2::io_value& value);
    iosdk::v2::io_data_value read() const;
    // Copies the current value into `out` under the lock, reusing its storage: no allocation for scalars.
    void read_into(iosdk::v2::io_data_value& out) const;
    // The current value; read it under `mutex()` (the update thread replaces it).
    const iosdk::v2::io_value& value() const noexcept { return data_value_.value(); }
    // The data type of every value the variable holds; fixed at creation, so it needs no lock.
    const iosdk::v2::io_data_type& data_type() const noexcept { return data_type_; }
    const iosdk::v2::io_value& configured_value() const noexcept { return configured_value_; }
    std::int64_t interval() const noexcept { return interval_; }
    bool persistent() const noexcept { return persistent_; }
    const iosdk::v2::plc_identifier& identifier() const noexcept { return identifier_; }
    const varFunction* function() const noexcept { return function_.get(); }
    // Guards the value, the function's state and the countdown; shared with the other variables of its block.
    std::recursive_mutex& mutex() const noexcept { return *mutex_; }
    // Which of the source's locks `mutex()` is.
    std::uint32_t lock_index() const noexcept { return lock_index_; }

    // Update thread: advances once per elapsed interval; the milliseconds until due again.
    std::int64_t tick(std::int64_t elapsed, iosdk::v2::io_timestamp now);
    // The same with `mutex()` already held by the caller.
    std::int64_t tick_locked(std::int64_t elapsed, iosdk::v2::io_timestamp now);
    void update(iosdk::v2::io_timestamp now);

    // The bytes from the start of the object that a pass reads: fetched ahead of use.
    std::size_t pass_extent() const noexcept {
        return static_cast<std::size_t>(reinterpret_cast<const char*>(&data_value_ + 1) -
                                        reinterpret_cast<const char*>(this));
    }

    // Most updates one pass makes after a stall; the rest of the backlog is dropped, the phase kept.
    static constexpr int max_catch_up = 1000;

private:
    // What the passes read comes first: with the shared count in front, two cache lines (see `make`).
    std::int64_t remaining_ = 0;
    const std::int64_t interval_;
    std::unique_ptr<varFunction> function_;
    std::recursive_mutex* mutex_ = nullptr;
    iosdk::v2::io_data_value data_value_;
    const bool persistent_;
    std::uint32_t lock_index_ = 0;
    std::shared_ptr<variable_locks> locks_;
    VarServer* const owner_;
    const iosdk::v2::io_data_type data_type_;
    const iosdk::v2::plc_identifier identifier_;
    const iosdk::v2::io_value configured_value_;
    // Held across storing and persisting a write, so concurrent writes persist in the order they were stored.
    std::mutex persist_mutex_;

    void update_locked(iosdk::v2::io_timestamp now);
};

struct var_server_options {
    // Off: no update thread runs; the caller drives passes with `tick` (tests and benchmarks).
    bool start_update_thread = true;
};

class VarServer : public iosdk::v2::make_object_implementation<iosdk::v2::interfaces::io_extension>,
                  public manager_with_logger {
public:
    static constexpr std::int64_t no_due_time = INT64_MAX;
    static constexpr std::int64_t dead = INT64_MIN;
    // Longest wait between two passes, so that nothing waits on a deadline that never comes.
    static constexpr std::int64_t max_wait_ms = 1000;

    // One subscription: a variable, a subscriber and the countdown to its next delivery.
    class var_item_updater {
    public:
        var_item_updater(std::shared_ptr<varSimItem> item, iosdk::v2::interfaces::io_variable_callback* callback,
                         std::int64_t interval);
        // Looks up the record's variable under its lock, then counts down and delivers as `deliver` does.
        std::int64_t tick(std::int64_t elapsed);
        // Counts down and, when due, delivers the value of `subscribed` (the record's variable) through
        // `scratch`; `dead` when the subscriber failed.
        std::int64_t deliver(std::int64_t elapsed, const varSimItem& subscribed, iosdk::v2::io_data_value& scratch);

        // Only the update pass reads and writes `remaining`; while its copy of the records lasts, the copy holds
        // the current countdown and this one is renewed when the copy is.
        std::int64_t remaining = 0;
        const std::int64_t interval;
        iosdk::v2::interfaces::object_ptr<iosdk::v2::interfaces::io_variable_callback> callback;
        std::atomic<bool> initial_pending{true};
        // Guards `item`, which changes when the variable is created anew.
        std::mutex mutex;
        std::shared_ptr<varSimItem> item;
    };

    // The handle of a subscription; ending it does not end the subscription, only `unsubscribe` does.
    class var_subscription_id : public iosdk::v2::make_object_implementation<iosdk::v2::interfaces::object> {
    public:
        explicit var_subscription_id(std::weak_ptr<var_item_updater> u) : updater(std::move(u)) {}
        std::weak_ptr<var_item_updater> updater;
    };

    // `database`: the opened "simulation.persist" with its schema up to date. Throws when the statements cannot
    // be prepared or the thread cannot start.
    VarServer(std::shared_ptr<simulation_environment> project, std::shared_ptr<sqlite3pp::database> database,
              var_server_options options = {});

    // --- io_extension ---
    iosdk::v2::io_version version() override;
    iosdk::v2::utility::string internal_name() override;
    iosdk::v2::utility::string display_name() override;
    iosdk::v2::utility::string description() override;
    iosdk::v2::utility::enum_bitset<iosdk::v2::io_features> features() override;
    iosdk::v2::config::config_template configuration_template() override;
    iosdk::v2::config::verification_result verify_configuration(const iosdk::v2::config::store& configuration) override;
    iosdk::v2::config::option_issue verify_option(iosdk::v2::utility::string_view key,
                                                  const iosdk::v2::io_value& value) override;
    iosdk::v2::utility::array<iosdk::v2::config::certificate_slot> certificate_slots() override;
    iosdk::v2::io_error init(const iosdk::v2::config::store& configuration) override;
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

    // --- registry ---
    std::shared_ptr<varSimItem> find_variable(const iosdk::v2::plc_identifier& identifier) const;
    void add_variable(std::shared_ptr<varSimItem> variable);
    void replace_variable(std::shared_ptr<varSimItem> variable);
    void remove_variable(const iosdk::v2::plc_identifier& identifier);
    std::vector<std::shared_ptr<varSimItem>> items_snapshot() const;
    // The locks the variables of this source share.
    const std::shared_ptr<variable_locks>& locks() const noexcept { return locks_; }

    std::shared_ptr<varSimItem> create_variable(const simulation_t& definition, std::error_code& ec);
    void create_variables(const item_config& definitions, std::error_code& ec);
    void create_variable_by_identifier(const iosdk::v2::plc_identifier& identifier, const item_config& definitions,
                                       std::error_code& ec);
    std::unique_ptr<varFunction> make_simulation_function(simulation_t::function_t kind,
                                                          iosdk::v2::io_data_type::basic_types type,
                                                          const simulation_t& definition);

    // --- update thread ---
    void notify_items_changed();
    void stop_update_thread();
    // One pass over the variables and the subscriptions; the smaller due time.
    std::int64_t tick(std::int64_t elapsed);
    std::int64_t tick_items(std::int64_t elapsed);
    std::int64_t tick_subscriptions(std::int64_t elapsed);

    // --- persistence ---
    // Throws the database layer's exceptions.
    void persist_value(const iosdk::v2::plc_identifier& identifier, const iosdk::v2::io_value& value);
    void load_persistent_value(const simulation_t& definition, iosdk::v2::io_value& value, std::error_code& ec);
    void purge_persistent_values(const item_config& definitions);

    const std::shared_ptr<simulation_environment>& project() const noexcept { return project_; }

protected:
    ~VarServer() override;

private:
    struct thread_control {
        std::atomic<bool> released_on_thread{false};
    };

    void update_loop(std::shared_ptr<thread_control> control);
    std::shared_ptr<var_item_updater> get_or_create_updater(const std::shared_ptr<varSimItem>& item,
                                                            iosdk::v2::interfaces::io_variable_callback* callback,
                                                            std::int64_t interval, bool& created);
    void rebind_subscriptions(const std::shared_ptr<varSimItem>& old_item, const std::shared_ptr<varSimItem>& new_item);
    // Takes a new copy of the records when they changed since the last one.
    void refresh_pass_records();
    // Counts a record down and, when due, delivers the value of `subscribed`; `dead` when the subscriber failed.
    static std::int64_t deliver_step(std::int64_t& remaining, std::int64_t interval,
                                     iosdk::v2::interfaces::io_variable_callback& callback,
                                     const varSimItem& subscribed, std::int64_t elapsed,
                                     iosdk::v2::io_data_value& scratch);

    std::shared_ptr<simulation_environment> project_;
    std::shared_ptr<sqlite3pp::database> database_;
    sqlite3pp::cached_statement select_value_statement_;
    sqlite3pp::cached_statement upsert_statement_;

    mutable std::recursive_mutex items_mutex_;
    std::unordered_map<iosdk::v2::plc_identifier, std::shared_ptr<varSimItem>, plc_identifier_hash> items_;
    std::vector<std::shared_ptr<varSimItem>> pending_items_;
    std::atomic<bool> items_changed_{false};
    std::shared_ptr<variable_locks> locks_ = std::make_shared<variable_locks>();
    // The variables of the pass, grouped by their lock; only the update pass touches them.
    std::array<std::vector<std::shared_ptr<varSimItem>>, variable_locks::count> active_items_;
    // Variables made with another source's locks, each ticked under its own.
    std::vector<std::shared_ptr<varSimItem>> foreign_items_;

    std::recursive_mutex subscriptions_mutex_;
    std::unordered_multimap<iosdk::v2::plc_identifier, std::shared_ptr<var_item_updater>, plc_identifier_hash>
        subscriptions_;
    // Counts changes of the records and of the variables they point to, so that the update pass copies them only
    // when they changed and notices a change made during its own deliveries. Changed under `subscriptions_mutex_`.
    std::atomic<std::uint64_t> subscriptions_version_{0};
    // The update pass's copy of the records, in one array the pass reads front to back: each record with its
    // variable at that time and what a delivery needs of it. The copy owns the countdowns while it lasts.
    struct pass_record {
        std::shared_ptr<var_item_updater> record;
        std::shared_ptr<varSimItem> item;
        std::int64_t remaining = 0;
        std::int64_t interval = 0;
        iosdk::v2::interfaces::io_variable_callback* callback = nullptr;
        // The record's first delivery is known to be done: no need to look at the record again.
        bool initial_cleared = false;
    };
    std::vector<pass_record> pass_records_;
    // The version of the records the copy was taken at.
    std::uint64_t pass_version_ = UINT64_MAX;
    std::vector<std::shared_ptr<var_item_updater>> pass_dead_;
    // The value a delivery hands to a subscriber, reused so that scalar deliveries allocate nothing.
    iosdk::v2::io_data_value delivery_;

    connectivity_notifier connectivity_;

    std::mutex update_mutex_;
    std::condition_variable update_condition_;
    std::atomic<bool> stop_requested_{false};
    std::atomic<bool> wake_requested_{false};

    std::mutex thread_mutex_;
    std::thread update_thread_;
    std::shared_ptr<thread_control> thread_control_;
};

}  // namespace lumo::kivo
