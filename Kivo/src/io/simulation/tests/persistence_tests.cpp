// Variables made from the item definitions, and written values of persistent ones surviving a rebuild of the
// source over the same "simulation.persist".

#include "simulation_fixture.hpp"

namespace sim_test {
namespace {

using F = simulation_t::function_t;
using B = v2::io_data_type;
using lumo::kivo::item_config;
using lumo::kivo::var_server_errc;

constexpr std::uint64_t big = 18446744073709551615ull;

simulation_t kept(v2::plc_identifier identifier, B::basic_types type, v2::io_value initial = {}) {
    auto d = definition(std::move(identifier), type, F::storage, 0, std::move(initial));
    d.persistent = true;
    return d;
}

class Persistence : public SimulationTest {
protected:
    void load(const item_config& config) {
        std::error_code ec = var_server_errc::logic_error;
        server->create_variables(config, ec);
        server->purge_persistent_values(config);
        server->notify_items_changed();
    }
    // Closes and reopens everything, as a restart of the project does.
    void restart(const item_config& config) {
        drop_server();
        database.reset();
        open_database();
        make_server();
        load(config);
    }
    std::int64_t rows(const std::string& where = "1") {
        auto r = database->execute("SELECT count(*) FROM [PersistentValues] WHERE " + where);
        return r.begin()->at(0).as_int64();
    }
    std::string typeof_value(const std::string& where) {
        auto r = database->execute("SELECT typeof([value]) FROM [PersistentValues] WHERE " + where);
        return r.begin()->at(0).as_string();
    }
};

TEST_F(Persistence, WrittenValuesSurviveARestartForEveryKindOfIdentifier) {
    item_config config;
    config.simulation_variables.insert(kept(id("text"), B::float_, v2::io_value(0.0f)));
    config.simulation_variables.insert(kept(v2::plc_identifier("text", "area"), B::boolean, v2::io_value(false)));
    config.simulation_variables.insert(kept(v2::plc_identifier(std::uint64_t{42}), B::i32, v2::io_value(1)));
    config.simulation_variables.insert(kept(v2::plc_identifier(big), B::u64, v2::io_value(0ull)));
    config.simulation_variables.insert(kept(v2::plc_identifier("n", big), B::string, v2::io_value("start")));
    config.simulation_variables.insert(definition(id("volatile"), B::i32, F::storage, 0, v2::io_value(3)));
    make_server();
    load(config);

    EXPECT_FALSE(write(id("text"), v2::io_value(1.5)));
    EXPECT_EQ(rows(), 1);
    EXPECT_FALSE(write(id("text"), v2::io_value(2.5)));
    EXPECT_EQ(rows(), 1);  // updated, not added
    EXPECT_FALSE(write(v2::plc_identifier("text", "area"), v2::io_value(true)));
    EXPECT_FALSE(write(v2::plc_identifier(std::uint64_t{42}), v2::io_value(-7)));
    EXPECT_FALSE(write(v2::plc_identifier(big), v2::io_value(big - 1)));
    EXPECT_FALSE(write(v2::plc_identifier("n", big), v2::io_value("kept")));
    EXPECT_FALSE(write(id("volatile"), v2::io_value(9)));
    EXPECT_EQ(rows(), 5);
    EXPECT_EQ(rows("[name] = 42 AND typeof([name]) = 'integer'"), 1);
    EXPECT_EQ(typeof_value("[name] = 'text' AND [namespace] IS NULL"), "real");
    EXPECT_EQ(typeof_value("[name] = 'text' AND [namespace] = 'area'"), "integer");
    // The two "text" variables keep their own rows.
    auto flag = database->execute("SELECT [value] FROM [PersistentValues] WHERE [namespace] = 'area'");
    EXPECT_EQ(flag.begin()->at(0).as_int64(), 1);

    restart(config);
    const auto f = read(id("text"));
    EXPECT_EQ(f.value().type().type, B::float_);
    EXPECT_EQ(v2::get_as<float>(f.value()), 2.5f);
    EXPECT_EQ(read(v2::plc_identifier("text", "area")).value(), v2::io_value(true));
    EXPECT_EQ(v2::get_as<int>(read(v2::plc_identifier(std::uint64_t{42})).value()), -7);
    EXPECT_EQ(v2::get_as<std::uint64_t>(read(v2::plc_identifier(big)).value()), big - 1);
    EXPECT_EQ(read(v2::plc_identifier("n", big)).value(), v2::io_value("kept"));
    EXPECT_EQ(v2::get_as<int>(read(id("volatile")).value()), 3);
    EXPECT_EQ(v2::get_as<int>(server->find_variable(v2::plc_identifier(std::uint64_t{42}))->configured_value()), -7);
    // Nothing was purged: every stored row still has its definition.
    EXPECT_EQ(rows(), 5);
}

TEST_F(Persistence, PurgeDropsOnlyRowsWithoutDefinition) {
    database->execute("INSERT INTO [PersistentValues] VALUES ('gone', NULL, 1)");
    database->execute("INSERT INTO [PersistentValues] VALUES ('gone', 'area', 1)");
    database->execute("INSERT INTO [PersistentValues] VALUES ('still', NULL, 2)");
    database->execute("INSERT INTO [PersistentValues] VALUES (1.5, NULL, 3)");
    database->execute("INSERT INTO [PersistentValues] VALUES (-5, NULL, 4)");
    database->execute("INSERT INTO [PersistentValues] VALUES (7, NULL, 5)");
    item_config config;
    // A definition without the persistent flag keeps its row; so does the large numeric identifier.
    config.simulation_variables.insert(definition(id("still"), B::i32, F::storage));
    config.simulation_variables.insert(kept(v2::plc_identifier(big), B::u64, v2::io_value(0ull)));
    make_server();
    load(config);
    EXPECT_FALSE(write(v2::plc_identifier(big), v2::io_value(5ull)));
    server->purge_persistent_values(config);

    EXPECT_EQ(rows("[name] = 'gone'"), 0);
    EXPECT_EQ(rows("[name] = 'still'"), 1);
    EXPECT_EQ(rows("[name] = 1.5"), 1);  // a name that reads as no identifier is never deleted
    EXPECT_EQ(rows("[name] = 7"), 0);
    // The row that cannot be read as an identifier is left alone and reported; the load goes on.
    EXPECT_EQ(rows("[name] = -5"), 1);
    EXPECT_TRUE(logged("Skipped a stored simulation value that cannot be read"));
    // The large identifier's value survives the purge and the restart.
    restart(config);
    EXPECT_EQ(v2::get_as<std::uint64_t>(read(v2::plc_identifier(big)).value()), 5u);
    config.simulation_variables.clear();
    server->purge_persistent_values(config);
    EXPECT_EQ(rows(), 2);  // the REAL name and the unreadable row
}

TEST_F(Persistence, CreationFromDefinitions) {
    item_config config;
    config.simulation_variables.insert(definition(id("dup"), B::i32, F::storage, 0, v2::io_value(1)));
    config.simulation_variables.insert(definition(id("dup"), B::i32, F::storage, 0, v2::io_value(2)));
    config.simulation_variables.insert(definition(id("bad"), B::string, F::increment));
    auto args = definition(id("args"), B::i32, F::ramp);
    config.simulation_variables.insert(args);
    config.simulation_variables.insert(kept(v2::plc_identifier(v2::plc_identifier::part(), "ns"), B::i32));
    config.simulation_variables.insert(definition(id("ok"), B::i32, F::sine, 100, v2::io_value("12")));
    auto stored = kept(id("stored"), B::i16, v2::io_value(1));
    config.simulation_variables.insert(stored);
    database->execute("INSERT INTO [PersistentValues] VALUES ('stored', NULL, 2.0)");
    make_server();
    load(config);

    EXPECT_EQ(v2::get_as<int>(read(id("dup")).value()), 1);  // the first definition wins, silently
    EXPECT_FALSE(server->find_variable(id("bad")));
    EXPECT_TRUE(logged("Unable to create simulation item."));
    EXPECT_TRUE(logged("function(): increment"));
    EXPECT_TRUE(logged("error_code(): lumo:kivo:var_server:5:unsupported"));
    EXPECT_TRUE(logged("Failed to create simulation item.\n  what(): Invalid number of arguments for ramp"));
    EXPECT_TRUE(logged("error_code(): lumo:kivo:var_server:6:invalid parameter"));
    EXPECT_TRUE(logged("error_code(): lumo:kivo:var_server:8:invalid identifier"));
    const auto ok = read(id("ok"));
    EXPECT_EQ(ok.value().type().type, B::i32);
    EXPECT_EQ(v2::get_as<int>(ok.value()), 12);
    const auto s = read(id("stored"));
    EXPECT_EQ(s.value().type().type, B::i16);
    EXPECT_EQ(v2::get_as<int>(s.value()), 2);

    // A persistence failure does not fail the write.
    database->execute("DROP TABLE [PersistentValues]");
    EXPECT_FALSE(write(id("stored"), v2::io_value(9)));
    EXPECT_EQ(v2::get_as<int>(read(id("stored")).value()), 9);
    EXPECT_TRUE(logged("Failed to persist value for simulation item."));
}

}  // namespace
}  // namespace sim_test
