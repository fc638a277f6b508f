/*
 * The Kelvarn plugin interface, version 1.
 *
 * A plugin module is a shared library (".so") placed directly in the server's plugin folder.
 * It exports one function, kelvarn_plugin_register, which the server calls once per server
 * start with the host interface and a registrar; the function registers the module's plugin
 * classes through `register_class` and returns NULL, or returns an error text, in which case
 * none of the module's classes is used. The server never unloads a module it has opened.
 *
 * Threads: every call from the server into a plugin, and every host function a plugin calls,
 * happens on the server's gameplay thread. Host functions must not be called from other
 * threads. A hook runs synchronously inside the simulation step; a slow hook delays the tick.
 *
 * Errors: a hook returns NULL for success or a NUL-terminated error text, which the server
 * copies at once (a static string or text owned by the instance is fine). The server logs the
 * error and goes on with the next plugin. A C++ plugin should not let an exception leave a
 * hook; the server catches one if it does, but catching it at the source is the plugin's part.
 * No host function throws or longjmps into the module.
 *
 * Player handles: a kelvarn_player names one player object for the whole run and is never
 * reused. Every host function checks it against the current roster first; a player who has
 * left gives KELVARN_NO_PLAYER_FOUND, never a crash. 0 (KELVARN_NO_PLAYER) names nobody.
 */
#ifndef KELVARN_PLUGIN_H
#define KELVARN_PLUGIN_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KELVARN_PLUGIN_INTERFACE_VERSION 1u
#define KELVARN_PLUGIN_REGISTER_SYMBOL "kelvarn_plugin_register"

#if defined(__GNUC__)
#define KELVARN_PLUGIN_EXPORT __attribute__((visibility("default")))
#else
#define KELVARN_PLUGIN_EXPORT
#endif

/* The server's side, handed to `create`; valid until the instance's `destroy` returns. */
typedef struct kelvarn_host kelvarn_host;
/* Collects a module's classes; valid only during kelvarn_plugin_register. */
typedef struct kelvarn_registrar kelvarn_registrar;

typedef uint64_t kelvarn_player;
#define KELVARN_NO_PLAYER ((kelvarn_player)0)

typedef enum kelvarn_status {
    KELVARN_OK = 0,
    KELVARN_NO_PLAYER_FOUND = 1, /* the handle names no player of the current roster */
    KELVARN_INVALID_ARGUMENT = 2,
    KELVARN_UNKNOWN_KEY = 3,
    KELVARN_TRUNCATED = 4, /* the text did not fit; the buffer holds a NUL-terminated prefix */
    KELVARN_FAILED = 5
} kelvarn_status;

enum {
    KELVARN_LOG_DEBUG = 10,
    KELVARN_LOG_INFO = 20,
    KELVARN_LOG_WARNING = 30,
    KELVARN_LOG_ERROR = 40
};

/* One map cell; z grows downward. */
typedef struct kelvarn_cell {
    int32_t x;
    int32_t y;
    int32_t z;
} kelvarn_cell;

/* A copy of a player's fields at the moment of the call. Teams are internal ids (1 and 2;
 * 0 for a spectator); the position is the eye position in map cells. */
typedef struct kelvarn_player_info {
    int32_t id;
    int32_t team;
    int32_t health;
    int32_t alive;  /* 0 or 1 */
    int32_t is_bot; /* 0 or 1 */
    int32_t admin;  /* 0 or 1 */
    int64_t kills;
    int64_t deaths;
    int64_t score;
    double x;
    double y;
    double z;
} kelvarn_player_info;

typedef struct kelvarn_plugin_class kelvarn_plugin_class;

/* The host interface. One table for the whole process, alive until the process ends. */
typedef struct kelvarn_host_api {
    uint32_t interface_version; /* KELVARN_PLUGIN_INTERFACE_VERSION of the server */

    /* Registration (only inside kelvarn_plugin_register). The class is copied, its texts
     * included. NULL on success, else the reason it was refused. */
    const char* (*register_class)(kelvarn_registrar* registrar,
                                  const kelvarn_plugin_class* plugin_class);

    /* Logging: one line at `level` (KELVARN_LOG_*), under the plugin logger. */
    void (*log)(kelvarn_host* host, int level, const char* text);

    /* Configuration: the current value of one server setting as text. Keys: "server_name",
     * "map_name", "game_mode", "max_players", "tick_rate", "port". */
    kelvarn_status (*config_text)(kelvarn_host* host, const char* key, char* buffer, size_t size);

    /* Players: the roster in join order (up to `capacity`; the result is the full count),
     * a player by id (KELVARN_NO_PLAYER when none), a player's fields and name. */
    size_t (*list_players)(kelvarn_host* host, kelvarn_player* out, size_t capacity);
    kelvarn_player (*player_by_id)(kelvarn_host* host, int32_t id);
    kelvarn_status (*player_info)(kelvarn_host* host, kelvarn_player player,
                                  kelvarn_player_info* out);
    kelvarn_status (*player_name)(kelvarn_host* host, kelvarn_player player, char* buffer,
                                  size_t size);

    /* Messages and chat; texts are 1 to 256 bytes of UTF-8. A system chat line to one player,
     * a system chat line to everyone in the game, a top-screen message to everyone. */
    kelvarn_status (*send_message)(kelvarn_host* host, kelvarn_player player, const char* text);
    kelvarn_status (*broadcast_chat)(kelvarn_host* host, const char* text);
    kelvarn_status (*broadcast_overlay)(kelvarn_host* host, const char* text);
} kelvarn_host_api;

/* One plugin class. Every hook may be NULL (the event is then passed over for this class).
 * `self` is what `create` returned. */
struct kelvarn_plugin_class {
    uint32_t interface_version; /* KELVARN_PLUGIN_INTERFACE_VERSION the module was built with */
    const char* class_name;     /* required; orders the classes of one module */
    const char* name;           /* NULL: "Base Plugin"; also the name the lists match */
    const char* version;        /* NULL: "1.0.0" */
    const char* author;         /* NULL: "Unknown" */
    const char* description;    /* NULL: "" */
    void* class_data;           /* handed to `create` unchanged */

    /* Required: a new instance, or NULL when it cannot be made. */
    void* (*create)(const kelvarn_host_api* api, kelvarn_host* host, void* class_data);
    /* Releases an instance when the server object goes (never while the server runs). */
    void (*destroy)(void* self);

    const char* (*on_load)(void* self);
    const char* (*on_unload)(void* self);
    const char* (*on_enable)(void* self);
    const char* (*on_disable)(void* self);

    /* Every simulation step, after the mode's tick, within the tick budget. */
    const char* (*on_tick)(void* self, int64_t tick);
    /* Game events, after the mode has seen them. Kill types are the game's kill type codes;
     * `killer` of a death may be KELVARN_NO_PLAYER. */
    const char* (*on_player_spawn)(void* self, kelvarn_player player);
    const char* (*on_player_death)(void* self, kelvarn_player victim, kelvarn_player killer,
                                   int32_t kill_type);
    const char* (*on_player_kill)(void* self, kelvarn_player killer, kelvarn_player victim,
                                  int32_t kill_type);
    const char* (*on_player_team_change)(void* self, kelvarn_player player, int32_t old_team,
                                         int32_t new_team);
    const char* (*on_blocks_built)(void* self, kelvarn_player player, const kelvarn_cell* cells,
                                   size_t count);
    const char* (*on_blocks_destroyed)(void* self, kelvarn_player player, const kelvarn_cell* cells,
                                       size_t count, int32_t mined);
    /* A client disconnected; the player is still on the roster during this call. */
    const char* (*on_player_leave)(void* self, kelvarn_player player);
};

/* Exported by every plugin module. NULL on success, else why registration failed. */
typedef const char* (*kelvarn_plugin_register_fn)(const kelvarn_host_api* api,
                                                  kelvarn_registrar* registrar);

#ifdef __cplusplus
}
#endif

#endif /* KELVARN_PLUGIN_H */
