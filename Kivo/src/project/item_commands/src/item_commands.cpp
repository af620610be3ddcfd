#include <lumo/kivo/item_commands/item_commands.hpp>
#include <lumo/kivo/item_commands/method_commands.hpp>

#include <array>
#include <cmath>
#include <limits>
#include <type_traits>

#include <spdlog/logger.h>

#include <lumo/kivo/api_errors/generic_error.hpp>
#include <lumo/kivo/project/project.hpp>
#include <lumo/kivo/simulation/functions.hpp>
#include <lumo/kivo/simulation/var_server.hpp>
#include <lumo/utils/error_category.hpp>

namespace lumo::kivo {

namespace sdk = iosdk::v2;

item_manager make_item_manager(Project& project) {
    std::weak_ptr<Project> weak = project.weak_from_this();
    return item_manager(
        project.item_config(), project.extension_config(),
        [weak](std::uint32_t bits) {
            if (const auto p = weak.lock()) p->mark_config_dirty(bits);
        },
        project.logger());
}

sdk::interfaces::object_ptr<VarServer> simulation_of(Project& project) {
    const auto* loader = project.extension_loader();
    if (!loader) return {};
    for (const auto& source : project.io_server()->list_sources()) {
        if (!loader->is_simulation_source(source)) continue;
        if (auto* server = dynamic_cast<VarServer*>(source->extension().get()))
            return sdk::interfaces::object_ptr<VarServer>::share(server);
    }
    return {};
}

void create_simulation_variable(Project& project, const sdk::plc_identifier& id, std::error_code& ec) {
    const auto simulation = simulation_of(project);
    if (!simulation) {
        ec = make_error_code(var_server_errc::item_not_found);
        return;
    }
    const auto& items = project.item_config();
    std::lock_guard lock(items->mutex);
    simulation->create_variable_by_identifier(id, items->config, ec);
}

}  // namespace lumo::kivo

namespace lumo::kivo::kivoshell3 {

namespace {

constexpr std::array<utils::error_text, 10> api_texts{{
    {0, "no error"},
    {1, "not found"},
    {2, "already exists"},
    {3, "simulation error"},
    {4, "invalid simulation server"},
    {5, "simulation item not found"},
    {6, "simulation item already exists"},
    {7, "unexpected simulation configuration"},
    {8, "missing simulation configuration"},
    {9, "source not found"},
}};

constinit const utils::table_error_category api_category{"lumo:kivo:api:item", api_texts};

}  // namespace

const std::error_category& item_api_error_category() noexcept { return api_category; }
std::error_code make_error_code(item_errc e) noexcept { return {static_cast<int>(e), api_category}; }

}  // namespace lumo::kivo::kivoshell3

namespace lumo::kivo::kivoshell3::item {

namespace sdk = iosdk::v2;
using basic = sdk::io_data_type::basic_types;
using bound = simulation_t::bound_value;

namespace {

bool is_simulation_source(Project& project, const std::shared_ptr<io_source>& source) {
    const auto* loader = project.extension_loader();
    return loader && source && loader->is_simulation_source(source);
}

bool numeric(const sdk::io_value& v) {
    const auto t = v.type();
    return !t.is_array() && t.type >= basic::u8 && t.type <= basic::double_;
}

// A value converted to the simulation's data type and stored by its kind; none when it converts to anything
// other than a boolean or a number.
std::optional<bound> to_bound(const sdk::io_value& v, basic type) {
    sdk::io_data_type t;
    t.type = type;
    sdk::io_error error;
    const auto converted = v.to_variant(t, error);
    if (error.code() != 0) return std::nullopt;
    return converted.visit([](const auto& x) -> std::optional<bound> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, bool>)
            return bound(x);
        else if constexpr (std::is_floating_point_v<T>)
            return bound(static_cast<double>(x));
        else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>)
            return bound(static_cast<std::int64_t>(x));
        else if constexpr (std::is_integral_v<T>)
            return bound(static_cast<std::uint64_t>(x));
        else
            return std::nullopt;
    });
}

std::optional<bound> default_limit(basic type, bool upper) {
    const auto pick = [&](auto lo, auto hi) { return upper ? bound(hi) : bound(lo); };
    switch (type) {
        case basic::boolean:
            return pick(false, true);
        case basic::u8:
            return pick(std::uint64_t{0}, std::uint64_t{255});
        case basic::u16:
            return pick(std::uint64_t{0}, std::uint64_t{65535});
        case basic::u32:
            return pick(std::uint64_t{0}, std::uint64_t{4294967295});
        case basic::u64:
            return pick(std::uint64_t{0}, std::numeric_limits<std::uint64_t>::max());
        case basic::i8:
            return pick(std::int64_t{-128}, std::int64_t{127});
        case basic::i16:
            return pick(std::int64_t{-32768}, std::int64_t{32767});
        case basic::i32:
            return pick(std::int64_t{std::numeric_limits<std::int32_t>::min()},
                        std::int64_t{std::numeric_limits<std::int32_t>::max()});
        case basic::i64:
            return pick(std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max());
        case basic::float_:
            return pick(-static_cast<double>(std::numeric_limits<float>::max()),
                        static_cast<double>(std::numeric_limits<float>::max()));
        case basic::double_:
            return pick(-std::numeric_limits<double>::max(), std::numeric_limits<double>::max());
        default:
            return std::nullopt;
    }
}

// The first of: the simulation's own limit, a numeric request column, the live item's numeric display limit,
// the data type's default.
std::optional<bound> choose_limit(const std::optional<sdk::io_value>& own, const column& request,
                                  const sdk::io_value* live, basic type, bool upper) {
    if (own && !own->empty()) return to_bound(*own, type);
    if (request) {
        const auto v = io_value_form(*request);
        if (numeric(v)) return to_bound(v, type);
    }
    if (live && numeric(*live)) return to_bound(*live, type);
    return default_limit(type, upper);
}

std::vector<simulation_t::parameter_value> arguments_of(const simulation_properties& sim) {
    if (const auto* text = std::get_if<std::string>(&sim.param)) return parse_simulation_arguments(*text);
    if (const auto* list = std::get_if<simulation_properties::argument_list>(&sim.param)) return *list;
    return {};
}

void notify_simulation(Project& project) {
    if (const auto simulation = simulation_of(project)) simulation->notify_items_changed();
}

// Every item handler works on a project that may have been unloaded while the request waited; the lock
// answers such a request with "project gone" instead.
std::shared_ptr<Project> lock_project(const std::weak_ptr<Project>& project, error_code& error) {
    auto locked = project.lock();
    if (!locked) error = error_code(make_error_code(api::generic_errc::project_gone));
    return locked;
}

}  // namespace

void fill_simulation(Project& project, get_result& entry) {
    const auto simulation = simulation_of(project);
    if (!simulation) return;
    const auto variable = simulation->find_variable(entry.name);
    if (!variable) return;
    simulation_properties p;
    const auto* function = variable->function();
    p.function = static_cast<simulation_t::function_t>(simulation_function_kind_of(function));
    p.param = arguments_text(simulation_function_arguments(function));
    p.min = simulation_function_minimum(function);
    p.max = simulation_function_maximum(function);
    p.value = variable->configured_value();
    p.persistent = variable->persistent();
    p.type = static_cast<basic>(p.value.type().type);
    entry.simulation = std::move(p);
}

// --- item.add ---------------------------------------------------------------------------------------------

void add_handler::operator()(const api::request_context&, get_result&& p, std::string& result,
                             error_code& error) const {
    const auto project_ptr = lock_project(project, error);
    if (!project_ptr) return;
    auto& pr = *project_ptr;
    auto manager = make_item_manager(pr);

    std::optional<simulation_settings> settings;
    if (p.simulation) {
        const auto& sim = *p.simulation;
        simulation_settings s;
        s.parameters = arguments_of(sim);
        s.lower = choose_limit(sim.min, p.min, nullptr, sim.type, false);
        s.upper = choose_limit(sim.max, p.max, nullptr, sim.type, true);
        s.initial_value = sim.value;
        s.persistent = sim.persistent;
        settings = std::move(s);
    }
    const auto source = pr.io_server()->find_source(p.server);
    if (!source) {
        error = error_code(make_error_code(item_errc::source_not_found));
        return;
    }
    const bool simulated = is_simulation_source(pr, source);
    if (simulated && !settings) {
        error = error_code(make_error_code(item_errc::missing_simulation_configuration));
        return;
    }
    if (!simulated && settings) {
        error = error_code(make_error_code(item_errc::unexpected_simulation_configuration));
        return;
    }
    std::error_code ec;
    // The path is checked before the simulation definition is stored: a refused item leaves nothing behind.
    if (!manager.check_property_path(p.property_path, ec)) {
        error = error_code(ec);
        return;
    }
    item_manager::check_conversions(p);
    if (settings) {
        manager.add_simulation(p.name, p.simulation->type, p.simulation->function, p.interval, *settings, ec);
        if (ec) {
            error = error_code(ec);
            return;
        }
    }
    try {
        manager.add_item(p.alias, p.name, p.server, p.interval, p, ec);
    } catch (...) {
        if (settings) {
            std::error_code ignored;
            manager.delete_simulations(p.name, ignored);
        }
        throw;
    }
    if (ec) {
        // A retry must not fail on the simulation definition that this attempt stored.
        if (settings) {
            std::error_code ignored;
            manager.delete_simulations(p.name, ignored);
        }
        error = error_code(ec);
        return;
    }
    if (settings) {
        std::error_code created;
        create_simulation_variable(pr, p.name, created);
        if (created) {
            std::error_code ignored;
            manager.delete_item(p.alias, ignored);
            manager.delete_simulations(p.name, ignored);
            error = error_code(created);
        }
        notify_simulation(pr);
        if (created) return;
    }
    result = p.alias;
}

// --- item.del ---------------------------------------------------------------------------------------------

void del_handler::operator()(const api::request_context&, std::string&& alias, api::no_result_t&,
                             error_code& error) const {
    const auto project_ptr = lock_project(project, error);
    if (!project_ptr) return;
    auto& pr = *project_ptr;
    auto manager = make_item_manager(pr);
    const auto& server = pr.io_server();
    std::error_code ec;
    const auto live = server->get_item(alias, ec);
    manager.delete_item(alias, ec);
    if (ec) {
        error = error_code(ec);
        return;
    }
    const auto targets = purges ? purges(pr) : item_purge_targets{};
    const auto purge = [&](const std::shared_ptr<item_reference_holder>& holder) {
        if (holder) holder->purge_item(alias);
    };
    purge(targets.recorder_configurations);
    purge(targets.event_alarms);
    purge(targets.statement_contexts);
    purge(targets.running_recorders);
    purge(targets.events);
    if (live && is_simulation_source(pr, live->get_source())) {
        const auto id = live->get_identifier();
        std::error_code ignored;
        manager.delete_simulations(id, ignored);
        if (const auto simulation = simulation_of(pr)) simulation->remove_variable(id);
    }
    purge(targets.recipes);
    purge(targets.trends);
    server->queue_unsubscribe(alias, true);
}

// --- item.get ---------------------------------------------------------------------------------------------

void get_handler::operator()(const api::request_context&, std::string&& alias, get_result& result,
                             error_code& error) const {
    const auto project_ptr = lock_project(project, error);
    if (!project_ptr) return;
    auto& pr = *project_ptr;
    const auto manager = make_item_manager(pr);
    std::error_code ec;
    static_cast<item_info&>(result) = manager.get_item(alias, ec);
    if (!ec) result.attributes = get_attributes(manager.items(), alias, ec);
    if (ec) {
        error = error_code(ec);
        return;
    }
    if (result.internal_source) fill_simulation(pr, result);
}

// --- item.set ---------------------------------------------------------------------------------------------

void set_handler::operator()(const api::request_context&, set_parameter&& p, api::no_result_t&,
                             error_code& error) const {
    const auto project_ptr = lock_project(project, error);
    if (!project_ptr) return;
    auto& pr = *project_ptr;
    auto manager = make_item_manager(pr);
    const auto& server = pr.io_server();
    std::error_code ec;

    const auto live = server->get_item(p.alias, ec);
    if (!live) {
        error = error_code(make_error_code(item_errc::not_found));
        return;
    }
    // Checked before any simulation changes, so that a refused change leaves the simulation as it was.
    if (!manager.check_property_path(p.property_path, ec)) {
        error = error_code(ec);
        return;
    }
    item_manager::check_conversions(p);
    const std::string target_source = p.server ? *p.server : live->get_source_name();
    const auto current_id = live->get_identifier();
    const bool current_simulated = is_simulation_source(pr, live->get_source());
    const bool target_simulated = is_simulation_source(pr, server->find_source(target_source));
    const auto simulation = simulation_of(pr);
    const auto variable = current_simulated && simulation ? simulation->find_variable(current_id) : nullptr;
    const bool identifier_changes = p.name && !(*p.name == current_id);

    struct new_definition {
        basic type = basic::empty;
        simulation_t::function_t function = simulation_t::function_t::storage;
        std::chrono::milliseconds interval{0};
        simulation_settings settings;
    };
    std::optional<new_definition> fresh;
    const auto interval = p.interval ? *p.interval : std::chrono::milliseconds(live->get_interval());
    const auto live_min = live->get_min_definition();
    const auto live_max = live->get_max_definition();
    if (p.simulation) {
        const auto& sim = *p.simulation;
        new_definition d;
        d.type = sim.type;
        d.function = sim.function;
        d.interval = interval;
        d.settings.parameters = arguments_of(sim);
        d.settings.lower = choose_limit(sim.min, p.min, &live_min.value(), sim.type, false);
        d.settings.upper = choose_limit(sim.max, p.max, &live_max.value(), sim.type, true);
        d.settings.initial_value = sim.value;
        d.settings.persistent = sim.persistent;
        fresh = std::move(d);
    } else if (current_simulated && variable && target_simulated &&
               (p.min || p.max || p.interval || identifier_changes)) {
        new_definition d;
        const auto* function = variable->function();
        {
            std::lock_guard lock(variable->mutex());
            d.type = static_cast<basic>(variable->value().type().type);
        }
        d.function = static_cast<simulation_t::function_t>(simulation_function_kind_of(function));
        d.interval = interval;
        d.settings.parameters = simulation_function_arguments(function);
        d.settings.lower = choose_limit(std::nullopt, p.min, &live_min.value(), d.type, false);
        d.settings.upper = choose_limit(std::nullopt, p.max, &live_max.value(), d.type, true);
        d.settings.initial_value = variable->configured_value();
        d.settings.persistent = variable->persistent();
        fresh = std::move(d);
    }

    const auto target_id = p.name ? *p.name : current_id;
    bool remove_old_variable = false;
    const auto delete_current = [&]() -> bool {
        std::error_code deleted;
        manager.delete_simulations(current_id, deleted);
        if (!deleted) {
            remove_old_variable = true;
            return true;
        }
        if (deleted == make_error_code(item_error::simulation_variable_not_found)) return true;
        error = error_code(deleted);
        return false;
    };
    if (fresh && target_simulated) {
        if (identifier_changes) {
            manager.add_simulation(target_id, fresh->type, fresh->function, fresh->interval, fresh->settings, ec);
            if (ec) {
                error = error_code(ec);
                return;
            }
            create_simulation_variable(pr, target_id, ec);
            if (ec) {
                std::error_code ignored;
                manager.delete_simulations(target_id, ignored);
                error = error_code(ec);
                return;
            }
            if (current_simulated && !delete_current()) return;
        } else {
            std::error_code read;
            const auto previous = get_simulation(manager.items(), target_id, read);
            manager.set_simulation(target_id, fresh->type, fresh->function, fresh->interval, fresh->settings, ec);
            if (ec) {
                error = error_code(ec);
                return;
            }
            create_simulation_variable(pr, target_id, ec);
            if (ec) {
                if (previous) manager.put_simulation(*previous);
                error = error_code(ec);
                return;
            }
        }
    } else if (!fresh && !target_simulated) {
        if (current_simulated && !delete_current()) return;
    } else if (p.server) {
        // A simulation definition for an ordinary source, or the simulation source without one.
        error = error_code(make_error_code(item_errc::invalid_simulation_server));
        return;
    }

    manager.set_item(p.alias, p, ec);
    if (ec) {
        error = error_code(ec);
        return;
    }
    if (remove_old_variable && simulation) simulation->remove_variable(current_id);
    notify_simulation(pr);
    server->update_item(p.alias, ec);
    if (ec && ec != make_error_code(io_server_errc::item_not_found)) error = error_code(ec);
}

// --- item.list --------------------------------------------------------------------------------------------

void list_handler::prepare(const filter_parameters& parameters, std::error_code& ec) {
    ec.clear();
    const auto project_ptr = project_.lock();
    if (!project_ptr) {
        ec = make_error_code(api::generic_errc::project_gone);
        return;
    }
    auto& pr = *project_ptr;
    const auto manager = make_item_manager(pr);
    auto records = manager.list_items(parameters, total_count_);
    items_.clear();
    items_.reserve(records.size());
    for (auto& record : records) {
        get_result entry;
        static_cast<item_info&>(entry) = std::move(record);
        // A definition deleted since it was listed keeps the attributes it was listed with.
        if (entry.internal_source) fill_simulation(pr, entry);
        items_.push_back(std::move(entry));
    }
    cursor_ = 0;
}

bool list_handler::next_fragment(list_result& result) {
    result.total_count = total_count_;
    if (result.items.capacity() < fragment_size) result.items.reserve(fragment_size);
    const std::size_t end = std::min(items_.size(), cursor_ + fragment_size);
    for (; cursor_ < end; ++cursor_) result.items.push_back(std::move(items_[cursor_]));
    return cursor_ < items_.size();
}

namespace {

// The node of item.list: each request keeps its own copy of the prototype in its resume state.
class list_node final : public api::node {
public:
    list_node(std::string name, api::node_flags flags, list_handler prototype)
        : node(std::move(name), flags), prototype_(std::move(prototype)) {}
    list_node(const list_node& other) : node(other), prototype_(other.prototype_) {}

    std::any parse_parameter(const lumo::json& data) const override {
        return api::detail::read_parameter<filter_parameters>(data);
    }
    std::shared_ptr<node> clone() const override { return std::make_shared<list_node>(*this); }

    boost::asio::awaitable<void> call(const api::request_context&, std::any& parameter, api::command_result& result,
                                      std::any& state) override {
        if (!parameter.has_value()) throw std::runtime_error("no parameter");
        const auto* typed = std::any_cast<filter_parameters>(&parameter);
        if (!typed) throw std::runtime_error("invalid parameter type passed to callable node");
        const bool first = !state.has_value();
        if (first) state = prototype_;
        auto* handler = std::any_cast<list_handler>(&state);
        if (!handler) throw std::runtime_error("invalid resume context type passed to callable node");
        if (first) {
            std::error_code ec;
            handler->prepare(*typed, ec);
            if (ec) {
                result = api::command_result(ec);
                co_return;
            }
        }
        list_result fragment;
        const bool more = handler->next_fragment(fragment);
        result.kind = more ? api::result_kind::fragment : api::result_kind::complete;
        result.error = error_code();
        result.value = std::make_unique<api::basic_call_result_value<list_result>>(std::move(fragment));
        co_return;
    }

private:
    list_handler prototype_;
};

}  // namespace

}  // namespace lumo::kivo::kivoshell3::item

namespace lumo::kivo {

void register_item_commands(command_registry& registry, item_project_lookup lookup, item_purge_lookup purges) {
    kivoshell3::method::register_commands(registry, lookup);
    using namespace kivoshell3::item;
    const auto add = [&](const char* path, auto make) {
        registry.add_project_command(
            path, [lookup, make](std::string name, const command_entry& entry, api::project_services& services) {
                return api::make_handler_node(std::move(name), make(lookup(services)), entry.flags);
            });
    };
    add("item.add", [](const std::shared_ptr<Project>& p) { return add_handler{p}; });
    add("item.del", [purges](const std::shared_ptr<Project>& p) { return del_handler{p, purges}; });
    add("item.get", [](const std::shared_ptr<Project>& p) { return get_handler{p}; });
    add("item.set", [](const std::shared_ptr<Project>& p) { return set_handler{p}; });
    registry.add_project_command(
        "item.list", [lookup](std::string name, const command_entry& entry, api::project_services& services) {
            return std::make_shared<list_node>(std::move(name), entry.flags, list_handler(lookup(services)));
        });
}

}  // namespace lumo::kivo
