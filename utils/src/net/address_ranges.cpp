#include <lumo/utils/net/address_ranges.hpp>

#include <compare>
#include <cstring>

namespace lumo::utils {

namespace {

// Same family only.
std::strong_ordering compare_same_family(const boost::asio::ip::address& a,
                                         const boost::asio::ip::address& b) noexcept {
    if (a.is_v4()) return a.to_v4().to_uint() <=> b.to_v4().to_uint();
    const auto av6 = a.to_v6(), bv6 = b.to_v6();
    const auto ab = av6.to_bytes(), bb = bv6.to_bytes();
    if (const int c = std::memcmp(ab.data(), bb.data(), ab.size()); c != 0) return c <=> 0;
    return av6.scope_id() <=> bv6.scope_id();
}

}  // namespace

bool is_address_in_range(const boost::asio::ip::address& address, const boost::asio::ip::address& first,
                         const boost::asio::ip::address& last) noexcept {
    if (address.is_v4() != first.is_v4()) return false;
    if (compare_same_family(address, first) < 0) return false;
    if (address.is_v4() != last.is_v4()) return address.is_v4();  // an IPv6 end lies above every IPv4 address
    return compare_same_family(address, last) <= 0;
}

}  // namespace lumo::utils
