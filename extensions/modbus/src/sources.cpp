#include <lumo/modbus/sources.hpp>

#include <fmt/format.h>
#include <boost/asio/use_awaitable.hpp>

#include <lumo/modbus/errors.hpp>

namespace lumo::modbus {

namespace asio = boost::asio;
namespace v2 = lumo::iosdk::v2;
namespace cfg = lumo::iosdk::v2::config;
using severity = cfg::verification_result::severity_type;

namespace {

constexpr std::string_view key_address = "gateway.address";
constexpr std::string_view key_port = "gateway.port";
constexpr std::string_view key_mode = "security.certificate_verification_mode";
constexpr std::string_view key_skip_echo = "tweaks.skip_echo_checks";
constexpr std::string_view key_limit = "tweaks.transaction_limit";
constexpr std::string_view key_start = "tweaks.start_address";

cfg::option_issue issue(const char* message) { return {severity::error, v2::utility::string{message}}; }

bool is_unsigned(const v2::io_value& value) {
    const auto& t = value.type();
    return !t.is_array() && t.type >= v2::io_data_type::u8 && t.type <= v2::io_data_type::u64;
}

bool has_type(const v2::io_value& value, std::uint32_t type) {
    return !value.type().is_array() && value.type().type == type;
}

std::uint64_t unsigned_value(const v2::io_value& value) {
    v2::io_error ignored;
    return v2::detail::get_as<unsigned long long>(value, ignored);
}

cfg::option::value_option choice(const char* display, const char* description, v2::io_value value) {
    return {v2::utility::string{display}, v2::utility::string{description}, std::move(value)};
}

}  // namespace

std::optional<certificate_verification_mode> parse_certificate_verification_mode(std::string_view text) noexcept {
    if (text == "all") return certificate_verification_mode::trust_all;
    if (text == "new") return certificate_verification_mode::trust_new;
    if (text == "trusted_only") return certificate_verification_mode::trusted_only;
    return std::nullopt;
}

modbus_source_base::modbus_source_base(v2::interfaces::backend_context* context, bool tls)
    : io_source_common(context), tls_(tls) {}

v2::io_version modbus_source_base::version() { return v2::io_version{1, 0, 1, 0}; }

cfg::config_template modbus_source_base::configuration_template() {
    const char* kind = tls_ ? "TLS" : "TCP";
    const std::string address_text = fmt::format("IP or DNS of the Modbus {} gateway to connect to.", kind);
    const std::string port_text = fmt::format("Port of the Modbus {} gateway to connect to.", kind);
    cfg::config_template result;
    const cfg::option connectivity[] = {
        cfg::option{"gateway.address", "Gateway Address", v2::utility::string_view{address_text},
                    v2::io_data_type::string},
        cfg::option{"gateway.port", "Gateway Port", v2::utility::string_view{port_text},
                    v2::io_value{static_cast<unsigned short>(tls_ ? 802 : 502)}},
    };
    result.add_category(cfg::category{"Connectivity Options", "", false, false, connectivity});
    if (tls_) {
        const cfg::option::value_option modes[] = {
            choice("Trusted only", "Only accept trusted certificates.", v2::io_value{"trusted_only"}),
            choice("Trusted and new",
                   "Only accept trusted certificates and certificates from previously unknown hosts.",
                   v2::io_value{"new"}),
            choice("Trust all certificates",
                   "Trust all certificates. If a host's certificate has changed, the old certificate will be replaced.",
                   v2::io_value{"all"}),
        };
        const cfg::option security[] = {
            cfg::option{"security.certificate_verification_mode", "Certificate verification mode",
                        "Mode to be used for server certificate validation.", v2::io_value{"trusted_only"}, modes},
        };
        result.add_category(cfg::category{"Security Options", "", false, true, security});
    }
    const cfg::option::value_option bases[] = {
        choice("0-based", "The addresses are sent to the modbus slave as they are defined by the user.",
               v2::io_value{0}),
        choice("1-based",
               "The address space is treated as it starts with the address 1. Since the first address on the modbus "
               "side is always 0, 1 is subtracted from all addresses before they are sent out.\nThe address 0 can't be "
               "used by the user and the modbus address 65535 can't be addressed.",
               v2::io_value{1}),
    };
    const cfg::option tweaks[] = {
        cfg::option{"tweaks.start_address", "Start address",
                    "The first address a user can define. Set to \"0-based\" if the first address is 0 (e.g. 40000) or "
                    "to \"1-based\" if the first address is 1 (e.g. 40001). In \"1-based\" mode the address 0 can't be "
                    "used and on-the-wire the address 65535 can't be addressed.",
                    v2::io_value{0}, bases},
        cfg::option{"tweaks.transaction_limit", "Transaction limit",
                    "Maximum number of transactions that can be active at once. Must be a value between 1 and 32.\n"
                    "Higher values may result in better utilization of the slave / gateway but the slave / gateway "
                    "must support the number of transactions as well. If the connection to the slave is interrupted "
                    "during heavy load, you may need to reduce this value.",
                    v2::io_value{1u}},
        cfg::option{"tweaks.skip_echo_checks", "Ignore echoed values",
                    "Skips verifying values a modbus slave is supposed to echo back in its response to a query. Helps "
                    "when attempting to connect to misbehaving slaves that don't echo back reference IDs or abuse the "
                    "response for custom functionality.\nWarning: These checks are in place to ensure communication "
                    "errors are detected. Only activate this if absolutely required.",
                    v2::io_value{false}},
    };
    result.add_category(cfg::category{"Tweaks", "", false, true, tweaks});
    return result;
}

cfg::option_issue modbus_source_base::check_option(std::string_view key, const v2::io_value& value) const {
    if (key == key_address) {
        if (!has_type(value, v2::io_data_type::string)) return issue("No gateway address given");
        return {};
    }
    if (key == key_port) {
        if (!is_unsigned(value)) return issue("Gateway port must be a positive integer");
        const std::uint64_t port = unsigned_value(value);
        if (port == 0 || port > 65535) return issue("Gateway port must be a number between 1 and 65535");
        return {};
    }
    if (key == key_mode) {
        if (!has_type(value, v2::io_data_type::string)) return issue("Certificate verification mode must be a string");
        if (tls_) {
            v2::io_error ignored;
            const auto text = v2::detail::get_as<v2::utility::string>(value, ignored);
            if (!parse_certificate_verification_mode(text.view()))
                return issue("Unrecognized certificate verification");
        }
        return {};
    }
    if (key == key_skip_echo) {
        if (!has_type(value, v2::io_data_type::boolean)) return issue("\"Ignore echoed values\" must be a boolean");
        return {};
    }
    if (key == key_limit) {
        if (!is_unsigned(value)) return issue("Transaction limit must be a positive integer");
        const std::uint64_t limit = unsigned_value(value);
        if (limit < 1 || limit > 32) return issue("Transaction limit must be a number between 1 and 32");
        return {};
    }
    if (key == key_start) {
        if (!is_unsigned(value)) return issue("Start address must be a positive integer");
        if (unsigned_value(value) > 65535) return issue("Start address must be a number between 0 and 65535");
        return {};
    }
    return {};
}

cfg::option_issue modbus_source_base::verify_option(v2::utility::string_view key, const v2::io_value& value) {
    try {
        return check_option(key.view(), value);
    } catch (...) {
        return {};
    }
}

cfg::verification_result modbus_source_base::verify_configuration(const cfg::store& store) {
    cfg::verification_result result;
    try {
        for (const auto& key : store.keys()) {
            auto found = check_option(key.view(), store.get(key));
            if (found.severity == severity::none) continue;
            cfg::verification_result::issue_type entry;
            entry.severity = found.severity;
            entry.message = std::move(found.message);
            entry.option_keys = v2::utility::array<v2::utility::string>{v2::utility::string{key}};
            result.add_issue(std::move(entry));
        }
    } catch (...) {
        // A result that could not be built completely still lists what was found.
    }
    return result;
}

v2::io_error modbus_source_base::init(const cfg::store& store) {
    try {
        const auto invalid = make_io_source_error(io_source_errc::configuration_invalid);
        const auto verdict = verify_configuration(store);
        if (verdict.begin() != verdict.end()) return invalid;
        if (!store.has(key_address)) return invalid;
        auto mode = certificate_verification_mode::trusted_only;
        if (tls_) {
            const auto text = v2::get_as<v2::utility::string>(store.get(key_mode, v2::io_value{"trusted_only"}));
            const auto parsed = parse_certificate_verification_mode(text.view());
            if (!parsed) return invalid;
            mode = *parsed;
        }
        source_settings next;
        next.gateway_address = std::string{v2::get_as<v2::utility::string>(store.get(key_address)).view()};
        next.gateway_port = std::string{
            v2::get_as<v2::utility::string>(store.get(key_port, v2::io_value{tls_ ? "802" : "502"})).view()};
        next.verification_mode = mode;
        next.options.skip_echo_checks = v2::get_as<bool>(store.get(key_skip_echo, v2::io_value{false}));
        next.options.transaction_limit = v2::get_as<unsigned long long>(store.get(key_limit, v2::io_value{1u}));
        const auto start = v2::get_as<std::uint16_t>(store.get(key_start, v2::io_value{0u}));
        {
            std::lock_guard lock{settings_mutex_};
            settings_ = std::move(next);
        }
        start_address_.store(start);
        return {};
    } catch (const v2::io_exception& e) {
        return e.error();
    } catch (...) {
        return v2::make_io_error(v2::io_errc::unhandled_exception);
    }
}

source_settings modbus_source_base::settings() {
    std::lock_guard lock{settings_mutex_};
    source_settings copy = settings_;
    copy.options.timings = current_client_timings();
    return copy;
}

// ---- TLS ------------------------------------------------------------------------------------------------------

modbus_tls_source::modbus_tls_source(v2::interfaces::backend_context* context) : modbus_source_base(context, true) {}

modbus_tls_source::~modbus_tls_source() { stop_networking(); }

v2::utility::string modbus_tls_source::internal_name() { return v2::utility::string{"modbus.tls.lumo"}; }
v2::utility::string modbus_tls_source::display_name() { return v2::utility::string{"Velmo Modbus TLS Extension"}; }
v2::utility::string modbus_tls_source::description() {
    return v2::utility::string{"Provides access to Modbus via TLS"};
}

v2::utility::array<cfg::certificate_slot> modbus_tls_source::certificate_slots() {
    return v2::utility::array<cfg::certificate_slot>{cfg::certificate_slot{
        "server_cert", "Certificates that can be used for remote endpoint verification.", false, false}};
}

asio::awaitable<std::shared_ptr<client>> modbus_tls_source::create_client() {
    const source_settings s = settings();
    auto c = std::make_shared<modbus_tls_client>(executor(), s.options);
    const std::string endpoint = fmt::format("{}:{}", s.gateway_address, s.gateway_port);
    v2::cert::slot_filter filter;
    for (const auto& [shared, slot] : {std::pair{true, std::string{"server_cert"}},
                                       std::pair{false, std::string{"server_cert"}}, std::pair{false, endpoint}}) {
        const v2::cert::slot_filter::condition condition{shared, v2::utility::string{slot}};
        filter.add_condition(v2::utility::data_view<const v2::cert::slot_filter::condition>{&condition, 1});
    }
    c->set_verify_callback(
        certificate_verification_callback{s.verification_mode, s.gateway_address, endpoint, filter, backend_});
    track_connecting(c);
    co_await c->connect(s.gateway_address, s.gateway_port);
    co_return c;
}

// ---- TCP ------------------------------------------------------------------------------------------------------

modbus_tcp_source::modbus_tcp_source(v2::interfaces::backend_context* context) : modbus_source_base(context, false) {}

modbus_tcp_source::~modbus_tcp_source() { stop_networking(); }

v2::utility::string modbus_tcp_source::internal_name() { return v2::utility::string{"modbus.tcp.lumo"}; }
v2::utility::string modbus_tcp_source::display_name() { return v2::utility::string{"Velmo Modbus TCP Extension"}; }
v2::utility::string modbus_tcp_source::description() {
    return v2::utility::string{"Provides access to Modbus via TCP"};
}

v2::utility::array<cfg::certificate_slot> modbus_tcp_source::certificate_slots() { return {}; }

asio::awaitable<std::shared_ptr<client>> modbus_tcp_source::create_client() {
    const source_settings s = settings();
    auto c = std::make_shared<modbus_tcp_client>(executor(), s.options);
    track_connecting(c);
    co_await c->connect(s.gateway_address, s.gateway_port);
    co_return c;
}

}  // namespace lumo::modbus
