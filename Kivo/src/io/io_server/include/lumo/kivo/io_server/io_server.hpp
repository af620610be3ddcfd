#pragma once

// A project's hub for process data: it runs the project's I/O sources, hands out live items built from the item
// definitions, keeps the subscribed items in a cache, and subscribes items at their sources from a worker thread of
// its own, in groups per source and interval.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/strand.hpp>

#include <lumo/iosdk/v2/guid.hpp>
#include <lumo/kivo/io_errors/error_code.hpp>
#include <lumo/kivo/io_errors/io_server_errc.hpp>
#include <lumo/kivo/io_server/io_item.hpp>
#include <lumo/kivo/io_server/io_server_host.hpp>
#include <lumo/kivo/io_server/io_source.hpp>
#include <lumo/kivo/io_server/method_caller.hpp>
#include <lumo/kivo/records/records.hpp>
#include <lumo/kivo/subscriber/subscriber.hpp>
#include <lumo/utils/logging/manager_with_logger.hpp>
#include <lumo/utils/string_hash.hpp>

namespace lumo::kivo {

class io_server : public std::enable_shared_from_this<io_server> {
public:
    struct options {
        bool parallel_extension_connect = false;
        // Bound of blocking plug-in calls.
        std::chrono::milliseconds call_timeout = io_source::default_call_timeout;
        // Where the items' update functions do their work, one task after another (the server makes a strand
        // on it). Without one, update functions do nothing and say so in the log.
        boost::asio::any_io_executor update_executor;
    };

    // One entry of a batch write: the item (resolved from the alias when empty), the value and the outcome.
    struct write_request {
        std::shared_ptr<io_item> item;
        std::string alias;
        iosdk::v2::io_value value;
        error_code result;

        write_request(std::string alias_, iosdk::v2::io_value value_)
            : alias(std::move(alias_)), value(std::move(value_)) {}
        write_request(std::shared_ptr<io_item> item_, iosdk::v2::io_value value_)
            : item(std::move(item_)), alias(item ? item->get_alias() : std::string{}), value(std::move(value_)) {}
        void set_result(error_code e) noexcept { result = std::move(e); }
    };
    using item_write_request = write_request;

    // One entry of a batch read.
    struct item_request {
        std::shared_ptr<io_item> item;
        std::string alias;
        iosdk::v2::io_data_value value;
        error_code result;

        explicit item_request(std::shared_ptr<io_item> item_)
            : item(std::move(item_)), alias(item ? item->get_alias() : std::string{}) {}
        explicit item_request(std::string alias_) : alias(std::move(alias_)) {}
        void resolve(io_server& server, std::error_code& error);
        void set_value(iosdk::v2::io_data_value v) noexcept { value = std::move(v); }
        void set_result(error_code e) noexcept { result = std::move(e); }
    };

    io_server(std::weak_ptr<const io_server_host> host, const manager_with_logger& parent,
              std::shared_ptr<records::record_sink> records, std::shared_ptr<shared_item_config> item_config,
              options opts);
    ~io_server();
    io_server(const io_server&) = delete;
    io_server& operator=(const io_server&) = delete;

    const std::shared_ptr<spdlog::logger>& logger() const noexcept { return log_.logger; }
    const manager_with_logger& log_context() const noexcept { return log_; }
    const std::shared_ptr<records::record_sink>& records() const noexcept { return records_; }
    bool parallel_extension_connect() const noexcept { return options_.parallel_extension_connect; }
    std::chrono::milliseconds call_timeout() const noexcept { return options_.call_timeout; }
    // The owning project; throws std::bad_weak_ptr once it is gone.
    std::shared_ptr<const io_server_host> host() const { return std::shared_ptr<const io_server_host>(host_); }

    // --- items
    std::shared_ptr<io_item> find_item(std::string_view alias) const;
    // The cached item, else a new uncached one from the definition (io_server_errc 4 when there is none).
    std::shared_ptr<io_item> get_item(std::string_view alias, std::uint32_t flags, std::error_code& error);
    std::shared_ptr<io_item> get_item(std::string_view alias, std::error_code& error) {
        return get_item(alias, 0, error);
    }
    std::shared_ptr<io_item> create_item_from_config(std::string_view alias, std::error_code& error);
    std::shared_ptr<io_item> create_item_for_subscription(std::string_view alias, std::error_code& error);
    item_access_right_list resolve_access_rights(const std::optional<std::string>& group);
    // After the access group `group` was added, changed or deleted: every cached item whose access group, or whose
    // definition's, is that name takes the group and rights its definition gives now, resolved as at creation.
    // Items whose rights or group changed tell their subscribers (`subscriber::on_item_changed`).
    void access_group_changed(std::string_view group);
    iosdk::v2::io_data_value read_item_value(std::string_view alias, std::error_code& error);
    iosdk::v2::io_data_value read_item_value(const std::shared_ptr<io_item>& item, std::error_code& error);
    void update_item(std::string_view alias, std::error_code& error);
    void refresh_item(const std::shared_ptr<io_item>& item, std::error_code& error);
    std::shared_ptr<io_item> cache_item(const std::shared_ptr<io_item>& item);
    void unsubscribe_item(const io_item& item);
    void remove_cached_item(std::string_view alias);
    std::vector<std::shared_ptr<io_item>> cached_items_of_source(std::string_view name) const;
    std::size_t cached_item_count() const;

    // --- batch reads
    // Reads every entry, one synchronous read per source; each entry ends with its value (property path applied) or
    // its error. Entries without an item are looked up by alias first. The range is reordered (grouped by source).
    void read_items(item_request* first, item_request* last);
    void read_items(std::vector<item_request>& requests) {
        read_items(requests.data(), requests.data() + requests.size());
    }

    // --- batch writes
    void write_items(std::vector<write_request>& requests, iosdk::v2::guid writer);
    void write_item_value(std::string_view alias, const iosdk::v2::io_value& value, iosdk::v2::guid writer,
                          std::error_code& error);

    // --- sources
    std::shared_ptr<io_source> find_source(std::string_view name) const;
    std::vector<std::shared_ptr<io_source>> list_sources() const;
    bool add_source(std::shared_ptr<io_source> source);
    void insert_source(std::string_view name, std::shared_ptr<io_source> source);
    bool remove_source(std::string_view name);
    // Puts `replacement` in place of the running source of that name and returns the old one; empty (and nothing
    // changed) when no source of that name runs.
    std::shared_ptr<io_source> exchange_source(std::string_view name, std::shared_ptr<io_source> replacement);
    void remove_all_sources();
    void remove_extension_sources(const iosdk::v2::interfaces::io_extension& extension);
    // A source for a plug-in instance built by the caller, with this server's logger, records and call bound.
    std::shared_ptr<io_source> make_source(std::string name, io_source::extension_ptr extension,
                                           io_source::library_ptr library = {});

    // --- update functions
    // Queues `task` on the serial update executor, behind every task queued before it.
    void post_update(std::function<void()> task);

    // --- methods
    // Calls the method `alias` at its source for `caller`: the source must run, the caller needs the read right on
    // the method's access list, and an auditable method is recorded before the call. Failures up to the call itself
    // set `error` and release `done` uncalled; the result goes to `done` exactly once, before this returns for
    // sources that call methods synchronously, from the plug-in's completion for the others.
    void call_method(std::string_view alias, const iosdk::v2::io_value& arguments, io_source::method_done done,
                     const std::shared_ptr<const method_caller>& caller, error_code& error);

    // --- subscriptions and the worker
    void add_subscriber(std::string_view alias, std::weak_ptr<subscriber> s);
    void queue_subscriptions(const std::vector<std::pair<std::string, std::shared_ptr<subscriber>>>& entries);
    void queue_unsubscribe(std::string_view alias, bool force);
    void wake_worker();
    void start_worker();
    void stop_worker();

private:
    // A method definition resolved for one call.
    struct method_call {
        std::string alias;
        iosdk::v2::plc_identifier identifier;
        std::optional<iosdk::v2::plc_identifier> object_identifier;
        std::shared_ptr<io_source> source;
        std::optional<std::string> access_group;
        item_access_right_list access_rights;
        bool auditable = false;

        void invoke(const iosdk::v2::io_value& arguments, io_source::method_done done, error_code& error) const;
    };
    void find_method(std::string_view alias, method_call& call, error_code& error);
    void resolve_method(const item_config::method_t& definition, method_call& call);

    struct subscription_group {
        std::shared_ptr<io_source> source;
        std::int64_t interval = 0;
        std::vector<std::shared_ptr<io_item>> items;
        error_code subscribe();
    };
    struct unsubscription_group {
        std::shared_ptr<io_source> source;
        std::vector<std::shared_ptr<io_item>> items;
        error_code unsubscribe();
    };
    // An item whose group subscription failed; tried again once its source has connected anew.
    struct failed_item {
        std::shared_ptr<io_item> item;
        std::uint64_t generation;
    };

    std::shared_ptr<io_item> create_item(const item_config::item_t& definition, std::weak_ptr<io_server> server);
    // The list to hand an item with these rights: the one handed last when equal, so that items share it.
    std::shared_ptr<const item_access_right_list> share_rights(item_access_right_list rights);
    // Gives those of the items whose access group or definition's group is `group` (every item when `group` is
    // empty) the group and rights of their definition, and tells the subscribers of those that changed.
    void follow_access_groups(std::vector<std::shared_ptr<io_item>> items, std::optional<std::string_view> group);
    std::shared_ptr<io_item> create_item_locked(std::string_view alias, std::weak_ptr<io_server> server,
                                                std::error_code& error);

    void worker_loop();
    void process_subscriptions();
    void process_unsubscriptions();
    static std::vector<subscription_group> group_for_subscription(const std::vector<std::shared_ptr<io_item>>& items);
    static std::vector<unsubscription_group> group_for_unsubscription(
        const std::vector<std::shared_ptr<io_item>>& items);
    void requeue_waiting_items(const std::vector<std::shared_ptr<io_item>>& items);
    void remove_waiting_items(const std::vector<std::shared_ptr<io_item>>& items);
    std::vector<std::pair<std::shared_ptr<io_item>, bool>> find_cached_items(
        const std::vector<std::pair<std::string, bool>>& requests) const;
    void log_group_failure(bool subscribing, const std::error_code& code, std::int64_t interval,
                           const std::vector<std::shared_ptr<io_item>>& items) const;

    manager_with_logger log_;
    std::optional<boost::asio::strand<boost::asio::any_io_executor>> updates_;
    std::atomic<bool> updates_missing_logged_{false};
    std::shared_ptr<records::record_sink> records_;
    std::weak_ptr<const io_server_host> host_;
    std::shared_ptr<shared_item_config> item_config_;
    options options_;

    std::mutex subscription_mutex_;
    std::unordered_multimap<std::string, std::weak_ptr<subscriber>, utils::transparent_string_hash, std::equal_to<>>
        pending_subscribers_;
    std::vector<std::pair<std::string, bool>> pending_unsubscriptions_;
    std::vector<std::shared_ptr<io_item>> waiting_items_;  // sorted by address
    std::vector<failed_item> failed_items_;                // worker only

    // The access list handed to the item created last; items with equal rights share it.
    std::mutex rights_mutex_;
    std::shared_ptr<const item_access_right_list> last_rights_;
    // Counts access group changes, so that an item created across one follows it once it is cached.
    std::atomic<std::uint64_t> access_changes_{0};

    mutable std::mutex items_mutex_;
    utils::string_key_map<std::shared_ptr<io_item>> items_;
    mutable std::mutex sources_mutex_;
    utils::string_key_map<std::shared_ptr<io_source>> sources_;

    std::mutex worker_mutex_;
    std::condition_variable worker_cv_;
    std::atomic<bool> worker_wake_{false};
    std::atomic<bool> worker_stop_{false};
    std::thread worker_thread_;
};

}  // namespace lumo::kivo
