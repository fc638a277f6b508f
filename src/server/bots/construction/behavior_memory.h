#pragma once

// What one bot life remembers between decisions: where enemy activity was recently heard or
// seen, how much damage pressure it is under, and how its recent tasks ended near which sites.
// It reads only the bot's own perception frame. Fixed in size; bot worker owner only.

#include <deque>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "server/bots/runtime/records.h"

namespace kelvarn::bots {

inline constexpr std::size_t MEMORY_STIMULI_PER_FRAME = 24;
inline constexpr double MEMORY_HEARING_RANGE = 80.0;
inline constexpr double CONTACT_LIFETIME = 6.0;
inline constexpr std::size_t CONTACT_CAPACITY = 24;
inline constexpr double PRESSURE_TIME_CONSTANT = 4.0;
inline constexpr double PRESSURE_STEP = 0.25;
inline constexpr std::size_t OUTCOME_CAPACITY = 16;

struct Contact {
    Vector3 position;
    double expires_at = 0.0;
    double confidence = 0.0;
    double uncertainty = 0.0;
};

// A stimulus square (x / 8, y / 8, kind) or a seen enemy (player id, generation, "seen").
using ContactKey = std::tuple<long long, long long, std::string>;

struct TaskOutcome {
    std::string kind;
    Vector3 site;
    double at = 0.0;
    bool success = false;
};

class BehaviorMemory {
  public:
    /// Updates contacts and pressure from one decision's frame; `visible` may be null.
    void observe(const PerceptionFrame& frame, const PlayerSnapshot& player,
                 const PlayerSnapshot* visible);
    /// The best live contact for a bot at `position`, or none.
    std::optional<Contact> contact(const Vector3& position, double now) const;
    /// Aversion in 0..1 to starting a task of `kind` at `position`.
    double penalty(const std::string& kind, const Vector3& position, double now) const;
    /// Remembers how a finished task went.
    void record(const std::string& kind, const Vector3& position, double now, bool success);

    // In first-insertion order; a refreshed key keeps its place.
    std::vector<std::pair<ContactKey, Contact>> contacts;
    std::deque<TaskOutcome> outcomes;
    double pressure = 0.0;
    double updated_at = 0.0;

  private:
    void store(const ContactKey& key, const Contact& contact);
};

}  // namespace kelvarn::bots
