#include "server/bots/legacy/brain_records.h"

#include <string>

#include "server/combat/projectiles.h"

namespace kelvarn::bots::legacy {

bool is_oriented_tool(int tool) {
    if (tool == retail::DYNAMITE_TOOL || tool == retail::LANDMINE_TOOL || tool == retail::C4_TOOL)
        return false;
    return projectiles::PROJECTILE_SPECS().count(tool) > 0;
}

Vector3 _normalized_xy(double dx, double dy) {
    const double length = std::hypot(dx, dy);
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

BotProfile _fallback_profile(int player_id) {
    BotProfile p;
    p.name = "Bot" + std::to_string(player_id);
    p.difficulty = "normal";
    p.skill = 0.55;
    p.aggression = 0.55;
    p.caution = 0.5;
    p.teamwork = 0.55;
    p.creativity = 0.5;
    p.reaction_time = 0.32;
    p.tracking_delay = 0.12;
    p.turn_speed = 3.8;
    p.turn_acceleration = 13.0;
    p.recoil_control = 0.6;
    p.burst_discipline = 0.6;
    p.preferred_range = 24.0;
    p.aim_noise = 0.055;
    return p;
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

void ContactMemory::put(const LastSeenContact& contact) {
    if (LastSeenContact* existing = find(contact.player_id)) {
        *existing = contact;
        return;
    }
    order_.push_back(contact);
}

void ContactMemory::erase(int player_id) {
    std::erase_if(order_, [&](const LastSeenContact& c) { return c.player_id == player_id; });
}

}  // namespace kelvarn::bots::legacy
