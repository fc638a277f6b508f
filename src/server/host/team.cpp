/*
 * Holds one team's members, counters, spawn rotation and intel state. Kills and captures both feed
 * the score through add_score, which is where the score lock is applied, and the calls that place
 * the intel all end in set_intel_position.
 */
#include "server/host/team.h"

#include <algorithm>

#include "shared/retail_enums.h"

namespace kelvarn {

Team::Team(int id_, std::string name_, Rgb color_)
    : id(id_), name(std::move(name_)), color(color_) {}

void Team::add_player(Player* player) {
    if (std::find(players.begin(), players.end(), player) == players.end())
        players.push_back(player);
}

void Team::remove_player(const Player* player) {
    auto it = std::find(players.begin(), players.end(), player);
    if (it != players.end()) players.erase(it);
}

void Team::add_spawn_point(double x, double y, double z) {
    spawn_points.push_back({x, y, z});
}

Team::Point Team::get_spawn_point() {
    if (spawn_points.empty()) {
        // The two fixed points differ only in x: 64 for TEAM1, 448 for any other id.
        if (id == retail::TEAM1) return {64.0, 256.0, 58.0};
        return {448.0, 256.0, 58.0};
    }
    // With three points the cursor runs 0, 1, 2, 0; the modulo here also keeps the index in range
    // if the list has shrunk.
    const Point point = spawn_points[spawn_index % spawn_points.size()];
    spawn_index = (spawn_index + 1) % spawn_points.size();
    return point;
}

void Team::add_score(std::int64_t points) {
    if (locked_score) return;
    score += points;
}

void Team::add_capture() {
    // Counted even while the score is locked.
    ++captures;
    add_score(1);
}

void Team::add_kill() {
    ++kills;
    add_score(1);
}

void Team::reset() {
    // Members, registered spawn points, the intel position and both rule flags survive the reset.
    score = 0;
    captures = 0;
    kills = 0;
    spawn_index = 0;
    intel_holder = nullptr;
}

void Team::set_intel_position(double x, double y, double z) {
    // A placed intel has no holder, whereas picking it up leaves the last position stored.
    intel_position = Point{x, y, z};
    intel_holder = nullptr;
}

void Team::pick_up_intel(Player* player) {
    intel_holder = player;
}

void Team::drop_intel(double x, double y, double z) {
    set_intel_position(x, y, z);
}

void Team::return_intel(const Point& base) {
    set_intel_position(base[0], base[1], base[2]);
}

std::uint32_t Team::color_int() const {
    // Keeps the low eight bits, so 256 becomes 0; {255, 128, 0} packs to 0xFF8000.
    auto channel = [](int v) { return static_cast<std::uint32_t>(v & 0xFF); };
    return (channel(color[0]) << 16) | (channel(color[1]) << 8) | channel(color[2]);
}

std::string Team::debug_text() const {
    return "Team(id=" + std::to_string(id) + ", name='" + name +
           "', players=" + std::to_string(player_count()) + ")";
}

}  // namespace kelvarn
