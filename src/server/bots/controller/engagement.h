#pragma once

// The small fighting helpers of the bot controller: the range band and burst rhythm each weapon
// wants (its engagement envelope) and its per-shot recoil kick, both constant lookups by weapon
// category that any thread may read; and one bot life's combat state with the tactics over it
// (torso or head aim, blocked-fire detection, stride walkability, sidesteps, planted-stance
// timing, cover search, evasion of slow explosives) and its stride-and-settle footwork. The
// tactics run only on the worker's owner thread and read only the frame, the bot's snapshot and
// profile and the worker's voxel copy. Nothing here draws a random number: variation comes from
// hashes of identities, so the same identities make the same choices.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "server/bots/runtime/records.h"

namespace kelvarn::bots {

namespace nav {
class SimpleVoxelWorld;
}

struct EngagementEnvelope {
    double ideal_min = 10.0;  // blocks: closer than this the bot backs off
    double ideal_max = 35.0;  // blocks: farther than this it closes in
    double hard_max = 70.0;   // blocks: no shot beyond
    bool prefers_stationary = false;
    std::pair<int, int> burst_shots{2, 5};
    std::pair<double, double> burst_pause{0.4, 1.0};  // seconds
    bool operator==(const EngagementEnvelope&) const = default;
};

/// The envelope of a tool: its catalogue category's row clamped to the weapon's range; the
/// default for a tool that is not a hit-scan weapon or a category without a row.
EngagementEnvelope envelope_for(int tool_id);
/// The per-shot muzzle climb of a tool (radians of pitch); 0 for anything but a hit-scan gun.
double recoil_kick_for(int tool_id);

/// A deterministic hash of whole numbers to a fraction in 0..1.
double mix(std::initializer_list<std::int64_t> values);
template <class... Values>
double mix(Values... values) {
    return mix({static_cast<std::int64_t>(values)...});
}

inline constexpr double TORSO_OFFSET = 1.0;  // the torso lies this far below the eye (z down)
inline constexpr double CROUCH_DROP = 0.9;   // a crouched eye is this much lower
inline constexpr std::array<double, 4> COVER_RADII{2.0, 3.5, 5.0, 7.0};
inline constexpr int COVER_DIRECTIONS = 12;  // 30 degrees apart
inline constexpr int MAX_COVER_RAYS = 14;

// (player id, generation, life id) of one life.
using LifeIdentity = std::tuple<int, std::int64_t, std::int64_t>;

LifeIdentity life_identity(const PlayerSnapshot& player);

// One bot life's combat state; all times are frame times in seconds.
struct Engagement {
    std::optional<LifeIdentity> target;
    std::optional<double> wanting_fire_since;
    double blocked_until = 0.0;
    double head_aim_until = 0.0;
    std::optional<Vector3> spot;
    double spot_since = 0.0;
    double spot_hold = 0.0;
    double spot_pressure_at = 0.0;
    double relocate_until = 0.0;
    Vector3 relocate_heading;
    int relocations = 0;
    std::optional<Vector3> cover;
    double cover_until = 0.0;
    bool cover_duck = false;
    double next_cover_search_at = 0.0;
    double evade_until = 0.0;
    Vector3 evade_heading;
    int evade_entity = 0;

    /// A new enemy life clears the fire and aim timers; spot, cover and evasion stay.
    void retarget(const LifeIdentity& identity);
};

/// How far below the target's eye to aim: 0 (head) for a skilled bot or while head aim is on,
/// else the torso when it is in sight.
double aim_offset(const nav::SimpleVoxelWorld& world, const PlayerSnapshot& observer,
                  const PlayerSnapshot& target, const BotProfile& profile,
                  const Engagement& engagement, double now);
/// Whether fire counts as blocked: shots wanted for a while without one accepted; `cadence` is
/// the wanted burst's pause in seconds.
bool fire_blocked(Engagement& engagement, const PlayerSnapshot& observer, bool wants_fire,
                  double now, double cadence);
/// Whether dry ground at most 1.1 blocks up or down per probe carries the body 1.0 and `reach`
/// blocks along the heading.
bool walkable_heading(const nav::SimpleVoxelWorld& world, const PlayerSnapshot& observer,
                      const Vector3& heading, double reach = 2.0);
/// The first walkable sidestep around the target, or none.
std::optional<Vector3> relocation_heading(const nav::SimpleVoxelWorld& world,
                                          const PlayerSnapshot& observer,
                                          const PlayerSnapshot& target, const BotProfile& profile,
                                          const Engagement& engagement);
/// For a planted shooter: a displacement heading, or none to stay on its spot.
std::optional<Vector3> stationary_relocation(const nav::SimpleVoxelWorld& world,
                                             const PlayerSnapshot& observer,
                                             const PlayerSnapshot& target,
                                             const BotProfile& profile, Engagement& engagement,
                                             double now);
/// Against one threat's eye: a cover position to move to, or a duck (crouching suffices), or
/// neither. Searches at most once a second and at most 14 rays.
std::pair<std::optional<Vector3>, bool> find_cover(const nav::SimpleVoxelWorld& world,
                                                   const PlayerSnapshot& observer,
                                                   const Vector3& threat_eye,
                                                   Engagement& engagement, double now);
/// A walkable flight heading away from the nearest noticed slow explosive, or none.
std::optional<Vector3> hazard_escape(const nav::SimpleVoxelWorld& world,
                                     const PerceptionFrame& frame, const PlayerSnapshot& observer,
                                     const BotProfile& profile, Engagement& engagement, double now);

// Stride-and-settle movement around one target and a range verdict with hysteresis; one per
// bot life.
struct CombatFootwork {
    std::optional<LifeIdentity> target;
    std::string phase;  // "", "stride", "settle" or "recovery"
    double until = 0.0;
    double started_at = 0.0;
    Vector3 origin;
    Vector3 heading;
    double stride_length = 0.0;
    int sequence = 0;
    double side = 1.0;
    std::string range_mode = "hold";  // "hold", "approach" or "retreat"
    double last_pressure_at = 0.0;
    bool was_reloading = false;

    /// "retreat", "approach" or "hold" for the distance, entering and leaving each at
    /// different distances.
    const std::string& spacing(double distance, double ideal_min, double ideal_max);
    /// The heading for this decision, or (0, 0, 0) to stand and shoot; `blocked_stage` is the
    /// brain's combat stall stage (non-zero: sidestep).
    Vector3 direction(const PlayerSnapshot& observer, const PlayerSnapshot& target,
                      const BotProfile& profile, double now, int blocked_stage = 0);
};

/// The footwork's variation for one stride, in 0..1; target id -1 for none.
double footwork_variation(int observer_id, int target_id, int sequence, double creativity);

}  // namespace kelvarn::bots
