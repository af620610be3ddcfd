#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <cstring>

#include <lumo/kivo/network_adapters/network_adapters.hpp>

namespace network_adapters_test {

using lumo::kivo::address_from_sockaddr;
namespace ip = boost::asio::ip;

TEST(NetworkAdapters, AddressFromSockaddr) {
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    ASSERT_EQ(::inet_pton(AF_INET, "192.168.1.10", &v4.sin_addr), 1);
    EXPECT_EQ(address_from_sockaddr(reinterpret_cast<const sockaddr*>(&v4)), ip::make_address("192.168.1.10"));

    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    ASSERT_EQ(::inet_pton(AF_INET6, "fe80::1", &v6.sin6_addr), 1);
    v6.sin6_scope_id = 3;
    const auto converted = address_from_sockaddr(reinterpret_cast<const sockaddr*>(&v6));
    EXPECT_EQ(converted, ip::make_address("fe80::1"));
    EXPECT_EQ(converted.to_v6().scope_id(), 0u);
    auto scoped = ip::make_address_v6("fe80::1");
    scoped.scope_id(3);
    EXPECT_NE(converted, ip::address(scoped));

    sockaddr_un local{};
    local.sun_family = AF_UNIX;
    EXPECT_EQ(address_from_sockaddr(reinterpret_cast<const sockaddr*>(&local)), ip::address(ip::address_v4()));
}

TEST(NetworkAdapters, LoopbackIsListedUpWithItsAddress) {
    const auto adapters = lumo::kivo::get_adapter_addresses();
    ASSERT_TRUE(adapters);
    bool found = false;
    for (const auto& adapter : *adapters) {
        if (adapter.name != "lo") continue;
        found = true;
        EXPECT_TRUE(adapter.up);
        bool has_loopback = false;
        for (const auto& stored : adapter.unicast)
            has_loopback |=
                address_from_sockaddr(reinterpret_cast<const sockaddr*>(&stored)) == ip::make_address("127.0.0.1");
        EXPECT_TRUE(has_loopback);
    }
    EXPECT_TRUE(found);
}

TEST(NetworkAdapters, JoinedGroupsFromTheKernelLists) {
    lumo::kivo::adapter_list adapters{{"lo", true, false, {}, {}}, {"eth0", true, true, {}, {}}};
    lumo::kivo::add_igmp_groups(
        "Idx\tDevice    : Count Querier\tGroup    Users Timer\tReporter\n"
        "1\tlo        :     1      V3\n"
        "\t\t\t\t010000E0     1 0:00000000\t\t0\n"
        "2\teth0      :     2      V3\n"
        "\t\t\t\tFAFFFFEF     1 0:00000000\t\t0\n"
        "\t\t\t\t010000E0     1 0:00000000\t\t0\n"
        "3\tgone      :     1      V3\n"
        "\t\t\t\t010000E0     1 0:00000000\t\t0\n",
        adapters);
    lumo::kivo::add_igmp6_groups(
        "1    lo              ff020000000000000000000000000001     1 0000000C 0\n"
        "2    eth0            ff0200000000000000000000000000fb     1 00000004 0\n",
        adapters);
    auto addresses = [](const lumo::kivo::adapter_addresses& a) {
        std::vector<std::string> out;
        for (const auto& s : a.multicast)
            out.push_back(address_from_sockaddr(reinterpret_cast<const sockaddr*>(&s)).to_string());
        return out;
    };
    EXPECT_EQ(addresses(adapters[0]), (std::vector<std::string>{"224.0.0.1", "ff02::1"}));
    EXPECT_EQ(addresses(adapters[1]), (std::vector<std::string>{"239.255.255.250", "224.0.0.1", "ff02::fb"}));
}

}  // namespace network_adapters_test
