#include <cmath>
#include <vector>

#include "conv_test_util.hpp"

using namespace conv_test;
using sdk::io_value;
using sdk::utility::array;
using sdk::utility::string;

namespace {

template <class... E>
struct type_list {};

using every_target =
    type_list<bool, char, signed char, unsigned char, short, unsigned short, int, unsigned int, sdk::io_long,
              sdk::io_ulong, long long, unsigned long long, float, double, long double, string, io_value>;

template <class... E, class F>
void for_each_target(type_list<E...>, F&& f) {
    (f.template operator()<E>(), ...);
}

template <class T>
io_value array_of(std::initializer_list<T> elements) {
    return io_value(array<T>(elements));
}

io_value strings(std::initializer_list<const char*> texts) {
    array<string> a(texts.size());
    std::size_t i = 0;
    for (const char* t : texts) a[i++] = string(t);
    return io_value(std::move(a));
}

io_value values(std::initializer_list<io_value> elements) { return io_value(array<io_value>(elements)); }

io_value objects(std::size_t n) {
    array<sdk::io_object> a(n);
    return io_value(std::move(a));
}

template <class E>
void expect_failure(const io_value& source, int code) {
    auto const r = convert<array<E>>(source);
    EXPECT_EQ(r.code, code);
    EXPECT_EQ(r.value.size(), 0u);
    EXPECT_EQ(r.value.data(), nullptr) << "a failure hands back no block";
}

template <class E>
std::vector<long double> numbers(const io_value& source, int* code = nullptr) {
    auto const r = convert<array<E>>(source);
    if (code) *code = r.code;
    std::vector<long double> out;
    for (const auto& e : r.value) {
        if constexpr (std::is_same_v<E, sdk::io_long>)
            out.push_back(static_cast<std::int32_t>(e));
        else if constexpr (std::is_same_v<E, sdk::io_ulong>)
            out.push_back(static_cast<std::uint32_t>(e));
        else
            out.push_back(static_cast<long double>(e));
    }
    return out;
}

using L = std::vector<long double>;

}  // namespace

TEST(ArrayConversion, SingleValuesAreNeverArraysAndEmptyArraysAlwaysConvert) {
    const std::vector<io_value> singles = {io_value(), io_value(5), io_value("AB"), io_value(true),
                                           io_value(sdk::io_object())};
    for_each_target(every_target{}, [&]<class E>() {
        SCOPED_TRACE(typeid(E).name());
        for (const auto& v : singles) expect_failure<E>(v, incompatible);
        for (const io_value& empty : {io_value(array<bool>()), objects(0), io_value(array<string>()), values({})}) {
            auto const r = convert<array<E>>(empty);
            EXPECT_EQ(r.code, ok);
            EXPECT_EQ(r.value.size(), 0u);
        }
    });
}

TEST(ArrayConversion, AllOrNothing) {
    // The first failing element decides the code; nothing of the partial result survives.
    expect_failure<unsigned char>(array_of<int>({1, 300, -1}), too_large);
    expect_failure<int>(values({io_value(5), io_value("6"), io_value(true)}), too_large);
    expect_failure<int>(values({io_value(5), io_value("x"), io_value(true)}), incompatible);
    expect_failure<long long>(objects(2), incompatible);
    expect_failure<unsigned char>(array_of<bool>({false}), too_large);
    expect_failure<unsigned int>(array_of<int>({-1}), too_large);
    expect_failure<int>(array_of<unsigned int>({2147483648u}), too_large);
    expect_failure<long long>(array_of<unsigned long long>({9223372036854775808ull}), too_large);
    expect_failure<unsigned short>(array_of<char>({static_cast<char>(-1)}), too_large);
    expect_failure<int>(array_of<double>({2.5}), too_large);
    expect_failure<int>(array_of<double>({std::nan("")}), too_large);
    expect_failure<int>(array_of<double>({3e9}), too_large);
    expect_failure<long long>(array_of<double>({9007199254740992.0}), too_large);
    expect_failure<unsigned char>(array_of<double>({-1.0}), too_large);
    expect_failure<int>(array_of<float>({16777216.0f}), too_large);
    expect_failure<int>(values({io_value(array<int>({1}))}), incompatible);

    // The same error object reports success again after a failure.
    sdk::io_error error;
    (void)sdk::detail::get_as<array<unsigned char>>(array_of<int>({256}), error);
    EXPECT_EQ(error.code(), too_large);
    EXPECT_EQ(sdk::detail::get_as<array<unsigned char>>(array_of<int>({255}), error).size(), 1u);
    EXPECT_EQ(error.code(), ok);
}

TEST(ArrayConversion, ElementRulesForBooleanAndIntegerTargets) {
    EXPECT_EQ(numbers<bool>(array_of<bool>({true, false})), (L{1, 0}));
    EXPECT_EQ(numbers<bool>(objects(2)), (L{1, 1}));
    EXPECT_EQ(numbers<bool>(array_of<float>({std::nanf(""), 0.0f, -0.0f, 0.5f})), (L{1, 0, 0, 1}));
    EXPECT_EQ(numbers<bool>(strings({"", "0", "-0.0", "0e5", "false", "x"})), (L{0, 0, 0, 0, 1, 1}));
    EXPECT_EQ(numbers<bool>(values({io_value(array<int>({0})), io_value(array<int>()), io_value()})), (L{1, 0, 0}));

    EXPECT_EQ(numbers<int>(array_of<char>({static_cast<char>(-1)})), (L{-1}));
    EXPECT_EQ(numbers<int>(array_of<unsigned int>({2147483647u})), (L{2147483647}));
    EXPECT_EQ(numbers<int>(array_of<double>({3.0, -0.0})), (L{3, 0}));
    EXPECT_EQ(numbers<long long>(array_of<double>({3e9})), (L{3e9}));
    EXPECT_EQ(numbers<int>(array_of<float>({16777215.0f})), (L{16777215}));
    EXPECT_EQ(numbers<int>(strings({"", "42", "-7"})), (L{0, 42, -7}));
    EXPECT_EQ(numbers<signed char>(strings({"-128"})), (L{-128}));
    EXPECT_EQ(numbers<int>(values({io_value(), io_value(7)})), (L{0, 7}));
    EXPECT_EQ(numbers<unsigned long long>(array_of<unsigned char>({255})), (L{255}));

    // Text elements fail with 3, out-of-range ones included.
    expect_failure<unsigned int>(strings({"-7"}), incompatible);
    expect_failure<unsigned char>(strings({"256"}), incompatible);
    expect_failure<signed char>(strings({"128"}), incompatible);
    for (const char* bad : {"+1", " 1", "1 ", "0x10", "-"}) {
        SCOPED_TRACE(bad);
        for_each_target(type_list<char, signed char, unsigned char, short, unsigned short, int, unsigned int,
                                  sdk::io_long, sdk::io_ulong, long long, unsigned long long>{},
                        [&]<class E>() { expect_failure<E>(strings({bad}), incompatible); });
    }
}

// Elements of the same width and signedness are copied, also between distinct element types.
TEST(ArrayConversion, SameRepresentationSourcesAreCopied) {
    EXPECT_EQ(numbers<sdk::io_long>(array_of<int>({INT32_MIN, 0, INT32_MAX})), (L{INT32_MIN, 0, INT32_MAX}));
    EXPECT_EQ(numbers<int>(array_of<sdk::io_long>({sdk::io_long(-5)})), (L{-5}));
    EXPECT_EQ(numbers<sdk::io_ulong>(array_of<unsigned int>({UINT32_MAX})), (L{UINT32_MAX}));
    EXPECT_EQ(numbers<signed char>(array_of<char>({static_cast<char>(-128), 'A'})), (L{-128, 65}));
    EXPECT_EQ(numbers<char>(array_of<signed char>({-1})), (L{-1}));
    // A 4096-byte block takes the larger alignment; the copy must still be exact.
    array<long long> big(512);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<long long>(i) * -3;
    auto const r = convert<array<long long>>(io_value(big));
    ASSERT_EQ(r.code, ok);
    ASSERT_EQ(r.value.size(), 512u);
    EXPECT_NE(r.value.data(), big.data());
    EXPECT_EQ(std::memcmp(r.value.data(), big.data(), 4096), 0);
}

TEST(ArrayConversion, FloatingTargets) {
    expect_failure<float>(array_of<int>({1, 16777216}), too_large);
    EXPECT_EQ(numbers<float>(array_of<int>({1, 16777215})), (L{1, 16777215}));
    for (double d : {1e39, std::nan(""), double(INFINITY)}) expect_failure<float>(array_of<double>({d}), too_large);
    EXPECT_EQ(numbers<float>(array_of<double>({1e-50})), (L{0}));
    expect_failure<double>(array_of<long long>({9007199254740992ll}), too_large);
    expect_failure<long double>(array_of<long long>({9007199254740992ll}), too_large);
    EXPECT_EQ(numbers<double>(array_of<long long>({9007199254740991ll})), (L{9007199254740991.0L}));
    for_each_target(type_list<float, double, long double>{}, [&]<class E>() {
        expect_failure<E>(array_of<bool>({true}), too_large);
        expect_failure<E>(objects(1), incompatible);
        expect_failure<E>(strings({"1.5", "x"}), incompatible);
        expect_failure<E>(strings({" 1"}), incompatible);
        expect_failure<E>(values({io_value(array<int>({1}))}), incompatible);
        EXPECT_EQ(numbers<E>(strings({"1.5", ""})), (L{1.5, 0}));
        EXPECT_EQ(numbers<E>(values({io_value(), io_value(2)})), (L{0, 2}));
    });
    EXPECT_EQ(numbers<long double>(array_of<double>({0.1})), (L{static_cast<long double>(0.1)}));
    auto const widened = convert<array<double>>(array_of<float>({std::nanf(""), -INFINITY}));
    ASSERT_EQ(widened.value.size(), 2u);
    EXPECT_TRUE(std::isnan(widened.value[0]));
    EXPECT_EQ(widened.value[1], -INFINITY);
}

TEST(ArrayConversion, TextTarget) {
    auto text = [](const io_value& v) {
        auto const r = convert<array<string>>(v);
        EXPECT_EQ(r.code, ok);
        return texts_of(r.value);
    };
    EXPECT_EQ(text(array_of<bool>({true, false})), "true|false");
    EXPECT_EQ(text(array_of<char>({'A', 'b'})), "65|98");
    EXPECT_EQ(text(array_of<double>({0.1, 1e21, 100.0})), "0.1|1e+21|100");
    EXPECT_EQ(text(array_of<float>({0.1f})), "0.1");
    EXPECT_EQ(text(array_of<unsigned long long>({UINT64_MAX})), "18446744073709551615");
    EXPECT_EQ(text(strings({"a", ""})), "a|");
    EXPECT_EQ(text(values({io_value(), io_value(1.5), io_value("x")})), "|1.5|x");
    expect_failure<string>(objects(1), incompatible);
    expect_failure<string>(values({io_value(1), io_value(sdk::io_object())}), incompatible);
}

TEST(ArrayConversion, ValueTargetWrapsEachElementInItsOwnAlternative) {
    struct wrap_case {
        const char* label;
        io_value source;
        std::uint64_t index;
        std::uint32_t type;
    };
    const std::vector<wrap_case> cases = {
        {"bool", array_of<bool>({true}), 1, sdk::io_data_type::boolean},
        {"char stays a char", array_of<char>({'A'}), 14, sdk::io_data_type::i8},
        {"long", array_of<sdk::io_long>({sdk::io_long(-5)}), 5, sdk::io_data_type::i32},
        {"unsigned long", array_of<sdk::io_ulong>({sdk::io_ulong(5)}), 10, sdk::io_data_type::u32},
        {"long long", array_of<long long>({1}), 6, sdk::io_data_type::i64},
        {"float", array_of<float>({1}), 12, sdk::io_data_type::float_},
        {"text", strings({"t"}), 15, sdk::io_data_type::string},
        {"object", objects(1), 16, sdk::io_data_type::object},
        {"value keeps its element", values({io_value(2.0)}), 13, sdk::io_data_type::double_},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto const r = convert<array<io_value>>(c.source);
        ASSERT_EQ(r.code, ok);
        ASSERT_EQ(r.value.size(), 1u);
        EXPECT_EQ(r.value[0].index(), c.index);
        EXPECT_EQ(r.value[0].type().type, c.type);
        EXPECT_EQ(r.value[0].type().array_type, 0u);
    }
    array<sdk::io_object> typed(1);
    typed[0] = sdk::io_object(7, sdk::io_structure_type());
    auto const wrapped = convert<array<io_value>>(io_value(std::move(typed)));
    ASSERT_EQ(wrapped.value.size(), 1u);
    EXPECT_EQ(wrapped.value[0].type().extended_type, 7u);

    auto const chars = convert<array<io_value>>(array_of<char>({'A', 'b'}));
    ASSERT_EQ(chars.value.size(), 2u);
    EXPECT_EQ(*chars.value[1].get_if<char>(), 'b');
    auto const empty_text = convert<array<io_value>>(strings({""}));
    EXPECT_EQ(empty_text.value[0].get_if<string>()->buffer(), nullptr);
}
