/* The C interface of older I/O handler libraries: plain exported functions around an opaque instance handle.
   This header is C as well as C++, so such a library can be written in either. */
#ifndef LUMO_KIVO_PLUGIN_HOST_LEGACY_IO_ABI_H
#define LUMO_KIVO_PLUGIN_HOST_LEGACY_IO_ABI_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    IOVT_STRING = 0,
    IOVT_BOOL = 1,
    IOVT_INT64 = 2,
    IOVT_DOUBLE = 3,
    IOVT_UINT64 = 4,
    IOVT_EMPTY = 5,
    IOVT_UNREPRESENTABLE = 6
};

enum { IOSIG_CONNECTIVITY = 3 };

#define IOINFO_LAYOUT_1 0x0001000500000000ULL
#define IOINFO_LAYOUT_2 0x0002000500000000ULL
#define IOINFO_INTERFACE_VERSION 0x0001000400000000ULL

typedef struct IoValue {
    int32_t type;
    int32_t padding;
    union {
        const char* text;
        int64_t i64;
        uint64_t u64;
        double f64;
    } payload;
    uint64_t reserved;
} IoValue;

typedef struct IoWriteRecord {
    const char* name;
    IoValue value;
    int32_t status;
    int32_t padding;
} IoWriteRecord;

typedef struct IoParameterInfo {
    const char* name;
    const char* description;
    uint8_t optional;
    uint8_t padding[7];
} IoParameterInfo;

/* Layout 1 ends after parameter_count. */
typedef struct IoInfo {
    uint64_t layout;
    uint64_t interface_version;
    const char* name;
    const char* description;
    uint64_t version;
    const IoParameterInfo* parameters;
    uint64_t parameter_count;
    int32_t no_connection_settings;
} IoInfo;

typedef struct IoCallbacks {
    void (*log)(const char* format, ...);
    void* context;
    void (*data)(const char* item, const IoValue* value, void* handle);
    void (*function)(void* call_context, const char* text, void* handle);
    const char* parameters[10];
    void (*signal)(void* handle, int signal, ...);
    void (*context_log)(void* handle, int level, const char* text);
    void (*context_logf)(void* handle, int level, const char* format, ...);
} IoCallbacks;

typedef int (*CreateIoInstanceFn)(const char* host, uint16_t port, IoCallbacks* callbacks, void** instance);
typedef void (*DestroyIoInstanceFn)(void* instance);
typedef int (*SubscribeItemsFn)(uint32_t interval, uint64_t count, const char** names, int32_t* types, void* instance);
typedef int (*UnsubscribeItemsFn)(uint64_t count, const char** names, void* instance);
typedef int (*ReadItemFn)(const char* name, void* instance);
typedef int (*ReadItem2Fn)(uint64_t count, const char** names, int32_t* status, void* instance);
typedef int (*WriteItemFn)(const char* name, const IoValue* value, void* reserved, void* instance);
typedef int (*WriteItem2Fn)(uint64_t count, IoWriteRecord* records, void* instance);
typedef int (*CallMethodFn)(void* call_context, const char* object, const char* method, const char* arguments,
                            void* instance);
typedef const IoInfo* (*GetIoInfoFn)(void);

#ifdef __cplusplus
}

static_assert(sizeof(IoValue) == 24 && offsetof(IoValue, payload) == 8 && offsetof(IoValue, reserved) == 16);
static_assert(sizeof(IoWriteRecord) == 40 && offsetof(IoWriteRecord, value) == 8 &&
              offsetof(IoWriteRecord, status) == 32);
static_assert(sizeof(IoParameterInfo) == 24 && offsetof(IoParameterInfo, optional) == 16);
static_assert(offsetof(IoInfo, parameter_count) == 48 && offsetof(IoInfo, no_connection_settings) == 56);
static_assert(sizeof(IoCallbacks) == 136 && offsetof(IoCallbacks, data) == 16 &&
              offsetof(IoCallbacks, parameters) == 32 && offsetof(IoCallbacks, signal) == 112 &&
              offsetof(IoCallbacks, context_logf) == 128);
#endif

#endif
