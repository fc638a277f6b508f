/*
 * Decides whether a player's repeated action may happen now, with one lane of state per player and
 * action key. An action must be on time, either by its arrival or by the frame label the client
 * sent, and must also find a token in the lane's bucket. The labels let actions bunched by a link
 * stall through, while the bucket limits how many can pass that way. peek and admit share the same
 * decision, but only admit stores its outcome.
 */
#include "server/combat/action_clock.h"

#include <enet/enet.h>

#include <algorithm>
#include <cmath>

#include "server/players/player.h"
#include "server/session/connection.h"

namespace kelvarn::action_clock {
namespace {

constexpr double TOKEN_EPSILON = 1e-9;
constexpr double MIN_BUCKET_INTERVAL = 0.001;
// Far beyond any interval an action uses; keeps the frame count a valid integer.
constexpr double MAX_INTERVAL_FRAMES = 1e15;

// The bucket holds the actions one link stall can bunch together, plus the one on time.
double bucket_capacity(double stall, double interval) {
    // The lower bound keeps an interval of 0 from dividing by zero. A stall of 0.25 s and an
    // interval of 0.1 s give 1 + 3 = 4 tokens before the clamp.
    const double i = std::max(MIN_BUCKET_INTERVAL, interval);
    return std::clamp(1.0 + std::ceil(stall / i), MIN_BUCKET, MAX_BUCKET);
}

struct Decision {
    bool accept = false;
    bool by_label_only = false;
    double tokens = 0.0;
    double interval = 0.0;
};

Decision decide(const Player& player, const Lane& lane, std::optional<std::int64_t> label,
                double interval, double now, std::optional<std::int64_t> min_frames, double grace) {
    Decision decision;
    const double i = std::max(0.0, interval);
    decision.interval = i;
    const double capacity = bucket_capacity(link_stall_seconds(player), i);
    // A negative count starts the bucket full, and so does an interval of 0, which could not be
    // divided by below.
    if (lane.tokens < 0.0 || i == 0.0) {
        decision.tokens = capacity;
    } else {
        const double earned = std::max(0.0, now - lane.refilled_at) / i;
        const double counted_in = lane.token_interval != 0.0 ? lane.token_interval : i;
        // Tokens are worth time, so they are converted when the interval changes: 2 tokens counted
        // at 0.1 s become 0.4 at 0.5 s. Without this, switching to a slow action would inflate the
        // saved credit.
        const double carried = lane.tokens * counted_in / i;
        decision.tokens = std::min(capacity, carried + earned);
    }

    const bool by_arrival = now + grace >= lane.due;
    bool by_label = false;
    if (!by_arrival && lane.label && label_plausible(player, label)) {
        // Both labels are plausible, hence non-negative: the gap cannot overflow.
        const std::int64_t gap = *label - *lane.label;
        // The wait is owed to the action admitted last, so its interval counts before the new one.
        const std::int64_t needed =
            min_frames ? *min_frames : interval_frames(lane.interval != 0.0 ? lane.interval : i);
        if (gap >= needed) {
            by_label = true;
        } else if (gap < -RELABEL_FRAMES) {
            // A label far behind the last one is not measured by its gap; it passes once at most
            // half an interval remains until the due time. A smaller step back is refused.
            by_label = now + 0.5 * i >= lane.due;
        }
    }
    decision.accept = (by_arrival || by_label) && decision.tokens + TOKEN_EPSILON >= 1.0;
    decision.by_label_only = by_label && !by_arrival;
    return decision;
}

}  // namespace

double link_stall_seconds(const Player& player) {
    const ENetPeer* peer = player.connection != nullptr ? player.connection->peer() : nullptr;
    if (peer == nullptr) return DEFAULT_STALL_SECONDS;
    // ENet keeps both in whole milliseconds, so they are always usable numbers here.
    const double round_trip = static_cast<double>(peer->roundTripTime);
    const double variance = static_cast<double>(peer->roundTripTimeVariance);
    // A round trip of 100 ms with a variance of 20 ms gives 0.18 s here and a stall of 0.46 s
    // before the clamp.
    const double timeout = (round_trip + 4.0 * std::max(0.0, variance)) / 1000.0;
    return std::clamp(2.0 * timeout + 0.1, MIN_STALL_SECONDS, MAX_STALL_SECONDS);
}

std::int64_t interval_frames(double interval) {
    const double frames = std::floor(interval * TICK_RATE + 1e-6);
    // The negated test also catches NaN, which must not reach the integer cast.
    if (!(frames >= 1.0)) return 1;
    return static_cast<std::int64_t>(std::min(frames, MAX_INTERVAL_FRAMES));
}

LaneTable& lanes(Player& player) {
    return player._action_lanes;
}

void reset(Player& player, std::optional<std::string_view> key) {
    if (!key) {
        player._action_lanes.clear();
        return;
    }
    if (auto it = player._action_lanes.find(*key); it != player._action_lanes.end()) {
        player._action_lanes.erase(it);
    }
}

bool label_plausible(const Player& player, std::optional<std::int64_t> label) {
    if (!label || *label < 0) return false;
    std::optional<std::int64_t> reference = player._input_newest_label;
    if (!reference) reference = player.last_applied_input_loop;
    // label - lead rather than reference + lead: a non-negative label cannot overflow.
    return reference && *label - LABEL_LEAD_FRAMES <= *reference;
}

bool peek(const Player* player, std::string_view key, std::optional<std::int64_t> label,
          double interval, double now, std::optional<std::int64_t> min_frames, double grace) {
    if (player == nullptr) return true;
    const auto it = player->_action_lanes.find(key);
    // Works on a copy or a fresh lane, so asking neither creates an entry nor spends a token.
    const Lane lane = it != player->_action_lanes.end() ? it->second : Lane{};
    return decide(*player, lane, label, interval, now, min_frames, grace).accept;
}

bool admit(Player* player, std::string_view key, std::optional<std::int64_t> label, double interval,
           double now, std::optional<std::int64_t> min_frames, double grace) {
    if (player == nullptr) return true;
    auto it = player->_action_lanes.find(key);
    if (it == player->_action_lanes.end()) {
        it = player->_action_lanes.emplace(std::string(key), Lane{}).first;
    }
    Lane& lane = it->second;
    const Decision decision = decide(*player, lane, label, interval, now, min_frames, grace);
    // Stored even on refusal: tokens and refill time must move together, or the same waiting time
    // would be credited again at the next try.
    lane.tokens = decision.tokens;
    lane.token_interval = decision.interval;
    lane.refilled_at = now;
    if (!decision.accept) {
        ++lane.refused;
        return false;
    }
    // The epsilon can admit slightly less than one token. A negative remainder would make the next
    // decision treat the bucket as new and fill it.
    lane.tokens = std::max(0.0, lane.tokens - 1.0);
    ++lane.admitted;
    if (decision.by_label_only) ++lane.by_label;
    lane.interval = interval;
    // An early action moves the schedule on from the previous due time, not from now.
    lane.due = (lane.due <= 0.0 || now >= lane.due) ? now + interval : lane.due + interval;
    // An implausible label is dropped, so the next action on this lane can pass by arrival only.
    lane.label = label_plausible(*player, label) ? label : std::nullopt;
    return true;
}

}  // namespace kelvarn::action_clock
