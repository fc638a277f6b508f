/*
 * Keeps a bounded queue of sound events in publication order and turns it into a blurred,
 * nearest-first list for one listener. Events are filtered and clamped on the way in, so the
 * listening side works with finite positions and radii. The error is drawn afresh for each event
 * in each perceive call and is not stored, so two bots hearing one shot get separate guesses.
 */
#include "server/bots/senses/stimulus_bus.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "server/base/clock.h"

namespace kelvarn::bots {

BotStimulusBus::BotStimulusBus(std::size_t capacity)
    : capacity_(std::max(STIMULUS_RING_MINIMUM, capacity)) {}

bool BotStimulusBus::publish(StimulusKind kind, const Vector3& position, int source_id, int team,
                             double radius, double lifetime, std::optional<double> now) {
    const double at = now.value_or(monotonic_seconds());
    const auto key = std::make_pair(kind, source_id);
    // A refused event does not restart the window: of events at 0, 0.03 and 0.06 s, the second is
    // dropped and the third passes.
    if (auto last = last_publication_.find(key);
        last != last_publication_.end() && at - last->second < STIMULUS_PAIR_WINDOW)
        return false;
    if (!std::isfinite(position.x) || !std::isfinite(position.y) || !std::isfinite(position.z))
        return false;
    // A NaN radius or lifetime clamps to its lower bound rather than slipping through.
    radius = std::isfinite(radius) ? std::clamp(radius, 0.0, STIMULUS_MAX_RADIUS)
                                   : (radius > 0 ? STIMULUS_MAX_RADIUS : 0.0);
    lifetime = std::isfinite(lifetime)
                   ? std::clamp(lifetime, STIMULUS_MIN_LIFETIME, STIMULUS_MAX_LIFETIME)
                   : (lifetime > 0 ? STIMULUS_MAX_LIFETIME : STIMULUS_MIN_LIFETIME);
    // Stamped only after the position check, so an event with a bad position does not silence a
    // good one that follows.
    last_publication_[key] = at;
    if (events_.size() >= capacity_) events_.pop_front();
    events_.push_back({kind, position, at, at + lifetime, radius, source_id, team});
    return true;
}

std::vector<Stimulus> BotStimulusBus::perceive(const Vector3& observer, double now, BotRandom& rng,
                                               int limit) {
    while (!events_.empty() && events_.front().expires_at <= now) events_.pop_front();
    struct Heard {
        double distance;
        Stimulus stimulus;
    };
    std::vector<Heard> heard;
    for (const SoundEvent& event : events_) {
        const double dx = event.position.x - observer.x;
        const double dy = event.position.y - observer.y;
        const double dz = event.position.z - observer.z;
        const double d = std::sqrt(dx * dx + dy * dy + dz * dz);
        if (!(d <= event.radius)) continue;
        // The floor of 0.75 holds up to a distance of about 16.7; at 72 the uncertainty is 3.24.
        const double u = std::max(0.75, 0.045 * d);
        const double angle = rng.uniform(-std::numbers::pi, std::numbers::pi);
        // The square root spreads the points evenly over the disc; a plain random factor would
        // crowd them around the true position.
        const double error = u * std::sqrt(rng.random());
        const double vertical = rng.uniform(-0.25, 0.25);
        Stimulus stimulus;
        stimulus.kind = event.kind;
        stimulus.position = {event.position.x + std::cos(angle) * error,
                             event.position.y + std::sin(angle) * error,
                             event.position.z + vertical * u};
        stimulus.created_at = event.created_at;
        stimulus.expires_at = event.expires_at;
        stimulus.source_id = event.source_id;
        stimulus.team = event.team;
        stimulus.uncertainty = u;
        heard.push_back({d, stimulus});
    }
    std::stable_sort(heard.begin(), heard.end(),
                     [](const Heard& a, const Heard& b) { return a.distance < b.distance; });
    // A negative limit must become 0 before the cast, or it would turn into a huge unsigned count.
    const std::size_t keep = static_cast<std::size_t>(std::max(0, limit));
    std::vector<Stimulus> out;
    for (std::size_t i = 0; i < heard.size() && i < keep; ++i) out.push_back(heard[i].stimulus);
    return out;
}

}  // namespace kelvarn::bots
