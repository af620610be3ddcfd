#include <cmath>
#include <string>
#include <vector>

#include "conv_test_util.hpp"

using namespace conv_test;
using sdk::io_data_type;
using sdk::io_value;
using sdk::utility::array;
using sdk::utility::string;

namespace {

// Column order of the masks below.
constexpr std::uint32_t targets[] = {io_data_type::boolean, io_data_type::u8,      io_data_type::u16,
                                     io_data_type::u32,     io_data_type::u64,     io_data_type::i8,
                                     io_data_type::i16,     io_data_type::i32,     io_data_type::i64,
                                     io_data_type::float_,  io_data_type::double_, io_data_type::string};

io_data_type scalar(std::uint32_t t) { return io_data_type{t, 0, io_data_type::scalar, 0}; }
io_data_type vector(std::uint32_t t) { return io_data_type{t, 0, io_data_type::vector, 0}; }

struct row {
    const char* label;
    io_value value;
    const char* to_scalar;  // one character per target column: 1 converts, 0 does not
    const char* to_array;
};

io_value values(std::initializer_list<io_value> elements) { return io_value(array<io_value>(elements)); }

std::vector<row> table() {
    return {
        //                                            b u8 u16 u32 u64 i8 i16 i32 i64 f d s
        {"empty", io_value(), "000000000000", "000000000000"},
        {"bool true", io_value(true), "100000000001", "000000000000"},
        {"int 300", io_value(300), "101110111111", "000000000000"},
        {"int -1", io_value(-1), "100001111111", "000000000000"},
        {"int 16777216", io_value(16777216), "100110011011", "000000000000"},
        {"ll 2^53", io_value(9007199254740992ll), "100010001001", "000000000000"},
        {"float 300", io_value(300.0f), "101110111111", "000000000000"},
        {"float 2.5", io_value(2.5f), "100000000111", "000000000000"},
        {"double NaN", io_value(std::nan("")), "100000000011", "000000000000"},
        {"double 1e39", io_value(1e39), "100000000011", "000000000000"},
        {"text 12", io_value("12"), "111111111111", "000000000000"},
        {"text -1", io_value("-1"), "100001111111", "000000000000"},
        {"text abc", io_value("abc"), "100000000001", "000000000000"},
        {"text empty", io_value(""), "111111111111", "000000000000"},
        {"text 1e39", io_value("1e39"), "100000000011", "000000000000"},
        {"object", io_value(sdk::io_object()), "100000000000", "000000000000"},
        {"int array {1,2,300}", io_value(array<int>({1, 2, 300})), "100000000000", "101110111111"},
        {"empty int array", io_value(array<int>()), "100000000000", "111111111111"},
        {"bool array {true}", io_value(array<bool>({true})), "100000000000", "100000000001"},
        {"empty bool array", io_value(array<bool>()), "100000000000", "111111111111"},
        {"object array", io_value(array<sdk::io_object>(1)), "100000000000", "100000000000"},
        {"values {1, empty}", values({io_value(1), io_value()}), "100000000000", "000000000000"},
        {"values {1, \"2\"}", values({io_value(1), io_value("2")}), "100000000000", "111111111111"},
        {"values {true}", values({io_value(true)}), "100000000000", "100000000001"},
        {"text array {\"-1\"}", io_value(array<string>({string("-1")})), "100000000000", "100001111111"},
    };
}

}  // namespace

TEST(Convertibility, TableOfSourcesAndTargets) {
    for (const auto& r : table()) {
        SCOPED_TRACE(r.label);
        for (std::size_t c = 0; c < std::size(targets); ++c) {
            SCOPED_TRACE("target " + std::to_string(targets[c]));
            EXPECT_EQ(r.value.converts_to(scalar(targets[c])), r.to_scalar[c] == '1');
            EXPECT_EQ(r.value.converts_to(vector(targets[c])), r.to_array[c] == '1');
            // array_type "array" with a size is the same array form.
            EXPECT_EQ(r.value.converts_to(io_data_type{targets[c], 0, io_data_type::array, 4}), r.to_array[c] == '1');
        }
        for (std::uint32_t other : {0u, 13u, 14u, 15u, 0x80000001u}) {
            EXPECT_FALSE(r.value.converts_to(scalar(other)) && r.value.type() != scalar(other)) << other;
            EXPECT_FALSE(r.value.converts_to(vector(other)) && r.value.type() != vector(other)) << other;
        }
        EXPECT_TRUE(r.value.converts_to(r.value.type())) << "every value converts to its own type";
    }
}

// The test answers exactly whether the conversion would succeed; only an empty value (or an empty
// element of a value array) differs, because its conversion gives a zero value instead of failing.
TEST(Convertibility, AgreesWithToVariant) {
    for (const auto& r : table()) {
        SCOPED_TRACE(r.label);
        bool empty_element = false;
        if (auto const* elements = r.value.get_if<array<io_value>>())
            for (const auto& e : *elements) empty_element = empty_element || e.empty();
        for (std::uint32_t t : targets) {
            for (const io_data_type& type : {scalar(t), vector(t)}) {
                SCOPED_TRACE(std::to_string(t) + (type.array_type ? "[]" : ""));
                if (r.value.type() == type) continue;
                sdk::io_error error;
                io_value const result = r.value.to_variant(type, error);
                bool const zero_from_empty = type.array_type ? empty_element : r.value.empty();
                bool const succeeds = error.code() == 0 && !zero_from_empty;
                EXPECT_EQ(r.value.converts_to(type), succeeds);
                // Success or not, the result carries the requested basic type as a vector or scalar.
                EXPECT_EQ(result.type().type, t);
                EXPECT_EQ(result.type().array_type, type.array_type ? 2u : 0u);
                EXPECT_EQ(result.type().extended_type, 0u);
                EXPECT_EQ(result.type().array_size, 0u);
            }
        }
    }
}

TEST(ToVariant, ResultsAndErrors) {
    sdk::io_error error;

    io_value v = io_value().to_variant(scalar(io_data_type::i32), error);
    EXPECT_EQ(error.code(), ok);
    EXPECT_EQ(v.index(), 4u);
    EXPECT_EQ(*v.get_if<int>(), 0);

    v = io_value(5).to_variant(scalar(io_data_type::empty), error);
    EXPECT_EQ(error.code(), ok);
    EXPECT_TRUE(v.empty());
    EXPECT_EQ(v.type(), io_data_type{});

    v = io_value(true).to_variant(scalar(io_data_type::u8), error);
    EXPECT_EQ(error.code(), too_large);
    EXPECT_EQ(v.index(), 7u);
    EXPECT_EQ(*v.get_if<unsigned char>(), 0);

    v = io_value(true).to_variant(scalar(io_data_type::string), error);
    EXPECT_EQ(error.code(), ok);
    EXPECT_EQ(text_of(*v.get_if<string>()), "true");

    v = io_value(300.0f).to_variant(scalar(io_data_type::u8), error);
    EXPECT_EQ(error.code(), too_large);

    v = io_value("").to_variant(scalar(io_data_type::double_), error);
    EXPECT_EQ(error.code(), ok);
    EXPECT_EQ(*v.get_if<double>(), 0.0);

    // Arrays come out as vectors whatever form was asked for, and the block is handed over.
    v = io_value(array<int>({1, 2})).to_variant(io_data_type{io_data_type::u8, 0, io_data_type::array, 4}, error);
    EXPECT_EQ(error.code(), ok);
    EXPECT_EQ(v.type(), vector(io_data_type::u8));
    EXPECT_EQ(texts_of(*v.get_if<array<unsigned char>>()), "1|2");

    v = io_value(array<int>({1, 300})).to_variant(vector(io_data_type::u8), error);
    EXPECT_EQ(error.code(), too_large);
    EXPECT_EQ(v.index(), 23u);
    EXPECT_EQ(v.get_if<array<unsigned char>>()->size(), 0u);

    // An identical head is copied unconverted, even one the library never builds.
    io_value fixed(array<unsigned char>({1, 2, 3, 4}));
    io_data_type const fixed_type{io_data_type::u8, 0, io_data_type::array, 4};
    fixed.retype(fixed_type);
    v = fixed.to_variant(fixed_type, error);
    EXPECT_EQ(error.code(), ok);
    EXPECT_EQ(v.type(), fixed_type);

    for (const io_data_type& t : {scalar(io_data_type::variant), scalar(io_data_type::object), vector(0), scalar(99)}) {
        v = io_value(1).to_variant(t, error);
        EXPECT_EQ(error.code(), incompatible);
        EXPECT_TRUE(v.empty());
    }
    io_value const typed(sdk::io_object(7, sdk::io_structure_type()));
    EXPECT_TRUE(typed.converts_to(typed.type()));
    EXPECT_FALSE(typed.converts_to(io_data_type{io_data_type::object, 8, 0, 0}));
    v = typed.to_variant(io_data_type{io_data_type::object, 8, 0, 0}, error);
    EXPECT_EQ(error.code(), incompatible);
    EXPECT_TRUE(v.empty());
    v = typed.to_variant(typed.type(), error);
    EXPECT_EQ(error.code(), ok);
    EXPECT_EQ(v.type().extended_type, 7u);

    // The one-argument form drops the failure.
    v = io_value(true).to_variant(scalar(io_data_type::u8));
    EXPECT_EQ(v.index(), 7u);
}
