#include <lumo/kivo/subscriber/subscriber.hpp>

namespace lumo::kivo {

bool subscription_transition_allowed(subscription_status from, subscription_status to) noexcept {
    using s = subscription_status;
    switch (from) {
        case s::pending:
            return to == s::active || to == s::terminated || to == s::failed || to == s::gone;
        case s::active:
            return to == s::terminated || to == s::gone;
        case s::failed:
            return to == s::terminated;
        case s::gone:
            return to == s::active || to == s::terminated || to == s::failed;
        case s::terminated:
            return false;
    }
    return false;
}

subscriber::~subscriber() = default;

void subscriber::update_status(subscription_status new_status) {
    auto current = status_.load(std::memory_order_acquire);
    for (;;) {
        const auto from = static_cast<subscription_status>(current);
        if (from == subscription_status::terminated) return;
        if (!subscription_transition_allowed(from, new_status)) return;
        // On failure `current` holds what another thread stored; judge the change again against it.
        if (status_.compare_exchange_weak(current, static_cast<std::int32_t>(new_status), std::memory_order_acq_rel,
                                          std::memory_order_acquire))
            break;
    }
    on_status(io_item_dynamic_property::value, new_status);
    if (new_status == subscription_status::active) return;  // the item delivers each property itself
    for (std::int32_t p = 1; p < io_item_dynamic_property_count; ++p)
        on_status(static_cast<io_item_dynamic_property>(p), new_status);
}

void subscriber::deliver_value(io_item_dynamic_property property, const iosdk::v2::io_data_value& value,
                               iosdk::v2::guid origin) {
    if (property == io_item_dynamic_property::value) update_status(subscription_status::active);
    if (status() == subscription_status::active) on_value(property, value, origin);
}

std::shared_ptr<io_item> subscriber::target() const {
    std::weak_ptr<io_item> copy;
    {
        std::lock_guard lock(target_mutex_);
        copy = target_;
    }
    return copy.lock();
}

void subscriber::set_target(std::weak_ptr<io_item> item) {
    std::lock_guard lock(target_mutex_);
    target_ = std::move(item);
}

void subscriber::reset_target() {
    std::lock_guard lock(target_mutex_);
    target_.reset();
}

void subscriber::on_item_changed(std::int32_t) {}

void subscriber::on_status(io_item_dynamic_property property, subscription_status status) {
    if (property == io_item_dynamic_property::value) on_status_changed(status);
}

void subscriber::on_value(io_item_dynamic_property property, const iosdk::v2::io_data_value& value,
                          iosdk::v2::guid origin) {
    if (property == io_item_dynamic_property::value) on_value_changed(value, origin);
}

void subscriber::on_status_changed(subscription_status) {}

void subscriber::on_value_changed(const iosdk::v2::io_data_value&, iosdk::v2::guid) {}

}  // namespace lumo::kivo
