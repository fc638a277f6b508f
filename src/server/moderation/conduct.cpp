#include "server/moderation/conduct.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "modes/base_mode.h"
#include "server/base/clock.h"
#include "server/base/logging.h"
#include "server/base/server_config.h"
#include "server/host/kelvarn_server.h"
#include "server/moderation/moderation_state.h"
#include "server/players/player.h"
#include "server/session/connection.h"
#include "shared/packets/server_packets.h"
#include "shared/retail_enums.h"
#include "shared/text.h"

namespace kelvarn::conduct {
namespace {

const Logger& log() {
    static const Logger logger = get_logger("conduct");
    return logger;
}

constexpr std::size_t MAX_CHAT_TEXT = 200;
// ClientData action-flag positions that count as input: primary, secondary, zoom, hover.
constexpr std::array<std::size_t, 4> WATCHED_ACTIONS{0, 1, 2, 7};

struct InstigatorEntry {
    const KelvarnServer* server;
    std::shared_ptr<Player> instigator;
};

// Explosions run on the event-loop thread; one stack per thread keeps a second server's loop
// thread (tests, the fleet) apart.
std::vector<InstigatorEntry>& instigator_stack() {
    thread_local std::vector<InstigatorEntry> stack;
    return stack;
}

GriefState& grief_of(Player& player) {
    if (!player.moderation.grief) player.moderation.grief.emplace();
    return *player.moderation.grief;
}

AfkState& afk_of(Player& player) {
    if (!player.moderation.afk) player.moderation.afk.emplace();
    return *player.moderation.afk;
}

bool is_human(const Player* player) {
    return player != nullptr && !player->is_bot && player->connection != nullptr;
}

bool grief_exempt(const KelvarnServer* server, const Player* source) {
    if (!is_human(source)) return true;
    if (server != nullptr && server->mode && server->mode->grief_exempt) return true;
    if (settings(server).grief_exempt_admins && source->admin) return true;
    return source->team == retail::TEAM_SPECTATOR;
}

std::vector<std::uint8_t> system_chat(std::string_view text) {
    packets::ChatMessage line;
    line.player_id = packets::SERVER_PLAYER_ID;
    line.chat_type = packets::CHAT_SYSTEM;
    line.value = std::string(text.substr(0, MAX_CHAT_TEXT));
    return line.generate();
}

void send_private(Player& player, std::string_view text) {
    try {
        player.send(system_chat(text), true);
    } catch (const std::exception& error) {
        log().debug("conduct private message failed: %s", error.what());
    }
}

void kick(KelvarnServer& server, Player& player, std::uint32_t reason,
          const std::string& log_reason, const std::string& announcement) {
    log().warning("conduct kick player=%d name=%s reason=%s", player.id, text::quoted(player.name),
                  log_reason);
    player.disconnect(reason);
    if (!settings(&server).announce_kicks) return;
    try {
        server.broadcast(system_chat(announcement));
    } catch (const std::exception& error) {
        log().debug("conduct announcement failed: %s", error.what());
    }
}

std::string display_name(const Player& player) {
    return player.name.empty() ? std::string("A player") : player.name;
}

void evaluate(const KelvarnServer* server, Player& source, GriefState& grief) {
    if (grief.kick_pending) return;
    const ConductConfig& c = settings(server);
    if (c.grief_kick_enabled && c.grief_kick_points > 0.0 && grief.points >= c.grief_kick_points) {
        grief.kick_pending = true;
        return;
    }
    if (!grief.warned && grief.points >= c.grief_warn_points) {
        grief.warned = true;
        send_private(source, GRIEF_WARNING);
    }
}

bool idle_clock_paused(const KelvarnServer& server, const Player& player) {
    if (player.connection == nullptr || !player.connection->in_game) return true;
    const BaseMode* mode = server.mode.get();
    if (mode == nullptr || !mode->started || mode->ended) return true;
    return player.team != retail::TEAM_SPECTATOR && !player.alive;
}

void run_idle_clock(KelvarnServer& server, Player& player, double dt) {
    const ConductConfig& c = settings(&server);
    const bool spectator = player.team == retail::TEAM_SPECTATOR;
    const double limit = c.afk_kick_seconds <= 0.0 ? 0.0
                         : spectator               ? c.afk_spectator_kick_seconds
                                                   : c.afk_kick_seconds;
    if (limit <= 0.0) return;
    if (c.afk_exempt_admins && player.admin) return;
    AfkState& afk = afk_of(player);
    if (afk.kicked || idle_clock_paused(server, player)) return;
    afk.idle_seconds += std::max(0.0, dt);
    if (afk.idle_seconds >= limit) {
        afk.kicked = true;
        char idle[32];
        std::snprintf(idle, sizeof idle, "%.0f", afk.idle_seconds);
        kick(server, player, retail::DISCONNECT::ERROR_AFK_TIMEOUT,
             "afk idle=" + std::string(idle) + "s",
             display_name(player) + " was kicked for being AFK.");
        return;
    }
    // A spectator's longer limit keeps the playing lead between warning and kick.
    const double warn_at = limit == c.afk_kick_seconds
                               ? c.afk_warn_seconds
                               : std::max(0.0, limit - (c.afk_kick_seconds - c.afk_warn_seconds));
    if (!afk.warned && warn_at > 0.0 && warn_at < limit && afk.idle_seconds >= warn_at) {
        afk.warned = true;
        const long remaining = std::max(1L, std::lround(limit - afk.idle_seconds));
        send_private(player, "You are AFK. Move or you will be kicked in " +
                                 std::to_string(remaining) + " seconds.");
    }
}

}  // namespace

const ConductConfig& settings(const KelvarnServer* server) {
    static const ConductConfig defaults;
    return server != nullptr ? server->config.conduct : defaults;
}

BlastInstigator::BlastInstigator(const KelvarnServer* server, std::shared_ptr<Player> instigator) {
    auto& stack = instigator_stack();
    for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
        if (it->server == server && it->instigator) {
            instigator = it->instigator;
            break;
        }
    }
    stack.push_back({server, std::move(instigator)});
}

BlastInstigator::~BlastInstigator() {
    instigator_stack().pop_back();
}

Player* current_blast_instigator(const KelvarnServer* server) {
    const auto& stack = instigator_stack();
    for (auto it = stack.rbegin(); it != stack.rend(); ++it)
        if (it->server == server) return it->instigator.get();
    return nullptr;
}

Player* attribute_damage_source(const KelvarnServer* server, const Player& victim, Player* source) {
    Player* instigator = current_blast_instigator(server);
    if (instigator == nullptr || source == nullptr || instigator == source ||
        instigator == &victim || instigator->team != victim.team) {
        return source;
    }
    return instigator;
}

double record_team_harm(KelvarnServer* server, Player* victim, Player* source, double amount,
                        bool killed, int kill_type, std::optional<double> now) {
    if (server == nullptr || source == nullptr || victim == nullptr || source == victim) return 0.0;
    if (source->team != victim->team) return 0.0;
    if (kill_type == retail::FORCED_TEAM_CHANGE_KILL || kill_type == retail::TEAM_CHANGE_KILL ||
        kill_type == retail::CLASS_CHANGE_KILL) {
        return 0.0;
    }
    if (grief_exempt(server, source)) return 0.0;
    amount = std::isfinite(amount) ? std::max(0.0, amount) : 0.0;
    if (amount == 0.0 && !killed) return 0.0;
    const double at = now.value_or(monotonic_seconds());
    const ConductConfig& c = settings(server);
    grief_points(server, *source, at);
    GriefState& grief = grief_of(*source);

    double added = amount / 100.0 * c.grief_team_damage_points;
    if (killed) {
        added += c.grief_team_kill_points;
        ++grief.team_kills;
    }
    grief.team_damage += static_cast<std::int64_t>(amount);
    // An incident is a fixed window from its first harm, not extended by later harm.
    if (!(at >= grief.incident_until - c.grief_incident_seconds && at <= grief.incident_until)) {
        grief.incident_until = at + c.grief_incident_seconds;
        grief.incident_points = 0.0;
    }
    if (c.grief_incident_max_points > 0.0)
        added = std::max(0.0, std::min(added, c.grief_incident_max_points - grief.incident_points));
    grief.incident_points += added;
    grief.points += added;

    const bool indirect = current_blast_instigator(server) == source;
    log().info(
        "conduct team-harm source=%d name=%s victim=%d name=%s hp=%d killed=%s kill_type=%d "
        "indirect=%s +%.2f points=%.2f",
        source->id, text::quoted(source->name), victim->id, text::quoted(victim->name),
        static_cast<int>(amount), killed ? "True" : "False", kill_type, indirect ? "True" : "False",
        added, grief.points);
    evaluate(server, *source, grief);
    return added;
}

void note_activity(Player& player) {
    AfkState& afk = afk_of(player);
    afk.idle_seconds = 0.0;
    afk.warned = false;
}

bool observe_input(Player& player, const std::array<bool, 8>& movement,
                   const std::array<double, 3>& orientation,
                   const std::optional<std::array<bool, 8>>& actions) {
    AfkState& afk = afk_of(player);
    std::optional<std::array<bool, 4>> watched;
    if (actions) {
        watched.emplace();
        for (std::size_t i = 0; i < WATCHED_ACTIONS.size(); ++i)
            (*watched)[i] = (*actions)[WATCHED_ACTIONS[i]];
    }
    const bool aim_usable = std::all_of(orientation.begin(), orientation.end(),
                                        [](double v) { return std::isfinite(v); });

    bool active = !afk.last_flags || *afk.last_flags != movement;
    if (watched) {
        const bool any = std::find(watched->begin(), watched->end(), true) != watched->end();
        if (afk.last_actions ? *afk.last_actions != *watched : any) active = true;
    }
    if (aim_usable) {
        bool moved = !afk.last_orientation;
        for (std::size_t i = 0; !moved && i < 3; ++i)
            moved = std::abs(orientation[i] - (*afk.last_orientation)[i]) > AIM_CHANGE;
        // Below the threshold the reference stays, so slow drift adds up until it counts.
        if (moved) {
            afk.last_orientation = orientation;
            active = true;
        }
    }
    afk.last_flags = movement;
    if (watched) afk.last_actions = watched;
    if (active) note_activity(player);
    return active;
}

double grief_points(const KelvarnServer* server, Player& player, double now) {
    const ConductConfig& c = settings(server);
    GriefState& grief = grief_of(player);
    const double elapsed = grief.stamp ? std::max(0.0, now - *grief.stamp) : 0.0;
    if (c.grief_decay_seconds > 0.0 && elapsed > 0.0)
        grief.points = std::max(0.0, grief.points - elapsed / c.grief_decay_seconds);
    grief.stamp = now;
    if (grief.points < c.grief_warn_points / 2.0) grief.warned = false;
    return grief.points;
}

bool selection_menus_bound(const KelvarnServer& server, const Connection& connection) {
    return connection.in_selection_menus && settings(&server).afk_kick_seconds > 0.0;
}

namespace {

// A client in its team and class menus has no player yet; it is bounded as a playing player's
// idle clock is, with the same warning, so it holds a slot no longer than one idling in game.
void run_selection_clock(KelvarnServer& server, Connection& connection, double dt) {
    if (connection.player || connection.in_game) connection.in_selection_menus = false;
    if (!connection.in_selection_menus || connection.peer() == nullptr) return;
    const ConductConfig& c = settings(&server);
    const double limit = c.afk_kick_seconds;
    if (limit <= 0.0) return;
    const BaseMode* mode = server.mode.get();
    if (mode == nullptr || !mode->started || mode->ended) return;
    connection.selection_idle_seconds += std::max(0.0, dt);
    if (connection.selection_idle_seconds >= limit) {
        connection.in_selection_menus = false;
        char idle[32];
        std::snprintf(idle, sizeof idle, "%.0f", connection.selection_idle_seconds);
        log().warning("conduct kick address=%s reason=afk idle=%ss in the selection menus",
                      connection.address(), idle);
        connection.disconnect(retail::DISCONNECT::ERROR_AFK_TIMEOUT);
        return;
    }
    const double warn_at = c.afk_warn_seconds;
    if (!connection.selection_warned && warn_at > 0.0 && warn_at < limit &&
        connection.selection_idle_seconds >= warn_at) {
        connection.selection_warned = true;
        const long remaining = std::max(1L, std::lround(limit - connection.selection_idle_seconds));
        try {
            connection.send(system_chat("You are AFK. Move or you will be kicked in " +
                                        std::to_string(remaining) + " seconds."),
                            true);
        } catch (const std::exception& error) {
            log().debug("conduct private message failed: %s", error.what());
        }
    }
}

}  // namespace

void tick(KelvarnServer& server, double dt, std::optional<double> now) {
    const double at = now.value_or(monotonic_seconds());
    // A copy: a kick may end a connection while the pass runs.
    std::vector<std::shared_ptr<Connection>> connections(server.connections.begin(),
                                                         server.connections.end());
    for (const auto& connection : connections) run_selection_clock(server, *connection, dt);
    for (const PlayerPtr& player : server.players.snapshot()) {
        if (!is_human(player.get())) continue;
        if (GriefState* grief = player->moderation.grief ? &*player->moderation.grief : nullptr) {
            if (grief->kick_pending) {
                grief->kick_pending = false;
                grief->points = 0.0;
                kick(server, *player, retail::DISCONNECT::ERROR_KICK_GRIEFING,
                     "griefing team_kills=" + std::to_string(grief->team_kills) +
                         " team_damage=" + std::to_string(grief->team_damage),
                     display_name(*player) + " was kicked for team griefing.");
                continue;
            }
            grief_points(&server, *player, at);
        }
        run_idle_clock(server, *player, dt);
    }
}

}  // namespace kelvarn::conduct
