/*
 * Keeps a short memory that observe refreshes from each perception frame: it decays pressure,
 * drops expired contacts, then stores heard and seen ones under a key so that repeats update one
 * entry. contact ranks what is stored by confidence and distance, while record and penalty keep
 * and weigh task outcomes separately. The caller passes in the time, so frames and queries must
 * share one clock.
 */
#include "server/bots/construction/behavior_memory.h"

#include "server/bots/construction/points.h"

#include <algorithm>
#include <cmath>

namespace kelvarn::bots {

namespace {

bool accepted_kind(StimulusKind kind) {
    return kind == StimulusKind::SHOT || kind == StimulusKind::EXPLOSION ||
           kind == StimulusKind::BLOCK_DESTROYED || kind == StimulusKind::TEAM_SIGHTING;
}

}  // namespace

// A refresh overwrites the value in place, so eviction from the front goes by first insertion, not
// by last update.
void BehaviorMemory::store(const ContactKey& key, const Contact& contact) {
    for (auto& [existing, value] : contacts) {
        if (existing == key) {
            value = contact;
            return;
        }
    }
    contacts.push_back({key, contact});
}

void BehaviorMemory::observe(const PerceptionFrame& frame, const PlayerSnapshot& player,
                             const PlayerSnapshot* visible) {
    const double now = frame.created_at;
    // The clamp keeps a frame older than the last one from raising pressure; 4 seconds without
    // damage leave about 37% of it.
    pressure *= std::exp(-std::max(0.0, now - updated_at) / PRESSURE_TIME_CONSTANT);
    updated_at = now;
    std::erase_if(contacts, [&](const auto& entry) { return !(entry.second.expires_at > now); });
    const std::size_t heard = std::min(frame.stimuli.size(), MEMORY_STIMULI_PER_FRAME);
    for (std::size_t i = 0; i < heard; ++i) {
        const Stimulus& stimulus = frame.stimuli[i];
        if (stimulus.expires_at <= now || stimulus.created_at > now) continue;
        if (stimulus.team == player.team) continue;
        // Written as a negated comparison so that a NaN distance is rejected too.
        if (!finite(stimulus.position) ||
            !(distance(stimulus.position, player.position) <= MEMORY_HEARING_RANGE))
            continue;
        if (!accepted_kind(stimulus.kind)) continue;
        // std::floor keeps the squares even across zero: x = -1 gives -1 and x = 1 gives 0, where
        // truncation would put both in 0.
        const ContactKey key{static_cast<long long>(std::floor(stimulus.position.x / 8.0)),
                             static_cast<long long>(std::floor(stimulus.position.y / 8.0)),
                             std::string(to_string(stimulus.kind))};
        store(key, {stimulus.position, std::min(now + CONTACT_LIFETIME, stimulus.expires_at), 0.45,
                    std::max(2.0, stimulus.uncertainty)});
    }
    if (visible != nullptr && finite(visible->position)) {
        store({visible->player_id, visible->generation, "seen"},
              {visible->position, now + CONTACT_LIFETIME, 1.0, 0.75});
    }
    const double since_damage = now - player.last_damage_at;
    if (player.last_damage_at > 0.0 && since_damage >= 0.0 && since_damage < 1.0)
        pressure = std::min(1.0, pressure + PRESSURE_STEP);
    while (contacts.size() > CONTACT_CAPACITY) contacts.erase(contacts.begin());
}

std::optional<Contact> BehaviorMemory::contact(const Vector3& position, double now) const {
    std::optional<Contact> best;
    double best_score = -1.0;
    for (const auto& [key, value] : contacts) {
        if (!(value.expires_at > now)) continue;
        // Confidence halves at distance 30, so a sighting of 1.0 at 60 scores 0.33 and loses to a
        // 0.45 sound at the bot's own position.
        const double score = value.confidence / (1.0 + distance(position, value.position) / 30.0);
        if (score > best_score) {
            best_score = score;
            best = value;
        }
    }
    return best;
}

double BehaviorMemory::penalty(const std::string& kind, const Vector3& position, double now) const {
    double total = 0.0;
    for (const TaskOutcome& outcome : outcomes) {
        if (outcome.kind != kind || !(distance(outcome.site, position) < 10.0)) continue;
        const double age = now - outcome.at;
        // One recent failure and one recent success nearby already reach the cap of 1.0.
        if (outcome.success && age < 20.0) total += 0.3;
        if (!outcome.success && age < 45.0) total += 0.7;
    }
    return std::min(1.0, total);
}

void BehaviorMemory::record(const std::string& kind, const Vector3& position, double now,
                            bool success) {
    outcomes.push_back({kind, position, now, success});
    while (outcomes.size() > OUTCOME_CAPACITY) outcomes.pop_front();
}

}  // namespace kelvarn::bots
