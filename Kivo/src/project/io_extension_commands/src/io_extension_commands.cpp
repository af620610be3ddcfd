#include <lumo/kivo/io_extension_commands/io_extension_commands.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include <lumo/kivo/api_errors/generic_error.hpp>
#include <lumo/kivo/io_errors/io_server_errc.hpp>
#include <lumo/kivo/plugin_host/io_extension_loader.hpp>
#include <lumo/kivo/project/project.hpp>
#include <lumo/kivo/project_files/sdk_values.hpp>
#include <lumo/kivo/sdk_format/iosdk_formatters.hpp>
#include <lumo/utils/error_category.hpp>
#include <lumo/utils/serialization/io_value.hpp>
#include <lumo/utils/serialization/members.hpp>
#include <lumo/utils/serialization/reader.hpp>

namespace lumo::kivo::kivoshell3 {

namespace {

constexpr std::array<utils::error_text, 7> texts{{
    {0, "no error"},
    {1, "not found"},
    {2, "already exists"},
    {3, "failed to load"},
    {4, "too many parameters"},
    {5, "not supported"},
    {6, "not loaded"},
}};

constinit const utils::table_error_category category{"lumo:kivo:api:io_extension", texts};

}  // namespace

const std::error_category& io_extension_error_category() noexcept { return category; }
std::error_code make_error_code(io_extension_api_errc e) noexcept { return {static_cast<int>(e), category}; }

}  // namespace lumo::kivo::kivoshell3

namespace lumo::kivo::kivoshell3::io_extension {

namespace s = lumo::serialization;
using api::generic_errc;
using s::read_status;

namespace {

// --- reading ------------------------------------------------------------------------------------------

read_status read_selection(const lumo::json& j, info_parameter& t, s::deserialization_context& ctx) {
    auto status = s::read_optional_member(j, "name", t.name, ctx, s::read_string_value);
    if (status) status = s::read_optional_member(j, "shared_library", t.shared_library, ctx, s::read_string_value);
    if (status)
        status = s::read_optional_member(
            j, "config", t.config, ctx,
            [&](const lumo::json& v, sdk::config::store& store) { return config::read_config_store(v, store, ctx); });
    return status;
}

// --- writing ------------------------------------------------------------------------------------------

lumo::json part_json(const sdk::plc_identifier::part& p) {
    if (p.is_text()) return std::string(p.text_value().view());
    if (p.is_number()) return p.number_value();
    return nullptr;
}

lumo::json identifier_json(const sdk::plc_identifier& id) {
    lumo::json j;
    config::value_io<sdk::plc_identifier>::write(j, id);
    return j;
}

lumo::json data_type_json(const sdk::io_data_type& type) {
    lumo::json j;
    config::value_io<sdk::io_data_type>::write(j, type);
    return j;
}

const char* node_class_name(sdk::browsing::node_class kind) {
    static constexpr std::array<const char*, 5> names{"collection", "method", "variable", "type", "object"};
    const auto index = static_cast<std::uint32_t>(kind);
    if (index >= names.size()) throw s::serialization_error(typeid(sdk::browsing::node_class));
    return names[index];
}

// --- handler support ----------------------------------------------------------------------------------

error_code failure(std::error_code e) { return error_code(e); }

// The project and its extension loader; sets the error when either is gone.
bool resolve(const std::weak_ptr<Project>& weak, std::shared_ptr<Project>& project, io_extension_loader*& loader,
             error_code& error) {
    project = weak.lock();
    if (!project) {
        error = failure(make_error_code(generic_errc::project_gone));
        return false;
    }
    loader = project->extension_loader();
    if (!loader) {
        error = failure(make_error_code(generic_errc::project_not_loaded));
        return false;
    }
    return true;
}

get_result to_result(const extension_config::extension_t& d) {
    get_result r;
    r.name = d.name;
    r.shared_library = d.library_path.string();
    std::replace(r.shared_library.begin(), r.shared_library.end(), '\\', '/');
    r.config = read_config_store(d.configuration);
    r.enabled = d.enabled;
    return r;
}

bool is_not_implemented(const error_code& e) {
    const auto* plugin = e.plugin();
    return plugin && plugin->error.code() == static_cast<std::int32_t>(sdk::io_errc::not_implemented) &&
           &plugin->error.category() == &sdk::generic_io_error_category();
}

// Connects a temporary instance; one that only connects in the background is started and waited for.
bool connect_instance(io_source& source) {
    auto result = source.connect();
    if (is_not_implemented(result)) {
        result = source.start();
        if (result) return false;
        struct ready {
            std::mutex mutex;
            std::condition_variable cv;
            bool done = false;
        };
        auto state = std::make_shared<ready>();
        source.when_ready([weak = std::weak_ptr<ready>(state)] {
            if (const auto s = weak.lock()) {
                std::lock_guard lock(s->mutex);
                s->done = true;
                s->cv.notify_all();
            }
        });
        std::unique_lock lock(state->mutex);
        state->cv.wait_for(lock, std::chrono::seconds(10), [&] { return state->done; });
        return source.connectivity() == sdk::connectivity_state::connected;
    }
    return !result;
}

// The source an inspection command works on: the running one of `name`, or a connected temporary instance of
// `shared_library` configured with `config`.
std::shared_ptr<io_source> select_source(const std::weak_ptr<Project>& weak, const info_parameter& p,
                                         error_code& error) {
    std::shared_ptr<Project> project;
    io_extension_loader* loader = nullptr;
    if (!resolve(weak, project, loader, error)) return {};
    if (!p.name && !p.shared_library) {
        error = failure(make_error_code(generic_errc::missing_parameter));
        return {};
    }
    if (p.name && p.shared_library) {
        error = failure(make_error_code(generic_errc::parameter_mutually_exclusive));
        return {};
    }
    std::shared_ptr<io_source> source;
    if (p.shared_library) {
        if (!p.config) {
            error = failure(make_error_code(generic_errc::missing_parameter));
            return {};
        }
        std::error_code ec;
        source = loader->instantiate_configured_extension("", *p.shared_library, *p.config, ec);
        if (ec) {
            error = failure(ec);
            return {};
        }
        if (source && !connect_instance(*source)) {
            error = failure(make_error_code(io_extension_api_errc::failed_to_load));
            return {};
        }
    } else {
        source = project->io_server()->find_source(*p.name);
    }
    if (!source) error = failure(make_error_code(io_extension_api_errc::not_found));
    return source;
}

}  // namespace

// --- readers ------------------------------------------------------------------------------------------

read_status deserialize(const lumo::json& j, get_result& t, s::deserialization_context& ctx) {
    if (!j.is_object()) return read_status::invalid_type(s::expected_names::object);
    auto status = s::read_member<std::string>(j, "name", true, ctx,
                                              [&](const lumo::json& v) { return s::read_string_value(v, t.name); });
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
    return status;
}

read_status deserialize(const lumo::json& j, set_parameter& t, s::deserialization_context& ctx) {
    if (!j.is_object()) return read_status::invalid_type(s::expected_names::object);
    auto status = s::read_member<std::string>(j, "name", true, ctx,
                                              [&](const lumo::json& v) { return s::read_string_value(v, t.name); });
    if (status) status = s::read_optional_member(j, "shared_library", t.shared_library, ctx, s::read_string_value);
    if (status)
        status = s::read_optional_member(
            j, "config", t.config, ctx,
            [&](const lumo::json& v, sdk::config::store& store) { return config::read_config_store(v, store, ctx); });
    if (status) status = s::read_optional_member(j, "enabled", t.enabled, ctx, s::read_bool_value);
    return status;
}

read_status deserialize(const lumo::json& j, load_parameter& t, s::deserialization_context& ctx) {
    if (!j.is_object()) return read_status::invalid_type(s::expected_names::object);
    auto status = s::read_member<std::string>(j, "name", true, ctx,
                                              [&](const lumo::json& v) { return s::read_string_value(v, t.name); });
    if (status)
        status = s::read_member<bool>(j, "force", false, ctx,
                                      [&](const lumo::json& v) { return s::read_bool_value(v, t.force); });
    return status;
}

read_status deserialize(const lumo::json& j, info_parameter& t, s::deserialization_context& ctx) {
    if (!j.is_object()) return read_status::invalid_type(s::expected_names::object);
    return read_selection(j, t, ctx);
}

read_status deserialize(const lumo::json& j, namespaces_parameter& t, s::deserialization_context& ctx) {
    return deserialize(j, static_cast<info_parameter&>(t), ctx);
}

read_status deserialize(const lumo::json& j, browse_parameter& t, s::deserialization_context& ctx) {
    if (!j.is_object()) return read_status::invalid_type(s::expected_names::object);
    auto status = s::read_member<sdk::plc_identifier>(j, "node_id", true, ctx, [&](const lumo::json& v) {
        return config::value_io<sdk::plc_identifier>::read(v, t.node_id, ctx);
    });
    if (!status) return status;
    return read_selection(j, t, ctx);
}

read_status deserialize(const lumo::json& j, data_type_parameter& t, s::deserialization_context& ctx) {
    return config::value_io<sdk::io_data_type>::read(j, t.type, ctx);
}

// --- writers ------------------------------------------------------------------------------------------

void to_json(lumo::json& j, const get_result& v) {
    j = lumo::json{{"config", config::config_store_json(v.config)},
                   {"enabled", v.enabled},
                   {"name", v.name},
                   {"shared_library", v.shared_library}};
}

void to_json(lumo::json& j, const list_result& v) {
    lumo::json list = lumo::json::array();
    for (const auto& e : v.io_extensions) {
        lumo::json entry;
        to_json(entry, e);
        list.push_back(std::move(entry));
    }
    j = lumo::json{{"io_extensions", std::move(list)}, {"total_count", v.total_count}};
}

lumo::json features_json(std::uint32_t features) {
    static constexpr std::array<const char*, 8> names{"subscribe",   "read_sync",    "read_async",    "write_sync",
                                                      "write_async", "methods_sync", "methods_async", "browse"};
    lumo::json j = lumo::json::array();
    for (std::uint32_t bit = 0; bit < 32; ++bit) {
        if (!(features & (1u << bit))) continue;
        if (bit >= names.size()) throw s::serialization_error(typeid(sdk::io_features));
        j.push_back(names[bit]);
    }
    return j;
}

void to_json(lumo::json& j, const info_result& v) {
    const std::uint64_t packed = v.version.value();
    j = lumo::json{{"config_template", config::config_template_json(v.config_template)},
                   {"connectivity_state", connectivity_state_name(v.connectivity_state)},
                   {"description", v.description},
                   {"display_name", v.display_name},
                   {"features", features_json(v.features)},
                   {"name", v.name},
                   {"version",
                    {{"build", packed & 0xFFFF},
                     {"major", (packed >> 48) & 0xFFFF},
                     {"minor", (packed >> 32) & 0xFFFF},
                     {"patch", (packed >> 16) & 0xFFFF}}}};
}

void to_json(lumo::json& j, const namespaces_result& v) {
    j = lumo::json::array();
    for (const auto& n : v.namespaces)
        j.push_back({{"description", std::string(n.description.view())},
                     {"display_name", std::string(n.display_name.view())},
                     {"identifier", part_json(n.identifier)}});
}

void to_json(lumo::json& j, const browse_nodes& result) {
    const auto& v = result.nodes;
    j = lumo::json::array();
    for (std::uint64_t i = 0; i < v.size(); ++i) {
        const auto& n = v[i];
        j.push_back({{"browse_name", identifier_json(n.browse_name)},
                     {"data_type", data_type_json(n.data_type)},
                     {"display_name", std::string(n.display_name.view())},
                     {"identifier", identifier_json(n.identifier)},
                     {"type", node_class_name(n.type)}});
    }
}

void to_json(lumo::json& j, const structure_result& result) {
    const auto& v = result.structure;
    lumo::json members = lumo::json::object();
    for (auto it = v.begin(); it != v.end(); ++it) {
        const auto m = *it;
        members[std::string(m.first.view())] = data_type_json(m.second);
    }
    const auto name = v.name();
    j = lumo::json{{"members", std::move(members)},
                   {"name", name.empty() ? lumo::json(nullptr) : lumo::json::array({std::string(name)})}};
}

// --- handlers -----------------------------------------------------------------------------------------

void add_handler::operator()(const api::request_context&, get_result&& p, std::string& result,
                             error_code& error) const {
    result = p.name;
    std::shared_ptr<Project> pr;
    io_extension_loader* loader = nullptr;
    if (!resolve(project, pr, loader, error)) return;
    std::error_code ec;
    loader->add_extension(p.name, p.shared_library, p.config, p.enabled, ec);
    if (ec) error = failure(ec);
}

void set_handler::operator()(const api::request_context&, set_parameter&& p, api::no_result_t&,
                             error_code& error) const {
    std::shared_ptr<Project> pr;
    io_extension_loader* loader = nullptr;
    if (!resolve(project, pr, loader, error)) return;
    std::error_code ec;
    loader->set_extension(p.name, p.shared_library, p.config, p.enabled, ec);
    if (ec) error = failure(ec);
}

void del_handler::operator()(const api::request_context&, std::string&& name, api::no_result_t&,
                             error_code& error) const {
    std::shared_ptr<Project> pr;
    io_extension_loader* loader = nullptr;
    if (!resolve(project, pr, loader, error)) return;
    std::error_code ec;
    loader->delete_extension(name, ec);
    if (ec) error = failure(ec);
}

void get_handler::operator()(const api::request_context&, std::string&& name, get_result& result,
                             error_code& error) const {
    std::shared_ptr<Project> pr;
    io_extension_loader* loader = nullptr;
    if (!resolve(project, pr, loader, error)) return;
    std::error_code ec;
    const auto definition = loader->find_extension_definition(name, ec);
    if (ec || !definition) {
        error = failure(ec ? ec : make_error_code(io_server_errc::io_source_not_found));
        return;
    }
    result = to_result(*definition);
}

void list_handler::operator()(const api::request_context&, filter_parameters&& p, list_result& result,
                              error_code& error) const {
    std::shared_ptr<Project> pr;
    io_extension_loader* loader = nullptr;
    if (!resolve(project, pr, loader, error)) return;
    std::vector<get_result> records;
    for (const auto& d : loader->list_extensions()) records.push_back(to_result(d));
    static const list_members<get_result> table{
        kivoshell3::member("name", &get_result::name),
        kivoshell3::member("shared_library", &get_result::shared_library),
        kivoshell3::member("config", &get_result::config),
        kivoshell3::member("enabled", &get_result::enabled),
    };
    auto page = apply_filter_parameters(std::move(records), table, p);
    result.total_count = page.total_count;
    result.io_extensions = std::move(page.records);
}

void load_handler::operator()(const api::request_context&, load_parameter&& p, api::no_result_t&,
                              error_code& error) const {
    std::shared_ptr<Project> pr;
    io_extension_loader* loader = nullptr;
    if (!resolve(project, pr, loader, error)) return;
    const auto& server = pr->io_server();
    if (server->find_source(p.name)) {
        error = failure(make_error_code(io_extension_api_errc::already_exists));
        return;
    }
    std::error_code ec;
    const auto source = loader->load_extension(p.name, ec);
    if (ec || !source) {
        error = failure(make_error_code(io_extension_api_errc::failed_to_load));
        return;
    }
    if (auto started = source->start()) {
        error = std::move(started);
        return;
    }
    if (!server->add_source(source)) error = failure(make_error_code(io_extension_api_errc::already_exists));
}

void unload_handler::operator()(const api::request_context&, std::string&& name, api::no_result_t&,
                                error_code& error) const {
    std::shared_ptr<Project> pr;
    io_extension_loader* loader = nullptr;
    if (!resolve(project, pr, loader, error)) return;
    if (!pr->io_server()->remove_source(name)) error = failure(make_error_code(io_extension_api_errc::not_loaded));
}

void info_handler::operator()(const api::request_context&, info_parameter&& p, info_result& result,
                              error_code& error) const {
    std::shared_ptr<Project> pr;
    io_extension_loader* loader = nullptr;
    if (!resolve(project, pr, loader, error)) return;
    std::shared_ptr<io_source> source;
    std::error_code ec;
    if (p.name) {
        if (p.shared_library || p.config) {
            error = failure(make_error_code(generic_errc::parameter_mutually_exclusive));
            return;
        }
        source = pr->io_server()->find_source(*p.name);
        if (!source) source = loader->instantiate_defined_extension(*p.name, ec);
    } else if (!p.shared_library) {
        error = failure(make_error_code(generic_errc::missing_parameter));
        return;
    } else if (p.config) {
        source = loader->instantiate_configured_extension("", *p.shared_library, *p.config, ec);
    } else {
        source = loader->instantiate_extension("", *p.shared_library, ec);
    }
    if (ec) {
        error = failure(ec);
        return;
    }
    if (!source) {
        error = failure(make_error_code(io_extension_api_errc::not_found));
        return;
    }
    const auto& ext = source->extension();
    result.name = std::string(ext->internal_name().view());
    result.version = ext->version();
    result.display_name = std::string(ext->display_name().view());
    result.description = std::string(ext->description().view());
    result.features = ext->features().bits();
    result.config_template = ext->configuration_template();
    result.connectivity_state = source->connectivity();
}

void browse_handler::operator()(const api::request_context&, browse_parameter&& p, browse_nodes& result,
                                error_code& error) const {
    const auto source = select_source(project, p, error);
    if (!source) return;
    error = source->browse(p.node_id, result.nodes);
}

void namespaces_handler::operator()(const api::request_context&, namespaces_parameter&& p, namespaces_result& result,
                                    error_code& error) const {
    const auto source = select_source(project, p, error);
    if (!source) return;
    sdk::utility::array<sdk::namespace_info> list;
    error = source->namespaces(list);
    for (const auto& n : list) result.namespaces.push_back(n);
}

void structure_info_handler::operator()(const api::request_context&, data_type_parameter&& p, structure_result& result,
                                        error_code& error) const {
    std::shared_ptr<Project> pr;
    io_extension_loader* loader = nullptr;
    if (!resolve(project, pr, loader, error)) return;
    std::error_code ec;
    result.structure = loader->lookup_structure_type(p.type, ec);
    if (ec) error = failure(ec);
}

}  // namespace lumo::kivo::kivoshell3::io_extension

namespace lumo::kivo {

void register_io_extension_commands(command_registry& registry, extension_project_lookup lookup) {
    using namespace kivoshell3::io_extension;
    const auto add = [&](const char* path, auto make) {
        registry.add_project_command(
            path, [lookup, make](std::string name, const command_entry& entry, api::project_services& services) {
                return api::make_handler_node(std::move(name), make(lookup(services)), entry.flags);
            });
    };
    add("io_extension.add", [](const std::shared_ptr<Project>& p) { return add_handler{p}; });
    add("io_extension.browse", [](const std::shared_ptr<Project>& p) { return browse_handler{p}; });
    add("io_extension.del", [](const std::shared_ptr<Project>& p) { return del_handler{p}; });
    add("io_extension.get", [](const std::shared_ptr<Project>& p) { return get_handler{p}; });
    add("io_extension.info", [](const std::shared_ptr<Project>& p) { return info_handler{p}; });
    add("io_extension.list", [](const std::shared_ptr<Project>& p) { return list_handler{p}; });
    add("io_extension.load", [](const std::shared_ptr<Project>& p) { return load_handler{p}; });
    add("io_extension.namespaces", [](const std::shared_ptr<Project>& p) { return namespaces_handler{p}; });
    add("io_extension.set", [](const std::shared_ptr<Project>& p) { return set_handler{p}; });
    add("io_extension.structure_info", [](const std::shared_ptr<Project>& p) { return structure_info_handler{p}; });
    add("io_extension.unload", [](const std::shared_ptr<Project>& p) { return unload_handler{p}; });
}

}  // namespace lumo::kivo
