#pragma once

// The terrain catch-up journal: binds each joiner to the point in the stream of terrain changes
// that its map snapshot represents, journals every change committed after that point while
// anyone is loading, and at the reveal replays exactly what the joiner lacks. Its operations are
// members of the server object (kelvarn_server.h, "terrain catch-up journal"); this header adds
// the refusal error and the journalled packet ids. Event-loop thread only.

#include <array>
#include <cstdint>
#include <stdexcept>

namespace kelvarn {

// The terrain packets a broadcast offers to the journal: PaintBlock, BlockBuild,
// BlockBuildColored, Damage and BlockLine.
inline constexpr std::array<std::uint8_t, 5> JOURNALLED_TERRAIN_PACKET_IDS{7, 32, 33, 37, 40};
// The least bound of each journal, whatever the configuration says.
inline constexpr std::int64_t MIN_MAP_MUTATION_JOURNAL = 64;
// Reliable packets all reveals of one turn together hand to ENet. Each costs the loop its
// building, framing and datagram; a wave of 31 joiners that each replayed some 1,800 cells and
// 1,000 block-state rows at once held turns for 20 to 37 ms. A catch-up cell costs 0.6 us made
// and handed to ENet (bench_join BM_TerrainCatchUp, 640 cells with their sends: 374-398 us), so
// this is about 1.2 ms of a quiet turn's step, and the map feed yields it the turn's rest. At
// 640 the reveals of a 31-joiner wave beside 32 building players queued for up to 3.9 s once
// the streams no longer did. A reveal never splits below this: the first of a turn always runs,
// and what it overdraws the next turns pay back.
inline constexpr std::int64_t REVEAL_PACKETS_PER_TURN = 1920;

// A joiner whose terrain journal has a gap; it was already disconnected with the data-error
// reason when this is thrown.
class MapCatchupOverflow : public std::runtime_error {
  public:
    MapCatchupOverflow()
        : std::runtime_error(
              "map mutation journal overflow; reconnect required for a contiguous terrain "
              "snapshot") {}
};

// An admitted player is needed for the actor id of repair packets.
class MapCatchupError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

/// Whether `packet_id` is one of the journalled terrain ids.
bool is_journalled_terrain_packet(int packet_id);

}  // namespace kelvarn
