#pragma once

// Membership of an IP address in a list of inclusive address ranges (trusted networks).
//
// Order of addresses: every IPv4 address comes before every IPv6 address; IPv4 addresses compare as
// numbers, IPv6 addresses by their 16 bytes and then by scope id. An IPv4-mapped IPv6 address is IPv6.

#include <boost/asio/ip/address.hpp>

namespace lumo::utils {

// Whether `address` lies in [first, last]. A range whose `first` is of another family never matches; an
// IPv6 `last` takes in every IPv4 address from `first` on.
bool is_address_in_range(const boost::asio::ip::address& address, const boost::asio::ip::address& first,
                         const boost::asio::ip::address& last) noexcept;

// Ranges are anything with members `first` and `last`, in configuration order.
template <class Iterator>
bool is_address_in_ranges(Iterator begin, Iterator end, const boost::asio::ip::address& address) noexcept {
    for (; begin != end; ++begin)
        if (is_address_in_range(address, begin->first, begin->last)) return true;
    return false;
}

struct address_range {
    boost::asio::ip::address first;
    boost::asio::ip::address last;
};

}  // namespace lumo::utils
