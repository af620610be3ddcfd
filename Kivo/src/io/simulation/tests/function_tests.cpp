// The values the simulation functions produce, step by step, as the variable update feeds each result back.

#include <set>

#include "simulation_fixture.hpp"

namespace sim_test {
namespace {

using F = simulation_t::function_t;
using B = v2::io_data_type;
using lumo::kivo::function_context;
using lumo::kivo::make_simulation_function;
using lumo::kivo::varFunction;
using bound = simulation_t::bound_value;
using arg = lumo::kivo::function_argument;

simulation_t spec(F kind, B::basic_types type, std::optional<std::pair<bound, bound>> limits = std::nullopt,
                  std::vector<arg> args = {}) {
    simulation_t d;
    d.function = kind;
    d.data_type = type;
    d.parameters = std::move(args);
    if (limits) d.limits = simulation_t::limits_t{limits->first, limits->second};
    return d;
}

std::pair<bound, bound> lim(std::int64_t lo, std::int64_t hi) { return {lo, hi}; }
std::pair<bound, bound> limd(double lo, double hi) { return {lo, hi}; }

class Functions : public SimulationTest {
protected:
    std::unique_ptr<varFunction> make(const simulation_t& d) {
        return make_simulation_function(d.function, d.data_type, d, function_context{nullptr, environment});
    }
    std::unique_ptr<varFunction> make(F kind, B::basic_types type, std::optional<std::pair<bound, bound>> limits = {},
                                      std::vector<arg> args = {}) {
        return make(spec(kind, type, limits, std::move(args)));
    }
};

struct step_case {
    const char* name;
    simulation_t definition;
    v2::io_value start;
    std::vector<v2::io_value> expected;
};

void expect_same(const v2::io_value& got, const v2::io_value& want, const std::string& where) {
    EXPECT_EQ(got.type().type, want.type().type) << where;
    EXPECT_TRUE(got == want) << where << ": got " << got.printable_string().c_str() << ", want "
                             << want.printable_string().c_str();
}

TEST_F(Functions, SequencesFollowTheFormulas) {
    using u8 = std::uint8_t;
    const std::vector<step_case> cases = {
        {"triangle u8 turns at the top",
         spec(F::triangle, B::u8, lim(0, 10), {std::int64_t{3}}),
         v2::io_value(u8{9}),
         {v2::io_value(u8{8}), v2::io_value(u8{5}), v2::io_value(u8{2}), v2::io_value(u8{1})}},
        {"triangle arrives exactly at the top",
         spec(F::triangle, B::u8, lim(0, 10), {std::int64_t{3}}),
         v2::io_value(u8{7}),
         {v2::io_value(u8{10}), v2::io_value(u8{7})}},
        {"triangle i8 spans more than i8",
         spec(F::triangle, B::i8, lim(-100, 100), {std::int64_t{10}}),
         v2::io_value(static_cast<signed char>(80)),
         {v2::io_value(static_cast<signed char>(90)), v2::io_value(static_cast<signed char>(100)),
          v2::io_value(static_cast<signed char>(90))}},
        {"triangle negative step starts downward",
         spec(F::triangle, B::i16, lim(0, 10), {std::int64_t{-2}}),
         v2::io_value(short{5}),
         {v2::io_value(short{3}), v2::io_value(short{1}), v2::io_value(short{1}), v2::io_value(short{3})}},
        {"triangle step far beyond the range",
         spec(F::triangle, B::i32, lim(0, 10), {std::int64_t{1000000023}}),
         v2::io_value(0),
         {v2::io_value(3)}},
        {"triangle u64 over the whole type",
         spec(F::triangle, B::u64, std::pair<bound, bound>{std::uint64_t{0}, UINT64_MAX}, {std::uint64_t{UINT64_MAX}}),
         v2::io_value(1ull),
         {v2::io_value(UINT64_MAX - 1), v2::io_value(1ull)}},
        {"triangle step 0 keeps",
         spec(F::triangle, B::i32, lim(0, 10), {std::int64_t{0}}),
         v2::io_value(4),
         {v2::io_value(4)}},
        {"triangle equal limits", spec(F::triangle, B::i32, lim(5, 5)), v2::io_value(9), {v2::io_value(5)}},
        {"triangle double",
         spec(F::triangle, B::double_, limd(0, 1), {0.75}),
         v2::io_value(0.5),
         {v2::io_value(0.75), v2::io_value(0.0), v2::io_value(0.75)}},
        {"saw wraps carrying the rest",
         spec(F::saw, B::i32, lim(0, 10), {std::int64_t{3}}),
         v2::io_value(7),
         {v2::io_value(0), v2::io_value(3), v2::io_value(6), v2::io_value(9), v2::io_value(2)}},
        {"saw upper counts as lower",
         spec(F::saw, B::i32, lim(0, 10), {std::int64_t{3}}),
         v2::io_value(10),
         {v2::io_value(3)}},
        {"saw below and above the limits",
         spec(F::saw, B::i32, lim(0, 10), {std::int64_t{3}}),
         v2::io_value(-4),
         {v2::io_value(0)}},
        {"saw falls and wraps",
         spec(F::saw, B::i16, lim(0, 10), {std::int64_t{-3}}),
         v2::io_value(short{1}),
         {v2::io_value(short{8}), v2::io_value(short{5}), v2::io_value(short{2}), v2::io_value(short{9})}},
        {"increment wraps",
         spec(F::increment, B::i32, lim(0, 10)),
         v2::io_value(8),
         {v2::io_value(9), v2::io_value(10), v2::io_value(0), v2::io_value(1)}},
        {"increment above upper", spec(F::increment, B::i32, lim(0, 10)), v2::io_value(15), {v2::io_value(10)}},
        {"increment below lower", spec(F::increment, B::i32, lim(0, 10)), v2::io_value(-3), {v2::io_value(0)}},
        {"decrement wraps",
         spec(F::decrement, B::i32, lim(0, 10)),
         v2::io_value(2),
         {v2::io_value(1), v2::io_value(0), v2::io_value(10), v2::io_value(9)}},
        {"increment double carries the rest",
         spec(F::increment, B::double_, limd(0, 10)),
         v2::io_value(9.5),
         {v2::io_value(0.5)}},
        {"decrement double carries the rest",
         spec(F::decrement, B::double_, limd(0, 10)),
         v2::io_value(0.5),
         {v2::io_value(9.5)}},
        {"increment u8 stays u8",
         spec(F::increment, B::u8, lim(250, 255)),
         v2::io_value(u8{253}),
         {v2::io_value(u8{254}), v2::io_value(u8{255}), v2::io_value(u8{250})}},
        {"increment without limits", spec(F::increment, B::i32), v2::io_value(0), {v2::io_value(0), v2::io_value(0)}},
        {"boolean sine toggles",
         spec(F::sine, B::boolean),
         v2::io_value(true),
         {v2::io_value(false), v2::io_value(true)}},
        {"boolean saw toggles", spec(F::saw, B::boolean), v2::io_value(false), {v2::io_value(true)}},
        {"monoflop keeps a true initial value once",
         spec(F::monoflop, B::boolean),
         v2::io_value(true),
         {v2::io_value(true), v2::io_value(false), v2::io_value(false)}},
        {"randomact without limits",
         spec(F::randomact, B::i32, std::nullopt, {std::int64_t{3}}),
         v2::io_value(0),
         {v2::io_value(0), v2::io_value(0)}},
        {"randomact lower above upper", spec(F::randomact, B::i32, lim(10, 5)), v2::io_value(7), {v2::io_value(5)}},
        {"randomact keeps a value of another type",
         spec(F::randomact, B::i32, lim(0, 10)),
         v2::io_value(),
         {v2::io_value()}},
        {"version", spec(F::version, B::string), v2::io_value(""), {v2::io_value("2.21.0 test build")}},
    };
    for (const auto& c : cases) {
        auto f = make(c.definition);
        ASSERT_TRUE(f) << c.name;
        v2::io_value current = c.start;
        for (std::size_t i = 0; i < c.expected.size(); ++i) {
            current = f->next_value(current);
            expect_same(current, c.expected[i], std::string(c.name) + " step " + std::to_string(i + 1));
        }
    }
}

TEST_F(Functions, SineAndCosineCurves) {
    auto sine = make(F::sine, B::double_, lim(0, 100));
    v2::io_value v;
    std::vector<double> points;
    for (int i = 1; i <= 721; ++i) {
        v = sine->next_value(v);
        points.push_back(v2::get_as<double>(v));
    }
    EXPECT_NEAR(points[0], 50.4363267749187, 1e-12);
    EXPECT_DOUBLE_EQ(points[179], 100);
    EXPECT_NEAR(points[359], 50, 1e-9);
    EXPECT_NEAR(points[539], 0, 1e-9);
    EXPECT_NEAR(points[720], points[0], 1e-9);  // the angle wrapped

    auto whole = make(F::sine, B::i32, lim(0, 100));
    std::vector<int> ints;
    for (int i = 1; i <= 540; ++i) ints.push_back(v2::get_as<int>(v = whole->next_value(v)));
    EXPECT_EQ(ints[0], 50);
    EXPECT_EQ(ints[179], 100);
    EXPECT_EQ(ints[359], 50);
    EXPECT_EQ(ints[539], 0);

    auto cosine = make(F::cosine, B::i32, lim(0, 100));
    std::vector<int> cs;
    for (int i = 1; i <= 720; ++i) cs.push_back(v2::get_as<int>(v = cosine->next_value(v)));
    EXPECT_EQ(cs[0], 99);
    EXPECT_EQ(cs[359], 0);
    EXPECT_EQ(cs[719], 100);

    // Offsets at the edges of u64 stay in range instead of overflowing the conversion.
    auto edge = make(spec(F::sine, B::u64, std::pair<bound, bound>{std::uint64_t{0}, UINT64_MAX}));
    for (int i = 0; i < 720; ++i) v = edge->next_value(v);
    EXPECT_EQ(v.type().type, B::u64);
}

TEST_F(Functions, RandomValuesStayWithinTheirBounds) {
    constexpr int draws = 10000;
    auto small = make(F::random, B::i8, lim(-128, 127));
    std::set<int> seen;
    v2::io_value v;
    for (int i = 0; i < draws; ++i) {
        v = small->next_value(v);
        ASSERT_EQ(v.type().type, B::i8);
        seen.insert(v2::get_as<int>(v));
    }
    EXPECT_TRUE(seen.count(-128) && seen.count(127));

    auto unit = make(F::random, B::double_, limd(1, 2));
    auto narrow = make(F::random, B::u16, lim(10, 12));
    auto huge = make(F::random, B::double_, limd(-1.7976931348623157e308, 1.7976931348623157e308));
    auto act = make(F::randomact, B::u16, lim(0, 1000), {std::int64_t{10}});
    auto act_wrap = make(F::randomact, B::u8, lim(0, 255), {std::int64_t{10}});
    auto act_f = make(F::randomact, B::float_, limd(0, 100), {5.0});
    bool above = false;
    v2::io_value a(static_cast<unsigned short>(100)), w(static_cast<unsigned char>(250)), fl(50.0f);
    for (int i = 0; i < draws; ++i) {
        const double d = v2::get_as<double>(unit->next_value({}));
        ASSERT_TRUE(d >= 1 && d <= 2) << d;
        const int n = v2::get_as<int>(narrow->next_value({}));
        ASSERT_TRUE(n >= 10 && n <= 12) << n;
        ASSERT_TRUE(std::isfinite(v2::get_as<double>(huge->next_value({}))));
        const int r = v2::get_as<int>(act->next_value(a));
        ASSERT_TRUE(r >= 100 && r <= 110) << r;  // unsigned deviation only raises the value
        const int wrapped = v2::get_as<int>(act_wrap->next_value(w));
        ASSERT_TRUE((wrapped >= 250 && wrapped <= 255) || wrapped <= 4) << wrapped;
        const float f = v2::get_as<float>(act_f->next_value(fl));
        ASSERT_TRUE(f >= 45 && f <= 55) << f;
        above = above || r > 105;
    }
    EXPECT_TRUE(above);
    auto fixed = make(F::random, B::i32, lim(4, 4));
    EXPECT_EQ(v2::get_as<int>(fixed->next_value({})), 4);

    // A write moves the set point of "randomact".
    act_f->on_value_written(v2::io_value(98.0f));
    for (int i = 0; i < 200; ++i) {
        const float f = v2::get_as<float>(act_f->next_value(fl));
        ASSERT_TRUE(f >= 93 && f <= 100) << f;
    }
}

TEST_F(Functions, MonoflopPulsesOnceAfterAWrite) {
    auto number = make(F::monoflop, B::i32);
    number->on_value_written(v2::io_value(1));
    EXPECT_EQ(v2::get_as<int>(number->next_value(v2::io_value(1))), 0);
    EXPECT_EQ(v2::get_as<int>(number->next_value(v2::io_value(0))), 0);
    number->on_value_written(v2::io_value(0));
    EXPECT_EQ(v2::get_as<int>(number->next_value(v2::io_value(0))), 0);

    auto text = make(F::monoflop, B::string);
    text->on_value_written(v2::io_value("go"));
    EXPECT_EQ(text->next_value(v2::io_value("go")), v2::io_value("0"));
    text->on_value_written(v2::io_value("0"));
    EXPECT_EQ(text->next_value(v2::io_value("0")), v2::io_value("0"));
}

struct fake_alarms : lumo::kivo::simulation_alarm_source {
    std::optional<alarm_facts> last_alarm() const override { return newest; }
    std::optional<alarm_facts> last_alarm_in_group(std::int32_t g) const override {
        return g == 3 ? std::optional<alarm_facts>{{1, 40}} : std::nullopt;
    }
    std::uint8_t highest_severity() const override { return high; }
    std::uint8_t highest_severity_in_group(std::int32_t) const override { return 0; }
    bool any_alarm() const override { return high > 0; }
    bool any_alarm_in_group(std::int32_t) const override { return false; }
    std::uint64_t count() const override { return 5; }
    std::uint64_t count_in_group(std::int32_t g) const override { return g * 10u; }
    std::uint64_t count_with_severity(std::uint8_t s) const override { return 100u + s; }
    std::uint64_t count_in_group_with_severity(std::int32_t g, std::uint8_t s) const override {
        return 1000u + g * 10u + s;
    }
    std::optional<alarm_facts> newest;
    std::uint8_t high = 0;
};

TEST_F(Functions, AlarmStatusFollowsTheAlarmManager) {
    // Before the alarms are prepared.
    EXPECT_EQ(make(F::alarmcount, B::string)->next_value({}), v2::io_value("0"));
    expect_same(make(F::alarmcount, B::i16)->next_value({}), v2::io_value(short{0}), "count i16");
    expect_same(make(F::alarmcount, B::boolean)->next_value({}), v2::io_value(false), "count bool");
    EXPECT_TRUE(make(F::alarmclass, B::u8)->next_value({}).empty());
    EXPECT_EQ(make(F::lastalarm, B::string)->next_value({}), v2::io_value("0"));

    auto alarms = std::make_shared<fake_alarms>();
    environment->publish_alarm_source(alarms);
    expect_same(make(F::alarmcount, B::u32)->next_value({}), v2::io_value(5u), "all");
    expect_same(make(F::alarmcount, B::u32, {}, {std::int64_t{3}})->next_value({}), v2::io_value(30u), "group");
    expect_same(make(F::alarmcount, B::u32, {}, {std::int64_t{3}, std::string("warning")})->next_value({}),
                v2::io_value(1031u), "group and severity");
    expect_same(make(F::alarmcount, B::u32, {}, {std::int64_t{0}, std::string("alarm")})->next_value({}),
                v2::io_value(102u), "severity");

    EXPECT_TRUE(make(F::alarmclass, B::u8)->next_value({}).empty());  // no alarm yet
    alarms->newest = {{2, 123456789012}};
    alarms->high = 1;
    expect_same(make(F::alarmclass, B::u8)->next_value({}), v2::io_value(2), "alarmclass is i32");
    expect_same(make(F::alarmclass, B::string, {}, {std::int64_t{3}})->next_value({}), v2::io_value("warning"),
                "alarmclass group");
    expect_same(make(F::alarmclass2, B::boolean)->next_value({}), v2::io_value(true), "any");
    expect_same(make(F::alarmclass2, B::string)->next_value({}), v2::io_value("1"), "any text");
    expect_same(make(F::alarmclasshigh, B::string)->next_value({}), v2::io_value("warning"), "high");
    expect_same(make(F::alarmclasshigh, B::string, {}, {std::int64_t{2}})->next_value({}), v2::io_value("info"),
                "high in a quiet group");
    expect_same(make(F::lastalarm, B::string)->next_value({}), v2::io_value("123456789012"), "last index");
    expect_same(make(F::lastalarm, B::boolean)->next_value({}), v2::io_value(true), "last exists");
    expect_same(make(F::lastalarm, B::u8)->next_value({}),
                v2::io_value(static_cast<unsigned char>(123456789012 & 0xff)), "low bits");
}

struct fake_source : lumo::kivo::simulation_source_state {
    v2::connectivity_state connectivity() const noexcept override { return state; }
    std::atomic<v2::connectivity_state> state{v2::connectivity_state::connected};
};
struct fake_sources : lumo::kivo::simulation_source_directory {
    std::shared_ptr<const lumo::kivo::simulation_source_state> find_source(std::string_view name) const override {
        return name == "plc" ? source : nullptr;
    }
    std::shared_ptr<fake_source> source;
};
struct fake_clients : lumo::kivo::simulation_client_list {
    std::size_t bound_clients() const override { return n; }
    std::size_t n = 0;
};

TEST_F(Functions, SystemStatusValues) {
    auto percent = make(F::data_store_free_space, B::double_, limd(-1.7976931348623157e308, 1.7976931348623157e308));
    EXPECT_EQ(v2::get_as<double>(percent->next_value({})), 100);
    environment->publish_data_store_free_space(0.25);
    EXPECT_EQ(v2::get_as<double>(percent->next_value({})), 25);

    auto ranged = make(F::data_store_free_space, B::i16, lim(-100, 100));
    for (const auto& [share, want] : std::vector<std::pair<double, int>>{{0.0, -100}, {0.5, 0}, {1.0, 100}}) {
        environment->publish_data_store_free_space(share);
        expect_same(ranged->next_value({}), v2::io_value(static_cast<short>(want)), "free space i16");
    }
    expect_same(make(F::data_store_free_space, B::u8, lim(0, 255))->next_value({}),
                v2::io_value(static_cast<unsigned char>(100)), "percent in u8");
    expect_same(make(F::data_store_free_space, B::u16)->next_value({}), v2::io_value(static_cast<unsigned short>(0)),
                "no limits");
    environment->publish_data_store_free_space(std::nan(""));
    EXPECT_NO_THROW(make(F::data_store_free_space, B::u64, lim(0, 10))->next_value({}));

    auto status = make(F::connectionstatus, B::string, {}, {std::string("plc")});
    auto flag = make(F::connectionstatus, B::boolean, {}, {std::string("plc")});
    EXPECT_TRUE(status->next_value({}).empty());  // no I/O server yet
    auto sources = std::make_shared<fake_sources>();
    environment->publish_source_directory(sources);
    EXPECT_TRUE(status->next_value({}).empty());  // not loaded
    sources->source = std::make_shared<fake_source>();
    EXPECT_EQ(status->next_value({}), v2::io_value("2"));
    EXPECT_EQ(flag->next_value({}), v2::io_value(true));
    sources->source->state = v2::connectivity_state::waiting_for_reconnect;
    EXPECT_EQ(status->next_value({}), v2::io_value("3"));
    EXPECT_EQ(flag->next_value({}), v2::io_value(false));
    expect_same(make(F::connectionstatus, B::i32, {}, {std::string("plc")})->next_value({}), v2::io_value(3), "i32");

    auto users = make(F::usercount, B::i16);
    expect_same(users->next_value({}), v2::io_value(0ull), "no client list");
    auto clients = std::make_shared<fake_clients>();
    environment->publish_client_list(clients);
    clients->n = 3;
    expect_same(users->next_value({}), v2::io_value(3ull), "user count is u64");
    expect_same(make(F::usercount, B::boolean)->next_value({}), v2::io_value(true), "users bool");

    const auto now = make(F::time, B::string)->next_value({});
    EXPECT_EQ(v2::get_as<v2::utility::string>(now).size(), 10u);
    const auto seconds = v2::get_as<std::int64_t>(make(F::time, B::i64)->next_value({}));
    expect_same(make(F::time, B::u8)->next_value({}), v2::io_value(static_cast<unsigned char>(seconds & 0xff)),
                "time low bits");
}

// --- item-following functions, with their variables in a source ---------------------------------------------------

class Following : public SimulationTest {
protected:
    std::int64_t value_of(const char* name) { return v2::get_as<std::int64_t>(read(id(name)).value()); }
};

simulation_t follower(const char* name, F kind, B::basic_types type, std::pair<bound, bound> limits,
                      std::vector<arg> args, v2::io_value initial, std::int64_t interval = 10) {
    auto d = definition(id(name), type, kind, interval, std::move(initial));
    d.limits = simulation_t::limits_t{limits.first, limits.second};
    d.parameters = std::move(args);
    return d;
}

TEST_F(Following, RampsMoveTowardTheirReference) {
    auto& s = make_server();
    add(definition(id("ref"), B::i32, F::storage, 0, v2::io_value(5)));
    add(follower("up", F::ramp, B::i32, lim(0, 20), {std::string("ref"), std::int64_t{2}}, v2::io_value(0)));
    add(follower("down", F::ramp, B::i32, lim(0, 20), {std::string("ref"), std::int64_t{2}}, v2::io_value(10)));
    add(definition(id("ref32"), B::u32, F::storage, 0, v2::io_value(5u)));
    add(follower("big", F::ramp, B::u32, lim(0, 20), {std::string("ref32"), std::int64_t{10}}, v2::io_value(0u)));
    add(follower("noiseless", F::randomramp, B::i32, lim(0, 20), {std::string("ref"), std::int64_t{2}},
                 v2::io_value(0)));
    add(follower("typed", F::ramp, B::double_, limd(0, 20), {std::string("ref"), 1.0}, v2::io_value(0.0)));
    add(follower("lost", F::ramp, B::i32, lim(0, 20), {std::string("nowhere"), std::int64_t{1}}, v2::io_value(3)));
    std::vector<std::int64_t> up, down;
    s.tick(0);
    for (int i = 0; i < 4; ++i) {
        up.push_back(value_of("up"));
        down.push_back(value_of("down"));
        s.tick(10);
    }
    EXPECT_EQ(up, (std::vector<std::int64_t>{2, 4, 5, 5}));
    EXPECT_EQ(down, (std::vector<std::int64_t>{8, 6, 5, 5}));
    EXPECT_EQ(value_of("big"), 5);
    EXPECT_EQ(value_of("noiseless"), 5);
    EXPECT_TRUE(read(id("typed")).value().empty());
    EXPECT_TRUE(read(id("lost")).value().empty());

    EXPECT_FALSE(write(id("ref"), v2::io_value(50)));
    for (int i = 0; i < 12; ++i) s.tick(10);
    EXPECT_EQ(value_of("up"), 20);

    // A target created later is found at the next update.
    add(definition(id("nowhere"), B::i32, F::storage, 0, v2::io_value(4)));
    s.tick(10);
    s.tick(10);
    EXPECT_EQ(value_of("lost"), 2);  // from the empty value, read as 0
}

TEST_F(Following, NoiseAndJitterStayInTheirBands) {
    auto& s = make_server();
    add(definition(id("ref"), B::u16, F::storage, 0, v2::io_value(static_cast<unsigned short>(100))));
    add(definition(id("base"), B::u32, F::storage, 0, v2::io_value(1000u)));
    add(follower("noisy", F::randomramp, B::u16, lim(0, 103), {std::string("ref"), std::int64_t{1}, std::int64_t{5}},
                 v2::io_value(static_cast<unsigned short>(100))));
    add(follower("jitter", F::randomact2, B::u32, lim(0, 2000), {std::string("base"), std::int64_t{5}},
                 v2::io_value(0u)));
    add(follower("walk", F::randomact2, B::i32, lim(-50, 50), {std::string("walk"), std::int64_t{3}}, v2::io_value(0)));
    s.tick(0);
    for (int i = 0; i < 500; ++i) {
        const auto n = value_of("noisy");
        ASSERT_TRUE(n >= 100 && n <= 103) << n;  // at or above the ramp, cut at the upper limit
        const auto j = value_of("jitter");
        ASSERT_TRUE(j >= 1000 && j <= 1005) << j;
        const auto w = value_of("walk");
        ASSERT_TRUE(w >= -50 && w <= 50) << w;
        s.tick(10);
    }
    // A written value is where the random ramp continues from.
    EXPECT_FALSE(write(id("noisy"), v2::io_value(7)));
    s.tick(10);
    const auto after = value_of("noisy");
    EXPECT_TRUE(after >= 8 && after <= 13) << after;
}

}  // namespace
}  // namespace sim_test
