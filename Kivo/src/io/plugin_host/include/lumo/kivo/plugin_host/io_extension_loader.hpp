#pragma once

// Turns a project's extension definitions ("extensions.json") into running I/O sources of its I/O server: the
// built-in simulation, plug-in libraries created through their factory, and older libraries with C entry points
// through the adapter. Also keeps the definitions: add, change and delete take effect at once.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <lumo/iosdk/v2/config/store.hpp>
#include <lumo/iosdk/v2/guid.hpp>
#include <lumo/kivo/io_server/io_server.hpp>
#include <lumo/kivo/plugin_host/io_backend_context.hpp>
#include <lumo/kivo/plugin_host/option_protection.hpp>
#include <lumo/kivo/plugin_host/plugin_library.hpp>
#include <lumo/kivo/plugin_host/structure_types.hpp>
#include <lumo/kivo/project_files/extension_config.hpp>

namespace lumo::kivo {

// The project's extension definitions, shared by the project and its I/O server; whoever changes them holds the
// mutex.
struct shared_extension_config {
    mutable std::mutex mutex;
    extension_config config;
};

// The runtime form of one I/O definition.
struct io_source_config {
    std::string name;
    std::string library_path;
    iosdk::v2::config::store configuration;  // obfuscated options still in their stored form
    bool enabled = true;
};

// Bit of Project::mark_config_dirty that saves "extensions.json".
inline constexpr unsigned extension_config_dirty_bit = 8;

class io_extension_loader {
public:
    // The built-in simulation extension; every "internal:simulation" source shares the one it returns.
    using simulation_factory = std::function<io_source::extension_ptr()>;
    // A certificate store view for one plug-in instance (none: the plug-in sees no store).
    using certificate_view_factory = std::function<std::unique_ptr<iosdk::v2::interfaces::certificate_store>(
        const iosdk::v2::guid& instance_storage, const iosdk::v2::guid& plugin_storage,
        std::shared_ptr<spdlog::logger> logger)>;

    struct settings {
        std::filesystem::path plugin_directory = default_plugin_directory();
        std::shared_ptr<const backend_paths> paths = std::make_shared<backend_paths>();
        std::shared_ptr<const option_cipher> cipher;
        simulation_factory simulation;
        certificate_view_factory certificate_view;
        // Called with extension_config_dirty_bit after every successful change of the definitions.
        std::function<void(unsigned)> mark_config_dirty;
        // How long a project load waits for sources connecting in parallel.
        std::chrono::milliseconds ready_timeout{10000};
    };

    io_extension_loader(std::shared_ptr<io_server> server, std::shared_ptr<shared_extension_config> definitions,
                        settings s);
    ~io_extension_loader();

    const std::shared_ptr<structure_type_registry>& structure_types() const noexcept { return registry_; }

    static io_source_config to_source_config(const extension_config::extension_t& definition);
    // GUIDs under which a plug-in instance reaches the certificate store.
    static iosdk::v2::guid plugin_storage_guid(std::string_view internal_name);
    static iosdk::v2::guid instance_storage_guid(const iosdk::v2::guid& plugin, std::string_view source_name);

    // --- sources
    void load_all_io_sources(std::error_code& ec);
    std::shared_ptr<io_source> create_io_source(const io_source_config& config, std::error_code& ec);
    std::shared_ptr<io_source> instantiate_extension(std::string_view name, std::string_view library_path,
                                                     std::error_code& ec);
    std::shared_ptr<io_source> load_io_extension(std::string_view name, std::string_view library_path,
                                                 std::error_code& ec);
    void replace_source(std::string_view name, const io_source_config& config, std::error_code& ec);
    // io_server_errc 6 when no I/O definition has that name.
    std::optional<io_source_config> find_source_config(std::string_view name, std::error_code& ec);
    // Created and configured from the definition, neither started nor registered.
    std::shared_ptr<io_source> load_extension(std::string_view name, std::error_code& ec);
    // An instance of a defined extension without its configuration, to ask it for information.
    std::shared_ptr<io_source> instantiate_defined_extension(std::string_view name, std::error_code& ec);
    // An instance configured with `configuration` (plain values); empty, with `ec` success, when it refuses it.
    std::shared_ptr<io_source> instantiate_configured_extension(std::string_view name, std::string_view library_path,
                                                                const iosdk::v2::config::store& configuration,
                                                                std::error_code& ec);
    iosdk::v2::io_structure_type lookup_structure_type(const iosdk::v2::io_data_type& type, std::error_code& ec) const {
        return registry_->lookup_structure_type(type, ec);
    }
    bool is_simulation_source(const std::shared_ptr<io_source>& source) const;

    // --- definitions
    std::optional<extension_config::extension_t> find_extension_definition(std::string_view name, std::error_code& ec);
    std::vector<extension_config::extension_t> list_extensions();
    void add_extension(std::string name, std::string library_path, iosdk::v2::config::store configuration, bool enabled,
                       std::error_code& ec);
    void set_extension(std::string_view name, std::optional<std::string> library_path,
                       std::optional<iosdk::v2::config::store> configuration, std::optional<bool> enabled,
                       std::error_code& ec);
    void delete_extension(std::string_view name, std::error_code& ec);
    void get_configuration_template(std::string_view library_path, iosdk::v2::config::config_template& tpl,
                                    std::error_code& ec);

private:
    std::shared_ptr<io_source> make_builtin_source(std::string_view name, std::string_view library_path);
    error_code log_version_and_start(io_source& source);
    const option_cipher& cipher() const;

    std::shared_ptr<io_server> server_;
    std::shared_ptr<shared_extension_config> definitions_;
    settings settings_;
    std::shared_ptr<structure_type_registry> registry_;
    io_source::extension_ptr simulation_;
};

// Stored configuration (JSON options) to a store and back.
iosdk::v2::config::store read_config_store(const option_map& options);
option_map write_config_store(const iosdk::v2::config::store& store);

}  // namespace lumo::kivo
