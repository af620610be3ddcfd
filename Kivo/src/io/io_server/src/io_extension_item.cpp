#include <lumo/kivo/io_server/io_extension_item.hpp>

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include <lumo/kivo/io_errors/io_server_errc.hpp>
#include <lumo/kivo/io_server/io_item.hpp>
#include <lumo/kivo/sdk_format/iosdk_formatters.hpp>

namespace lumo::kivo {

namespace sdk = lumo::iosdk::v2;

namespace {

thread_local int notification_depth = 0;

// Marks the current thread as delivering to items for the scope's duration.
struct notification_scope {
    notification_scope() noexcept { ++notification_depth; }
    ~notification_scope() { --notification_depth; }
    notification_scope(const notification_scope&) = delete;
    notification_scope& operator=(const notification_scope&) = delete;
};

}  // namespace

bool in_item_notification() noexcept { return notification_depth > 0; }

class io_extension_item::io_update_callback final
    : public sdk::make_object_implementation<sdk::interfaces::io_variable_callback> {
public:
    explicit io_update_callback(std::weak_ptr<io_extension_item> item) : item_(std::move(item)) {}

    sdk::io_error update(const sdk::io_data_value& value) override {
        const auto item = item_.lock();
        if (!item) return make_io_error(5);
        if (value.value().type().type > sdk::io_data_type::object) return make_io_error(3);
        try {
            item->on_value(value);
        } catch (...) {
            // A plug-in thread cannot take an exception; the value is lost, the subscription stays.
            return sdk::make_io_error(sdk::io_errc::unhandled_exception);
        }
        return sdk::io_error();
    }

private:
    std::weak_ptr<io_extension_item> item_;
};

io_extension_item::io_extension_item(sdk::plc_identifier identifier, std::shared_ptr<spdlog::logger> logger)
    : identifier_(std::move(identifier)), logger_(std::move(logger)) {}

io_extension_item::~io_extension_item() = default;

sdk::interfaces::object_ptr<sdk::interfaces::io_variable_callback> io_extension_item::make_update_callback() {
    auto callback = sdk::interfaces::make_object<io_update_callback>(weak_from_this());
    std::lock_guard lock(value_mutex_);
    callback_ = callback;
    return callback;
}

void io_extension_item::add_item(const std::shared_ptr<io_item>& item) {
    notification_scope scope;
    std::lock_guard lock(value_mutex_);
    if (std::find(items_.begin(), items_.end(), item) != items_.end()) return;
    items_.push_back(item);
    if (status_ == 1) {
        // The cached value keeps its own timestamp and quality: a bad value must not look good to a new item.
        item->process_update(value_);
        return;
    }
    if (status_ == 0) return;  // nothing known yet: the subscribers keep their own status
    for (const auto& s : item->get_subscribers()) s->update_status(static_cast<subscription_status>(status_));
    if (status_ == 3) item->set_subscription_failed(true);
}

void io_extension_item::remove_item(const io_item& item) {
    std::lock_guard lock(value_mutex_);
    const auto it =
        std::find_if(items_.begin(), items_.end(), [&](const std::shared_ptr<io_item>& i) { return i.get() == &item; });
    if (it != items_.end()) items_.erase(it);
}

bool io_extension_item::has_items() const {
    std::lock_guard lock(value_mutex_);
    return !items_.empty();
}

std::int32_t io_extension_item::status() const {
    std::lock_guard lock(value_mutex_);
    return status_;
}

void io_extension_item::on_value(sdk::io_data_value value) {
    notification_scope scope;
    std::lock_guard lock(value_mutex_);
    status_ = 1;
    for (const auto& item : items_) {
        item->set_subscription_failed(false);
        item->process_update(value);
    }
    value_ = std::move(value);
}

sdk::io_data_value io_extension_item::get_value() const {
    std::lock_guard lock(value_mutex_);
    return value_;
}

void io_extension_item::for_each_item_subscriber_status(std::int32_t status) {
    for (const auto& item : items_) {
        for (const auto& s : item->get_subscribers()) s->update_status(static_cast<subscription_status>(status));
        item->invalidate_value();
    }
}

void io_extension_item::mark_failed(const sdk::io_error& error) {
    notification_scope scope;
    std::lock_guard lock(value_mutex_);
    if (status_ == 3) return;
    if (logger_) {
        std::string text = "Subscription state changed to failed.\n";
        fmt::format_to(std::back_inserter(text), "  plc_identifier(): {};ns={}\n", identifier_.node(),
                       identifier_.ns());
        if (error.code() != 0)
            fmt::format_to(std::back_inserter(text), "  error_code(): {}:{}:{}\n", error.category().name(),
                           error.code(), error.message().view());
        for (std::size_t i = 0; i < items_.size(); ++i)
            fmt::format_to(std::back_inserter(text), "{}{}\n", i == 0 ? "  items(): " : "           ",
                           items_[i]->get_alias());
        logger_->warn("{}", text);
    }
    status_ = 3;
    for (const auto& item : items_) item->set_subscription_failed(true);
    for_each_item_subscriber_status(3);
}

void io_extension_item::source_offline() {
    notification_scope scope;
    std::lock_guard lock(value_mutex_);
    if (status_ != 1) return;
    status_ = 4;
    for_each_item_subscriber_status(4);
}

void io_extension_item::source_online() {
    notification_scope scope;
    std::lock_guard lock(value_mutex_);
    if (status_ != 4) return;
    status_ = 1;
    for (const auto& item : items_) {
        for (const auto& s : item->get_subscribers()) s->update_status(subscription_status::active);
        item->process_update(value_);
    }
}

sdk::subscription_id io_extension_item::get_subscription_id() const {
    std::lock_guard lock(id_mutex_);
    return subscription_;
}

void io_extension_item::set_subscription_id(sdk::subscription_id id) {
    sdk::subscription_id previous;
    {
        std::lock_guard lock(id_mutex_);
        previous = std::exchange(subscription_, std::move(id));
    }
}

}  // namespace lumo::kivo
