/*
 * Gathers evidence about how human players shoot and turns it at intervals into scored suspicion
 * reports, which are logged and appended to a file as JSON lines. observe_shot() stores aim
 * geometry in the player's moderation state shot by shot, while shot counters, profile statistics
 * and violation counts are read as they stand. tick() tracks who is present, archives the
 * accuracies of those who left, and once the interval has passed runs analyze_all(), which
 * compares each player with one shared population. Thresholds come from the server config, and the
 * result is a list of reports, not an action against a player. Nothing here takes a lock, so calls
 * that touch the same server must not overlap.
 */
#include "server/moderation/anticheat_report.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <ctime>
#include <exception>
#include <fstream>
#include <limits>
#include <numbers>
#include <set>
#include <span>
#include <stdexcept>
#include <string_view>

#include "server/base/clock.h"
#include "server/base/logging.h"
#include "server/base/server_config.h"
#include "server/combat/shot_counters.h"
#include "server/combat/voxel_sight.h"
#include "server/host/kelvarn_server.h"
#include "server/moderation/anticheat.h"
#include "server/moderation/ban_manager.h"
#include "server/moderation/moderation_state.h"
#include "server/online/profile_stats.h"
#include "server/players/player.h"
#include "server/session/connection.h"
#include "shared/retail_constants.h"
#include "shared/text.h"

namespace kelvarn::anticheat_report {
namespace {

const Logger& log() {
    static const Logger logger = get_logger("anticheat");
    return logger;
}

// Turns a number of simulation loops into milliseconds at 60 loops a second, so 6 loops make 100
// ms.
constexpr double FRAME_MS = 1000.0 / 60.0;
// The split matters beyond is_hitscan_tool(): the headshot share of hits is worked out from this
// table alone, while accuracy is judged for both tables.
constexpr std::array<int, 12> SINGLE_RAY_TOOLS{6, 7, 8, 15, 17, 18, 19, 35, 36, 53, 60, 61};
constexpr std::array<int, 3> PELLET_TOOLS{9, 10, 62};
// These must match the keys in the player's anticheat_counts exactly. checks() looks each one up
// as written and again with ":observed" appended, and a key that is not found counts as zero, so a
// misspelt name would silence its check without any error.
constexpr std::array<const char*, 4> SUSTAINED_KINDS{"shot_origin_drift", "aim_direction_mismatch",
                                                     "input_backlog", "input_label_ahead"};
// Counts entries, not players: somebody who leaves with enough shots on three tools takes three of
// the 500 places, and the oldest entries drop out first.
constexpr std::size_t ARCHIVE_LIMIT = 500;
constexpr std::size_t SNAP_EXAMPLES = 5;
constexpr std::size_t ACQUISITION_SAMPLES = 200;
constexpr std::size_t ENGAGEMENT_LIMIT = 64;
constexpr std::size_t ENGAGEMENT_KEEP = 32;
// A weight is the lowest score its check can add, because reason() never scales it below 1. The
// sum over all reasons is what flag_min_score is compared with: a headshot_kills and a reaction
// reason together give at least 1.0 + 1.5 = 2.5. Changing a weight therefore shifts who gets
// flagged under an unchanged config.
constexpr double WEIGHT_HEADSHOT_KILLS = 1.0;
constexpr double WEIGHT_HEADSHOT_HITS = 1.0;
constexpr double WEIGHT_ACCURACY = 1.0;
constexpr double WEIGHT_AIM_SNAP = 2.0;
constexpr double WEIGHT_REACTION = 1.5;
constexpr double WEIGHT_PELLET_SEED = 1.5;
constexpr double WEIGHT_SUSTAINED = 0.5;

const AntiCheatConfig& settings(const KelvarnServer& server) {
    return server.config.anticheat;
}

bool contains(std::span<const int> tools, int tool) {
    return std::find(tools.begin(), tools.end(), tool) != tools.end();
}

bool finite(const Vec& v) {
    return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
}

// Gives no value for a vector that is not finite or is too short to have a direction, so callers
// can fall back or skip instead of dividing by nearly zero.
std::optional<Vec> unit(const Vec& v) {
    if (!finite(v)) return std::nullopt;
    const double length = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    if (!(length > 1e-9)) return std::nullopt;
    return Vec{v[0] / length, v[1] / length, v[2] / length};
}

// Expects unit vectors. The clamp is needed because rounding can push the dot product of two equal
// directions slightly above 1, where acos would return NaN and make later comparisons fail
// silently.
double angle_deg(const Vec& a, const Vec& b) {
    const double d = std::clamp(a[0] * b[0] + a[1] * b[1] + a[2] * b[2], -1.0, 1.0);
    return std::acos(d) * 180.0 / std::numbers::pi;
}

// Ties go to the even digit under the default rounding mode: 0.125 to two decimals is 12.5 before
// rounding and comes out as 0.12.
double round_to(double value, int decimals) {
    const double scale = std::pow(10.0, decimals);
    return std::nearbyint(value * scale) / scale;
}

std::string percent(double ratio) {
    return combat::fixed(ratio * 100.0, 0) + "%";
}

// A decimal as a script's repr writes it: shortest round trip, with ".0" when whole.
std::string decimal_text(double value) {
    // "3" becomes "3.0". Text with a point or an exponent stays as it is, and the letters n and i
    // in the search set keep "nan" and "inf" from gaining a suffix.
    std::string text = combat::shortest(value);
    if (text.find_first_of(".eEni") == std::string::npos) text += ".0";
    return text;
}

// Accepts null and answers false, so callers can test a raw pointer in one step.
bool is_human(const Player* player) {
    return player != nullptr && !player->is_bot;
}

// The excess says how far past its threshold a value lies, with 1 meaning just at it. Clamping it
// to 1..3 keeps one extreme figure from swamping the total: weight 2.0 with excess 1.6 scores 3.2,
// and with excess 10 it stops at 6.0. An infinite excess, from a threshold of zero, also ends at
// 3.
Reason reason(std::string check, double weight, double excess, std::string detail) {
    const double clamped = std::clamp(excess, 1.0, 3.0);
    return Reason{std::move(check), round_to(weight * clamped, 2), std::move(detail)};
}

// Creates the state on first use. Code that only reads it tests the optional instead, so an
// analysis before the first enabled tick leaves the server untouched.
AnticheatReportState& state_of(KelvarnServer& server) {
    if (!server._anticheat_report_state) server._anticheat_report_state.emplace();
    return *server._anticheat_report_state;
}

// Tool -> (accuracy, shots) for each hitscan tool with enough shots.
std::map<int, std::pair<double, std::int64_t>> weapon_accuracies(const KelvarnServer& server,
                                                                 const Player& player) {
    std::map<int, std::pair<double, std::int64_t>> out;
    if (!player._anticheat_stats) return out;
    const std::int64_t min_shots = settings(server).accuracy_min_shots;
    for (const auto& [tool, counts] : player._anticheat_stats->weapons) {
        // The test against zero stays necessary beside the configured minimum, since a minimum of
        // 0 would otherwise let a tool without shots reach the division.
        if (!is_hitscan_tool(tool) || counts.shots <= 0 || counts.shots < min_shots) continue;
        out[tool] = {static_cast<double>(counts.hits) / static_cast<double>(counts.shots),
                     counts.shots};
    }
    return out;
}

// Takes a copy because it sorts. An even count averages the two middle values, so 80, 100, 120 and
// 200 give 110. Empty input gives NaN, which callers avoid by checking first.
double median(std::vector<double> values) {
    if (values.empty()) return std::nan("");
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

// Builds text for a reason's detail string, with single-quoted keys. It is not JSON and ends up
// inside a JSON string, so it must not be parsed as part of the report's structure.
std::string snap_example_text(const SnapExample& e) {
    return "{'deg': " + decimal_text(e.deg) + ", 'frames': " + std::to_string(e.frames) +
           ", 'head_err_deg': " + decimal_text(e.head_err_deg) +
           ", 'dist': " + decimal_text(e.dist) + ", 'target': " + std::to_string(e.target) + "}";
}

// Files one shot in the player's AimStats. It picks the living, spawned enemy whose eye lies
// closest in angle to the aim, then counts the shot as engaged, on head or a snap, and may add an
// acquisition time. Past aim is read from the player's orientation history, so without a loop
// number only the plain counters and the engagement time are updated.
void observe(KelvarnServer* server, Player* player, std::optional<std::int64_t> loop,
             const Vec& given_origin, const Vec& given_direction, double now) {
    if (server == nullptr || !is_human(player) || !is_hitscan_tool(player->tool)) return;
    const AntiCheatConfig& c = settings(*server);
    // The origin and direction passed in are used when they are valid; otherwise the player's own
    // eye and orientation stand in. If those are unusable too, the shot is dropped before any
    // counter moves.
    const Vec origin = finite(given_origin) ? given_origin : player->eye();
    std::optional<Vec> aim = unit(given_direction);
    if (!aim) aim = unit(player->orientation());
    if (!finite(origin) || !aim) return;
    AimStats& stats = aim_stats(*player);
    // Counts shots with no enemy in view as well, so this figure can be far higher than engaged,
    // which is the base of the snap ratio.
    ++stats.shots;

    const Player* target = nullptr;
    Vec target_eye{};
    Vec head_dir{};
    double best = std::numeric_limits<double>::infinity();
    double distance = 0.0;
    // Nothing in this walk can change the roster: it reads the roster in place rather than a
    // copy per shot.
    for (const PlayerPtr& other : server->players) {
        if (other.get() == player || !other->alive || !other->spawned ||
            other->team == player->team) {
            continue;
        }
        const Vec eye = other->eye();
        if (!finite(eye)) continue;
        const Vec to{eye[0] - origin[0], eye[1] - origin[1], eye[2] - origin[2]};
        const double length = std::sqrt(to[0] * to[0] + to[1] * to[1] + to[2] * to[2]);
        // Closer than half a unit the direction to the eye is hardly defined, and at zero the
        // division below would fail. Written as a negation, the test also rejects NaN.
        if (!(length >= 0.5)) continue;
        const Vec dir{to[0] / length, to[1] / length, to[2] / length};
        const double angle = angle_deg(*aim, dir);
        if (angle < best) {
            best = angle;
            target = other.get();
            target_eye = eye;
            head_dir = dir;
            distance = length;
        }
    }
    if (target == nullptr) return;
    // The head's apparent half angle plus a margin, so it widens as the target gets closer. With a
    // head radius of 0.5, the part before the margin is about 2.9 degrees at distance 10 and 26.6
    // degrees at distance 1.
    const double cone =
        std::atan(c.snap_head_radius / distance) * 180.0 / std::numbers::pi + c.snap_margin_deg;
    // At close range the head cone can be wider than the configured engagement cone. Taking the
    // larger of the two keeps a shot on the head from being thrown out as not engaged.
    if (best > std::max(cone, c.engage_cone_deg)) return;
    // Sight is tested for the chosen enemy alone. If that line is blocked the shot counts for
    // nobody, even when another enemy stood in the open at a slightly larger angle.
    bool clear = true;
    try {
        clear = combat::segment_clear(server->world_manager.get(), origin, target_eye);
    } catch (const std::exception&) {
        clear = true;  // a failing sight test counts as clear
    }
    if (!clear) return;
    ++stats.engaged;

    if (best <= cone) {
        ++stats.on_head;
        // Looks back frame by frame, at least one, for an earlier aim that was far from the
        // present one. Frames without a usable orientation are skipped, not treated as the end of
        // the history.
        for (std::int64_t back = 1; loop && back <= std::max<std::int64_t>(1, c.snap_frames);
             ++back) {
            const std::optional<Vec> before = player->orientation_at_loop(*loop - back);
            const std::optional<Vec> earlier = before ? unit(*before) : std::nullopt;
            if (!earlier) continue;
            const double swing = angle_deg(*earlier, *aim);
            // Both conditions are needed: the aim must have turned far enough, and the old aim
            // must have been well away from the head's present direction. With snap_min_deg at 20,
            // the swing must reach 20 degrees and the old aim must have been at least 15 degrees
            // off the head.
            if (swing >= c.snap_min_deg && angle_deg(*earlier, head_dir) >= 0.75 * c.snap_min_deg) {
                ++stats.snaps;
                stats.snap_examples.push_back(SnapExample{round_to(swing, 1), back,
                                                          round_to(best, 2), round_to(distance, 1),
                                                          target->id});
                while (stats.snap_examples.size() > SNAP_EXAMPLES) stats.snap_examples.pop_front();
                // Stops at the most recent matching frame, so one shot adds at most one snap and
                // snaps cannot exceed engaged.
                break;
            }
        }
    }

    // An engagement is fresh when this target has no stored time or enough time has passed since
    // the last engaged shot at it. This must be decided before the time is overwritten, and since
    // every engaged shot renews the time, steady fire at one target yields no further acquisition
    // samples.
    const auto last = stats.engagement_times.find(target->id);
    const bool fresh =
        last == stats.engagement_times.end() || now - last->second >= c.reaction_reengage_seconds;
    stats.engagement_times[target->id] = now;
    // Trimming happens at 65 entries and keeps the 32 latest, so the sort runs now and then and
    // not at every shot. The fixed loop count relies on ENGAGEMENT_KEEP being no larger than
    // ENGAGEMENT_LIMIT.
    if (stats.engagement_times.size() > ENGAGEMENT_LIMIT) {
        std::vector<std::pair<double, int>> by_time;
        for (const auto& [id, at] : stats.engagement_times) by_time.emplace_back(at, id);
        std::sort(by_time.rbegin(), by_time.rend());
        std::map<int, double> kept;
        for (std::size_t i = 0; i < ENGAGEMENT_KEEP; ++i)
            kept[by_time[i].second] = by_time[i].first;
        stats.engagement_times = std::move(kept);
    }
    if (!fresh || !loop) return;
    // Searches back for the last frame in which the aim was still at least reaction_acquire_deg
    // away from the head direction of now. If that was 6 frames ago, the sample is 100 ms. A gap
    // in the history ends the search without a sample, because a time measured across it could be
    // too long; aim that stayed near the target for the whole window adds none either.
    for (std::int64_t back = 1; back <= c.reaction_history_frames; ++back) {
        const std::optional<Vec> before = player->orientation_at_loop(*loop - back);
        const std::optional<Vec> earlier = before ? unit(*before) : std::nullopt;
        if (!earlier) return;
        if (angle_deg(*earlier, head_dir) >= c.reaction_acquire_deg) {
            stats.acquisition_ms.push_back(static_cast<double>(back) * FRAME_MS);
            while (stats.acquisition_ms.size() > ACQUISITION_SAMPLES)
                stats.acquisition_ms.pop_front();
            return;
        }
    }
}

// The per-class kill statistics of the tools credited for explosive and thrown kills.
const std::vector<int>& explosive_kill_stats() {
    static const std::vector<int> ids = [] {
        std::vector<int> out;
        for (const char* name : {"SOLDIER_GRENADE_KILLS",
                                 "SOLDIER_RPG_KILLS",
                                 "SOLDIER_RPG2_KILLS",
                                 "SOLDIER_SNOWBLOWER_KILLS",
                                 "SOLDIER_APG_KILLS",
                                 "SCOUT_LANDMINE_KILLS",
                                 "SCOUT_SNOWBLOWER_KILLS",
                                 "ROCKETEER_GRENADE_KILLS",
                                 "ROCKETEER_TURRET_KILLS",
                                 "MINER_DYNAMITE_KILLS",
                                 "MINER_SNOWBLOWER_KILLS",
                                 "MINER_C4_KILLS",
                                 "CLASSIC_SOLDIER_GRENADE_KILLS",
                                 "ENGINEER_GRENADE_KILLS",
                                 "ENGINEER_TURRET_KILLS",
                                 "ENGINEER_SNOWBLOWER_KILLS",
                                 "ENGINEER_MINELAUNCHER_KILLS",
                                 "SPECIALIST_CHEMICALBOMB_KILLS",
                                 "SPECIALIST_GRENADELAUNCHER_KILLS",
                                 "SPECIALIST_STICKYGRENADE_KILLS",
                                 "GANGSTER_MOLOTOV_KILLS"}) {
            const retail::RetailValue* value = retail::retail_constants().table().find(name);
            if (value != nullptr && value->is_whole()) {
                out.push_back(static_cast<int>(value->as_int()));
            }
        }
        return out;
    }();
    return ids;
}

std::int64_t stat_count(const profile_stats::ProfileStats& stats, int stat) {
    const auto found = stats.values.find(stat);
    return found == stats.values.end() ? 0 : found->second.count;
}

}  // namespace

// Hitscan kills are not stored as such; they are what remains of all kills after melee and
// explosive ones. The remainder is raised to the headshot count if it falls below it: 20 kills
// with 3 melee, 5 explosive and 14 headshots leave 12, which becomes 14. That keeps the headshot
// ratio at 1 or less and the remainder from going negative. No profile means no value, which is
// different from zero kills.
std::optional<ProfileKills> profile_kills(const Player& player) {
    if (!player.profile_stats) return std::nullopt;
    const profile_stats::ProfileStats& stats = *player.profile_stats;
    const std::int64_t kills = stat_count(stats, profile_stats::KILL_SCORE_REASON);
    const std::int64_t headshots = stat_count(stats, profile_stats::KILL_SCORE_HEADSHOT_REASON);
    const std::int64_t melee = stat_count(stats, profile_stats::KILL_SCORE_MELEE_REASON);
    std::int64_t explosive = 0;
    for (int stat : explosive_kill_stats()) explosive += stat_count(stats, stat);
    return ProfileKills{std::max(headshots, kills - melee - explosive), headshots};
}

namespace {

// Runs every check independently and collects a Reason for each one that trips, so a report can
// hold several. Each check wants a minimum amount of data before it compares a ratio, and a
// threshold of zero or less switches off the headshot hit, snap, pellet seed and sustained checks.
// The time passed in must come from the same clock as the tracks' first_seen.
std::vector<Reason> checks(KelvarnServer& server, const Player& player, double now,
                           const Population& population) {
    const AntiCheatConfig& c = settings(server);
    std::vector<Reason> reasons;
    if (const auto kills = profile_kills(player)) {
        // The second condition protects the division when the configured minimum is 0.
        if (kills->hitscan_kills >= c.headshot_kill_min_kills && kills->hitscan_kills > 0) {
            const double ratio = static_cast<double>(kills->headshot_kills) /
                                 static_cast<double>(kills->hitscan_kills);
            if (ratio > c.headshot_kill_ratio) {
                reasons.push_back(reason(
                    "headshot_kills", WEIGHT_HEADSHOT_KILLS, ratio / c.headshot_kill_ratio,
                    std::to_string(kills->headshot_kills) + "/" +
                        std::to_string(kills->hitscan_kills) + " hitscan kills are headshots (" +
                        percent(ratio) + " > " + percent(c.headshot_kill_ratio) + ")"));
            }
        }
    }
    const combat::AnticheatStats* stats =
        player._anticheat_stats ? &*player._anticheat_stats : nullptr;
    if (stats != nullptr) {
        // Summed over all single-ray tools, so a player who switches weapons still reaches the
        // minimum number of hits. Hits by pellet tools enter neither sum.
        std::int64_t hits = 0;
        std::int64_t headshots = 0;
        for (const auto& [tool, counts] : stats->weapons) {
            if (!contains(SINGLE_RAY_TOOLS, tool)) continue;
            hits += counts.hits;
            headshots += counts.headshots;
        }
        if (hits > 0 && hits >= c.headshot_hit_min_hits && c.headshot_hit_ratio > 0.0) {
            const double ratio = static_cast<double>(headshots) / static_cast<double>(hits);
            if (ratio > c.headshot_hit_ratio) {
                reasons.push_back(reason("headshot_hits", WEIGHT_HEADSHOT_HITS,
                                         ratio / c.headshot_hit_ratio,
                                         std::to_string(headshots) + "/" + std::to_string(hits) +
                                             " hits are headshots (" + percent(ratio) + " > " +
                                             percent(c.headshot_hit_ratio) + ")"));
            }
        }
    }
    for (const auto& [tool, entry] : weapon_accuracies(server, player)) {
        const auto& [accuracy, shots] = entry;
        std::vector<double> others;
        if (const auto found = population.find(tool); found != population.end()) {
            for (const auto& [owner, value] : found->second) {
                // A player is not measured against their own accuracy. Live entries carry a
                // pointer that is compared and never followed; archived entries carry a key and
                // are all kept.
                const auto* live = std::get_if<const Player*>(&owner);
                if (live != nullptr && *live == &player) continue;
                others.push_back(value);
            }
        }
        if (others.empty() || static_cast<std::int64_t>(others.size()) < c.accuracy_min_population)
            continue;
        const double cutoff = percentile(others, c.accuracy_percentile);
        const double mid = median(others);
        // Being above the percentile is not enough, since in a tight group that can be a tiny
        // lead; the distance to the median must also reach the margin.
        if (accuracy > cutoff && accuracy - mid >= c.accuracy_min_margin) {
            reasons.push_back(reason(
                "accuracy:" + std::to_string(tool), WEIGHT_ACCURACY,
                1.0 + (accuracy - cutoff) / std::max(0.05, c.accuracy_min_margin),
                "tool " + std::to_string(tool) + " accuracy " + percent(accuracy) + " over " +
                    std::to_string(shots) + " shots > p" + combat::shortest(c.accuracy_percentile) +
                    " " + percent(cutoff) + " (median " + percent(mid) +
                    ", n=" + std::to_string(others.size()) + ")"));
        }
    }
    if (const AimStats* aim =
            player.moderation.anticheat_aim ? &*player.moderation.anticheat_aim : nullptr) {
        if (aim->engaged > 0 && aim->engaged >= c.snap_min_engaged &&
            aim->snaps >= c.snap_min_events && c.snap_ratio > 0.0) {
            const double ratio =
                static_cast<double>(aim->snaps) / static_cast<double>(aim->engaged);
            if (ratio >= c.snap_ratio) {
                std::string examples;
                // Quotes at most the two latest examples, which keeps the log line short although
                // up to five are stored.
                const std::size_t from =
                    aim->snap_examples.size() > 2 ? aim->snap_examples.size() - 2 : 0;
                for (std::size_t i = from; i < aim->snap_examples.size(); ++i)
                    examples +=
                        (examples.empty() ? "" : ", ") + snap_example_text(aim->snap_examples[i]);
                reasons.push_back(reason("aim_snap", WEIGHT_AIM_SNAP, ratio / c.snap_ratio,
                                         std::to_string(aim->snaps) + " snap-to-head shots of " +
                                             std::to_string(aim->engaged) + " engaged (" +
                                             percent(ratio) + "); e.g. [" + examples + "]"));
            }
        }
        const std::vector<double> samples(aim->acquisition_ms.begin(), aim->acquisition_ms.end());
        if (!samples.empty() &&
            static_cast<std::int64_t>(samples.size()) >= c.reaction_min_samples) {
            const double mid = median(samples);
            if (mid < c.reaction_median_ms) {
                // Here a low value is the suspicious one, so the threshold is divided by the
                // median: 120 ms against a median of 60 ms gives an excess of 2 and a score of
                // 3.0. The floor of 1 ms guards against a median near zero.
                reasons.push_back(
                    reason("reaction", WEIGHT_REACTION, c.reaction_median_ms / std::max(1.0, mid),
                           "median target acquisition " + combat::fixed(mid, 0) + " ms over " +
                               std::to_string(samples.size()) + " engagements (< " +
                               combat::shortest(c.reaction_median_ms) + " ms)"));
            }
        }
    }
    if (stats != nullptr && !stats->pellet_seeds.empty() && c.pellet_seed_top_share > 0.0) {
        std::int64_t total = 0;
        for (const auto& [seed, count] : stats->pellet_seeds) total += count;
        // The most used seed; among equals the one seen first.
        std::pair<int, std::int64_t> top{0, -1};
        for (const int seed : stats->pellet_seed_order) {
            const auto found = stats->pellet_seeds.find(seed);
            if (found != stats->pellet_seeds.end() && found->second > top.second)
                top = {seed, found->second};
        }
        if (total > 0 && total >= c.pellet_seed_min_shots &&
            static_cast<double>(top.second) >=
                c.pellet_seed_top_share * static_cast<double>(total)) {
            const double share = static_cast<double>(top.second) / static_cast<double>(total);
            reasons.push_back(reason("pellet_seed", WEIGHT_PELLET_SEED,
                                     share / c.pellet_seed_top_share,
                                     "seed " + std::to_string(top.first) + " used " +
                                         std::to_string(top.second) + "/" + std::to_string(total) +
                                         " shotgun shots (" + percent(share) + "; uniform ~0.4%)"));
        }
    }
    // Presence is measured from when tick() first saw this key. Without a track the value stays 0
    // and the sustained checks are skipped, so no rate is ever computed over an unknown time.
    double minutes = 0.0;
    if (server._anticheat_report_state) {
        const auto& tracks = server._anticheat_report_state->tracks;
        if (const auto found = tracks.find(track_key(server, player)); found != tracks.end())
            minutes = (now - found->second.first_seen) / 60.0;
    }
    if (minutes > 0.0 && minutes >= c.sustained_min_minutes && c.sustained_per_minute > 0.0) {
        for (const char* kind : SUSTAINED_KINDS) {
            const auto count = [&](const std::string& key) -> std::int64_t {
                const auto found = player.moderation.anticheat_counts.find(key);
                return found == player.moderation.anticheat_counts.end() ? 0 : found->second;
            };
            // Adds both forms of the counter, the plain one and the one marked as observed. For 30
            // events in 10 minutes against a limit of 2 per minute, the rate is 3, the excess 1.5
            // and the score 0.75.
            const std::int64_t total = count(kind) + count(std::string(kind) + ":observed");
            const double rate = static_cast<double>(total) / minutes;
            if (total >= c.sustained_min_count && rate >= c.sustained_per_minute) {
                reasons.push_back(reason(std::string("sustained:") + kind, WEIGHT_SUSTAINED,
                                         rate / c.sustained_per_minute,
                                         std::to_string(total) + " " + kind + " in " +
                                             combat::fixed(minutes, 1) + " min (" +
                                             combat::fixed(rate, 1) + "/min)"));
            }
        }
    }
    return reasons;
}

template <class Map>
nlohmann::json counts_json(const Map& counts) {
    // Starts as an object so that an empty map is written as {} and not as null.
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [key, value] : counts) out[key] = value;
    return out;
}

nlohmann::json report_json(const SuspicionReport& report) {
    nlohmann::json reasons = nlohmann::json::array();
    for (const Reason& r : report.reasons)
        reasons.push_back({{"check", r.check}, {"detail", r.detail}, {"score", r.score}});
    return {{"player_id", report.player_id},
            {"name", report.name},
            {"score", report.score},
            {"flagged", report.flagged},
            {"reasons", reasons}};
}

// Writes JSON by hand to control key order and the form of decimals; strings, integers, booleans
// and null are left to the library. Output has no line breaks, which the one-record-per-line
// report depends on.
void write_json(std::string& out, const nlohmann::json& value) {
    if (value.is_object()) {
        // Tool numbers stand as keys; they sort as numbers, every other key as text.
        std::vector<std::string> keys;
        for (const auto& item : value.items()) keys.push_back(item.key());
        const auto numeric = [](const std::string& key) {
            // Under ten digits a key fits std::stol whatever the width of long, so the conversion
            // cannot throw. Sorted as numbers, tool "9" comes before "10", while as text it would
            // come after.
            return !key.empty() && key.size() < 10 &&
                   std::all_of(key.begin(), key.end(),
                               [](unsigned char c) { return std::isdigit(c); });
        };
        std::sort(keys.begin(), keys.end(), [&](const std::string& a, const std::string& b) {
            if (numeric(a) && numeric(b)) return std::stol(a) < std::stol(b);
            return a < b;
        });
        out += '{';
        for (std::size_t i = 0; i < keys.size(); ++i) {
            if (i > 0) out += ", ";
            // Non-ASCII characters are escaped, and bytes that are not valid UTF-8 are replaced.
            // With the library's default handling, such a byte in a player name would throw and
            // cost the whole batch.
            out += nlohmann::json(keys[i]).dump(-1, ' ', true,
                                                nlohmann::json::error_handler_t::replace);
            out += ": ";
            write_json(out, value.at(keys[i]));
        }
        out += '}';
    } else if (value.is_array()) {
        out += '[';
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (i > 0) out += ", ";
            write_json(out, value[i]);
        }
        out += ']';
    } else if (value.is_number_float()) {
        const double v = value.get<double>();
        // JSON has no notation for NaN or infinity, so those become null.
        out += std::isfinite(v) ? decimal_text(v) : "null";
    } else {
        out += value.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
    }
}

std::string utc_stamp() {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    gmtime_r(&now, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

// Writes one line per flagged player, all with the same time stamp. Any failure ends in a logged
// warning: the batch is lost from the file, but tick() still returns the reports to its caller.
void append_batch(KelvarnServer& server, const std::vector<SuspicionReport>& flagged) {
    const AntiCheatConfig& c = settings(server);
    const std::filesystem::path path = c.report_path;
    try {
        if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
        // Rotation comes before the file is opened, since afterwards the stream would go on
        // writing to the renamed file. The size is checked without the new batch, so a file may
        // end up over the limit by one batch.
        rotate(path, c.report_max_bytes, c.report_backups);
        const std::string stamp = utc_stamp();
        std::string batch;
        for (const SuspicionReport& report : flagged) {
            // The report holds only an id, so the player is looked up again. If the lookup finds
            // nothing, the line is still written, with an empty key and null stats.
            const PlayerPtr player = server.players.get(report.player_id);
            nlohmann::json line = report_json(report);
            line["ts"] = stamp;
            line["server"] = server.config.name;
            line["port"] = server.config.port;
            line["map"] = server.config.map_name();
            line["key"] = player ? track_key(server, *player) : std::string();
            line["stats"] = player ? raw_stats(*player) : nlohmann::json(nullptr);
            batch += json_line(line) + "\n";
        }
        // Only the batch is written, in one piece at the end: the game thread never reads or
        // rewrites what is there, and a reader following the file keeps its place.
        std::ofstream out(path, std::ios::binary | std::ios::app);
        if (!out) throw std::runtime_error("cannot open the report");
        out.write(batch.data(), static_cast<std::streamsize>(batch.size()));
        out.flush();
        if (!out) throw std::runtime_error("cannot append to the report");
    } catch (const std::exception& error) {
        log().warning("anticheat report: cannot write %s: %s", path.string(), error.what());
    }
}

}  // namespace

bool is_hitscan_tool(int tool) {
    return contains(SINGLE_RAY_TOOLS, tool) || contains(PELLET_TOOLS, tool);
}

// Keeps failures in the statistics away from the shot itself: a standard exception is logged at
// debug level and goes no further. A given time must come from the same clock as earlier calls,
// because engagement times are compared between shots.
void observe_shot(KelvarnServer* server, Player* player, std::optional<std::int64_t> loop,
                  const Vec& origin, const Vec& direction, std::optional<double> now) {
    try {
        observe(server, player, loop, origin, direction, now.value_or(monotonic_seconds()));
    } catch (const std::exception& error) {
        log().debug("anticheat observe_shot failed: %s", error.what());
    }
}

// Creates the record on first use. The reading side checks the optional instead, so looking at a
// player never creates one.
AimStats& aim_stats(Player& player) {
    if (!player.moderation.anticheat_aim) player.moderation.anticheat_aim.emplace();
    return *player.moderation.anticheat_aim;
}

// Interpolates between the two nearest ranks. For 0.2, 0.3, 0.5 and 0.9 at 90 percent the rank is
// 3 * 0.9 = 2.7, which gives 0.5 + 0.4 * 0.7 = 0.78. A percentage outside 0..100 is clamped, so
// the index stays in range, and empty input gives NaN.
double percentile(std::vector<double> values, double pct) {
    if (values.empty()) return std::nan("");
    std::sort(values.begin(), values.end());
    if (values.size() == 1) return values.front();
    const double rank =
        static_cast<double>(values.size() - 1) * std::clamp(pct, 0.0, 100.0) / 100.0;
    const auto low = static_cast<std::size_t>(std::floor(rank));
    const std::size_t high = std::min(values.size() - 1, low + 1);
    return values[low] + (values[high] - values[low]) * (rank - static_cast<double>(low));
}

// Identifies a player by address and name where an address is known, so somebody who reconnects
// under the same name continues the same track even with a new id. Otherwise the id and name must
// do. Tracks, the archive and the report lines all use this key, so its form has to stay the same
// between them.
std::string track_key(const KelvarnServer& server, const Player& player) {
    if (player.connection != nullptr && player.connection->peer() != nullptr) {
        const std::string host = address_host(player.connection->peer(), &server);
        if (!host.empty() && host != "unknown") return "ip:" + host + ":" + player.name;
    }
    return "player:" + std::to_string(player.id) + ":" + player.name;
}

// Collects accuracies per tool from the humans present and from the archive of those who left.
Population population_accuracies(KelvarnServer& server) {
    Population population;
    std::set<std::string> current;
    for (const PlayerPtr& player : server.players.snapshot()) {
        if (!is_human(player.get())) continue;
        current.insert(track_key(server, *player));
        for (const auto& [tool, entry] : weapon_accuracies(server, *player))
            population[tool].emplace_back(player.get(), entry.first);
    }
    if (server._anticheat_report_state) {
        for (const auto& archived : server._anticheat_report_state->archive) {
            // Someone who left and came back would otherwise stand in the population twice, and
            // their own archived figures would be held against them, since checks() recognises
            // only the live entry as theirs.
            if (current.contains(archived.key)) continue;
            population[archived.tool].emplace_back(archived.key, archived.accuracy);
        }
    }
    return population;
}

// Returns nothing for null or a bot. A report for a human comes back even when no check tripped,
// with an empty reason list and score 0. Pass a population when analysing several players, as
// otherwise it is rebuilt on each call.
std::optional<SuspicionReport> analyze_player(KelvarnServer& server, Player* player,
                                              std::optional<double> now,
                                              const Population* population) {
    if (!is_human(player)) return std::nullopt;
    Population computed;
    if (population == nullptr) {
        computed = population_accuracies(server);
        population = &computed;
    }
    SuspicionReport report;
    report.player_id = player->id;
    report.name = player->name;
    report.reasons = checks(server, *player, now.value_or(monotonic_seconds()), *population);
    double total = 0.0;
    for (const Reason& r : report.reasons) total += r.score;
    report.score = round_to(total, 2);
    // Requiring a reason matters when flag_min_score is 0 or less; without that condition every
    // player would be flagged.
    report.flagged = !report.reasons.empty() && report.score >= settings(server).flag_min_score;
    return report;
}

std::vector<SuspicionReport> analyze_all(KelvarnServer& server, std::optional<double> now) {
    const Population population = population_accuracies(server);
    std::vector<SuspicionReport> reports;
    for (const PlayerPtr& player : server.players.snapshot()) {
        if (auto report = analyze_player(server, player.get(), now, &population))
            reports.push_back(std::move(*report));
    }
    // Highest score first, equal scores by lower id, so the order does not depend on the roster's.
    std::stable_sort(reports.begin(), reports.end(), [](const auto& a, const auto& b) {
        return a.score != b.score ? a.score > b.score : a.player_id < b.player_id;
    });
    return reports;
}

// Gives the figures behind a report, unrounded apart from the median. Null means that a figure is
// not available, such as kills without a profile or a median without samples, while missing shot
// counters and aim records read as zeros.
nlohmann::json raw_stats(const Player& player) {
    const std::optional<ProfileKills> kills = profile_kills(player);
    static const combat::AnticheatStats none;
    const combat::AnticheatStats& s = player._anticheat_stats ? *player._anticheat_stats : none;
    nlohmann::json weapons = nlohmann::json::object();
    std::int64_t seed_shots = 0;
    for (const auto& [tool, counts] : s.weapons) {
        weapons[std::to_string(tool)] = {
            {"shots", counts.shots}, {"hits", counts.hits}, {"headshots", counts.headshots}};
    }
    for (const auto& [seed, count] : s.pellet_seeds) seed_shots += count;
    nlohmann::json delay = nullptr;
    // The delay figures are an extra: if they cannot be obtained, the field is null and the rest
    // of the record survives.
    try {
        const InputQueueDelayStats figures = player.input_queue_delay_stats();
        delay = {{"samples", figures.samples},
                 {"p50", figures.p50 ? nlohmann::json(*figures.p50) : nlohmann::json(nullptr)},
                 {"max", figures.max ? nlohmann::json(*figures.max) : nlohmann::json(nullptr)}};
    } catch (const std::exception&) {
        delay = nullptr;
    }
    static const AimStats no_aim;
    const AimStats& aim =
        player.moderation.anticheat_aim ? *player.moderation.anticheat_aim : no_aim;
    const std::vector<double> samples(aim.acquisition_ms.begin(), aim.acquisition_ms.end());
    return {
        {"kills", player.kills},
        {"deaths", player.deaths},
        {"hitscan_kills", kills ? nlohmann::json(kills->hitscan_kills) : nlohmann::json(nullptr)},
        {"headshot_kills", kills ? nlohmann::json(kills->headshot_kills) : nlohmann::json(nullptr)},
        {"shots", s.shots},
        {"hits", s.hits},
        {"headshots", s.headshots},
        {"pellet_hits", s.pellet_hits},
        {"weapons", weapons},
        {"origin_error", counts_json(s.origin_error)},
        {"origin_error_fallback", counts_json(s.origin_error_fallback)},
        {"aim_angle", counts_json(s.aim_angle)},
        {"aim_angle_fallback", counts_json(s.aim_angle_fallback)},
        {"pellet_seed_shots", seed_shots},
        {"rejected", counts_json(s.rejected)},
        {"violations", counts_json(player.moderation.anticheat_counts)},
        {"input_queue_delay", delay},
        {"aim",
         {{"shots", aim.shots},
          {"engaged", aim.engaged},
          {"on_head", aim.on_head},
          {"snaps", aim.snaps},
          {"acquisition_samples", samples.size()},
          {"acquisition_median_ms", samples.empty()
                                        ? nlohmann::json(nullptr)
                                        : nlohmann::json(round_to(median(samples), 1))}}},
    };
}

// Can be called as often as the caller likes. Presence is updated on each call while reporting is
// enabled, but the analysis runs only once per interval; the other calls return an empty list, as
// does a call that fails.
std::vector<SuspicionReport> tick(KelvarnServer& server, std::optional<double> now) {
    try {
        const AntiCheatConfig& c = settings(server);
        if (!c.report_enabled) return {};
        const double at = now.value_or(monotonic_seconds());
        AnticheatReportState& state = state_of(server);
        std::set<std::string> live;
        for (const PlayerPtr& player : server.players.snapshot()) {
            if (!is_human(player.get())) continue;
            const std::string key = track_key(server, *player);
            live.insert(key);
            // An existing track keeps its first_seen, so the time base for sustained rates
            // survives a reconnect between two calls. Only the player object is exchanged below,
            // so that later reads use the current one.
            auto [it, created] =
                state.tracks.try_emplace(key, AnticheatReportState::Track{at, player});
            if (!created && it->second.player != player) it->second.player = player;
        }
        for (auto it = state.tracks.begin(); it != state.tracks.end();) {
            if (live.contains(it->first)) {
                ++it;
                continue;
            }
            // The track's handle gives access to the player after they have left the roster, which
            // is why the accuracies must be archived before the track is erased. Tools with too
            // few shots leave no entry.
            for (const auto& [tool, entry] : weapon_accuracies(server, *it->second.player)) {
                state.archive.push_back({it->first, tool, entry.first});
                while (state.archive.size() > ARCHIVE_LIMIT) state.archive.pop_front();
            }
            it = state.tracks.erase(it);
        }
        const double interval = std::max(1.0, c.summary_interval_seconds);
        // The first call only starts the clock, so the first analysis comes one full interval
        // later.
        if (!state.last_summary) {
            state.last_summary = at;
            return {};
        }
        if (at - *state.last_summary < interval) return {};
        // Set before the analysis, so that a failure there is retried after the next interval and
        // not on every call.
        state.last_summary = at;
        std::vector<SuspicionReport> flagged;
        for (auto& report : analyze_all(server, at))
            if (report.flagged) flagged.push_back(std::move(report));
        for (const SuspicionReport& report : flagged) {
            std::string reasons;
            for (const Reason& r : report.reasons)
                reasons += (reasons.empty() ? "" : "; ") + r.check + ": " + r.detail;
            log().warning("anticheat suspect player=%d name=%s score=%.2f reasons=%s",
                          report.player_id, text::quoted(report.name), report.score, reasons);
        }
        if (!flagged.empty()) append_batch(server, flagged);
        return flagged;
    } catch (const std::exception& error) {
        log().debug("anticheat report tick failed: %s", error.what());
        return {};
    }
}

// Does nothing while the file is missing, is below the limit, or the limit is zero or less. With
// no backups wanted, the full file is deleted. Failures in renaming or removing throw, and
// append_batch() catches them.
void rotate(const std::filesystem::path& path, std::int64_t max_bytes, std::int64_t backups) {
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    if (error || max_bytes <= 0 || static_cast<std::int64_t>(size) < max_bytes) return;
    if (backups <= 0) {
        std::filesystem::remove(path);
        return;
    }
    const auto numbered = [&](std::int64_t index) {
        return std::filesystem::path(path.string() + "." + std::to_string(index));
    };
    // Runs from the highest number down so that no backup is overwritten before it has moved. With
    // 3 backups, .2 replaces .3, then .1 becomes .2, and the current file becomes .1; the former
    // .3 is gone.
    for (std::int64_t index = backups - 1; index >= 1; --index) {
        if (std::filesystem::exists(numbered(index)))
            std::filesystem::rename(numbered(index), numbered(index + 1));
    }
    std::filesystem::rename(path, numbered(1));
}

// Returns the text without a line end; append_batch() adds it.
std::string json_line(const nlohmann::json& value) {
    std::string out;
    write_json(out, value);
    return out;
}

}  // namespace kelvarn::anticheat_report
