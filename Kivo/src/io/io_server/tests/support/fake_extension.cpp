#include <lumo/kivo/io_test/fake_extension.hpp>

#include <future>

#include <fmt/format.h>

namespace lumo::kivo::io_test {

fake_extension::ptr fake_extension::create(std::uint32_t features, bool single_thread) {
    return sdk::interfaces::make_object<fake_extension>(features, single_thread);
}

fake_extension::fake_extension(std::uint32_t features, bool single_thread)
    : features_(features), single_thread_(single_thread), thread_([this] { thread_main(); }) {}

fake_extension::~fake_extension() {
    {
        std::lock_guard lock(queue_mutex_);
        stop_ = true;
    }
    queue_cv_.notify_all();
    if (thread_.get_id() == std::this_thread::get_id())
        thread_.detach();
    else
        thread_.join();
}

void fake_extension::thread_main() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(queue_mutex_);
            busy_ = false;
            queue_cv_.notify_all();
            queue_cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
            if (queue_.empty()) return;
            task = std::move(queue_.front());
            queue_.pop_front();
            busy_ = true;
        }
        task();
    }
}

void fake_extension::post(std::function<void()> task) {
    {
        std::lock_guard lock(queue_mutex_);
        queue_.push_back(std::move(task));
    }
    queue_cv_.notify_all();
}

void fake_extension::flush() {
    std::promise<void> done;
    auto future = done.get_future();
    post([&done] { done.set_value(); });
    future.wait();
}

template <class F>
auto fake_extension::on_io_thread(F&& f) -> decltype(f()) {
    if (!single_thread_ || std::this_thread::get_id() == thread_.get_id()) return f();
    std::packaged_task<decltype(f())()> task(std::forward<F>(f));
    auto future = task.get_future();
    post([&task] { task(); });
    return future.get();
}

void fake_extension::log(std::string entry) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(entry));
}

std::vector<std::string> fake_extension::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::size_t fake_extension::count(std::string_view name) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& c : calls_)
        if (c.compare(0, name.size(), name) == 0 && (c.size() == name.size() || c[name.size()] == ' ')) ++n;
    return n;
}

void fake_extension::clear_calls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
}

std::size_t fake_extension::subscription_count() const {
    std::lock_guard lock(mutex_);
    return subscriptions_.size();
}

bool fake_extension::is_subscribed(const sdk::plc_identifier& id) const {
    std::lock_guard lock(mutex_);
    return subscriptions_.count(id) != 0;
}

std::vector<std::pair<sdk::plc_identifier, sdk::io_value>> fake_extension::writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
}

std::size_t fake_extension::observer_count() const {
    std::lock_guard lock(observers_mutex_);
    return observers_.size();
}

sdk::interfaces::object_ptr<sdk::interfaces::io_variable_callback> fake_extension::callback_of(
    const sdk::plc_identifier& id) const {
    std::lock_guard lock(mutex_);
    const auto it = subscriptions_.find(id);
    return it == subscriptions_.end() ? nullptr : it->second.callback;
}

void fake_extension::release_kept_callbacks() {
    std::vector<sdk::interfaces::object_ptr<sdk::interfaces::object>> kept;
    {
        std::lock_guard lock(mutex_);
        kept.swap(kept_);
    }
}

void fake_extension::refuse_identifier(const sdk::plc_identifier& id, sdk::io_error error) {
    std::lock_guard lock(mutex_);
    refused_.emplace_back(id, std::move(error));
}

void fake_extension::fail_subscribe_calls(sdk::io_error error) {
    std::lock_guard lock(mutex_);
    subscribe_failure_ = std::move(error);
}

void fake_extension::fail_unsubscribe_calls(sdk::io_error error) {
    std::lock_guard lock(mutex_);
    unsubscribe_failure_ = std::move(error);
}

void fake_extension::fail_writes_of(const sdk::plc_identifier& id, sdk::io_error error) {
    std::lock_guard lock(mutex_);
    write_failures_.emplace_back(id, std::move(error));
}

void fake_extension::set_value(const sdk::plc_identifier& id, sdk::io_data_value value) {
    std::lock_guard lock(mutex_);
    values_[id] = std::move(value);
}

void fake_extension::push(const sdk::plc_identifier& id, sdk::io_data_value value) {
    post([this, id, value = std::move(value)] { push_now(id, value); });
}

void fake_extension::push_now(const sdk::plc_identifier& id, const sdk::io_data_value& value) {
    sdk::interfaces::object_ptr<sdk::interfaces::io_variable_callback> callback;
    {
        std::lock_guard lock(mutex_);
        values_[id] = value;
        const auto it = subscriptions_.find(id);
        if (it == subscriptions_.end()) return;
        callback = it->second.callback;
    }
    callback->update(value);
}

void fake_extension::set_connectivity(sdk::connectivity_state state) {
    post([this, state] {
        std::lock_guard lock(observers_mutex_);
        const auto observers = observers_;
        for (auto* o : observers)
            if (observers_.count(o)) o->state_changed(state);
    });
}

sdk::utility::enum_bitset<sdk::io_features> fake_extension::features() {
    log("features");
    return sdk::utility::enum_bitset<sdk::io_features>::from_bits(features_.load());
}

sdk::io_error fake_extension::init(const sdk::config::store&) {
    log("init");
    return {};
}

sdk::io_error fake_extension::start_connecting(sdk::interfaces::io_connection_observer*) {
    log("start_connecting");
    return {};
}

void fake_extension::add_connectivity_observer(sdk::interfaces::io_connection_observer* observer) {
    std::lock_guard lock(observers_mutex_);
    observers_.insert(observer);
}

void fake_extension::remove_connectivity_observer(sdk::interfaces::io_connection_observer* observer) {
    // Waits for a delivery in progress, so the observer may be destroyed once this returns.
    std::lock_guard lock(observers_mutex_);
    observers_.erase(observer);
}

sdk::io_error fake_extension::connect() {
    log("connect");
    return {};
}

void fake_extension::disconnect() { log("disconnect"); }

sdk::io_error fake_extension::subscribe(std::uint32_t interval,
                                        sdk::utility::data_view<const sdk::io_subscribe_request> requests,
                                        sdk::subscription_result& result) {
    return on_io_thread([&] {
        log(fmt::format("subscribe {} {}", interval, requests.size()));
        std::vector<std::pair<sdk::plc_identifier, sdk::io_data_value>> initial;
        {
            std::lock_guard lock(mutex_);
            if (subscribe_failure_.code() != 0) return subscribe_failure_;
            for (const auto& r : requests) {
                const auto refused = std::find_if(refused_.begin(), refused_.end(),
                                                  [&](const auto& p) { return p.first == r.identifier; });
                if (refused != refused_.end()) {
                    result.set(r.identifier, refused->second);
                    continue;
                }
                const std::uint64_t id = next_id_++;
                subscriptions_[r.identifier] = subscription{
                    sdk::interfaces::object_ptr<sdk::interfaces::io_variable_callback>::share(r.callback), id};
                ids_[id] = r.identifier;
                result.set(r.identifier, sdk::io_data_type{}, interval,
                           sdk::subscription_id(sdk::subscription_id::plain, id));
                if (const auto v = values_.find(r.identifier); v != values_.end())
                    initial.emplace_back(r.identifier, v->second);
            }
        }
        for (auto& [id, value] : initial) push(id, std::move(value));
        return sdk::io_error();
    });
}

sdk::io_error fake_extension::unsubscribe(sdk::utility::data_view<const sdk::subscription_id> ids) {
    return on_io_thread([&] {
        log(fmt::format("unsubscribe {}", ids.size()));
        std::vector<sdk::interfaces::object_ptr<sdk::interfaces::io_variable_callback>> released;
        std::lock_guard lock(mutex_);
        if (unsubscribe_failure_.code() != 0) return unsubscribe_failure_;
        for (const auto& id : ids) {
            const auto it = ids_.find(id.payload());
            if (it == ids_.end()) continue;
            if (const auto s = subscriptions_.find(it->second); s != subscriptions_.end()) {
                released.push_back(std::move(s->second.callback));
                subscriptions_.erase(s);
            }
            ids_.erase(it);
        }
        return sdk::io_error();
    });
}

sdk::read_result fake_extension::make_read_result(sdk::utility::data_view<const sdk::plc_identifier> identifiers) {
    sdk::read_result result(identifiers);
    std::lock_guard lock(mutex_);
    for (const auto& id : identifiers) {
        if (const auto v = values_.find(id); v != values_.end())
            result.set(id, v->second);
        else
            result.set(id, sdk::make_io_error(sdk::io_errc::not_found));
    }
    return result;
}

sdk::io_error fake_extension::read_sync(sdk::utility::data_view<const sdk::plc_identifier> identifiers,
                                        sdk::read_result& result) {
    return on_io_thread([&] {
        log(fmt::format("read_sync {}", identifiers.size()));
        std::lock_guard lock(mutex_);
        for (const auto& id : identifiers) {
            if (const auto v = values_.find(id); v != values_.end())
                result.set(id, v->second);
            else
                result.set(id, sdk::make_io_error(sdk::io_errc::not_found));
        }
        return sdk::io_error();
    });
}

template <class Callback, class Complete>
sdk::io_error fake_extension::finish_async(const sdk::interfaces::object_ptr<Callback>& callback, Complete complete) {
    const auto mode =
        single_thread_ && completion_.load() == completion::immediate ? completion::deferred : completion_.load();
    switch (mode) {
        case completion::immediate:
            complete(*callback);
            return {};
        case completion::deferred:
            post([callback, complete]() mutable { complete(*callback); });
            return {};
        case completion::refuse:
            return sdk::make_io_error(sdk::io_errc::not_implemented);
        case completion::refuse_late:
            post([callback, complete]() mutable { complete(*callback); });
            return sdk::make_io_error(sdk::io_errc::not_implemented);
        case completion::drop:
            return {};
        case completion::never: {
            std::lock_guard lock(mutex_);
            kept_.push_back(sdk::interfaces::object_ptr<sdk::interfaces::object>(callback));
            return {};
        }
    }
    return {};
}

sdk::io_error fake_extension::read_async(
    sdk::utility::data_view<const sdk::plc_identifier> identifiers,
    const sdk::interfaces::object_ptr<sdk::interfaces::async_read_callback>& callback) {
    log(fmt::format("read_async {}", identifiers.size()));
    auto result = std::make_shared<sdk::read_result>(make_read_result(identifiers));
    return finish_async(callback,
                        [result](sdk::interfaces::async_read_callback& cb) { cb.complete(*result, sdk::io_error()); });
}

sdk::write_result fake_extension::apply_writes(sdk::utility::data_view<const sdk::io_write_request> requests) {
    std::vector<sdk::plc_identifier> ids;
    for (const auto& r : requests) ids.push_back(r.identifier);
    sdk::write_result result{sdk::utility::data_view<const sdk::plc_identifier>(ids)};
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < requests.size(); ++i) {
        const auto& r = requests[i];
        writes_.emplace_back(r.identifier, r.value);
        const auto failure = std::find_if(write_failures_.begin(), write_failures_.end(),
                                          [&](const auto& p) { return p.first == r.identifier; });
        if (failure != write_failures_.end()) {
            result.set(i, failure->second);
            continue;
        }
        values_[r.identifier] = sdk::io_data_value(r.value, sdk::io_data_value::value_quality::good);
        result.set(i, sdk::io_error());
    }
    return result;
}

sdk::io_error fake_extension::write_sync(sdk::utility::data_view<const sdk::io_write_request> requests,
                                         sdk::write_result& result) {
    return on_io_thread([&] {
        log(fmt::format("write_sync {}", requests.size()));
        auto outcome = apply_writes(requests);
        for (const auto& e : outcome) result.set(e.identifier, e.error);
        return sdk::io_error();
    });
}

sdk::io_error fake_extension::write_async(
    sdk::utility::data_view<const sdk::io_write_request> requests,
    const sdk::interfaces::object_ptr<sdk::interfaces::async_write_callback>& callback) {
    log(fmt::format("write_async {}", requests.size()));
    auto result = std::make_shared<sdk::write_result>(apply_writes(requests));
    return finish_async(callback,
                        [result](sdk::interfaces::async_write_callback& cb) { cb.complete(*result, sdk::io_error()); });
}

// Methods echo their argument; the method identifier "fail" fails with "not found".
sdk::io_error fake_extension::call_method_sync(const sdk::plc_identifier& method, const sdk::plc_identifier&,
                                               const sdk::io_value& argument, sdk::io_value& result) {
    return on_io_thread([&] {
        log("call_method_sync");
        if (method == sdk::plc_identifier("fail")) return sdk::make_io_error(sdk::io_errc::not_found);
        result = argument;
        return sdk::io_error();
    });
}

sdk::io_error fake_extension::call_method_async(
    const sdk::plc_identifier& method, const sdk::plc_identifier&, const sdk::io_value& argument,
    const sdk::interfaces::object_ptr<sdk::interfaces::async_method_callback>& callback) {
    log("call_method_async");
    const bool fail = method == sdk::plc_identifier("fail");
    return finish_async(callback, [argument, fail](sdk::interfaces::async_method_callback& cb) {
        if (fail)
            cb.complete(sdk::io_value(), sdk::make_io_error(sdk::io_errc::not_found));
        else
            cb.complete(argument, sdk::io_error());
    });
}

sdk::io_error fake_extension::browse(const sdk::plc_identifier&, sdk::browse_result&) {
    log("browse");
    return {};
}

sdk::io_error fake_extension::namespaces(sdk::utility::array<sdk::namespace_info>&) {
    log("namespaces");
    return {};
}

}  // namespace lumo::kivo::io_test
