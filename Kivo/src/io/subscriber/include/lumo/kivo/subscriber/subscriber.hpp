#pragma once

// Base of everything that follows one live item: it owns the subscription status and its allowed
// transitions, lets values through only while the subscription is active, and keeps a weak reference to
// the item.
//
// Status changes and values arrive from several threads (the I/O server worker, plug-in callback
// threads, writers of item values). The status changes only by compare-and-exchange, so each accepted
// transition notifies exactly once, on the thread that made it; refused changes notify nothing. No lock
// is held while a virtual operation runs; subclasses guard their own state.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include <lumo/iosdk/v2/guid.hpp>
#include <lumo/iosdk/v2/io_data_value.hpp>
#include <lumo/kivo/subscriber/io_item_dynamic_property.hpp>

namespace lumo::kivo {

class io_item;

enum class subscription_status : std::int32_t {
    pending = 0,     // created and registered, not yet delivering
    active = 1,      // subscribed at the source, values flow
    terminated = 2,  // unsubscribed; final
    failed = 3,      // the subscription at the source failed
    gone = 4,        // source connection lost or item definition replaced; may become active again
};

// Whether `update_status` may move a subscription from `from` to `to`.
bool subscription_transition_allowed(subscription_status from, subscription_status to) noexcept;

class subscriber : public std::enable_shared_from_this<subscriber> {
public:
    subscriber() noexcept = default;
    subscriber(const subscriber&) = delete;
    subscriber& operator=(const subscriber&) = delete;
    virtual ~subscriber();

    subscription_status status() const noexcept {
        return static_cast<subscription_status>(status_.load(std::memory_order_acquire));
    }

    // Moves the status along the transition table; a refused change is ignored. A change to anything but
    // `active` is reported for the value and then for each dynamic property 1 to 11.
    void update_status(subscription_status new_status);

    // A value of the item (property 0) activates a pending or gone subscription; values reach the
    // subclass only while active.
    void deliver_value(io_item_dynamic_property property, const iosdk::v2::io_data_value& value,
                       iosdk::v2::guid origin);

    // The subscribed item, or empty when none is set or it no longer exists.
    std::shared_ptr<io_item> target() const;
    void set_target(std::weak_ptr<io_item> item);
    void reset_target();

    // Called by the item after one of its limits or parameters changed (always with 0).
    virtual void on_item_changed(std::int32_t reason);

protected:
    // Overrides of these two call the base first.
    virtual void on_status(io_item_dynamic_property property, subscription_status status);
    virtual void on_value(io_item_dynamic_property property, const iosdk::v2::io_data_value& value,
                          iosdk::v2::guid origin);

    virtual void on_status_changed(subscription_status status);
    virtual void on_value_changed(const iosdk::v2::io_data_value& value, iosdk::v2::guid origin);

private:
    std::atomic<std::int32_t> status_{static_cast<std::int32_t>(subscription_status::pending)};
    mutable std::mutex target_mutex_;
    std::weak_ptr<io_item> target_;
};

}  // namespace lumo::kivo
