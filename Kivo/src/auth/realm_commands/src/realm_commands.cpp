#include <lumo/kivo/realm_commands/realm_commands.hpp>

#include <algorithm>
#include <limits>
#include <mutex>

#include <lumo/kivo/api_errors/generic_error.hpp>
#include <lumo/kivo/authentication/authentication_manager.hpp>
#include <lumo/kivo/plugin_host/io_extension_loader.hpp>
#include <lumo/kivo/plugin_host/option_protection.hpp>
#include <lumo/kivo/project_files/sdk_values.hpp>
#include <lumo/kivo/sdk_format/iosdk_formatters.hpp>
#include <lumo/utils/serialization/io_value.hpp>
#include <lumo/utils/serialization/members.hpp>
#include <lumo/utils/serialization/reader.hpp>

namespace lumo::kivo::kivoshell3::auth_realm {

namespace s = lumo::serialization;
using api::generic_errc;
using s::read_status;

namespace {

// --- reading ------------------------------------------------------------------------------------------

read_status read_integer(const lumo::json& j, std::int64_t& target) {
    if (j.is_number_unsigned()) {
        if (j.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return read_status::invalid_type(s::expected_names::integer);
        target = static_cast<std::int64_t>(j.get<std::uint64_t>());
        return {};
    }
    if (!j.is_number_integer()) return read_status::invalid_type(s::expected_names::integer);
    target = j.get<std::int64_t>();
    return {};
}

// --- writing ------------------------------------------------------------------------------------------

option_map store_options(const sdk::config::store& store) {
    option_map options;
    for (const auto& key : store.keys())
        options.values[std::string(key.view())] = config::io_value_json(store.get(key));
    return options;
}

// --- handler support ----------------------------------------------------------------------------------

error_code failure(std::error_code e) { return error_code(e); }

// The project's manager, configuration and cipher; sets the error when the project is gone.
struct scope {
    authentication_manager* manager = nullptr;
    shared_extension_config* config = nullptr;
    std::shared_ptr<const option_cipher> cipher;
};

bool resolve(const realm_project& p, scope& out, error_code& error) {
    out.manager = p.manager ? p.manager() : nullptr;
    out.config = p.config.get();
    out.cipher = p.cipher ? p.cipher() : nullptr;
    if (!out.manager || !out.config) {
        error = failure(make_error_code(generic_errc::project_gone));
        return false;
    }
    if (!out.cipher) {
        error = failure(make_error_code(generic_errc::project_not_loaded));
        return false;
    }
    return true;
}

// Realm names end up in qualified user names ("<realm>>:<user>") and in data folder names.
bool acceptable_realm_name(std::string_view name) { return is_valid_realm_name(name); }

// A client names a realm library by its bare name in the plug-in directory, never by a path.
bool acceptable_library_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// A temporary, never started instance of a realm library; null with the error set when none comes back.
std::shared_ptr<authentication_realm> open_library(authentication_manager& manager,
                                                   const std::filesystem::path& library, error_code& error) {
    std::error_code ec;
    auto realm = manager.load_realm_library(library, ec);
    if (ec) {
        error = failure(ec);
        return nullptr;
    }
    // A factory that produced neither a realm nor an error.
    if (!realm) error = failure(make_error_code(authentication_manager_errc::realm_init_failed));
    return realm;
}

// "info" describes what a library yields: a factory that yields no realm makes the realm unknown to it.
std::shared_ptr<authentication_realm> describe_library(authentication_manager& manager,
                                                       const std::filesystem::path& library, error_code& error) {
    std::error_code ec;
    auto realm = manager.load_realm_library(library, ec);
    if (ec == make_error_code(authentication_manager_errc::realm_init_failed) || (!ec && !realm))
        error = failure(make_error_code(authentication_manager_errc::unknown_realm));
    else if (ec)
        error = failure(ec);
    return realm;
}

sdk::config::config_template template_of(const authentication_realm& realm) {
    return realm.extension()->configuration_template();
}

// Replaces the value of every protected option the store holds by the placeholder.
void mask_protected(sdk::config::store& store, const sdk::config::config_template& tpl) {
    for (const auto& category : tpl.categories())
        for (const auto& option : category.options())
            if (option.obfuscated() && store.has(option.key()))
                store.set(option.key(), sdk::io_value(protected_option_placeholder));
}

sdk::config::store plain_copy(const sdk::config::store& stored, const sdk::config::config_template& tpl,
                              const option_cipher& cipher) {
    sdk::config::store plain = stored;
    deobfuscate_config(plain, tpl, cipher);
    return plain;
}

get_result to_get_result(const authentication_realm_config& entry) {
    get_result r;
    r.name = entry.name;
    r.display_name = entry.display_name;
    r.shared_library = entry.library_path.string();
    std::replace(r.shared_library.begin(), r.shared_library.end(), '\\', '/');
    r.config = read_config_store(entry.configuration.values);
    r.enabled = entry.enabled;
    r.description = entry.description;
    r.priority = entry.priority;
    r.can_create_initial_user = entry.can_create_initial_user;
    return r;
}

std::optional<authentication_realm_config> find_entry(shared_extension_config& config, std::string_view name) {
    std::lock_guard lock(config.mutex);
    for (const auto& e : config.config.authentication_realms)
        if (e.name == name) return e;
    return std::nullopt;
}

std::optional<std::string_view> optional_view(const std::optional<std::string>& text) {
    return text ? std::optional<std::string_view>(*text) : std::nullopt;
}

void start_realm(authentication_manager& manager, const authentication_realm_config& entry, sdk::config::store plain,
                 error_code& error) {
    std::error_code ec;
    manager.load_realm(entry.name, entry.library_path, entry.display_name, optional_view(entry.description),
                       std::move(plain), entry.priority, entry.can_create_initial_user, ec);
    if (ec) error = failure(ec);
}

}  // namespace

// --- readers ------------------------------------------------------------------------------------------

read_status deserialize(const lumo::json& j, get_result& t, s::deserialization_context& ctx) {
    if (!j.is_object()) return read_status::invalid_type(s::expected_names::object);
    auto status = s::read_member<std::string>(j, "name", true, ctx,
                                              [&](const lumo::json& v) { return s::read_string_value(v, t.name); });
    if (status)
        status = s::read_member<std::string>(
            j, "display_name", true, ctx, [&](const lumo::json& v) { return s::read_string_value(v, t.display_name); });
    if (status)
        status = s::read_member<std::string>(j, "shared_library", true, ctx, [&](const lumo::json& v) {
            return s::read_string_value(v, t.shared_library);
        });
    if (status)
        status = s::read_member<sdk::config::store>(
            j, "config", true, ctx, [&](const lumo::json& v) { return config::read_config_store(v, t.config, ctx); });
    if (status)
        status = s::read_member<bool>(j, "enabled", false, ctx,
                                      [&](const lumo::json& v) { return s::read_bool_value(v, t.enabled); });
    if (status) status = s::read_optional_member(j, "description", t.description, ctx, s::read_string_value);
    if (status)
        status = s::read_member<std::int64_t>(j, "priority", true, ctx,
                                              [&](const lumo::json& v) { return read_integer(v, t.priority); });
    if (status)
        status = s::read_member<bool>(j, "can_create_initial_user", false, ctx, [&](const lumo::json& v) {
            return s::read_bool_value(v, t.can_create_initial_user);
        });
    return status;
}

read_status deserialize(const lumo::json& j, set_parameter& t, s::deserialization_context& ctx) {
    if (!j.is_object()) return read_status::invalid_type(s::expected_names::object);
    auto status = s::read_member<std::string>(j, "name", true, ctx,
                                              [&](const lumo::json& v) { return s::read_string_value(v, t.name); });
    if (status) status = s::read_optional_member(j, "display_name", t.display_name, ctx, s::read_string_value);
    if (status) status = s::read_optional_member(j, "shared_library", t.shared_library, ctx, s::read_string_value);
    if (status)
        status = s::read_optional_member(
            j, "config", t.config, ctx,
            [&](const lumo::json& v, sdk::config::store& store) { return config::read_config_store(v, store, ctx); });
    if (status) status = s::read_optional_member(j, "enabled", t.enabled, ctx, s::read_bool_value);
    if (status) status = s::read_optional_member(j, "description", t.description, ctx, s::read_string_value);
    if (status) status = s::read_optional_member(j, "priority", t.priority, ctx, read_integer);
    if (status)
        status =
            s::read_optional_member(j, "can_create_initial_user", t.can_create_initial_user, ctx, s::read_bool_value);
    return status;
}

read_status deserialize(const lumo::json& j, info_parameter& t, s::deserialization_context& ctx) {
    if (!j.is_object()) return read_status::invalid_type(s::expected_names::object);
    auto status = s::read_optional_member(j, "name", t.name, ctx, s::read_string_value);
    if (status) status = s::read_optional_member(j, "shared_library", t.shared_library, ctx, s::read_string_value);
    if (status)
        status = s::read_optional_member(
            j, "config", t.config, ctx,
            [&](const lumo::json& v, sdk::config::store& store) { return config::read_config_store(v, store, ctx); });
    return status;
}

read_status deserialize(const lumo::json& j, load_parameter& t, s::deserialization_context& ctx) {
    if (!j.is_object()) return read_status::invalid_type(s::expected_names::object);
    return s::read_member<std::string>(j, "realm_name", true, ctx,
                                       [&](const lumo::json& v) { return s::read_string_value(v, t.realm_name); });
}

// --- writers ------------------------------------------------------------------------------------------

void to_json(lumo::json& j, const get_result& v) {
    j = lumo::json{{"can_create_initial_user", v.can_create_initial_user},
                   {"config", config::config_store_json(v.config)},
                   {"description", v.description ? lumo::json(*v.description) : lumo::json(nullptr)},
                   {"display_name", v.display_name},
                   {"enabled", v.enabled},
                   {"name", v.name},
                   {"priority", v.priority},
                   {"shared_library", v.shared_library}};
}

void to_json(lumo::json& j, const list_result& v) {
    lumo::json list = lumo::json::array();
    for (const auto& e : v.auth_realms) {
        lumo::json entry;
        to_json(entry, e);
        list.push_back(std::move(entry));
    }
    j = lumo::json{{"auth_realms", std::move(list)}, {"total_count", v.total_count}};
}

void to_json(lumo::json& j, const info_result& v) {
    const std::uint64_t packed = v.version.value();
    j = lumo::json{{"config_template", config::config_template_json(v.config_template)},
                   {"connectivity_state", connectivity_state_name(v.connectivity_state)},
                   {"description", v.description},
                   {"display_name", v.display_name},
                   {"features", auth_feature_names(v.features)},
                   {"name", v.name},
                   {"version",
                    {{"build", packed & 0xFFFF},
                     {"major", (packed >> 48) & 0xFFFF},
                     {"minor", (packed >> 32) & 0xFFFF},
                     {"patch", (packed >> 16) & 0xFFFF}}}};
}

// --- handlers -----------------------------------------------------------------------------------------

void add_handler::operator()(const api::request_context&, get_result&& p, api::no_result_t&, error_code& error) const {
    scope sc;
    if (!resolve(project, sc, error)) return;
    if (!acceptable_realm_name(p.name) || !acceptable_library_name(p.shared_library)) {
        error = failure(make_error_code(authentication_manager_errc::invalid_realm_name));
        return;
    }
    {
        std::lock_guard lock(sc.config->mutex);
        auto& realms = sc.config->config.authentication_realms;
        if (std::any_of(realms.begin(), realms.end(), [&](const auto& e) { return e.name == p.name; })) {
            error = failure(make_error_code(authentication_manager_errc::already_exists));
            return;
        }
        authentication_realm_config entry;
        entry.name = p.name;
        entry.display_name = p.display_name;
        entry.library_path = p.shared_library;
        entry.enabled = p.enabled;
        entry.description = p.description;
        entry.priority = p.priority;
        entry.can_create_initial_user = p.can_create_initial_user;

        sdk::config::store store = p.config;
        sdk::config::config_template tpl;
        {
            const auto realm = open_library(*sc.manager, entry.library_path, error);
            if (!realm) return;
            tpl = template_of(*realm);
        }
        // A placeholder sent back for a realm that has no stored value yet names no value: it is dropped.
        obfuscate_submitted_config(store, nullptr, tpl, *sc.cipher);
        if (entry.enabled) {
            start_realm(*sc.manager, entry, plain_copy(store, tpl, *sc.cipher), error);
            if (error) return;
        }
        entry.configuration = store_options(store);
        realms.push_back(std::move(entry));
    }
    if (project.mark_dirty) project.mark_dirty();
}

void del_handler::operator()(const api::request_context&, std::string&& name, api::no_result_t&,
                             error_code& error) const {
    scope sc;
    if (!resolve(project, sc, error)) return;
    bool removed = false;
    {
        std::lock_guard lock(sc.config->mutex);
        auto& realms = sc.config->config.authentication_realms;
        const auto before = realms.size();
        std::erase_if(realms, [&](const auto& e) { return e.name == name; });
        removed = realms.size() != before;
        sc.manager->remove_realm(name);
    }
    if (!removed) {
        error = failure(make_error_code(authentication_manager_errc::unknown_realm));
        return;
    }
    if (project.mark_dirty) project.mark_dirty();
}

void get_handler::operator()(const api::request_context&, std::string&& name, get_result& result,
                             error_code& error) const {
    scope sc;
    if (!resolve(project, sc, error)) return;
    const auto entry = find_entry(*sc.config, name);
    if (!entry) {
        error = failure(make_error_code(authentication_manager_errc::unknown_realm));
        return;
    }
    result = to_get_result(*entry);
    // Without the plug-in's template the protected options cannot be told apart: nothing is answered.
    const auto realm = open_library(*sc.manager, entry->library_path, error);
    if (!realm) {
        result = {};
        return;
    }
    mask_protected(result.config, template_of(*realm));
}

void set_handler::operator()(const api::request_context&, set_parameter&& p, api::no_result_t&,
                             error_code& error) const {
    scope sc;
    if (!resolve(project, sc, error)) return;
    if (p.shared_library && !acceptable_library_name(*p.shared_library)) {
        error = failure(make_error_code(authentication_manager_errc::invalid_realm_name));
        return;
    }
    {
        std::lock_guard lock(sc.config->mutex);
        auto& realms = sc.config->config.authentication_realms;
        const auto it = std::find_if(realms.begin(), realms.end(), [&](const auto& e) { return e.name == p.name; });
        if (it == realms.end()) {
            error = failure(make_error_code(authentication_manager_errc::unknown_realm));
            return;
        }
        authentication_realm_config copy = *it;
        if (p.display_name) copy.display_name = *p.display_name;
        if (p.shared_library) copy.library_path = *p.shared_library;
        const sdk::config::store stored = read_config_store(copy.configuration.values);
        sdk::config::config_template tpl;
        {
            const auto realm = open_library(*sc.manager, copy.library_path, error);
            if (!realm) return;
            tpl = template_of(*realm);
        }
        sdk::config::store store = stored;
        if (p.config) {
            // The placeholder that "get" answered keeps the stored value; options left out disappear.
            store = *p.config;
            obfuscate_submitted_config(store, &stored, tpl, *sc.cipher);
            copy.configuration = store_options(store);
        }
        if (p.enabled) copy.enabled = *p.enabled;
        if (p.description) copy.description = *p.description;
        if (p.priority) copy.priority = *p.priority;
        if (p.can_create_initial_user) copy.can_create_initial_user = *p.can_create_initial_user;

        sc.manager->remove_realm(copy.name);
        if (copy.enabled) {
            start_realm(*sc.manager, copy, plain_copy(store, tpl, *sc.cipher), error);
            if (error) return;
        }
        *it = std::move(copy);
    }
    if (project.mark_dirty) project.mark_dirty();
}

void list_handler::operator()(const api::request_context&, filter_parameters&& p, list_result& result,
                              error_code& error) const {
    scope sc;
    if (!resolve(project, sc, error)) return;
    std::vector<authentication_realm_config> entries;
    {
        std::lock_guard lock(sc.config->mutex);
        entries = sc.config->config.authentication_realms;
    }
    std::vector<get_result> records;
    records.reserve(entries.size());
    for (const auto& e : entries) records.push_back(to_get_result(e));
    static const list_members<get_result> table{
        kivoshell3::member("name", &get_result::name),
        kivoshell3::member("display_name", &get_result::display_name),
        kivoshell3::member("shared_library", &get_result::shared_library),
        kivoshell3::member("config", &get_result::config),
        kivoshell3::member("enabled", &get_result::enabled),
        kivoshell3::member("description", &get_result::description),
        kivoshell3::member("priority", &get_result::priority),
        kivoshell3::member("can_create_initial_user", &get_result::can_create_initial_user),
    };
    auto page = apply_filter_parameters(std::move(records), table, p);
    for (auto& record : page.records) {
        // A library that does not load leaves the configuration as stored (protected options obfuscated).
        std::error_code ec;
        const auto realm = sc.manager->load_realm_library(record.shared_library, ec);
        if (!ec && realm) mask_protected(record.config, template_of(*realm));
    }
    result.total_count = page.total_count;
    result.auth_realms = std::move(page.records);
}

void info_handler::operator()(const api::request_context&, info_parameter&& p, info_result& result,
                              error_code& error) const {
    scope sc;
    if (!resolve(project, sc, error)) return;
    std::shared_ptr<authentication_realm> realm;
    if (p.name) {
        if (p.shared_library || p.config) {
            error = failure(make_error_code(generic_errc::parameter_mutually_exclusive));
            return;
        }
        realm = sc.manager->find_realm(*p.name);
        if (!realm) {
            const auto entry = find_entry(*sc.config, *p.name);
            if (!entry) {
                error = failure(make_error_code(authentication_manager_errc::unknown_realm));
                return;
            }
            realm = describe_library(*sc.manager, entry->library_path, error);
            if (realm) {
                const auto store =
                    plain_copy(read_config_store(entry->configuration.values), template_of(*realm), *sc.cipher);
                if (realm->extension()->init(store).code() != 0) {
                    error = failure(make_error_code(authentication_manager_errc::realm_init_failed));
                    return;
                }
            }
        }
    } else {
        if (!p.shared_library) {
            error = failure(make_error_code(generic_errc::missing_parameter));
            return;
        }
        if (!acceptable_library_name(*p.shared_library)) {
            error = failure(make_error_code(authentication_manager_errc::invalid_realm_name));
            return;
        }
        realm = describe_library(*sc.manager, *p.shared_library, error);
        if (realm && p.config && realm->extension()->init(*p.config).code() != 0) {
            error = failure(make_error_code(authentication_manager_errc::realm_init_failed));
            return;
        }
    }
    if (!realm) {
        if (!error) error = failure(make_error_code(authentication_manager_errc::unknown_realm));
        return;
    }
    auto& ext = *realm->extension();
    result.name = std::string(ext.internal_name().view());
    result.version = ext.version();
    result.display_name = std::string(ext.display_name().view());
    result.description = std::string(ext.description().view());
    result.features = ext.features();
    result.connectivity_state = realm->connectivity_state();
    result.config_template = ext.configuration_template();
}

void load_handler::operator()(const api::request_context&, load_parameter&& p, api::no_result_t&,
                              error_code& error) const {
    scope sc;
    if (!resolve(project, sc, error)) return;
    const auto entry = find_entry(*sc.config, p.realm_name);
    if (!entry) {
        error = failure(make_error_code(authentication_manager_errc::unknown_realm));
        return;
    }
    // The running realm gets its protected options in plain form; the template says which they are.
    sdk::config::config_template tpl;
    {
        const auto realm = open_library(*sc.manager, entry->library_path, error);
        if (!realm) return;
        tpl = template_of(*realm);
    }
    start_realm(*sc.manager, *entry, plain_copy(read_config_store(entry->configuration.values), tpl, *sc.cipher),
                error);
}

void unload_handler::operator()(const api::request_context&, std::string&& name, api::no_result_t&,
                                error_code& error) const {
    scope sc;
    if (!resolve(project, sc, error)) return;
    if (!sc.manager->remove_realm(name)) error = failure(make_error_code(authentication_manager_errc::unknown_realm));
}

}  // namespace lumo::kivo::kivoshell3::auth_realm

namespace lumo::kivo {

void register_realm_commands(command_registry& registry, realm_project_lookup lookup) {
    using namespace kivoshell3::auth_realm;
    const auto add = [&](const char* path, auto make) {
        registry.add_project_command(
            path, [lookup, make](std::string name, const command_entry& entry, api::project_services& services) {
                return api::make_handler_node(std::move(name), make(lookup(services)), entry.flags);
            });
    };
    add("auth_realm.add", [](realm_project p) { return add_handler{std::move(p)}; });
    add("auth_realm.del", [](realm_project p) { return del_handler{std::move(p)}; });
    add("auth_realm.get", [](realm_project p) { return get_handler{std::move(p)}; });
    add("auth_realm.info", [](realm_project p) { return info_handler{std::move(p)}; });
    add("auth_realm.list", [](realm_project p) { return list_handler{std::move(p)}; });
    add("auth_realm.load", [](realm_project p) { return load_handler{std::move(p)}; });
    add("auth_realm.set", [](realm_project p) { return set_handler{std::move(p)}; });
    add("auth_realm.unload", [](realm_project p) { return unload_handler{std::move(p)}; });
}

}  // namespace lumo::kivo
