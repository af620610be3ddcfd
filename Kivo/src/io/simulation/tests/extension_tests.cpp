// The simulation source as the I/O server drives it: identity, configuration checks, reads, writes, browsing,
// namespaces and connectivity, through the I/O extension interface only.

#include "simulation_fixture.hpp"

#include <atomic>
#include <thread>

namespace sim_test {
namespace {

using F = simulation_t::function_t;
using lumo::kivo::var_server_errc;

bool is(const v2::io_error& e, var_server_errc code) {
    return e.code() == static_cast<std::int32_t>(code) &&
           std::string_view(e.category().name()) == "lumo:kivo:var_server";
}

class Extension : public SimulationTest {};

TEST_F(Extension, IdentityAndConfigurationChecks) {
    auto& s = make_server();
    EXPECT_EQ(s.version(), v2::io_version(2, 0, 0, 0));
    EXPECT_EQ(s.internal_name(), "VarServer");
    EXPECT_EQ(s.display_name(), "Internal Simulation Server");
    EXPECT_EQ(s.features().bits(), 31u);
    EXPECT_TRUE(s.certificate_slots().empty());

    v2::config::store empty;
    auto none = s.verify_configuration(empty);
    EXPECT_EQ(none.begin(), none.end());

    v2::config::store two;
    two.set("b", v2::io_value(1));
    two.set("a", v2::io_value(2));
    auto issues = s.verify_configuration(two);
    ASSERT_EQ(issues.end() - issues.begin(), 1);
    EXPECT_EQ(static_cast<int>(issues.begin()->severity), 1);
    EXPECT_EQ(issues.begin()->message, "VarServer does not have a configuration");
    ASSERT_EQ(issues.begin()->option_keys.size(), 2u);
    EXPECT_EQ(issues.begin()->option_keys[0], "a");
    EXPECT_EQ(issues.begin()->option_keys[1], "b");

    const auto option = s.verify_option("x", v2::io_value(1));
    EXPECT_EQ(static_cast<int>(option.severity), 1);
    EXPECT_EQ(option.message, "Option doesn't exist");

    v2::io_value out;
    EXPECT_TRUE(s.call_method_sync(id("m"), id("o"), {}, out) == v2::io_errc::not_supported);
    v2::io_structure_type structure(v2::utility::string("S"));
    EXPECT_TRUE(is(s.structure_info({}, structure), var_server_errc::item_not_found));
    EXPECT_TRUE(structure.name().view().empty());
}

TEST_F(Extension, ErrorCategoryTexts) {
    EXPECT_STREQ(lumo::kivo::var_server_error_category().name(), "lumo:kivo:var_server");
    EXPECT_EQ(make_error_code(var_server_errc::no_persistent_value).message(), "no persistent value");
    EXPECT_EQ(make_error_code(var_server_errc::internal_error).message(), "internal error");
    EXPECT_EQ(lumo::kivo::var_server_error_category().message(77), "(no error text)");
    const auto sdk = v2::make_std_io_error(var_server_errc::type_error);
    EXPECT_EQ(sdk.message(), "type error");
}

TEST_F(Extension, ReadsReportMissingVariablesPerIdentifier) {
    make_server();
    add(definition(id("a"), v2::io_data_type::i32, F::storage, 0, v2::io_value(5)));
    add(definition(id("c"), v2::io_data_type::string, F::storage, 0, v2::io_value("x")));
    std::vector<v2::plc_identifier> ids{id("a"), id("b"), id("c"), id("a")};
    v2::read_result result{v2::utility::data_view<const v2::plc_identifier>(ids)};
    EXPECT_FALSE(server->read_sync(v2::utility::data_view<const v2::plc_identifier>(ids), result));
    EXPECT_EQ(v2::get_as<int>(result[0].value.value()), 5);
    EXPECT_TRUE(is(result[1].error, var_server_errc::item_not_found));
    EXPECT_EQ(result[2].value.value(), v2::io_value("x"));
    // A repeated identifier gets its own answer.
    EXPECT_FALSE(result[3].error);
    EXPECT_EQ(v2::get_as<int>(result[3].value.value()), 5);
}

TEST_F(Extension, WritesConvertOrRejectPerIdentifier) {
    make_server();
    add(definition(id("n"), v2::io_data_type::u8, F::storage, 0, v2::io_value(1)));
    add(definition(id("m"), v2::io_data_type::i16, F::storage, 0, v2::io_value(1)));
    const auto before = read(id("n"));

    std::vector<v2::io_write_request> requests{
        {id("n"), v2::io_value("not a number")}, {id("m"), v2::io_value(12.0)}, {id("zz"), v2::io_value(1)}};
    std::vector<v2::plc_identifier> ids{id("n"), id("m"), id("zz")};
    v2::write_result result{v2::utility::data_view<const v2::plc_identifier>(ids)};
    EXPECT_FALSE(server->write_sync(v2::utility::data_view<const v2::io_write_request>(requests), result));
    EXPECT_TRUE(is(result[0].error, var_server_errc::type_error));
    EXPECT_FALSE(result[1].error);
    EXPECT_TRUE(is(result[2].error, var_server_errc::item_not_found));

    const auto after = read(id("n"));
    EXPECT_EQ(after.timestamp(), before.timestamp());
    EXPECT_EQ(v2::get_as<int>(after.value()), 1);
    // The converted value keeps the variable's type, and a read right after sees it.
    const auto m = read(id("m"));
    EXPECT_EQ(m.value().type().type, v2::io_data_type::i16);
    EXPECT_EQ(v2::get_as<int>(m.value()), 12);
    EXPECT_TRUE(m.good());
}

TEST_F(Extension, AsynchronousCallsCompleteBeforeReturning) {
    make_server();
    add(definition(id("a"), v2::io_data_type::double_, F::storage, 0, v2::io_value(1.5)));

    struct read_done : v2::make_object_implementation<v2::interfaces::async_read_callback> {
        void complete(const v2::read_result& r, const v2::io_error& e) override {
            value = v2::get_as<double>(r[0].value.value());
            failed = e.failed();
            calls++;
        }
        double value = 0;
        bool failed = true;
        int calls = 0;
    };
    struct write_done : v2::make_object_implementation<v2::interfaces::async_write_callback> {
        void complete(const v2::write_result& r, const v2::io_error&) override {
            missing = r[1].error.code() == static_cast<int>(var_server_errc::item_not_found);
            calls++;
        }
        bool missing = false;
        int calls = 0;
    };
    auto w = v2::interfaces::make_object<write_done>();
    std::vector<v2::io_write_request> requests{{id("a"), v2::io_value(2.5)}, {id("b"), v2::io_value(1)}};
    EXPECT_FALSE(server->write_async(v2::utility::data_view<const v2::io_write_request>(requests),
                                     v2::interfaces::object_ptr<v2::interfaces::async_write_callback>(w)));
    EXPECT_EQ(w->calls, 1);
    EXPECT_TRUE(w->missing);

    auto r = v2::interfaces::make_object<read_done>();
    std::vector<v2::plc_identifier> ids{id("a")};
    EXPECT_FALSE(server->read_async(v2::utility::data_view<const v2::plc_identifier>(ids),
                                    v2::interfaces::object_ptr<v2::interfaces::async_read_callback>(r)));
    EXPECT_EQ(r->calls, 1);
    EXPECT_FALSE(r->failed);
    EXPECT_EQ(r->value, 2.5);

    // No callback: an error instead of a crash.
    EXPECT_TRUE(server->read_async(v2::utility::data_view<const v2::plc_identifier>(ids), nullptr).failed());
}

TEST_F(Extension, NamespacesAndBrowse) {
    make_server();
    v2::browse_result nodes;
    EXPECT_FALSE(server->browse({}, nodes));
    EXPECT_EQ(nodes.size(), 0u);

    add(definition(id("plain"), v2::io_data_type::i32, F::storage));
    add(definition(v2::plc_identifier("x", std::uint64_t{7}), v2::io_data_type::boolean, F::storage));
    add(definition(v2::plc_identifier("y", "area"), v2::io_data_type::i32, F::storage));
    add(definition(v2::plc_identifier(std::uint64_t{3}, "area"), v2::io_data_type::double_, F::storage));

    v2::utility::array<v2::namespace_info> spaces;
    EXPECT_FALSE(server->namespaces(spaces));
    ASSERT_EQ(spaces.size(), 3u);
    EXPECT_EQ(spaces[0].display_name, "NULL");
    EXPECT_EQ(spaces[0].description, "Default namespace");
    EXPECT_TRUE(spaces[0].identifier.is_empty());
    EXPECT_EQ(spaces[1].display_name, "area");
    EXPECT_TRUE(spaces[1].description.empty());
    EXPECT_EQ(spaces[2].display_name, "7");
    EXPECT_EQ(spaces[2].identifier.number_value(), 7u);

    EXPECT_FALSE(server->browse({}, nodes));
    ASSERT_EQ(nodes.size(), 4u);
    const auto* node = nodes.get_node(v2::plc_identifier(std::uint64_t{3}, "area"));
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->type, v2::browsing::node_class::variable);
    EXPECT_EQ(node->data_type.type, v2::io_data_type::double_);
    EXPECT_TRUE(node->browse_name == node->identifier);

    EXPECT_FALSE(server->browse(id("plain"), nodes));
    EXPECT_EQ(nodes.size(), 0u);
    EXPECT_TRUE(is(server->browse(id("nothing"), nodes), var_server_errc::item_not_found));
    EXPECT_TRUE(is(server->browse(v2::plc_identifier("y", "area"), nodes), var_server_errc::item_not_found));
}

TEST_F(Extension, ConnectivityObserversHearEveryNewState) {
    struct observer : v2::interfaces::io_connection_observer {
        void state_changed(v2::connectivity_state s) override { states.push_back(s); }
        std::vector<v2::connectivity_state> states;
    } first, second;
    auto& s = make_server();
    EXPECT_FALSE(s.start_connecting(&first));
    s.add_connectivity_observer(&second);
    s.add_connectivity_observer(&second);
    EXPECT_FALSE(s.connect());
    s.disconnect();
    s.remove_connectivity_observer(&first);
    EXPECT_FALSE(s.connect());
    using C = v2::connectivity_state;
    EXPECT_EQ(first.states, (std::vector<C>{C::connected, C::connected}));
    EXPECT_EQ(second.states, (std::vector<C>{C::connected, C::connected}));
}

// A source frees its observer right after removing it; a delivery that is under way must not reach it afterwards.
TEST(ConnectivityNotifier, RemovalWaitsForADeliveryInProgress) {
    struct slow_observer final : lumo::kivo::connectivity_notifier::observer {
        std::atomic<bool> entered{false};
        std::atomic<bool> removed{false};
        std::atomic<bool> called_after_removal{false};
        void state_changed(v2::connectivity_state) override {
            entered = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (removed) called_after_removal = true;
        }
    };
    lumo::kivo::connectivity_notifier notifier;
    slow_observer observer;
    notifier.add_observer(&observer);
    std::thread deliverer([&] { notifier.set_state(v2::connectivity_state::connected); });
    while (!observer.entered) std::this_thread::yield();
    notifier.remove_observer(&observer);
    observer.removed = true;
    deliverer.join();
    EXPECT_FALSE(observer.called_after_removal);
}

}  // namespace
}  // namespace sim_test
