#pragma once

// The handle through which the owner of a subscriber holds an item subscription: ending it (reset, assignment
// over it, destruction) detaches the subscriber from the item and lets the I/O server drop the item once nobody
// follows it any more.

#include <memory>
#include <string>
#include <string_view>

#include <lumo/kivo/subscriber/subscriber.hpp>

namespace lumo::kivo {

class io_server;

class item_subscription {
public:
    item_subscription() = default;
    item_subscription(std::weak_ptr<io_server> server, std::string alias, std::shared_ptr<subscriber> s) noexcept
        : item_name_(std::move(alias)), server_(std::move(server)), subscriber_(std::move(s)) {}
    item_subscription(item_subscription&& other) noexcept;
    item_subscription& operator=(item_subscription&& other) noexcept;
    item_subscription(const item_subscription&) = delete;
    item_subscription& operator=(const item_subscription&) = delete;
    ~item_subscription();

    void reset() noexcept;

    std::shared_ptr<io_server> server() const noexcept { return server_.lock(); }
    std::string_view item_name() const noexcept { return item_name_; }
    std::shared_ptr<subscriber> get_subscriber() const noexcept { return subscriber_; }

private:
    std::string item_name_;
    std::weak_ptr<io_server> server_;
    std::shared_ptr<subscriber> subscriber_;
};

}  // namespace lumo::kivo
