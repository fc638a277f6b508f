#pragma once

// Per-player token buckets for the client packets a joined player can repeat at will: the
// per-frame input packets, and the actions whose handlers do real work (ballots, class and
// loadout requests, terrain requests, shots and digs). Each bucket is sized well above what the
// retail client sends at its fastest, so only a flood meets it; a refused packet is dropped
// before any work and counted. Event-loop thread only.

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

namespace kelvarn {

class KelvarnServer;
class Player;

// The buckets; the value indexes INPUT_RATE_LIMITS.
enum class InputRateKind : std::size_t {
    client_data = 0,
    clock_sync,
    position_data,
    kick_ballot,
    vote_cast,
    class_loadout,
    class_change,
    block_build,
    block_line,
    paint,
    shot,
    team_change,
    spectator_join,
    use_command,
    prefab_build,
    editor_block,
};

// Packets per second and burst of one bucket; `name` follows "rate:" in the refusal count.
struct InputRateLimit {
    std::string_view name;
    double rate;
    double burst;
};

// The frames a second and the burst of frames the per-frame buckets admit.
inline constexpr double CLIENT_FRAME_RATE = 240.0;
inline constexpr double CLIENT_FRAME_BURST = 64.0;
// The Map Creator's editor sends at most a build (or the line of a drag) and a removal in one
// frame: its primary and secondary buttons act once a frame each.
inline constexpr double EDITOR_EDITS_PER_FRAME = 2.0;
inline constexpr double EDITOR_EDIT_RATE = EDITOR_EDITS_PER_FRAME * CLIENT_FRAME_RATE;
inline constexpr double EDITOR_EDIT_BURST = EDITOR_EDITS_PER_FRAME * CLIENT_FRAME_BURST;

// The retail client sends ClientData and PositionData once per frame and ClockSync a few times
// a second; a hand on the kick menu, the F1-F3 vote keys or the class menu acts a few times a
// second at most; blocks follow the 0.1 s block cadence, paint the 30-a-second paint budget,
// the quickest weapon fires about 20 times a second; a hand on the team menu, the use key (a
// mount or dismount) or the prefab tool acts a few times a second at most. The Map Creator's
// owner drags cells in and out at the editor's frame rate.
inline constexpr std::array<InputRateLimit, 16> INPUT_RATE_LIMITS{{
    {"client_data", CLIENT_FRAME_RATE, CLIENT_FRAME_BURST},
    {"clock_sync", 4.0, 16.0},
    {"position_data", CLIENT_FRAME_RATE, CLIENT_FRAME_BURST},
    {"kick_ballot", 1.0, 5.0},
    {"vote_cast", 5.0, 10.0},
    {"class_loadout", 2.0, 8.0},
    {"class_change", 2.0, 8.0},
    {"block_build", 20.0, 32.0},
    {"block_line", 20.0, 32.0},
    {"paint", 40.0, 32.0},
    {"shot", 120.0, 64.0},
    {"team_change", 2.0, 8.0},
    {"spectator_join", 2.0, 8.0},
    {"use_command", 4.0, 10.0},
    {"prefab_build", 5.0, 10.0},
    {"editor_block", EDITOR_EDIT_RATE, EDITOR_EDIT_BURST},
}};
// However long a client was silent, its bucket refills by at most this many seconds' worth.
inline constexpr double RATE_CATCH_UP_CAP_SECONDS = 2.0;

// The monotonic clock the buckets read, in seconds.
using RateLimitClock = double (*)();
/// Replaces the buckets' clock (null restores the monotonic clock), so a test can make a burst
/// of packets arrive in one instant.
void set_rate_limit_clock(RateLimitClock clock);

/// Admits or refuses one packet of `kind` from `player` at monotonic `now` (the buckets' clock
/// when absent). Bots and a missing player always pass; a refusal is counted as "rate:" and the
/// bucket name, in the metrics and the player's anti-cheat counters.
bool _rate_allowed(KelvarnServer& server, const std::shared_ptr<Player>& player, InputRateKind kind,
                   std::optional<double> now = std::nullopt);

}  // namespace kelvarn
