#pragma once

// One of the two playing teams: members, score and counters, display name and colour, intel
// state, a spawn-point rotation and the two rule flags the presentation layer switches. The
// server object owns both records for the whole run; members are non-owning references.
// Event-loop thread only.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelvarn {

class Player;

class Team {
  public:
    using Point = std::array<double, 3>;
    using Rgb = std::array<int, 3>;

    Team(int id, std::string name, Rgb color);

    // Appends the player unless already a member.
    void add_player(Player* player);
    // Removes the player if a member.
    void remove_player(const Player* player);
    // Appends (x, y, z) to the rotation.
    void add_spawn_point(double x, double y, double z);
    // The next point of the rotation, or the team's fixed point when none is registered.
    Point get_spawn_point();
    // Nothing while the score is locked.
    void add_score(std::int64_t points = 1);
    void add_capture();
    void add_kill();
    // New-round reset: score, captures, kills, rotation cursor and intel holder.
    void reset();
    void set_intel_position(double x, double y, double z);
    void pick_up_intel(Player* player);
    void drop_intel(double x, double y, double z);
    void return_intel(const Point& base);

    // The colour packed as 0xRRGGBB.
    std::uint32_t color_int() const;
    std::size_t player_count() const { return players.size(); }
    // "Team(id=2, name='TEAM1_COLOR', players=0)".
    std::string debug_text() const;

    int id;
    std::string name;
    Rgb color;
    std::vector<Player*> players;
    std::int64_t score = 0;
    std::int64_t captures = 0;
    std::int64_t kills = 0;
    std::vector<Point> spawn_points;
    std::size_t spawn_index = 0;
    std::optional<Point> intel_position;
    Player* intel_holder = nullptr;
    bool locked_score = false;
    bool infinite_blocks = false;
};

}  // namespace kelvarn
