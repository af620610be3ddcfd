#pragma once

// One representative, non-empty value per alternative. Inline, so every module that includes it builds the
// values with its own copy of the header code.

#include <cstddef>

#include <lumo/iosdk/v2/io_value.hpp>

namespace samples {

namespace sdk = lumo::iosdk::v2;
namespace util = lumo::iosdk::v2::utility;

inline sdk::io_value value_for(std::size_t index) {
    switch (index) {
        case 0:
            return sdk::io_value();
        case 1:
            return sdk::io_value(true);
        case 2:
            return sdk::io_value(static_cast<signed char>(-5));
        case 3:
            return sdk::io_value(static_cast<short>(-300));
        case 4:
            return sdk::io_value(-70000);
        case 5:
            return sdk::io_value(sdk::io_long(-70001));
        case 6:
            return sdk::io_value(-5000000000LL);
        case 7:
            return sdk::io_value(static_cast<unsigned char>(200));
        case 8:
            return sdk::io_value(static_cast<unsigned short>(60000));
        case 9:
            return sdk::io_value(4000000000u);
        case 10:
            return sdk::io_value(sdk::io_ulong(4000000001u));
        case 11:
            return sdk::io_value(18000000000000000000ull);
        case 12:
            return sdk::io_value(1.5f);
        case 13:
            return sdk::io_value(-2.25);
        case 14:
            return sdk::io_value('A');
        case 15:
            return sdk::io_value("sample text");
        case 16:
            return sdk::io_value(sdk::io_object());
        case 17:
            return sdk::io_value(util::array<bool>{true, false, true});
        case 18:
            return sdk::io_value(util::array<signed char>{-1, 2, -3});
        case 19:
            return sdk::io_value(util::array<short>{-1000, 2, 3});
        case 20:
            return sdk::io_value(util::array<int>{1, -2, 300});
        case 21:
            return sdk::io_value(util::array<sdk::io_long>{1, -2, 300});
        case 22:
            return sdk::io_value(util::array<long long>{1, -2, 1LL << 40});
        case 23:
            return sdk::io_value(util::array<unsigned char>{1, 2, 255});
        case 24:
            return sdk::io_value(util::array<unsigned short>{1, 2, 65535});
        case 25:
            return sdk::io_value(util::array<unsigned int>{1, 2, 4000000000u});
        case 26:
            return sdk::io_value(util::array<sdk::io_ulong>{1u, 2u, 4000000000u});
        case 27:
            return sdk::io_value(util::array<unsigned long long>{1, 2, 1ull << 63});
        case 28:
            return sdk::io_value(util::array<float>{0.5f, -1.0f, 3.0f});
        case 29:
            return sdk::io_value(util::array<double>{0.25, -1.0, 1e300});
        case 30:
            return sdk::io_value(util::array<char>{'a', 'b', 'c'});
        case 31:
            return sdk::io_value(
                util::array<util::string>{util::string("one"), util::string(""), util::string("three")});
        case 32:
            return sdk::io_value(util::array<sdk::io_object>(2));
        case 33: {
            util::array<sdk::io_value> elements(3);
            elements[0] = sdk::io_value(1);
            elements[1] = sdk::io_value("two");
            elements[2] = sdk::io_value(util::array<int>{3, 4});
            return sdk::io_value(std::move(elements));
        }
        default:
            return sdk::io_value();
    }
}

}  // namespace samples
