// The simulation function families and the factory that builds them from a definition.

#include <lumo/kivo/simulation/functions.hpp>

#include <algorithm>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <random>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include <lumo/kivo/project_files/alarm_config.hpp>
#include <lumo/kivo/simulation/project_services.hpp>
#include <lumo/kivo/simulation/var_server.hpp>
#include <lumo/utils/serialization/context.hpp>
#include <lumo/utils/serialization/describe.hpp>

#include "function_support.hpp"

namespace lumo::kivo {

namespace v2 = iosdk::v2;
using v2::io_value;
using namespace simulation_detail;

using alarm_severity_t = versioned_config_storage<alarm_config_tag, 0>::type::alarm_t::severity_t;

// --- base and accessors -----------------------------------------------------------------------------------------

void varFunction::on_value_written(const io_value&) {}

int varFunction::advance(io_value& current) {
    io_value next = next_value(current);
    const int stored = simulation_detail::store_same_scalar(current, next);
    if (stored >= 0) return stored;
    if (next.type() == current.type() && next == current) return 0;
    current = std::move(next);
    return 1;
}
std::vector<function_argument> varFunction::arguments() const { return {}; }
io_value varFunction::minimum() const { return {}; }
io_value varFunction::maximum() const { return {}; }

std::int32_t simulation_function_kind_of(const varFunction* function) noexcept { return function ? function->kind : 0; }
std::vector<function_argument> simulation_function_arguments(const varFunction* function) {
    return function ? function->arguments() : std::vector<function_argument>{};
}
io_value simulation_function_minimum(const varFunction* function) {
    return function ? function->minimum() : io_value();
}
io_value simulation_function_maximum(const varFunction* function) {
    return function ? function->maximum() : io_value();
}

// --- random numbers ---------------------------------------------------------------------------------------------

std::uint64_t random_uint64() {
    thread_local std::mt19937_64 generator{std::random_device{}()};
    return generator();
}

std::uint64_t random_in_range(std::uint64_t a, std::uint64_t b) {
    if (a == b + 1) return random_uint64();
    return a + random_uint64() % (b - a + 1);
}

double random_real(double a, double b) {
    const double u = static_cast<double>(random_uint64()) * 0x1p-64;
    double v = (b - a) * u + a;
    // Limits of opposite sign near the extremes overflow the span; the weighted form does not.
    if (!std::isfinite(b - a)) v = a * (1 - u) + b * u;
    return std::clamp(v, std::min(a, b), std::max(a, b));
}

float random_real(float a, float b) {
    const float u = static_cast<float>(random_uint64()) * 0x1p-64f;
    float v = (b - a) * u + a;
    if (!std::isfinite(b - a)) v = a * (1 - u) + b * u;
    return std::clamp(v, std::min(a, b), std::max(a, b));
}

int fixed_sequence_rand() {
    thread_local std::minstd_rand generator{1};
    return static_cast<int>(generator());
}

namespace {

// A draw in the width of U from a to b inclusive (wrapping when a > b); the raw draw for the full span.
template <class U>
U random_in_width(U a, U b) {
    static_assert(std::is_unsigned_v<U>);
    const U span = static_cast<U>(b - a + 1);
    if (span == 0) return static_cast<U>(random_uint64());
    return static_cast<U>(a + static_cast<U>(random_uint64() % span));
}

// A draw around zero: -d to d for signed and floating types, 0 to d for unsigned ones.
template <class T>
T random_deviation(T d) {
    if constexpr (std::is_floating_point_v<T>) {
        return random_real(static_cast<T>(-d), d);
    } else if constexpr (std::is_signed_v<T>) {
        using U = unsigned_of<T>;
        return static_cast<T>(random_in_width<U>(static_cast<U>(U{0} - static_cast<U>(d)), static_cast<U>(d)));
    } else {
        return random_in_width<T>(0, d);
    }
}

bool one_in_four() { return fixed_sequence_rand() % 4 == 0; }

template <class T>
function_argument argument_of(T v) {
    if constexpr (std::is_floating_point_v<T>)
        return static_cast<double>(v);
    else if constexpr (std::is_same_v<T, std::uint64_t>)
        return static_cast<std::uint64_t>(v);
    else
        return static_cast<std::int64_t>(v);
}

// Marks the string instances of the families that serve twelve types.
struct text_type {};

std::string_view severity_word(std::uint8_t s) {
    switch (s) {
        case 0:
            return "info";
        case 1:
            return "warning";
        case 2:
            return "alarm";
        default:
            throw lumo::serialization::serialization_error(typeid(alarm_severity_t));
    }
}

// A count or an index as a value of T: integers keep the low bits, floating types take the nearest value.
template <class T, class N>
io_value number_as(N n) {
    if constexpr (std::is_same_v<T, text_type>)
        return io_value(std::string_view(std::to_string(n)));
    else if constexpr (std::is_same_v<T, bool>)
        return io_value(n != 0);
    else
        return make<T>(static_cast<T>(n));
}

// The variable a following function follows: the cached one while it lives, else a fresh lookup.
std::shared_ptr<varSimItem> follow(const std::string& target, std::weak_ptr<varSimItem>& cache, VarServer* owner) {
    if (auto live = cache.lock()) return live;
    if (owner == nullptr) return nullptr;
    auto found = owner->find_variable(v2::plc_identifier(v2::plc_identifier::part(std::string_view(target))));
    cache = found;
    return found;
}

// The reference's value as T, read under its lock; nothing when it is not a value of type T.
template <class T>
std::optional<T> reference_value(const std::shared_ptr<varSimItem>& ref) {
    std::lock_guard lock(ref->mutex());
    const io_value& v = ref->value();
    if (!holds_type<T>(v)) return std::nullopt;
    return content<T>(v);
}

// One step of a ramp from v toward r within [lower, upper], exact (no wrap-around in T's width).
template <class T>
T ramp_step(T v, T r, T lower, T upper, T step) {
    using W = wide_t<T>;
    const W V = v, R = r, L = lower, U = upper;
    // A negative step would move away from the reference and past the limits: its magnitude is used.
    const W S = step < 0 ? static_cast<W>(-static_cast<W>(step)) : static_cast<W>(step);
    if (V < L) return lower;
    if (V > U) return upper;
    if (V > R) {
        const W f = std::max(R, L);
        return static_cast<T>(V >= f + S ? V - S : f);
    }
    if (V < R) {
        const W f = std::min(R, U);
        return static_cast<T>(V <= f - S ? V + S : f);
    }
    return v;
}

// --- families: periodic -----------------------------------------------------------------------------------------

template <class T>
class limited_function : public varFunction {
public:
    limited_function(std::int32_t kind, T lo, T hi) : varFunction(kind), lower(lo), upper(hi) {}
    io_value minimum() const override { return make<T>(lower); }
    io_value maximum() const override { return make<T>(upper); }

protected:
    const T lower;
    const T upper;
};

class varFunctionBoolFlip : public varFunction {
public:
    using varFunction::varFunction;
    io_value next_value(const io_value& current) override { return io_value(!v2::get_as<bool>(current)); }
    io_value minimum() const override { return io_value(std::int32_t{0}); }
    io_value maximum() const override { return io_value(std::int32_t{1}); }
};

// Boolean instances that are not flips still report 0 and 1 as their range.
class bool_range_function : public varFunction {
public:
    using varFunction::varFunction;
    io_value minimum() const override { return io_value(std::int32_t{0}); }
    io_value maximum() const override { return io_value(std::int32_t{1}); }
};

template <class T, bool Cosine>
class varFunctionWave final : public limited_function<T> {
public:
    varFunctionWave(std::int32_t kind, T lo, T hi)
        : limited_function<T>(kind, lo, hi),
          offset((static_cast<double>(hi) + static_cast<double>(lo)) * 0.5),
          amplitude((static_cast<double>(hi) - static_cast<double>(lo)) * 0.5) {}

    io_value next_value(const io_value&) override { return make<T>(step()); }

    // The pass's usual case, a value of T, is compared and stored in place.
    int advance(io_value& current) override {
        auto* held = made_scalar<T>(current);
        if (held == nullptr) return varFunction::advance(current);
        const T next = step();
        if (*held == next) return 0;
        *held = next;
        return 1;
    }

private:
    T step() noexcept {
        angle += 0.008726646259971648;
        while (angle >= 6.283185307179586) angle -= 6.283185307179586;
        const double y = offset + amplitude * (Cosine ? std::cos(angle) : std::sin(angle));
        return truncate_to<T>(y);
    }

    const double offset;
    const double amplitude;
    double angle = 0;
};

template <class T>
using varFunctionSin = varFunctionWave<T, false>;
template <class T>
using varFunctionCos = varFunctionWave<T, true>;

// Triangle and saw walk the position p in [0, range]. Both are computed in closed form, so the cost does not
// grow with step / range: the triangle unfolds its span into a cycle of length 2 * range.
template <class T>
class varFunctionTriangle final : public limited_function<T> {
    using S = unsigned_of<T>;

public:
    varFunctionTriangle(std::int32_t kind, T lo, T hi, S step_magnitude, std::int32_t down)
        : limited_function<T>(kind, lo, hi),
          step(step_magnitude),
          descending(down),
          range(static_cast<S>(static_cast<S>(hi) - static_cast<S>(lo))) {}

    io_value next_value(const io_value& current) override {
        const T v = v2::get_as<T>(current);
        const T lower = this->lower, upper = this->upper;
        if (range == 0 || v < lower) return make<T>(lower);
        if (v > upper) return make<T>(upper);
        if (step == 0) return make<T>(v);
        if constexpr (is_integer_v<T>) {
            using W = unsigned __int128;
            const W r = range, cycle = 2 * r;
            const W p = static_cast<S>(static_cast<S>(v) - static_cast<S>(lower));
            W x = descending ? (p == 0 ? 0 : cycle - p) : p;
            x = (x + static_cast<W>(step) % cycle) % cycle;
            W q;
            if (x == 0) {
                q = 0;
                descending = 1;
            } else if (x <= r) {
                q = x;
                descending = 0;
            } else {
                q = cycle - x;
                descending = 1;
            }
            return make<T>(static_cast<T>(static_cast<S>(static_cast<S>(lower) + static_cast<S>(q))));
        } else {
            const double r = range, cycle = 2 * r;
            const double p = static_cast<double>(v) - static_cast<double>(lower);
            double x = descending ? (p == 0 ? 0 : cycle - p) : p;
            x = std::fmod(x + std::fmod(static_cast<double>(step), cycle), cycle);
            double q;
            if (x == 0) {
                q = 0;
                descending = 1;
            } else if (x <= r) {
                q = x;
                descending = 0;
            } else {
                q = cycle - x;
                descending = 1;
            }
            return make<T>(static_cast<T>(static_cast<double>(lower) + q));
        }
    }

    std::vector<function_argument> arguments() const override {
        if constexpr (std::is_floating_point_v<T>)
            return {argument_of<T>(step)};
        else if constexpr (std::is_same_v<T, std::uint64_t>)
            return {argument_of<std::uint64_t>(step)};
        else
            return {function_argument(static_cast<std::int64_t>(step))};
    }

private:
    const S step;
    std::int32_t descending;
    const S range;
};

template <class T>
class varFunctionSaw final : public limited_function<T> {
    using S = unsigned_of<T>;

public:
    varFunctionSaw(std::int32_t kind, T lo, T hi, T configured_step)
        : limited_function<T>(kind, lo, hi),
          step(configured_step),
          range(static_cast<S>(static_cast<S>(hi) - static_cast<S>(lo))) {}

    io_value next_value(const io_value& current) override {
        const T v = v2::get_as<T>(current);
        const T lower = this->lower, upper = this->upper;
        if (range == 0 || v < lower) return make<T>(lower);
        if (v > upper) return make<T>(upper);
        if (step == 0) return make<T>(v);
        // A rising saw wraps from upper to lower (upper counts as lower); a falling one, its mirror image, wraps
        // from lower to upper (lower counts as upper).
        const bool falling = step < 0;
        if constexpr (is_integer_v<T>) {
            using W = unsigned __int128;
            const W r = range;
            const W magnitude = falling ? static_cast<S>(S{0} - static_cast<S>(step)) : static_cast<S>(step);
            W p = static_cast<S>(static_cast<S>(v) - static_cast<S>(lower));
            if (falling) p = r - p;
            W q = (p % r + magnitude % r) % r;
            if (falling) q = r - q;
            return make<T>(static_cast<T>(static_cast<S>(static_cast<S>(lower) + static_cast<S>(q))));
        } else {
            const double r = range;
            const double magnitude = std::fabs(static_cast<double>(step));
            double p = static_cast<double>(v) - static_cast<double>(lower);
            if (falling) p = r - p;
            double q = std::fmod(std::fmod(p, r) + std::fmod(magnitude, r), r);
            if (falling) q = r - q;
            return make<T>(static_cast<T>(static_cast<double>(lower) + q));
        }
    }

    std::vector<function_argument> arguments() const override { return {argument_of<T>(step)}; }

private:
    const T step;
    const S range;
};

template <class T>
class varFunctionRamp final : public limited_function<T> {
public:
    varFunctionRamp(std::int32_t kind, T lo, T hi, T s, std::string t, VarServer* o)
        : limited_function<T>(kind, lo, hi), step(s), target(std::move(t)), owner(o) {}

    io_value next_value(const io_value& current) override {
        const auto ref = follow(target, target_item, owner);
        if (!ref) return {};
        const auto r = reference_value<T>(ref);
        if (!r) return {};
        return make<T>(ramp_step<T>(v2::get_as<T>(current), *r, this->lower, this->upper, step));
    }

    std::vector<function_argument> arguments() const override { return {target, argument_of<T>(step)}; }

private:
    const T step;
    const std::string target;
    std::weak_ptr<varSimItem> target_item;
    VarServer* const owner;
};

class varFunctionRampBool final : public bool_range_function {
public:
    varFunctionRampBool(std::int32_t kind, std::string t, VarServer* o)
        : bool_range_function(kind), target(std::move(t)), owner(o) {}

    io_value next_value(const io_value&) override {
        const auto ref = follow(target, target_item, owner);
        if (!ref) return {};
        const auto r = reference_value<bool>(ref);
        return r ? io_value(*r) : io_value();
    }
    std::vector<function_argument> arguments() const override { return {target}; }

private:
    const std::string target;
    std::weak_ptr<varSimItem> target_item;
    VarServer* const owner;
};

// --- families: counting and random ------------------------------------------------------------------------------

template <class T>
class varFunctionIncrement final : public limited_function<T> {
public:
    using limited_function<T>::limited_function;
    io_value next_value(const io_value& current) override {
        const T v = v2::get_as<T>(current);
        const T lower = this->lower, upper = this->upper;
        if (v < lower) return make<T>(lower);
        if (v > upper) return make<T>(upper);
        if (v == upper) return make<T>(lower);
        const T w = static_cast<T>(v + 1);
        if (w > upper) return make<T>(static_cast<T>(lower + (w - upper)));
        return make<T>(w);
    }
};

template <class T>
class varFunctionDecrement final : public limited_function<T> {
public:
    using limited_function<T>::limited_function;
    io_value next_value(const io_value& current) override {
        const T v = v2::get_as<T>(current);
        const T lower = this->lower, upper = this->upper;
        if (v < lower) return make<T>(lower);
        if (v > upper || v == lower) return make<T>(upper);
        const T w = static_cast<T>(v - 1);
        if (w < lower) return make<T>(static_cast<T>(upper - (lower - w)));
        return make<T>(w);
    }
};

template <class T>
class varFunctionRandom final : public limited_function<T> {
public:
    using limited_function<T>::limited_function;
    io_value next_value(const io_value&) override {
        const T lower = this->lower, upper = this->upper;
        if (lower == upper) return make<T>(upper);
        if constexpr (std::is_floating_point_v<T>) {
            return make<T>(random_real(lower, upper));
        } else {
            using U = unsigned_of<T>;
            return make<T>(static_cast<T>(random_in_width<U>(static_cast<U>(lower), static_cast<U>(upper))));
        }
    }
};

class varFunctionRandomBool final : public bool_range_function {
public:
    using bool_range_function::bool_range_function;
    io_value next_value(const io_value&) override { return io_value((random_uint64() & 1) != 0); }
};

template <class T>
class varFunctionRandomRamp final : public limited_function<T> {
public:
    varFunctionRandomRamp(std::int32_t kind, T lo, T hi, T s, T n, std::string t, VarServer* o)
        : limited_function<T>(kind, lo, hi), step(s), noise(n), target(std::move(t)), owner(o) {}

    io_value next_value(const io_value&) override {
        const auto ref = follow(target, target_item, owner);
        if (!ref) return {};
        const auto r = reference_value<T>(ref);
        if (!r) return {};
        if (position.empty()) position = make<T>(*r);
        const T h = random_deviation<T>(noise);
        const T m = ramp_step<T>(v2::get_as<T>(position), *r, this->lower, this->upper, step);
        position = make<T>(m);
        using W = wide_t<T>;
        const W sum = static_cast<W>(m) + static_cast<W>(h);
        if (sum < static_cast<W>(this->lower)) return make<T>(this->lower);
        if (sum > static_cast<W>(this->upper)) return make<T>(this->upper);
        return make<T>(static_cast<T>(sum));
    }

    void on_value_written(const io_value& written) override {
        const v2::io_data_type type = data_type_of<T>();
        if (written.converts_to(type))
            position = written.to_variant(type);
        else
            position = io_value();
    }

    std::vector<function_argument> arguments() const override {
        return {target, argument_of<T>(step), argument_of<T>(noise)};
    }

private:
    const T step;
    const T noise;
    io_value position;
    const std::string target;
    std::weak_ptr<varSimItem> target_item;
    VarServer* const owner;
};

class varFunctionRandomRampBool final : public bool_range_function {
public:
    varFunctionRandomRampBool(std::int32_t kind, std::string t, VarServer* o)
        : bool_range_function(kind), target(std::move(t)), owner(o) {}

    io_value next_value(const io_value&) override {
        const auto ref = follow(target, target_item, owner);
        if (!ref) return {};
        const auto r = reference_value<bool>(ref);
        if (!r) return {};
        return io_value(one_in_four() ? !*r : *r);
    }
    std::vector<function_argument> arguments() const override { return {target}; }

private:
    const std::string target;
    std::weak_ptr<varSimItem> target_item;
    VarServer* const owner;
};

template <class T>
class varFunctionMonoFlop final : public varFunction {
public:
    using varFunction::varFunction;

    void on_value_written(const io_value& written) override {
        if constexpr (std::is_same_v<T, text_type>) {
            const auto text = v2::get_as<v2::utility::string>(written);
            state = !text.empty() && text.view() != "0";
        } else {
            state = v2::get_as<bool>(written);
        }
    }

    io_value next_value(const io_value& current) override {
        if constexpr (std::is_same_v<T, text_type>) {
            auto text = v2::get_as<v2::utility::string>(current);
            if (state) {
                state = false;
                return io_value("0");
            }
            if (!text.empty() && text.view() != "0") state = true;
            return io_value(std::move(text));
        } else {
            if (state) {
                state = false;
                return make<T>(T{});
            }
            if (v2::get_as<bool>(current)) state = true;
            return current;
        }
    }

private:
    bool state = false;
};

// --- families: random actual values -----------------------------------------------------------------------------

template <class T>
T limit_sum(T sum, T lower, T upper) {
    if (!(sum >= lower)) sum = lower;
    if (sum > upper) sum = upper;
    return sum;
}

template <class T>
T add_in_width(T a, T b) {
    if constexpr (std::is_floating_point_v<T>) {
        return a + b;
    } else {
        using U = unsigned_of<T>;
        return static_cast<T>(static_cast<U>(static_cast<U>(a) + static_cast<U>(b)));
    }
}

template <class T>
class varFunctionRandomActValue final : public limited_function<T> {
public:
    varFunctionRandomActValue(std::int32_t kind, T lo, T hi, T d) : limited_function<T>(kind, lo, hi), deviation(d) {}

    void on_value_written(const io_value& written) override { set_point = written; }

    io_value next_value(const io_value& current) override {
        if (!holds_type<T>(current)) return current;
        if (set_point.type().type == v2::io_data_type::empty && !set_point.type().is_array()) set_point = current;
        const T sum = add_in_width<T>(v2::get_as<T>(set_point), random_deviation<T>(deviation));
        return make<T>(limit_sum<T>(sum, this->lower, this->upper));
    }

    std::vector<function_argument> arguments() const override { return {argument_of<T>(deviation)}; }

private:
    const T deviation;
    io_value set_point;
};

class varFunctionRandomActValueBool final : public bool_range_function {
public:
    using bool_range_function::bool_range_function;

    void on_value_written(const io_value& written) override { set_point = written; }

    io_value next_value(const io_value& current) override {
        if (!holds_type<bool>(current)) return current;
        if (set_point.type().type == v2::io_data_type::empty && !set_point.type().is_array()) set_point = current;
        const bool sp = v2::get_as<bool>(set_point);
        return io_value(one_in_four() ? !sp : sp);
    }

private:
    io_value set_point;
};

template <class T>
class varFunctionRandomActValue2 final : public limited_function<T> {
public:
    varFunctionRandomActValue2(std::int32_t kind, T lo, T hi, T d, std::string t, VarServer* o)
        : limited_function<T>(kind, lo, hi), deviation(d), target(std::move(t)), owner(o) {}

    io_value next_value(const io_value&) override {
        const auto ref = follow(target, target_item, owner);
        if (!ref) return {};
        const auto r = reference_value<T>(ref);
        if (!r) return {};
        const T sum = add_in_width<T>(*r, random_deviation<T>(deviation));
        return make<T>(limit_sum<T>(sum, this->lower, this->upper));
    }

    std::vector<function_argument> arguments() const override { return {target, argument_of<T>(deviation)}; }

private:
    const T deviation;
    const std::string target;
    std::weak_ptr<varSimItem> target_item;
    VarServer* const owner;
};

// On a boolean the random actual value of a followed item flips it one time in four, exactly as the random ramp does.
using varFunctionRandomActValue2Bool = varFunctionRandomRampBool;

// --- families: alarm status -------------------------------------------------------------------------------------

class project_function : public varFunction {
public:
    project_function(std::int32_t kind, std::shared_ptr<simulation_environment> p)
        : varFunction(kind), project(std::move(p)) {}

protected:
    std::shared_ptr<const simulation_alarm_source> alarms() const {
        return project ? project->alarm_source() : nullptr;
    }
    const std::shared_ptr<simulation_environment> project;
};

class grouped_function : public project_function {
public:
    grouped_function(std::int32_t kind, std::shared_ptr<simulation_environment> p, std::uint32_t g)
        : project_function(kind, std::move(p)), group(g) {}
    std::vector<function_argument> arguments() const override { return {static_cast<std::uint64_t>(group)}; }

protected:
    std::int32_t group_number() const noexcept { return static_cast<std::int32_t>(group); }
    const std::uint32_t group;
};

template <class T>
class varFunctionAlarmClass final : public grouped_function {
public:
    using grouped_function::grouped_function;
    io_value next_value(const io_value&) override {
        const auto manager = alarms();
        if (!manager) return {};
        const auto alarm = group != 0 ? manager->last_alarm_in_group(group_number()) : manager->last_alarm();
        if (!alarm) return {};
        if constexpr (std::is_same_v<T, text_type>)
            return io_value(severity_word(alarm->severity));
        else if constexpr (std::is_same_v<T, bool>)
            return io_value(alarm->severity != 0);
        else
            return io_value(static_cast<std::int32_t>(alarm->severity));
    }
};

template <class T>
class varFunctionAlarmClass2 final : public grouped_function {
public:
    using grouped_function::grouped_function;
    io_value next_value(const io_value&) override {
        const auto manager = alarms();
        if (!manager) return {};
        const bool any = group != 0 ? manager->any_alarm_in_group(group_number()) : manager->any_alarm();
        if constexpr (std::is_same_v<T, text_type>)
            return io_value(any ? "1" : "0");
        else
            return number_as<T>(any ? 1 : 0);
    }
};

template <class T>
class varFunctionAlarmClassHigh final : public grouped_function {
public:
    using grouped_function::grouped_function;
    io_value next_value(const io_value&) override {
        const auto manager = alarms();
        if (!manager) return {};
        const std::uint8_t s =
            group != 0 ? manager->highest_severity_in_group(group_number()) : manager->highest_severity();
        if constexpr (std::is_same_v<T, text_type>)
            return io_value(severity_word(s));
        else
            return number_as<T>(s);
    }
};

template <class T>
class varFunctionAlarmCount final : public grouped_function {
public:
    varFunctionAlarmCount(std::int32_t kind, std::shared_ptr<simulation_environment> p, std::uint32_t g, std::uint8_t s,
                          bool has)
        : grouped_function(kind, std::move(p), g), severity(s), has_severity(has) {}

    io_value next_value(const io_value&) override {
        const auto manager = alarms();
        std::uint64_t n = 0;
        if (manager) {
            if (group != 0 && has_severity)
                n = manager->count_in_group_with_severity(group_number(), severity);
            else if (group != 0)
                n = manager->count_in_group(group_number());
            else if (has_severity)
                n = manager->count_with_severity(severity);
            else
                n = manager->count();
        }
        return number_as<T>(n);
    }

private:
    const std::uint8_t severity;
    const bool has_severity;
};

template <class T>
class varFunctionLastAlarm final : public project_function {
public:
    using project_function::project_function;
    io_value next_value(const io_value&) override {
        const auto manager = alarms();
        const auto alarm = manager ? manager->last_alarm() : std::nullopt;
        if (!alarm) return number_as<T>(0);
        if constexpr (std::is_same_v<T, text_type>)
            return number_as<T>(static_cast<std::uint64_t>(alarm->alarm_index));
        else if constexpr (std::is_same_v<T, bool>)
            return io_value(true);
        else
            return number_as<T>(alarm->alarm_index);
    }
};

// --- families: system status ------------------------------------------------------------------------------------

template <class T>
class varFunctionDataStoreFreeSpace final : public limited_function<T> {
public:
    varFunctionDataStoreFreeSpace(std::int32_t kind, T lo, T hi, std::shared_ptr<simulation_environment> p)
        : limited_function<T>(kind, lo, hi), project(std::move(p)) {}

    io_value next_value(const io_value&) override {
        const double f = project ? project->data_store_free_space() : 1.0;
        const T lower = this->lower, upper = this->upper;
        if constexpr (std::is_same_v<T, float>) {
            const float span = upper - lower;
            return make<T>(static_cast<float>(static_cast<double>(span) * f) + lower);
        } else if constexpr (std::is_same_v<T, double>) {
            return make<T>(lower + (upper - lower) * f);
        } else {
            using U = unsigned_of<T>;
            const U span = static_cast<U>(static_cast<U>(upper) - static_cast<U>(lower));
            const U part = truncate_to<U>(static_cast<double>(span) * f);
            return make<T>(static_cast<T>(static_cast<U>(static_cast<U>(lower) + part)));
        }
    }

private:
    const std::shared_ptr<simulation_environment> project;
};

template <class T>
class varFunctionConnectionStatus final : public project_function {
public:
    varFunctionConnectionStatus(std::int32_t kind, std::shared_ptr<simulation_environment> p, std::string name)
        : project_function(kind, std::move(p)), connection(std::move(name)) {}

    io_value next_value(const io_value&) override {
        auto live = source.lock();
        if (!live) {
            const auto sources = project ? project->source_directory() : nullptr;
            if (!sources) return {};
            live = sources->find_source(connection);
            if (!live) return {};
            source = live;
        }
        const auto n = static_cast<std::uint32_t>(live->connectivity());
        if constexpr (std::is_same_v<T, bool>)
            return io_value(n == 2);
        else
            return number_as<T>(n);
    }
    std::vector<function_argument> arguments() const override { return {connection}; }

private:
    const std::string connection;
    std::weak_ptr<const simulation_source_state> source;
};

template <class T>
class varFunctionUserCount final : public project_function {
public:
    using project_function::project_function;
    io_value next_value(const io_value&) override {
        const auto clients = project ? project->client_list() : nullptr;
        const std::uint64_t n = clients ? clients->bound_clients() : 0;
        if constexpr (std::is_same_v<T, text_type> || std::is_same_v<T, bool>)
            return number_as<T>(n);
        else
            return make<std::uint64_t>(n);
    }
};

template <class T>
class varFunctionSystime final : public varFunction {
public:
    using varFunction::varFunction;
    io_value next_value(const io_value&) override {
        const std::int64_t t =
            std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()).time_since_epoch().count();
        return number_as<T>(t);
    }
};

class varFunctionKivo final : public varFunction {
public:
    varFunctionKivo(std::int32_t kind, std::string description) : varFunction(kind), text(std::move(description)) {}
    io_value next_value(const io_value&) override { return io_value(std::string_view(text)); }

private:
    const std::string text;
};

// --- factory ----------------------------------------------------------------------------------------------------

io_value to_io(const function_argument& a) {
    return std::visit(
        [](const auto& v) -> io_value {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, std::string>)
                return io_value(std::string_view(v));
            else
                return make<V>(v);
        },
        a);
}

io_value to_io(const simulation_t::bound_value& b) {
    return std::visit([](const auto& v) -> io_value { return make<std::decay_t<decltype(v)>>(v); }, b);
}

// A limit or numeric argument read as T: narrow integer types through a signed 64-bit read limited to their
// range, floating types limited to their finite extremes.
template <class T>
T read_as(const io_value& v) {
    if constexpr (std::is_same_v<T, bool>) {
        return v2::get_as<bool>(v);
    } else if constexpr (std::is_same_v<T, std::uint64_t>) {
        return v2::get_as<std::uint64_t>(v);
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
        return v2::get_as<std::int64_t>(v);
    } else if constexpr (is_integer_v<T>) {
        const std::int64_t x = v2::get_as<std::int64_t>(v);
        return static_cast<T>(
            std::clamp<std::int64_t>(x, std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
    } else if constexpr (std::is_same_v<T, float>) {
        const double d = v2::get_as<double>(v);
        return static_cast<float>(std::isnan(d) ? d : std::clamp(d, -3.4028234663852886e38, 3.4028234663852886e38));
    } else {
        const double d = v2::get_as<double>(v);
        return std::isnan(d) ? d : std::clamp(d, -DBL_MAX, DBL_MAX);
    }
}

// The serving sets of the families.
enum serves : unsigned { boolean = 1, numeric = 2, text = 4, bool_numeric = 3, all = 7 };

template <class Make>
std::unique_ptr<varFunction> with_type(v2::io_data_type::basic_types type, unsigned set, Make&& make) {
    using B = v2::io_data_type;
    const bool b = (set & boolean) != 0, n = (set & numeric) != 0, s = (set & text) != 0;
    switch (type) {
        case B::boolean:
            return b ? make.template operator()<bool>() : nullptr;
        case B::u8:
            return n ? make.template operator()<std::uint8_t>() : nullptr;
        case B::u16:
            return n ? make.template operator()<std::uint16_t>() : nullptr;
        case B::u32:
            return n ? make.template operator()<std::uint32_t>() : nullptr;
        case B::u64:
            return n ? make.template operator()<std::uint64_t>() : nullptr;
        case B::i8:
            return n ? make.template operator()<std::int8_t>() : nullptr;
        case B::i16:
            return n ? make.template operator()<std::int16_t>() : nullptr;
        case B::i32:
            return n ? make.template operator()<std::int32_t>() : nullptr;
        case B::i64:
            return n ? make.template operator()<std::int64_t>() : nullptr;
        case B::float_:
            return n ? make.template operator()<float>() : nullptr;
        case B::double_:
            return n ? make.template operator()<double>() : nullptr;
        case B::string:
            return s ? make.template operator()<text_type>() : nullptr;
        default:
            return nullptr;
    }
}

[[noreturn]] void bad_count(std::string_view kind) {
    throw std::invalid_argument(fmt::format("Invalid number of arguments for {} simulation function", kind));
}

template <class T>
constexpr bool is_numeric_v = is_integer_v<T> || std::is_floating_point_v<T>;

}  // namespace

std::unique_ptr<varFunction> make_simulation_function(simulation_t::function_t kind, v2::io_data_type::basic_types type,
                                                      const simulation_t& definition, const function_context& context) {
    using F = simulation_t::function_t;
    const auto& args = definition.parameters;
    const auto arg = [&](std::size_t i) { return i < args.size() ? to_io(args[i]) : io_value(); };
    const std::int32_t k = static_cast<std::int32_t>(kind);
    VarServer* const owner = context.owner;
    const auto& project = context.project;
    const auto limits = [&] {
        if (!definition.limits) return std::pair<io_value, io_value>{};
        return std::pair<io_value, io_value>{to_io(definition.limits->lower), to_io(definition.limits->upper)};
    };

    switch (kind) {
        case F::increment:
        case F::decrement:
        case F::random:
        case F::sine:
        case F::cosine: {
            const auto bounds = limits();
            const io_value &lo = bounds.first, &hi = bounds.second;
            return with_type(type, bool_numeric, [&]<class T>() -> std::unique_ptr<varFunction> {
                if constexpr (std::is_same_v<T, bool>) {
                    (void)read_as<bool>(lo), (void)read_as<bool>(hi);
                    if (kind == F::random) return std::make_unique<varFunctionRandomBool>(k);
                    return std::make_unique<varFunctionBoolFlip>(k);
                } else if constexpr (is_numeric_v<T>) {
                    const T l = read_as<T>(lo), h = read_as<T>(hi);
                    switch (kind) {
                        case F::increment:
                            return std::make_unique<varFunctionIncrement<T>>(k, l, h);
                        case F::decrement:
                            return std::make_unique<varFunctionDecrement<T>>(k, l, h);
                        case F::random:
                            return std::make_unique<varFunctionRandom<T>>(k, l, h);
                        case F::sine:
                            return std::make_unique<varFunctionSin<T>>(k, l, h);
                        default:
                            return std::make_unique<varFunctionCos<T>>(k, l, h);
                    }
                } else {
                    return nullptr;
                }
            });
        }
        case F::triangle:
        case F::saw: {
            const std::string_view name = kind == F::triangle ? "triangle" : "saw";
            if (args.size() >= 2) bad_count(name);
            const io_value step = args.empty() ? io_value(std::int32_t{1}) : arg(0);
            const auto bounds = limits();
            const io_value &lo = bounds.first, &hi = bounds.second;
            return with_type(type, bool_numeric, [&]<class T>() -> std::unique_ptr<varFunction> {
                if constexpr (std::is_same_v<T, bool>) {
                    (void)read_as<bool>(lo), (void)read_as<bool>(hi), (void)read_as<bool>(step);
                    return std::make_unique<varFunctionBoolFlip>(k);
                } else if constexpr (is_numeric_v<T>) {
                    const T l = read_as<T>(lo), h = read_as<T>(hi), s = read_as<T>(step);
                    if (kind == F::saw) return std::make_unique<varFunctionSaw<T>>(k, l, h, s);
                    if constexpr (is_integer_v<T>) {
                        using U = unsigned_of<T>;
                        const bool negative = s < 0;
                        const U magnitude = negative ? static_cast<U>(U{0} - static_cast<U>(s)) : static_cast<U>(s);
                        return std::make_unique<varFunctionTriangle<T>>(k, l, h, magnitude, negative ? 1 : 0);
                    } else {
                        return std::make_unique<varFunctionTriangle<T>>(k, l, h, std::fabs(s), s < 0 ? 1 : 0);
                    }
                } else {
                    return nullptr;
                }
            });
        }
        case F::time:
            return with_type(type, all, [&]<class T>() -> std::unique_ptr<varFunction> {
                return std::make_unique<varFunctionSystime<T>>(k);
            });
        case F::lastalarm:
            return with_type(type, all, [&]<class T>() -> std::unique_ptr<varFunction> {
                return std::make_unique<varFunctionLastAlarm<T>>(k, project);
            });
        case F::usercount:
            return with_type(type, all, [&]<class T>() -> std::unique_ptr<varFunction> {
                return std::make_unique<varFunctionUserCount<T>>(k, project);
            });
        case F::monoflop:
            return with_type(type, all, [&]<class T>() -> std::unique_ptr<varFunction> {
                return std::make_unique<varFunctionMonoFlop<T>>(k);
            });
        case F::alarmcount: {
            const std::uint32_t group = args.empty() ? 0 : v2::get_as<std::uint32_t>(arg(0));
            std::uint8_t severity = 0;
            bool has_severity = false;
            if (args.size() >= 2) {
                const auto* word = std::get_if<std::string>(&args[1]);
                if (word == nullptr)
                    throw std::invalid_argument(
                        "Second argument for alarmcount simulation function must be a valid alarm severity (info, "
                        "warning, alarm).");
                severity = parse_alarm_severity(*word);
                has_severity = true;
            }
            if (args.size() >= 3) bad_count("alarmcount");
            return with_type(type, all, [&]<class T>() -> std::unique_ptr<varFunction> {
                return std::make_unique<varFunctionAlarmCount<T>>(k, project, group, severity, has_severity);
            });
        }
        case F::alarmclass:
        case F::alarmclasshigh:
        case F::alarmclass2: {
            const std::uint32_t group = args.empty() ? 0 : v2::get_as<std::uint32_t>(arg(0));
            if (args.size() >= 2) bad_count(simulation_function_name(kind));
            return with_type(type, all, [&]<class T>() -> std::unique_ptr<varFunction> {
                if (kind == F::alarmclass) return std::make_unique<varFunctionAlarmClass<T>>(k, project, group);
                if (kind == F::alarmclasshigh) return std::make_unique<varFunctionAlarmClassHigh<T>>(k, project, group);
                return std::make_unique<varFunctionAlarmClass2<T>>(k, project, group);
            });
        }
        case F::version:
            if (type != v2::io_data_type::string) return nullptr;
            return std::make_unique<varFunctionKivo>(k, project ? project->build_description() : std::string());
        case F::randomact: {
            if (args.size() >= 2) bad_count("randomact");
            const io_value deviation = args.empty() ? io_value(std::int32_t{1}) : arg(0);
            const auto bounds = limits();
            const io_value &lo = bounds.first, &hi = bounds.second;
            return with_type(type, bool_numeric, [&]<class T>() -> std::unique_ptr<varFunction> {
                if constexpr (std::is_same_v<T, bool>) {
                    (void)read_as<bool>(lo), (void)read_as<bool>(hi), (void)read_as<bool>(deviation);
                    return std::make_unique<varFunctionRandomActValueBool>(k);
                } else if constexpr (is_numeric_v<T>) {
                    return std::make_unique<varFunctionRandomActValue<T>>(k, read_as<T>(lo), read_as<T>(hi),
                                                                          read_as<T>(deviation));
                } else {
                    return nullptr;
                }
            });
        }
        case F::ramp:
        case F::randomramp:
        case F::randomact2: {
            const std::size_t most = kind == F::randomramp ? 3 : 2;
            if (args.empty() || args.size() > most) bad_count(simulation_function_name(kind));
            std::string target = function_argument_to_string(args[0]);
            const io_value second = arg(1), third = arg(2);
            const auto bounds = limits();
            const io_value &lo = bounds.first, &hi = bounds.second;
            return with_type(type, bool_numeric, [&]<class T>() -> std::unique_ptr<varFunction> {
                if constexpr (std::is_same_v<T, bool>) {
                    (void)read_as<bool>(lo), (void)read_as<bool>(hi), (void)read_as<bool>(second);
                    if (kind == F::randomramp) (void)read_as<bool>(third);
                    if (kind == F::ramp) return std::make_unique<varFunctionRampBool>(k, std::move(target), owner);
                    if (kind == F::randomramp)
                        return std::make_unique<varFunctionRandomRampBool>(k, std::move(target), owner);
                    return std::make_unique<varFunctionRandomActValue2Bool>(k, std::move(target), owner);
                } else if constexpr (is_numeric_v<T>) {
                    const T l = read_as<T>(lo), h = read_as<T>(hi), s = read_as<T>(second);
                    if (kind == F::ramp)
                        return std::make_unique<varFunctionRamp<T>>(k, l, h, s, std::move(target), owner);
                    if (kind == F::randomramp)
                        return std::make_unique<varFunctionRandomRamp<T>>(k, l, h, s, read_as<T>(third),
                                                                          std::move(target), owner);
                    return std::make_unique<varFunctionRandomActValue2<T>>(k, l, h, s, std::move(target), owner);
                } else {
                    return nullptr;
                }
            });
        }
        case F::data_store_free_space: {
            const auto bounds = limits();
            const io_value &lo = bounds.first, &hi = bounds.second;
            return with_type(type, numeric, [&]<class T>() -> std::unique_ptr<varFunction> {
                if constexpr (is_numeric_v<T>) {
                    T l = read_as<T>(lo), h = read_as<T>(hi);
                    if (l == std::numeric_limits<T>::lowest()) l = 0;
                    if (h == std::numeric_limits<T>::max()) h = 100;
                    return std::make_unique<varFunctionDataStoreFreeSpace<T>>(k, l, h, project);
                } else {
                    return nullptr;
                }
            });
        }
        case F::connectionstatus: {
            if (args.size() != 1) bad_count("connectionstatus");
            const auto name = v2::get_as<v2::utility::string>(arg(0));
            return with_type(type, all, [&]<class T>() -> std::unique_ptr<varFunction> {
                return std::make_unique<varFunctionConnectionStatus<T>>(k, project, std::string(name.view()));
            });
        }
        default:
            return nullptr;
    }
}

// --- names ------------------------------------------------------------------------------------------------------

std::string_view simulation_function_name(simulation_t::function_t kind) {
    for (const auto& row : lumo::serialization::enum_description_of<simulation_t::function_t>.rows)
        if (row.value == kind) return row.name;
    throw lumo::serialization::serialization_error(typeid(simulation_t::function_t));
}

std::string_view basic_type_name(v2::io_data_type::basic_types type) {
    static constexpr std::string_view names[] = {"empty", "boolean", "u8",     "u16",    "u32",
                                                 "u64",   "i8",      "i16",    "i32",    "i64",
                                                 "float", "double",  "string", "object", "variant"};
    if (static_cast<std::uint32_t>(type) < std::size(names)) return names[type];
    throw lumo::serialization::serialization_error(typeid(v2::io_data_type::basic_types));
}

std::optional<std::uint8_t> lookup_alarm_severity(std::string_view text) noexcept {
    if (text == "info") return 0;
    if (text == "warning") return 1;
    if (text == "alarm") return 2;
    return std::nullopt;
}

std::uint8_t parse_alarm_severity(std::string_view text) {
    if (const auto s = lookup_alarm_severity(text)) return *s;
    throw lumo::serialization::deserialization_error(typeid(alarm_severity_t));
}

std::string function_argument_to_string(const function_argument& argument) {
    return std::visit(
        [](const auto& v) -> std::string {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, bool>)
                return v ? "1" : "0";
            else if constexpr (std::is_same_v<V, double>)
                return fmt::format("{:f}", v);
            else if constexpr (std::is_same_v<V, std::string>)
                return v;
            else
                return std::to_string(v);
        },
        argument);
}

// --- arguments as text ------------------------------------------------------------------------------------------

namespace {

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// "e", an optional "-", one or more digits, and nothing after.
bool is_exponent(std::string_view s) noexcept {
    if (s.empty() || s[0] != 'e') return false;
    std::size_t i = 1;
    if (i < s.size() && s[i] == '-') ++i;
    if (i == s.size()) return false;
    for (; i < s.size(); ++i)
        if (!is_digit(s[i])) return false;
    return true;
}

function_argument parse_piece(std::string_view piece) {
    const bool negative = piece.front() == '-';
    const std::string_view body = negative ? piece.substr(1) : piece;
    if (body.empty()) return std::string(piece);
    std::size_t lead = 0;
    while (lead < body.size() && is_digit(body[lead])) ++lead;
    const bool integer = (lead == body.size()) || is_exponent(body.substr(lead));
    bool real = false;
    if (!integer && body[lead] == '.' && lead + 1 < body.size()) {
        std::size_t j = lead + 1;
        while (j < body.size() && is_digit(body[j])) ++j;
        real = j == body.size() || is_exponent(body.substr(j));
    }
    if (integer) {
        // The leading digits only: an exponent is ignored; overflow gives 0.
        unsigned __int128 magnitude = 0;
        for (std::size_t i = 0; i < lead && magnitude <= UINT64_MAX; ++i) magnitude = magnitude * 10 + (body[i] - '0');
        if (negative) {
            if (magnitude > static_cast<unsigned __int128>(INT64_MAX) + 1) return std::int64_t{0};
            return static_cast<std::int64_t>(-static_cast<__int128>(magnitude));
        }
        if (magnitude > UINT64_MAX) return std::uint64_t{0};
        return static_cast<std::uint64_t>(magnitude);
    }
    if (real) {
        const std::string text(piece);
        try {
            return std::stod(text);
        } catch (const std::out_of_range&) {
            throw std::out_of_range("stod argument out of range");
        } catch (const std::invalid_argument&) {
            throw std::invalid_argument("invalid stod argument");
        }
    }
    return std::string(piece);
}

}  // namespace

std::vector<function_argument> parse_simulation_arguments(std::string_view text) {
    std::vector<function_argument> out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        const std::string_view piece =
            text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        if (!piece.empty()) out.push_back(parse_piece(piece));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return out;
}

}  // namespace lumo::kivo
