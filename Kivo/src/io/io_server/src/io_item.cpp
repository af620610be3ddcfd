#include <lumo/kivo/io_server/io_item.hpp>

#include <algorithm>
#include <cstdint>
#include <string>

#include <lumo/kivo/derived_values/tolerance_arithmetic.hpp>
#include <lumo/kivo/io_errors/io_server_errc.hpp>
#include <lumo/kivo/io_server/io_server.hpp>
#include <lumo/kivo/io_server/io_source.hpp>
#include <lumo/utils/serialization/writer.hpp>

namespace lumo::kivo {

namespace sdk = lumo::iosdk::v2;
using prop = io_item_dynamic_property;

const char* to_string(io_item_dynamic_property property) {
    switch (property) {
        case prop::value:
            return "value";
        case prop::display_min:
            return "display_min";
        case prop::display_max:
            return "display_max";
        case prop::display_trend_min:
            return "display_trend_min";
        case prop::display_trend_max:
            return "display_trend_max";
        case prop::stepsize:
            return "stepsize";
        case prop::prewarn_min:
            return "prewarn_min";
        case prop::prewarn_max:
            return "prewarn_max";
        case prop::warn_min:
            return "warn_min";
        case prop::warn_max:
            return "warn_max";
        case prop::tolerance_lower:
            return "tolerance_lower";
        case prop::tolerance_upper:
            return "tolerance_upper";
    }
    throw lumo::serialization::serialization_error(typeid(io_item_dynamic_property));
}

namespace {

std::int64_t local_clock() noexcept { return sdk::io_timestamp::now().ticks(); }

sdk::io_data_value limit_value(const io_item::item_t::limit_value& limit, sdk::io_timestamp t) {
    sdk::io_value v = std::visit(
        [](const auto& x) -> sdk::io_value {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::int64_t>)
                return sdk::io_value(static_cast<long long>(x));
            else if constexpr (std::is_same_v<T, std::uint64_t>)
                return sdk::io_value(static_cast<unsigned long long>(x));
            else if constexpr (std::is_same_v<T, double>)
                return sdk::io_value(x);
            else
                return sdk::io_value(std::string_view(x));
        },
        limit);
    return sdk::io_data_value(std::move(v), t, sdk::io_data_value::value_quality::good);
}

// A tolerance operand of the definition: none gives an empty value, a number or an alias a good value.
sdk::io_data_value tolerance_operand(const io_item::item_t::transform_value& term, sdk::io_timestamp t) {
    if (std::holds_alternative<std::monostate>(term)) return {};
    return std::visit(
        [&](const auto& x) -> sdk::io_data_value {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::monostate>)
                return {};
            else
                return limit_value(io_item::item_t::limit_value(x), t);
        },
        term);
}

// Identity of a shared or weak reference's control block, the order the subscriber list is kept in.
template <class P>
bool owner_before(const P& a, const std::shared_ptr<subscriber>& b) {
    return a.owner_before(b);
}

}  // namespace

io_item::io_item(std::string alias, sdk::plc_identifier identifier, std::string source_name,
                 std::weak_ptr<io_source> source, std::weak_ptr<io_server> server)
    : alias_(std::move(alias)),
      identifier_(std::move(identifier)),
      source_name_(std::move(source_name)),
      source_(std::move(source)),
      server_(std::move(server)) {}

std::shared_ptr<io_item> io_item::create(const item_t& def, item_access_right_list access_rights,
                                         const std::shared_ptr<spdlog::logger>& logger,
                                         std::shared_ptr<io_source> source, std::weak_ptr<io_server> server) {
    return create(def, std::make_shared<const item_access_right_list>(std::move(access_rights)), logger,
                  std::move(source), std::move(server));
}

std::shared_ptr<io_item> io_item::create(const item_t& def, std::shared_ptr<const item_access_right_list> access_rights,
                                         const std::shared_ptr<spdlog::logger>& logger,
                                         std::shared_ptr<io_source> source, std::weak_ptr<io_server> server) {
    auto item = std::make_shared<io_item>(def.alias, def.plc_identifier, def.io_source, source, std::move(server));
    const sdk::io_timestamp t = sdk::io_timestamp::now();
    try {
        item->set_property_path(def.property_path);
    } catch (const property_path_parser_error& e) {
        if (logger)
            logger->error("Failed to parse property path\n  what(): {}\n  property_path(): {}\n                   {}^",
                          e.what(), e.path(), std::string(e.position(), ' '));
        throw std::system_error(make_error_code(io_server_errc::invalid_configuration), e.what());
    }
    if (def.access_group) item->set_access_group(def.access_group);
    item->set_access_rights(std::move(access_rights));
    item->set_interval(def.interval.count());
    item->set_step(sdk::io_data_value(def.step, t, sdk::io_data_value::value_quality::good));
    if (const auto* n = std::get_if<std::int64_t>(&def.unit))
        item->set_unit(std::to_string(*n));
    else if (const auto* s = std::get_if<std::string>(&def.unit))
        item->set_unit(*s);
    item->set_number_of_decimals(def.number_of_decimals ? std::optional<std::uint64_t>(*def.number_of_decimals)
                                                        : std::nullopt);
    item->set_label(def.label);
    if (def.display_limits) {
        item->set_min(limit_value(def.display_limits->lower, t));
        item->set_max(limit_value(def.display_limits->upper, t));
    }
    if (def.prewarn_limits) {
        item->set_prewarn_min(limit_value(def.prewarn_limits->lower, t));
        item->set_prewarn_max(limit_value(def.prewarn_limits->upper, t));
        item->enable_prewarn_limits();
    }
    if (def.warn_limits) {
        item->set_warn_min(limit_value(def.warn_limits->lower, t));
        item->set_warn_max(limit_value(def.warn_limits->upper, t));
        item->enable_warn_limits();
    }
    if (def.trend_display_limits) {
        item->set_trend_min(limit_value(def.trend_display_limits->lower, t));
        item->set_trend_max(limit_value(def.trend_display_limits->upper, t));
    }
    if (def.tolerances) {
        const auto side = [&](const item_t::linear_transform_t& band, auto setter) {
            (item.get()->*setter)(tolerance_operand(band.reference, t), tolerance_operand(band.offset, t),
                                  tolerance_operand(band.multiplicator, t));
        };
        side(def.tolerances->lower, &io_item::set_tolerance_lower);
        side(def.tolerances->upper, &io_item::set_tolerance_upper);
    }
    item->set_recording_threshold(
        sdk::io_data_value(def.recording_threshold, t, sdk::io_data_value::value_quality::good));
    item->set_discrete(def.flags.discrete);
    item->set_auditable(def.flags.auditable);
    item->set_attributes(def.attributes);
    if (def.update_function) {
        item->set_update_function_type(def.update_function->type);
        item->set_update_function_parameters(def.update_function->parameter);
    }
    return item;
}

std::shared_ptr<io_source> io_item::get_source() const { return source_.get().lock(); }

item_access_right_list io_item::get_access_rights() const {
    const auto rights = access_rights_.get();
    return rights ? *rights : item_access_right_list{};
}

void io_item::set_access_rights(item_access_right_list rights) {
    access_rights_.set(std::make_shared<const item_access_right_list>(std::move(rights)));
}

std::shared_ptr<io_source> get_item_source(const io_item* item) { return item ? item->get_source() : nullptr; }

sdk::io_data_value io_item::get_trend_min() const {
    auto v = trend_min_.get();
    return v.empty() ? get_min() : v;
}

sdk::io_data_value io_item::get_trend_max() const {
    auto v = trend_max_.get();
    return v.empty() ? get_max() : v;
}

namespace {

bool is_alias_text(const sdk::io_value& v) {
    // Exactly a scalar text: arrays and structures of text are values, never aliases.
    return v.index() == sdk::io_value::index_of<sdk::utility::string> && !v.type().is_array() &&
           v.type().extended_type == 0;
}

std::string_view alias_of(const sdk::io_value& v) {
    const auto& text = v.get_unchecked<sdk::io_value::index_of<sdk::utility::string>>();
    return std::string_view(text.data(), text.size());
}

}  // namespace

void io_item::store_property(prop number, const sdk::io_data_value& value) {
    // The change is announced under the property's own lock so that announcements of one property keep their order.
    auto store = [&](sdk::io_data_value& stored) {
        stored = value;
        notify_property(number, stored, sdk::guid{});
    };
    switch (number) {
        case prop::display_min:
            display_min_.with(store);
            break;
        case prop::display_max:
            display_max_.with(store);
            break;
        case prop::stepsize:
            stepsize_.with(store);
            break;
        case prop::warn_min:
            warn_min_.with(store);
            break;
        case prop::warn_max:
            warn_max_.with(store);
            break;
        case prop::prewarn_min:
            prewarn_min_.with(store);
            break;
        case prop::prewarn_max:
            prewarn_max_.with(store);
            break;
        case prop::display_trend_min:
            trend_min_.with(store);
            break;
        case prop::display_trend_max:
            trend_max_.with(store);
            break;
        case prop::tolerance_lower:
            tolerance_lower_.with(store);
            break;
        case prop::tolerance_upper:
            tolerance_upper_.with(store);
            break;
        default:
            break;
    }
}

sdk::io_data_value io_item::get_property(prop number) const {
    switch (number) {
        case prop::display_min:
            return get_min();
        case prop::display_max:
            return get_max();
        case prop::stepsize:
            return get_step();
        case prop::warn_min:
            return get_warn_min();
        case prop::warn_max:
            return get_warn_max();
        case prop::prewarn_min:
            return get_prewarn_min();
        case prop::prewarn_max:
            return get_prewarn_max();
        case prop::display_trend_min:
            return get_trend_min();
        case prop::display_trend_max:
            return get_trend_max();
        case prop::tolerance_lower:
            return get_tolerance_lower();
        case prop::tolerance_upper:
            return get_tolerance_upper();
        default:
            return {};
    }
}

sdk::io_data_value io_item::get_definition(prop number) const {
    return property_bindings_[static_cast<std::size_t>(number)].with([&](const item_subscription& binding) {
        if (binding.server())
            return sdk::io_data_value(sdk::io_value(binding.item_name()), sdk::io_data_value::value_quality::good);
        return get_property(number);
    });
}

void io_item::set_dynamic_property(prop number, sdk::io_data_value value) {
    auto& slot = property_bindings_[static_cast<std::size_t>(number)];
    if (is_alias_text(value.value()) && !server_.expired()) {
        item_subscription binding = bind_property(alias_of(value.value()), number);
        // Replacing the slot ends the old binding, which empties the property; the new binding fills it once the
        // bound item delivers a value.
        slot.with([&](item_subscription& held) { held = std::move(binding); });
        return;
    }
    slot.with([](item_subscription& held) { held = item_subscription(); });
    store_property(number, value);
}

item_subscription io_item::bind_property(std::string_view alias, prop number) {
    const auto server = server_.lock();
    if (!server) return {};
    auto handler = std::make_shared<property_update_handler>(shared_from_this(), number);
    server->add_subscriber(alias, handler);
    return item_subscription(server, std::string(alias), std::move(handler));
}

void io_item::set_min(sdk::io_data_value v) { set_dynamic_property(prop::display_min, std::move(v)); }
void io_item::set_max(sdk::io_data_value v) { set_dynamic_property(prop::display_max, std::move(v)); }
void io_item::set_step(sdk::io_data_value v) { set_dynamic_property(prop::stepsize, std::move(v)); }
void io_item::set_warn_min(sdk::io_data_value v) { set_dynamic_property(prop::warn_min, std::move(v)); }
void io_item::set_warn_max(sdk::io_data_value v) { set_dynamic_property(prop::warn_max, std::move(v)); }
void io_item::set_prewarn_min(sdk::io_data_value v) { set_dynamic_property(prop::prewarn_min, std::move(v)); }
void io_item::set_prewarn_max(sdk::io_data_value v) { set_dynamic_property(prop::prewarn_max, std::move(v)); }
void io_item::set_trend_min(sdk::io_data_value v) { set_dynamic_property(prop::display_trend_min, std::move(v)); }
void io_item::set_trend_max(sdk::io_data_value v) { set_dynamic_property(prop::display_trend_max, std::move(v)); }

sdk::io_data_value io_item::get_min_definition() const { return get_definition(prop::display_min); }
sdk::io_data_value io_item::get_max_definition() const { return get_definition(prop::display_max); }
sdk::io_data_value io_item::get_step_definition() const { return get_definition(prop::stepsize); }
sdk::io_data_value io_item::get_warn_min_definition() const { return get_definition(prop::warn_min); }
sdk::io_data_value io_item::get_warn_max_definition() const { return get_definition(prop::warn_max); }
sdk::io_data_value io_item::get_prewarn_min_definition() const { return get_definition(prop::prewarn_min); }
sdk::io_data_value io_item::get_prewarn_max_definition() const { return get_definition(prop::prewarn_max); }
sdk::io_data_value io_item::get_tolerance_lower_definition() const { return get_definition(prop::tolerance_lower); }
sdk::io_data_value io_item::get_tolerance_upper_definition() const { return get_definition(prop::tolerance_upper); }

void io_item::property_update_handler::update_property(const sdk::io_data_value& value) {
    const auto item = target_.lock();
    if (!item) return;
    item->store_property(property_, value);
    item->notify_properties_changed();
}

void io_item::property_update_handler::on_status_changed(subscription_status status) {
    subscriber::on_status_changed(status);
    if (const auto item = target_.lock()) item->notify_property_status(property_, status);
    if (status != subscription_status::active) update_property(sdk::io_data_value{});
}

void io_item::property_update_handler::on_value_changed(const sdk::io_data_value& value, sdk::guid) {
    update_property(value);
}

void io_item::set_update_function_type(update_function_type_t type) {
    update_function_type_.store(type, std::memory_order_relaxed);
    rebuild_update_function();
}

void io_item::set_update_function_parameters(const std::optional<std::string>& p) {
    update_function_parameters_.set_or_release(p);
    rebuild_update_function();
}

void io_item::rebuild_update_function() {
    std::shared_ptr<updateFunction> function;
    if (!server_.expired()) {
        const auto parameters = update_function_parameters_.get();
        function =
            updateFunction::create(get_update_function_type(), parameters ? *parameters : std::string(), server_);
    }
    update_function_.set(std::move(function));
}

// ---------------------------------------------------------------- tolerances

void io_item::set_tolerance_lower(sdk::io_data_value value, sdk::io_data_value offset_abs,
                                  sdk::io_data_value offset_rel) {
    set_tolerance(prop::tolerance_lower, std::move(value), std::move(offset_abs), std::move(offset_rel));
}
void io_item::set_tolerance_upper(sdk::io_data_value value, sdk::io_data_value offset_abs,
                                  sdk::io_data_value offset_rel) {
    set_tolerance(prop::tolerance_upper, std::move(value), std::move(offset_abs), std::move(offset_rel));
}

void io_item::set_tolerance(prop number, sdk::io_data_value value, sdk::io_data_value offset_abs,
                            sdk::io_data_value offset_rel) {
    auto& slot = property_bindings_[static_cast<std::size_t>(number)];
    if (is_alias_text(value.value()) && !server_.expired()) {
        item_subscription binding =
            bind_tolerance(alias_of(value.value()), number, std::move(offset_abs), std::move(offset_rel));
        slot.with([&](item_subscription& held) { held = std::move(binding); });
        return;
    }
    // A constant side is its value; the offsets play no part.
    slot.with([](item_subscription& held) { held = item_subscription(); });
    store_property(number, value);
}

item_subscription io_item::bind_tolerance(std::string_view alias, prop number, sdk::io_data_value offset_abs,
                                          sdk::io_data_value offset_rel) {
    const auto server = server_.lock();
    if (!server) return {};
    auto handler = std::make_shared<tolerance_update_handler>(shared_from_this(), number);
    using setter = tolerance_update_handler::parameter_update_handler::setter;
    auto apply = [&](sdk::io_data_value& offset, setter set,
                     item_subscription& (tolerance_update_handler::*hold)(item_subscription)) {
        if (offset.value().type() == sdk::io_data_type{}) {
            // A missing offset is int 0, good, at the beginning of time.
            ((*handler).*
             set)(sdk::io_data_value(sdk::io_value(0), sdk::io_timestamp(0), sdk::io_data_value::value_quality::good));
        } else if (is_alias_text(offset.value())) {
            const std::string offset_alias(alias_of(offset.value()));
            auto feeder = std::make_shared<tolerance_update_handler::parameter_update_handler>(handler, set);
            server->add_subscriber(offset_alias, feeder);
            ((*handler).*hold)(item_subscription(server, offset_alias, std::move(feeder)));
        } else {
            ((*handler).*set)(offset);
        }
    };
    apply(offset_abs, &tolerance_update_handler::set_offset_abs,
          &tolerance_update_handler::hold_offset_abs_subscription);
    apply(offset_rel, &tolerance_update_handler::set_offset_rel,
          &tolerance_update_handler::hold_offset_rel_subscription);
    server->add_subscriber(alias, handler);
    return item_subscription(server, std::string(alias), std::move(handler));
}

io_item::tolerance_update_handler::~tolerance_update_handler() {
    // The offset subscriptions end before the operands go.
    std::lock_guard lock(subscriptions_mutex_);
    offset_abs_subscription_.reset();
    offset_rel_subscription_.reset();
}

void io_item::tolerance_update_handler::set_offset_abs(sdk::io_data_value v) {
    std::lock_guard lock(mutex_);
    offset_abs_ = std::move(v);
    update_bound();
}

void io_item::tolerance_update_handler::set_offset_rel(sdk::io_data_value v) {
    std::lock_guard lock(mutex_);
    offset_rel_ = std::move(v);
    update_bound();
}

item_subscription& io_item::tolerance_update_handler::hold_offset_abs_subscription(item_subscription s) {
    std::lock_guard lock(subscriptions_mutex_);
    offset_abs_subscription_ = std::move(s);
    return offset_abs_subscription_;
}

item_subscription& io_item::tolerance_update_handler::hold_offset_rel_subscription(item_subscription s) {
    std::lock_guard lock(subscriptions_mutex_);
    offset_rel_subscription_ = std::move(s);
    return offset_rel_subscription_;
}

void io_item::tolerance_update_handler::on_value_changed(const sdk::io_data_value& value, sdk::guid) {
    std::lock_guard lock(mutex_);
    value_ = value;
    update_bound();
}

void io_item::tolerance_update_handler::update_bound() {
    update_property(derived_values::compute_bound(value_, offset_abs_, offset_rel_));
}

void io_item::tolerance_update_handler::parameter_update_handler::on_value_changed(const sdk::io_data_value& value,
                                                                                   sdk::guid) {
    if (const auto target = target_.lock()) ((*target).*set_)(value);
}

void io_item::tolerance_update_handler::parameter_update_handler::on_status_changed(subscription_status status) {
    subscriber::on_status_changed(status);
    using quality = sdk::io_data_value::value_quality;
    const auto target = target_.lock();
    if (!target) return;
    switch (status) {
        case subscription_status::pending:
        case subscription_status::gone:
            ((*target).*set_)(sdk::io_data_value(sdk::io_value(), sdk::io_timestamp(0), quality::bad_not_found));
            break;
        case subscription_status::terminated:
        case subscription_status::failed:
            ((*target).*set_)(sdk::io_data_value(sdk::io_value(), sdk::io_timestamp(0), quality::bad));
            break;
        default:
            break;
    }
}

std::optional<property_path> io_item::get_property_path() const {
    std::lock_guard lock(value_mutex_);
    return property_path_;
}

void io_item::set_property_path(const std::optional<std::string>& text) {
    std::lock_guard lock(value_mutex_);
    if (!text) {
        property_path_.reset();
        return;
    }
    property_path_ = parse_property_path(*text);
}

// ---------------------------------------------------------------- subscribers

void io_item::add_subscriber(const std::shared_ptr<subscriber>& s) {
    if (!s) return;
    std::lock_guard value_lock(value_mutex_);
    subscribers_.with([&](std::vector<std::weak_ptr<subscriber>>& list) {
        const auto at = std::partition_point(list.begin(), list.end(),
                                             [&](const std::weak_ptr<subscriber>& w) { return owner_before(w, s); });
        list.insert(at, s);
    });
    if (has_current_value()) send_current_state(s);
}

void io_item::remove_subscriber(const std::shared_ptr<subscriber>& s) {
    if (!s) return;
    subscribers_.with([&](std::vector<std::weak_ptr<subscriber>>& list) {
        auto it = std::partition_point(list.begin(), list.end(),
                                       [&](const std::weak_ptr<subscriber>& w) { return owner_before(w, s); });
        while (it != list.end() && !it->owner_before(s) && !s.owner_before(*it)) {
            const auto locked = it->lock();
            if (!locked || locked.get() == s.get())
                it = list.erase(it);
            else
                ++it;
        }
    });
}

std::vector<std::shared_ptr<subscriber>> io_item::get_subscribers() {
    return subscribers_.with([](std::vector<std::weak_ptr<subscriber>>& list) {
        std::vector<std::shared_ptr<subscriber>> out;
        out.reserve(list.size());
        for (auto it = list.begin(); it != list.end();) {
            if (auto s = it->lock()) {
                out.push_back(std::move(s));
                ++it;
            } else {
                it = list.erase(it);
            }
        }
        if (out.empty())
            std::vector<std::shared_ptr<subscriber>>().swap(out);
        else
            out.shrink_to_fit();
        return out;
    });
}

std::vector<std::shared_ptr<subscriber>> io_item::get_subscribers() const {
    return subscribers_.with([](const std::vector<std::weak_ptr<subscriber>>& list) {
        std::vector<std::shared_ptr<subscriber>> out;
        out.reserve(list.size());
        for (const auto& w : list)
            if (auto s = w.lock()) out.push_back(std::move(s));
        return out;
    });
}

void io_item::notify_property(prop property, const sdk::io_data_value& value, sdk::guid writer) {
    if (has_current_value()) {
        for (const auto& s : get_subscribers()) s->deliver_value(property, value, writer);
        return;
    }
    if (property != prop::value) return;
    has_current_value_.store(true, std::memory_order_release);
    for (const auto& s : get_subscribers()) send_current_state(s);
}

void io_item::send_current_state(const std::shared_ptr<subscriber>& s) {
    s->update_status(subscription_status::active);
    const auto send = [&](const auto& member, prop number) {
        const auto copy = member.get();
        if (!copy.empty()) s->deliver_value(number, copy, sdk::guid{});
    };
    send(display_min_, prop::display_min);
    send(display_max_, prop::display_max);
    send(trend_min_, prop::display_trend_min);
    send(trend_max_, prop::display_trend_max);
    send(stepsize_, prop::stepsize);
    send(prewarn_min_, prop::prewarn_min);
    send(prewarn_max_, prop::prewarn_max);
    send(warn_max_, prop::warn_max);
    send(warn_min_, prop::warn_min);
    send(tolerance_lower_, prop::tolerance_lower);
    send(tolerance_upper_, prop::tolerance_upper);
    std::lock_guard lock(value_mutex_);
    if (!current_value_.value().empty()) s->deliver_value(prop::value, current_value_, change_writer_);
}

void io_item::notify_properties_changed() {
    for (const auto& s : get_subscribers()) s->on_item_changed(0);
}

void io_item::notify_property_status(prop property, subscription_status status) {
    for (const auto& s : get_subscribers()) s->notify_status(property, status);
}

// ---------------------------------------------------------------- values

namespace {

bool read_entry_failed(const error_code& result, const sdk::read_result_entry* entry) {
    return result.failed() || entry == nullptr || entry->error.code() != 0;
}

}  // namespace

sdk::io_data_value io_item::read(std::error_code& error) {
    const auto source = get_source();
    if (!source) {
        error = io_server_errc::invalid_io_source;
        return {};
    }
    const sdk::plc_identifier id = get_identifier();
    sdk::read_result result;
    const auto outcome = source->read_sync(sdk::utility::data_view<const sdk::plc_identifier>(&id, 1), result);
    const auto* entry = result.find(id);
    if (read_entry_failed(outcome, entry)) {
        error = io_server_errc::unspecified;
        return {};
    }
    return entry->value;
}

template <class V>
void io_item::write_impl(V&& value, sdk::guid writer, std::error_code& error) {
    const auto source = get_source();
    if (!source) {
        error = io_server_errc::invalid_io_source;
        return;
    }
    const sdk::plc_identifier id = get_identifier();
    sdk::io_write_request request{id, value};
    sdk::write_result result(sdk::utility::data_view<const sdk::plc_identifier>(&id, 1));
    const auto outcome = source->write_sync(sdk::utility::data_view<const sdk::io_write_request>(&request, 1), result);
    const auto* entry = result.find(id);
    if (outcome.failed() || entry == nullptr || entry->error.code() != 0) {
        error = io_server_errc::unspecified;
        return;
    }
    {
        std::lock_guard lock(value_mutex_);
        if (current_value_.value() == value || value.empty())
            pending_write_.reset();
        else
            pending_write_ = std::make_unique<sdk::io_value>(value);
        current_value_ =
            sdk::io_data_value(std::forward<V>(value), sdk::io_timestamp(0), sdk::io_data_value::value_quality::good);
    }
    std::lock_guard lock(write_mutex_);
    last_writer_ = writer;
}

void io_item::write(const sdk::io_value& value, sdk::guid writer, std::error_code& error) {
    write_impl(value, writer, error);
}

void io_item::write(sdk::io_value&& value, sdk::guid writer, std::error_code& error) {
    write_impl(std::move(value), writer, error);
}

bool io_item::compare_exchange(sdk::io_value& expected, const sdk::io_value& desired, sdk::guid writer,
                               std::error_code& error) {
    std::lock_guard serial(compare_exchange_mutex_);
    {
        std::lock_guard lock(value_mutex_);
        const sdk::io_value& reference = pending_write_ ? *pending_write_ : current_value_.value();
        if (!(reference == expected)) {
            expected = reference;
            error.clear();
            return false;
        }
    }
    const auto path = get_property_path();
    if (!path || path->empty()) {
        write(desired, writer, error);
        return !error;
    }
    // An element is written into the whole controller variable (read-modify-write), never over it.
    const auto server = get_server();
    if (!server) {
        error = io_server_errc::invalid_io_source;
        return false;
    }
    std::vector<io_server::write_request> request;
    request.emplace_back(shared_from_this(), desired);
    server->write_items(request, writer);
    const error_code& outcome = request.front().result;
    if (!outcome.failed()) return true;
    if (const auto* code = outcome.std_error())
        error = *code;
    else
        error = io_server_errc::unspecified;
    return false;
}

void io_item::process_update(sdk::io_data_value value) {
    std::lock_guard lock(value_mutex_);
    raw_value_ = std::move(value);
    if (!property_path_ || property_path_->empty()) {
        store_value(raw_value_);
        return;
    }
    store_value(
        sdk::io_data_value(property_path_->apply(raw_value_.value()), raw_value_.timestamp(), raw_value_.quality()));
}

void io_item::store_value(const sdk::io_data_value& value) {
    std::lock_guard lock(value_mutex_);
    if (pending_write_ && value.value() == *pending_write_) pending_write_.reset();
    if (value == current_value_) return;
    source_time_offset_ = value.timestamp().ticks() - local_clock();
    current_value_ = value;
    change_writer_ = take_last_writer(value);
    // Only posts: the work runs on the I/O server's update executor.
    if (const auto function = update_function_.get()) function->update(current_value_);
    notify_property(prop::value, current_value_, change_writer_);
}

sdk::io_data_value io_item::get_value() const {
    std::lock_guard lock(value_mutex_);
    return current_value_;
}

sdk::io_data_value io_item::get_raw_value() const {
    std::lock_guard lock(value_mutex_);
    return raw_value_;
}

std::int64_t io_item::get_source_time() const {
    std::lock_guard lock(value_mutex_);
    return local_clock() + source_time_offset_;
}

void io_item::invalidate_value() {
    std::lock_guard lock(value_mutex_);
    current_value_ = sdk::io_data_value();
    change_writer_ = sdk::guid{};
    source_time_offset_ = 0;
    pending_write_.reset();
    has_current_value_.store(false, std::memory_order_release);
    set_last_write(sdk::io_value(), sdk::guid{});
}

void io_item::set_last_write(sdk::io_value value, sdk::guid writer) {
    std::lock_guard lock(write_mutex_);
    if (value.empty())
        last_write_value_.reset();
    else
        last_write_value_ = std::make_unique<sdk::io_value>(std::move(value));
    last_writer_ = writer;
}

sdk::guid io_item::take_last_writer(const sdk::io_data_value& stored) {
    std::lock_guard lock(write_mutex_);
    if (!stored.good()) return sdk::guid{};
    const sdk::guid writer = last_writer_;
    last_write_value_.reset();
    last_writer_ = sdk::guid{};
    return writer;
}

}  // namespace lumo::kivo
