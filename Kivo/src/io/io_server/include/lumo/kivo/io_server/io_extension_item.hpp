#pragma once

// The server side of one identifier subscribed at an I/O source: it receives the values the plug-in pushes, keeps
// the last one, follows the subscription's state and hands values and status changes to every live item that reads
// this identifier.

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <spdlog/logger.h>

#include <lumo/iosdk/v2/interfaces/io_extension.hpp>
#include <lumo/iosdk/v2/io_data_value.hpp>
#include <lumo/iosdk/v2/results.hpp>
#include <lumo/kivo/io_server/guarded.hpp>

namespace lumo::kivo {

class io_item;

// True on a thread that is handing values or status changes to items; blocking source calls are not allowed there
// (they could wait for the very thread that is delivering).
bool in_item_notification() noexcept;

class io_extension_item : public std::enable_shared_from_this<io_extension_item> {
public:
    // The value sink handed to the plug-in; it holds its extension item weakly, so a plug-in may keep it after the
    // source dropped the subscription.
    class io_update_callback;

    io_extension_item(iosdk::v2::plc_identifier identifier, std::shared_ptr<spdlog::logger> logger);
    ~io_extension_item();

    const iosdk::v2::plc_identifier& identifier() const noexcept { return identifier_; }

    void add_item(const std::shared_ptr<io_item>& item);
    void remove_item(const io_item& item);
    bool has_items() const;

    void on_value(iosdk::v2::io_data_value value);
    iosdk::v2::io_data_value get_value() const;
    // 0 pending, 1 good, 3 failed, 4 connection lost.
    std::int32_t status() const;

    void mark_failed(const iosdk::v2::io_error& error);
    void source_offline();
    void source_online();

    iosdk::v2::subscription_id get_subscription_id() const;
    void set_subscription_id(iosdk::v2::subscription_id id);

    // Creates the item's callback (replacing an earlier one) and returns a new reference to it.
    iosdk::v2::interfaces::object_ptr<iosdk::v2::interfaces::io_variable_callback> make_update_callback();

private:
    void for_each_item_subscriber_status(std::int32_t status);

    iosdk::v2::plc_identifier identifier_;
    std::shared_ptr<spdlog::logger> logger_;
    mutable std::recursive_mutex value_mutex_;
    std::int32_t status_ = 0;
    iosdk::v2::io_data_value value_;
    std::vector<std::shared_ptr<io_item>> items_;
    iosdk::v2::interfaces::object_ptr<iosdk::v2::interfaces::io_variable_callback> callback_;
    mutable small_mutex id_mutex_;
    iosdk::v2::subscription_id subscription_;
};

}  // namespace lumo::kivo
