// Test modules whose behaviour a C table cannot show alone: a hook that throws a C++ exception
// through the interface, two classes of one module sharing a name, and a module without the
// registration function (built with NO_REGISTRATION).
#include <kelvarn/plugin.h>

#include <cstdlib>
#include <stdexcept>

#ifndef NO_REGISTRATION
namespace {

int g_instance = 0;

void* create(const kelvarn_host_api*, kelvarn_host*, void*) {
    return &g_instance;
}

#ifdef THROWING
const char* throwing_spawn(void*, kelvarn_player) {
    throw std::runtime_error("spawn threw");
}

const char* throwing_tick(void*, int64_t) {
    throw 42;  // not even a std::exception
}
#endif

kelvarn_plugin_class make(const char* class_name, const char* name, const char* version) {
    kelvarn_plugin_class table{};
    table.interface_version = KELVARN_PLUGIN_INTERFACE_VERSION;
    table.class_name = class_name;
    table.name = name;
    table.version = version;
    table.create = create;
    return table;
}

}  // namespace

extern "C" KELVARN_PLUGIN_EXPORT const char* kelvarn_plugin_register(const kelvarn_host_api* api,
                                                                     kelvarn_registrar* registrar) {
#ifdef THROWING
    kelvarn_plugin_class table = make("Thrower", "Thrower", "1.0.0");
    table.on_player_spawn = throwing_spawn;
    table.on_tick = throwing_tick;
    return api->register_class(registrar, &table);
#else
    // Registered out of class-name order; the loader yields AClass first.
    kelvarn_plugin_class second = make("ZClass", "Twin", "2.0.z");
    kelvarn_plugin_class first = make("AClass", "Twin", "1.0.a");
    if (const char* error = api->register_class(registrar, &second)) return error;
    return api->register_class(registrar, &first);
#endif
}
#else
extern "C" KELVARN_PLUGIN_EXPORT int kelvarn_plugin_something_else() {
    return 0;
}
#endif
