#include <lumo/kivo/plugin_host/unsupported_extension.hpp>

namespace lumo::kivo {
namespace sdk = iosdk::v2;
namespace {

sdk::io_error unsupported() { return sdk::make_io_error(sdk::io_errc::not_supported); }

class unsupported_extension final : public sdk::make_object_implementation<sdk::interfaces::io_extension> {
public:
    explicit unsupported_extension(std::string name) : name_(std::move(name)) {}

    sdk::io_version version() override { return {}; }
    sdk::utility::string internal_name() override { return sdk::utility::string(std::string_view(name_)); }
    sdk::utility::string display_name() override { return internal_name(); }
    sdk::utility::string description() override { return {}; }
    sdk::utility::enum_bitset<sdk::io_features> features() override { return {}; }
    sdk::config::config_template configuration_template() override { return {}; }
    sdk::config::verification_result verify_configuration(const sdk::config::store&) override { return {}; }
    sdk::config::option_issue verify_option(sdk::utility::string_view, const sdk::io_value&) override { return {}; }
    sdk::utility::array<sdk::config::certificate_slot> certificate_slots() override { return {}; }
    sdk::io_error init(const sdk::config::store&) override { return {}; }
    sdk::io_error start_connecting(sdk::interfaces::io_connection_observer*) override { return {}; }
    void add_connectivity_observer(sdk::interfaces::io_connection_observer*) override {}
    void remove_connectivity_observer(sdk::interfaces::io_connection_observer*) override {}
    sdk::io_error connect() override { return {}; }
    void disconnect() override {}
    sdk::io_error subscribe(std::uint32_t, sdk::utility::data_view<const sdk::io_subscribe_request>,
                            sdk::subscription_result&) override {
        return unsupported();
    }
    sdk::io_error unsubscribe(sdk::utility::data_view<const sdk::subscription_id>) override { return unsupported(); }
    sdk::io_error read_sync(sdk::utility::data_view<const sdk::plc_identifier>, sdk::read_result&) override {
        return unsupported();
    }
    sdk::io_error read_async(sdk::utility::data_view<const sdk::plc_identifier>,
                             const sdk::interfaces::object_ptr<sdk::interfaces::async_read_callback>&) override {
        return unsupported();
    }
    sdk::io_error write_sync(sdk::utility::data_view<const sdk::io_write_request>, sdk::write_result&) override {
        return unsupported();
    }
    sdk::io_error write_async(sdk::utility::data_view<const sdk::io_write_request>,
                              const sdk::interfaces::object_ptr<sdk::interfaces::async_write_callback>&) override {
        return unsupported();
    }
    sdk::io_error call_method_sync(const sdk::plc_identifier&, const sdk::plc_identifier&, const sdk::io_value&,
                                   sdk::io_value&) override {
        return unsupported();
    }
    sdk::io_error call_method_async(
        const sdk::plc_identifier&, const sdk::plc_identifier&, const sdk::io_value&,
        const sdk::interfaces::object_ptr<sdk::interfaces::async_method_callback>&) override {
        return unsupported();
    }
    sdk::io_error browse(const sdk::plc_identifier&, sdk::browse_result&) override { return unsupported(); }
    sdk::io_error structure_info(const sdk::io_data_type&, sdk::io_structure_type&) override { return unsupported(); }
    sdk::io_error namespaces(sdk::utility::array<sdk::namespace_info>&) override { return unsupported(); }

private:
    std::string name_;
};

}  // namespace

io_source::extension_ptr make_unsupported_extension(std::string internal_name) {
    return io_source::extension_ptr::adopt(new unsupported_extension(std::move(internal_name)));
}

}  // namespace lumo::kivo
