#include "server/players/player.h"

#include <cmath>

namespace kelvarn {

Player::Player(int id_, std::string name_, int team_, int weapon_, Connection* connection_)
    : id(id_), name(std::move(name_)), team(team_), weapon(weapon_), connection(connection_) {}

void Player::spawn(double x_, double y_, double z_) {
    ++replication_generation;
    x = x_;
    y = y_;
    z = z_;
    alive = true;
    spawned = true;
}

bool Player::apply_pending_selection() {
    bool applied = false;
    if (pending_class_id) {
        class_id = *pending_class_id;
        pending_class_id.reset();
        applied = true;
    }
    if (pending_loadout) {
        loadout = std::move(*pending_loadout);
        pending_loadout.reset();
        applied = true;
    }
    return applied;
}

void Player::set_orientation_vector(double x_, double y_, double z_) {
    if (!std::isfinite(x_) || !std::isfinite(y_) || !std::isfinite(z_)) return;
    const double length = std::sqrt(x_ * x_ + y_ * y_ + z_ * z_);
    if (length <= 1e-06) return;
    o_x = x_ / length;
    o_y = y_ / length;
    o_z = z_ / length;
}

}  // namespace kelvarn
