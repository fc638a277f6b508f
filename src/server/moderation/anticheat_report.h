#pragma once

// The anti-cheat suspicion report: turns the combat counters, the accounting counters and its
// own aim observations into a ranked, explained score per human player. It never punishes: each
// summary interval it logs every flagged player on the `anticheat` logger and appends a JSON
// line per flagged player to the report file. Bots are never observed, analysed or tracked.
// Event-loop thread only; times are monotonic seconds.

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace kelvarn {

class KelvarnServer;
class Player;
struct AimStats;

namespace anticheat_report {

using Vec = std::array<double, 3>;

struct Reason {
    std::string check;
    double score = 0.0;  // the weight times the excess clamped to 1..3, two decimals
    std::string detail;
};

struct SuspicionReport {
    int player_id = 0;
    std::string name;
    double score = 0.0;
    bool flagged = false;
    std::vector<Reason> reasons;
};

// Owner of one accuracy in the population: a live player or the track key of a departed one.
using AccuracyOwner = std::variant<const Player*, std::string>;
using Population = std::map<int, std::vector<std::pair<AccuracyOwner, double>>>;

/// Whether the tool is a hitscan tool the report watches (single-ray or pellet).
bool is_hitscan_tool(int tool);

/// Records one accepted hitscan shot of a human. `loop` is the shot's loop label; a non-finite
/// origin or unusable direction falls back to the player's eye and orientation. Never fails.
void observe_shot(KelvarnServer* server, Player* player, std::optional<std::int64_t> loop,
                  const Vec& origin, const Vec& direction,
                  std::optional<double> now = std::nullopt);

/// The player's aim aggregates, made on first use.
AimStats& aim_stats(Player& player);

/// The `pct` percentile (0..100) with linear interpolation; NaN for no values.
double percentile(std::vector<double> values, double pct);

/// The player's track key: "ip:" + client key + ":" + name, else "player:" + id + ":" + name.
std::string track_key(const KelvarnServer& server, const Player& player);

/// Every hitscan accuracy of live humans and of departed players not connected now, by tool.
Population population_accuracies(KelvarnServer& server);

/// The suspicion report of one player; none for a bot or an absent player.
std::optional<SuspicionReport> analyze_player(KelvarnServer& server, Player* player,
                                              std::optional<double> now = std::nullopt,
                                              const Population* population = nullptr);

/// The reports of every human, highest score first, equal scores by player id.
std::vector<SuspicionReport> analyze_all(KelvarnServer& server,
                                         std::optional<double> now = std::nullopt);

/// The player's raw counters (bots too), as /acstats and the report file show them.
nlohmann::json raw_stats(const Player& player);

/// Kills from the profile statistics that were neither melee nor explosive (at least the
/// headshot kills), and the headshot kills; none for a player without profile statistics.
struct ProfileKills {
    std::int64_t hitscan_kills = 0;
    std::int64_t headshot_kills = 0;
};
std::optional<ProfileKills> profile_kills(const Player& player);

/// The once-a-second service: tracks, archives departures and, once per summary interval,
/// logs and writes the flagged reports, which it returns. Never fails.
std::vector<SuspicionReport> tick(KelvarnServer& server, std::optional<double> now = std::nullopt);

/// Moves the file to ".1" (older backups shifted up to `backups`) once it holds `max_bytes`;
/// deletes it instead with no backups. Nothing for a missing file.
void rotate(const std::filesystem::path& path, std::int64_t max_bytes, std::int64_t backups);

/// One JSON text as the report file writes it: keys sorted, ", " and ": " separators,
/// non-ASCII escaped, decimals with at least one digit after the point.
std::string json_line(const nlohmann::json& value);

}  // namespace anticheat_report
}  // namespace kelvarn
