// The terrain side of the tutorial mode: the target geometry read from the loaded map, the
// pristine copy, the bounded listener on committed terrain changes, hit detection and the
// restore of a lane handed to a new player.

#include <algorithm>
#include <span>
#include <sstream>

#include "hosts/tutorial/tutorial_mode.h"
#include "server/base/logging.h"
#include "server/combat/combat_system.h"
#include "server/host/kelvarn_server.h"
#include "server/players/player.h"
#include "server/world/world_manager.h"
#include "shared/packets/terrain_packets.h"
#include "shared/retail_enums.h"

namespace kelvarn::tutorial {

namespace {

// Colours are compared and stored without their top byte, so 0xFFE43334 in the map matches
// TARGET_RGB 0xE43334.
constexpr std::uint32_t RGB_MASK = 0xFFFFFF;

const Logger& log() {
    static const Logger logger = get_logger("hosts.tutorial.terrain");
    return logger;
}

// Keeps the listener deaf while the mode writes the world itself.
class RestoreGuard {
  public:
    // Holds a reference to the flag, so the destructor lowers it on every way out of the scope,
    // including a throw. It lowers it unconditionally, so guards on the same flag must not be
    // nested.
    explicit RestoreGuard(bool& flag) : flag_(flag) { flag_ = true; }
    ~RestoreGuard() { flag_ = false; }
    RestoreGuard(const RestoreGuard&) = delete;
    RestoreGuard& operator=(const RestoreGuard&) = delete;

  private:
    bool& flag_;
};

}  // namespace

// Rebuilds the per-target cell maps and the reverse lookup from the world as it stands, so it has
// to run while the targets are still intact. Each target is a flat plate with x fixed: lane 1,
// target 0 is centred on (148 + 39, 0 + 62, 221) = (187, 62, 221), and only y and z vary.
void TutorialMode::_capture_authored_targets() {
    target_lookup_.clear();
    for (std::size_t lane = 0; lane < LANE_COUNT; ++lane) {
        for (int target = 0; target < TARGET_COUNT; ++target) {
            auto& red = target_voxels_[lane][static_cast<std::size_t>(target)];
            auto& disc = target_discs_[lane][static_cast<std::size_t>(target)];
            red.clear();
            disc.clear();
            const TargetCenter& offset = TARGET_CENTERS[static_cast<std::size_t>(target)];
            const Cell centre{LANE_ORIGINS[lane].x + offset.x, LANE_ORIGINS[lane].y + offset.y,
                              offset.z};
            const world::WorldManager* world = server.world_manager.get();
            if (world != nullptr) {
                for (int dy = -TARGET_SCAN_RADIUS; dy <= TARGET_SCAN_RADIUS; ++dy) {
                    for (int dz = -TARGET_SCAN_RADIUS; dz <= TARGET_SCAN_RADIUS; ++dz) {
                        const Cell cell{centre.x, centre.y + dy, centre.z + dz};
                        if (!world->get_solid(cell.x, cell.y, cell.z)) continue;
                        const std::uint32_t color = world->get_color(cell.x, cell.y, cell.z);
                        if ((color & RGB_MASK) != TARGET_RGB) continue;
                        red[cell] = color & RGB_MASK;
                        target_lookup_[cell] = {lane, target};
                    }
                }
            }
            // A null world also ends up here, because nothing was scanned. Past this check the
            // world pointer is known to be valid, which the disc loop below relies on.
            if (red.empty()) {
                std::ostringstream message;
                message << "Training.vxl target geometry is missing at lane=" << lane << " center=("
                        << centre.x << ", " << centre.y << ", " << centre.z << ")";
                throw std::runtime_error(message.str());
            }
            for (int dy = -3; dy <= 3; ++dy) {
                for (int dz = -3; dz <= 3; ++dz) {
                    // With a limit of 5, offset (1, 2) is inside (1 + 4 = 5) while (2, 2) gives 8
                    // and (3, 0) gives 9, so a disc has at most 21 cells. Colour is not tested
                    // here: the disc also takes in the solid cells around the red ones.
                    if (dy * dy + dz * dz > TARGET_DISC_RADIUS_SQ) continue;
                    const Cell cell{centre.x, centre.y + dy, centre.z + dz};
                    if (!world->get_solid(cell.x, cell.y, cell.z)) continue;
                    disc[cell] = world->get_color(cell.x, cell.y, cell.z) & RGB_MASK;
                }
            }
        }
    }
}

// Leaves the copy empty when there is no world, no raw map or the parse fails. A missing copy is
// tolerated: a lane restore then puts back just the captured target cells.
void TutorialMode::_load_pristine_map() {
    pristine_.reset();
    if (!server.world_manager) return;
    const auto& raw = server.world_manager->map_raw_bytes();
    if (!raw || raw->empty()) return;
    try {
        // Built as the world manager builds its own map, so both shift and strip alike.
        pristine_.emplace(vrnlib::ServerVXL::from_bytes(std::span<const std::uint8_t>(
            reinterpret_cast<const std::uint8_t*>(raw->data()), raw->size())));
    } catch (const std::exception& error) {
        log().warning("Tutorial pristine map copy failed: %s", error.what());
        pristine_.reset();
    }
}

// Records the change and interprets nothing; the lesson logic runs later in
// _drain_world_mutations. The touched set is filled before the push, so a cell is remembered for
// the restore even when the queue is full.
void TutorialMode::_on_world_mutation(int x, int y, int z, bool solid) {
    if (restoring_) return;
    const std::optional<std::size_t> lane = lane_for_coordinate(x, y);
    SessionPtr session;
    if (lane) {
        auto& touched = lane_touched_[*lane];
        const Cell cell{x, y, z};
        if (touched.size() < LANE_TOUCH_LIMIT) {
            // A cell already in the full set loses nothing, so the flag is raised only for one
            // that could not be recorded.
            touched.insert(cell);
        } else if (!touched.contains(cell)) {
            lane_overflowed_[*lane] = true;
        }
        // The session is bound at the moment of the change, so a change still queued when the lane
        // passes to another player is not credited to the newcomer.
        if (occupants_[*lane]) {
            const auto found = sessions_.find(*occupants_[*lane]);
            if (found != sessions_.end()) session = found->second;
        }
    }
    if (!mutations_.try_push(Mutation{x, y, z, solid, std::move(session)}) && lane) {
        // A change nobody interpreted may have been anything: the next restore compares the
        // whole lane with the pristine copy instead of trusting the touched cells alone.
        lane_overflowed_[*lane] = true;
    }
}

void TutorialMode::_drain_world_mutations(double now) {
    // The count is fixed before the loop, so entries queued while draining, such as those caused
    // by dropping a target, wait for the next call. A full queue of 4096 takes eight calls at 512
    // each.
    const std::size_t budget = std::min(mutations_.size(), MUTATION_DRAIN_BUDGET);
    for (std::size_t i = 0; i < budget; ++i) {
        std::optional<Mutation> entry = mutations_.try_pop();
        if (!entry) break;
        if (!entry->session) continue;
        const SessionPtr& session = entry->session;
        const auto current = sessions_.find(session->player_identity);
        // Comparing the pointers as well as the identity rejects an entry whose session has since
        // been replaced by a new one for the same player.
        if (current == sessions_.end() || current->second != session) continue;
        const std::optional<std::size_t> lane = lane_for_coordinate(entry->x, entry->y);
        // The change must lie in a lane this session still holds. An empty occupant slot compares
        // unequal to the identity and is skipped too.
        if (!lane || occupants_[*lane] != session->player_identity) continue;
        const Cell cell{entry->x, entry->y, entry->z};
        const auto red = target_lookup_.find(cell);
        if (!entry->solid) {
            // Losing one red cell drops the whole target. Disc cells of another colour are not in
            // the lookup, so removing them does not count as a hit.
            if (red != target_lookup_.end() && red->second.first == session->lane_index &&
                !session->destroyed_targets.contains(red->second.second)) {
                _drop_target(*session, red->second.second, now);
            }
            continue;
        }
        // A block placed where a red cell belongs is not counted as the player's own building. The
        // stage tested next is the one at drain time, not the one when the block was placed.
        if (red != target_lookup_.end()) continue;
        if (session->stage == TutorialStage::CLIMB &&
            session->built_cells.size() < LANE_TOUCH_LIMIT) {
            session->built_cells.insert(cell);
        }
    }
}

// Catches hits that damaged a red cell without removing it, which the removal path in
// _drain_world_mutations cannot see. One damaged red cell is enough to drop its target.
void TutorialMode::_poll_target_hits(TutorialSession& session, double now) {
    if (!server.world_manager) return;
    const auto& damaged = server.world_manager->block_damage();
    if (damaged.empty()) return;
    for (int target = 0; target < TARGET_COUNT; ++target) {
        if (session.destroyed_targets.contains(target)) continue;
        for (const auto& [cell, color] :
             target_voxels_[session.lane_index][static_cast<std::size_t>(target)]) {
            if (damaged.contains(cell)) {
                _drop_target(session, target, now);
                break;
            }
        }
    }
}

void TutorialMode::_drop_target(TutorialSession& session, int target, double now) {
    if (session.destroyed_targets.contains(target)) return;
    // Marked before the blocks are destroyed, so the removals this causes find the target already
    // counted when they are drained.
    session.destroyed_targets.insert(target);
    const auto index = static_cast<std::size_t>(target);
    const auto& disc = target_discs_[session.lane_index][index];
    // Normally the whole disc falls; the red cells stand in if no disc was captured.
    const auto& cells = disc.empty() ? target_voxels_[session.lane_index][index] : disc;
    std::vector<Cell> solid;
    if (server.world_manager) {
        for (const auto& [cell, color] : cells) {
            if (server.world_manager->get_solid(cell.x, cell.y, cell.z)) solid.push_back(cell);
        }
    }
    const PlayerPtr player = _player_of(session);
    if (!solid.empty()) {
        // Clients are sent the list destroy_blocks returned, not the one requested, so they follow
        // what the world really removed.
        const std::vector<Cell> removed = server.world_manager->destroy_blocks(solid);
        if (player) _broadcast_cell_removals(*player, removed);
    }
    // Before the reveal a hit is still counted, but no message goes out and the stage stays as it
    // is. After two targets the player is told 5 - 2 = 3.
    if (session.revealed && player) {
        const int remaining =
            std::max(0, TARGET_COUNT - static_cast<int>(session.destroyed_targets.size()));
        _send_target_remaining(*player, remaining);
        if (remaining == 0 && session.stage == TutorialStage::SHOOTING) {
            _enter_stage(session, TutorialStage::CLIMB, now);
        }
    }
}

// Sends one block damage packet per cell in the player's name. An exception ends the loop, so the
// cells after it are not sent.
void TutorialMode::_broadcast_cell_removals(Player& player, const std::vector<Cell>& cells) {
    try {
        CombatSystem& combat = get_combat_system(server);
        for (const Cell& cell : cells) {
            packets::Damage packet = combat._build_block_damage_packet(
                &player, {cell.x, cell.y, cell.z}, BLOCK_KILL_DAMAGE, retail::WEAPON_DAMAGE, 0,
                player.id);
            packet.face = 0;
            packet.chunk_check = 1;
            server.broadcast(packet.generate());
        }
    } catch (const std::exception&) {
        // A lost removal packet is replaced by the map transfer of the next joiner.
    }
}

// Works out the wanted state of each suspect cell first, then writes just the differences to the
// world. What was written is kept per lane for on_player_join to send.
void TutorialMode::_restore_lane_targets(std::size_t lane) {
    world::WorldManager* world = server.world_manager.get();
    if (world == nullptr || lane >= LANE_COUNT) return;
    // Absent: the cell must become air.
    std::map<Cell, std::optional<std::uint32_t>> desired;
    std::set<Cell> touched;
    // The swap takes the recorded cells and leaves an empty set for the next occupant; the
    // overflow flag is read and reset in the same way.
    touched.swap(lane_touched_[lane]);
    const bool whole_lane = lane_overflowed_[lane];
    lane_overflowed_[lane] = false;
    auto pristine_state = [this](const Cell& cell) -> std::optional<std::uint32_t> {
        if (!pristine_->get_solid(cell.x, cell.y, cell.z)) return std::nullopt;
        return pristine_->get_color(cell.x, cell.y, cell.z) & RGB_MASK;
    };
    if (pristine_) {
        for (const Cell& cell : touched) desired[cell] = pristine_state(cell);
        if (whole_lane) {
            const LaneOrigin& origin = LANE_ORIGINS[lane];
            // This visits 146 * 120 = 17520 columns over the full map height, so it is kept for
            // lanes whose change record is incomplete.
            for (int x = origin.x; x < origin.x + LANE_EXTENT_X; ++x) {
                for (int y = origin.y; y < origin.y + LANE_EXTENT_Y; ++y) {
                    for (int z = 0; z < world::MAP_Z; ++z) {
                        const bool want = pristine_->get_solid(x, y, z);
                        const bool have = world->get_solid(x, y, z);
                        if (!want && !have) continue;
                        if (want && have &&
                            (pristine_->get_color(x, y, z) & RGB_MASK) ==
                                (world->get_color(x, y, z) & RGB_MASK)) {
                            continue;
                        }
                        const Cell cell{x, y, z};
                        desired[cell] = pristine_state(cell);
                    }
                }
            }
        }
    }
    // Applied last so the captured target cells override the entries above, and applied even
    // without a pristine copy.
    for (int target = 0; target < TARGET_COUNT; ++target) {
        const auto index = static_cast<std::size_t>(target);
        const auto& disc = target_discs_[lane][index];
        for (const auto& [cell, color] : disc.empty() ? target_voxels_[lane][index] : disc) {
            desired[cell] = color;
        }
    }

    std::vector<std::pair<Cell, std::uint32_t>> built;
    std::vector<Cell> removed;
    {
        // Without the guard these writes would be recorded as changes to the lane, refilling the
        // touched set and the queue.
        const RestoreGuard guard(restoring_);
        std::vector<Cell> to_remove;
        for (const auto& [cell, want] : desired) {
            const bool solid = world->get_solid(cell.x, cell.y, cell.z);
            if (!want) {
                if (solid) to_remove.push_back(cell);
                continue;
            }
            if (!solid || (world->get_color(cell.x, cell.y, cell.z) & RGB_MASK) != *want) {
                if (world->set_block(cell.x, cell.y, cell.z, true, *want)) {
                    built.emplace_back(cell, *want);
                }
            }
            // Done even for a cell that was already right: damage left on a red cell would make
            // _poll_target_hits drop the target for the next player at once.
            world->clear_block_damage(cell.x, cell.y, cell.z);
        }
        if (!to_remove.empty()) removed = world->destroy_blocks(to_remove);
    }
    lane_touched_[lane].clear();
    if (!built.empty() || !removed.empty()) {
        log().info("Tutorial lane %d restored: %d cells rebuilt, %d removed%s", lane, built.size(),
                   removed.size(), whole_lane ? " (whole lane compared)" : "");
    }
    if (!built.empty()) pending_builds_[lane] = std::move(built);
    if (!removed.empty()) pending_removals_[lane] = std::move(removed);
}

// Sends the clients what the last restore of this lane changed. The lists are swapped out first,
// so a later join does not replay them. A cell has a single wanted state per restore, so one
// restore never lists it as both built and removed.
asio::awaitable<void> TutorialMode::on_player_join(PlayerPtr player) {
    if (!player) co_return;
    const SessionPtr session = _session_ptr(*player);
    if (!session) co_return;
    const std::size_t lane = session->lane_index;
    std::vector<Cell> removals;
    removals.swap(pending_removals_[lane]);
    if (!removals.empty()) _broadcast_cell_removals(*player, removals);
    std::vector<std::pair<Cell, std::uint32_t>> builds;
    builds.swap(pending_builds_[lane]);
    for (const auto& [cell, color] : builds) {
        packets::BlockBuildColored packet;
        // Keeps the low 31 bits so the signed field never goes negative: 0x80000005 is sent as 5.
        packet.loop_count = static_cast<std::int32_t>(server.loop_count & 0x7FFFFFFF);
        packet.player_id = player->id;
        packet.x = cell.x;
        packet.y = cell.y;
        packet.z = cell.z;
        packet.color = color & RGB_MASK;
        // The world change itself is journalled as a cell: a joiner still loading gets it with
        // its catch-up.
        server.broadcast(packet.generate(), nullptr, true, true, false);
    }
}

}  // namespace kelvarn::tutorial
