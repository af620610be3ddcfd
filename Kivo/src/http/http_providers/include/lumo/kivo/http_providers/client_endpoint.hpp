#pragma once

// The effective client of an HTTP request: the socket peer, or the address that trusted reverse proxies
// recorded in "X-Forwarded-For". Only the configured proxies are trusted; a loopback peer is not trusted on
// its own, since any local process could otherwise choose the client address that audit records show.

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>

#include <span>
#include <vector>

namespace lumo::kivo {

// Sorted, without duplicates: IPv4 before IPv6, IPv4 by value, IPv6 by bytes and then scope id.
class trusted_proxy_set {
public:
    trusted_proxy_set() = default;
    explicit trusted_proxy_set(std::span<const boost::asio::ip::address> addresses);

    bool contains(const boost::asio::ip::address& address) const;
    bool empty() const noexcept { return addresses_.empty(); }

private:
    std::vector<boost::asio::ip::address> addresses_;
};

// The forwarded addresses in request order, then the peer; one entry that is no bare address drops them all.
std::vector<boost::asio::ip::address> forwarded_address_chain(const boost::asio::ip::tcp::endpoint& peer,
                                                              const boost::beast::http::request_header<>& request);
// From the peer backwards: the first address that is not a trusted proxy; the first one when all are.
boost::asio::ip::address select_client_address(const trusted_proxy_set& trusted,
                                               std::span<const boost::asio::ip::address> chain);
// The chosen address with the peer's port; the peer itself when the choice is 0.0.0.0.
boost::asio::ip::tcp::endpoint resolve_client_endpoint(const boost::asio::ip::tcp::endpoint& peer,
                                                       const boost::beast::http::request_header<>& request,
                                                       const trusted_proxy_set& trusted);

}  // namespace lumo::kivo
