#include <lumo/kivo/access/access_config.hpp>

#include <array>

namespace lumo::kivo {

namespace {

template <std::size_t N>
std::optional<std::array<unsigned char, N>> masked(const std::array<unsigned char, N>& bytes, unsigned prefix,
                                                   bool ones) {
    if (prefix > N * 8) return std::nullopt;
    auto result = bytes;
    for (std::size_t i = 0; i < N; ++i) {
        const unsigned bits_here = prefix >= (i + 1) * 8 ? 8 : (prefix > i * 8 ? prefix - i * 8 : 0);
        const auto keep = static_cast<unsigned char>(bits_here == 0 ? 0 : (0xFFu << (8 - bits_here)) & 0xFFu);
        result[i] = static_cast<unsigned char>(ones ? (result[i] | ~keep) : (result[i] & keep));
    }
    return result;
}

std::optional<utils::address_range> network_range(const network_list_network& n) {
    namespace ip = boost::asio::ip;
    if (n.network.is_v4()) {
        const auto bytes = n.network.to_v4().to_bytes();
        const auto first = masked(bytes, n.subnet, false);
        const auto last = masked(bytes, n.subnet, true);
        if (!first || !last) return std::nullopt;
        return utils::address_range{ip::address_v4(*first), ip::address_v4(*last)};
    }
    const auto v6 = n.network.to_v6();
    const auto first = masked(v6.to_bytes(), n.subnet, false);
    const auto last = masked(v6.to_bytes(), n.subnet, true);
    if (!first || !last) return std::nullopt;
    return utils::address_range{ip::address_v6(*first, v6.scope_id()), ip::address_v6(*last, v6.scope_id())};
}

}  // namespace

std::optional<utils::address_range> to_address_range(const trusted_network_entry& entry) {
    switch (entry.index()) {
        case 0: {
            const auto& a = std::get<0>(entry).address;
            return utils::address_range{a, a};
        }
        case 1: {
            const auto& r = std::get<1>(entry);
            return utils::address_range{r.first, r.last};
        }
        default:
            return network_range(std::get<2>(entry));
    }
}

access_config versioned_config_storage<access_config_tag, 0>::from_json(const lumo::json& document) {
    return read_config_document<type>(document, 0);
}

void versioned_config_storage<access_config_tag, 0>::to_json(const type& record, lumo::json& document) {
    write_config_document(document, record, 0);
}

}  // namespace lumo::kivo
