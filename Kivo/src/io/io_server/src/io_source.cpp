#include <lumo/kivo/io_server/io_source.hpp>

#include <cassert>
#include <future>
#include <limits>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include <lumo/kivo/io_errors/io_server_errc.hpp>
#include <lumo/kivo/io_server/io_extension_item.hpp>
#include <lumo/kivo/io_server/io_item.hpp>

#include "identifier_index.hpp"

namespace lumo::kivo {

namespace sdk = lumo::iosdk::v2;
using sdk::connectivity_state;
using sdk::io_features;

// ---------------------------------------------------------------- callback adapters

namespace {

// Completion records of one request; a plug-in completes each request once, a second completion finds the promise
// satisfied and is ignored.
template <class Promise, class... Args>
void fulfil(Promise& promise, Args&&... args) noexcept {
    try {
        promise.set_value({std::forward<Args>(args)...});
    } catch (...) {}
}

sdk::read_result copy_result(const sdk::read_result& from) {
    sdk::read_result to;
    to.resize(from.size());
    for (std::uint64_t i = 0; i < from.size(); ++i) {
        to[i].identifier = from[i].identifier;
        to[i].value = from[i].value;
        to[i].error = from[i].error;
    }
    return to;
}

sdk::write_result copy_result(const sdk::write_result& from) {
    sdk::write_result to;
    to.resize(from.size());
    for (std::uint64_t i = 0; i < from.size(); ++i) {
        to[i].identifier = from[i].identifier;
        to[i].error = from[i].error;
    }
    return to;
}

}  // namespace

template <class F>
class async_read_callback_adapter final : public sdk::make_object_implementation<sdk::interfaces::async_read_callback> {
public:
    explicit async_read_callback_adapter(F f) : f_(std::move(f)) {}
    void complete(const sdk::read_result& result, const sdk::io_error& error) override { f_(result, error); }

private:
    F f_;
};

template <class F>
class async_write_callback_adapter final
    : public sdk::make_object_implementation<sdk::interfaces::async_write_callback> {
public:
    explicit async_write_callback_adapter(F f) : f_(std::move(f)) {}
    void complete(const sdk::write_result& result, const sdk::io_error& error) override { f_(result, error); }

private:
    F f_;
};

template <class F>
class async_method_callback_adapter final
    : public sdk::make_object_implementation<sdk::interfaces::async_method_callback> {
public:
    explicit async_method_callback_adapter(F f) : f_(std::move(f)) {}
    void complete(const sdk::io_value& result, const sdk::io_error& error) override {
        try {
            f_(result, error);
        } catch (...) {
            // The plug-in's completion thread cannot take an exception.
        }
    }

private:
    F f_;
};

namespace {

template <class Result>
struct promise_completion {
    std::shared_ptr<std::promise<std::pair<Result, sdk::io_error>>> promise;
    template <class R>
    void operator()(const R& result, const sdk::io_error& error) const noexcept {
        try {
            fulfil(*promise, copy_result(result), error);
        } catch (...) {}
    }
};

struct method_promise_completion {
    std::shared_ptr<std::promise<std::pair<sdk::io_value, sdk::io_error>>> promise;
    void operator()(const sdk::io_value& result, const sdk::io_error& error) const noexcept {
        try {
            fulfil(*promise, result, error);
        } catch (...) {}
    }
};

bool has(const sdk::utility::enum_bitset<io_features>& features, io_features f) { return features.contains(f); }

}  // namespace

// ---------------------------------------------------------------- construction

io_source::io_source(std::string name, extension_ptr extension, const manager_with_logger& parent,
                     std::shared_ptr<records::record_sink> records,
                     std::unique_ptr<sdk::interfaces::backend_context> backend_context, library_ptr library)
    : log_(make_child_logger_with_context(parent, fmt::format("IO:{}", name))),
      records_(std::move(records)),
      name_(std::move(name)),
      backend_context_(std::move(backend_context)),
      library_(std::move(library)),
      observer_(
          std::make_unique<observer_type>([this](connectivity_state state) { on_connectivity_state_changed(state); })),
      extension_(std::move(extension)) {
    if (extension_) extension_->add_connectivity_observer(observer_.get());
}

io_source::~io_source() {
    if (extension_) {
        if (connectivity_.load() != connectivity_state::disconnected) extension_->disconnect();
        extension_->remove_connectivity_observer(observer_.get());
        extension_.reset();
    }
    // The remaining members go in reverse order; the library is unloaded only after the extension is released.
}

sdk::io_error io_source::configure(const sdk::config::store& configuration) {
    auto result = extension_->init(configuration);
    if (result.code() == 0) {
        std::lock_guard lock(configuration_mutex_);
        configuration_ = configuration;
    }
    return result;
}

sdk::config::store io_source::configuration() const {
    std::lock_guard lock(configuration_mutex_);
    return configuration_;
}

error_code io_source::start() { return make_error(extension_->start_connecting(nullptr)); }

error_code io_source::connect() { return make_error(extension_->connect()); }

error_code io_source::browse(const sdk::plc_identifier& start, sdk::browse_result& result) {
    if (!has(extension_->features(), io_features::browse))
        return make_error(sdk::make_io_error(sdk::io_errc::not_supported));
    return make_error(extension_->browse(start, result));
}

error_code io_source::namespaces(sdk::utility::array<sdk::namespace_info>& result) {
    if (!has(extension_->features(), io_features::browse))
        return make_error(sdk::make_io_error(sdk::io_errc::not_supported));
    return make_error(extension_->namespaces(result));
}

error_code io_source::make_error(sdk::io_error error) const {
    // Shares the one library handle: the error keeps the module loaded without opening it again.
    return error_code(std::move(error), std::shared_ptr<const void>(library_));
}

void io_source::when_ready(std::function<void()> f) {
    std::lock_guard lock(ready_mutex_);
    if (connectivity_.load() == connectivity_state::connecting)
        ready_callbacks_.push_back(std::move(f));
    else
        f();
}

void io_source::on_connectivity_state_changed(connectivity_state next) noexcept {
    connectivity_state old = connectivity_.load();
    for (;;) {
        if (old == next) return;
        const connectivity_state seen = old;
        if (connectivity_.compare_exchange_weak(old, next)) break;
        if (old != seen) return;  // another report got in first; this one is stale
    }
    try {
        log_.logger->trace("Connection state changed from '{}' to '{}'", to_string(old), to_string(next));
    } catch (...) {}
    const bool gained = next == connectivity_state::connected;
    const bool lost = old == connectivity_state::connected;
    if (gained) connected_generation_.fetch_add(1);
    try {
        if (gained || lost) {
            lumo::json data = lumo::json::object();
            data["extensionName"] = name_;
            data["oldState"] = to_string(old);
            data["newState"] = to_string(next);
            records::create_log_record(records_.get(), gained ? records::severity::info : records::severity::error,
                                       "ioExtension", "statusChange", nullptr, std::move(data));
        }
    } catch (...) {
        // A record that cannot be written must not take the plug-in's thread down.
    }
    if (next != connectivity_state::connecting) {
        std::lock_guard lock(ready_mutex_);
        for (auto& f : ready_callbacks_) {
            try {
                f();
            } catch (...) {}
        }
        ready_callbacks_.clear();
    }
    if (gained || lost) {
        std::lock_guard lock(items_mutex_);
        for (const auto& [id, item] : items_) {
            try {
                if (gained)
                    item->source_online();
                else
                    item->source_offline();
            } catch (...) {}
        }
    }
}

// ---------------------------------------------------------------- subscriptions

namespace {

void fail_subscribers(const std::vector<std::shared_ptr<io_item>>& items) {
    for (const auto& item : items) {
        item->set_subscription_failed(true);
        for (const auto& s : item->get_subscribers()) s->update_status(subscription_status::failed);
    }
}

}  // namespace

error_code io_source::subscribe(const std::vector<std::shared_ptr<io_item>>& items, std::int64_t interval) {
    if (!has(extension_->features(), io_features::subscribe)) {
        fail_subscribers(items);
        return make_error(sdk::make_io_error(sdk::io_errc::not_supported));
    }
    if (interval < 0) {
        std::vector<sdk::plc_identifier> ids;
        ids.reserve(items.size());
        for (const auto& item : items) ids.push_back(item->get_identifier());
        sdk::read_result result;
        const auto outcome = read_sync(ids, result);
        for (std::size_t i = 0; i < items.size(); ++i) {
            const auto* entry = result.find(ids[i]);
            if (entry && !outcome.failed() && entry->error.code() == 0)
                items[i]->store_value(entry->value);
            else
                fail_subscribers({items[i]});
        }
        return outcome;
    }
    if (interval > std::int64_t{std::numeric_limits<std::uint32_t>::max()}) {
        fail_subscribers(items);
        return make_error(make_io_server_io_error(io_server_errc::invalid_subscription_interval));
    }

    std::vector<sdk::io_subscribe_request> requests;
    std::vector<sdk::interfaces::object_ptr<sdk::interfaces::io_variable_callback>> callbacks;
    std::unordered_map<sdk::plc_identifier, std::shared_ptr<io_extension_item>, sdk::plc_identifier::hash> batch;
    {
        std::lock_guard lock(items_mutex_);
        for (const auto& item : items) {
            auto id = item->get_identifier();
            auto it = items_.find(id);
            std::shared_ptr<io_extension_item> ext;
            if (it != items_.end()) {
                ext = it->second;
            } else {
                ext = std::make_shared<io_extension_item>(id, log_.logger);
                callbacks.push_back(ext->make_update_callback());
                requests.push_back(sdk::io_subscribe_request{id, callbacks.back().get()});
                items_.emplace(id, ext);
            }
            ext->add_item(item);
            batch.insert_or_assign(std::move(id), std::move(ext));
        }
    }

    sdk::subscription_result result;
    const sdk::io_error call =
        extension_->subscribe(static_cast<std::uint32_t>(interval),
                              sdk::utility::data_view<const sdk::io_subscribe_request>(requests), result);

    std::vector<std::pair<sdk::io_error, sdk::plc_identifier>> failures;
    if (call.code() != 0) {
        for (const auto& r : requests) failures.emplace_back(call, r.identifier);
    } else {
        for (const auto& entry : result) {
            if (entry.error.code() != 0) {
                failures.emplace_back(entry.error, entry.identifier);
            } else if (const auto it = batch.find(entry.identifier); it != batch.end()) {
                it->second->set_subscription_id(entry.id);
            }
        }
    }
    if (!failures.empty()) {
        {
            std::lock_guard lock(items_mutex_);
            for (const auto& f : failures) items_.erase(f.second);
        }
        for (const auto& f : failures)
            if (const auto it = batch.find(f.second); it != batch.end()) it->second->mark_failed(f.first);
    }
    return make_error(call);
}

error_code io_source::unsubscribe(const std::vector<std::shared_ptr<io_item>>& items) {
    if (!has(extension_->features(), io_features::subscribe))
        return make_error(sdk::make_io_error(sdk::io_errc::not_supported));
    return unsubscribe_with_status(items, 2);
}

error_code io_source::unsubscribe_for_update(const std::vector<std::shared_ptr<io_item>>& items) {
    return unsubscribe_with_status(items, 4);
}

error_code io_source::unsubscribe_with_status(const std::vector<std::shared_ptr<io_item>>& items, std::int32_t status) {
    std::vector<sdk::subscription_id> ids;
    for (const auto& item : items) {
        std::lock_guard lock(items_mutex_);
        const auto it = items_.find(item->get_identifier());
        if (it == items_.end()) continue;
        it->second->remove_item(*item);
        if (it->second->has_items()) continue;
        auto id = it->second->get_subscription_id();
        items_.erase(it);
        if (!id.is_empty()) ids.push_back(std::move(id));
    }
    if (ids.empty()) return {};
    const sdk::io_error call = extension_->unsubscribe(sdk::utility::data_view<const sdk::subscription_id>(ids));
    const auto next = call.code() == 0 ? static_cast<subscription_status>(status) : subscription_status::failed;
    for (const auto& item : items)
        for (const auto& s : item->get_subscribers()) s->update_status(next);
    return make_error(call);
}

std::shared_ptr<io_extension_item> io_source::find_subscribed(const sdk::plc_identifier& identifier) const {
    std::lock_guard lock(items_mutex_);
    const auto it = items_.find(identifier);
    return it == items_.end() ? nullptr : it->second;
}

std::size_t io_source::subscribed_count() const {
    std::lock_guard lock(items_mutex_);
    return items_.size();
}

// ---------------------------------------------------------------- blocking calls

namespace {

// Waits for a plug-in's completion, at most `timeout`. An adapter released without completion breaks the
// promise, which surfaces as std::future_error.
template <class T>
std::optional<T> wait_for_completion(std::future<T>& future, std::chrono::milliseconds timeout) {
    if (future.wait_for(timeout) != std::future_status::ready) return std::nullopt;
    return future.get();
}

// Starts an asynchronous plug-in call whose callback adapter settles a promise, and waits for the completion: the
// refusal of the call, generic 5 "no result" after `timeout`, or the completion's error with its value in `value`.
template <class Adapter, class Completion, class Value, class Start>
sdk::io_error call_and_wait(Start&& start, std::chrono::milliseconds timeout, Value& value) {
    auto promise = std::make_shared<std::promise<std::pair<Value, sdk::io_error>>>();
    auto future = promise->get_future();
    sdk::io_error call;
    {
        auto adapter = sdk::interfaces::make_object<Adapter>(Completion{std::move(promise)});
        call = start(adapter);
    }
    if (call.code() != 0) return call;
    auto delivered = wait_for_completion(future, timeout);
    if (!delivered) return sdk::make_io_error(sdk::io_errc::no_result);
    value = std::move(delivered->first);
    return std::move(delivered->second);
}

}  // namespace

error_code io_source::read_sync(sdk::utility::data_view<const sdk::plc_identifier> identifiers,
                                sdk::read_result& result) {
    assert(!in_item_notification() && "blocking source call inside an item notification");
    result.assign(identifiers);
    // The result was laid out from the identifiers: an identifier's first entry is at its first position.
    const detail::identifier_index index(identifiers);
    std::vector<sdk::plc_identifier> needed;
    {
        std::lock_guard lock(items_mutex_);
        for (std::size_t i = 0; i < identifiers.size(); ++i) {
            const auto& id = identifiers[i];
            const auto it = items_.find(id);
            if (it == items_.end()) {
                needed.push_back(id);
                continue;
            }
            auto cached = it->second->get_value();
            if (cached.empty() && cached.good())
                needed.push_back(id);
            else
                result.set(index.first_of(i), std::move(cached));
        }
    }
    if (needed.empty()) return {};
    const auto features = extension_->features();
    if (has(features, io_features::read_sync)) return make_error(extension_->read_sync(needed, result));
    if (has(features, io_features::read_async)) {
        using completion = promise_completion<sdk::read_result>;
        sdk::read_result delivered;
        auto error = call_and_wait<async_read_callback_adapter<completion>, completion>(
            [&](auto& adapter) { return extension_->read_async(needed, adapter); }, call_timeout(), delivered);
        // An identifier asked twice comes back twice, the later copy unanswered ("no result"): only an
        // identifier's first delivered entry counts, as when the plug-in fills the result itself.
        std::vector<bool> answered(identifiers.size());
        for (auto& entry : delivered) {
            const auto i = index.find(entry.identifier);
            if (i == detail::identifier_index::npos || answered[i]) continue;
            answered[i] = true;
            if (entry.error.code() != 0)
                result.set(i, entry.error);
            else
                result.set(i, entry.value);
        }
        return make_error(std::move(error));
    }
    return make_error(sdk::make_io_error(sdk::io_errc::not_supported));
}

error_code io_source::write_sync(sdk::utility::data_view<const sdk::io_write_request> requests,
                                 sdk::write_result& result) {
    assert(!in_item_notification() && "blocking source call inside an item notification");
    const auto features = extension_->features();
    if (has(features, io_features::write_sync)) return make_error(extension_->write_sync(requests, result));
    if (has(features, io_features::write_async)) {
        using completion = promise_completion<sdk::write_result>;
        return make_error(call_and_wait<async_write_callback_adapter<completion>, completion>(
            [&](auto& adapter) { return extension_->write_async(requests, adapter); }, call_timeout(), result));
    }
    return make_error(sdk::make_io_error(sdk::io_errc::not_supported));
}

error_code io_source::method_sync(const sdk::plc_identifier& method, const sdk::plc_identifier& object,
                                  const sdk::io_value& arguments, sdk::io_value& result) {
    assert(!in_item_notification() && "blocking source call inside an item notification");
    const auto features = extension_->features();
    if (has(features, io_features::methods_sync))
        return make_error(extension_->call_method_sync(method, object, arguments, result));
    if (has(features, io_features::methods_async)) {
        return make_error(
            call_and_wait<async_method_callback_adapter<method_promise_completion>, method_promise_completion>(
                [&](auto& adapter) { return extension_->call_method_async(method, object, arguments, adapter); },
                call_timeout(), result));
    }
    return make_error(sdk::make_io_error(sdk::io_errc::not_supported));
}

error_code io_source::method_async(const sdk::plc_identifier& method, const sdk::plc_identifier& object,
                                   const sdk::io_value& arguments, method_done done) {
    const auto features = extension_->features();
    if (has(features, io_features::methods_async)) {
        auto adapter = sdk::interfaces::make_object<async_method_callback_adapter<method_done>>(std::move(done));
        return make_error(extension_->call_method_async(method, object, arguments, adapter));
    }
    if (has(features, io_features::methods_sync)) {
        sdk::io_value result;
        const auto call = extension_->call_method_sync(method, object, arguments, result);
        done(result, call);
        return {};
    }
    return make_error(sdk::make_io_error(sdk::io_errc::not_supported));
}

}  // namespace lumo::kivo
