#include <lumo/kivo/http_providers/client_endpoint.hpp>

#include <algorithm>
#include <string_view>

namespace lumo::kivo {

namespace ip = boost::asio::ip;

namespace {

bool less(const ip::address& a, const ip::address& b) {
    if (a.is_v4() != b.is_v4()) return a.is_v4();
    if (a.is_v4()) return a.to_v4().to_uint() < b.to_v4().to_uint();
    const auto x = a.to_v6(), y = b.to_v6();
    if (x.to_bytes() != y.to_bytes()) return x.to_bytes() < y.to_bytes();
    return x.scope_id() < y.scope_id();
}

std::string_view trim(std::string_view s) {
    constexpr std::string_view blanks = " \t\r\n";
    const auto first = s.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

bool parse_address(std::string_view text, ip::address& out) {
    boost::system::error_code ec;
    const std::string s(text);
    const auto v6 = ip::make_address_v6(s, ec);
    if (!ec) {
        out = v6;
        return true;
    }
    const auto v4 = ip::make_address_v4(s, ec);
    if (ec) return false;
    out = v4;
    return true;
}

}  // namespace

trusted_proxy_set::trusted_proxy_set(std::span<const ip::address> addresses)
    : addresses_(addresses.begin(), addresses.end()) {
    std::sort(addresses_.begin(), addresses_.end(), less);
    addresses_.erase(std::unique(addresses_.begin(), addresses_.end()), addresses_.end());
}

bool trusted_proxy_set::contains(const ip::address& address) const {
    const auto it = std::lower_bound(addresses_.begin(), addresses_.end(), address, less);
    return it != addresses_.end() && *it == address;
}

std::vector<ip::address> forwarded_address_chain(const ip::tcp::endpoint& peer,
                                                 const boost::beast::http::request_header<>& request) {
    std::vector<ip::address> chain;
    bool malformed = false;
    const auto [first, last] = request.equal_range("X-Forwarded-For");
    for (auto field = first; field != last; ++field) {
        std::string_view value = field->value();
        while (!malformed) {
            const auto comma = value.find(',');
            const std::string_view piece = value.substr(0, comma);
            if (!piece.empty()) {
                ip::address address;
                if (!parse_address(trim(piece), address))
                    malformed = true;
                else
                    chain.push_back(address);
            }
            if (comma == std::string_view::npos) break;
            value.remove_prefix(comma + 1);
        }
        if (malformed) break;
    }
    if (malformed) chain.clear();
    chain.push_back(peer.address());
    return chain;
}

ip::address select_client_address(const trusted_proxy_set& trusted, std::span<const ip::address> chain) {
    if (chain.empty()) return ip::address_v4::any();
    for (auto it = chain.rbegin(); it != chain.rend(); ++it)
        if (!trusted.contains(*it)) return *it;
    return chain.front();
}

ip::tcp::endpoint resolve_client_endpoint(const ip::tcp::endpoint& peer,
                                          const boost::beast::http::request_header<>& request,
                                          const trusted_proxy_set& trusted) {
    const auto chain = forwarded_address_chain(peer, request);
    const ip::address chosen = select_client_address(trusted, chain);
    if (chosen.is_v4() && chosen.to_v4() == ip::address_v4::any()) return peer;
    return {chosen, peer.port()};
}

}  // namespace lumo::kivo
