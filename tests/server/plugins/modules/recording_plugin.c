/* A test plugin that logs every hook it receives as "<name> <hook> <arguments>" through the
 * host, so a test reads what reached it from the log. Built several times under different
 * names and behaviours (see the CMakeLists beside it). */
#include <kelvarn/plugin.h>

#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#ifndef PLUGIN_NAME
#error PLUGIN_NAME must be defined
#endif
#ifndef PLUGIN_SLOW_TICK_MS
#define PLUGIN_SLOW_TICK_MS 0
#endif
#ifndef PLUGIN_FAILS
/* A nonzero value makes on_tick and on_player_spawn return an error text; the other hooks still
   return NULL. */
#define PLUGIN_FAILS 0
#endif
#ifndef PLUGIN_INTERFACE
/* Can be overridden, so a build can announce a different interface version in its class table. */
#define PLUGIN_INTERFACE KELVARN_PLUGIN_INTERFACE_VERSION
#endif

#ifdef PLUGIN_MARKS_OPEN
/* Runs the moment the module is mapped, before any registration: appends the plugin's name to
 * the file KELVARN_TEST_PLUGIN_MARKER names, so a test sees whether the module was opened. */
__attribute__((constructor)) static void mark_open(void) {
    /* With the variable unset, or the file impossible to open, the module loads normally and
       leaves no mark. */
    const char* path = getenv("KELVARN_TEST_PLUGIN_MARKER");
    if (path == NULL) return;
    /* Append mode keeps earlier lines, so several modules can mark the same file. */
    FILE* out = fopen(path, "a");
    if (out == NULL) return;
    fputs(PLUGIN_NAME "\n", out);
    fclose(out);
}
#endif

/* One instance's state. Both pointers are borrowed from create's caller: destroy frees only the
   struct, and they must stay valid while hooks can run. */
typedef struct recorder {
    const kelvarn_host_api* api;
    kelvarn_host* host;
} recorder;

static void say(recorder* self, const char* text) {
    self->api->log(self->host, KELVARN_LOG_INFO, text);
}

/* Returns either a string literal or `out`, so the result is good only as long as the caller's
   buffer. It never returns NULL, which lets callers pass it straight to %s. */
static const char* player_text(recorder* self, kelvarn_player player, char* out, size_t size) {
    if (player == KELVARN_NO_PLAYER) return "none";
    if (self->api->player_name(self->host, player, out, size) != KELVARN_OK) return "no player";
    return out;
}

static void* create(const kelvarn_host_api* api, kelvarn_host* host, void* class_data) {
    (void)class_data;
    recorder* self = (recorder*)calloc(1, sizeof(recorder));
    if (self == NULL) return NULL;
    self->api = api;
    self->host = host;
    return self;
}

static void destroy(void* self) {
    free(self);
}

static const char* on_load(void* self) {
    say((recorder*)self, PLUGIN_NAME " on_load");
    return NULL;
}

static const char* on_tick(void* raw, int64_t tick) {
    recorder* self = (recorder*)raw;
#ifndef PLUGIN_QUIET_TICK
    /* A quiet build drops only this log line; the pause and the failure below still apply. */
    char line[128];
    snprintf(line, sizeof line, PLUGIN_NAME " on_tick %lld", (long long)tick);
    say(self, line);
#else
    (void)self;
    (void)tick;
#endif
#if PLUGIN_SLOW_TICK_MS > 0
    {
        /* The whole pause goes into the nanoseconds field, so 8 becomes 8,000,000. The setting
           must stay below 1000, because nanosleep rejects a nanosecond part of a full second or
           more. */
        struct timespec pause = {0, PLUGIN_SLOW_TICK_MS * 1000000L};
        nanosleep(&pause, NULL);
    }
#endif
#if PLUGIN_FAILS
    /* Returned after the line is logged, so a failing build still shows that the tick arrived. */
    return "tick went wrong";
#else
    return NULL;
#endif
}

static const char* on_player_spawn(void* raw, kelvarn_player player) {
    recorder* self = (recorder*)raw;
    char name[64];
    char line[160];
    snprintf(line, sizeof line, PLUGIN_NAME " on_player_spawn %s",
             player_text(self, player, name, sizeof name));
    say(self, line);
#if PLUGIN_FAILS
    return "spawn went wrong";
#else
    return NULL;
#endif
}

static const char* on_player_death(void* raw, kelvarn_player victim, kelvarn_player killer,
                                   int32_t kill_type) {
    recorder* self = (recorder*)raw;
    /* Each player needs a separate buffer: both names are looked up before snprintf reads either,
       and a shared one would print the same name twice. */
    char a[64];
    char b[64];
    char line[200];
    snprintf(line, sizeof line, PLUGIN_NAME " on_player_death %s by %s type %d",
             player_text(self, victim, a, sizeof a), player_text(self, killer, b, sizeof b),
             (int)kill_type);
    say(self, line);
    return NULL;
}

static const char* on_player_kill(void* raw, kelvarn_player killer, kelvarn_player victim,
                                  int32_t kill_type) {
    recorder* self = (recorder*)raw;
    char a[64];
    char b[64];
    char line[200];
    /* Killer comes first here, in the parameters and in the text, the reverse of on_player_death. */
    snprintf(line, sizeof line, PLUGIN_NAME " on_player_kill %s killed %s type %d",
             player_text(self, killer, a, sizeof a), player_text(self, victim, b, sizeof b),
             (int)kill_type);
    say(self, line);
    return NULL;
}

static const char* on_player_team_change(void* raw, kelvarn_player player, int32_t old_team,
                                         int32_t new_team) {
    recorder* self = (recorder*)raw;
    char name[64];
    char line[160];
    snprintf(line, sizeof line, PLUGIN_NAME " on_player_team_change %s %d->%d",
             player_text(self, player, name, sizeof name), (int)old_team, (int)new_team);
    say(self, line);
    return NULL;
}

/* Builds one line such as "(1,2,3) (4,5,6) mined=2" after the hook and player. A negative `mined`
   leaves the suffix out; zero is still printed. */
static void cells_line(recorder* self, const char* hook, kelvarn_player player,
                       const kelvarn_cell* cells, size_t count, int mined) {
    char name[64];
    char line[200];
    int n = snprintf(line, sizeof line, PLUGIN_NAME " %s %s", hook,
                     player_text(self, player, name, sizeof name));
    /* snprintf returns the length it wanted, not what fitted, so `n` can pass the buffer size.
       With n at 195, " (10,20,30)" needs 11 characters, 4 fit and n becomes 206. Stopping there
       keeps the size subtraction from wrapping, and the mined suffix is skipped too. */
    for (size_t i = 0; i < count && n > 0 && (size_t)n < sizeof line; ++i) {
        n += snprintf(line + n, sizeof line - (size_t)n, " (%d,%d,%d)", (int)cells[i].x,
                      (int)cells[i].y, (int)cells[i].z);
    }
    if (mined >= 0 && n > 0 && (size_t)n < sizeof line)
        snprintf(line + n, sizeof line - (size_t)n, " mined=%d", mined);
    say(self, line);
}

static const char* on_blocks_built(void* raw, kelvarn_player player, const kelvarn_cell* cells,
                                   size_t count) {
    cells_line((recorder*)raw, "on_blocks_built", player, cells, count, -1);
    return NULL;
}

static const char* on_blocks_destroyed(void* raw, kelvarn_player player, const kelvarn_cell* cells,
                                       size_t count, int32_t mined) {
    cells_line((recorder*)raw, "on_blocks_destroyed", player, cells, count, mined);
    return NULL;
}

static const char* on_player_leave(void* raw, kelvarn_player player) {
    recorder* self = (recorder*)raw;
    char name[64];
    char line[160];
    kelvarn_player_info info;
    /* Only the status counts: it records whether the host can still look the player up while this
       hook runs. */
    const int on_roster = self->api->player_info(self->host, player, &info) == KELVARN_OK;
    snprintf(line, sizeof line, PLUGIN_NAME " on_player_leave %s on_roster=%d",
             player_text(self, player, name, sizeof name), on_roster);
    say(self, line);
    return NULL;
}

/* Filled by position, so entries must follow the field order of kelvarn_plugin_class, and each
   NULL holds the place of a slot left empty. Static storage keeps the table valid while the module
   stays mapped. */
static const kelvarn_plugin_class RECORDER = {
    PLUGIN_INTERFACE,
    "Recorder",
    PLUGIN_NAME,
    "0.1.0",
    "Kelvarn tests",
    "Logs every hook it receives",
    NULL,
    create,
    destroy,
    on_load,
    NULL,
    NULL,
    NULL,
    on_tick,
    on_player_spawn,
    on_player_death,
    on_player_kill,
    on_player_team_change,
    on_blocks_built,
    on_blocks_destroyed,
    on_player_leave,
};

KELVARN_PLUGIN_EXPORT const char* kelvarn_plugin_register(const kelvarn_host_api* api,
                                                          kelvarn_registrar* registrar) {
#ifdef PLUGIN_REGISTRATION_FAILS
    (void)api;
    (void)registrar;
    (void)&RECORDER;
    return "registration refused by the module";
#else
    /* The host's answer is passed on unchanged, so a refused class reaches the caller as this
       function's own error. */
    return api->register_class(registrar, &RECORDER);
#endif
}
