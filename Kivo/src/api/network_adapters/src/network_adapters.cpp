#include <lumo/kivo/network_adapters/network_adapters.hpp>

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>

namespace lumo::kivo {

namespace {

adapter_addresses& adapter_named(adapter_list& adapters, std::string_view name) {
    for (auto& adapter : adapters)
        if (adapter.name == name) return adapter;
    adapters.push_back({std::string(name), false, false, {}, {}});
    return adapters.back();
}

adapter_addresses* find_adapter(adapter_list& adapters, std::string_view name) {
    for (auto& adapter : adapters)
        if (adapter.name == name) return &adapter;
    return nullptr;
}

std::string read_file(const char* path) {
    std::ifstream in(path);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

bool hex_nibble(char c, std::uint8_t& value) {
    if (c >= '0' && c <= '9')
        value = static_cast<std::uint8_t>(c - '0');
    else if (c >= 'a' && c <= 'f')
        value = static_cast<std::uint8_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
        value = static_cast<std::uint8_t>(c - 'A' + 10);
    else
        return false;
    return true;
}

}  // namespace

adapter_list_handle get_adapter_addresses() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return nullptr;
    auto adapters = std::make_unique<adapter_list>();
    try {
        for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
            auto& adapter = adapter_named(*adapters, entry->ifa_name);
            adapter.up = (entry->ifa_flags & IFF_UP) && (entry->ifa_flags & IFF_RUNNING);
            adapter.accepts_multicast = (entry->ifa_flags & IFF_MULTICAST) != 0;
            if (!entry->ifa_addr) continue;
            const auto family = entry->ifa_addr->sa_family;
            if (family != AF_INET && family != AF_INET6) continue;
            sockaddr_storage stored{};
            std::memcpy(&stored, entry->ifa_addr, family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
            adapter.unicast.push_back(stored);
        }
    } catch (...) {
        ::freeifaddrs(list);
        return nullptr;
    }
    ::freeifaddrs(list);
    // Joined groups are optional facts: a kernel without the files simply lists none.
    add_igmp_groups(read_file("/proc/net/igmp"), *adapters);
    add_igmp6_groups(read_file("/proc/net/igmp6"), *adapters);
    return adapters;
}

boost::asio::ip::address address_from_sockaddr(const sockaddr* address) {
    if (address->sa_family == AF_INET6) {
        sockaddr_in6 v6;
        std::memcpy(&v6, address, sizeof(v6));
        boost::asio::ip::address_v6::bytes_type bytes;
        std::memcpy(bytes.data(), &v6.sin6_addr, bytes.size());
        return boost::asio::ip::address_v6(bytes, 0);
    }
    if (address->sa_family == AF_INET) {
        sockaddr_in v4;
        std::memcpy(&v4, address, sizeof(v4));
        boost::asio::ip::address_v4::bytes_type bytes;
        std::memcpy(bytes.data(), &v4.sin_addr, bytes.size());
        return boost::asio::ip::address_v4(bytes);
    }
    return boost::asio::ip::address_v4();
}

void add_igmp_groups(std::string_view igmp_text, adapter_list& adapters) {
    // "<index>\t<device> : <count> <querier>" starts an adapter; indented lines "<group hex> ..." follow.
    std::istringstream in{std::string(igmp_text)};
    std::string line;
    adapter_addresses* current = nullptr;
    while (std::getline(in, line)) {
        if (line.empty() || line.starts_with("Idx")) continue;
        std::istringstream fields(line);
        if (line[0] != '\t' && line[0] != ' ') {
            std::string index, device;
            fields >> index >> device;
            current = find_adapter(adapters, device);
            continue;
        }
        std::string group;
        fields >> group;
        if (!current || group.size() != 8) continue;
        std::uint32_t raw = 0;
        bool ok = true;
        for (char c : group) {
            std::uint8_t nibble = 0;
            ok = ok && hex_nibble(c, nibble);
            raw = (raw << 4) | nibble;
        }
        if (!ok) continue;
        // The kernel prints the address word as it lies in memory, read as a host integer.
        sockaddr_in v4{};
        v4.sin_family = AF_INET;
        std::memcpy(&v4.sin_addr, &raw, sizeof(raw));
        sockaddr_storage stored{};
        std::memcpy(&stored, &v4, sizeof(v4));
        current->multicast.push_back(stored);
    }
}

void add_igmp6_groups(std::string_view igmp6_text, adapter_list& adapters) {
    // "<index> <device> <32 hex digits> <users> <flags> <timer>"
    std::istringstream in{std::string(igmp6_text)};
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string index, device, group;
        if (!(fields >> index >> device >> group) || group.size() != 32) continue;
        auto* adapter = find_adapter(adapters, device);
        if (!adapter) continue;
        sockaddr_in6 v6{};
        v6.sin6_family = AF_INET6;
        bool ok = true;
        for (std::size_t i = 0; i < 16; ++i) {
            std::uint8_t high = 0, low = 0;
            ok = ok && hex_nibble(group[2 * i], high) && hex_nibble(group[2 * i + 1], low);
            v6.sin6_addr.s6_addr[i] = static_cast<std::uint8_t>(high << 4 | low);
        }
        if (!ok) continue;
        sockaddr_storage stored{};
        std::memcpy(&stored, &v6, sizeof(v6));
        adapter->multicast.push_back(stored);
    }
}

}  // namespace lumo::kivo
