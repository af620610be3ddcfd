#include <lumo/kivo/app/program_main.hpp>

#include <lumo/kivo/app/command_line.hpp>
#include <lumo/kivo/app/config_access.hpp>
#include <lumo/kivo/app/console.hpp>
#include <lumo/kivo/app/crash_handler.hpp>
#include <lumo/kivo/app/kivo_app.hpp>
#include <lumo/kivo/config_report/config_report.hpp>
#include <lumo/utils/logging/log_manager.hpp>

#include <boost/program_options/errors.hpp>

#include <spdlog/spdlog.h>

#include <exception>
#include <iostream>
#include <optional>

#include <sys/stat.h>

namespace lumo::kivo {

namespace {

std::shared_ptr<spdlog::logger> default_logger() {
    if (auto* m = lumo::log::manager()) return m->logger();
    return spdlog::default_logger();
}

// One pass: nullopt when the loop is to go on (a restart), else the exit code.
std::optional<int> run_pass(int argc, const char* const* argv) {
    system_config config;
    fill_system_config_defaults(config);
    start_context context;
    try {
        command_line_options options(config, context);
        if (!options.parse(argc, argv)) return 0;
    } catch (const boost::program_options::error& e) {
        std::cerr << e.what() << std::endl;
        return 1;
    } catch (...) {
        log_config_load_failure(std::current_exception());
        return 1;
    }

    default_logger()->info("The base directory is {}",
                           parent_directory(config.resolve_path(config.paths.system_database)).string());
    if (auto* m = lumo::log::manager()) m->configure();

    int result = 1;
    try {
        kivo_app app(std::move(config), std::move(context));
        console_ctrl_registration console([&app] { app.request_shutdown(); }, [&app] { app.request_restart(); });
        result = app.run();
    } catch (const std::exception& e) {
        log_unexpected_error(e.what());
        return 1;
    }
    if (result == 2) {
        default_logger()->debug("Restarting...");
        return std::nullopt;
    }
    default_logger()->debug("Shutdown complete.");
    return result == 0 ? 0 : 1;
}

}  // namespace

int program_main(int argc, const char* const* argv) {
    // Everything the server creates (log file, keys, databases, project files) belongs to its account
    // alone; other local users get no access to the data directory.
    ::umask(077);
    lumo::log::initialize(false);
    install_crash_handler();
    for (;;) {
        if (auto exit_code = run_pass(argc, argv)) {
            if (auto logger = default_logger()) logger->flush();
            return *exit_code;
        }
    }
}

}  // namespace lumo::kivo
