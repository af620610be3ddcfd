#include <lumo/kivo/app/command_line.hpp>

#include <lumo/kivo/app/build_info.hpp>
#include <lumo/kivo/app/config_access.hpp>
#include <lumo/kivo/app/service.hpp>
#include <lumo/utils/fs/platform.hpp>
#include <lumo/utils/serialization/context.hpp>

#include <lumo/sqlite3pp/sqlite3pp.hpp>

#include <spdlog/spdlog.h>

#include <array>
#include <charconv>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <utility>
#include <vector>

namespace lumo::log {

namespace {
struct severity_name {
    std::string_view name;
    int level;
};
constexpr std::array<severity_name, 15> severity_names{{
    {"trace", 0},
    {"debug", 1},
    {"dbg", 1},
    {"info", 2},
    {"information", 2},
    {"warning", 3},
    {"warn", 3},
    {"notification", 3},
    {"notice", 3},
    {"error", 4},
    {"critical", 5},
    {"crit", 5},
    {"fatal", 5},
    {"highest", 0},
    {"lowest", 5},
}};
}  // namespace

int parse_severity(std::string_view name) {
    for (const auto& entry : severity_names)
        if (entry.name == name) return entry.level;
    throw lumo::serialization::deserialization_error(typeid(spdlog::level::level_enum));
}

}  // namespace lumo::log

namespace lumo::kivo {

namespace po = boost::program_options;
namespace fs = std::filesystem;

namespace {

spdlog::level::level_enum to_level(int level) {
    return static_cast<spdlog::level::level_enum>(level < 0 ? 0 : (level > 5 ? 5 : level));
}

constexpr const char* machine_folder_name = "Velmo";

bool not_found(const std::error_code& ec) {
    return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
}

// A candidate counts when it is there and is no directory.
bool usable_file(const fs::file_status& status) { return fs::exists(status) && !fs::is_directory(status); }

fs::path absolute_or_throw(const fs::path& p) {
    if (p.empty()) return p;
    std::error_code ec;
    fs::path result = fs::absolute(p, ec);
    if (ec) throw fs::filesystem_error("absolute", p, ec);
    return result;
}

bool exists_or_throw(const fs::path& p) {
    std::error_code ec;
    const bool result = fs::exists(p, ec);
    if (ec && !not_found(ec)) throw fs::filesystem_error("exists", p, ec);
    return result;
}

// True when `path` opens as an SQLite database whose schema can be read.
bool is_sqlite_database(const fs::path& path) {
    std::error_code ec;
    auto db = lumo::sqlite3pp::database::open_read_only(path, ec);
    if (ec) return false;
    try {
        auto statement = db.prepare("SELECT * FROM [sqlite_master]");
        (void)statement;
        return true;
    } catch (...) {
        return false;
    }
}

// The pool size as the operator typed it: digits only. The stock conversion takes "-1" and wraps it to
// the largest unsigned value, which would silently run the server with a pool nobody asked for.
struct pool_concurrency {
    std::uint32_t value = 0;
};

void validate(boost::any& v, const std::vector<std::string>& values, pool_concurrency*, int) {
    po::validators::check_first_occurrence(v);
    const std::string& text = po::validators::get_single_string(values);
    std::uint32_t n = 0;
    const char* const end = text.data() + text.size();
    const auto [last, ec] = std::from_chars(text.data(), end, n);
    if (text.empty() || ec != std::errc() || last != end) throw po::invalid_option_value(text);
    v = boost::any(pool_concurrency{n});
}

[[noreturn]] void convert_legacy_database(const fs::path& path) {
    throw std::runtime_error("Unable to convert configuration database " + path.string() +
                             ": older configuration databases are not supported by this build");
}

}  // namespace

void print_version() { std::cout << "Velmo Server V" << build_string() << std::endl; }

void read_system_config_file(system_config& config, const fs::path& path) { load_system_config_file(path, config); }

void write_default_system_config(system_config& config, const fs::path& path) { save_system_config_as(config, path); }

command_line_options::command_line_options(system_config& config, start_context& context)
    : config_(config),
      context_(context),
      general_("General", 80, 40),
      overrides_("Overrides", 80, 40),
      hidden_("", 80, 40) {
    general_.add_options()("help,h", "display this help message")("version,v", "print version string")(
        "keep-console,l", po::value<bool>()->implicit_value(true), "don't hide the console window")(
        "install-service", "install Velmo Server service")("uninstall-service", "uninstall Velmo Server service")(
        "update", po::value<std::vector<std::string>>(), "update project and exit");
    overrides_.add_options()("config-database", po::value<std::string>(), "path to the configuration database")(
        "project-directory", po::value<std::string>(), "path to the project directory")(
        "autostart-project", po::value<std::vector<std::string>>(), "project to load initially")(
        "no-autostart-project", "do not load any projects after starting")(
        "vacuum-on-start", po::value<bool>()->implicit_value(true), "instruct SQLite to vacuum databases")(
        "logfile", po::value<std::string>(), "path to the logfile")("no-logfile", "do not use a logfile")(
        "loglevel-std", po::value<std::string>(),
        "loglevel to use for console output (fatal, critical, error, warn, notice, info, debug, trace)")(
        "loglevel-file", po::value<std::string>(),
        "loglevel to use for file output (fatal, critical, error, warn, notice, info, debug, trace)")(
        "thread-pool-concurrency", po::value<pool_concurrency>(),
        "Number of threads used for the primary thread pool.")(
        "reset-admin-password",
        "discards all system users and allows you to create a new one using the Runtime Manager")(
        "disable-upnp", "disables UPnP discovery");
    hidden_.add_options()("daemon,D", "run as a daemon/service; must not be called directly")(
        "zentra", "enable Zentra specific features")(
        "io-server-no-parallel-connect", "don't connect all i/o sources at once when i/o server is starting up")(
        "i-know-what-i-am-doing", "you know what you're doing");
    positional_.add("config-database", 1);
}

bool command_line_options::parse(int argc, const char* const* argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc && argv; ++i) args.emplace_back(argv[i] ? argv[i] : "");
    po::options_description all;
    all.add(general_).add(overrides_).add(hidden_);
    po::variables_map vm;
    po::store(po::command_line_parser(args).options(all).positional(positional_).run(), vm);
    po::notify(vm);
    return apply(argc > 0 && argv ? argv[0] : nullptr, vm);
}

void command_line_options::print_usage(const char* program_name) const {
    if (program_name) std::cout << "Usage: " << program_name << " [options] [path_to_config_db]\n\n";
    std::cout << general_ << "\n" << overrides_;
    std::cout.flush();
}

fs::path command_line_options::find_config_file(const fs::path& name) const {
    // 1. The current directory; errors only pass the candidate over.
    {
        std::error_code ec;
        fs::path candidate = fs::absolute(name, ec);
        if (!ec) {
            const auto status = fs::status(candidate, ec);
            if (!ec && usable_file(status)) return candidate;
        }
    }
    // 2. Beside the program.
    {
        std::error_code ec;
        const fs::path exe = lumo::utils::module_path_error_code(ec);
        if (!ec && !exe.empty()) {
            fs::path candidate = exe.parent_path() / name;
            const auto status = fs::status(candidate, ec);
            if (!ec && usable_file(status)) return candidate;
        }
    }
    // 3. and 4. The machine-wide folder, then (for a pass of the console loop) the user's folder.
    auto try_folder = [&](const fs::path& candidate) {
        std::error_code ec;
        const auto status = fs::status(candidate, ec);
        if (ec && !not_found(ec)) throw fs::filesystem_error("status", candidate, ec);
        return !ec && usable_file(status);
    };
    std::error_code ec;
    fs::path machine = lumo::utils::program_data_path(ec);
    fs::path machine_candidate;
    if (!ec && !machine.empty()) {
        machine_candidate = absolute_or_throw(machine / machine_folder_name / name);
        if (try_folder(machine_candidate)) return machine_candidate;
    } else {
        machine_candidate = absolute_or_throw(name);
    }
    if (context_.id == -1) {
        std::error_code uec;
        fs::path user = lumo::utils::roaming_app_data_path(uec);
        if (!uec && !user.empty()) {
            fs::path candidate = absolute_or_throw(user / machine_folder_name / name);
            if (try_folder(candidate)) return candidate;
        }
    }
    return machine_candidate;
}

void command_line_options::load_configuration(const po::variables_map& vm) {
    if (vm.count("config-database")) {
        const fs::path path = absolute_or_throw(fs::path(vm["config-database"].as<std::string>()));
        if (!path.empty() && is_sqlite_database(path)) convert_legacy_database(path);
        read_system_config_file(config_, path);
        return;
    }
    const fs::path json = find_config_file("kivo.json");
    if (exists_or_throw(json)) {
        read_system_config_file(config_, json);
        return;
    }
    const fs::path legacy = find_config_file("kivo.sqlite");
    if (exists_or_throw(legacy)) convert_legacy_database(legacy);
    try {
        write_default_system_config(config_, json);
    } catch (const std::exception& e) {
        adopt_config_file(config_, json);
        spdlog::warn("Unable to write default configuration file.\n  path(): {}\n  what(): {}", json.string(),
                     e.what());
    }
}

bool command_line_options::apply(const char* program_name, const po::variables_map& vm) {
    if (vm.count("help")) {
        print_usage(program_name);
        return false;
    }
    if (vm.count("version")) {
        print_version();
        return false;
    }
    if (vm.count("install-service")) {
        install_service();
        return false;
    }
    if (vm.count("uninstall-service")) {
        uninstall_service();
        return false;
    }
    // A terminal has no window to hide: `keep-console` is accepted and changes nothing.
    load_configuration(vm);
    apply_overrides(vm);
    if (vm.count("update")) config_.update_projects = vm["update"].as<std::vector<std::string>>();
    // Under the service manager the server runs in the foreground like a console pass: `daemon` needs
    // no hand-over.
    return true;
}

void command_line_options::apply_overrides(const po::variables_map& vm) {
    if (vm.count("project-directory"))
        config_.paths.project_directory = fs::path(vm["project-directory"].as<std::string>());
    if (vm.count("autostart-project"))
        for (const auto& name : vm["autostart-project"].as<std::vector<std::string>>()) {
            system_config::autostart_entry_t entry;
            entry.name = name;
            config_.autostart_projects.push_back(std::move(entry));
        }
    if (vm.count("no-autostart-project")) config_.autostart_enabled = false;
    if (vm.count("autostart-project") && vm.count("no-autostart-project"))
        throw std::runtime_error("The arguments autostart-project and no-autostart-project may not be used together");
    if (vm.count("vacuum-on-start")) config_.project_settings.vacuum_databases = vm["vacuum-on-start"].as<bool>();
    if (vm.count("logfile")) config_.log.file_path = fs::path(vm["logfile"].as<std::string>());
    if (vm.count("no-logfile")) config_.log.file_path.reset();
    if (vm.count("logfile") && vm.count("no-logfile"))
        throw std::runtime_error("The arguments logfile and no-logfile may not be used together");
    if (vm.count("loglevel-std"))
        config_.log.std_severity = to_level(lumo::log::parse_severity(vm["loglevel-std"].as<std::string>()));
    if (vm.count("loglevel-file"))
        config_.log.file_severity = to_level(lumo::log::parse_severity(vm["loglevel-file"].as<std::string>()));
    if (vm.count("i-know-what-i-am-doing")) config_.limit_thread_pool = false;
    if (vm.count("reset-admin-password")) config_.reset_admin_password = true;
    if (vm.count("disable-upnp")) config_.upnp_discovery = false;
    if (vm.count("thread-pool-concurrency"))
        config_.thread_pool_concurrency = vm["thread-pool-concurrency"].as<pool_concurrency>().value;
    if (vm.count("io-server-no-parallel-connect")) config_.project_settings.parallel_extension_connect = false;
    if (vm.count("zentra")) enable_zentra();
}

void command_line_options::enable_zentra() { enable_zentra_features(config_); }

}  // namespace lumo::kivo
