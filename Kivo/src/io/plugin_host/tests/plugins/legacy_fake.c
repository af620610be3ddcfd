/* An older-style I/O handler library for the adapter tests. One source, several variants chosen at build time:
   LEGACY_FULL exports every entry point, LEGACY_MINIMAL only CreateIoInstance and DestroyIoInstance,
   LEGACY_HALF_SUBSCRIBE SubscribeItems without UnsubscribeItems, LEGACY_OLD_INTERFACE an information record of
   interface version 1.3. Item "temp" holds a double, "flag" a boolean, "bad" reports an unknown type code,
   "missing" cannot be read, every other name holds the last integer written to it (initially 7). */
#include <stdlib.h>
#include <string.h>

#include <lumo/kivo/plugin_host/legacy_io_abi.h>

#define EXPORT __attribute__((visibility("default")))

typedef struct instance {
    IoCallbacks* callbacks;
    char last_name[64];
    int64_t last_value;
    double temp;
} instance;

#if defined(LEGACY_FULL) || defined(LEGACY_OLD_INTERFACE)
static const IoParameterInfo parameters[2] = {
    {"device", "Device to open", 0, {0}},
    {NULL, NULL, 1, {0}},
};

static IoInfo info = {
    IOINFO_LAYOUT_2,
#ifdef LEGACY_OLD_INTERFACE
    0x0001000300000000ULL,
#else
    IOINFO_INTERFACE_VERSION,
#endif
    "legacy-fake",         "Older library for tests", 0x0003000200010000ULL, parameters, 2, 0,
};
#endif

EXPORT int CreateIoInstance(const char* host, uint16_t port, IoCallbacks* callbacks, void** out) {
    if (host != NULL && strcmp(host, "refuse") == 0) return 1;
    (void)port;
    instance* self = calloc(1, sizeof(instance));
    if (self == NULL) return 1;
    self->callbacks = callbacks;
    self->last_value = 7;
    self->temp = 21.5;
    *out = self;
    callbacks->context_logf(callbacks->context, 2, "connected to %s:%u with %s", host, (unsigned)port,
                            callbacks->parameters[0] ? callbacks->parameters[0] : "(none)");
    callbacks->signal(callbacks->context, IOSIG_CONNECTIVITY, 1);
    return 0;
}

EXPORT void DestroyIoInstance(void* p) { free(p); }

#if defined(LEGACY_FULL) || defined(LEGACY_OLD_INTERFACE) || defined(LEGACY_HALF_SUBSCRIBE)

static void deliver(instance* self, const char* name) {
    IoValue v;
    memset(&v, 0, sizeof v);
    if (strcmp(name, "temp") == 0) {
        v.type = IOVT_DOUBLE;
        v.payload.f64 = self->temp;
    } else if (strcmp(name, "flag") == 0) {
        v.type = IOVT_BOOL;
        v.payload.i64 = 1;
    } else {
        v.type = IOVT_INT64;
        v.payload.i64 = strcmp(name, self->last_name) == 0 ? self->last_value : 7;
    }
    self->callbacks->data(name, &v, self->callbacks->context);
}

EXPORT int SubscribeItems(uint32_t interval, uint64_t count, const char** names, int32_t* types, void* p) {
    instance* self = p;
    (void)interval;
    if (self == NULL) return 1;
    for (uint64_t i = 0; i < count; ++i) {
        if (strcmp(names[i], "temp") == 0)
            types[i] = IOVT_DOUBLE;
        else if (strcmp(names[i], "flag") == 0)
            types[i] = IOVT_BOOL;
        else if (strcmp(names[i], "bad") == 0)
            types[i] = 7;
        else
            types[i] = IOVT_INT64;
        deliver(self, names[i]);
    }
    return 0;
}
#endif

#if defined(LEGACY_FULL) || defined(LEGACY_OLD_INTERFACE)
EXPORT int UnsubscribeItems(uint64_t count, const char** names, void* p) {
    (void)count;
    (void)names;
    return p == NULL ? 1 : 0;
}

EXPORT int ReadItem2(uint64_t count, const char** names, int32_t* status, void* p) {
    instance* self = p;
    if (self == NULL) return 1;
    for (uint64_t i = 0; i < count; ++i) {
        if (strcmp(names[i], "missing") == 0) {
            status[i] = 1;
            continue;
        }
        deliver(self, names[i]);
    }
    return 0;
}

EXPORT int WriteItem2(uint64_t count, IoWriteRecord* records, void* p) {
    instance* self = p;
    if (self == NULL) return 1;
    for (uint64_t i = 0; i < count; ++i) {
        if (records[i].name == NULL) return 1;
        strncpy(self->last_name, records[i].name, sizeof self->last_name - 1);
        if (records[i].value.type == IOVT_INT64) self->last_value = records[i].value.payload.i64;
        if (records[i].value.type == IOVT_UINT64) self->last_value = (int64_t)records[i].value.payload.u64;
        if (records[i].value.type == IOVT_DOUBLE) self->temp = records[i].value.payload.f64;
    }
    return 0;
}

EXPORT int CallMethod(void* call, const char* object, const char* method, const char* arguments, void* p) {
    instance* self = p;
    (void)object;
    if (self == NULL || strcmp(method, "fail") == 0) return 1;
    if (strcmp(method, "echo") == 0) {
        char text[256];
        strcpy(text, "{\"data\":");
        strncat(text, arguments, sizeof text - 16);
        strcat(text, "}");
        self->callbacks->function(call, text, self->callbacks->context);
    } else if (strcmp(method, "flap") == 0) {
        /* Connection lost and back, many times, ending connected. */
        for (int i = 0; i < 1000; ++i) self->callbacks->signal(self->callbacks->context, IOSIG_CONNECTIVITY, i % 2);
        self->callbacks->function(call, "{}", self->callbacks->context);
    } else if (strcmp(method, "broken") == 0) {
        self->callbacks->function(call, "[1,2]", self->callbacks->context);
    } else {
        self->callbacks->function(call, "{\"data\":-5}", self->callbacks->context);
    }
    return 0;
}

EXPORT const IoInfo* GetIoInfo(void) { return &info; }
#endif
