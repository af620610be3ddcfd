// Writes the template databases of the "resources" folder: the project data store and the user data
// store get the current layouts of their datasets; the system and table definition templates start as
// empty databases that the conversion of older configurations fills.

#include <lumo/kivo/dataset/dataset_updater.hpp>
#include <lumo/kivo/dataset/schemas.hpp>
#include <lumo/sqlite3pp/sqlite3pp.hpp>

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <iostream>
#include <memory>

namespace fs = std::filesystem;
namespace sq = lumo::sqlite3pp;

namespace {

sq::database create(const fs::path& path) {
    fs::remove(path);
    std::error_code ec;
    auto db = sq::database::open_read_write(path, ec);
    if (ec) throw std::system_error(ec, path.string());
    return db;
}

template <class Updater>
void build(const fs::path& path, const char* name, const std::shared_ptr<spdlog::logger>& log) {
    auto db = create(path);
    lumo::kivo::dataset_upgrader upgrader(log);
    upgrader.add(name, std::make_unique<Updater>(db));
    if (!upgrader.run()) throw std::runtime_error(std::string("cannot create ") + path.string());
}

void build_empty(const fs::path& path) {
    auto db = create(path);
    // A table created and dropped again leaves a valid, empty database file behind.
    db.execute("CREATE TABLE [template] (x)");
    db.execute("DROP TABLE [template]");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: " << (argc > 0 ? argv[0] : "make_templates") << " <resources directory>\n";
        return 2;
    }
    try {
        const fs::path dir = argv[1];
        fs::create_directories(dir);
        auto log = std::make_shared<spdlog::logger>("templates", std::make_shared<spdlog::sinks::stderr_sink_mt>());
        log->set_level(spdlog::level::warn);
        build<lumo::kivo::dataset_updater_project_data_store>(dir / "hmidef.sqlite", "hmi-data", log);
        build<lumo::kivo::dataset_updater_userdata_storage>(dir / "userdef.sqlite", "userdata", log);
        build_empty(dir / "kivodef.sqlite");
        build_empty(dir / "tabledefs.sqlite");
    } catch (const std::exception& e) {
        std::cerr << e.what() << '\n';
        return 1;
    }
    return 0;
}
