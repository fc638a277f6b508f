/*
 * Turns one shot into unit pellet directions in two stages: the shooter's stored bloom gives an
 * accuracy, then that accuracy scales seeded random offsets around the aim. CombatSystem keeps one
 * spread state per player between shots, so its method has to run once per shot and in firing
 * order; a second call would add bloom again. Draws come from a per-seed table when the pellet
 * count fits it and from a new generator otherwise, and both give the same numbers.
 */
#include "server/combat/pellet_spread.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "server/combat/action_clock.h"
#include "server/combat/combat_system.h"
#include "server/data/mt19937.h"
#include "server/data/weapons.h"
#include "server/players/player.h"
#include "shared/packets/action_packets.h"
#include "shared/retail_enums.h"

namespace kelvarn::combat {

namespace {

// A label gap longer than this is no measure of the time between two shots.
constexpr std::int64_t MAX_LABEL_GAP_FRAMES =
    10 * static_cast<std::int64_t>(action_clock::TICK_RATE);
constexpr double MIN_PELLET_LENGTH = 1e-6;

// Each row reads minimum, maximum, increase, recovery. An SMG at rest has bloom 1.0; a shot leaves
// 1.2, and a second shot 0.1 s later flies at 1.2 - 0.1 = 1.1 and leaves 1.3.
const std::map<int, BloomCurve>& bloom_curves() {
    static const std::map<int, BloomCurve> CURVES = {
        {retail::SMG_TOOL, {1.0, 6.0, 0.2, 1.0}},
        {retail::MINIGUN_TOOL, {2.0, 7.0, 0.3, 2.0}},
        {retail::SHOTGUN_TOOL, {4.0, 7.0, 0.5, 1.0}},
        {retail::SHOTGUN2_TOOL, {4.0, 7.0, 0.5, 1.0}},
        {retail::MG_TOOL, {1.0, 6.0, 0.2, 0.6}},
        {retail::TOMMYGUN_TOOL, {1.0, 5.0, 0.1, 0.5}},
        {retail::CLASSIC_SHOTGUN_TOOL, {4.0, 7.0, 0.5, 1.0}},
        {retail::CLASSIC_SMG_TOOL, {1.0, 6.0, 0.2, 0.6}},
        {retail::AUTOMATIC_PISTOL_TOOL, {1.5, 6.5, 0.3, 2.0}},
        {retail::ASSAULT_RIFLE_TOOL, {0.5, 1.0, 0.5, 0.7}},
        {retail::LIGHT_MACHINE_GUN_TOOL, {2.0, 6.0, 0.5, 1.4}},
        {retail::AUTO_SHOTGUN_TOOL, {4.0, 7.0, 0.5, 1.0}},
    };
    return CURVES;
}

}  // namespace

const BloomCurve* retail_accuracy_spread(int tool) {
    const auto& curves = bloom_curves();
    const auto found = curves.find(tool);
    return found != curves.end() ? &found->second : nullptr;
}

// Zero is a real result: with it the offsets vanish and the pellets fly along the aim. None leaves
// the caller's accuracy in place.
std::optional<double> retail_accuracy_zoom(int tool) {
    if (tool == retail::SNIPER_TOOL || tool == retail::SNIPER2_TOOL) return 0.0;
    return std::nullopt;
}

namespace {

// The first `count` draws of the generator the clients key with the seed's low 8 bits.
std::vector<double> generator_draws(int seed, std::size_t count) {
    Mt19937 generator = Mt19937::from_word(static_cast<std::uint32_t>(seed) & 0xFFu);
    std::vector<double> draws(count);
    for (double& draw : draws) draw = generator.next_real();
    return draws;
}

}  // namespace

std::vector<Point> seeded_pellet_directions(const Point& aim, double accuracy, int pellet_count,
                                            int seed, bool zoomed) {
    const std::vector<double> draws =
        generator_draws(seed, 3 * static_cast<std::size_t>(std::max(0, pellet_count)));
    return seeded_pellet_directions(aim, accuracy, draws, zoomed);
}

std::vector<Point> seeded_pellet_directions(const Point& aim, double accuracy,
                                            std::span<const double> draws, bool zoomed) {
    const double width = zoomed ? 2.0 : 4.0;
    const double half = width / 2.0;
    std::vector<Point> out;
    out.reserve(draws.size() / 3);
    for (std::size_t first = 0; first + 3 <= draws.size(); first += 3) {
        // Three draws per pellet in x, y, z order, even for a pellet that is dropped below, so
        // the next pellet sees the draws every client sees.
        Point v{};
        for (std::size_t axis = 0; axis < 3; ++axis) {
            // Maps a draw to the offset range: 0.75 gives 0.75 * 4 - 2 = 1 from the hip and 0.75 *
            // 2 - 1 = 0.5 when zoomed.
            const double offset = draws[first + axis] * width - half;
            v[axis] = aim[axis] + offset * accuracy;
        }
        const double length = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
        // Written as a negated test so that a length that is not a number is dropped too.
        if (!(length > MIN_PELLET_LENGTH)) continue;
        out.push_back({v[0] / length, v[1] / length, v[2] / length});
    }
    return out;
}

std::span<const double> SeedDraws::draws(int seed, int pellets) {
    const std::size_t count = 3 * static_cast<std::size_t>(std::clamp(pellets, 0, MAX_PELLETS));
    std::vector<double>& kept = draws_[static_cast<std::size_t>(seed) & 0xFFu];
    // The generator restarts from the seed, so a longer list begins with the same values as the
    // shorter one it replaces. Replacing it invalidates spans handed out earlier for this seed.
    if (kept.size() < count) kept = generator_draws(seed, count);
    return std::span<const double>(kept).first(count);
}

}  // namespace kelvarn::combat

namespace kelvarn {

std::vector<combat::Point> CombatSystem::_seeded_pellet_directions(
    Player& shooter, const combat::Point& aim, const weapons::WeaponProfile& profile,
    const packets::ShootPacket& packet, double now) {
    const std::int64_t label = packet.loop_count;
    double accuracy = profile.spread;
    double stored = 0.0;
    if (const combat::BloomCurve* curve = combat::retail_accuracy_spread(shooter.tool)) {
        double bloom = curve->minimum;
        const auto state = _pellet_spread.find(shooter.id);
        // A state left by another tool is ignored, so changing weapons starts again at the curve's
        // minimum.
        if (state != _pellet_spread.end() && state->second.tool == shooter.tool) {
            double elapsed = std::max(0.0, now - state->second.last_at);
            // A usable label gap replaces the time measured on the server, so uneven packet
            // arrival does not change how much bloom recovers.
            if (const auto gap = _shot_label_gap(shooter, state->second.label, packet)) {
                elapsed = *gap;
            }
            bloom = std::max(curve->minimum, state->second.spread - elapsed * curve->recovery);
        }
        const double range = curve->maximum - curve->minimum;
        const double ratio =
            range > 0.0 ? std::clamp((bloom - curve->minimum) / range, 0.0, 1.0) : 0.0;
        // The shot flies at the bloom as it stood before this shot added to it.
        accuracy = profile.accuracy_min + ratio * (profile.accuracy_max - profile.accuracy_min);
        stored = std::min(curve->maximum, bloom + curve->increase);
    }
    // Stored for tools without a curve too, with a bloom of 0. Firing such a tool replaces the
    // automatic weapon's state, whose next shot then starts at the minimum.
    _pellet_spread[shooter.id] = combat::PelletSpreadState{shooter.tool, stored, now, label};

    const bool zoomed = shooter.zoom_for_action(label);
    if (zoomed) {
        if (const auto zoom_accuracy = combat::retail_accuracy_zoom(shooter.tool)) {
            accuracy = *zoom_accuracy;
        }
    }
    // The table would clamp a count outside 1..MAX_PELLETS, so these shots draw afresh; a count of
    // 0 or less yields no pellets.
    if (profile.pellet_count < 1 || profile.pellet_count > combat::SeedDraws::MAX_PELLETS) {
        return combat::seeded_pellet_directions(aim, accuracy, profile.pellet_count, packet.seed,
                                                zoomed);
    }
    return combat::seeded_pellet_directions(
        aim, accuracy, _seed_draws.draws(packet.seed, profile.pellet_count), zoomed);
}

// Seconds between two shots by the client's own frame labels. None makes the caller fall back on
// the server's clock: for a bot, without a previous label, or when the label or the gap is not
// credible.
std::optional<double> CombatSystem::_shot_label_gap(const Player& shooter,
                                                    std::optional<std::int64_t> previous_label,
                                                    const packets::ShootPacket& packet) {
    if (shooter.is_bot || !previous_label) return std::nullopt;
    const std::int64_t label = packet.loop_count;
    if (!action_clock::label_plausible(shooter, label)) return std::nullopt;
    const std::int64_t gap = label - *previous_label;
    // A gap of 0 is accepted and means no recovery; a label that runs backwards is not.
    if (gap < 0 || gap > combat::MAX_LABEL_GAP_FRAMES) return std::nullopt;
    return static_cast<double>(gap) / action_clock::TICK_RATE;
}

}  // namespace kelvarn
