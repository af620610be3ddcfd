#include <lumo/kivo/simulation/var_server.hpp>

#include <algorithm>
#include <chrono>
#include <string>
#include <unordered_set>

#include <spdlog/logger.h>

#include <lumo/kivo/sdk_format/iosdk_formatters.hpp>
#include <lumo/utils/fs/platform.hpp>

namespace lumo::kivo {

namespace v2 = iosdk::v2;
using v2::io_error;

// --- error codes ------------------------------------------------------------------------------------------------

namespace {

class var_server_category_type final : public std::error_category {
public:
    const char* name() const noexcept override { return "lumo:kivo:var_server"; }
    std::string message(int value) const override {
        switch (static_cast<var_server_errc>(value)) {
            case var_server_errc::no_error:
                return "no error";
            case var_server_errc::item_not_found:
                return "item not found";
            case var_server_errc::type_error:
                return "type error";
            case var_server_errc::logic_error:
                return "logic error";
            case var_server_errc::invalid_simulation_function:
                return "invalid simulation function";
            case var_server_errc::unsupported:
                return "unsupported";
            case var_server_errc::invalid_parameter:
                return "invalid parameter";
            case var_server_errc::already_running:
                return "already running";
            case var_server_errc::invalid_identifier:
                return "invalid identifier";
            case var_server_errc::no_persistent_value:
                return "no persistent value";
            case var_server_errc::internal_error:
                return "internal error";
        }
        return "(no error text)";
    }
};

io_error sdk_error(var_server_errc e) noexcept { return v2::make_std_io_error(e); }

int compare_parts(const v2::plc_identifier::part& a, const v2::plc_identifier::part& b) noexcept {
    if (a.kind() != b.kind()) return a.kind() < b.kind() ? -1 : 1;
    if (a.is_text()) {
        const int c = a.text_value().view().compare(b.text_value().view());
        return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    if (a.is_number()) return a.number_value() < b.number_value() ? -1 : (a.number_value() > b.number_value() ? 1 : 0);
    return 0;
}

std::size_t hash_part(const v2::plc_identifier::part& p) noexcept {
    if (p.is_text()) return std::hash<std::string_view>{}(p.text_value().view());
    if (p.is_number()) return std::hash<std::uint64_t>{}(p.number_value());
    return 0x9e3779b9u;
}

constexpr std::size_t prefetch_distance = 8;

// Asks for the cache lines of an object (and of the shared pointer's counts just before it) ahead of use.
void prefetch_object(const void* p, std::size_t size) noexcept {
    const char* start = static_cast<const char*>(p) - 16;
    for (std::size_t offset = 0; offset < size + 16; offset += 64) __builtin_prefetch(start + offset);
}

template <std::size_t I>
void copy_alternative(v2::io_value& target, const v2::io_value& source) noexcept {
    target.get_unchecked<I>() = source.get_unchecked<I>();
}

// A scalar copied over a scalar of the same alternative and type in place, bit for bit; false when the two are
// not such a pair (the caller copies the generic way).
bool copy_same_scalar(v2::io_value& target, const v2::io_value& source) noexcept {
    if (target.index() != source.index() || !(target.type() == source.type())) return false;
    switch (source.index()) {
        case 1:
            copy_alternative<1>(target, source);
            return true;
        case 2:
            copy_alternative<2>(target, source);
            return true;
        case 3:
            copy_alternative<3>(target, source);
            return true;
        case 4:
            copy_alternative<4>(target, source);
            return true;
        case 6:
            copy_alternative<6>(target, source);
            return true;
        case 7:
            copy_alternative<7>(target, source);
            return true;
        case 8:
            copy_alternative<8>(target, source);
            return true;
        case 9:
            copy_alternative<9>(target, source);
            return true;
        case 11:
            copy_alternative<11>(target, source);
            return true;
        case 12:
            copy_alternative<12>(target, source);
            return true;
        case 13:
            copy_alternative<13>(target, source);
            return true;
        default:
            return false;
    }
}

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) noexcept {
    std::int64_t r;
    if (__builtin_sub_overflow(a, b, &r)) return b > 0 ? INT64_MIN : INT64_MAX;
    return r;
}

}  // namespace

const std::error_category& var_server_error_category() noexcept {
    static const var_server_category_type category;
    return category;
}

std::error_code make_error_code(var_server_errc e) noexcept {
    return {static_cast<int>(e), var_server_error_category()};
}

std::size_t plc_identifier_hash::operator()(const v2::plc_identifier& id) const noexcept {
    const std::size_t h = hash_part(id.ns());
    return h ^ (hash_part(id.node()) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2));
}

bool plc_identifier_less::operator()(const v2::plc_identifier& a, const v2::plc_identifier& b) const noexcept {
    if (const int ns = compare_parts(a.ns(), b.ns()); ns != 0) return ns < 0;
    return compare_parts(a.node(), b.node()) < 0;
}

// --- connectivity -----------------------------------------------------------------------------------------------

void connectivity_notifier::add_observer(observer* o) {
    if (o == nullptr) return;
    std::lock_guard lock(observers_mutex_);
    if (std::find(observers_.begin(), observers_.end(), o) == observers_.end()) observers_.push_back(o);
}

void connectivity_notifier::remove_observer(observer* o) {
    std::lock_guard lock(observers_mutex_);
    std::erase(observers_, o);
}

void connectivity_notifier::set_state(v2::connectivity_state state) {
    {
        std::lock_guard lock(queue_mutex_);
        queue_.push_back(state);
        if (delivering_) return;
        delivering_ = true;
    }
    std::vector<observer*> snapshot;
    for (;;) {
        v2::connectivity_state next;
        {
            std::lock_guard lock(queue_mutex_);
            if (queue_.empty()) {
                delivering_ = false;
                return;
            }
            next = queue_.front();
            queue_.pop_front();
        }
        std::lock_guard lock(observers_mutex_);
        snapshot = observers_;
        for (observer* o : snapshot) {
            // An observer that an earlier one removed during this delivery is not called any more.
            if (std::find(observers_.begin(), observers_.end(), o) == observers_.end()) continue;
            try {
                o->state_changed(next);
            } catch (...) {
                // An observer's failure must not stop the others from hearing the state.
            }
        }
    }
}

// --- variables --------------------------------------------------------------------------------------------------

varSimItem::varSimItem(VarServer* owner, v2::plc_identifier identifier, bool persistent, v2::io_value start,
                       std::int64_t interval, std::unique_ptr<varFunction> function)
    : interval_(interval),
      function_(std::move(function)),
      data_value_(start, v2::io_timestamp::now(), v2::io_data_value::value_quality::good),
      persistent_(persistent),
      locks_(owner != nullptr ? owner->locks() : nullptr),
      owner_(owner),
      data_type_(start.type()),
      identifier_(std::move(identifier)),
      configured_value_(start) {
    if (!locks_) locks_ = std::make_shared<variable_locks>();
    lock_index_ = locks_->next_index();
    mutex_ = &locks_->mutexes[lock_index_];
}

v2::io_data_value varSimItem::read() const {
    std::lock_guard lock(mutex());
    return data_value_;
}

void varSimItem::read_into(v2::io_data_value& out) const {
    std::lock_guard lock(mutex());
    auto& target = const_cast<v2::io_value&>(out.value());
    if (!copy_same_scalar(target, data_value_.value())) target = data_value_.value();
    out.timestamp(data_value_.timestamp());
    out.quality(data_value_.quality());
}

std::error_code varSimItem::set_value(const v2::io_value& value) {
    std::lock_guard persist_lock(persist_mutex_);
    std::error_code result;
    {
        std::lock_guard lock(mutex());
        data_value_.value(value, v2::io_timestamp::now(), v2::io_data_value::value_quality::good);
        if (function_) {
            try {
                function_->on_value_written(value);
            } catch (const std::exception& e) {
                result = var_server_errc::internal_error;
                owner_->logger->error(
                    "Simulation function rejected a written value.\n  variable(): {}\n  value(): {}\n  what(): {}",
                    identifier_, value, e.what());
            }
            if (interval_ > 0) remaining_ = interval_;
        }
    }
    if (persistent_) {
        try {
            owner_->persist_value(identifier_, value);
        } catch (const std::exception& e) {
            owner_->logger->warn(
                "Failed to persist value for simulation item.\n  variable(): {}\n  value(): {}\n  what(): {}",
                identifier_, value, e.what());
        }
    }
    return result;
}

std::int64_t varSimItem::tick(std::int64_t elapsed, v2::io_timestamp now) {
    if (interval_ <= 0) return VarServer::no_due_time;
    std::lock_guard lock(mutex());
    return tick_locked(elapsed, now);
}

std::int64_t varSimItem::tick_locked(std::int64_t elapsed, v2::io_timestamp now) {
    if (interval_ <= 0) return VarServer::no_due_time;
    remaining_ = saturating_sub(remaining_, elapsed);
    if (remaining_ > 0) return remaining_;
    int updates = 0;
    do {
        update_locked(now);
        remaining_ += interval_;
    } while (remaining_ <= 0 && ++updates < max_catch_up);
    if (remaining_ <= 0) remaining_ = interval_ + remaining_ % interval_;
    return remaining_;
}

void varSimItem::update(v2::io_timestamp now) {
    if (!function_) return;
    std::lock_guard lock(mutex());
    update_locked(now);
}

void varSimItem::update_locked(v2::io_timestamp now) {
    if (!function_) return;
    try {
        // The value is this variable's own (only read under its lock), so the function may step it in place.
        auto& current = const_cast<v2::io_value&>(data_value_.value());
        const int changed = function_->advance(current);
        if (function_->step_failed_) function_->step_failed_ = false;
        if (changed != 0) {
            data_value_.timestamp(now);
            data_value_.quality(v2::io_data_value::value_quality::good);
        }
    } catch (const std::exception& e) {
        if (!function_->step_failed_) {
            function_->step_failed_ = true;
            owner_->logger->error("Simulation function failed; the value is kept.\n  variable(): {}\n  what(): {}",
                                  identifier_, e.what());
        }
    } catch (...) {
        if (!function_->step_failed_) {
            function_->step_failed_ = true;
            owner_->logger->error("Simulation function failed; the value is kept.\n  variable(): {}", identifier_);
        }
    }
}

// --- subscriptions ----------------------------------------------------------------------------------------------

VarServer::var_item_updater::var_item_updater(std::shared_ptr<varSimItem> subscribed,
                                              v2::interfaces::io_variable_callback* subscriber, std::int64_t every)
    : interval(every),
      callback(v2::interfaces::object_ptr<v2::interfaces::io_variable_callback>::share(subscriber)),
      item(std::move(subscribed)) {}

std::int64_t VarServer::var_item_updater::tick(std::int64_t elapsed) {
    std::shared_ptr<varSimItem> subscribed;
    {
        std::lock_guard lock(mutex);
        subscribed = item;
    }
    if (!subscribed) return dead;
    v2::io_data_value scratch;
    return deliver(elapsed, *subscribed, scratch);
}

std::int64_t VarServer::var_item_updater::deliver(std::int64_t elapsed, const varSimItem& subscribed,
                                                  v2::io_data_value& scratch) {
    const std::int64_t due = deliver_step(remaining, interval, *callback, subscribed, elapsed, scratch);
    if (due != dead && initial_pending.load(std::memory_order_relaxed))
        initial_pending.store(false, std::memory_order_relaxed);
    return due;
}

std::int64_t VarServer::deliver_step(std::int64_t& remaining, std::int64_t interval,
                                     v2::interfaces::io_variable_callback& callback, const varSimItem& subscribed,
                                     std::int64_t elapsed, v2::io_data_value& scratch) {
    bool due = false;
    if (interval == 0) {
        due = true;
        remaining = std::max<std::int64_t>(1, subscribed.interval() / 2);
    } else {
        remaining = saturating_sub(remaining, elapsed);
        if (remaining <= 0) {
            remaining = interval;
            due = true;
        }
    }
    if (due) {
        try {
            subscribed.read_into(scratch);
            const io_error error = callback.update(scratch);
            if (error.code() != 0) return dead;
        } catch (...) {
            return dead;
        }
    }
    return remaining;
}

// --- construction -----------------------------------------------------------------------------------------------

namespace {

constexpr std::string_view select_value_sql =
    "SELECT [value] FROM [PersistentValues] WHERE [name] = ?1 AND ([namespace] = ?2 OR ([namespace] IS NULL AND ?2 "
    "IS NULL))";
constexpr std::string_view upsert_sql =
    "\nINSERT INTO [PersistentValues] ([name], [namespace], [value]) VALUES (?1, ?2, ?3)\nON CONFLICT DO UPDATE SET "
    "[value] = ?3\n";

manager_with_logger child_logger(const std::shared_ptr<simulation_environment>& project) {
    if (!project) throw std::invalid_argument("The simulation source needs its project");
    return make_child_logger_with_context(project->logger(), "VarServer");
}

}  // namespace

VarServer::VarServer(std::shared_ptr<simulation_environment> project, std::shared_ptr<sqlite3pp::database> database,
                     var_server_options options)
    : manager_with_logger(child_logger(project)), project_(std::move(project)), database_(std::move(database)) {
    if (!database_ || !database_->is_open()) throw std::invalid_argument("The simulation source needs its database");
    select_value_statement_ = sqlite3pp::cached_statement(database_->prepare(select_value_sql));
    upsert_statement_ = sqlite3pp::cached_statement(database_->prepare(upsert_sql));
    connectivity_.set_state(v2::connectivity_state::connecting);
    if (options.start_update_thread) {
        thread_control_ = std::make_shared<thread_control>();
        update_thread_ = std::thread(&VarServer::update_loop, this, thread_control_);
        utils::set_thread_name(update_thread_.native_handle(), "[" + project_->name() + "] VarServer");
    }
}

VarServer::~VarServer() {
    stop_update_thread();
    std::lock_guard lock(thread_mutex_);
    if (update_thread_.joinable()) {
        // Released on the update thread itself (its event work stopped the project): it cannot join itself, so
        // it is told to leave without touching this object again.
        thread_control_->released_on_thread = true;
        update_thread_.detach();
    }
}

// --- identity and configuration ---------------------------------------------------------------------------------

v2::io_version VarServer::version() { return v2::io_version(2, 0, 0, 0); }
v2::utility::string VarServer::internal_name() { return v2::utility::string("VarServer"); }
v2::utility::string VarServer::display_name() { return v2::utility::string("Internal Simulation Server"); }
v2::utility::string VarServer::description() {
    return v2::utility::string(
        "Internal I/O source providing simulated values used for prototyping HMIs without a PLC being present.");
}
v2::utility::enum_bitset<v2::io_features> VarServer::features() {
    return {v2::io_features::subscribe, v2::io_features::read_sync, v2::io_features::read_async,
            v2::io_features::write_sync, v2::io_features::write_async};
}
v2::config::config_template VarServer::configuration_template() { return {}; }

v2::config::verification_result VarServer::verify_configuration(const v2::config::store& configuration) {
    v2::config::verification_result result;
    const auto keys = configuration.keys();
    if (!keys.empty()) {
        v2::config::verification_result::issue_type issue;
        issue.severity = v2::config::verification_result::severity_type::warning;
        issue.message = v2::utility::string("VarServer does not have a configuration");
        v2::utility::array<v2::utility::string> names(keys.size());
        for (std::uint64_t i = 0; i < keys.size(); ++i) names[i] = v2::utility::string(keys[i]);
        issue.option_keys = std::move(names);
        result.add_issue(std::move(issue));
    }
    return result;
}

v2::config::option_issue VarServer::verify_option(v2::utility::string_view, const v2::io_value&) {
    v2::config::option_issue issue;
    issue.severity = v2::config::verification_result::severity_type::warning;
    issue.message = v2::utility::string("Option doesn't exist");
    return issue;
}

v2::utility::array<v2::config::certificate_slot> VarServer::certificate_slots() { return {}; }
io_error VarServer::init(const v2::config::store&) { return {}; }

io_error VarServer::start_connecting(v2::interfaces::io_connection_observer* observer) {
    if (observer != nullptr) add_connectivity_observer(observer);
    return connect();
}
void VarServer::add_connectivity_observer(v2::interfaces::io_connection_observer* observer) {
    connectivity_.add_observer(observer);
}
void VarServer::remove_connectivity_observer(v2::interfaces::io_connection_observer* observer) {
    connectivity_.remove_observer(observer);
}
io_error VarServer::connect() {
    connectivity_.set_state(v2::connectivity_state::connected);
    return {};
}
void VarServer::disconnect() {}

// --- reads and writes -------------------------------------------------------------------------------------------

io_error VarServer::read_sync(v2::utility::data_view<const v2::plc_identifier> identifiers, v2::read_result& result) {
    for (std::uint64_t i = 0; i < identifiers.size(); ++i) {
        const v2::plc_identifier& id = identifiers[i];
        // By position when the result was built from these identifiers, so repeated identifiers each get theirs.
        const bool by_index = i < result.size() && result[i].identifier == id;
        try {
            if (auto item = find_variable(id)) {
                if (by_index)
                    result.set(i, item->read());
                else
                    result.set(id, item->read());
            } else if (by_index) {
                result.set(i, sdk_error(var_server_errc::item_not_found));
            } else {
                result.set(id, sdk_error(var_server_errc::item_not_found));
            }
        } catch (...) {
            if (by_index)
                result.set(i, sdk_error(var_server_errc::internal_error));
            else
                result.set(id, sdk_error(var_server_errc::internal_error));
        }
    }
    return {};
}

io_error VarServer::read_async(v2::utility::data_view<const v2::plc_identifier> identifiers,
                               const v2::interfaces::object_ptr<v2::interfaces::async_read_callback>& callback) {
    if (!callback) return sdk_error(var_server_errc::invalid_parameter);
    try {
        v2::read_result result(identifiers);
        const io_error error = read_sync(identifiers, result);
        callback->complete(result, error);
    } catch (...) {
        return sdk_error(var_server_errc::internal_error);
    }
    return {};
}

io_error VarServer::write_sync(v2::utility::data_view<const v2::io_write_request> requests, v2::write_result& result) {
    for (std::uint64_t i = 0; i < requests.size(); ++i) {
        const v2::io_write_request& request = requests[i];
        const bool by_index = i < result.size() && result[i].identifier == request.identifier;
        const auto answer = [&](io_error error) {
            if (by_index)
                result.set(i, std::move(error));
            else
                result.set(request.identifier, std::move(error));
        };
        try {
            auto item = find_variable(request.identifier);
            if (!item) {
                answer(sdk_error(var_server_errc::item_not_found));
                continue;
            }
            io_error conversion;
            v2::io_value converted = request.value.to_variant(item->data_type(), conversion);
            if (conversion.code() != 0) {
                answer(sdk_error(var_server_errc::type_error));
                continue;
            }
            const std::error_code ec = item->set_value(converted);
            answer(ec ? sdk_error(var_server_errc::internal_error) : io_error{});
        } catch (...) {
            try {
                answer(sdk_error(var_server_errc::internal_error));
            } catch (...) {}
        }
    }
    return {};
}

io_error VarServer::write_async(v2::utility::data_view<const v2::io_write_request> requests,
                                const v2::interfaces::object_ptr<v2::interfaces::async_write_callback>& callback) {
    if (!callback) return sdk_error(var_server_errc::invalid_parameter);
    try {
        std::vector<v2::plc_identifier> identifiers;
        identifiers.reserve(requests.size());
        for (const auto& request : requests) identifiers.push_back(request.identifier);
        v2::write_result result{v2::utility::data_view<const v2::plc_identifier>(identifiers)};
        const io_error error = write_sync(requests, result);
        callback->complete(result, error);
    } catch (...) {
        return sdk_error(var_server_errc::internal_error);
    }
    return {};
}

io_error VarServer::call_method_sync(const v2::plc_identifier&, const v2::plc_identifier&, const v2::io_value&,
                                     v2::io_value&) {
    return v2::make_io_error(v2::io_errc::not_supported);
}

io_error VarServer::call_method_async(const v2::plc_identifier&, const v2::plc_identifier&, const v2::io_value&,
                                      const v2::interfaces::object_ptr<v2::interfaces::async_method_callback>&) {
    return v2::make_io_error(v2::io_errc::not_supported);
}

// --- browsing ---------------------------------------------------------------------------------------------------

io_error VarServer::browse(const v2::plc_identifier& start, v2::browse_result& result) {
    try {
        result.clear();
        if (!start.ns().is_empty()) return sdk_error(var_server_errc::item_not_found);
        if (!start.node().is_empty())
            return find_variable(start) ? io_error{} : sdk_error(var_server_errc::item_not_found);
        const auto items = items_snapshot();
        result.reserve(items.size());
        for (const auto& item : items) {
            v2::browsing::node node;
            node.type = v2::browsing::node_class::variable;
            node.identifier = item->identifier();
            node.browse_name = item->identifier();
            node.data_type = item->data_type();
            result.push(std::move(node));
        }
    } catch (...) {
        return sdk_error(var_server_errc::internal_error);
    }
    return {};
}

io_error VarServer::structure_info(const v2::io_data_type&, v2::io_structure_type& structure) {
    structure = v2::io_structure_type();
    return sdk_error(var_server_errc::item_not_found);
}

io_error VarServer::namespaces(v2::utility::array<v2::namespace_info>& result) {
    try {
        const auto less = [](const v2::plc_identifier::part* a, const v2::plc_identifier::part* b) {
            return compare_parts(*a, *b) < 0;
        };
        const auto items = items_snapshot();
        std::set<const v2::plc_identifier::part*, decltype(less)> parts(less);
        for (const auto& item : items) parts.insert(&item->identifier().ns());
        v2::utility::array<v2::namespace_info> out(parts.size());
        std::uint64_t i = 0;
        for (const auto* part : parts) {
            v2::namespace_info& info = out[i++];
            info.identifier = *part;
            if (part->is_number()) {
                info.display_name = v2::utility::string(std::to_string(part->number_value()));
            } else if (part->is_text()) {
                info.display_name = part->text_value();
            } else {
                info.display_name = v2::utility::string("NULL");
                info.description = v2::utility::string("Default namespace");
            }
        }
        result = std::move(out);
    } catch (...) {
        return sdk_error(var_server_errc::internal_error);
    }
    return {};
}

// --- registry ---------------------------------------------------------------------------------------------------

std::shared_ptr<varSimItem> VarServer::find_variable(const v2::plc_identifier& identifier) const {
    std::lock_guard lock(items_mutex_);
    const auto it = items_.find(identifier);
    return it == items_.end() ? nullptr : it->second;
}

void VarServer::add_variable(std::shared_ptr<varSimItem> variable) {
    if (!variable) return;
    {
        std::lock_guard lock(items_mutex_);
        const auto [it, inserted] = items_.try_emplace(variable->identifier(), variable);
        if (inserted) {
            pending_items_.push_back(std::move(variable));
            items_changed_ = true;
        }
    }
    notify_items_changed();
}

void VarServer::replace_variable(std::shared_ptr<varSimItem> variable) {
    if (!variable) return;
    std::shared_ptr<varSimItem> old;
    {
        std::lock_guard lock(items_mutex_);
        const auto it = items_.find(variable->identifier());
        if (it != items_.end()) {
            old = std::exchange(it->second, variable);
        } else {
            items_.emplace(variable->identifier(), variable);
        }
        pending_items_.push_back(variable);
        items_changed_ = true;
    }
    if (old) rebind_subscriptions(old, variable);
    old.reset();
    notify_items_changed();
}

void VarServer::remove_variable(const v2::plc_identifier& identifier) {
    std::lock_guard lock(items_mutex_);
    items_.erase(identifier);
    items_changed_ = true;
}

std::vector<std::shared_ptr<varSimItem>> VarServer::items_snapshot() const {
    std::lock_guard lock(items_mutex_);
    std::vector<std::shared_ptr<varSimItem>> out;
    out.reserve(items_.size());
    for (const auto& [id, item] : items_) out.push_back(item);
    return out;
}

// --- update thread ----------------------------------------------------------------------------------------------

void VarServer::notify_items_changed() {
    {
        std::lock_guard lock(update_mutex_);
        wake_requested_ = true;
    }
    update_condition_.notify_all();
}

void VarServer::stop_update_thread() {
    std::unique_lock thread_lock(thread_mutex_);
    if (!update_thread_.joinable()) return;
    if (std::this_thread::get_id() == update_thread_.get_id()) {
        // Called from the event work of the thread's own pass: the loop ends after this pass.
        stop_requested_ = true;
        return;
    }
    std::thread thread = std::move(update_thread_);
    thread_lock.unlock();
    {
        std::lock_guard lock(update_mutex_);
        stop_requested_ = true;
    }
    update_condition_.notify_all();
    thread.join();
}

void VarServer::update_loop(std::shared_ptr<thread_control> control) {
    using clock = std::chrono::steady_clock;
    connectivity_.set_state(v2::connectivity_state::connected);
    auto t0 = clock::now();
    if (stop_requested_) {
        connectivity_.set_state(v2::connectivity_state::disconnected);
        return;
    }
    std::int64_t elapsed = 0;
    for (;;) {
        std::int64_t due = no_due_time;
        try {
            due = tick(elapsed);
        } catch (const std::exception& e) {
            logger->error("Simulation pass failed.\n  what(): {}", e.what());
        } catch (...) {
            logger->error("Simulation pass failed.");
        }
        if (auto events = project_->event_work()) {
            try {
                due = std::min(due, events->process_pending(elapsed));
            } catch (...) {
                // The event work logs its own failures; nothing may end this thread.
            }
            if (control->released_on_thread) return;
        }
        {
            std::unique_lock lock(update_mutex_);
            if (!stop_requested_) {
                const std::int64_t wait = std::clamp<std::int64_t>(due, 0, max_wait_ms);
                const auto deadline = clock::now() + std::chrono::milliseconds(wait);
                update_condition_.wait_until(lock, deadline, [this] { return wake_requested_ || stop_requested_; });
            }
            wake_requested_ = false;
        }
        const auto t1 = clock::now();
        if (stop_requested_) {
            connectivity_.set_state(v2::connectivity_state::disconnected);
            return;
        }
        elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(t1 - t0).count();
        t0 = t1;
    }
}

std::int64_t VarServer::tick(std::int64_t elapsed) {
    // The copy of the records is renewed first, so that a variable only an ended record held leaves this pass.
    refresh_pass_records();
    const std::int64_t items_due = tick_items(elapsed);
    return std::min(items_due, tick_subscriptions(elapsed));
}

std::int64_t VarServer::tick_items(std::int64_t elapsed) {
    const v2::io_timestamp now = v2::io_timestamp::now();
    if (items_changed_.load()) {
        std::lock_guard lock(items_mutex_);
        for (auto& item : pending_items_) {
            const std::uint32_t index = item->lock_index();
            if (&item->mutex() == &locks_->mutexes[index])
                active_items_[index].push_back(std::move(item));
            else
                foreign_items_.push_back(std::move(item));  // made for another source: it locks on its own
        }
        pending_items_.clear();
        items_changed_ = false;
    }
    std::int64_t due = no_due_time;
    for (std::size_t group = 0; group < active_items_.size(); ++group) {
        auto& items = active_items_[group];
        if (items.empty()) continue;
        const std::size_t extent = items.front()->pass_extent();
        // One lock for the whole run of variables that share it.
        std::lock_guard lock(locks_->mutexes[group]);
        for (std::size_t i = 0; i < items.size();) {
            if (i + 2 * prefetch_distance < items.size()) {
                // Two steps ahead the variable, one step ahead its function (its pointer is cached by then).
                prefetch_object(items[i + 2 * prefetch_distance].get(), extent);
                if (const varFunction* f = items[i + prefetch_distance]->function()) __builtin_prefetch(f);
            }
            if (items[i].use_count() == 1) {
                // Out of the registry and no subscription holds it.
                items[i] = std::move(items.back());
                items.pop_back();
                continue;
            }
            due = std::min(due, items[i]->tick_locked(elapsed, now));
            ++i;
        }
    }
    for (std::size_t i = 0; i < foreign_items_.size();) {
        if (foreign_items_[i].use_count() == 1) {
            foreign_items_[i] = std::move(foreign_items_.back());
            foreign_items_.pop_back();
            continue;
        }
        due = std::min(due, foreign_items_[i]->tick(elapsed, now));
        ++i;
    }
    return due;
}

void VarServer::refresh_pass_records() {
    if (pass_version_ == subscriptions_version_.load(std::memory_order_acquire)) return;
    // The countdowns lived in the copy since it was taken: they go back to their records first.
    for (const pass_record& entry : pass_records_) entry.record->remaining = entry.remaining;
    std::lock_guard lock(subscriptions_mutex_);
    pass_records_.clear();
    pass_records_.reserve(subscriptions_.size());
    for (const auto& [identifier, record] : subscriptions_) {
        pass_record entry;
        entry.record = record;
        pass_records_.push_back(std::move(entry));
    }
    for (pass_record& entry : pass_records_) {
        var_item_updater& record = *entry.record;
        {
            std::lock_guard record_lock(record.mutex);
            entry.item = record.item;
        }
        entry.remaining = record.remaining;
        entry.interval = record.interval;
        entry.callback = record.callback.get();
        entry.initial_cleared = !record.initial_pending.load(std::memory_order_relaxed);
    }
    // In the variables' address order a pass reads them front to back rather than in hash order all over the heap.
    std::sort(pass_records_.begin(), pass_records_.end(), [](const pass_record& a, const pass_record& b) {
        const std::less<> less;
        if (a.item != b.item) return less(a.item.get(), b.item.get());
        return less(a.record.get(), b.record.get());
    });
    pass_version_ = subscriptions_version_.load(std::memory_order_relaxed);
}

std::int64_t VarServer::tick_subscriptions(std::int64_t elapsed) {
    refresh_pass_records();
    std::int64_t due = no_due_time;
    pass_dead_.clear();
    const std::size_t count = pass_records_.size();
    for (std::size_t i = 0; i < count; ++i) {
        // The variables are scattered over the heap: fetch the next ones that are due while this one is served.
        if (i + prefetch_distance < count) {
            const pass_record& ahead = pass_records_[i + prefetch_distance];
            if (ahead.item && (ahead.interval == 0 || ahead.remaining <= elapsed))
                prefetch_object(ahead.item.get(), ahead.item->pass_extent());
        }
        pass_record& entry = pass_records_[i];
        std::shared_ptr<varSimItem> changed;
        const varSimItem* item = entry.item.get();
        if (pass_version_ != subscriptions_version_.load(std::memory_order_acquire)) {
            // A delivery of this pass changed the records (or another thread did): ask the record for its variable.
            std::lock_guard lock(entry.record->mutex);
            changed = entry.record->item;
            item = changed.get();
        }
        const std::int64_t d =
            item != nullptr && entry.callback != nullptr
                ? deliver_step(entry.remaining, entry.interval, *entry.callback, *item, elapsed, delivery_)
                : dead;
        if (d < 0) {
            pass_dead_.push_back(entry.record);
            continue;
        }
        if (!entry.initial_cleared) {
            entry.record->initial_pending.store(false, std::memory_order_relaxed);
            entry.initial_cleared = true;
        }
        due = std::min(due, d);
    }
    if (!pass_dead_.empty()) {
        std::unordered_set<const var_item_updater*> gone;
        for (const auto& record : pass_dead_) gone.insert(record.get());
        std::lock_guard lock(subscriptions_mutex_);
        std::erase_if(subscriptions_, [&](const auto& entry) { return gone.count(entry.second.get()) != 0; });
        subscriptions_version_.fetch_add(1, std::memory_order_release);
    }
    pass_dead_.clear();
    return due;
}

std::shared_ptr<VarServer::var_item_updater> VarServer::get_or_create_updater(
    const std::shared_ptr<varSimItem>& item, v2::interfaces::io_variable_callback* callback, std::int64_t interval,
    bool& created) {
    std::lock_guard lock(subscriptions_mutex_);
    auto [first, last] = subscriptions_.equal_range(item->identifier());
    for (auto it = first; it != last; ++it)
        if (it->second->callback.get() == callback) {
            created = false;
            return it->second;
        }
    auto record =
        std::allocate_shared<var_item_updater>(cache_line_allocator<var_item_updater>{}, item, callback, interval);
    subscriptions_.emplace(item->identifier(), record);
    subscriptions_version_.fetch_add(1, std::memory_order_release);
    created = true;
    return record;
}

void VarServer::rebind_subscriptions(const std::shared_ptr<varSimItem>& old_item,
                                     const std::shared_ptr<varSimItem>& new_item) {
    std::lock_guard lock(subscriptions_mutex_);
    auto [first, last] = subscriptions_.equal_range(new_item->identifier());
    for (auto it = first; it != last; ++it) {
        std::lock_guard record_lock(it->second->mutex);
        if (it->second->item == old_item) it->second->item = new_item;
    }
    // The update pass's copy still names the old variable.
    subscriptions_version_.fetch_add(1, std::memory_order_release);
}

io_error VarServer::subscribe(std::uint32_t interval, v2::utility::data_view<const v2::io_subscribe_request> requests,
                              v2::subscription_result& result) {
    bool any_new = false;
    for (const auto& request : requests) {
        try {
            auto item = find_variable(request.identifier);
            if (!item) {
                result.set(request.identifier, sdk_error(var_server_errc::item_not_found));
                continue;
            }
            if (request.callback == nullptr) {
                result.set(request.identifier, sdk_error(var_server_errc::invalid_parameter));
                continue;
            }
            bool created = false;
            auto record = get_or_create_updater(item, request.callback, interval, created);
            any_new = any_new || created;
            const v2::io_data_value current = item->read();
            result.set(request.identifier, item->data_type(), interval,
                       v2::subscription_id::adopt(new var_subscription_id(record)));
            if (record->initial_pending.load(std::memory_order_relaxed)) {
                try {
                    (void)request.callback->update(current);
                } catch (...) {}
            }
        } catch (...) {
            try {
                result.set(request.identifier, sdk_error(var_server_errc::internal_error));
            } catch (...) {}
        }
    }
    // A new record is served in the next pass, whatever the thread was waiting for.
    if (any_new) notify_items_changed();
    return {};
}

io_error VarServer::unsubscribe(v2::utility::data_view<const v2::subscription_id> ids) {
    std::unique_lock lock(subscriptions_mutex_);
    const std::uint64_t version = subscriptions_version_.load(std::memory_order_relaxed);
    for (const auto& id : ids) {
        if (id.kind() != v2::subscription_id::object || id.get_object() == nullptr) continue;
        // Only handles this source made are ours to end.
        const auto* handle = dynamic_cast<const var_subscription_id*>(id.get_object());
        if (handle == nullptr) continue;
        const auto record = handle->updater.lock();
        if (!record) continue;
        std::shared_ptr<varSimItem> item;
        {
            std::lock_guard record_lock(record->mutex);
            item = record->item;
        }
        if (!item) continue;
        auto [first, last] = subscriptions_.equal_range(item->identifier());
        for (auto it = first; it != last;) {
            if (it->second == record) {
                it = subscriptions_.erase(it);
                subscriptions_version_.fetch_add(1, std::memory_order_release);
            } else {
                ++it;
            }
        }
    }
    const bool removed = version != subscriptions_version_.load(std::memory_order_relaxed);
    lock.unlock();
    // The update thread still holds the ended records (and their callbacks) until its next pass: make it soon.
    if (removed) notify_items_changed();
    return {};
}

}  // namespace lumo::kivo
