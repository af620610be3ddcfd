#include <lumo/kivo/io_server/io_server.hpp>

#include <boost/asio/post.hpp>

#include <algorithm>
#include <limits>
#include <string>

#include <fmt/format.h>

#include <lumo/kivo/io_server/io_extension_item.hpp>
#include <lumo/kivo/sdk_format/iosdk_formatters.hpp>
#include <lumo/utils/fs/platform.hpp>

#include "identifier_index.hpp"

namespace lumo::kivo {

namespace sdk = lumo::iosdk::v2;

io_server::io_server(std::weak_ptr<const io_server_host> host, const manager_with_logger& parent,
                     std::shared_ptr<records::record_sink> records, std::shared_ptr<shared_item_config> item_config,
                     options opts)
    : log_(make_child_logger_with_context(parent, "io_server")),
      records_(std::move(records)),
      host_(std::move(host)),
      item_config_(std::move(item_config)),
      options_(opts) {
    if (options_.update_executor) updates_.emplace(boost::asio::make_strand(options_.update_executor));
}

void io_server::post_update(std::function<void()> task) {
    if (!updates_) {
        if (!updates_missing_logged_.exchange(true))
            log_.logger->warn("Update functions do not run: the I/O server has no update executor.");
        return;
    }
    boost::asio::post(*updates_, std::move(task));
}

io_server::~io_server() {
    try {
        stop_worker();
    } catch (...) {}
}

// ---------------------------------------------------------------- items

std::shared_ptr<io_item> io_server::find_item(std::string_view alias) const {
    std::lock_guard lock(items_mutex_);
    const auto it = items_.find(alias);
    return it == items_.end() ? nullptr : it->second;
}

std::shared_ptr<io_item> io_server::get_item(std::string_view alias, std::uint32_t /*flags*/, std::error_code& error) {
    error.clear();
    if (auto cached = find_item(alias)) return cached;
    // An item outside the cache knows no server: its limits bound to other items and its update function stay
    // unresolved, since nothing would keep them.
    auto item = create_item_from_config(alias, error);
    if (!item) {
        error = io_server_errc::item_not_found;
        return nullptr;
    }
    return item;
}

std::shared_ptr<io_item> io_server::create_item_from_config(std::string_view alias, std::error_code& error) {
    return create_item_locked(alias, {}, error);
}

std::shared_ptr<io_item> io_server::create_item_for_subscription(std::string_view alias, std::error_code& error) {
    return create_item_locked(alias, weak_from_this(), error);
}

std::shared_ptr<io_item> io_server::create_item_locked(std::string_view alias, std::weak_ptr<io_server> server,
                                                       std::error_code& error) {
    if (!item_config_) {
        error = io_server_errc::item_not_found;
        return nullptr;
    }
    std::lock_guard lock(item_config_->mutex);
    const auto& items = item_config_->config.items;
    // The definitions are ordered by alias; of equal aliases the first one counts.
    item_config::item_t probe;
    probe.alias = alias;
    const auto it = items.lower_bound(probe);
    if (it == items.end() || it->alias != alias) {
        error = io_server_errc::item_not_found;
        return nullptr;
    }
    try {
        return create_item(*it, std::move(server));
    } catch (const std::system_error& e) {
        error = e.code();
    } catch (const std::exception&) {
        error = io_server_errc::invalid_configuration;
    }
    return nullptr;
}

std::shared_ptr<io_item> io_server::create_item(const item_config::item_t& definition,
                                                std::weak_ptr<io_server> server) {
    auto source = find_source(definition.io_source);
    auto shared = share_rights(resolve_access_rights(definition.access_group));
    return io_item::create(definition, std::move(shared), log_.logger, std::move(source), std::move(server));
}

std::shared_ptr<const item_access_right_list> io_server::share_rights(item_access_right_list rights) {
    std::lock_guard lock(rights_mutex_);
    if (!last_rights_ || !(*last_rights_ == rights))
        last_rights_ = std::make_shared<const item_access_right_list>(std::move(rights));
    return last_rights_;
}

item_access_right_list io_server::resolve_access_rights(const std::optional<std::string>& group) {
    const auto project = host();
    if (!group) return project->get_default_item_access();
    std::error_code ec;
    auto rights = project->get_group_rights(*group, ec);
    if (ec) {
        log_.logger->error(
            "Unable to resolve access rights for access group.\n  access_group(): {}\n  error_code(): {}:{}", *group,
            ec.category().name(), ec.value());
        return {};
    }
    return rights;
}

void io_server::access_group_changed(std::string_view group) {
    // Before the snapshot: an item being created meanwhile and cached after it sees the count move and follows.
    access_changes_.fetch_add(1);
    std::vector<std::shared_ptr<io_item>> cached;
    {
        std::lock_guard lock(items_mutex_);
        cached.reserve(items_.size());
        for (const auto& [alias, item] : items_) cached.push_back(item);
    }
    follow_access_groups(std::move(cached), group);
}

void io_server::follow_access_groups(std::vector<std::shared_ptr<io_item>> cached,
                                     std::optional<std::string_view> group) {
    const auto names = [group](const std::optional<std::string>& g) { return !group || (g && *g == *group); };
    struct change {
        std::shared_ptr<io_item> item;
        std::optional<std::string> group;
        std::shared_ptr<const item_access_right_list> rights;
    };
    std::vector<change> changes;
    {
        // Resolved under the definitions' lock, as creation does, so that no definition changes halfway.
        std::unique_lock<std::mutex> definitions;
        if (item_config_) definitions = std::unique_lock(item_config_->mutex);
        // The groups resolved in this pass; a missing group is logged once, not once per item.
        std::vector<std::pair<std::optional<std::string>, std::shared_ptr<const item_access_right_list>>> resolved;
        item_config::item_t probe;
        for (auto& item : cached) {
            const auto current = item->get_access_group();
            auto wanted = current;
            if (item_config_) {
                probe.alias = item->get_alias();
                const auto& items = item_config_->config.items;
                // Of equal aliases the first definition counts, as at creation.
                if (const auto it = items.lower_bound(probe); it != items.end() && it->alias == probe.alias)
                    wanted = it->access_group;
            }
            if (!names(current) && !names(wanted)) continue;
            auto known =
                std::find_if(resolved.begin(), resolved.end(), [&](const auto& r) { return r.first == wanted; });
            if (known == resolved.end()) {
                resolved.emplace_back(wanted, share_rights(resolve_access_rights(wanted)));
                known = resolved.end() - 1;
            }
            const auto before = item->shared_access_rights();
            if (current == wanted && before && *before == *known->second) continue;
            changes.push_back({std::move(item), std::move(wanted), known->second});
        }
    }
    for (const auto& c : changes) {
        c.item->set_access_rights(c.rights);
        c.item->set_access_group(c.group);
        c.item->notify_properties_changed();
    }
}

sdk::io_data_value io_server::read_item_value(std::string_view alias, std::error_code& error) {
    auto item = get_item(alias, 0, error);
    if (!item) return {};
    return read_item_value(item, error);
}

sdk::io_data_value io_server::read_item_value(const std::shared_ptr<io_item>& item, std::error_code& error) {
    if (!item) {
        error = io_server_errc::invalid_parameter;
        return {};
    }
    if (item->get_server() && item->has_current_value()) return item->get_value();
    return item->read(error);
}

void io_server::update_item(std::string_view alias, std::error_code& error) {
    auto item = find_item(alias);
    if (!item) {
        error = io_server_errc::item_not_found;
        return;
    }
    refresh_item(item, error);
}

void io_server::refresh_item(const std::shared_ptr<io_item>& item, std::error_code& error) {
    if (!item) {
        error = io_server_errc::invalid_parameter;
        return;
    }
    const auto alias = item->get_alias();
    {
        std::lock_guard lock(items_mutex_);
        const auto it = items_.find(alias);
        if (it == items_.end()) {
            error = io_server_errc::item_not_found;
            return;
        }
        items_.erase(it);
    }
    std::vector<std::pair<std::string, std::shared_ptr<subscriber>>> kept;
    for (auto& s : item->get_subscribers()) {
        item->remove_subscriber(s);
        kept.emplace_back(alias, std::move(s));
    }
    if (auto source = item->get_source()) (void)source->unsubscribe_for_update({item});
    for (const auto& [a, s] : kept) {
        s->reset_target();
        s->update_status(subscription_status::gone);
    }
    queue_subscriptions(kept);
    error.clear();
}

std::shared_ptr<io_item> io_server::cache_item(const std::shared_ptr<io_item>& item) {
    std::lock_guard lock(items_mutex_);
    return items_.try_emplace(item->get_alias(), item).first->second;
}

void io_server::unsubscribe_item(const io_item& item) { remove_cached_item(item.get_alias()); }

void io_server::remove_cached_item(std::string_view alias) {
    std::shared_ptr<io_item> item;
    {
        std::lock_guard lock(items_mutex_);
        const auto it = items_.find(alias);
        if (it == items_.end()) return;
        item = std::move(it->second);
        items_.erase(it);
    }
    for (const auto& s : item->get_subscribers()) s->update_status(subscription_status::terminated);
}

std::vector<std::shared_ptr<io_item>> io_server::cached_items_of_source(std::string_view name) const {
    std::vector<std::shared_ptr<io_item>> out;
    std::lock_guard lock(items_mutex_);
    for (const auto& [alias, item] : items_)
        if (item->get_source_name() == name) out.push_back(item);
    return out;
}

std::size_t io_server::cached_item_count() const {
    std::lock_guard lock(items_mutex_);
    return items_.size();
}

void io_server::item_request::resolve(io_server& server, std::error_code& error) {
    if (item) return;
    auto found = server.get_item(alias, 2, error);
    if (found && !error) item = std::move(found);
}

// ---------------------------------------------------------------- batch writes

namespace {

// Where a path's last segment lands: an element that is itself a value, an object element, or nothing.
struct write_target {
    sdk::io_value* value = nullptr;
    sdk::io_object* object = nullptr;
};

write_target locate(sdk::io_value& whole, const std::vector<property_path::segment>& segments) {
    write_target target{&whole, nullptr};
    for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
        const auto* index = std::get_if<std::uint64_t>(&segments[i]);
        if (!index || !target.value) return {};
        if (auto* values = target.value->get_if<sdk::utility::array<sdk::io_value>>()) {
            if (*index >= values->size()) return {};
            target = {&(*values)[*index], nullptr};
        } else if (auto* objects = target.value->get_if<sdk::utility::array<sdk::io_object>>()) {
            if (*index >= objects->size()) return {};
            target = {nullptr, &(*objects)[*index]};
        } else {
            return {};
        }
    }
    return target;
}

io_server_errc assign(const write_target& target, const property_path::segment& last, const sdk::io_value& v) {
    const auto* index = std::get_if<std::uint64_t>(&last);
    if (!index || !target.value || !target.value->is_array()) return io_server_errc::property_path_not_traversable;
    return target.value->visit([&](auto& alternative) -> io_server_errc {
        using A = std::decay_t<decltype(alternative)>;
        if constexpr (requires {
                          typename A::value_type;
                          alternative.size();
                      } &&
                      !std::is_same_v<A, sdk::utility::string>) {
            using T = typename A::value_type;
            if (*index >= alternative.size()) return io_server_errc::property_path_not_traversable;
            if constexpr (std::is_same_v<T, sdk::io_object>) {
                return io_server_errc::incompatible_value;
            } else if constexpr (std::is_same_v<T, sdk::io_value>) {
                alternative[*index] = v;
                return io_server_errc::success;
            } else {
                try {
                    alternative[*index] = sdk::get_as<T>(v);
                } catch (...) {
                    return io_server_errc::incompatible_value;
                }
                return io_server_errc::success;
            }
        } else {
            return io_server_errc::property_path_not_traversable;
        }
    });
}

}  // namespace

void io_server::write_items(std::vector<write_request>& requests, sdk::guid writer) {
    if (requests.empty()) return;
    for (auto& r : requests) {
        if (r.item) continue;
        std::error_code ec;
        auto item = get_item(r.alias, 2, ec);
        if (item && !ec) r.item = std::move(item);
    }
    // Order by source; requests without a live source come first.
    std::vector<std::pair<std::shared_ptr<io_source>, std::size_t>> order;
    order.reserve(requests.size());
    for (std::size_t i = 0; i < requests.size(); ++i) order.emplace_back(get_item_source(requests[i].item.get()), i);
    std::sort(order.begin(), order.end(),
              [](const auto& a, const auto& b) { return std::less<const io_source*>{}(a.first.get(), b.first.get()); });
    {
        std::vector<write_request> sorted;
        sorted.reserve(requests.size());
        for (const auto& [src, i] : order) sorted.push_back(std::move(requests[i]));
        requests = std::move(sorted);
    }

    for (std::size_t begin = 0; begin < requests.size();) {
        const auto& source = order[begin].first;
        std::size_t end = begin;
        while (end < requests.size() && order[end].first == source) ++end;
        if (!source) {
            for (std::size_t i = begin; i < end; ++i)
                requests[i].set_result(std::error_code(io_server_errc::io_source_not_found));
            begin = end;
            continue;
        }
        std::vector<sdk::plc_identifier> identifiers;
        std::vector<sdk::io_write_request> writes;
        identifiers.reserve(end - begin);
        writes.reserve(end - begin);
        for (std::size_t i = begin; i < end; ++i) {
            auto& r = requests[i];
            if (r.value.type().type == sdk::io_data_type::object) {
                r.set_result(std::error_code(io_server_errc::unsupported_value));
                continue;
            }
            if (!r.item->is_writable()) {
                r.set_result(std::error_code(io_server_errc::not_writable));
                continue;
            }
            const auto path = r.item->get_property_path();
            auto id = r.item->get_identifier();
            if (!path) {
                r.item->set_last_write(r.value, writer);
                identifiers.push_back(id);
                writes.push_back(sdk::io_write_request{std::move(id), r.value});
                continue;
            }
            auto entry = std::find_if(writes.begin(), writes.end(),
                                      [&](const sdk::io_write_request& w) { return w.identifier == id; });
            if (entry == writes.end()) {
                auto whole = r.item->get_raw_value();
                if (whole.value().empty()) {
                    // Nothing to merge the part into: writing would replace the controller's whole variable with
                    // an empty value.
                    r.set_result(std::error_code(io_server_errc::property_path_not_traversable));
                    continue;
                }
                identifiers.push_back(id);
                writes.push_back(sdk::io_write_request{std::move(id), std::move(whole).value()});
                entry = writes.end() - 1;
            }
            r.item->set_last_write(r.value, writer);
            if (path->empty()) {
                r.set_result(std::error_code(io_server_errc::empty_property_path));
                continue;
            }
            const auto target = locate(entry->value, path->segments());
            if (!target.value && !target.object) {
                r.set_result(std::error_code(io_server_errc::property_path_not_traversable));
                continue;
            }
            if (const auto e = assign(target, path->segments().back(), r.value); e != io_server_errc::success)
                r.set_result(std::error_code(e));
        }
        if (!writes.empty()) {
            sdk::write_result result{sdk::utility::data_view<const sdk::plc_identifier>(identifiers)};
            (void)source->write_sync(writes, result);
            const detail::identifier_index index(identifiers);
            const bool laid_out = index.matches(result);
            for (std::size_t i = begin; i < end; ++i) {
                auto& r = requests[i];
                if (!r.item) continue;
                const auto* e = detail::find_entry(result, laid_out, index, r.item->get_identifier());
                if (e && e->error.code() != 0) r.set_result(source->make_error(e->error));
            }
        }
        begin = end;
    }
}

void io_server::write_item_value(std::string_view alias, const sdk::io_value& value, sdk::guid writer,
                                 std::error_code& error) {
    auto item = get_item(alias, 2, error);
    if (!item) return;
    item->write(value, writer, error);
}

// ---------------------------------------------------------------- sources

std::shared_ptr<io_source> io_server::find_source(std::string_view name) const {
    std::lock_guard lock(sources_mutex_);
    const auto it = sources_.find(name);
    return it == sources_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<io_source>> io_server::list_sources() const {
    std::vector<std::shared_ptr<io_source>> out;
    std::lock_guard lock(sources_mutex_);
    out.reserve(sources_.size());
    for (const auto& [name, source] : sources_) out.push_back(source);
    return out;
}

bool io_server::add_source(std::shared_ptr<io_source> source) {
    if (!source) return false;
    std::lock_guard lock(sources_mutex_);
    return sources_.try_emplace(std::string(source->name()), source).second;
}

void io_server::insert_source(std::string_view name, std::shared_ptr<io_source> source) {
    std::lock_guard lock(sources_mutex_);
    sources_.try_emplace(std::string(name), std::move(source));
}

bool io_server::remove_source(std::string_view name) {
    std::shared_ptr<io_source> removed;  // released after the lock: its destructor calls the plug-in
    std::lock_guard lock(sources_mutex_);
    const auto it = sources_.find(name);
    if (it == sources_.end()) return false;
    removed = std::move(it->second);
    sources_.erase(it);
    return true;
}

std::shared_ptr<io_source> io_server::exchange_source(std::string_view name, std::shared_ptr<io_source> replacement) {
    std::lock_guard lock(sources_mutex_);
    const auto it = sources_.find(name);
    if (it == sources_.end()) return {};
    return std::exchange(it->second, std::move(replacement));
}

void io_server::remove_all_sources() {
    decltype(sources_) removed;
    {
        std::lock_guard lock(sources_mutex_);
        removed.swap(sources_);
    }
}

void io_server::remove_extension_sources(const sdk::interfaces::io_extension& extension) {
    std::vector<std::shared_ptr<io_source>> removed;
    std::lock_guard lock(sources_mutex_);
    for (auto it = sources_.begin(); it != sources_.end();) {
        if (it->second && it->second->extension().get() == &extension) {
            removed.push_back(std::move(it->second));
            it = sources_.erase(it);
        } else {
            ++it;
        }
    }
}

std::shared_ptr<io_source> io_server::make_source(std::string name, io_source::extension_ptr extension,
                                                  io_source::library_ptr library) {
    auto source =
        std::make_shared<io_source>(std::move(name), std::move(extension), log_, records_, nullptr, std::move(library));
    source->set_call_timeout(options_.call_timeout);
    return source;
}

// ---------------------------------------------------------------- registry

void io_server::add_subscriber(std::string_view alias, std::weak_ptr<subscriber> s) {
    std::lock_guard lock(subscription_mutex_);
    pending_subscribers_.emplace(std::string(alias), std::move(s));
}

void io_server::queue_subscriptions(const std::vector<std::pair<std::string, std::shared_ptr<subscriber>>>& entries) {
    {
        std::lock_guard lock(subscription_mutex_);
        for (const auto& [alias, s] : entries) pending_subscribers_.emplace(alias, s);
    }
    wake_worker();
}

void io_server::queue_unsubscribe(std::string_view alias, bool force) {
    std::lock_guard lock(subscription_mutex_);
    pending_unsubscriptions_.emplace_back(std::string(alias), force);
}

void io_server::wake_worker() {
    {
        std::lock_guard lock(worker_mutex_);
        worker_wake_.exchange(true);
    }
    worker_cv_.notify_all();
}

void io_server::start_worker() {
    worker_thread_ = std::thread([this] { worker_loop(); });
    std::string project;
    try {
        project = host()->name();
    } catch (...) {}
    lumo::utils::set_thread_name(worker_thread_.native_handle(), "[" + project + "] I/O server");
}

void io_server::stop_worker() {
    {
        std::lock_guard lock(worker_mutex_);
        worker_wake_.exchange(true);
        worker_stop_.exchange(true);
    }
    worker_cv_.notify_all();
    if (!worker_thread_.joinable()) return;
    if (worker_thread_.get_id() == std::this_thread::get_id())
        worker_thread_.detach();  // the last owner let go on the worker itself: it ends after this pass
    else
        worker_thread_.join();
}

void io_server::worker_loop() {
    while (!worker_stop_.load()) {
        try {
            process_subscriptions();
            process_unsubscriptions();
        } catch (const std::exception& e) {
            log_.logger->error("Unexpected exception caught.\n  function(): {}\n  what(): {}", "io_server::worker_loop",
                               e.what());
        } catch (...) {
            log_.logger->error("Unexpected exception caught.\n  function(): {}", "io_server::worker_loop");
        }
        std::unique_lock lock(worker_mutex_);
        const auto now = std::chrono::steady_clock::now();
        const auto step = std::chrono::milliseconds(500);
        const auto deadline = now > std::chrono::steady_clock::time_point::max() - step
                                  ? std::chrono::steady_clock::time_point::max()
                                  : now + step;
        worker_cv_.wait_until(lock, deadline, [this] { return worker_wake_.load(); });
        worker_wake_.store(false);
    }
}

namespace {

void attach(const std::shared_ptr<subscriber>& s, const std::shared_ptr<io_item>& item) {
    s->set_target(item);
    item->add_subscriber(s);
    // Values will not come for an item without a source or whose subscription failed: say so at once.
    if (!item->get_source() || item->subscription_failed()) s->update_status(subscription_status::failed);
}

}  // namespace

void io_server::process_subscriptions() {
    decltype(pending_subscribers_) pending;
    std::vector<std::shared_ptr<io_item>> list;
    {
        std::lock_guard lock(subscription_mutex_);
        pending.swap(pending_subscribers_);
        list.swap(waiting_items_);
    }
    // Items of failed groups whose source has connected since: try them again.
    for (auto it = failed_items_.begin(); it != failed_items_.end();) {
        const auto source = it->item->get_source();
        if (!source || find_item(it->item->get_alias()) != it->item) {
            it = failed_items_.erase(it);
        } else if (source->connected_generation() != it->generation) {
            it->item->set_subscription_failed(false);
            list.push_back(std::move(it->item));
            it = failed_items_.erase(it);
        } else {
            ++it;
        }
    }
    for (auto& [alias, weak] : pending) {
        const auto s = weak.lock();
        if (!s) continue;
        if (auto cached = find_item(alias)) {
            attach(s, cached);
            continue;
        }
        std::error_code ec;
        const auto access_changes = access_changes_.load();
        auto item = create_item_for_subscription(alias, ec);
        if (ec) {
            log_.logger->error("Failed to load item from database.\n  item_alias(): {}\n  error_code(): {}:{}", alias,
                               ec.category().name(), ec.value());
            s->notify_status_changed(subscription_status::failed);
            continue;
        }
        if (!item) {
            s->notify_status_changed(subscription_status::failed);
            log_.logger->error(
                "Failed to subscribe item.\n  item_alias(): {}\n  what(): No item found with the given alias.", alias);
            continue;
        }
        item = cache_item(item);
        // An access group changed while the item was made: it may hold the rights from before.
        if (access_changes_.load() != access_changes) follow_access_groups({item}, std::nullopt);
        list.push_back(item);
        attach(s, item);
    }
    for (auto& group : group_for_subscription(list)) {
        if (group.source->connectivity() != sdk::connectivity_state::connected) {
            requeue_waiting_items(group.items);
            continue;
        }
        const auto generation = group.source->connected_generation();
        if (const auto e = group.subscribe(); e.failed()) {
            log_group_failure(true, e.std_error() ? *e.std_error() : std::error_code(io_server_errc::unspecified),
                              group.interval, group.items);
            for (const auto& item : group.items) failed_items_.push_back({item, generation});
        }
    }
}

error_code io_server::subscription_group::subscribe() {
    const auto e = source->subscribe(items, interval);
    if (!e.failed()) return {};
    for (const auto& item : items) {
        item->set_subscription_failed(true);
        for (const auto& s : item->get_subscribers()) s->update_status(subscription_status::failed);
    }
    return std::error_code(io_server_errc::unspecified);
}

error_code io_server::unsubscription_group::unsubscribe() {
    const auto e = source->unsubscribe(items);
    if (!e.failed()) return {};
    for (const auto& item : items)
        for (const auto& s : item->get_subscribers()) s->update_status(subscription_status::failed);
    return std::error_code(io_server_errc::unspecified);
}

std::vector<io_server::subscription_group> io_server::group_for_subscription(
    const std::vector<std::shared_ptr<io_item>>& items) {
    std::vector<subscription_group> groups;
    for (const auto& item : items) {
        auto source = item->get_source();
        if (!source) continue;
        const auto interval = item->get_interval();
        auto it = std::find_if(groups.begin(), groups.end(), [&](const subscription_group& g) {
            return g.source == source && g.interval == interval;
        });
        if (it == groups.end()) {
            groups.push_back({std::move(source), interval, {}});
            it = groups.end() - 1;
        }
        it->items.push_back(item);
    }
    return groups;
}

std::vector<io_server::unsubscription_group> io_server::group_for_unsubscription(
    const std::vector<std::shared_ptr<io_item>>& items) {
    std::vector<unsubscription_group> groups;
    for (const auto& item : items) {
        auto source = item->get_source();
        if (!source) continue;
        auto it = std::find_if(groups.begin(), groups.end(),
                               [&](const unsubscription_group& g) { return g.source == source; });
        if (it == groups.end()) {
            groups.push_back({std::move(source), {}});
            it = groups.end() - 1;
        }
        it->items.push_back(item);
    }
    return groups;
}

void io_server::requeue_waiting_items(const std::vector<std::shared_ptr<io_item>>& items) {
    std::lock_guard lock(subscription_mutex_);
    for (const auto& item : items) {
        const auto at = std::lower_bound(waiting_items_.begin(), waiting_items_.end(), item,
                                         [](const auto& a, const auto& b) { return a.get() < b.get(); });
        if (at == waiting_items_.end() || *at != item) waiting_items_.insert(at, item);
    }
}

void io_server::remove_waiting_items(const std::vector<std::shared_ptr<io_item>>& items) {
    std::lock_guard lock(subscription_mutex_);
    for (const auto& item : items) {
        const auto at = std::lower_bound(waiting_items_.begin(), waiting_items_.end(), item,
                                         [](const auto& a, const auto& b) { return a.get() < b.get(); });
        if (at != waiting_items_.end() && *at == item) waiting_items_.erase(at);
    }
}

std::vector<std::pair<std::shared_ptr<io_item>, bool>> io_server::find_cached_items(
    const std::vector<std::pair<std::string, bool>>& requests) const {
    std::vector<std::pair<std::shared_ptr<io_item>, bool>> out;
    std::lock_guard lock(items_mutex_);
    for (const auto& [alias, force] : requests)
        if (const auto it = items_.find(alias); it != items_.end()) out.emplace_back(it->second, force);
    return out;
}

void io_server::process_unsubscriptions() {
    std::vector<std::pair<std::string, bool>> requests;
    {
        std::lock_guard lock(subscription_mutex_);
        requests.swap(pending_unsubscriptions_);
    }
    if (requests.empty()) return;
    // One request per alias and pass; a forced one wins over a plain one.
    std::stable_sort(requests.begin(), requests.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first < b.first : a.second > b.second;
    });
    requests.erase(
        std::unique(requests.begin(), requests.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
        requests.end());
    std::vector<std::shared_ptr<io_item>> evicted;
    for (auto& [item, force] : find_cached_items(requests)) {
        if (!item->get_subscribers().empty() && !force) continue;
        unsubscribe_item(*item);
        evicted.push_back(std::move(item));
    }
    if (evicted.empty()) return;
    remove_waiting_items(evicted);
    std::erase_if(failed_items_, [&](const failed_item& f) {
        return std::find(evicted.begin(), evicted.end(), f.item) != evicted.end();
    });
    for (auto& group : group_for_unsubscription(evicted)) {
        if (const auto e = group.unsubscribe(); e.failed()) log_group_failure(false, *e.std_error(), 0, group.items);
    }
}

void io_server::log_group_failure(bool subscribing, const std::error_code& code, std::int64_t interval,
                                  const std::vector<std::shared_ptr<io_item>>& items) const {
    std::string text = subscribing ? "Failed to subscribe item group.\n" : "Failed to unsubscribe item group.\n";
    fmt::format_to(std::back_inserter(text), "  error_code(): {}:{}:{}\n", code.category().name(), code.value(),
                   code.message());
    if (subscribing) fmt::format_to(std::back_inserter(text), "  interval(): {} ms\n", interval);
    text += "  items():\n";
    for (const auto& item : items) {
        const auto id = item->get_identifier();
        fmt::format_to(std::back_inserter(text), "    {}  <=  {};ns={}\n", item->get_alias(), id.node(), id.ns());
    }
    log_.logger->error("{}", text);
}

}  // namespace lumo::kivo
