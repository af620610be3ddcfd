#include <lumo/kivo/item_commands/item_manager.hpp>

#include <algorithm>
#include <array>
#include <limits>
#include <stdexcept>
#include <type_traits>

#include <fmt/format.h>

#include <lumo/kivo/io_server/property_path.hpp>
#include <lumo/utils/error_category.hpp>

namespace lumo::kivo {

namespace sdk = iosdk::v2;

namespace {

constexpr std::array<utils::error_text, 9> item_texts{{
    {0, "no error"},
    {1, "already exists"},
    {2, "item not found"},
    {3, "attribute not found"},
    {4, "method not found"},
    {5, "simulation variable not found"},
    {6, "too many references"},
    {7, "invalid configuration"},
    {8, "invalid property path"},
}};

constinit const utils::table_error_category item_category{"lumo:kivo:item", item_texts};

constexpr std::array<column_descriptor, 25> columns{{
    {"property_path", "propertyPath", &item_properties::property_path},
    {"update_param", "updateParam", &item_properties::update_param},
    {"min", "min", &item_properties::min},
    {"max", "max", &item_properties::max},
    {"step", "step", &item_properties::step},
    {"transform", "transform", &item_properties::transform},
    {"unit", "unit", &item_properties::unit},
    {"digits", "digits", &item_properties::digits},
    {"data_type", "dataType", &item_properties::data_type},
    {"warn_min", "warnMin", &item_properties::warn_min},
    {"warn_max", "warnMax", &item_properties::warn_max},
    {"prewarn_min", "prewarnMin", &item_properties::prewarn_min},
    {"prewarn_max", "prewarnMax", &item_properties::prewarn_max},
    {"trend_min", "trendMin", &item_properties::trend_min},
    {"trend_max", "trendMax", &item_properties::trend_max},
    {"recorder_threshold", "recorderThreshold", &item_properties::recorder_threshold},
    {"tolerance_lower", "toleranceLower", &item_properties::tolerance_lower},
    {"tolerance_lower_offset_abs", "toleranceLowerOffsetAbs", &item_properties::tolerance_lower_offset_abs},
    {"tolerance_lower_offset_rel", "toleranceLowerOffsetRel", &item_properties::tolerance_lower_offset_rel},
    {"tolerance_upper", "toleranceUpper", &item_properties::tolerance_upper},
    {"tolerance_upper_offset_abs", "toleranceUpperOffsetAbs", &item_properties::tolerance_upper_offset_abs},
    {"tolerance_upper_offset_rel", "toleranceUpperOffsetRel", &item_properties::tolerance_upper_offset_rel},
    {"access_group", "accessGroup", &item_properties::access_group},
    {"label", "label", &item_properties::label},
    {"description", "description", &item_properties::description},
}};

bool is_undefined(const column& c) { return !c || std::holds_alternative<undefined_value>(*c); }

// A column holding a value other than null, in text form; none otherwise.
std::optional<std::string> optional_text(const column& c) {
    if (is_undefined(c)) return std::nullopt;
    return text_form(*c);
}

// The API form of a stored scalar value.
column_value column_of(const sdk::io_value& v) {
    return v.visit([&](const auto& x) -> column_value {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, bool>) {
            return x;
        } else if constexpr (std::is_same_v<T, char>) {
            return static_cast<std::int64_t>(x);
        } else if constexpr (std::is_floating_point_v<T>) {
            return static_cast<double>(x);
        } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
            return static_cast<std::int64_t>(x);
        } else if constexpr (std::is_integral_v<T>) {
            // Unsigned values narrower than 32 bits fit a signed number.
            if constexpr (sizeof(T) < 4)
                return static_cast<std::int64_t>(x);
            else
                return static_cast<std::uint64_t>(x);
        } else if constexpr (std::is_same_v<T, sdk::utility::string>) {
            return std::string(x.view());
        } else {
            return undefined_value{};
        }
    });
}

template <class V>
column_value column_of_variant(const V& v) {
    return std::visit(
        [](const auto& x) -> column_value {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::monostate>)
                return undefined_value{};
            else
                return x;
        },
        v);
}

// The limits of a pair of columns when both hold a value, else none.
std::optional<item_t::limits_t> limits_of(const column& lower, const column& upper) {
    if (is_undefined(lower) || is_undefined(upper)) return std::nullopt;
    return item_t::limits_t{limit_form(*lower), limit_form(*upper)};
}

// Limit pair rule of a change.
void change_limits(std::optional<item_t::limits_t>& limits, const std::optional<item_t::limit_value>& lower,
                   const std::optional<item_t::limit_value>& upper, bool lower_present, bool lower_null,
                   bool upper_present, bool upper_null) {
    if (lower_present && upper_present) {
        if (lower_null || upper_null)
            limits.reset();
        else
            limits = item_t::limits_t{*lower, *upper};
    } else if (lower_present) {
        if (limits) limits->lower = *lower;
    } else if (upper_present) {
        if (limits) limits->upper = *upper;
    }
}

bool tolerance_empty(const item_t::tolerance_t& t) {
    const auto e = [](const item_t::transform_value& v) { return std::holds_alternative<std::monostate>(v); };
    return e(t.lower.reference) && e(t.lower.offset) && e(t.lower.multiplicator) && e(t.upper.reference) &&
           e(t.upper.offset) && e(t.upper.multiplicator);
}

struct tolerance_slot {
    column item_properties::*source;
    item_t::linear_transform_t item_t::tolerance_t::*side;
    item_t::transform_value item_t::linear_transform_t::*part;
};
constexpr std::array<tolerance_slot, 6> tolerance_slots{{
    {&item_properties::tolerance_lower, &item_t::tolerance_t::lower, &item_t::linear_transform_t::reference},
    {&item_properties::tolerance_lower_offset_abs, &item_t::tolerance_t::lower, &item_t::linear_transform_t::offset},
    {&item_properties::tolerance_lower_offset_rel, &item_t::tolerance_t::lower,
     &item_t::linear_transform_t::multiplicator},
    {&item_properties::tolerance_upper, &item_t::tolerance_t::upper, &item_t::linear_transform_t::reference},
    {&item_properties::tolerance_upper_offset_abs, &item_t::tolerance_t::upper, &item_t::linear_transform_t::offset},
    {&item_properties::tolerance_upper_offset_rel, &item_t::tolerance_t::upper,
     &item_t::linear_transform_t::multiplicator},
}};

template <class Set, class Key>
auto first_of(Set& set, const Key& key) {
    const auto it = set.lower_bound(key);
    return (it != set.end() && !set.value_comp()(key, *it)) ? it : set.end();
}

// `entry` joins the set unless its key is taken already ("already exists").
template <class Set, class Entry>
bool insert_new(Set& set, Entry&& entry, std::error_code& ec) {
    if (first_of(set, entry) != set.end()) {
        ec = make_error_code(item_error::already_exists);
        return false;
    }
    set.insert(std::forward<Entry>(entry));
    ec.clear();
    return true;
}

// Removes what has `key`; nothing there is `missing`.
template <class Set, class Key>
bool erase_existing(Set& set, const Key& key, item_error missing, std::error_code& ec) {
    if (set.erase(key) == 0) {
        ec = make_error_code(missing);
        return false;
    }
    ec.clear();
    return true;
}

// The element with `key`, to be changed in place; nothing there is `missing`. Callers never change the ordering key,
// so the element keeps its place in the set.
template <class Set, class Key>
typename Set::value_type* entry_to_change(Set& set, const Key& key, item_error missing, std::error_code& ec) {
    const auto it = first_of(set, key);
    if (it == set.end()) {
        ec = make_error_code(missing);
        return nullptr;
    }
    return &const_cast<typename Set::value_type&>(*it);
}

item_t item_key(std::string_view alias) {
    item_t key;
    key.alias = std::string(alias);
    return key;
}

simulation_t simulation_key(const sdk::plc_identifier& id) {
    simulation_t key;
    key.plc_identifier = id;
    return key;
}

}  // namespace

const std::error_category& item_error_category() noexcept { return item_category; }
std::error_code make_error_code(item_error e) noexcept { return {static_cast<int>(e), item_category}; }

std::span<const column_descriptor> value_columns() noexcept { return columns; }

// --- conversions ------------------------------------------------------------------------------------------

std::int64_t as_signed(std::uint64_t v) {
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        throw std::out_of_range("Value too large for target type");
    return static_cast<std::int64_t>(v);
}

std::string text_form(const column_value& v) {
    return std::visit(
        [](const auto& x) -> std::string {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::string>)
                return x;
            else if constexpr (std::is_same_v<T, bool>)
                return x ? "1" : "0";
            else if constexpr (std::is_same_v<T, double>)
                return fmt::format("{:f}", x);
            else if constexpr (std::is_same_v<T, undefined_value>)
                return {};
            else
                return std::to_string(x);
        },
        v);
}

sdk::io_value io_value_form(const column_value& v) {
    return std::visit(
        [](const auto& x) -> sdk::io_value {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, undefined_value>)
                return {};
            else if constexpr (std::is_same_v<T, std::string>)
                return sdk::io_value(std::string_view(x));
            else if constexpr (std::is_same_v<T, std::int64_t>)
                return sdk::io_value(static_cast<long long>(x));
            else if constexpr (std::is_same_v<T, std::uint64_t>)
                return sdk::io_value(static_cast<unsigned long long>(x));
            else
                return sdk::io_value(x);
        },
        v);
}

item_t::limit_value limit_form(const column_value& v) {
    if (const auto* i = std::get_if<std::int64_t>(&v)) return *i;
    if (const auto* u = std::get_if<std::uint64_t>(&v)) return *u;
    if (const auto* d = std::get_if<double>(&v)) return *d;
    return text_form(v);
}

item_t::transform_value tolerance_part_form(const column_value& v) {
    if (const auto* s = std::get_if<std::string>(&v)) return *s;
    if (const auto* i = std::get_if<std::int64_t>(&v)) return *i;
    if (const auto* u = std::get_if<std::uint64_t>(&v)) return *u;
    if (const auto* d = std::get_if<double>(&v)) return *d;
    return std::monostate{};
}

item_t::unit_value unit_form(const column_value& v) {
    if (const auto* i = std::get_if<std::int64_t>(&v)) return *i;
    if (const auto* u = std::get_if<std::uint64_t>(&v)) return as_signed(*u);
    if (std::holds_alternative<undefined_value>(v)) return std::monostate{};
    return text_form(v);
}

item_info to_item_info(const item_t& d) {
    item_info r;
    if (d.property_path) r.property_path = *d.property_path;
    if (d.update_function) {
        r.update_function = d.update_function->type;
        if (d.update_function->parameter) r.update_param = *d.update_function->parameter;
    }
    const auto pair = [](const std::optional<item_t::limits_t>& l, column& lower, column& upper) {
        if (!l) return;
        lower = column_of_variant(l->lower);
        upper = column_of_variant(l->upper);
    };
    pair(d.display_limits, r.min, r.max);
    pair(d.warn_limits, r.warn_min, r.warn_max);
    pair(d.prewarn_limits, r.prewarn_min, r.prewarn_max);
    pair(d.trend_display_limits, r.trend_min, r.trend_max);
    r.step = column_of(d.step);
    r.recorder_threshold = column_of(d.recording_threshold);
    r.unit = column_of_variant(d.unit);
    if (d.number_of_decimals) r.digits = static_cast<std::uint64_t>(*d.number_of_decimals);
    if (d.tolerances)
        for (const auto& slot : tolerance_slots)
            r.*slot.source = column_of_variant((*d.tolerances).*slot.side.*slot.part);
    if (d.access_group) r.access_group = *d.access_group;
    if (d.label) r.label = *d.label;
    if (d.description) r.description = *d.description;
    r.name = d.plc_identifier;
    r.server = d.io_source;
    r.interval = d.interval;
    r.warn_enable = d.warn_limits.has_value();
    r.prewarn_enable = d.prewarn_limits.has_value();
    r.auditable = d.flags.auditable;
    r.discrete = d.flags.discrete;
    r.attributes = d.attributes;
    r.alias = d.alias;
    return r;
}

// --- shared reads -----------------------------------------------------------------------------------------

std::optional<simulation_t> get_simulation(shared_item_config& config, const sdk::plc_identifier& id,
                                           std::error_code& ec) {
    std::lock_guard lock(config.mutex);
    const auto& set = config.config.simulation_variables;
    const auto it = first_of(set, simulation_key(id));
    if (it == set.end()) {
        ec = make_error_code(item_error::item_not_found);
        return std::nullopt;
    }
    ec.clear();
    return *it;
}

attribute_map get_attributes(shared_item_config& config, std::string_view alias, std::error_code& ec) {
    std::lock_guard lock(config.mutex);
    const auto& set = config.config.items;
    const auto it = first_of(set, item_key(alias));
    if (it == set.end()) {
        ec = make_error_code(item_error::item_not_found);
        return {};
    }
    ec.clear();
    return it->attributes;
}

bool has_item(shared_item_config& config, std::string_view alias) noexcept {
    try {
        std::lock_guard lock(config.mutex);
        return first_of(config.config.items, item_key(alias)) != config.config.items.end();
    } catch (...) {
        std::terminate();
    }
}

bool has_items(shared_item_config& config, std::span<const std::string> aliases) noexcept {
    try {
        std::lock_guard lock(config.mutex);
        return std::all_of(aliases.begin(), aliases.end(), [&](const std::string& a) {
            return first_of(config.config.items, item_key(a)) != config.config.items.end();
        });
    } catch (...) {
        std::terminate();
    }
}

// --- the manager ------------------------------------------------------------------------------------------

item_manager::item_manager(std::shared_ptr<shared_item_config> items,
                           std::shared_ptr<shared_extension_config> extensions, mark_dirty_function mark_dirty,
                           std::shared_ptr<spdlog::logger> logger)
    : items_(std::move(items)),
      extensions_(std::move(extensions)),
      mark_dirty_(std::move(mark_dirty)),
      logger_(std::move(logger)) {}

void item_manager::mark() const {
    if (mark_dirty_) mark_dirty_(items_dirty_bit);
}

bool item_manager::check_property_path(const column& path, std::error_code& ec) const {
    ec.clear();
    if (is_undefined(path)) return true;
    const auto* text = std::get_if<std::string>(&*path);
    if (!text) {
        ec = make_error_code(item_error::invalid_property_path);
        return false;
    }
    try {
        // A path that selects nothing would fail every read and write of the item later.
        if (parse_property_path(*text).empty()) {
            ec = make_error_code(item_error::invalid_property_path);
            return false;
        }
    } catch (const property_path_parser_error& e) {
        if (logger_)
            logger_->error("Failed to parse property path\n  what(): {}\n  property_path(): {}\n                   {}^",
                           e.what(), e.path(), std::string(e.position(), ' '));
        ec = make_error_code(item_error::invalid_property_path);
        return false;
    }
    return true;
}

void item_manager::check_conversions(const item_properties& columns) {
    for (const auto* c : {&columns.unit, &columns.digits})
        if (*c)
            if (const auto* u = std::get_if<std::uint64_t>(&**c)) (void)as_signed(*u);
}

void item_manager::add_item(std::string_view alias, const sdk::plc_identifier& id, std::string_view source,
                            std::chrono::milliseconds interval, const item_info& p, std::error_code& ec) {
    if (!check_property_path(p.property_path, ec)) return;
    // Everything that can throw is converted before the lock and the insert.
    item_t d;
    d.alias = std::string(alias);
    d.plc_identifier = id;
    d.io_source = std::string(source);
    d.interval = interval;
    d.property_path = optional_text(p.property_path);
    if (p.update_function)
        d.update_function = item_t::update_function_t{
            *p.update_function,
            p.update_param && !is_undefined(p.update_param) ? text_form(*p.update_param) : std::string()};
    d.label = optional_text(p.label);
    d.access_group = optional_text(p.access_group);
    d.description = optional_text(p.description);
    if (p.unit) d.unit = unit_form(*p.unit);
    if (p.digits) {
        std::optional<std::int64_t> n;
        if (const auto* i = std::get_if<std::int64_t>(&*p.digits)) n = *i;
        if (const auto* u = std::get_if<std::uint64_t>(&*p.digits)) n = as_signed(*u);
        if (n && *n >= 0 && *n <= 4294967295) d.number_of_decimals = static_cast<std::uint32_t>(*n);
    }
    if (p.step) d.step = io_value_form(*p.step);
    if (p.recorder_threshold) d.recording_threshold = io_value_form(*p.recorder_threshold);
    d.display_limits = limits_of(p.min, p.max);
    d.prewarn_limits = limits_of(p.prewarn_min, p.prewarn_max);
    d.warn_limits = limits_of(p.warn_min, p.warn_max);
    d.trend_display_limits = limits_of(p.trend_min, p.trend_max);
    if (std::any_of(tolerance_slots.begin(), tolerance_slots.end(),
                    [&](const tolerance_slot& s) { return !is_undefined(p.*s.source); })) {
        item_t::tolerance_t t;
        for (const auto& s : tolerance_slots)
            if (p.*s.source) t.*s.side.*s.part = tolerance_part_form(*(p.*s.source));
        d.tolerances = std::move(t);
    }
    d.attributes = p.attributes;
    d.flags.discrete = p.discrete;
    d.flags.auditable = p.auditable;

    std::lock_guard lock(items_->mutex);
    if (insert_new(items_->config.items, std::move(d), ec)) mark();
}

bool item_manager::is_internal_source(std::string_view server) const {
    if (!extensions_) return false;
    std::lock_guard lock(extensions_->mutex);
    for (const auto& e : extensions_->config.extensions) {
        if (e.name != server) continue;
        const auto path = e.library_path.string();
        return path.size() >= 9 && path.starts_with("internal:");
    }
    return false;
}

item_info item_manager::get_item(std::string_view alias, std::error_code& ec) const {
    item_info result;
    {
        std::lock_guard lock(items_->mutex);
        const auto& set = items_->config.items;
        const auto it = first_of(set, item_key(alias));
        if (it == set.end()) {
            ec = make_error_code(item_error::item_not_found);
            return {};
        }
        result = to_item_info(*it);
    }
    ec.clear();
    result.internal_source = is_internal_source(result.server);
    return result;
}

std::vector<item_info> item_manager::get_items() const {
    std::vector<std::string> internal;
    if (extensions_) {
        std::lock_guard lock(extensions_->mutex);
        for (const auto& e : extensions_->config.extensions) {
            const auto path = e.library_path.string();
            if (path.size() >= 9 && path.starts_with("internal:")) internal.push_back(e.name);
        }
    }
    std::vector<item_info> result;
    std::lock_guard lock(items_->mutex);
    result.reserve(items_->config.items.size());
    for (const auto& d : items_->config.items) {
        auto& info = result.emplace_back(to_item_info(d));
        info.internal_source = std::find(internal.begin(), internal.end(), info.server) != internal.end();
    }
    return result;
}

void item_manager::set_item(std::string_view alias, const item_change& c, std::error_code& ec) {
    if (!check_property_path(c.property_path, ec)) return;
    // Every present column is converted before anything changes, so that a conversion failure leaves the
    // definition as it was.
    const auto limit = [](const column& col) -> std::optional<item_t::limit_value> {
        if (!col || std::holds_alternative<undefined_value>(*col)) return std::nullopt;
        return limit_form(*col);
    };
    struct pair_change {
        std::optional<item_t::limit_value> lower, upper;
        bool lower_present, lower_null, upper_present, upper_null;
    };
    const auto pair_of = [&](const column& l, const column& u) {
        return pair_change{
            limit(l), limit(u), l.has_value(), l && is_undefined(l), u.has_value(), u && is_undefined(u)};
    };
    const auto display = pair_of(c.min, c.max), prewarn = pair_of(c.prewarn_min, c.prewarn_max),
               warn = pair_of(c.warn_min, c.warn_max), trend = pair_of(c.trend_min, c.trend_max);
    std::optional<item_t::unit_value> unit;
    if (c.unit) unit = unit_form(*c.unit);
    // digits: none = unchanged; an empty inner optional removes the decimals.
    std::optional<std::optional<std::uint32_t>> digits;
    if (c.digits) {
        if (is_undefined(c.digits)) {
            digits.emplace();
        } else {
            std::optional<std::int64_t> n;
            if (const auto* i = std::get_if<std::int64_t>(&*c.digits)) n = *i;
            if (const auto* u = std::get_if<std::uint64_t>(&*c.digits)) n = as_signed(*u);
            if (n) {
                if (*n >= 0 && *n <= 4294967294)
                    digits.emplace(static_cast<std::uint32_t>(*n));
                else
                    digits.emplace();
            }
        }
    }
    std::array<std::optional<item_t::transform_value>, 6> tolerance_parts;
    bool tolerance_value = false;
    for (std::size_t i = 0; i < tolerance_slots.size(); ++i) {
        const auto& col = c.*tolerance_slots[i].source;
        if (!col) continue;
        tolerance_parts[i] = tolerance_part_form(*col);
        tolerance_value = tolerance_value || !is_undefined(col);
    }
    const auto text_or_remove = [](const column& col) -> std::optional<std::optional<std::string>> {
        if (!col) return std::nullopt;
        if (is_undefined(col)) return std::optional<std::string>();
        return std::optional<std::string>(text_form(*col));
    };
    const auto property_path = text_or_remove(c.property_path), update_param = text_or_remove(c.update_param),
               label = text_or_remove(c.label), access_group = text_or_remove(c.access_group),
               description = text_or_remove(c.description);
    std::optional<sdk::io_value> step, threshold;
    if (c.step) step = io_value_form(*c.step);
    if (c.recorder_threshold) threshold = io_value_form(*c.recorder_threshold);

    std::lock_guard lock(items_->mutex);
    // The alias, the ordering key, is never changed.
    auto* const entry = entry_to_change(items_->config.items, item_key(alias), item_error::item_not_found, ec);
    if (!entry) return;
    auto& d = *entry;
    if (c.name) d.plc_identifier = *c.name;
    if (property_path) d.property_path = *property_path;
    if (c.server) d.io_source = *c.server;
    if (c.interval) d.interval = *c.interval;
    if (c.update_function) {
        if (d.update_function)
            d.update_function->type = *c.update_function;
        else
            d.update_function = item_t::update_function_t{*c.update_function, std::nullopt};
    }
    if (update_param && d.update_function) d.update_function->parameter = *update_param;
    const auto apply_pair = [](std::optional<item_t::limits_t>& l, const pair_change& p) {
        change_limits(l, p.lower ? p.lower : std::optional<item_t::limit_value>(std::string()),
                      p.upper ? p.upper : std::optional<item_t::limit_value>(std::string()), p.lower_present,
                      p.lower_null, p.upper_present, p.upper_null);
    };
    apply_pair(d.display_limits, display);
    apply_pair(d.prewarn_limits, prewarn);
    apply_pair(d.warn_limits, warn);
    apply_pair(d.trend_display_limits, trend);
    if (label) d.label = *label;
    if (unit) d.unit = *unit;
    if (digits) d.number_of_decimals = *digits;
    if (step) d.step = *step;
    if (threshold) d.recording_threshold = *threshold;
    if (tolerance_value && !d.tolerances) d.tolerances.emplace();
    if (d.tolerances) {
        for (std::size_t i = 0; i < tolerance_slots.size(); ++i)
            if (tolerance_parts[i])
                (*d.tolerances).*tolerance_slots[i].side.*tolerance_slots[i].part = *tolerance_parts[i];
        if (tolerance_empty(*d.tolerances)) d.tolerances.reset();
    }
    if (access_group) d.access_group = *access_group;
    if (description) d.description = *description;
    if (c.discrete) d.flags.discrete = *c.discrete;
    if (c.auditable) d.flags.auditable = *c.auditable;
    if (c.attributes) d.attributes = *c.attributes;
    ec.clear();
    mark();
}

void item_manager::delete_item(std::string_view alias, std::error_code& ec) {
    std::lock_guard lock(items_->mutex);
    if (erase_existing(items_->config.items, item_key(alias), item_error::item_not_found, ec)) mark();
}

void item_manager::clear_access_group(std::string_view group) {
    std::lock_guard lock(items_->mutex);
    bool changed = false;
    for (auto& d : items_->config.items) {
        if (d.access_group && *d.access_group == group) {
            const_cast<item_t&>(d).access_group.reset();
            changed = true;
        }
    }
    for (auto& m : items_->config.methods) {
        if (m.access_group && *m.access_group == group) {
            const_cast<item_config::method_t&>(m).access_group.reset();
            changed = true;
        }
    }
    if (changed) mark();
}

// --- simulation definitions -------------------------------------------------------------------------------

void item_manager::add_simulation(const sdk::plc_identifier& id, sdk::io_data_type::basic_types type,
                                  simulation_t::function_t function, std::chrono::milliseconds interval,
                                  const simulation_settings& s, std::error_code& ec) {
    simulation_t d;
    d.plc_identifier = id;
    d.data_type = type;
    d.function = function;
    d.interval = interval;
    if (s.parameters) d.parameters = *s.parameters;
    if (s.lower && s.upper) d.limits = simulation_t::limits_t{*s.lower, *s.upper};
    d.persistent = s.persistent;
    d.initial_value = s.initial_value;
    if (s.description && !std::holds_alternative<undefined_value>(*s.description))
        d.description = text_form(*s.description);
    std::lock_guard lock(items_->mutex);
    if (insert_new(items_->config.simulation_variables, std::move(d), ec)) mark();
}

void item_manager::change_simulation(const sdk::plc_identifier& id, const simulation_change& c, std::error_code& ec) {
    std::optional<std::optional<std::string>> description;
    if (c.description) {
        if (std::holds_alternative<undefined_value>(*c.description))
            description.emplace();
        else
            description.emplace(text_form(*c.description));
    }
    std::lock_guard lock(items_->mutex);
    // The identifier, the ordering key, stays.
    auto* const entry = entry_to_change(items_->config.simulation_variables, simulation_key(id),
                                        item_error::simulation_variable_not_found, ec);
    if (!entry) return;
    auto& d = *entry;
    if (c.data_type) d.data_type = *c.data_type;
    if (c.function) d.function = *c.function;
    if (c.interval) d.interval = *c.interval;
    if (c.parameters) d.parameters = *c.parameters;
    if (c.lower && c.upper)
        d.limits = simulation_t::limits_t{*c.lower, *c.upper};
    else if (c.lower && d.limits)
        d.limits->lower = *c.lower;
    else if (c.upper && d.limits)
        d.limits->upper = *c.upper;
    if (c.persistent) d.persistent = *c.persistent;
    if (c.initial_value) d.initial_value = *c.initial_value;
    if (description) d.description = *description;
    ec.clear();
    mark();
}

void item_manager::set_simulation(const sdk::plc_identifier& id, sdk::io_data_type::basic_types type,
                                  simulation_t::function_t function, std::chrono::milliseconds interval,
                                  const simulation_settings& s, std::error_code& ec) {
    simulation_change c;
    c.data_type = type;
    c.function = function;
    c.interval = interval;
    c.initial_value = s.initial_value;
    c.persistent = s.persistent;
    c.parameters = s.parameters;
    c.lower = s.lower;
    c.upper = s.upper;
    c.description = s.description;
    change_simulation(id, c, ec);
    if (ec) add_simulation(id, type, function, interval, s, ec);
}

void item_manager::put_simulation(const simulation_t& definition) {
    std::lock_guard lock(items_->mutex);
    auto& set = items_->config.simulation_variables;
    const auto it = first_of(set, definition);
    if (it == set.end())
        set.insert(definition);
    else
        const_cast<simulation_t&>(*it) = definition;
    mark();
}

void item_manager::delete_simulations(const sdk::plc_identifier& id, std::error_code& ec) {
    std::lock_guard lock(items_->mutex);
    if (erase_existing(items_->config.simulation_variables, simulation_key(id),
                       item_error::simulation_variable_not_found, ec))
        mark();
}

}  // namespace lumo::kivo
