#pragma once

// A simulation source over a real "simulation.persist" file in a scratch directory, with its log captured and
// small recording callbacks of the I/O extension interface.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <lumo/kivo/dataset/dataset_updater.hpp>
#include <lumo/kivo/dataset/schemas.hpp>
#include <lumo/kivo/simulation/var_server.hpp>
#include <lumo/test/temp_dir.hpp>

namespace sim_test {

namespace v2 = lumo::iosdk::v2;
namespace sq = lumo::sqlite3pp;
using lumo::kivo::simulation_t;
using lumo::kivo::VarServer;

// Records every value it is handed; answers with `answer` (a non-zero code ends the subscription).
class recording_callback : public v2::make_object_implementation<v2::interfaces::io_variable_callback> {
public:
    v2::io_error update(const v2::io_data_value& value) override {
        std::lock_guard lock(mutex);
        values.push_back(value);
        return answer;
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return values.size();
    }
    v2::io_data_value last() {
        std::lock_guard lock(mutex);
        return values.back();
    }

    std::mutex mutex;
    std::vector<v2::io_data_value> values;
    v2::io_error answer;
};

using callback_ptr = v2::interfaces::object_ptr<recording_callback>;
inline callback_ptr make_callback() { return v2::interfaces::make_object<recording_callback>(); }

inline v2::plc_identifier id(const char* text) { return v2::plc_identifier(v2::plc_identifier::part(text)); }

inline simulation_t definition(v2::plc_identifier identifier, v2::io_data_type::basic_types type,
                               simulation_t::function_t function, std::int64_t interval_ms = 0,
                               v2::io_value initial = {}) {
    simulation_t d;
    d.plc_identifier = std::move(identifier);
    d.data_type = type;
    d.function = function;
    d.interval = std::chrono::milliseconds(interval_ms);
    d.initial_value = std::move(initial);
    return d;
}

class SimulationTest : public ::testing::Test {
protected:
    SimulationTest() {
        sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(200);
        auto logger = std::make_shared<spdlog::logger>("project", sink);
        environment = std::make_shared<lumo::kivo::simulation_environment>(
            "plant", lumo::kivo::manager_with_logger{logger, nullptr}, "2.21.0 test build");
        open_database();
    }
    ~SimulationTest() override { drop_server(); }

    void open_database() {
        database = std::make_shared<sq::database>(
            sq::database::open(dir / "simulation.persist", sq::database::read_write_flags));
        lumo::kivo::dataset_upgrader upgrader(spdlog::default_logger());
        upgrader.add("simulation.persist", std::make_unique<lumo::kivo::dataset_updater_simulation_storage>(*database));
        ASSERT_TRUE(upgrader.run());
    }

    // A source without its thread: the test drives each pass with tick().
    VarServer& make_server(bool with_thread = false) {
        drop_server();
        server = new VarServer(environment, database, lumo::kivo::var_server_options{with_thread});
        return *server;
    }
    void drop_server() {
        if (server) std::exchange(server, nullptr)->release();
    }

    std::shared_ptr<lumo::kivo::varSimItem> add(const simulation_t& d) {
        std::error_code ec;
        auto item = server->create_variable(d, ec);
        EXPECT_FALSE(ec) << ec.message();
        if (item) server->add_variable(item);
        return item;
    }

    v2::io_data_value read(const v2::plc_identifier& identifier) {
        std::vector<v2::plc_identifier> ids{identifier};
        v2::read_result result{v2::utility::data_view<const v2::plc_identifier>(ids)};
        server->read_sync(v2::utility::data_view<const v2::plc_identifier>(ids), result);
        return result[0].value;
    }

    v2::io_error write(const v2::plc_identifier& identifier, v2::io_value value) {
        std::vector<v2::io_write_request> requests{{identifier, std::move(value)}};
        std::vector<v2::plc_identifier> ids{identifier};
        v2::write_result result{v2::utility::data_view<const v2::plc_identifier>(ids)};
        server->write_sync(v2::utility::data_view<const v2::io_write_request>(requests), result);
        return result[0].error;
    }

    bool logged(std::string_view text) {
        for (const auto& line : sink->last_formatted())
            if (line.find(text) != std::string::npos) return true;
        return false;
    }

    lumo::test::temp_dir dir{"kivo_sim_"};
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink;
    std::shared_ptr<lumo::kivo::simulation_environment> environment;
    std::shared_ptr<sq::database> database;
    VarServer* server = nullptr;
};

}  // namespace sim_test
