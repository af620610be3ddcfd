// The fake plug-in as a library of its own, loaded the way the server loads plug-ins.

#include <lumo/iosdk/v2/export.hpp>
#include <lumo/kivo/io_test/fake_extension.hpp>

namespace sdk = lumo::iosdk::v2;

LUMO_IOSDK_PLUGIN_EXPORT void CreateIoInstance2(sdk::interfaces::io_extension** out, sdk::interfaces::backend_context*,
                                                sdk::io_error* error) {
    if (out == nullptr) return;
    try {
        *out = lumo::kivo::io_test::fake_extension::create().detach();
    } catch (...) {
        *out = nullptr;
        if (error) *error = sdk::make_io_error(sdk::io_errc::unhandled_exception);
    }
}
