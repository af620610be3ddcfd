// The effective client endpoint behind reverse proxies.

#include <lumo/kivo/http_providers/client_endpoint.hpp>

#include <gtest/gtest.h>

namespace {

namespace ip = boost::asio::ip;
using lumo::kivo::resolve_client_endpoint;
using lumo::kivo::trusted_proxy_set;

TEST(client_endpoint, forwarded_addresses_count_only_behind_configured_proxies) {
    struct row {
        std::string peer;
        std::vector<std::string> trusted;
        std::vector<std::string> forwarded;  // one X-Forwarded-For field each
        std::string expected;
    };
    const std::vector<row> rows{
        {"192.168.1.10", {}, {"10.1.1.1"}, "192.168.1.10"},
        {"192.168.1.10", {"192.168.1.10"}, {"10.1.1.1, 172.16.0.2"}, "172.16.0.2"},
        {"192.168.1.10", {"192.168.1.10", "172.16.0.2"}, {"10.1.1.1, 172.16.0.2"}, "10.1.1.1"},
        {"192.168.1.10", {"192.168.1.10"}, {"10.1.1.1", "10.2.2.2"}, "10.2.2.2"},
        {"192.168.1.10", {"192.168.1.10", "10.2.2.2"}, {"10.1.1.1", "10.2.2.2"}, "10.1.1.1"},
        // Loopback is not trusted on its own: any local process could name the client otherwise.
        {"127.0.0.1", {}, {"10.1.1.1"}, "127.0.0.1"},
        {"127.0.0.1", {"127.0.0.1"}, {"10.1.1.1"}, "10.1.1.1"},
        {"127.0.0.1", {"127.0.0.1"}, {"10.1.1.1:8080"}, "127.0.0.1"},
        {"127.0.0.1", {"127.0.0.1"}, {"[::1]"}, "127.0.0.1"},
        {"127.0.0.1", {"127.0.0.1"}, {"10.1.1.1, host.example"}, "127.0.0.1"},
        {"127.0.0.1", {"127.0.0.1"}, {"10.1.1.1", "bad"}, "127.0.0.1"},  // one bad entry drops all
        {"127.0.0.1", {"127.0.0.1"}, {"10.1.1.1,  ,10.2.2.2"}, "127.0.0.1"},
        {"127.0.0.1", {"127.0.0.1"}, {"10.1.1.1,,10.2.2.2"}, "10.2.2.2"},
        {"127.0.0.1", {"127.0.0.1"}, {" \t10.3.3.3 "}, "10.3.3.3"},
        {"127.0.0.1", {"127.0.0.1"}, {"fe80::1%1"}, "fe80::1%1"},
        {"127.0.0.1", {"127.0.0.1", "10.1.1.1"}, {"10.1.1.1"}, "10.1.1.1"},  // all trusted: the first
        {"192.168.1.10", {"192.168.1.10"}, {"0.0.0.0"}, "192.168.1.10"},
        {"::1", {"::1"}, {"2001:db8::5"}, "2001:db8::5"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.peer + " <- " + (r.forwarded.empty() ? "" : r.forwarded.front()));
        std::vector<ip::address> trusted;
        for (const auto& t : r.trusted) trusted.push_back(ip::make_address(t));
        boost::beast::http::request_header<> header;
        for (const auto& f : r.forwarded) header.insert("X-Forwarded-For", f);
        const ip::tcp::endpoint peer(ip::make_address(r.peer), 40000);
        const auto result = resolve_client_endpoint(peer, header, trusted_proxy_set(trusted));
        EXPECT_EQ(result.address(), ip::make_address(r.expected));
        EXPECT_EQ(result.port(), 40000);
    }
}

TEST(client_endpoint, the_trusted_set_is_sorted_and_unique) {
    const std::vector<ip::address> list{ip::make_address("::2"), ip::make_address("10.0.0.2"),
                                        ip::make_address("10.0.0.1"), ip::make_address("10.0.0.2")};
    const trusted_proxy_set set(list);
    for (const auto& a : list) EXPECT_TRUE(set.contains(a));
    EXPECT_FALSE(set.contains(ip::make_address("10.0.0.3")));
    EXPECT_FALSE(set.contains(ip::make_address("::ffff:10.0.0.1")));
}

}  // namespace
