#include <lumo/kivo/io_commands/client_io.hpp>

#include <algorithm>
#include <optional>
#include <span>
#include <utility>

#include <lumo/kivo/api/command.hpp>
#include <lumo/kivo/authentication/authentication_manager.hpp>
#include <lumo/kivo/io_access/access_rights.hpp>
#include <lumo/kivo/io_server/method_caller.hpp>
#include <lumo/kivo/project/project.hpp>
#include <lumo/kivo/project_files/sdk_values.hpp>
#include <lumo/utils/serialization/io_value.hpp>

namespace lumo::kivo {

namespace sdk = iosdk::v2;

namespace {

constexpr std::uint32_t read_bit = 1;
constexpr std::uint32_t write_bit = 2;

// The coarse name of a basic type as clients see it.
const char* value_type_name(std::uint32_t basic) {
    switch (basic) {
        case sdk::io_data_type::boolean:
            return "bool";
        case sdk::io_data_type::u8:
        case sdk::io_data_type::u16:
        case sdk::io_data_type::u32:
        case sdk::io_data_type::u64:
            return "uint";
        case sdk::io_data_type::i8:
        case sdk::io_data_type::i16:
        case sdk::io_data_type::i32:
        case sdk::io_data_type::i64:
            return "int";
        case sdk::io_data_type::float_:
        case sdk::io_data_type::double_:
            return "double";
        case sdk::io_data_type::string:
            return "string";
        default:
            return "undefined";
    }
}

lumo::json access_names(std::uint32_t bits) {
    static constexpr const char* names[] = {"read", "write", "lock", "supervisor"};
    lumo::json out = lumo::json::array();
    for (std::uint32_t i = 0; i < 4; ++i)
        if (bits & (1u << i)) out.push_back(names[i]);
    return out;
}

lumo::json value_json(const sdk::io_value& v) {
    lumo::json j;
    sdk::to_json(j, v);
    return j;
}

lumo::json data_type_json(const sdk::io_data_type& type) {
    lumo::json j;
    config::value_io<sdk::io_data_type>::write(j, type);
    return j;
}

lumo::json limit_pair(const sdk::io_value& min, const sdk::io_value& max) {
    return lumo::json{{"max", value_json(max)}, {"min", value_json(min)}};
}

std::string dump(const lumo::json& j) { return j.dump(-1, ' ', false, lumo::json::error_handler_t::replace); }

class client_method_caller final : public method_caller {
public:
    client_method_caller(std::shared_ptr<Project> project, user_info user)
        : project_(std::move(project)), user_(std::move(user)) {}
    access_right_set access_rights(const item_access_right_list& rights,
                                   std::optional<std::string_view> role) const override {
        return access_right_set(user_access_rights(*project_, user_, rights, role));
    }
    records::caller_identity identity() const override {
        records::caller_identity id;
        if (user_.is_authenticated()) id.user = user_.username;
        return id;
    }

private:
    std::shared_ptr<Project> project_;
    user_info user_;
};

}  // namespace

namespace {

std::vector<std::string> group_names(const user_info& user) {
    std::vector<std::string> groups;
    groups.reserve(user.groups.size());
    for (const auto& g : user.groups) groups.push_back(g.name);
    return groups;
}

// The rights from the user record alone (no authentication manager).
std::uint32_t record_access_rights(const user_info& user, std::span<const std::string> groups,
                                   const item_access_right_list& rights, std::optional<std::string_view> role) {
    std::optional<std::uint32_t> role_access;
    if (role) role_access = user.roles.get(*role).bits();
    const access_subject subject{groups, user.is_authenticated(), false};
    return static_cast<std::uint32_t>(get_access_rights(subject, rights, role_access));
}

// What a client may do with the item from the rights the list grants.
std::uint32_t narrowed_to_item(std::uint32_t bits, const io_item& item) {
    bits &= ~0x20u;
    if (!item.is_writable()) bits &= ~(write_bit | 0x20u);
    return bits;
}

}  // namespace

std::uint32_t user_access_rights(const Project& project, const user_info& user, const item_access_right_list& rights,
                                 std::optional<std::string_view> role) {
    if (const auto* auth = project.auth_manager())
        return static_cast<std::uint32_t>(auth->get_access_rights(user, rights, role));
    return record_access_rights(user, group_names(user), rights, role);
}

std::uint32_t item_access(const client_context& client, const Project& project, const io_item& item) {
    const auto group = item.get_access_group();
    const std::optional<std::string_view> role = group ? std::optional<std::string_view>(*group) : std::nullopt;
    return narrowed_to_item(user_access_rights(project, client.get_user(), item.get_access_rights(), role), item);
}

user_item_access::user_item_access(const Project& project, user_info user)
    : project_(&project), user_(std::move(user)) {
    if (!project.auth_manager()) groups_ = group_names(user_);
}

std::uint32_t user_item_access::operator()(const io_item& item) const {
    const auto group = item.get_access_group();
    const std::optional<std::string_view> role = group ? std::optional<std::string_view>(*group) : std::nullopt;
    static const item_access_right_list no_rights;
    const auto shared = item.shared_access_rights();
    const auto& rights = shared ? *shared : no_rights;
    if (project_->auth_manager()) return narrowed_to_item(user_access_rights(*project_, user_, rights, role), item);
    if (shared) {
        for (const auto& k : known_)
            if (k.list == shared && k.group == group) return narrowed_to_item(k.bits, item);
    }
    const auto bits = record_access_rights(user_, groups_, rights, role);
    if (shared && known_.size() < max_known) known_.push_back({shared, group, bits});
    return narrowed_to_item(bits, item);
}

std::string item_info_frame(const io_item& item, std::uint32_t access) {
    const auto value = item.get_value();
    lumo::json data = lumo::json::object();
    data["item_alias"] = item.get_alias();
    data["value_type"] = value_type_name(value.value().type().type);
    data["data_type"] = data_type_json(value.value().type());
    data["access"] = access_names(access);
    const auto digits = item.get_number_of_decimals();
    data["digits"] = digits ? lumo::json(*digits) : lumo::json(-1);
    const auto unit = item.get_unit();
    data["unit"] = unit ? lumo::json(*unit) : lumo::json(nullptr);
    const auto label = item.get_label();
    data["label"] = label ? lumo::json(*label) : lumo::json(nullptr);
    data["discrete"] = item.is_discrete();
    if (access & (read_bit | write_bit)) {
        data["min"] = value_json(item.get_min().value());
        data["max"] = value_json(item.get_max().value());
        data["step"] = value_json(item.get_step().value());
        data["prewarn"] = item.has_prewarn_limits()
                              ? limit_pair(item.get_prewarn_min().value(), item.get_prewarn_max().value())
                              : lumo::json(nullptr);
        data["warn"] = item.has_warn_limits() ? limit_pair(item.get_warn_min().value(), item.get_warn_max().value())
                                              : lumo::json(nullptr);
        data["tolerances"] = limit_pair(item.get_tolerance_lower().value(), item.get_tolerance_upper().value());
    } else {
        for (const char* key : {"min", "max", "step", "prewarn", "warn"}) data[key] = nullptr;
        data["tolerances"] = limit_pair({}, {});
    }
    return dump(lumo::json{{"cmd", "item.info"}, {"data", std::move(data)}});
}

std::string cleared_item_info_frame(std::string_view alias, bool failed) {
    lumo::json data = lumo::json::object();
    for (const char* key : {"value_type", "data_type", "digits", "unit", "label", "discrete", "min", "max", "step",
                            "warn", "prewarn", "tolerances"})
        data[key] = nullptr;
    data["item_alias"] = alias;
    data["access"] = lumo::json::array();
    if (failed) {
        data["value_type"] = "error";
        data["data_type"] = data_type_json(sdk::io_data_type{});
    }
    return dump(lumo::json{{"cmd", "item.info"}, {"data", std::move(data)}});
}

// ------------------------------------------------------------------ subscription handler

class client_io::subscription_handler final : public subscriber {
public:
    subscription_handler(std::string alias, std::weak_ptr<client_io> owner)
        : alias_(std::move(alias)), owner_(std::move(owner)) {}

    const std::string& alias() const noexcept { return alias_; }

    // Rights anew, "item.info", and the current value again with the next "io.values".
    void refresh() {
        const auto owner = owner_.lock();
        if (!owner) return;
        const auto item = target();
        if (!item) {
            close(*owner, true);
            return;
        }
        update_access(*owner, *item);
        auto frame = item_info_frame(*item, access_.load());
        // The item's value is read before taking this handler's lock: the delivering thread holds the item's
        // value lock while it calls into the handler.
        std::optional<sdk::io_data_value> value;
        if (access_.load() & read_bit) value = item->get_value();
        std::lock_guard lock(mutex_);
        if (closed_) return;
        // Without the read right a value queued before is not sent either.
        if (!value) owner->forget(alias_);
        owner->send(std::move(frame));
        if (value) {
            last_value_ = value->value();
            owner->mark(alias_, last_value_);
        }
    }

protected:
    void on_status_changed(subscription_status status) override {
        const auto owner = owner_.lock();
        if (!owner) return;
        switch (status) {
            case subscription_status::active: {
                {
                    std::lock_guard lock(mutex_);
                    last_value_ = sdk::io_value();
                }
                if (const auto item = target()) {
                    update_access(*owner, *item);
                    send_info(*owner, *item);
                }
                break;
            }
            case subscription_status::terminated:
            case subscription_status::failed:
                close(*owner, status == subscription_status::failed);
                break;
            case subscription_status::gone: {
                access_.fetch_and(~(read_bit | write_bit));
                if (const auto item = target())
                    send_info(*owner, *item);
                else
                    close(*owner, true);
                break;
            }
            default:
                break;
        }
    }

    void on_item_changed(std::int32_t reason) override {
        if (reason != 0) return;
        const auto owner = owner_.lock();
        const auto item = target();
        if (!owner || !item) return;
        const auto before = access_.load();
        update_access(*owner, *item);
        // The item's rights changed (its access group did): as after a refresh, a client that may read now gets
        // the current value at once, and one that may not gets nothing more.
        if (access_.load() != before) {
            refresh();
            return;
        }
        send_info(*owner, *item);
    }

    void on_value_changed(const sdk::io_data_value& value, sdk::guid) override {
        const auto owner = owner_.lock();
        const auto item = target();
        if (!owner || !item) return;
        const auto basic = value.value().type().type;
        if (data_type_.exchange(basic) != basic) send_info(*owner, *item);
        // Checked under the lock: a refresh that takes the read right away drops queued values under it too.
        std::lock_guard lock(mutex_);
        if (!(access_.load() & read_bit)) return;
        if (closed_ || value.value() == last_value_) return;
        last_value_ = value.value();
        owner->mark(alias_, last_value_);
    }

private:
    void update_access(client_io& owner, const io_item& item) {
        const auto client = owner.client();
        const auto project = owner.project();
        access_.store(client && project ? item_access(*client, *project, item) : 0u);
    }

    void send_info(client_io& owner, const io_item& item) {
        auto frame = item_info_frame(item, access_.load());
        data_type_.store(item.get_value().value().type().type);
        std::lock_guard lock(mutex_);
        if (!closed_) owner.send(std::move(frame));
    }

    // One closing "item.info" per subscription: a status 2 after a failure (the handle's release) says nothing new.
    void close(client_io& owner, bool failed) {
        {
            std::lock_guard lock(mutex_);
            if (closed_) return;
            closed_ = true;
            access_.store(0);
            owner.send_closing(alias_, failed);
        }
        owner.remove(alias_, this);
    }

    const std::string alias_;
    const std::weak_ptr<client_io> owner_;
    std::atomic<std::uint32_t> access_{0};
    std::atomic<std::uint32_t> data_type_{0};
    // Values arrive from plug-in, simulation and worker threads: the last value sent and the end are guarded.
    std::mutex mutex_;
    sdk::io_value last_value_;
    bool closed_ = false;
};

// ------------------------------------------------------------------ client_io

std::shared_ptr<client_io> client_io::of(client_context& client) {
    static const char key = 0;
    return std::static_pointer_cast<client_io>(client.attachment(
        &key, [&client]() -> std::shared_ptr<void> { return std::make_shared<client_io>(client.weak_from_this()); }));
}

client_io::~client_io() {
    // Released here, the handles tell their handlers, whose owner is gone by now: nothing is sent.
    utils::string_key_map<item_subscription> handles;
    {
        std::lock_guard lock(subscriptions_mutex_);
        handles.swap(subscriptions_);
    }
}

bool client_io::subscribe(const std::shared_ptr<Project>& project, const std::vector<std::string>& aliases) {
    const auto c = client();
    if (!project || !c || !c->project()) return false;
    std::vector<std::string_view> sorted(aliases.begin(), aliases.end());
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    std::vector<item_subscription> replaced;
    {
        std::lock_guard lock(subscriptions_mutex_);
        project_ = project;
        std::vector<std::pair<std::string, std::shared_ptr<subscriber>>> requests;
        for (const auto alias : sorted) {
            if (subscriptions_.find(alias) != subscriptions_.end()) continue;
            requests.emplace_back(std::string(alias),
                                  std::make_shared<subscription_handler>(std::string(alias), weak_from_this()));
        }
        if (requests.empty()) return true;
        auto handles = project->subscribe_items(std::move(requests));
        for (auto& handle : handles) {
            auto [it, inserted] = subscriptions_.try_emplace(std::string(handle.item_name()));
            if (!inserted) replaced.push_back(std::move(it->second));
            it->second = std::move(handle);
        }
    }
    return true;
}

bool client_io::unsubscribe(const std::vector<std::string>& aliases) {
    const auto c = client();
    if (!c || !c->project()) return false;
    std::vector<item_subscription> removed;
    {
        std::lock_guard lock(subscriptions_mutex_);
        for (const auto& alias : aliases) {
            const auto it = subscriptions_.find(std::string_view(alias));
            if (it == subscriptions_.end()) continue;
            removed.push_back(std::move(it->second));
            subscriptions_.erase(it);
        }
    }
    // Each release sends its closing "item.info" from here, after the lock is gone.
    for (auto& handle : removed) handle.reset();
    return true;
}

void client_io::remove(std::string_view alias, const subscription_handler* handler) {
    item_subscription removed;
    {
        std::lock_guard lock(subscriptions_mutex_);
        const auto it = subscriptions_.find(alias);
        if (it == subscriptions_.end() || it->second.get_subscriber().get() != handler) return;
        removed = std::move(it->second);
        subscriptions_.erase(it);
    }
}

bool client_io::refresh_subscription(std::string_view alias) {
    std::shared_ptr<subscriber> handler;
    {
        std::lock_guard lock(subscriptions_mutex_);
        const auto it = subscriptions_.find(alias);
        if (it == subscriptions_.end()) return false;
        handler = it->second.get_subscriber();
    }
    if (handler) static_cast<subscription_handler&>(*handler).refresh();
    return true;
}

void client_io::refresh_subscription_access() {
    std::vector<std::shared_ptr<subscriber>> handlers;
    {
        std::lock_guard lock(subscriptions_mutex_);
        handlers.reserve(subscriptions_.size());
        for (const auto& [alias, handle] : subscriptions_) handlers.push_back(handle.get_subscriber());
    }
    for (const auto& h : handlers)
        if (h) static_cast<subscription_handler&>(*h).refresh();
}

std::size_t client_io::subscription_count() const {
    std::lock_guard lock(subscriptions_mutex_);
    return subscriptions_.size();
}

void client_io::send(std::string frame) {
    const auto c = client();
    if (!c) return;
    std::lock_guard lock(notify_mutex_);
    c->get_connection().send(std::move(frame));
}

void client_io::send_closing(std::string_view alias, bool failed) {
    const auto c = client();
    if (!c) return;
    auto frame = cleared_item_info_frame(alias, failed);
    std::lock_guard lock(notify_mutex_);
    std::erase_if(pending_, [&](const auto& p) { return p.first == alias; });
    c->get_connection().send(std::move(frame));
}

void client_io::forget(std::string_view alias) {
    std::lock_guard lock(notify_mutex_);
    std::erase_if(pending_, [&](const auto& p) { return p.first == alias; });
}

void client_io::mark(std::string_view alias, const sdk::io_value& value) {
    const auto c = client();
    if (!c) return;
    bool schedule = false;
    {
        std::lock_guard lock(notify_mutex_);
        const auto it = std::find_if(pending_.begin(), pending_.end(), [&](const auto& p) { return p.first == alias; });
        if (it != pending_.end())
            it->second = value;
        else
            pending_.emplace_back(std::string(alias), value);
        if (!flush_scheduled_) schedule = flush_scheduled_ = true;
    }
    // While the client keeps up this runs at once; under load the values gather until the writer has room.
    if (schedule)
        c->call_when_ready([weak = weak_from_this()] {
            if (const auto self = weak.lock()) self->flush();
        });
}

void client_io::flush() {
    const auto c = client();
    std::lock_guard lock(notify_mutex_);
    flush_scheduled_ = false;
    if (pending_.empty() || !c) {
        pending_.clear();
        return;
    }
    std::string frame = R"({"cmd":"io.values","data":{)";
    bool first = true;
    std::sort(pending_.begin(), pending_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [alias, value] : pending_) {
        if (!first) frame += ',';
        first = false;
        frame += dump(lumo::json(alias));
        frame += ':';
        frame += dump(value_json(value));
    }
    frame += "}}";
    pending_.clear();
    c->get_connection().send(std::move(frame));
}

void client_io::call_io_method(std::string_view name, const sdk::io_value& parameters, std::uint64_t request_id,
                               const std::shared_ptr<Project>& project, error_code& error) {
    if (!project) {
        error = std::make_error_code(std::errc::invalid_argument);
        return;
    }
    const auto c = client();
    if (!c) throw std::bad_weak_ptr();
    auto caller = std::make_shared<client_method_caller>(project, c->get_user());
    std::weak_ptr<client_context> weak = c;
    io_source::method_done done = [request_id, weak](const sdk::io_value& result, const sdk::io_error& outcome) {
        const auto target = weak.lock();
        if (!target) return;
        lumo::json frame = lumo::json::object();
        frame["cmd"] = "io.method";
        frame["data"] = value_json(result);
        frame["error"] = api::to_json(error_code(outcome));
        frame["fragmented"] = false;
        frame["id"] = request_id;
        target->get_connection().send(dump(frame));
    };
    project->io_server()->call_method(name, parameters, std::move(done), caller, error);
}

}  // namespace lumo::kivo
