#pragma once

// The server's side of the plugin interface: the one host function table, and the context a
// plugin instance is given. Gameplay thread only.

#include "kelvarn/plugin.h"
#include "server/players/player.h"

namespace kelvarn {
class KelvarnServer;
}

// Opaque to plugins. One per plugin manager; it outlives every instance the manager made.
struct kelvarn_host {
    kelvarn::KelvarnServer* server = nullptr;
};

namespace kelvarn::plugins {

/// The host function table: process-wide and never freed, since modules are never unloaded
/// and may keep the pointer.
const kelvarn_host_api* host_api();

/// The roster player a handle names, or null when it names nobody on the roster now.
PlayerPtr resolve_player(const kelvarn_host& host, kelvarn_player handle);

}  // namespace kelvarn::plugins
