#include <lumo/kivo/io_commands/io_commands.hpp>

#include <algorithm>
#include <array>
#include <optional>
#include <set>

#include <spdlog/logger.h>

#include <lumo/kivo/api_errors/generic_error.hpp>
#include <lumo/kivo/io_commands/client_io.hpp>
#include <lumo/kivo/project/project.hpp>
#include <lumo/kivo/sdk_format/iosdk_formatters.hpp>
#include <lumo/utils/error_category.hpp>

namespace lumo::kivo::kivoshell3::io {

namespace sdk = iosdk::v2;

namespace {

constexpr std::uint32_t read_bit = 1;
constexpr std::uint32_t write_bit = 2;

constexpr std::array<utils::error_text, 7> io_texts{{
    {0, "no error"},
    {1, "item not found"},
    {2, "no write access"},
    {3, "write failed"},
    {4, "method not found"},
    {5, "invalid method result"},
    {6, "expectation failed"},
}};

constinit const utils::table_error_category io_category{"lumo:kivo:api:io", io_texts};

lumo::json value_json(const sdk::io_value& v) {
    lumo::json j;
    sdk::to_json(j, v);
    return j;
}

std::shared_ptr<Project> locked(const std::weak_ptr<Project>& project) { return project.lock(); }

// The client's current user's identity as audit records name it.
records::caller_identity identity_of(const user_info& user) {
    records::caller_identity id;
    if (user.is_authenticated()) id.user = user.username;
    return id;
}

// The value type of a basic data type, as "value_type" reports it.
std::int32_t value_type_of(std::uint32_t basic) {
    static constexpr std::array<std::int32_t, 12> table{1, 4, 4, 4, 4, 2, 2, 2, 2, 3, 3, 0};
    if (basic >= 1 && basic <= table.size()) return table[basic - 1];
    return 5;
}

const char* value_type_name(std::int32_t v) {
    switch (v) {
        case 0:
            return "string";
        case 1:
            return "bool";
        case 2:
            return "int";
        case 3:
            return "double";
        case 4:
            return "uint";
        case 5:
            return "undefined";
        case 6:
            return "error";
        case 11:
            return "wstring";
        default:
            throw std::invalid_argument("invalid enum value");
    }
}

void log_item_write(Project& project, std::string_view event, const user_info& user, const io_write_log_data& data) {
    const auto id = identity_of(user);
    records::create_log_record(project.io_server()->records(), records::severity::info, "io", std::string(event), &id,
                               to_json(data));
}

}  // namespace

const std::error_category& io_error_category() noexcept { return io_category; }
std::error_code make_error_code(io_errc e) noexcept { return {static_cast<int>(e), io_category}; }

lumo::json to_json(const io_write_log_data& data) {
    return lumo::json{{"itemAlias", data.item_alias},
                      {"newValue", value_json(data.new_value)},
                      {"oldValue", value_json(data.old_value)},
                      {"version", data.version}};
}

// ------------------------------------------------------------------ reads

void read_failure_log::failed(const std::shared_ptr<spdlog::logger>& logger, std::string_view alias,
                              const io_item* item, const error_code& error) {
    if (!logger) return;
    std::string key = fmt::format("{}\n{}:{}", alias, error.category_name(), error.value());
    const auto now = std::chrono::steady_clock::now();
    std::uint64_t repeats = 0;
    {
        std::lock_guard lock(mutex_);
        auto [it, fresh] = entries_.try_emplace(std::move(key));
        if (!fresh && now - it->second.logged < period_) {
            ++it->second.repeats;
            return;
        }
        repeats = it->second.repeats;
        it->second = entry{now, 0};
    }
    std::string text = fmt::format("Failed to read item.\n  item_alias(): {}", alias);
    if (item) {
        const auto id = item->get_identifier();
        text += fmt::format("\n  plc_identifier(): {};ns={}", id.node(), id.ns());
    }
    text += fmt::format("\n  error_code(): {}:{}:{}", error.category_name(), error.value(), error.message());
    if (repeats) text += fmt::format("\n  repeated(): {}", repeats);
    logger->error("{}", text);
}

void read_items(Project& project, std::unordered_map<std::string, sdk::io_value>& result,
                const std::vector<std::string>& aliases, const client_context* client, read_failure_log* failures) {
    result.clear();
    result.reserve(aliases.size());
    const auto& server = project.io_server();
    std::vector<io_server::item_request> requests;
    requests.reserve(aliases.size());
    const auto access =
        client ? std::optional<user_item_access>(std::in_place, project, client->get_user()) : std::nullopt;
    for (const auto& alias : aliases) {
        std::error_code error;
        auto item = server->get_item(alias, error);
        if (!item || error || (access && !((*access)(*item) & read_bit))) {
            result[alias] = sdk::io_value();
            continue;
        }
        requests.emplace_back(std::move(item));
    }
    server->read_items(requests);
    for (auto& r : requests) {
        if (!r.result.is_error()) {
            result[r.alias] = r.value.value();
            continue;
        }
        result[r.alias] = sdk::io_value();
        if (failures) failures->failed(server->logger(), r.alias, r.item.get(), r.result);
    }
}

void to_json(lumo::json& j, const read_result& r) {
    j = lumo::json::object();
    // The object keeps its members ordered: sorted once, each member goes at the end instead of being searched for
    // its place.
    std::vector<const std::pair<const std::string, sdk::io_value>*> entries;
    entries.reserve(r.values.size());
    for (const auto& entry : r.values) entries.push_back(&entry);
    std::sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
    auto& object = j.get_ref<lumo::json::object_t&>();
    for (const auto* entry : entries) object.emplace_hint(object.end(), entry->first, value_json(entry->second));
}

void read_handler::operator()(const api::request_context& ctx, std::vector<std::string>&& aliases, read_result& result,
                              error_code&) const {
    const auto p = locked(project);
    if (!p) return;
    read_items(*p, result.values, aliases, ctx.client.get(), failures.get());
}

void to_json(lumo::json& j, const item_info_result& r) {
    j = lumo::json::object();
    for (const auto& [alias, info] : r.items) {
        lumo::json e = lumo::json::object();
        e["value_type"] = value_type_name(info.value_type);
        lumo::json access = lumo::json::array();
        static constexpr const char* names[] = {"read", "write", "lock", "supervisor"};
        for (std::uint32_t i = 0; i < 4; ++i)
            if (info.access & (1u << i)) access.push_back(names[i]);
        e["access"] = std::move(access);
        e["digits"] = info.digits ? lumo::json(*info.digits) : lumo::json(nullptr);
        e["unit"] = info.unit ? lumo::json(*info.unit) : lumo::json(nullptr);
        e["label"] = info.label ? lumo::json(*info.label) : lumo::json(nullptr);
        e["min"] = value_json(info.min);
        e["max"] = value_json(info.max);
        e["stepsize"] = value_json(info.step);
        e["prewarn"] = lumo::json{{"max", value_json(info.prewarn_max)}, {"min", value_json(info.prewarn_min)}};
        e["warn"] = lumo::json{{"max", value_json(info.warn_max)}, {"min", value_json(info.warn_min)}};
        e["tolerances"] = lumo::json{{"max", value_json(info.tolerance_max)}, {"min", value_json(info.tolerance_min)}};
        j[alias] = std::move(e);
    }
}

void read_item_info_handler::operator()(const api::request_context& ctx, std::vector<std::string>&& aliases,
                                        item_info_result& result, error_code&) const {
    const auto p = locked(project);
    if (!p) return;
    const auto& server = p->io_server();
    const auto* client = ctx.client.get();
    const auto access = client ? std::optional<user_item_access>(std::in_place, *p, client->get_user()) : std::nullopt;
    const auto rights_on = [&](const io_item& item) { return access ? (*access)(item) : 0u; };
    std::sort(aliases.begin(), aliases.end());
    aliases.erase(std::unique(aliases.begin(), aliases.end()), aliases.end());

    std::set<std::string, std::less<>> own;    // requested items the caller may read or write
    std::set<std::string, std::less<>> bound;  // aliases that limits follow
    for (const auto& alias : aliases) {
        std::error_code error;
        const auto item = server->get_item(alias, error);
        if (!item || error) continue;
        auto& info = result.items[alias];
        info.access = rights_on(*item);
        info.digits = item->get_number_of_decimals();
        info.unit = item->get_unit();
        info.label = item->get_label();
        if (!(info.access & (read_bit | write_bit))) continue;
        own.insert(alias);
        info.min = item->get_min_definition().value();
        info.max = item->get_max_definition().value();
        info.step = item->get_step_definition().value();
        info.prewarn_min = item->get_prewarn_min_definition().value();
        info.prewarn_max = item->get_prewarn_max_definition().value();
        info.warn_min = item->get_warn_min_definition().value();
        info.warn_max = item->get_warn_max_definition().value();
        info.tolerance_min = item->get_tolerance_lower_definition().value();
        info.tolerance_max = item->get_tolerance_upper_definition().value();
        for (const auto* v : {&info.min, &info.max, &info.step, &info.prewarn_min, &info.prewarn_max, &info.warn_min,
                              &info.warn_max, &info.tolerance_min, &info.tolerance_max})
            if (const auto* text = v->get_if<sdk::utility::string>()) bound.insert(std::string(text->view()));
    }

    std::set<std::string, std::less<>> to_read = own;
    to_read.insert(bound.begin(), bound.end());
    std::vector<io_server::item_request> requests;
    for (const auto& alias : to_read) {
        std::error_code error;
        auto item = server->get_item(alias, error);
        if (!item || error) continue;
        // A limit shows another item's value only to a caller who may read that item.
        if (!own.contains(alias) && access && !((*access)(*item) & read_bit)) continue;
        requests.emplace_back(std::move(item));
    }
    server->read_items(requests);
    std::map<std::string, sdk::io_value, std::less<>> values;
    for (auto& r : requests)
        if (!r.result.is_error() && !r.value.bad()) values[r.alias] = r.value.value();

    for (auto& [alias, info] : result.items) {
        for (auto* v : {&info.min, &info.max, &info.step, &info.prewarn_min, &info.prewarn_max, &info.warn_min,
                        &info.warn_max, &info.tolerance_min, &info.tolerance_max}) {
            const auto* text = v->get_if<sdk::utility::string>();
            if (!text) continue;
            const auto it = values.find(std::string_view(text->view()));
            *v = it == values.end() ? sdk::io_value() : it->second;
        }
        if (!(info.access & (read_bit | write_bit))) continue;
        if (const auto it = values.find(alias); it != values.end())
            info.value_type = value_type_of(it->second.type().type);
    }
}

// ------------------------------------------------------------------ subscriptions

void to_json(lumo::json& j, const error_map& r) {
    j = lumo::json::object();
    // Both are ordered by alias: each entry goes at the end.
    auto& object = j.get_ref<lumo::json::object_t&>();
    for (const auto& [alias, e] : r.entries) object.emplace_hint(object.end(), alias, api::to_json(e));
}

namespace {

// Without a client (an internal caller) there is no bound project either.
std::shared_ptr<client_io> io_of(const api::request_context& ctx) {
    return ctx.client ? client_io::of(*ctx.client) : nullptr;
}

const std::error_code no_bound_project{2147483647, api::generic_error_category()};

}  // namespace

void refresh_info_handler::operator()(const api::request_context& ctx, std::vector<std::string>&& aliases,
                                      error_map& result, error_code& error) const {
    const auto io = io_of(ctx);
    std::sort(aliases.begin(), aliases.end());
    aliases.erase(std::unique(aliases.begin(), aliases.end()), aliases.end());
    if (aliases.empty()) {
        if (io) io->refresh_subscription_access();
        return;
    }
    for (const auto& alias : aliases) {
        if (io && io->refresh_subscription(alias))
            result.entries[alias] = std::error_code();
        else
            result.entries[alias] = make_error_code(io_errc::item_not_found);
    }
    if (result.entries.size() == 1) error = result.entries.begin()->second;
}

void subscribe_handler::operator()(const api::request_context& ctx, std::vector<std::string>&& aliases,
                                   api::no_result_t&, error_code& error) const {
    const auto io = io_of(ctx);
    if (!io || !io->subscribe(locked(project), aliases)) error = no_bound_project;
}

void unsubscribe_handler::operator()(const api::request_context& ctx, std::vector<std::string>&& aliases,
                                     api::no_result_t&, error_code& error) const {
    const auto io = io_of(ctx);
    if (!io || !io->unsubscribe(aliases)) error = no_bound_project;
}

// ------------------------------------------------------------------ writes

void write_handler::operator()(const api::request_context& ctx, write_parameter&& parameter, error_map& result,
                               error_code& error) const {
    const auto p = locked(project);
    if (!p) return;
    const auto& server = p->io_server();
    const user_item_access access(*p, ctx.client ? ctx.client->get_user() : user_info{});
    const user_info& user = access.user();
    std::vector<io_server::write_request> writes;
    writes.reserve(parameter.values.size());
    std::vector<io_server::item_request> reads;
    for (auto& [alias, value] : parameter.values) {
        // The values are ordered by alias, as the entries are: each one goes at the end.
        auto& entry = result.entries.emplace_hint(result.entries.end(), alias, error_code())->second;
        entry = std::error_code();
        std::shared_ptr<io_item> item;
        if (parameter.direct) {
            std::error_code lookup;
            item = server->get_item(alias, lookup);
            if (lookup) {
                entry = lookup;
                continue;
            }
        } else {
            item = server->find_item(alias);
        }
        if (!item) {
            entry = make_error_code(io_errc::item_not_found);
            continue;
        }
        if (ctx.client && !(access(*item) & write_bit)) {
            entry = make_error_code(io_errc::no_write_access);
            continue;
        }
        if (item->is_auditable() && !item->has_current_value()) reads.emplace_back(item);
        writes.emplace_back(std::move(item), std::move(value));
    }
    if (!reads.empty()) server->read_items(reads);
    for (const auto& w : writes) {
        if (!w.item->is_auditable()) continue;
        io_write_log_data data;
        data.item_alias = w.alias;
        data.new_value = w.value;
        if (w.item->has_current_value()) {
            data.old_value = w.item->get_value().value();
        } else {
            const auto it = std::find_if(reads.begin(), reads.end(), [&](const auto& r) { return r.item == w.item; });
            if (it != reads.end() && !it->result.is_error()) data.old_value = it->value.value();
        }
        log_item_write(*p, "writeDirect", user, data);
    }
    server->write_items(writes, user.guid);
    for (auto& w : writes)
        if (w.result.is_error()) result.entries[w.alias] = w.result;
    if (result.entries.size() == 1) error = result.entries.begin()->second;
}

void cmpxchg_handler::operator()(const api::request_context& ctx, cmpxchg_parameter&& parameter, sdk::io_value& result,
                                 error_code& error) const {
    const auto p = locked(project);
    if (!p) return;
    const auto item = p->io_server()->find_item(parameter.item_alias);
    if (!item) {
        error = make_error_code(io_errc::item_not_found);
        return;
    }
    if (ctx.client && !(item_access(*ctx.client, *p, *item) & write_bit)) {
        error = make_error_code(io_errc::no_write_access);
        return;
    }
    const user_info user = ctx.client ? ctx.client->get_user() : user_info{};
    result = parameter.expected;
    std::error_code outcome;
    if (item->compare_exchange(result, parameter.desired, user.guid, outcome)) {
        if (item->is_auditable())
            log_item_write(*p, "writeCmpxchg", user, {0, parameter.item_alias, parameter.expected, parameter.desired});
        result = sdk::io_value();
        return;
    }
    if (!outcome) {
        error = make_error_code(io_errc::expectation_failed);
        return;
    }
    error = outcome;
    result = parameter.expected;
}

// ------------------------------------------------------------------ methods

void method_handler::operator()(const api::request_context& ctx, method_parameter&& parameter, api::no_result_t&,
                                error_code& error) const {
    if (!ctx.client) {
        error = std::make_error_code(std::errc::invalid_argument);
        return;
    }
    client_io::of(*ctx.client)
        ->call_io_method(parameter.name, parameter.params, ctx.id, ctx.project ? locked(project) : nullptr, error);
}

}  // namespace lumo::kivo::kivoshell3::io

namespace lumo::kivo {

void register_io_commands(command_registry& registry, io_project_lookup lookup) {
    using namespace kivoshell3::io;
    const auto add = [&](const char* path, auto make) {
        registry.add_project_command(
            path, [lookup, make](std::string name, const command_entry& entry, api::project_services& services) {
                return api::make_handler_node(std::move(name), make(lookup(services)), entry.flags);
            });
    };
    add("io.read", [](const std::shared_ptr<Project>& p) {
        return read_handler{p, std::make_shared<read_failure_log>()};
    });
    add("io.read_item_info", [](const std::shared_ptr<Project>& p) { return read_item_info_handler{p}; });
    add("io.refresh_info", [](const std::shared_ptr<Project>& p) { return refresh_info_handler{p}; });
    add("io.subscribe", [](const std::shared_ptr<Project>& p) { return subscribe_handler{p}; });
    add("io.unsubscribe", [](const std::shared_ptr<Project>& p) { return unsubscribe_handler{p}; });
    add("io.write", [](const std::shared_ptr<Project>& p) { return write_handler{p}; });
    add("io.compare_exchange", [](const std::shared_ptr<Project>& p) { return cmpxchg_handler{p}; });
    add("io.method", [](const std::shared_ptr<Project>& p) { return method_handler{p}; });
}

}  // namespace lumo::kivo
