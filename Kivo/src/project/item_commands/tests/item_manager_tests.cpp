// The item manager on a bare shared item configuration: member-by-member changes of a definition, the
// simulation definition operations and the dirty mark every change sets.

#include <lumo/kivo/item_commands/item_commands.hpp>
#include <lumo/utils/serialization/reader.hpp>

#include <gtest/gtest.h>

#include <functional>

namespace lumo::kivo {
namespace {

using lumo::json;
namespace sdk = lumo::iosdk::v2;
using edit = std::function<void(item_t&)>;

class ItemManager : public ::testing::Test {
protected:
    ItemManager()
        : manager(
              items, nullptr, [this](std::uint32_t bits) { marks |= bits; }, nullptr) {}

    void define(const edit& e) {
        item_t d;
        d.alias = "a";
        d.plc_identifier = sdk::plc_identifier("a");
        d.io_source = "plc";
        if (e) e(d);
        std::lock_guard lock(items->mutex);
        items->config.items.clear();
        items->config.items.insert(std::move(d));
    }
    item_t stored() {
        std::lock_guard lock(items->mutex);
        return *items->config.items.begin();
    }

    std::shared_ptr<shared_item_config> items = std::make_shared<shared_item_config>();
    std::uint32_t marks = 0;
    item_manager manager;
};

item_t::limits_t limits(item_t::limit_value lower, item_t::limit_value upper) { return {lower, upper}; }

TEST_F(ItemManager, SetItemAppliesEachMemberByItsRule) {
    const auto with_limits = [](item_t& d) { d.display_limits = limits(std::int64_t{1}, std::int64_t{2}); };
    const auto with_tolerances = [](item_t& d) {
        d.tolerances.emplace();
        d.tolerances->lower.reference = std::int64_t{1};
        d.tolerances->upper.offset = 2.5;
    };
    const auto invalid_path = make_error_code(item_error::invalid_property_path);
    const struct {
        json change;
        edit initial;
        edit expected;  // applied to a copy of the initial definition
        std::error_code error = {};
    } rows[] = {
        {json::object(), {}, {}},
        {{{"alias", "b"}}, {}, {}, make_error_code(item_error::item_not_found)},
        {{{"alias", "b"}, {"property_path", "a[x"}}, {}, {}, invalid_path},
        {{{"property_path", 5}}, [](item_t& d) { d.property_path = "x"; }, {}, invalid_path},
        {{{"property_path", ""}}, {}, {}, invalid_path},
        {{{"property_path", nullptr}},
         [](item_t& d) { d.property_path = "x"; },
         [](item_t& d) { d.property_path.reset(); }},
        {{{"update_param", "b,c"}}, {}, {}},
        {{{"update_function", "min"}},
         {},
         [](item_t& d) {
             d.update_function = item_t::update_function_t{item_t::update_function_t::type_t::min, {}};
         }},
        {{{"update_function", "copy"}},
         [](item_t& d) {
             d.update_function = item_t::update_function_t{item_t::update_function_t::type_t::max, "b"};
         },
         [](item_t& d) { d.update_function->type = item_t::update_function_t::type_t::copy; }},
        {{{"min", 0}}, {}, {}},
        {{{"min", 0}, {"max", nullptr}}, with_limits, [](item_t& d) { d.display_limits.reset(); }},
        {{{"min", 0}, {"max", 100}},
         {},
         [](item_t& d) { d.display_limits = limits(std::uint64_t{0}, std::uint64_t{100}); }},
        {{{"max", "Tank2"}}, with_limits, [](item_t& d) { d.display_limits->upper = std::string("Tank2"); }},
        {{{"min", nullptr}}, with_limits, [](item_t& d) { d.display_limits->lower = std::string(); }},
        {{{"tolerance_upper", nullptr}}, {}, {}},
        {{{"tolerance_upper", 5}},
         {},
         [](item_t& d) {
             d.tolerances.emplace();
             d.tolerances->upper.reference = std::uint64_t{5};
         }},
        {{{"tolerance_lower", nullptr},
          {"tolerance_lower_offset_abs", nullptr},
          {"tolerance_lower_offset_rel", nullptr},
          {"tolerance_upper", nullptr},
          {"tolerance_upper_offset_abs", nullptr},
          {"tolerance_upper_offset_rel", nullptr}},
         with_tolerances,
         [](item_t& d) { d.tolerances.reset(); }},
        {{{"digits", 4294967294u}}, {}, [](item_t& d) { d.number_of_decimals = 4294967294u; }},
        {{{"digits", 4294967295u}},
         [](item_t& d) { d.number_of_decimals = 2; },
         [](item_t& d) { d.number_of_decimals.reset(); }},
        {{{"digits", -1}},
         [](item_t& d) { d.number_of_decimals = 2; },
         [](item_t& d) { d.number_of_decimals.reset(); }},
        {{{"digits", "2"}}, [](item_t& d) { d.number_of_decimals = 3; }, {}},
        {{{"unit", 3}}, {}, [](item_t& d) { d.unit = std::int64_t{3}; }},
        {{{"unit", "kg"}}, {}, [](item_t& d) { d.unit = std::string("kg"); }},
        {{{"unit", nullptr}}, [](item_t& d) { d.unit = std::string("kg"); }, [](item_t& d) { d.unit = {}; }},
        {{{"attributes", json::object()}},
         [](item_t& d) { d.attributes["x"] = sdk::io_value(1); },
         [](item_t& d) { d.attributes.clear(); }},
        {{{"warn_enable", false}}, [](item_t& d) { d.warn_limits = limits(1.0, 2.0); }, {}},
        {{{"server", ""}, {"interval", 250}, {"discrete", true}, {"label", 7}, {"step", nullptr}},
         [](item_t& d) { d.step = sdk::io_value(1); },
         [](item_t& d) {
             d.io_source.clear();
             d.interval = std::chrono::milliseconds(250);
             d.flags.discrete = true;
             d.label = "7";
             d.step = {};
         }},
    };
    for (const auto& row : rows) {
        define(row.initial);
        auto expected = stored();
        if (row.expected) row.expected(expected);
        json data = row.change;
        if (!data.contains("alias")) data["alias"] = "a";
        const auto change = lumo::serialization::read_or_throw<kivoshell3::item::set_parameter>(data);
        marks = 0;
        std::error_code ec;
        manager.set_item(change.alias, change, ec);
        EXPECT_EQ(ec, row.error) << data.dump();
        EXPECT_EQ(stored(), expected) << data.dump();
        EXPECT_EQ(marks, row.error ? 0u : item_manager::items_dirty_bit) << data.dump();
    }
}

TEST_F(ItemManager, AConversionErrorLeavesTheDefinitionUntouched) {
    define([](item_t& d) { d.label = "old"; });
    const auto before = stored();
    const auto change = lumo::serialization::read_or_throw<kivoshell3::item::set_parameter>(
        json{{"alias", "a"}, {"label", "new"}, {"min", 0}, {"max", 1}, {"unit", 18446744073709551615ull}});
    std::error_code ec;
    EXPECT_THROW(manager.set_item("a", change, ec), std::out_of_range);
    EXPECT_EQ(stored(), before);
    EXPECT_EQ(marks, 0u);
}

TEST_F(ItemManager, SimulationDefinitions) {
    const sdk::plc_identifier id("v");
    simulation_settings lower_only;
    lower_only.lower = std::int64_t{1};
    lower_only.description = column_value(undefined_value{});
    std::error_code ec;
    manager.delete_simulations(id, ec);
    EXPECT_EQ(ec, make_error_code(item_error::simulation_variable_not_found));
    EXPECT_FALSE(get_simulation(*items, id, ec));
    EXPECT_EQ(ec, make_error_code(item_error::item_not_found));
    EXPECT_EQ(marks, 0u);

    manager.add_simulation(id, sdk::io_data_type::i32, simulation_t::function_t::sine, std::chrono::milliseconds(10),
                           lower_only, ec);
    ASSERT_FALSE(ec);
    auto stored_sim = *get_simulation(*items, id, ec);
    EXPECT_FALSE(stored_sim.limits);
    EXPECT_FALSE(stored_sim.description);
    manager.add_simulation(id, sdk::io_data_type::i32, simulation_t::function_t::sine, std::chrono::milliseconds(10),
                           lower_only, ec);
    EXPECT_EQ(ec, make_error_code(item_error::already_exists));

    simulation_change upper_only;
    upper_only.upper = std::int64_t{9};
    manager.change_simulation(id, upper_only, ec);
    EXPECT_FALSE(get_simulation(*items, id, ec)->limits);

    simulation_settings with_parameters;
    with_parameters.parameters = std::vector<simulation_t::parameter_value>{std::int64_t{3}};
    with_parameters.description = column_value(std::string("first"));
    manager.set_simulation(id, sdk::io_data_type::i32, simulation_t::function_t::sine, std::chrono::milliseconds(10),
                           with_parameters, ec);
    simulation_settings without_parameters;
    manager.set_simulation(id, sdk::io_data_type::u8, simulation_t::function_t::storage, std::chrono::milliseconds(20),
                           without_parameters, ec);
    stored_sim = *get_simulation(*items, id, ec);
    EXPECT_EQ(stored_sim.parameters, std::vector<simulation_t::parameter_value>{std::int64_t{3}});
    EXPECT_EQ(stored_sim.data_type, sdk::io_data_type::u8);
    EXPECT_EQ(stored_sim.description, "first");

    auto without_description = stored_sim;
    without_description.description.reset();
    manager.put_simulation(without_description);
    EXPECT_EQ(*get_simulation(*items, id, ec), without_description);

    manager.set_simulation(sdk::plc_identifier("w"), sdk::io_data_type::boolean, simulation_t::function_t::storage,
                           std::chrono::milliseconds(5), without_parameters, ec);
    EXPECT_FALSE(ec);
    EXPECT_TRUE(get_simulation(*items, sdk::plc_identifier("w"), ec));
    manager.delete_simulations(id, ec);
    EXPECT_FALSE(ec);
    EXPECT_NE(marks, 0u);
}

TEST(ItemErrors, MessagesOfBothCategories) {
    EXPECT_EQ(make_error_code(item_error::too_many_references).message(), "too many references");
    EXPECT_EQ(std::error_code(9, item_error_category()).message(), "(unknown error)");
    EXPECT_EQ(kivoshell3::make_error_code(kivoshell3::item_errc::simulation_item_already_exists).message(),
              "simulation item already exists");
    EXPECT_EQ(std::error_code(10, kivoshell3::item_api_error_category()).message(), "(unknown error)");
    EXPECT_STREQ(kivoshell3::item_api_error_category().name(), "lumo:kivo:api:item");
}

}  // namespace
}  // namespace lumo::kivo
