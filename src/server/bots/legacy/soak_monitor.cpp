/*
 * Counts signs of stuck or oddly acting bots from a stream of snapshots and intents. Each player
 * id and generation has a row with a reference position, timers and reported flags. Moving far
 * enough from the reference restarts the action and jump timers; otherwise elapsed time is held
 * against the limits, and a flag makes a lasting episode count once until its condition ends. The
 * totals over all rows are read out as JSON.
 */
#include "server/bots/legacy/soak_monitor.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "shared/retail_enums.h"

namespace kelvarn::bots::legacy {

namespace {

double distance(const Vector3& a, const Vector3& b) {
    return std::sqrt((a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y) +
                     (a.z - b.z) * (a.z - b.z));
}

double round1(double v) {
    return std::round(v * 10.0) / 10.0;
}

// Rounding to tenths keeps tiny shifts from looking like a new action: 10.02 and 10.04 both become
// 10.0.
std::optional<std::tuple<double, double, double>> rounded(const std::optional<Vector3>& p) {
    if (!p) return std::nullopt;
    return std::tuple{round1(p->x), round1(p->y), round1(p->z)};
}

bool is_construction(BotActionKind kind) {
    return kind == BotActionKind::BUILD || kind == BotActionKind::BUILD_LINE ||
           kind == BotActionKind::PLACE_PREFAB || kind == BotActionKind::DEPLOY;
}

// Ignores case. "resource" must be the whole role, while the other words match anywhere, so
// "zombie_hunt_breach" is a travel role through "hunt".
bool is_travel_role(const std::string& role) {
    std::string lower = role;
    // The cast is needed because tolower is undefined for negative char values.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "resource") return true;
    for (const char* word : {"assault", "hunt", "escort", "recover", "return", "regroup",
                             "intercept", "medic_support"})
        if (lower.find(word) != std::string::npos) return true;
    return false;
}

}  // namespace

// The lower bounds keep zero or negative settings usable. With a progress distance of 0, for
// example, every sample would count as progress and no loop could ever be seen.
BotSoakMonitor::BotSoakMonitor(double loop, double jump_loop, double threat, double progress)
    : loop_seconds(std::max(0.1, loop)),
      jump_loop_seconds(std::max(0.1, jump_loop)),
      threat_distance(std::max(0.1, threat)),
      progress_distance(std::max(0.01, progress)) {}

// Searches linearly and appends new names, so the order of first appearance is kept; the summary
// relies on it for ties.
void BotSoakMonitor::count(Histogram& histogram, const std::string& key) {
    for (auto& [name, n] : histogram)
        if (name == key) {
            ++n;
            return;
        }
    histogram.emplace_back(key, 1);
}

void BotSoakMonitor::observe(double now, const PlayerSnapshot& observer, const BotIntent& intent,
                             const std::vector<PlayerSnapshot>& players) {
    const double t = now;
    const std::string& role = intent.debug_role;
    const BotActionKind kind = intent.action.kind;
    ++samples_;
    count(roles_, role.empty() ? "idle" : role);
    count(actions_, std::string(to_string(kind)));

    auto [it, created] = rows_.try_emplace({observer.player_id, observer.generation});
    _BotState& row = it->second;
    if (created) {
        row.position = observer.position;
        row.progress_at = t;
    }
    // Measured from the stored reference, not the previous sample, so slow movement adds up: with
    // a limit of 2, steps of 0.5 in a straight line count on the fourth. The travel anchor is left
    // alone, as it has its own distance.
    if (distance(observer.position, row.position) >= progress_distance) {
        row.position = observer.position;
        row.progress_at = t;
        row.action_signature.reset();
        row.action_loop_reported = false;
        row.jump_started_at.reset();
        row.jump_loop_reported = false;
    }
    // The clamp covers a time earlier than the last progress.
    const double stationary = std::max(0.0, t - row.progress_at);
    max_stationary_seconds_ = std::max(max_stationary_seconds_, stationary);

    if (kind == BotActionKind::NONE) {
        row.action_signature.reset();
        row.action_loop_reported = false;
    } else {
        const Signature signature{
            std::string(to_string(kind)),    intent.action.tool_id,
            rounded(intent.action.position), rounded(intent.action.end_position),
            intent.action.argument,          role};
        // Any difference, the role included, starts the timer afresh. With a limit of 3 seconds,
        // an action first seen at 10 and unchanged on a bot that stays put is counted from 13 on.
        if (row.action_signature != signature) {
            row.action_signature = signature;
            row.action_started_at = t;
            row.action_loop_reported = false;
        } else if (!row.action_loop_reported && t - row.action_started_at >= loop_seconds &&
                   stationary >= loop_seconds) {
            ++action_loops_;
            row.action_loop_reported = true;
        }
    }

    // Jumping while constructing on a build step is part of the climb, so such a sample ends the
    // jump episode instead of extending it.
    const bool placing =
        is_construction(kind) && intent.movement.affordance == MovementAffordance::BUILD_STEP;
    if (intent.movement.jump && !placing) {
        if (!row.jump_started_at) {
            row.jump_started_at = t;
            row.jump_loop_reported = false;
        } else if (!row.jump_loop_reported && t - *row.jump_started_at >= jump_loop_seconds &&
                   stationary >= jump_loop_seconds) {
            ++jump_loops_;
            row.jump_loop_reported = true;
        }
    } else {
        row.jump_started_at.reset();
        row.jump_loop_reported = false;
    }

    if (is_travel_role(role) && kind == BotActionKind::NONE) {
        if (!row.travel_anchor) {
            row.travel_anchor = observer.position;
            // The anchor moves only after at least 4 units of travel, so circling within a small
            // area is not taken for progress.
            row.travel_progress_at = t;
        } else if (distance(observer.position, *row.travel_anchor) >=
                   std::max(4.0, progress_distance)) {
            row.travel_anchor = observer.position;
            row.travel_progress_at = t;
            row.navigation_stall_reported = false;
        }
        // Two ways to stall: never getting away from the anchor, or standing still. With a loop
        // limit of 3 seconds the first takes max(6, 9) = 9 seconds and the second 3; with a limit
        // of 1 they take 6 and 1.
        const bool regional = t - row.travel_progress_at >= std::max(6.0, 3.0 * loop_seconds);
        const bool physical =
            stationary >= loop_seconds && t - row.travel_progress_at >= loop_seconds;
        if ((regional || physical) && !row.navigation_stall_reported) {
            ++navigation_stalls_;
            row.navigation_stall_reported = true;
        }
    } else {
        row.navigation_stall_reported = false;
        row.travel_anchor.reset();
        row.travel_progress_at = 0.0;
    }

    if (observer.wade) {
        ++water_samples_;
        // Times one unbroken stay in water; a single dry sample restarts it.
        if (!row.water_started_at) row.water_started_at = t;
        max_water_seconds_ = std::max(max_water_seconds_, t - *row.water_started_at);
    } else {
        row.water_started_at.reset();
    }

    if (intent.look) {
        const Vector3& p = intent.look->target;
        // NaN fails every comparison and would pass the range tests, so finiteness is checked
        // separately.
        if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z) || p.x < 0 ||
            p.x >= 512 || p.y < 0 || p.y >= 512 || p.z < -16 || p.z >= 240)
            ++invalid_looks_;
        const double horizontal = std::hypot(p.x - observer.eye.x, p.y - observer.eye.y);
        const double vertical = std::abs(p.z - observer.eye.z);
        // Both tests must hold, the second meaning steeper than about 70 degrees. A target 10 up
        // and 3 across counts, since 10 > 8.25; at 4 across it does not, since the bound is 11.
        if (vertical > 8.0 && vertical > 2.75 * horizontal) ++steep_looks_;
    }

    // Construction with a living enemy within the threat distance is a violation, judged by the
    // nearest one, unless an exemption below applies.
    if (is_construction(kind)) {
        const PlayerSnapshot* enemy = nullptr;
        double best = 0.0;
        for (const auto& p : players) {
            if (p.player_id == observer.player_id || !p.alive || !p.spawned ||
                p.team == observer.team)
                continue;
            const double d = distance(p.position, observer.position);
            if (!enemy || d < best) {
                enemy = &p;
                best = d;
            }
        }
        if (enemy && best <= threat_distance) {
            // Smaller z is higher on the map, so the enemy must be more than 2.5 above the zombie:
            // at z 10 against 13 the climb is excused, at 11 it is not.
            const bool zombie_climb =
                observer.class_id == retail::CLASS::ZOMBIE &&
                (role == "zombie_build_climb" || role == "zombie_hunt_breach") &&
                enemy->position.z < observer.position.z - 2.5;
            const bool escape_build =
                (role == "hole_jump_build_place" || role == "water_bank_build_step") &&
                kind == BotActionKind::BUILD &&
                intent.movement.affordance == MovementAffordance::BUILD_STEP;
            if (!zombie_climb && !escape_build) ++priority_violations_;
        }
    }
}

nlohmann::ordered_json BotSoakMonitor::summary() const {
    // Sorts its own copy, most frequent first, and leaves equal counts in order of first
    // appearance. The ordered JSON type then keeps that order.
    auto histogram = [](Histogram h) {
        std::stable_sort(h.begin(), h.end(),
                         [](const auto& a, const auto& b) { return a.second > b.second; });
        nlohmann::ordered_json out = nlohmann::ordered_json::object();
        for (const auto& [name, n] : h) out[name] = n;
        return out;
    };
    auto round3 = [](double v) { return std::round(v * 1000.0) / 1000.0; };
    nlohmann::ordered_json out;
    out["samples"] = samples_;
    out["bots_observed"] = static_cast<std::int64_t>(rows_.size());
    out["priority_violations"] = priority_violations_;
    out["action_loops"] = action_loops_;
    out["jump_loops"] = jump_loops_;
    out["navigation_stalls"] = navigation_stalls_;
    out["invalid_looks"] = invalid_looks_;
    out["steep_looks"] = steep_looks_;
    out["water_samples"] = water_samples_;
    out["max_stationary_seconds"] = round3(max_stationary_seconds_);
    out["max_water_seconds"] = round3(max_water_seconds_);
    out["roles"] = histogram(roles_);
    out["actions"] = histogram(actions_);
    return out;
}

}  // namespace kelvarn::bots::legacy
