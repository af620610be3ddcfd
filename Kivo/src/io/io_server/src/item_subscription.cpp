#include <lumo/kivo/io_server/item_subscription.hpp>

#include <lumo/kivo/io_server/io_server.hpp>

namespace lumo::kivo {

item_subscription::item_subscription(item_subscription&& other) noexcept
    : item_name_(std::move(other.item_name_)),
      server_(std::move(other.server_)),
      subscriber_(std::move(other.subscriber_)) {
    other.item_name_.clear();
}

item_subscription& item_subscription::operator=(item_subscription&& other) noexcept {
    if (this == &other) return *this;
    reset();
    item_name_ = std::move(other.item_name_);
    other.item_name_.clear();
    server_ = std::move(other.server_);
    subscriber_ = std::move(other.subscriber_);
    return *this;
}

item_subscription::~item_subscription() { reset(); }

void item_subscription::reset() noexcept {
    try {
        if (const auto server = server_.lock()) {
            if (const auto item = server->find_item(item_name_)) item->remove_subscriber(subscriber_);
            server->queue_unsubscribe(item_name_, false);
        }
        if (subscriber_) subscriber_->notify_status_changed(subscription_status::terminated);
    } catch (...) {
        // Ending a subscription runs in destructors; a failure here must not escape.
    }
    server_.reset();
}

}  // namespace lumo::kivo
