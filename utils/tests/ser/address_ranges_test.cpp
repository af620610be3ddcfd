#include <vector>

#include <gtest/gtest.h>

#include <lumo/utils/net/address_ranges.hpp>

namespace {

using boost::asio::ip::address;
using boost::asio::ip::make_address;
using lumo::utils::address_range;

address v6(const char* text, unsigned long scope) {
    auto a = make_address(text).to_v6();
    a.scope_id(scope);
    return a;
}

TEST(AddressRanges, Table) {
    struct row {
        const char* what;
        address first, last, probe;
        bool in;
    };
    const row rows[] = {
        {"inside v4", make_address("10.0.0.1"), make_address("10.0.0.20"), make_address("10.0.0.10"), true},
        {"numeric not textual order", make_address("10.0.0.2"), make_address("10.0.0.10"), make_address("10.0.0.9"),
         true},
        {"below first", make_address("10.0.0.2"), make_address("10.0.0.10"), make_address("10.0.0.1"), false},
        {"above last", make_address("10.0.0.2"), make_address("10.0.0.10"), make_address("10.0.0.11"), false},
        {"single address", make_address("192.168.1.5"), make_address("192.168.1.5"), make_address("192.168.1.5"), true},
        {"first above last", make_address("10.0.0.9"), make_address("10.0.0.1"), make_address("10.0.0.5"), false},
        {"v4 with v6 first", make_address("::"), make_address("10.255.255.255"), make_address("10.0.0.1"), false},
        {"v4 with v6 last", make_address("10.0.0.1"), make_address("::1"), make_address("200.1.1.1"), true},
        {"v4 below first with v6 last", make_address("10.0.0.1"), make_address("::1"), make_address("9.0.0.1"), false},
        {"v6 with v4 last", make_address("fe80::1"), make_address("10.0.0.1"), make_address("fe80::2"), false},
        {"mapped v6 is not v4", make_address("10.0.0.0"), make_address("10.0.0.255"), make_address("::ffff:10.0.0.1"),
         false},
        {"v6 inside", make_address("2001:db8::"), make_address("2001:db8::ffff"), make_address("2001:db8::1:0"), false},
        {"v6 inside low", make_address("2001:db8::"), make_address("2001:db8::ffff"), make_address("2001:db8::abcd"),
         true},
        {"v6 high byte order", make_address("2001:db8::"), make_address("2001:db9::"), make_address("2001:db8:ffff::"),
         true},
        {"same bytes other scope", v6("fe80::1", 1), v6("fe80::1", 1), v6("fe80::1", 2), false},
        {"same bytes same scope", v6("fe80::1", 1), v6("fe80::1", 1), v6("fe80::1", 1), true},
        {"scope orders after bytes", v6("fe80::1", 1), v6("fe80::1", 3), v6("fe80::1", 2), true},
        {"v4 probe v6 range", make_address("::"), make_address("ffff::"), make_address("1.2.3.4"), false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        const std::vector<address_range> ranges{{r.first, r.last}};
        EXPECT_EQ(lumo::utils::is_address_in_ranges(ranges.begin(), ranges.end(), r.probe), r.in);
    }
}

TEST(AddressRanges, ListMatchesAnyRangeAndEmptyListNothing) {
    const std::vector<address_range> none;
    EXPECT_FALSE(lumo::utils::is_address_in_ranges(none.begin(), none.end(), make_address("127.0.0.1")));
    const std::vector<address_range> list{{make_address("10.0.0.1"), make_address("10.0.0.5")},
                                          {make_address("::1"), make_address("::1")},
                                          {make_address("127.0.0.1"), make_address("127.0.0.1")}};
    EXPECT_TRUE(lumo::utils::is_address_in_ranges(list.begin(), list.end(), make_address("127.0.0.1")));
    EXPECT_TRUE(lumo::utils::is_address_in_ranges(list.begin(), list.end(), make_address("::1")));
    EXPECT_FALSE(lumo::utils::is_address_in_ranges(list.begin(), list.end(), make_address("10.0.0.6")));
}

}  // namespace
