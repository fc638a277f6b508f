/*
 * Supplies the planar geometry and contact storage that the legacy brain's tactics share. Contacts
 * sit in one vector searched by player id, and replacing one keeps its place. A pointer from a
 * lookup therefore holds only until the next append or erase.
 */
#include "server/bots/legacy/brain_records.h"

#include <string>

#include "server/bots/controller/simple_bot_brain.h"
#include "server/combat/projectiles.h"

namespace kelvarn::bots::legacy {

bool is_oriented_tool(int tool) {
    if (tool == retail::DYNAMITE_TOOL || tool == retail::LANDMINE_TOOL || tool == retail::C4_TOOL)
        return false;
    return projectiles::PROJECTILE_SPECS().count(tool) > 0;
}

Vector3 _normalized_xy(double dx, double dy) {
    const double length = std::hypot(dx, dy);
    // Returning zero avoids dividing by nothing; callers can detect a missing direction by its
    // length.
    if (length <= 1e-6) return {};
    return {dx / length, dy / length, 0.0};
}

double planar_length(const Vector3& v) {
    return std::hypot(v.x, v.y);
}
double planar_distance(const Vector3& a, const Vector3& b) {
    return std::hypot(a.x - b.x, a.y - b.y);
}
double distance3(const Vector3& a, const Vector3& b) {
    return std::sqrt(_distance_squared(a, b));
}

// The current worker's brain falls back to the same humanisation.
BotProfile _fallback_profile(int player_id) {
    return SimpleBotBrain::_fallback_profile(player_id);
}

LastSeenContact* ContactMemory::find(int player_id) {
    for (auto& c : order_)
        if (c.player_id == player_id) return &c;
    return nullptr;
}

const LastSeenContact* ContactMemory::find(int player_id) const {
    for (const auto& c : order_)
        if (c.player_id == player_id) return &c;
    return nullptr;
}

// Updating in place keeps one contact per player, which lets lookups stop at the first match.
void ContactMemory::put(const LastSeenContact& contact) {
    if (LastSeenContact* existing = find(contact.player_id)) {
        *existing = contact;
        return;
    }
    order_.push_back(contact);
}

void ContactMemory::erase(int player_id) {
    // Erasing an unknown id changes nothing.
    std::erase_if(order_, [&](const LastSeenContact& c) { return c.player_id == player_id; });
}

}  // namespace kelvarn::bots::legacy
