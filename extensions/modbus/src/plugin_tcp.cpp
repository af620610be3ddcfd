// Entry of the Modbus TCP plug-in: its one export creates a source.

#include <lumo/iosdk/v2/interfaces/factory.hpp>
#include <lumo/modbus/sources.hpp>

LUMO_IOSDK_PLUGIN_EXPORT void CreateIoInstance2(lumo::iosdk::v2::interfaces::io_extension** out,
                                                lumo::iosdk::v2::interfaces::backend_context* context,
                                                lumo::iosdk::v2::io_error* error) {
    lumo::iosdk::v2::interfaces::create_extension_instance<lumo::modbus::modbus_tcp_source>(out, context, error);
}
