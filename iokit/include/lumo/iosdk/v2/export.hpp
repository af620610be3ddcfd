#pragma once

// Symbols of the SDK library are visible to every module; everything else is hidden.
#if defined(LUMO_IOSDK_BUILDING_LIBRARY)
#define LUMO_IOSDK_API __attribute__((visibility("default")))
#else
#define LUMO_IOSDK_API
#endif

// Plug-in factories are exported from the plug-in modules themselves.
#define LUMO_IOSDK_PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))
