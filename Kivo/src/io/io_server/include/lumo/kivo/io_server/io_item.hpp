#pragma once

// A live item: the running counterpart of one item definition. It holds the item's current value and its
// presentation and supervision properties, passes value and property changes to its subscribers, and reads and
// writes through the item's I/O source.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <spdlog/logger.h>

#include <lumo/iosdk/v2/guid.hpp>
#include <lumo/iosdk/v2/io_data_value.hpp>
#include <lumo/iosdk/v2/results.hpp>
#include <lumo/kivo/access/access_rights.hpp>
#include <lumo/kivo/io_server/guarded.hpp>
#include <lumo/kivo/io_server/item_subscription.hpp>
#include <lumo/kivo/io_server/property_path.hpp>
#include <lumo/kivo/io_server/update_function.hpp>
#include <lumo/kivo/project_files/item_config.hpp>
#include <lumo/kivo/subscriber/subscriber.hpp>

namespace lumo::kivo {

class io_source;
class io_server;

// The property name of a notification number ("value", "display_min", ...); throws
// lumo::serialization::serialization_error for a number outside the list.
const char* to_string(io_item_dynamic_property property);

class io_item : public std::enable_shared_from_this<io_item> {
public:
    using item_t = item_config::item_t;
    using update_function_type_t = item_t::update_function_t::type_t;

    // Keeps one property of its target item equal to the value of the item it is subscribed to; a status other
    // than "receiving values" empties the property. Owned by the property's binding slot alone.
    class property_update_handler : public subscriber {
    public:
        property_update_handler(const std::shared_ptr<io_item>& target, io_item_dynamic_property property)
            : target_(target), property_(property) {}
        // Stores and announces `value` as the property of the target, when the target still exists.
        void update_property(const iosdk::v2::io_data_value& value);

    protected:
        void on_status_changed(subscription_status status) override;
        void on_value_changed(const iosdk::v2::io_data_value& value, iosdk::v2::guid origin) override;

    private:
        std::weak_ptr<io_item> target_;
        io_item_dynamic_property property_;
    };

    // Keeps a tolerance bound at offset_abs + value * (offset_rel + 1), with `value` the followed item's value and
    // each offset a constant or the value of another item.
    class tolerance_update_handler : public property_update_handler {
    public:
        // Feeds one offset of a tolerance handler from the item it is subscribed to.
        class parameter_update_handler : public subscriber {
        public:
            using setter = void (tolerance_update_handler::*)(iosdk::v2::io_data_value);
            parameter_update_handler(const std::shared_ptr<tolerance_update_handler>& target, setter set)
                : target_(target), set_(set) {}

        protected:
            void on_status_changed(subscription_status status) override;
            void on_value_changed(const iosdk::v2::io_data_value& value, iosdk::v2::guid origin) override;

        private:
            std::weak_ptr<tolerance_update_handler> target_;
            setter set_;
        };

        using property_update_handler::property_update_handler;
        ~tolerance_update_handler() override;
        void set_offset_abs(iosdk::v2::io_data_value v);
        void set_offset_rel(iosdk::v2::io_data_value v);
        item_subscription& hold_offset_abs_subscription(item_subscription s);
        item_subscription& hold_offset_rel_subscription(item_subscription s);

    protected:
        void on_value_changed(const iosdk::v2::io_data_value& value, iosdk::v2::guid origin) override;

    private:
        // Caller holds mutex_.
        void update_bound();
        std::mutex mutex_;
        iosdk::v2::io_data_value value_;
        iosdk::v2::io_data_value offset_abs_;
        iosdk::v2::io_data_value offset_rel_;
        std::mutex subscriptions_mutex_;
        item_subscription offset_abs_subscription_;
        item_subscription offset_rel_subscription_;
    };

    io_item(std::string alias, iosdk::v2::plc_identifier identifier, std::string source_name,
            std::weak_ptr<io_source> source, std::weak_ptr<io_server> server);
    io_item(const io_item&) = delete;
    io_item& operator=(const io_item&) = delete;

    // Builds an item from its definition. A property path that does not parse is logged and raised as
    // std::system_error with io_server_errc 21.
    static std::shared_ptr<io_item> create(const item_t& definition, item_access_right_list access_rights,
                                           const std::shared_ptr<spdlog::logger>& logger,
                                           std::shared_ptr<io_source> source, std::weak_ptr<io_server> server);
    static std::shared_ptr<io_item> create(const item_t& definition,
                                           std::shared_ptr<const item_access_right_list> access_rights,
                                           const std::shared_ptr<spdlog::logger>& logger,
                                           std::shared_ptr<io_source> source, std::weak_ptr<io_server> server);

    // --- fixed identity
    std::string get_alias() const { return alias_.get(); }
    iosdk::v2::plc_identifier get_identifier() const { return identifier_.get(); }
    std::string get_source_name() const { return source_name_.get(); }
    std::shared_ptr<io_source> get_source() const;
    std::shared_ptr<io_server> get_server() const { return server_.lock(); }

    // --- properties
    item_access_right_list get_access_rights() const;
    // The shared list itself, without a copy; null when none was set (no rights).
    std::shared_ptr<const item_access_right_list> shared_access_rights() const { return access_rights_.get(); }
    void set_access_rights(item_access_right_list rights);
    // Items that grant the same rights share one list.
    void set_access_rights(std::shared_ptr<const item_access_right_list> rights) {
        access_rights_.set(std::move(rights));
    }
    std::optional<std::string> get_access_group() const { return access_group_.get(); }
    void set_access_group(std::optional<std::string> group) { access_group_.set_or_release(std::move(group)); }
    std::int64_t get_interval() const noexcept { return interval_.load(std::memory_order_relaxed); }
    void set_interval(std::int64_t ms) noexcept { interval_.exchange(ms, std::memory_order_relaxed); }
    bool is_writable() const noexcept { return true; }

    iosdk::v2::io_data_value get_min() const { return display_min_.get(); }
    iosdk::v2::io_data_value get_max() const { return display_max_.get(); }
    iosdk::v2::io_data_value get_step() const { return stepsize_.get(); }
    iosdk::v2::io_data_value get_warn_min() const { return warn_min_.get(); }
    iosdk::v2::io_data_value get_warn_max() const { return warn_max_.get(); }
    iosdk::v2::io_data_value get_prewarn_min() const { return prewarn_min_.get(); }
    iosdk::v2::io_data_value get_prewarn_max() const { return prewarn_max_.get(); }
    iosdk::v2::io_data_value get_recording_threshold() const { return recording_threshold_.get(); }
    iosdk::v2::io_data_value get_tolerance_lower() const { return tolerance_lower_.get(); }
    iosdk::v2::io_data_value get_tolerance_upper() const { return tolerance_upper_.get(); }
    // Fall back to the display limits while unset.
    iosdk::v2::io_data_value get_trend_min() const;
    iosdk::v2::io_data_value get_trend_max() const;

    void set_min(iosdk::v2::io_data_value v);
    void set_max(iosdk::v2::io_data_value v);
    void set_step(iosdk::v2::io_data_value v);
    void set_warn_min(iosdk::v2::io_data_value v);
    void set_warn_max(iosdk::v2::io_data_value v);
    void set_prewarn_min(iosdk::v2::io_data_value v);
    void set_prewarn_max(iosdk::v2::io_data_value v);
    void set_trend_min(iosdk::v2::io_data_value v);
    void set_trend_max(iosdk::v2::io_data_value v);
    // A tolerance side: `value` is a number, or the alias of the item the side follows (then with the offsets,
    // each a number, an alias or empty for none).
    void set_tolerance_lower(iosdk::v2::io_data_value value, iosdk::v2::io_data_value offset_abs = {},
                             iosdk::v2::io_data_value offset_rel = {});
    void set_tolerance_upper(iosdk::v2::io_data_value value, iosdk::v2::io_data_value offset_abs = {},
                             iosdk::v2::io_data_value offset_rel = {});
    // What a limit was set to: the alias of the item it follows while bound, else its value.
    iosdk::v2::io_data_value get_min_definition() const;
    iosdk::v2::io_data_value get_max_definition() const;
    iosdk::v2::io_data_value get_step_definition() const;
    iosdk::v2::io_data_value get_warn_min_definition() const;
    iosdk::v2::io_data_value get_warn_max_definition() const;
    iosdk::v2::io_data_value get_prewarn_min_definition() const;
    iosdk::v2::io_data_value get_prewarn_max_definition() const;
    iosdk::v2::io_data_value get_tolerance_lower_definition() const;
    iosdk::v2::io_data_value get_tolerance_upper_definition() const;
    // Subscribes a handler that keeps `property` equal to the item `alias`; empty once the I/O server is gone.
    item_subscription bind_property(std::string_view alias, io_item_dynamic_property property);
    // Not bindable and never announced.
    void set_recording_threshold(iosdk::v2::io_data_value v) { recording_threshold_.set(std::move(v)); }

    std::optional<std::string> get_unit() const { return unit_.get(); }
    void set_unit(std::optional<std::string> unit) { unit_.set_or_release(std::move(unit)); }
    std::optional<std::string> get_label() const { return label_.get(); }
    void set_label(const std::optional<std::string>& label) { label_.set_or_release(label); }
    std::optional<std::uint64_t> get_number_of_decimals() const { return number_of_decimals_.get(); }
    void set_number_of_decimals(std::optional<std::uint64_t> n) { number_of_decimals_.set(n); }
    bool has_warn_limits() const noexcept { return has_warn_limits_.load(std::memory_order_relaxed); }
    void enable_warn_limits() noexcept { has_warn_limits_.store(true, std::memory_order_relaxed); }
    bool has_prewarn_limits() const noexcept { return has_prewarn_limits_.load(std::memory_order_relaxed); }
    void enable_prewarn_limits() noexcept { has_prewarn_limits_.store(true, std::memory_order_relaxed); }
    bool is_discrete() const noexcept { return discrete_.load(std::memory_order_relaxed); }
    void set_discrete(bool v) noexcept { discrete_.store(v, std::memory_order_relaxed); }
    bool is_auditable() const noexcept { return auditable_.load(std::memory_order_relaxed); }
    void set_auditable(bool v) noexcept { auditable_.store(v, std::memory_order_relaxed); }
    attribute_map get_attributes() const { return attributes_.get(); }
    void set_attributes(const attribute_map& attributes) { attributes_.set_or_release(attributes); }
    update_function_type_t get_update_function_type() const noexcept {
        return update_function_type_.load(std::memory_order_relaxed);
    }
    // Both setters build the item's update function anew from the kind and the parameter text.
    void set_update_function_type(update_function_type_t type);
    std::optional<std::string> get_update_function_parameters() const { return update_function_parameters_.get(); }
    void set_update_function_parameters(const std::optional<std::string>& p);
    std::shared_ptr<updateFunction> get_update_function() const { return update_function_.get(); }

    std::optional<property_path> get_property_path() const;
    // Keeps the previous path and lets property_path_parser_error through when the text does not parse.
    void set_property_path(const std::optional<std::string>& text);

    // Set while the item's subscription at its source is known to have failed; a subscriber attached meanwhile
    // is told so instead of waiting for values that will not come.
    bool subscription_failed() const noexcept { return subscription_failed_.load(std::memory_order_acquire); }
    void set_subscription_failed(bool failed) noexcept {
        subscription_failed_.store(failed, std::memory_order_release);
    }

    // --- subscribers
    void add_subscriber(const std::shared_ptr<subscriber>& s);
    void remove_subscriber(const std::shared_ptr<subscriber>& s);
    // The live subscribers; dead entries are pruned.
    std::vector<std::shared_ptr<subscriber>> get_subscribers();
    // The same without pruning.
    std::vector<std::shared_ptr<subscriber>> get_subscribers() const;
    bool has_current_value() const noexcept { return has_current_value_.load(std::memory_order_acquire); }
    void notify_property(io_item_dynamic_property property, const iosdk::v2::io_data_value& value,
                         iosdk::v2::guid writer);
    void send_current_state(const std::shared_ptr<subscriber>& s);
    void notify_properties_changed();
    void notify_property_status(io_item_dynamic_property property, subscription_status status);

    // --- values
    iosdk::v2::io_data_value read(std::error_code& error);
    void write(const iosdk::v2::io_value& value, iosdk::v2::guid writer, std::error_code& error);
    void write(iosdk::v2::io_value&& value, iosdk::v2::guid writer, std::error_code& error);
    bool compare_exchange(iosdk::v2::io_value& expected, const iosdk::v2::io_value& desired, iosdk::v2::guid writer,
                          std::error_code& error);
    void process_update(iosdk::v2::io_data_value value);
    void store_value(const iosdk::v2::io_data_value& value);
    iosdk::v2::io_data_value get_value() const;
    iosdk::v2::io_data_value get_raw_value() const;
    std::int64_t get_source_time() const;
    void invalidate_value();
    void set_last_write(iosdk::v2::io_value value, iosdk::v2::guid writer);
    iosdk::v2::guid take_last_writer(const iosdk::v2::io_data_value& stored);

private:
    template <class V>
    void write_impl(V&& value, iosdk::v2::guid writer, std::error_code& error);
    // A text value binds the property to the item it names while the I/O server runs; anything else is stored.
    void set_dynamic_property(io_item_dynamic_property number, iosdk::v2::io_data_value value);
    // Stores the property and announces it under the property's lock.
    void store_property(io_item_dynamic_property number, const iosdk::v2::io_data_value& value);
    iosdk::v2::io_data_value get_property(io_item_dynamic_property number) const;
    iosdk::v2::io_data_value get_definition(io_item_dynamic_property number) const;
    void set_tolerance(io_item_dynamic_property number, iosdk::v2::io_data_value value,
                       iosdk::v2::io_data_value offset_abs, iosdk::v2::io_data_value offset_rel);
    item_subscription bind_tolerance(std::string_view alias, io_item_dynamic_property number,
                                     iosdk::v2::io_data_value offset_abs, iosdk::v2::io_data_value offset_rel);

    guarded<std::string> alias_;
    guarded<iosdk::v2::plc_identifier> identifier_;
    guarded<std::shared_ptr<const item_access_right_list>> access_rights_;
    guarded_box<std::optional<std::string>> access_group_;
    guarded<std::string> source_name_;
    std::atomic<std::int64_t> interval_{0};
    guarded_box<iosdk::v2::io_data_value> display_min_;
    guarded_box<iosdk::v2::io_data_value> display_max_;
    guarded<iosdk::v2::io_data_value> stepsize_;
    guarded_box<std::optional<std::string>> unit_;
    guarded<std::optional<std::uint64_t>> number_of_decimals_;
    guarded_box<std::optional<std::string>> label_;
    std::atomic<bool> has_warn_limits_{false};
    guarded_box<iosdk::v2::io_data_value> warn_min_;
    guarded_box<iosdk::v2::io_data_value> warn_max_;
    std::atomic<bool> has_prewarn_limits_{false};
    guarded_box<iosdk::v2::io_data_value> prewarn_min_;
    guarded_box<iosdk::v2::io_data_value> prewarn_max_;
    guarded_box<iosdk::v2::io_data_value> trend_max_;
    guarded_box<iosdk::v2::io_data_value> trend_min_;
    guarded<iosdk::v2::io_data_value> recording_threshold_;
    guarded_box<iosdk::v2::io_data_value> tolerance_lower_;
    guarded_box<iosdk::v2::io_data_value> tolerance_upper_;
    guarded_box<attribute_map> attributes_;
    std::atomic<bool> auditable_{false};
    std::atomic<bool> discrete_{false};
    std::atomic<bool> subscription_failed_{false};
    std::atomic<update_function_type_t> update_function_type_{update_function_type_t::noop};
    guarded_box<std::optional<std::string>> update_function_parameters_;
    guarded<std::shared_ptr<updateFunction>> update_function_;
    void rebuild_update_function();
    guarded<std::weak_ptr<io_source>> source_;

    mutable std::recursive_mutex value_mutex_;
    std::optional<property_path> property_path_;
    std::int64_t source_time_offset_ = 0;
    iosdk::v2::io_data_value raw_value_;
    iosdk::v2::io_data_value current_value_;
    iosdk::v2::guid change_writer_;
    // Empty (null) while no write is pending.
    std::unique_ptr<iosdk::v2::io_value> pending_write_;
    std::atomic<bool> has_current_value_{false};

    small_mutex write_mutex_;
    std::unique_ptr<iosdk::v2::io_value> last_write_value_;
    iosdk::v2::guid last_writer_;

    // Serialises compare-and-exchange from the comparison to the end of its write.
    small_mutex compare_exchange_mutex_;

    guarded<std::vector<std::weak_ptr<subscriber>>> subscribers_;
    std::weak_ptr<io_server> server_;
    // One binding slot per property number; declared last so that the bindings end before the properties go.
    mutable std::array<guarded<item_subscription>, 12> property_bindings_;
};

// The item's source, or empty for a null item.
std::shared_ptr<io_source> get_item_source(const io_item* item);

}  // namespace lumo::kivo
