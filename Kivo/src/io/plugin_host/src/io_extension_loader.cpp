#include <lumo/kivo/plugin_host/io_extension_loader.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include <lumo/iosdk/v2/interfaces/io_extension.hpp>
#include <lumo/kivo/io_errors/io_server_errc.hpp>
#include <lumo/kivo/plugin_host/legacy_adapter.hpp>
#include <lumo/kivo/plugin_host/unsupported_extension.hpp>
#include <lumo/utils/serialization/io_value.hpp>

namespace lumo::kivo {
namespace sdk = iosdk::v2;
namespace {

constexpr std::string_view internal_prefix = "internal:";
constexpr std::string_view simulation_name = "internal:simulation";

std::string error_text(const error_code& e) { return fmt::format("{}:{}", e.category_name(), e.value()); }

struct ready_state {
    std::mutex mutex;
    std::condition_variable cv;
    std::uint64_t pending = 0;
};

std::function<void()> ready_callback(const std::shared_ptr<ready_state>& state) {
    return [weak = std::weak_ptr<ready_state>(state)] {
        if (auto s = weak.lock()) {
            std::lock_guard lock(s->mutex);
            if (s->pending > 0 && --s->pending == 0) s->cv.notify_all();
        }
    };
}

// Waits until a source is no longer connecting; false on timeout.
bool wait_until_ready(io_source& source, std::chrono::milliseconds timeout) {
    auto state = std::make_shared<ready_state>();
    {
        std::lock_guard lock(state->mutex);
        state->pending = 1;
    }
    source.when_ready(ready_callback(state));
    std::unique_lock lock(state->mutex);
    return state->cv.wait_for(lock, timeout, [&] { return state->pending == 0; });
}

}  // namespace

sdk::config::store read_config_store(const option_map& options) {
    sdk::config::store store;
    for (const auto& [key, json] : options.values) {
        sdk::io_value value;
        serialization::deserialization_context ctx;
        if (!serialization::deserialize(json, value, ctx)) throw std::invalid_argument("unreadable option " + key);
        store.set(std::string_view(key), std::move(value));
    }
    return store;
}

option_map write_config_store(const sdk::config::store& store) {
    option_map options;
    for (const auto& key : store.keys()) {
        lumo::json j;
        sdk::to_json(j, store.get(key));
        options.values.emplace(std::string(key.view()), std::move(j));
    }
    return options;
}

io_extension_loader::io_extension_loader(std::shared_ptr<io_server> server,
                                         std::shared_ptr<shared_extension_config> definitions, settings s)
    : server_(std::move(server)),
      definitions_(std::move(definitions)),
      settings_(std::move(s)),
      registry_(std::make_shared<structure_type_registry>()) {
    simulation_ = settings_.simulation ? settings_.simulation() : make_unsupported_extension("simulation");
}

io_extension_loader::~io_extension_loader() = default;

const option_cipher& io_extension_loader::cipher() const {
    if (!settings_.cipher) throw std::logic_error("no option cipher configured");
    return *settings_.cipher;
}

io_source_config io_extension_loader::to_source_config(const extension_config::extension_t& definition) {
    io_source_config config;
    config.name = definition.name;
    config.library_path = definition.library_path.string();
    config.configuration = read_config_store(definition.configuration);
    config.enabled = definition.enabled;
    return config;
}

sdk::guid io_extension_loader::plugin_storage_guid(std::string_view internal_name) {
    return sdk::guid::make_named(internal_name.data(), internal_name.size(), sdk::guid{});
}

sdk::guid io_extension_loader::instance_storage_guid(const sdk::guid& plugin, std::string_view source_name) {
    return sdk::guid::make_named(source_name.data(), source_name.size(), plugin);
}

bool io_extension_loader::is_simulation_source(const std::shared_ptr<io_source>& source) const {
    return source && source->extension().get() == simulation_.get();
}

std::shared_ptr<io_source> io_extension_loader::make_builtin_source(std::string_view name,
                                                                    std::string_view library_path) {
    const std::string ext_name(library_path.substr(internal_prefix.size()));
    auto logger = make_child_logger_with_context(server_->log_context(), fmt::format("IO:{}", ext_name));
    auto context = std::make_unique<io_backend_context>(library_file_name(library_path), ext_name,
                                                        std::make_unique<structure_type_scope>(registry_),
                                                        settings_.paths, logger.logger);
    auto source = std::make_shared<io_source>(std::string(name), simulation_, server_->log_context(),
                                              server_->records(), std::move(context), nullptr);
    source->set_call_timeout(server_->call_timeout());
    return source;
}

std::shared_ptr<io_source> io_extension_loader::instantiate_extension(std::string_view name,
                                                                      std::string_view library_path,
                                                                      std::error_code& ec) {
    std::string path(library_path);
    std::replace(path.begin(), path.end(), '\\', '/');
    if (path.size() > internal_prefix.size() && path.starts_with(internal_prefix)) {
        if (path != simulation_name) {
            ec = make_error_code(io_server_errc::invalid_internal_io_source_name);
            return {};
        }
        ec.clear();
        return make_builtin_source(name, path);
    }
    return load_io_extension(name, library_path, ec);
}

std::shared_ptr<io_source> io_extension_loader::create_io_source(const io_source_config& config, std::error_code& ec) {
    auto source = instantiate_extension(config.name, config.library_path, ec);
    if (ec || !source) return {};
    auto configuration = config.configuration;
    if (!is_simulation_source(source)) {
        const auto tpl = source->extension()->configuration_template();
        deobfuscate_config(configuration, tpl, cipher());
    }
    const auto result = source->configure(configuration);
    if (result.code() != 0) {
        server_->logger()->error("I/O source rejected its configuration.\n  source_name(): {}\n  error_code(): {}",
                                 config.name, result.message().view());
        return {};
    }
    ec.clear();
    return source;
}

std::shared_ptr<io_source> io_extension_loader::load_io_extension(std::string_view name, std::string_view library_path,
                                                                  std::error_code& ec) {
    const auto file = resolve_plugin_library(settings_.plugin_directory, library_path, ec);
    if (ec) {
        server_->logger()->error("Refused plug-in library path.\n  source_name(): {}\n  library_path(): {}", name,
                                 library_path);
        return {};
    }
    auto library = load_plugin_library(file, *server_->logger(), ec);
    if (!library) return {};
    ec.clear();
    auto log = make_child_logger_with_context(server_->log_context(), fmt::format("IO:{}", name));
    auto context = std::make_unique<io_backend_context>(library_file_name(library_path), std::string(name),
                                                        std::make_unique<structure_type_scope>(registry_),
                                                        settings_.paths, log.logger);
    io_source::extension_ptr instance;
    if (library->has("CreateIoInstance2")) {
        auto& factory = library->get<sdk::interfaces::create_io_instance2_function>("CreateIoInstance2");
        sdk::interfaces::io_extension* created = nullptr;
        sdk::io_error error{};
        factory(&created, context.get(), &error);
        if (error.code() != 0 || created == nullptr) {
            // The plug-in's reason is logged here; the load itself reports no code of its own.
            log.logger->error("Plug-in factory failed.\n  library(): {}\n  error_code(): {}:{}:{}", file.string(),
                              error.category().name(), error.code(), error.message().view());
            if (created != nullptr) created->release();
            return {};
        }
        instance = io_source::extension_ptr::adopt(created);
    } else if (library->has("CreateIoInstance")) {
        instance = make_legacy_adapter(std::string(name), library, log.logger);
    } else {
        ec = make_error_code(io_server_errc::no_entrypoint);
        return {};
    }
    if (!name.empty() && settings_.certificate_view) {
        const auto plugin = plugin_storage_guid(std::string_view(instance->internal_name()));
        const auto inst = instance_storage_guid(plugin, name);
        context->set_certificate_scope(settings_.certificate_view(inst, plugin, log.logger), inst, plugin);
    }
    auto source = std::make_shared<io_source>(std::string(name), std::move(instance), server_->log_context(),
                                              server_->records(), std::move(context), std::move(library));
    source->set_call_timeout(server_->call_timeout());
    return source;
}

error_code io_extension_loader::log_version_and_start(io_source& source) {
    const auto& ext = source.extension();
    const std::uint64_t v = ext->version().value();
    const auto major = (v >> 48) & 0xFFFF, minor = (v >> 32) & 0xFFFF, patch = (v >> 16) & 0xFFFF, build = v & 0xFFFF;
    const auto display = ext->display_name();
    if (build != 0)
        source.logger()->trace("{} v{}.{}.{} build {}", display.view(), major, minor, patch, build);
    else
        source.logger()->trace("{} v{}.{}.{}", display.view(), major, minor, patch);
    if (server_->parallel_extension_connect()) return source.start();
    auto result = source.connect();
    // Plug-ins that only connect in the background answer "not implemented"; start those and wait for them.
    const auto* failure = result.plugin();
    if (failure != nullptr && failure->error.code() == static_cast<std::int32_t>(sdk::io_errc::not_implemented) &&
        &failure->error.category() == &sdk::generic_io_error_category()) {
        result = source.start();
        if (!result) (void)wait_until_ready(source, settings_.ready_timeout);
    }
    return result;
}

void io_extension_loader::load_all_io_sources(std::error_code& ec) {
    std::vector<extension_config::extension_t> snapshot;
    {
        std::lock_guard lock(definitions_->mutex);
        for (const auto& d : definitions_->config.extensions)
            if (d.type == extension_config::extension_t::type_t::io) snapshot.push_back(d);
    }
    auto state = std::make_shared<ready_state>();
    const auto& log = server_->logger();
    for (const auto& definition : snapshot) {
        if (!definition.enabled) continue;
        log->trace("Loading I/O source {}", definition.name);
        std::error_code error;
        std::shared_ptr<io_source> source;
        try {
            source = create_io_source(to_source_config(definition), error);
        } catch (const std::exception& e) {
            log->error("Failed to load io source.\n  source_name(): {}\n  what(): {}", definition.name, e.what());
            continue;
        }
        if (error) {
            log->error("Failed to load io source.\n  source_name(): {}\n  error_code(): {}:{}", definition.name,
                       fmt::format("{}:{}", error.category().name(), error.value()), error.message());
            continue;
        }
        if (!source) {
            log->error("Failed to load io source.\n  source_name(): {}\n  what(): unknown reason", definition.name);
            continue;
        }
        const auto started = log_version_and_start(*source);
        if (started) {
            log->error("Failed to connect io source.\n  source_name(): {}\n  error_code(): {}:{}", definition.name,
                       error_text(started), started.message());
            continue;
        }
        if (server_->parallel_extension_connect()) {
            {
                std::lock_guard lock(state->mutex);
                ++state->pending;
            }
            source->when_ready(ready_callback(state));
        }
        server_->add_source(std::move(source));
    }
    std::unique_lock lock(state->mutex);
    if (state->pending != 0) {
        log->trace("Waiting 10 seconds for I/O sources to become ready...");
        if (state->cv.wait_for(lock, settings_.ready_timeout, [&] { return state->pending == 0; }))
            log->trace("I/O sources are ready.");
        else
            log->debug("Not all I/O sources became ready in time. Continuing anyway...");
    }
    ec.clear();
}

void io_extension_loader::replace_source(std::string_view name, const io_source_config& config, std::error_code& ec) {
    if (config.name != name) {
        ec = make_error_code(io_server_errc::invalid_parameter);
        return;
    }
    if (!server_->find_source(name)) {
        ec = make_error_code(io_server_errc::invalid_io_source);
        return;
    }
    const auto items = server_->cached_items_of_source(name);
    auto source = create_io_source(config, ec);
    if (ec) return;
    if (!source || source->start()) {
        ec = make_error_code(io_server_errc::failed_to_load);
        return;
    }
    auto old = server_->exchange_source(name, std::move(source));
    if (!old) {
        ec = make_error_code(io_server_errc::invalid_io_source);
        return;
    }
    old.reset();
    for (const auto& item : items) {
        std::error_code ignored;
        server_->refresh_item(item, ignored);
    }
    ec.clear();
}

std::optional<io_source_config> io_extension_loader::find_source_config(std::string_view name, std::error_code& ec) {
    std::lock_guard lock(definitions_->mutex);
    for (const auto& d : definitions_->config.extensions) {
        if (d.type == extension_config::extension_t::type_t::io && d.name == name) {
            ec.clear();
            return to_source_config(d);
        }
    }
    ec = make_error_code(io_server_errc::io_source_not_found);
    return std::nullopt;
}

std::shared_ptr<io_source> io_extension_loader::load_extension(std::string_view name, std::error_code& ec) {
    const auto config = find_source_config(name, ec);
    if (!config) return {};
    return create_io_source(*config, ec);
}

std::shared_ptr<io_source> io_extension_loader::instantiate_defined_extension(std::string_view name,
                                                                              std::error_code& ec) {
    const auto config = find_source_config(name, ec);
    if (!config) return {};
    return instantiate_extension(config->name, config->library_path, ec);
}

std::shared_ptr<io_source> io_extension_loader::instantiate_configured_extension(
    std::string_view name, std::string_view library_path, const sdk::config::store& configuration,
    std::error_code& ec) {
    auto source = instantiate_extension(name, library_path, ec);
    if (ec || !source) return {};
    if (source->configure(configuration).code() != 0) return {};
    return source;
}

void io_extension_loader::get_configuration_template(std::string_view library_path, sdk::config::config_template& tpl,
                                                     std::error_code& ec) {
    auto source = instantiate_extension("", library_path, ec);
    if (ec) return;
    if (!source) {
        ec = make_error_code(io_server_errc::failed_to_load);
        return;
    }
    tpl = source->extension()->configuration_template();
    ec.clear();
}

std::optional<extension_config::extension_t> io_extension_loader::find_extension_definition(std::string_view name,
                                                                                            std::error_code& ec) {
    std::optional<extension_config::extension_t> found;
    {
        std::lock_guard lock(definitions_->mutex);
        for (const auto& d : definitions_->config.extensions) {
            if (d.type == extension_config::extension_t::type_t::io && d.name == name) {
                found = d;
                break;
            }
        }
    }
    if (!found) {
        ec = make_error_code(io_server_errc::io_source_not_found);
        return std::nullopt;
    }
    sdk::config::config_template tpl;
    get_configuration_template(found->library_path.string(), tpl, ec);
    if (ec) return std::nullopt;
    // Clients never see protected values in plain text; they send the placeholder back to keep them.
    lumo::json object(found->configuration.values);
    mask_protected_options(object, tpl);
    found->configuration.values = object.get<std::map<std::string, lumo::json, std::less<>>>();
    return found;
}

std::vector<extension_config::extension_t> io_extension_loader::list_extensions() {
    std::vector<extension_config::extension_t> list;
    {
        std::lock_guard lock(definitions_->mutex);
        for (const auto& d : definitions_->config.extensions)
            if (d.type == extension_config::extension_t::type_t::io) list.push_back(d);
    }
    for (auto& d : list) {
        sdk::config::config_template tpl;
        std::error_code ec;
        get_configuration_template(d.library_path.string(), tpl, ec);
        if (ec) continue;  // kept in stored form: protected values stay encrypted
        lumo::json object(d.configuration.values);
        mask_protected_options(object, tpl);
        d.configuration.values = object.get<std::map<std::string, lumo::json, std::less<>>>();
    }
    return list;
}

void io_extension_loader::add_extension(std::string name, std::string library_path, sdk::config::store configuration,
                                        bool enabled, std::error_code& ec) {
    std::lock_guard lock(definitions_->mutex);
    auto& list = definitions_->config.extensions;
    const auto exists = std::any_of(list.begin(), list.end(), [&](const auto& d) {
        return d.type == extension_config::extension_t::type_t::io && d.name == name;
    });
    if (exists) {
        ec = make_error_code(io_server_errc::already_exists);
        return;
    }
    extension_config::extension_t definition;
    definition.name = name;
    definition.library_path = library_path;
    definition.type = extension_config::extension_t::type_t::io;
    definition.enabled = enabled;
    auto source = instantiate_extension(name, library_path, ec);
    if (ec) return;
    if (!source) {
        ec = make_error_code(io_server_errc::failed_to_load);
        return;
    }
    const auto tpl = source->extension()->configuration_template();
    // A placeholder cannot stand for anything in a new definition: it is dropped, never stored as a value.
    obfuscate_submitted_config(configuration, nullptr, tpl, cipher());
    if (enabled) {
        auto plain = configuration;
        deobfuscate_config(plain, tpl, cipher());
        if (source->configure(plain).code() != 0 || source->start()) {
            ec = make_error_code(io_server_errc::failed_to_load);
            return;
        }
        server_->add_source(source);
    }
    definition.configuration = write_config_store(configuration);
    list.push_back(std::move(definition));
    ec.clear();
    if (settings_.mark_config_dirty) settings_.mark_config_dirty(extension_config_dirty_bit);
}

void io_extension_loader::set_extension(std::string_view name, std::optional<std::string> library_path,
                                        std::optional<sdk::config::store> configuration, std::optional<bool> enabled,
                                        std::error_code& ec) {
    std::lock_guard lock(definitions_->mutex);
    auto& list = definitions_->config.extensions;
    const auto it = std::find_if(list.begin(), list.end(), [&](const auto& d) {
        return d.type == extension_config::extension_t::type_t::io && d.name == name;
    });
    if (it == list.end()) {
        ec = make_error_code(io_server_errc::io_source_not_found);
        return;
    }
    auto copy = *it;
    if (library_path) copy.library_path = *library_path;
    if (enabled) copy.enabled = *enabled;
    auto instance = instantiate_extension(copy.name, copy.library_path.string(), ec);
    if (ec) return;
    if (!instance) {
        ec = make_error_code(io_server_errc::failed_to_load);
        return;
    }
    const auto tpl = instance->extension()->configuration_template();
    if (configuration) {
        const auto stored = read_config_store(it->configuration);
        obfuscate_submitted_config(*configuration, &stored, tpl, cipher());
        copy.configuration = write_config_store(*configuration);
    }
    if (copy.enabled) {
        if (server_->find_source(copy.name)) {
            instance.reset();
            replace_source(copy.name, to_source_config(copy), ec);
            if (ec) return;
        } else {
            auto plain = read_config_store(copy.configuration);
            deobfuscate_config(plain, tpl, cipher());
            if (instance->configure(plain).code() != 0 || instance->start()) {
                ec = make_error_code(io_server_errc::failed_to_load);
                return;
            }
            server_->add_source(instance);
        }
    } else {
        server_->remove_source(copy.name);
    }
    *it = std::move(copy);
    ec.clear();
    if (settings_.mark_config_dirty) settings_.mark_config_dirty(extension_config_dirty_bit);
}

void io_extension_loader::delete_extension(std::string_view name, std::error_code& ec) {
    std::lock_guard lock(definitions_->mutex);
    auto& list = definitions_->config.extensions;
    const auto removed = std::erase_if(
        list, [&](const auto& d) { return d.type == extension_config::extension_t::type_t::io && d.name == name; });
    if (removed == 0) {
        ec = make_error_code(io_server_errc::io_source_not_found);
        return;
    }
    server_->remove_source(name);
    ec.clear();
    if (settings_.mark_config_dirty) settings_.mark_config_dirty(extension_config_dirty_bit);
}

}  // namespace lumo::kivo
