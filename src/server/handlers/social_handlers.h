#pragma once

// The chat and ballot handlers' pieces that other code shares: the relay of one encoded chat
// line (the `/me` command sends through it too), the per-player token buckets and the text
// rules of a chat line. Event-loop thread only.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kelvarn {

class KelvarnServer;
class Player;

// Ordinary lines: 5 at once, then one more per second.
inline constexpr double CHAT_BURST = 5.0;
inline constexpr double CHAT_REFILL_PER_SECOND = 1.0;
// Slash commands of players who are not administrators: the same shape.
inline constexpr double COMMAND_BURST = 5.0;
inline constexpr double COMMAND_REFILL_PER_SECOND = 1.0;
// Least seconds between two "too fast" notices to one player.
inline constexpr double COMMAND_NOTICE_INTERVAL_SECONDS = 5.0;
inline constexpr std::string_view COMMAND_RATE_NOTICE =
    "You're sending commands too fast; slow down.";
// The private line with which the local Map Creator editor names its project.
inline constexpr std::string_view LOCAL_UGC_TITLE_COMMAND = "/__local_ugc_title";

// Tokens left and the monotonic time of the last use.
struct TokenBucket {
    double tokens = 0.0;
    double last_use = 0.0;
};

/// One use at monotonic time `now`: a missing bucket starts full (`burst`), a present one
/// refills by `refill_per_second` for the time since its last use, capped at `burst`. Spends one
/// token and answers true when at least one is there; the bucket is stored either way.
bool take_token(std::optional<TokenBucket>& bucket, double now, double burst,
                double refill_per_second);

/// The first `MAX_CHAT_MESSAGE_LENGTH` (200) characters of a line, cut between code points.
std::string cut_chat_line(std::string_view text);

/// Whether a line is empty or holds only white space (Unicode white space included).
bool is_blank_chat_line(std::string_view text);

/// Whether the line is the Map Creator's private title line: exactly the title command, or the
/// command followed by a blank.
bool is_local_ugc_title_line(std::string_view text);

/// Sends one encoded chat packet reliably to every in-game connection whose player knows the
/// sender (the sender always gets its own line back); with `team_only`, only to players on the
/// sender's team. Nothing while the server stops.
void _relay_chat(KelvarnServer& server, const Player& sender, std::span<const std::uint8_t> data,
                 bool team_only);

}  // namespace kelvarn
