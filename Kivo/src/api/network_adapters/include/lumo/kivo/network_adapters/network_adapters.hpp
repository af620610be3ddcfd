#pragma once

// The machine's network adapters with their addresses, read in one go: whether each adapter is up and takes
// multicast, its unicast addresses and the multicast groups it has joined. Discovery builds its lists of
// local addresses from them.

#include <sys/socket.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace lumo::kivo {

struct adapter_addresses {
    std::string name;
    bool up = false;                 // administratively up and running
    bool accepts_multicast = false;  // the adapter takes multicast
    std::vector<sockaddr_storage> unicast;
    std::vector<sockaddr_storage> multicast;
};

using adapter_list = std::vector<adapter_addresses>;
// Owns the list; empty when the adapters could not be read.
using adapter_list_handle = std::unique_ptr<adapter_list>;

adapter_list_handle get_adapter_addresses();

// The address held in a socket address: IPv6 without its scope id, IPv4 as it stands, 0.0.0.0 for any
// other family.
boost::asio::ip::address address_from_sockaddr(const sockaddr* address);

// Joined multicast groups by adapter name, as the kernel lists them in /proc/net/igmp and /proc/net/igmp6.
void add_igmp_groups(std::string_view igmp_text, adapter_list& adapters);
void add_igmp6_groups(std::string_view igmp6_text, adapter_list& adapters);

}  // namespace lumo::kivo
