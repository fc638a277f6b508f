/* A minimal Kelvarn plugin: greets every player at each spawn and counts the kills it saw. */
#include <kelvarn/plugin.h>

#include <stdio.h>
#include <stdlib.h>

/* Sends a message to a player at each spawn event and a chat broadcast at every hundredth kill
   event. The host enters through kelvarn_plugin_register, which hands over the GREETER table. Its
   create callback allocates one greeter holding the api table and host handle, and the other
   callbacks get that pointer back as their first argument. Event callbacks return NULL for success
   or a text saying what failed. */
typedef struct greeter {
    const kelvarn_host_api* api;
    kelvarn_host* host;
    long kills;
} greeter;

static void* greeter_create(const kelvarn_host_api* api, kelvarn_host* host, void* class_data) {
    (void)class_data;
    /* Zeroed memory starts kills at 0, so just the two pointers need setting. */
    greeter* self = calloc(1, sizeof *self);
    if (self == NULL) return NULL;
    self->api = api;
    self->host = host;
    return self;
}

static void greeter_destroy(void* self) {
    free(self);
}

static const char* greeter_on_load(void* raw) {
    greeter* self = raw;
    char map[64];
    /* The buffer is uninitialised until this call succeeds, so a failure has to return before the
       text is formatted. */
    if (self->api->config_text(self->host, "map_name", map, sizeof map) != KELVARN_OK)
        return "cannot read the map name";
    char line[128];
    snprintf(line, sizeof line, "greeter ready on %s", map);
    self->api->log(self->host, KELVARN_LOG_INFO, line);
    return NULL;
}

static const char* greeter_on_player_spawn(void* raw, kelvarn_player player) {
    greeter* self = raw;
    char name[64];
    /* The player may have left since the event was queued; that is no error. */
    if (self->api->player_name(self->host, player, name, sizeof name) == KELVARN_NO_PLAYER_FOUND)
        return NULL;
    char line[128];
    snprintf(line, sizeof line, "Good luck, %s!", name);
    self->api->send_message(self->host, player, line);
    return NULL;
}

static const char* greeter_on_player_kill(void* raw, kelvarn_player killer, kelvarn_player victim,
                                          int32_t kill_type) {
    greeter* self = raw;
    (void)killer;
    (void)victim;
    (void)kill_type;
    /* Incrementing first makes the hundredth kill the trigger: 99 becomes 100, and 100 % 100 is 0. */
    if (++self->kills % 100 == 0) self->api->broadcast_chat(self->host, "Another hundred kills!");
    return NULL;
}

/* Static storage keeps the table valid after registration returns. */
static const kelvarn_plugin_class GREETER = {
    .interface_version = KELVARN_PLUGIN_INTERFACE_VERSION,
    .class_name = "Greeter",
    .name = "Greeter",
    .version = "1.0.0",
    .author = "Kelvarn",
    .description = "Greets players as they spawn",
    .create = greeter_create,
    .destroy = greeter_destroy,
    .on_load = greeter_on_load,
    .on_player_spawn = greeter_on_player_spawn,
    .on_player_kill = greeter_on_player_kill,
};

KELVARN_PLUGIN_EXPORT const char* kelvarn_plugin_register(const kelvarn_host_api* api,
                                                          kelvarn_registrar* registrar) {
    /* Checked before register_class is used, since another interface version may lay the table out
       differently. */
    if (api->interface_version != KELVARN_PLUGIN_INTERFACE_VERSION)
        return "built for another plugin interface version";
    return api->register_class(registrar, &GREETER);
}
