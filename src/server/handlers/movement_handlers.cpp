/*
 * Carries the frequent client packets into the player's state, each behind its own rate limit. An
 * input frame goes to the conduct observer and the input buffer first; only a frame whose label is
 * fresh goes on to change aim, held keys and tool, in that order, because the paintbrush step
 * reads the aim just set. Position samples are kept as reports for measuring drift, and the
 * handler does not assign them to the player's own coordinates.
 */
#include "server/handlers/movement_handlers.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>

#include "modes/base_mode.h"
#include "server/base/clock.h"
#include "server/base/logging.h"
#include "server/combat/combat_system.h"
#include "server/combat/shot_counters.h"
#include "server/handlers/client_checks.h"
#include "server/handlers/handler_modules.h"
#include "server/handlers/packet_handler.h"
#include "server/host/kelvarn_server.h"
#include "server/moderation/conduct.h"
#include "server/players/class_selection.h"
#include "server/players/player.h"
#include "server/world/world_manager.h"
#include "shared/retail_constants.h"
#include "shared/retail_enums.h"

namespace kelvarn {

namespace {

const Logger& log() {
    static const Logger logger = get_logger("server.movement_handlers");
    return logger;
}

// The Map Creator's sound for a brush stroke: the first solid cell along the aim within the
// brush's reach.
void _ugc_brush_paint_cue(KelvarnServer& server, Player& player) {
    if (!server.mode || !server.world_manager) return;
    const auto o = player.orientation();
    const double length = std::sqrt(o[0] * o[0] + o[1] * o[1] + o[2] * o[2]);
    // The negated comparison also turns away a NaN length, which a plain "length <= 1e-06" would
    // let through. It also keeps the divisions below away from zero.
    if (!(length > 1e-06)) return;
    try {
        // Dividing by the length gives a unit direction: an aim of (0, 3, 4) has length 5 and
        // becomes (0, 0.6, 0.8).
        const auto hit =
            server.world_manager->raycast(player.x, player.y, player.z, o[0] / length,
                                          o[1] / length, o[2] / length, retail::PAINTBRUSH_RANGE());
        if (!hit) return;
        server.mode->on_single_paint(player, hit->x, hit->y, hit->z);
    } catch (const std::exception& error) {
        // The cue is optional, so a failure ends here and the rest of the input frame is still
        // handled.
        log().debug("Brush paint cue failed for %s: %s", player.name, error.what());
    }
}

// The first value lands in bit 0: {true, false, true} gives 1 + 4 = 5. A ninth value would be lost
// in the cast to one byte.
std::uint8_t pack_bits(std::initializer_list<bool> bits) {
    std::uint8_t byte = 0;
    int shift = 0;
    for (const bool bit : bits) {
        if (bit) byte = static_cast<std::uint8_t>(byte | (1u << shift));
        ++shift;
    }
    return byte;
}

}  // namespace

// Combines the raw byte with one rebuilt from the decoded keys, so a key set in either shows up. A
// raw 0x01 with only jump decoded (bit 4, 0x10) gives 0x11.
std::uint8_t _input_flags(const packets::ClientData& p) {
    const auto rebuilt =
        pack_bits({p.up, p.down, p.left, p.right, p.jump, p.crouch, p.sneak, p.sprint});
    return static_cast<std::uint8_t>((p.input_flags | rebuilt) & 0xFF);
}

// Built the same way as _input_flags. The palette state has no bit here, although the handler
// passes it on with the other actions.
std::uint8_t _action_flags(const packets::ClientData& p) {
    const auto rebuilt =
        pack_bits({p.primary, p.secondary, p.zoom, p.can_pickup, p.can_display_weapon, p.is_on_fire,
                   p.is_weapon_deployed, p.hover});
    return static_cast<std::uint8_t>((p.action_flags | rebuilt) & 0xFF);
}

asio::awaitable<void> handle_client_data(KelvarnServer& server, const PlayerPtr& player,
                                         const packets::ClientData& packet) {
    if (!_rate_allowed(server, player, InputRateKind::client_data)) co_return;
    Player& p = *player;
    // Runs before the freshness test, so the observer also sees reordered and repeated frames that
    // pass the rate limit.
    conduct::observe_input(
        p,
        {packet.up, packet.down, packet.left, packet.right, packet.jump, packet.crouch,
         packet.sneak, packet.sprint},
        {packet.o_x, packet.o_y, packet.o_z},
        std::array<bool, 8>{packet.primary, packet.secondary, packet.zoom, packet.can_pickup,
                            packet.can_display_weapon, packet.is_on_fire, packet.is_weapon_deployed,
                            packet.hover});
    const bool trace =
        server.config.movement_debug_capture && log().is_enabled_for(LogLevel::DEBUG);
    // Has to be read before update_input, or the trace at the end would have no earlier state to
    // compare with.
    const bool jump_held_before = p.jump_held;

    const MovementFlags movement{packet.up,   packet.down,   packet.left,  packet.right,
                                 packet.jump, packet.crouch, packet.sneak, packet.sprint};
    const ActionFlags actions{packet.primary,
                              packet.secondary,
                              packet.zoom,
                              packet.can_pickup,
                              packet.can_display_weapon,
                              packet.is_on_fire,
                              packet.is_weapon_deployed,
                              packet.hover,
                              packet.palette_enabled};
    // The sender is always the connection's player: the decoded player id and deployment yaw
    // are not used.
    p.record_input_frame(packet.loop_count, movement, {packet.o_x, packet.o_y, packet.o_z}, actions,
                         server.loop_count, std::nullopt, packet.ooo);
    // A reordered or repeated label changes nothing beyond the buffer.
    if (!p.last_input_arrival_fresh) co_return;

    // The aim must be stored before the paintbrush branch, since the paint cue casts its ray along
    // player.orientation().
    p.set_orientation_vector(packet.o_x, packet.o_y, packet.o_z);
    p.update_input(packet.up, packet.down, packet.left, packet.right, packet.jump, packet.crouch,
                   packet.sneak, packet.sprint);
    p.update_action_input(packet.primary, packet.secondary, packet.zoom, packet.can_pickup,
                          packet.can_display_weapon, packet.is_on_fire, packet.is_weapon_deployed,
                          packet.hover, packet.palette_enabled);

    if (equipped_tool_authorized(p, packet.tool_id)) {
        p.set_tool(packet.tool_id, true);
        // The editor's paintbrush reports only the held buttons: the server strokes for it.
        if (packet.tool_id == retail::PAINTBRUSH_TOOL) {
            // Stored on every paintbrush frame, pressed or not, so releasing the button clears it.
            p.ugc_paint_secondary_held = packet.secondary;
            // The operand order matters. The stroke runs for either button, and the later operands
            // decide only the sound: it needs a successful stroke, no secondary button and the Map
            // Creator runtime. Testing "!packet.secondary" before the call would stop secondary
            // strokes altogether.
            if ((packet.primary || packet.secondary) &&
                get_combat_system(server).handle_paintbrush_input(p, packet) && !packet.secondary &&
                server.config.ugc_runtime) {
                _ugc_brush_paint_cue(server, p);
            }
        }
    } else if (p.alive && p.spawned) {
        // Reached only by a living, spawned player; an unauthorised tool from anyone else is
        // ignored without being counted.
        ++p.rejected_tool_updates;
        // Reported before ensure_legal_tool, so "held" names the tool the player had when the
        // request was refused.
        report_client_check(
            server, &p, "tool_rejected",
            {{"tool", std::to_string(packet.tool_id)}, {"held", std::to_string(p.tool)}});
        p.ensure_legal_tool();
    }

    // Logs each frame with jump pressed and also the frame on which the held state changes, so a
    // release is traced too.
    if (trace && (packet.jump || p.jump_held != jump_held_before)) {
        // The movement model keeps no pending jump, so it always shows false.
        log().debug("ClientData jump %s loop=%s input=0x%02X action=0x%02X held=%s pending=%s",
                    p.name, packet.loop_count, _input_flags(packet), _action_flags(packet),
                    p.jump_held, false);
    }
}

asio::awaitable<void> handle_clock_sync(KelvarnServer& server, const PlayerPtr& player,
                                        const packets::ClockSync& packet) {
    if (!_rate_allowed(server, player, InputRateKind::clock_sync)) co_return;
    // Without a connection there is nobody to answer and the request is dropped.
    if (player->connection != nullptr)
        player->connection->send_clock_sync_response(packet.client_time);
}

asio::awaitable<void> handle_position_data(KelvarnServer& server, const PlayerPtr& player,
                                           const packets::PositionData& packet) {
    if (!_rate_allowed(server, player, InputRateKind::position_data)) co_return;
    const double x = packet.x;
    const double y = packet.y;
    const double z = packet.z;
    // Tested before the map volume, because NaN makes ordinary range comparisons false and could
    // slip past or be counted under the wrong name.
    if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z)) {
        report_client_check(server, player.get(), "position_nonfinite");
        co_return;
    }
    // No body can be there; a kept report could only mislead the drift record and the pin.
    if (!reported_position_in_map(x, y, z)) {
        report_client_check(server, player.get(), "position_out_of_map");
        co_return;
    }
    Player& p = *player;
    // Counts accepted samples only; those refused above never get this far.
    ++p.position_reports_received;
    p.last_reported_position = Vec3{x, y, z};
    // This is wall-clock time, so it must not be compared with monotonic_seconds() values.
    p.last_position_update = wall_clock_seconds();
    // Called last, once the new sample is in place.
    p._record_position_drift();
}

// Each packet type is paired with its own handler, so a new frequent packet needs an entry here as
// well as a rate check of its own.
void register_movement_handlers() {
    register_handler<packets::ClockSync>("ClockSync", &handle_clock_sync);
    register_handler<packets::ClientData>("ClientData", &handle_client_data);
    register_handler<packets::PositionData>("PositionData", &handle_position_data);
}

}  // namespace kelvarn
