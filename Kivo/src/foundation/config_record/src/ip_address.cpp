#include <lumo/kivo/config_record/ip_address.hpp>

#include <string>

namespace lumo::kivo::config {

std::optional<boost::asio::ip::address> parse_ip_address(std::string_view text) {
    const std::string s(text);
    boost::system::error_code ec;
    const auto v6 = boost::asio::ip::make_address_v6(s, ec);
    if (!ec) return boost::asio::ip::address(v6);
    const auto v4 = boost::asio::ip::make_address_v4(s, ec);
    if (!ec) return boost::asio::ip::address(v4);
    return std::nullopt;
}

read_status value_io<boost::asio::ip::address>::read(const lumo::json& j, boost::asio::ip::address& target,
                                                     deserialization_context&) {
    const auto* text = j.get_ptr<const lumo::json::string_t*>();
    if (!text) return read_status::invalid_type({});
    auto address = parse_ip_address(*text);
    if (!address) return read_status::invalid_type({});
    target = *address;
    return {};
}

void value_io<boost::asio::ip::address>::write(lumo::json& j, const boost::asio::ip::address& value) {
    j = value.to_string();
}

}  // namespace lumo::kivo::config
