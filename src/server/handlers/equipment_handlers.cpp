/*
 * Turns a class or loadout request into one ClassSelection and passes it through a chain of
 * refusals: the rate limit, whether the class is selectable, then the mode's policy. A selection
 * that survives is staged on the player first, and only then may the current life be ended, so the
 * respawn finds it waiting. Both handlers share one per-player stamp of the last class-change
 * death, which spaces out the lives ended this way.
 */
#include "server/handlers/equipment_handlers.h"

#include <string>
#include <vector>

#include "modes/base_mode.h"
#include "server/base/clock.h"
#include "server/base/logging.h"
#include "server/handlers/client_rates.h"
#include "server/handlers/handler_modules.h"
#include "server/handlers/packet_handler.h"
#include "server/handlers/player_side_table.h"
#include "server/handlers/team_change.h"
#include "server/host/kelvarn_server.h"
#include "server/players/class_selection.h"
#include "server/players/player.h"
#include "server/players/player_log_source.h"
#include "server/session/class_queries.h"
#include "shared/retail_enums.h"

namespace kelvarn {

namespace {

const Logger& log() {
    static const Logger logger = get_logger("server.equipment_handlers");
    return logger;
}

// The stamp belongs on the player record and would go with it (requested as a Player field);
// until then it lives in this bounded table.
struct ClassChangeSlot {
    std::optional<double> last_death_at;  // monotonic
};

// The table is thread_local, so a call from a second thread would look in a different table, find
// no stamp there and let the cooldown pass.
ClassChangeSlot* class_change_slot(const PlayerPtr& player) {
    thread_local PlayerSideTable<ClassChangeSlot> table;
    return table.of(player);
}

// The items 3 and 7 give "[3, 7]"; an empty list gives "[]".
std::string list_text(const std::vector<int>& items) {
    std::string text = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) text += ", ";
        text += std::to_string(items[i]);
    }
    return text + "]";
}

// A DEBUG line about one of the player's requests, within the player's share of the log.
void note(const Player& player, std::string_view format) {
    // The player's name is the only argument passed on, so the format needs exactly one %s.
    log_limited(log(), LogLevel::DEBUG, log_source_of(player), "class-request", CLIENT_LOG_LIMIT,
                format, player.name);
}

// All four parts must match; a selection that differs only in its prefabs still counts as a
// change.
bool same_as_current_life(const Player& player, const ClassSelection& selection) {
    return selection.class_id() == player.class_id && selection.loadout() == player.loadout &&
           selection.prefabs() == player.prefabs && selection.ugc_tools() == player.ugc_tools;
}

// The builder's backpack on the Map Creator runtime changes in place and every in-game client
// sees it at once.
void apply_builder_backpack(KelvarnServer& server, Player& player,
                            const ClassSelection& selection) {
    player.apply_class_selection(selection);
    // Whatever was staged earlier is dropped here. If it stayed, handle_change_class could pick up
    // the older pending selection when the same class is requested again.
    player.pending_selection.reset();
    player.pending_class_id.reset();
    player.pending_loadout.reset();
    // The packet is filled from the normalised selection, so clients are shown what the server
    // accepted and not what the sender asked for.
    packets::SetClassLoadout packet;
    packet.player_id = player.id;
    packet.class_id = selection.class_id();
    packet.instant = 1;
    packet.loadout = selection.loadout();
    packet.prefabs = selection.prefabs();
    packet.ugc_tools = selection.ugc_tools();
    server.broadcast(packet.generate());
}

}  // namespace

// Returns a pointer into the table so that the caller can read the old stamp and write the new one
// in place.
std::optional<double>* last_class_change_death_at(const PlayerPtr& player) {
    ClassChangeSlot* slot = class_change_slot(player);
    return slot ? &slot->last_death_at : nullptr;
}

bool _end_life_for_class_change(KelvarnServer& server, const PlayerPtr& player) {
    const double now = monotonic_seconds();
    std::optional<double>* last = last_class_change_death_at(player);
    // With a last death at 100.0, a request at 102.9 is inside the 3 seconds and is refused, while
    // one at 103.0 goes through. Without a slot there is no cooldown.
    if (last && *last && now - **last < CLASS_CHANGE_DEATH_COOLDOWN_SECONDS) {
        _tell_player(*player, "Your new class/loadout applies on your next respawn.");
        return false;
    }
    // Stamped only when a life really ends, so refused requests do not prolong the wait.
    if (last) *last = now;
    // A recent enemy attacker still gets the kill.
    end_life_for_transition(server, *player, retail::CLASS_CHANGE_KILL);
    return true;
}

// Whether the active mode's class policy refuses the selection.
static bool mode_locks_selection(KelvarnServer& server, Player& player,
                                 const ClassSelection& selection) {
    // Three answers are possible: true allows, false locks, and an empty optional means the mode
    // takes no position, which counts as allowed. No mode at all also locks nothing.
    if (!server.mode) return false;
    const std::optional<bool> allowed = server.mode->allows_class_selection(player, selection);
    return allowed.has_value() && !*allowed;
}

asio::awaitable<void> handle_set_class_loadout(KelvarnServer& server, const PlayerPtr& player,
                                               const packets::SetClassLoadout& packet) {
    if (!_rate_allowed(server, player, InputRateKind::class_loadout)) co_return;
    Player& p = *player;
    // Every check below judges this normalised result, never the raw packet fields.
    const ClassSelection selection =
        normalize_server_selection(server.config, packet.class_id, packet.loadout, packet.prefabs,
                                   packet.ugc_tools, p.class_id);
    if (!is_class_selectable(server, selection.class_id())) {
        note(p, "Ignoring disabled class/loadout from %s");
        co_return;
    }
    if (mode_locks_selection(server, p, selection)) {
        note(p, "Ignoring mode-locked loadout change from %s");
        co_return;
    }
    // Without this test, confirming the menu with nothing changed would cost a living player the
    // current life.
    if (same_as_current_life(p, selection)) {
        // A selection staged earlier stays staged.
        note(p, "Ignoring unchanged class/loadout from %s");
        co_return;
    }
    // Both the current and the requested class must be the builder. A switch into or out of that
    // class takes the staged path like any other.
    if (server.config.ugc_runtime && p.class_id == retail::CLASS_UGCBUILDER &&
        selection.class_id() == retail::CLASS_UGCBUILDER) {
        apply_builder_backpack(server, p, selection);
    } else {
        // Staged even if the cooldown then keeps the player alive: the choice waits for the next
        // respawn. A dead player only needs the staging.
        p.stage_class_selection(selection);
        if (p.alive) _end_life_for_class_change(server, player);
    }
    // Written for staged and live changes alike, so the line records an accepted selection, not a
    // life that ended.
    log_limited(log(), LogLevel::INFO, log_source_of(p), "loadout", CLIENT_LOG_LIMIT,
                "LOADOUT %s -> class=%d loadout=%s instant=%s", p.name, selection.class_id(),
                list_text(selection.loadout()), packet.instant);
}

asio::awaitable<void> handle_change_class(KelvarnServer& server, const PlayerPtr& player,
                                          const packets::ChangeClass& packet) {
    if (!_rate_allowed(server, player, InputRateKind::class_change)) co_return;
    Player& p = *player;
    // A packet without a class id stands for the player's current class.
    const int requested = packet.class_id.value_or(p.class_id);
    // If class 2 is staged with a chosen loadout, a request for class 2 keeps that loadout; a
    // request for class 3 is built from empty lists instead.
    const ClassSelection selection =
        p.pending_selection && p.pending_selection->class_id() == requested
            ? *p.pending_selection
            : normalize_server_selection(server.config, requested, {}, {}, {}, p.class_id);
    if (!is_class_selectable(server, selection.class_id())) {
        note(p, "Ignoring disabled class change from %s");
        co_return;
    }
    if (mode_locks_selection(server, p, selection)) {
        note(p, "Ignoring mode-locked class change from %s");
        co_return;
    }
    p.stage_class_selection(selection);
    // Requesting the current class never ends the life, but the staging above has already
    // happened: a player of class 2 with class 3 pending who asks for 2 lives on, and class 3 is
    // no longer pending.
    if (selection.class_id() != p.class_id && p.alive) _end_life_for_class_change(server, player);
}

void register_equipment_handlers() {
    register_handler<packets::SetClassLoadout>("SetClassLoadout", &handle_set_class_loadout);
    register_handler<packets::ChangeClass>("ChangeClass", &handle_change_class);
}

}  // namespace kelvarn
