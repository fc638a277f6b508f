#pragma once

// What bots hear: a short window of sound events (accepted shots and explosions), handed to
// each bot within earshot with a position error that grows with distance, so a bot learns
// roughly where a sound came from and never where a hidden player exactly stands. The server
// makes one bus and keeps it for the whole run (`bot_stimuli`); combat and the blast publish,
// the director's perception listens. Events of a previous map age out. Gameplay thread only;
// no locks.

#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "server/bots/runtime/bot_random.h"
#include "server/bots/runtime/records.h"

namespace kelvarn::bots {

inline constexpr std::size_t STIMULUS_RING_CAPACITY = 512;
inline constexpr std::size_t STIMULUS_RING_MINIMUM = 32;
inline constexpr double STIMULUS_PAIR_WINDOW = 0.05;  // seconds between two events of one pair
inline constexpr double STIMULUS_MAX_RADIUS = 256.0;
inline constexpr double STIMULUS_MIN_LIFETIME = 0.05;
inline constexpr double STIMULUS_MAX_LIFETIME = 10.0;
inline constexpr int STIMULUS_DEFAULT_LIMIT = 24;

// What the publishers send, by kind.
inline constexpr double SHOT_STIMULUS_RADIUS = 72.0;
inline constexpr double SHOT_STIMULUS_LIFETIME = 1.25;
inline constexpr double EXPLOSION_STIMULUS_MIN_RADIUS = 48.0;
inline constexpr double EXPLOSION_STIMULUS_RADIUS_FACTOR = 5.0;
inline constexpr double EXPLOSION_STIMULUS_LIFETIME = 2.0;

class BotStimulusBus {
  public:
    /// A ring of max(32, capacity) events.
    explicit BotStimulusBus(std::size_t capacity = STIMULUS_RING_CAPACITY);

    /// Records one heard event (monotonic seconds; the current time without `now`); false for
    /// a second event of the same kind and source within 0.05 s or a non-finite position.
    /// Radius is clamped to 0..256, lifetime to 0.05..10 s; a full ring drops its oldest.
    bool publish(StimulusKind kind, const Vector3& position, int source_id = -1, int team = -1,
                 double radius = 64.0, double lifetime = 1.5,
                 std::optional<double> now = std::nullopt);
    /// The events within earshot of `observer`, nearest first, at most max(0, limit), each
    /// placed at random within its uncertainty drawn from `rng` (three draws per heard event).
    /// Prunes expired events at the head of the ring.
    std::vector<Stimulus> perceive(const Vector3& observer, double now, BotRandom& rng,
                                   int limit = STIMULUS_DEFAULT_LIMIT);

    std::size_t size() const { return events_.size(); }
    std::size_t capacity() const { return capacity_; }

  private:
    struct SoundEvent {
        StimulusKind kind;
        Vector3 position;
        double created_at;
        double expires_at;
        double radius;
        int source_id;
        int team;
    };

    std::size_t capacity_;
    std::deque<SoundEvent> events_;
    // Bounded by the kinds times the player ids in use (plus -1).
    std::map<std::pair<StimulusKind, int>, double> last_publication_;
};

}  // namespace kelvarn::bots
