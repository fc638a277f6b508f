/*
 * Strengthens or weakens bots according to how well the human players of each team are doing. Each
 * update turns kills, deaths and team scores into a target per team, moves the team's factor
 * towards it at a limited rate, and rescales the running bots' profiles from that factor. Scaling
 * starts from a base profile remembered per bot id and generation, so repeated updates do not
 * compound. Factors persist between updates, and when balancing is off or no humans play they
 * drift back to zero.
 */
#include "server/bots/runtime/skill_balance.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "modes/base_mode.h"
#include "server/base/logging.h"
#include "server/bots/runtime/bot_director.h"
#include "server/bots/runtime/profile_factory.h"
#include "server/host/kelvarn_server.h"
#include "shared/retail_enums.h"
#include "shared/text.h"

namespace kelvarn::bots {

namespace {

const Logger& log() {
    static const Logger logger = get_logger("server.bots.skill");
    return logger;
}

// A factor change smaller than this does not rebuild a profile.
constexpr double APPLY_EPSILON = 0.01;
constexpr std::array<const char*, 3> BANDS{"casual", "normal", "hard"};

double clamp_unit(double value) {
    return std::clamp(value, -1.0, 1.0);
}

// Any team other than TEAM1 maps to TEAM1, so callers should pass only the two playing teams.
int opposing(int team) {
    return team == retail::TEAM1 ? retail::TEAM2 : retail::TEAM1;
}

bool is_band(const std::string& name) {
    return std::find(BANDS.begin(), BANDS.end(), name) != BANDS.end();
}

double team_score(const KelvarnServer& server, int team) {
    const auto found = server.teams.find(team);
    return found == server.teams.end() ? 0.0 : static_cast<double>(found->second.score);
}

}  // namespace

// The result is positive when the humans do better than their opponents and negative when they do
// worse. Without a kill or death it is zero, whatever the scores say.
double human_edge_of(std::int64_t kills, std::int64_t deaths, double own_score,
                     double opposing_score, int min_events, double deadband) {
    kills = std::max<std::int64_t>(0, kills);
    deaths = std::max<std::int64_t>(0, deaths);
    if (kills == 0 && deaths == 0) return 0.0;
    // Adding one to both counts avoids division by zero, and the logarithm makes leads and
    // deficits symmetric: 3 kills and 1 death give log2(4/2)/2 = 0.5, and 1 kill and 3 deaths give
    // -0.5. A fourfold ratio reaches the bound of 1.
    const double kd = clamp_unit(
        std::log2((static_cast<double>(kills) + 1.0) / (static_cast<double>(deaths) + 1.0)) / 2.0);
    if (!std::isfinite(own_score)) own_score = 0.0;
    if (!std::isfinite(opposing_score)) opposing_score = 0.0;
    const double gap = clamp_unit((own_score - opposing_score) /
                                  std::max(SCORE_GAP_FLOOR, own_score + opposing_score));
    double edge = KD_WEIGHT * kd + (1.0 - KD_WEIGHT) * gap;
    // Few events count for less: 5 kills and deaths together with min_events 20 keep a quarter of
    // the edge.
    edge *= std::min(1.0, static_cast<double>(kills + deaths) / std::max(1, min_events));
    if (std::abs(edge) <= deadband) return 0.0;
    // Subtracting the deadband and stretching the rest avoids a jump at its border: with deadband
    // 0.1, an edge of 0.55 becomes 0.45/0.9 = 0.5, and -0.55 becomes -0.5.
    return std::copysign((std::abs(edge) - deadband) / (1.0 - deadband), edge);
}

double human_edge(const KelvarnServer& server, int team, int min_events, double deadband) {
    std::int64_t kills = 0;
    std::int64_t deaths = 0;
    for (const PlayerPtr& player : server.players) {
        if (!player || player->is_bot || player->team != team) continue;
        // Negative counts are zeroed per player, so one of them cannot reduce the total of the
        // teammates.
        kills += std::max<std::int64_t>(0, player->kills);
        deaths += std::max<std::int64_t>(0, player->deaths);
    }
    return human_edge_of(kills, deaths, team_score(server, team),
                         team_score(server, opposing(team)), min_events, deadband);
}

ProfileLimits band_limits(const std::vector<std::string>& difficulties) {
    std::vector<const DifficultyBand*> bands;
    for (const std::string& name : difficulties)
        if (is_band(name)) bands.push_back(difficulty_band(name));
    // With no known name the limits span all three bands, so the result has an entry for each of
    // the six fields.
    if (bands.empty())
        for (const char* name : BANDS) bands.push_back(difficulty_band(name));
    ProfileLimits limits;
    // Ranges are joined into one span, gaps included: 0.2 to 0.4 and 0.6 to 0.8 would give 0.2 to
    // 0.8.
    auto widen = [&](const std::string& field, std::pair<double, double> range) {
        auto [it, fresh] = limits.emplace(field, range);
        if (!fresh)
            it->second = {std::min(it->second.first, range.first),
                          std::max(it->second.second, range.second)};
    };
    for (const DifficultyBand* band : bands) {
        widen("skill", band->skill);
        widen("reaction_time", band->reaction);
        widen("tracking_delay", band->tracking);
        widen("turn_speed", band->turn_speed);
        widen("turn_acceleration", band->turn_acceleration);
        widen("aim_noise", band->aim_noise);
    }
    return limits;
}

BotProfile scale_profile(const BotProfile& profile, double strength, const ProfileLimits& limits) {
    const double k = strength;
    // Returning the base itself also restores its own recoil_control, which the formula below
    // would otherwise replace.
    if (std::abs(k) < 1e-9) return profile;
    // The clamp range takes in the base value, so a value outside the band never moves away.
    auto scaled = [&](const std::string& field, double base, double value) {
        const auto& [low, high] = limits.at(field);
        return std::clamp(value, std::min(low, base), std::max(high, base));
    };
    BotProfile out = profile;
    out.skill = scaled("skill", profile.skill, profile.skill + 0.4 * k);
    out.reaction_time =
        scaled("reaction_time", profile.reaction_time, profile.reaction_time * (1.0 - 0.8 * k));
    out.tracking_delay =
        scaled("tracking_delay", profile.tracking_delay, profile.tracking_delay * (1.0 - k));
    out.turn_speed = scaled("turn_speed", profile.turn_speed, profile.turn_speed * (1.0 + 0.5 * k));
    out.turn_acceleration = scaled("turn_acceleration", profile.turn_acceleration,
                                   profile.turn_acceleration * (1.0 + 0.5 * k));
    out.aim_noise = scaled("aim_noise", profile.aim_noise, profile.aim_noise * (1.0 - k));
    out.recoil_control = std::clamp(0.3 + 0.65 * out.skill, 0.0, 1.0);
    return out;
}

BotSkillBalancer::BotSkillBalancer(KelvarnServer& server)
    : server_(server),
      factors_{{retail::TEAM1, 0.0}, {retail::TEAM2, 0.0}},
      targets_{{retail::TEAM1, 0.0}, {retail::TEAM2, 0.0}} {}

bool BotSkillBalancer::enabled() const {
    return server_.config.bots.skill_balance;
}

// Empty until _apply has first seen this bot generation.
std::optional<BotProfile> BotSkillBalancer::base_profile(int player_id,
                                                         std::int64_t generation) const {
    const auto found = base_.find({player_id, generation});
    if (found == base_.end()) return std::nullopt;
    return found->second;
}

std::map<int, double> BotSkillBalancer::compute_targets() const {
    std::map<int, double> targets{{retail::TEAM1, 0.0}, {retail::TEAM2, 0.0}};
    std::map<int, int> humans{{retail::TEAM1, 0}, {retail::TEAM2, 0}};
    // Humans outside the two playing teams are left out of the shares.
    for (const PlayerPtr& player : server_.players)
        if (player && !player->is_bot && humans.contains(player->team)) ++humans[player->team];
    const int total = humans[retail::TEAM1] + humans[retail::TEAM2];
    if (total == 0 || !server_.mode || server_.mode->ended) return targets;
    const BotConfig& settings = server_.config.bots;
    const int min_events =
        static_cast<int>(std::max<std::int64_t>(1, settings.skill_balance_min_events));
    const double deadband = std::clamp(settings.skill_balance_deadband, 0.0, 0.95);
    for (const int team : {retail::TEAM1, retail::TEAM2}) {
        if (humans[team] == 0) continue;
        // Each team's edge counts by its share of the humans. With three humans on TEAM1, one on
        // TEAM2 and a TEAM1 edge of 0.4, that edge adds 0.3 to the TEAM2 target and takes 0.3
        // times ALLY_WEIGHT from TEAM1's own bots.
        const double weight = static_cast<double>(humans[team]) / total;
        const double edge = human_edge(server_, team, min_events, deadband);
        targets[opposing(team)] += weight * edge;
        targets[team] -= weight * edge * ALLY_WEIGHT;
    }
    for (auto& [team, target] : targets) target = clamp_unit(target);
    return targets;
}

void BotSkillBalancer::update(double now) {
    const std::optional<double> previous = last_update_;
    // The time is stored even without a bot director, so a period without one does not build up
    // into a large step.
    last_update_ = now;
    if (!server_.bots) return;
    // The first update counts as one second; later gaps are capped at five, and a clock that goes
    // back counts as zero.
    const double dt = previous ? std::clamp(now - *previous, 0.0, 5.0) : 1.0;
    targets_ = enabled() ? compute_targets()
                         : std::map<int, double>{{retail::TEAM1, 0.0}, {retail::TEAM2, 0.0}};
    const double step = std::max(0.0, server_.config.bots.skill_balance_rate) * dt;
    for (auto& [team, factor] : factors_) {
        const double target = targets_[team];
        // At a rate of 0.02 per second and dt 5, a factor moves by at most 0.1, and it cannot
        // overshoot its target.
        factor += std::clamp(target - factor, -step, step);
    }
    _apply();
}

void BotSkillBalancer::_apply() {
    // The 0.9 cap keeps multipliers such as 1 - k above zero, since factors stay between -1 and 1.
    const double max_shift = std::clamp(server_.config.bots.skill_balance_max_shift, 0.0, 0.9);
    const std::string configured = text::to_lower(server_.config.bots.difficulty);
    std::set<Key> live;
    for (auto& [id, runtime] : server_.bots->_runtime) {
        if (!runtime || !runtime->player) continue;
        const Key key{id, runtime->generation};
        live.insert(key);
        // try_emplace stores the profile only on first sight of the key, before it is scaled;
        // later calls get that stored base back.
        const BotProfile& base = base_.try_emplace(key, runtime->profile).first->second;
        const int team = runtime->player->team;
        const auto found = factors_.find(team);
        const double factor = found == factors_.end() ? 0.0 : found->second;
        // The comparison is with the factor last applied, not the previous update's, so small
        // steps add up: after 0.004 and 0.008 are skipped, 0.012 is applied. A team change
        // rescales at once.
        if (const auto last = applied_.find(key);
            last != applied_.end() && last->second.first == team &&
            std::abs(last->second.second - factor) < APPLY_EPSILON)
            continue;
        try {
            const ProfileLimits limits =
                is_band(configured) ? band_limits({configured, base.difficulty}) : band_limits({});
            runtime->profile = scale_profile(base, factor * max_shift, limits);
            // Recorded only after scaling succeeded, so a bot whose scaling threw is tried again
            // on the next update.
            applied_[key] = {team, factor};
        } catch (const std::exception&) {
            log().debug("bot skill scaling failed for %s", id);
        }
    }
    // Entries of departed bots and past generations are dropped, which keeps both maps from
    // growing over a long run.
    std::erase_if(base_, [&](const auto& entry) { return !live.contains(entry.first); });
    std::erase_if(applied_, [&](const auto& entry) { return !live.contains(entry.first); });
}

}  // namespace kelvarn::bots
