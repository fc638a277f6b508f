/*
 * Translates three enumerations to and from their value strings, packs and unpacks the map bytes
 * of a snapshot, and cuts each bot's player list out of a shared cache. Shared records are not
 * changed in place: a compressed snapshot or a filled frame is a new copy, and the input pointer
 * is handed back when there is nothing to do. compress_map_snapshot writes the stream together
 * with raw_vxl_size, and map_snapshot_vxl_bytes relies on that pair when it inflates.
 */
#include "server/bots/runtime/records.h"

#include <zlib.h>

#include <algorithm>
#include <set>
#include <stdexcept>
#include <tuple>

#include "vrnlib/vxl.h"

namespace kelvarn::bots {

namespace {

// Each string sits at the index of its enumerator, so "mine" at index 6 is BotActionKind::MINE. A
// new enumerator needs its string at the same position; the two tables below follow the same rule.
constexpr std::array<std::string_view, 10> ACTION_KIND_VALUES{
    "none",       "fire", "reload",       "melee",  "build",
    "build_line", "mine", "place_prefab", "deploy", "oriented"};
constexpr std::array<std::string_view, 11> AFFORDANCE_VALUES{
    "walk",          "swim",   "crouch",     "jump",         "drop",        "jetpack",
    "jetpack_climb", "breach", "build_step", "build_bridge", "place_prefab"};
constexpr std::array<std::string_view, 7> STIMULUS_VALUES{
    "shot", "explosion", "block_destroyed", "footstep", "objective", "deployable", "team_sighting"};

// The position of the match becomes the enumerator, which holds only while the enumerators count
// up from zero without gaps. The match is exact, so "Fire" gives nullopt.
template <class Enum, std::size_t N>
std::optional<Enum> parse_value(const std::array<std::string_view, N>& values,
                                std::string_view text) {
    const auto found = std::find(values.begin(), values.end(), text);
    if (found == values.end()) return std::nullopt;
    return static_cast<Enum>(found - values.begin());
}

// Inflates at most `limit` bytes; nullopt when the stream is not a complete zlib stream within
// that many bytes of output. `decoded` is what came out before it stopped.
bool inflate_bounded(const std::string& stream, std::size_t limit, std::string& decoded) {
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return false;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
    z.avail_in = static_cast<uInt>(stream.size());
    std::array<char, 64 * 1024> buffer{};
    int rc = Z_OK;
    while (rc == Z_OK) {
        z.next_out = reinterpret_cast<Bytef*>(buffer.data());
        z.avail_out = static_cast<uInt>(buffer.size());
        rc = inflate(&z, Z_NO_FLUSH);
        const std::size_t produced = buffer.size() - z.avail_out;
        if (rc != Z_OK && rc != Z_STREAM_END) break;
        // At most one byte past the limit is kept, which tells an oversized stream from one that
        // fits exactly: with limit 100 and 500 bytes of output, decoded stops at 101. The
        // subtraction cannot wrap, because the loop ends as soon as decoded exceeds the limit.
        decoded.append(buffer.data(), std::min(produced, limit + 1 - decoded.size()));
        if (decoded.size() > limit) break;
        if (rc == Z_OK && produced == 0 && z.avail_in == 0) {
            rc = Z_DATA_ERROR;  // truncated stream
            break;
        }
    }
    inflateEnd(&z);
    // An oversized stream also returns true; the caller's size comparison then refuses it with
    // both numbers in the message.
    return rc == Z_STREAM_END || decoded.size() > limit;
}

}  // namespace

// The kind indexes the table unchecked, so it must be a declared enumerator.
std::string_view to_string(BotActionKind kind) {
    return ACTION_KIND_VALUES[static_cast<std::size_t>(kind)];
}

std::string_view to_string(MovementAffordance affordance) {
    return AFFORDANCE_VALUES[static_cast<std::size_t>(affordance)];
}

std::string_view to_string(StimulusKind kind) {
    return STIMULUS_VALUES[static_cast<std::size_t>(kind)];
}

std::optional<BotActionKind> parse_action_kind(std::string_view text) {
    return parse_value<BotActionKind>(ACTION_KIND_VALUES, text);
}

std::optional<MovementAffordance> parse_affordance(std::string_view text) {
    return parse_value<MovementAffordance>(AFFORDANCE_VALUES, text);
}

std::optional<StimulusKind> parse_stimulus_kind(std::string_view text) {
    return parse_value<StimulusKind>(STIMULUS_VALUES, text);
}

Shared<MapSnapshot> compress_map_snapshot(const Shared<MapSnapshot>& snapshot) {
    if (!snapshot) return snapshot;
    if (snapshot->compressed_vxl && !snapshot->compressed_vxl->empty()) return snapshot;
    if (!snapshot->raw_vxl || snapshot->raw_vxl->empty()) return snapshot;
    const std::string& raw = *snapshot->raw_vxl;
    // compressBound gives the worst-case length, so the output buffer cannot be too small.
    // compress2 then overwrites size with the real length, to which packed is cut.
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    std::string packed(size, '\0');
    if (compress2(reinterpret_cast<Bytef*>(packed.data()), &size,
                  reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()),
                  1) != Z_OK) {
        throw std::runtime_error("bot map snapshot compression failed");
    }
    packed.resize(size);
    auto copy = std::make_shared<MapSnapshot>(*snapshot);
    // The size has to be recorded before the raw bytes are dropped from the copy, since inflation
    // later depends on it.
    copy->raw_vxl_size = static_cast<std::int64_t>(raw.size());
    copy->raw_vxl.reset();
    copy->compressed_vxl = std::make_shared<const std::string>(std::move(packed));
    return copy;
}

std::string map_snapshot_vxl_bytes(const MapSnapshot& snapshot) {
    if (!snapshot.compressed_vxl || snapshot.compressed_vxl->empty())
        return snapshot.raw_vxl ? *snapshot.raw_vxl : std::string();
    // Never more than the stated size (and never more than a map file may hold) is inflated,
    // so a hostile stream cannot make the worker allocate without bound.
    const std::size_t limit = static_cast<std::size_t>(std::clamp<std::int64_t>(
        snapshot.raw_vxl_size, 0, static_cast<std::int64_t>(vrnlib::MAX_VXL_FILE_BYTES)));
    std::string decoded;
    if (!inflate_bounded(*snapshot.compressed_vxl, limit, decoded))
        throw std::invalid_argument("invalid compressed bot map snapshot");
    // A stated size of zero or less is refused even if the stream inflates to nothing.
    if (snapshot.raw_vxl_size <= 0 ||
        decoded.size() != static_cast<std::size_t>(snapshot.raw_vxl_size)) {
        throw std::invalid_argument("bot map snapshot size mismatch: expected " +
                                    std::to_string(snapshot.raw_vxl_size) + ", decoded " +
                                    std::to_string(decoded.size()));
    }
    return decoded;
}

std::vector<PlayerSnapshot> observer_cohort(const std::vector<PlayerSnapshot>& players,
                                            int observer_id,
                                            const std::vector<ObjectiveSnapshot>& objectives) {
    // A small roster keeps its order, and returning here guarantees partial_sort below at least 32
    // elements.
    if (players.size() <= FRAME_PLAYER_LIMIT) return players;
    // Distances are measured from (0, 0, 0) when the observer is not among the players.
    Vector3 origin{};
    for (const PlayerSnapshot& p : players)
        if (p.player_id == observer_id) origin = p.position;
    std::set<int> carriers;
    for (const ObjectiveSnapshot& o : objectives)
        if (o.carrier_id >= 0) carriers.insert(o.carrier_id);
    // Lower ranks are taken first. A dead carrier or a dead bot still goes before a living human
    // who carries nothing.
    const auto rank = [&](const PlayerSnapshot& p) {
        if (p.player_id == observer_id) return 0;
        if (carriers.contains(p.player_id)) return 1;
        if (p.is_bot) return 2;
        if (p.alive && p.spawned) return 3;
        return 4;
    };
    const auto distance_squared = [&](const Vector3& at) {
        const double dx = at.x - origin.x, dy = at.y - origin.y, dz = at.z - origin.z;
        return dx * dx + dy * dy + dz * dz;
    };
    // Tuples compare by rank, then squared distance, then player id, then index, so equal
    // distances still give a repeatable order. The index also leads back to the snapshot, which
    // avoids moving whole snapshots while sorting.
    std::vector<std::tuple<int, double, int, std::size_t>> order;
    order.reserve(players.size());
    for (std::size_t i = 0; i < players.size(); ++i)
        order.emplace_back(rank(players[i]), distance_squared(players[i].position),
                           players[i].player_id, i);
    std::partial_sort(order.begin(), order.begin() + FRAME_PLAYER_LIMIT, order.end());
    std::vector<PlayerSnapshot> out;
    out.reserve(FRAME_PLAYER_LIMIT);
    for (std::size_t i = 0; i < FRAME_PLAYER_LIMIT; ++i)
        out.push_back(players[std::get<3>(order[i])]);
    return out;
}

Shared<PerceptionFrame> filled_perception_frame(Shared<PerceptionFrame> frame) {
    if (!frame || !frame->cache) return frame;
    auto filled = std::make_shared<PerceptionFrame>(*frame);
    // Moving the pointer out leaves the copy without a cache, while this local keeps the cache
    // alive for the reads below.
    const std::shared_ptr<const PerceptionCache> cache = std::move(filled->cache);
    filled->players = observer_cohort(cache->players, filled->observer_id, cache->objectives);
    filled->entities = cache->entities;
    filled->objectives = cache->objectives;
    return filled;
}

}  // namespace kelvarn::bots
