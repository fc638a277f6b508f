/*
 * Sends the players' world state out on a fixed beat of the server loop, and an owner row in
 * between when a player's jetpack or canopy changes. A broadcast collects the in-game connections,
 * stamps the players, then prefers split delivery: one snapshot is built and parsed, cut into
 * observer parts shared by recipients who see the same rows, and each owner gets its own row in a
 * separate packet. If split delivery is off or the snapshot does not parse, whole snapshots go out
 * by recipient group instead. Pacing state is kept in the last broadcast bucket, in owner_rows and
 * in the _wu_ fields of each connection. The server object's methods at the end forward here.
 */
#include "server/session/replication_service.h"

#include <enet/enet.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "server/host/kelvarn_server.h"
#include "server/players/class_selection.h"
#include "server/players/player.h"
#include "server/session/connection.h"
#include "server/session/world_update_parts.h"
#include "shared/retail_enums.h"

namespace kelvarn {

using packets::Bytes;

namespace {

// A CRC gives the same value for the same text on every run and platform, which std::hash does not
// promise; the bot pings depend on that to stay repeatable.
std::uint32_t crc32_of(const std::string& text) {
    uLong crc = crc32(0L, Z_NULL, 0);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size()));
    return static_cast<std::uint32_t>(crc);
}

// Rounds toward negative infinity where C++ division rounds toward zero: floor_div(-1, 4) is -1,
// not 0, so negative loops get buckets of the same width as positive ones. b must not be zero; the
// callers here raise the interval to at least 1 first.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// A tool the player's life may not hold, and a mounted machine gun (shown only through its own
// entity packets), go out as tool 255; only the former also loses its weapon action bits.
void sanitise_row(const Player& player, WorldUpdateSnapshot& row) {
    const int tool = row.tool;
    // Judged on the tool the player really has, so this has to come before row.tool is
    // overwritten.
    const bool authorised = equipped_tool_authorized(player, tool);
    if (authorised && tool != retail::MG_TOOL) return;
    row.tool = packets::WORLD_UPDATE_NO_TOOL;
    if (!authorised) {
        row.action_byte =
            static_cast<std::uint8_t>(row.action_byte & ~WORLD_UPDATE_WEAPON_ACTION_MASK & 0xFF);
    }
}

float wire_float(double value) {
    return static_cast<float>(value);
}

// Converts a snapshot to wire types without judging it: the caller has to sanitise the tool and
// fill in the ping beforehand, because both are copied as they stand.
packets::WorldUpdatePlayerRow wire_row(int player_id, const WorldUpdateSnapshot& values) {
    packets::WorldUpdatePlayerRow row;
    row.player_id = player_id;
    for (std::size_t i = 0; i < 3; ++i) {
        row.position[i] = wire_float(values.position[i]);
        row.orientation[i] = wire_float(values.orientation[i]);
        row.velocity[i] = wire_float(values.velocity[i]);
    }
    row.ping = values.ping;
    // The stamp follows the client's own labels, so one client's far label must not cost every
    // recipient its broadcast.
    row.pong =
        std::clamp<std::int64_t>(values.ack_loop, 0, std::numeric_limits<std::int32_t>::max());
    // Held to the unsigned 16-bit range: -5 goes out as 0 and 70000 as 65535, rather than wrapping
    // to an unrelated value.
    row.health = std::clamp(values.health, 0, 0xFFFF);
    row.input_flags = values.input_byte;
    row.action_flags = values.action_byte;
    row.state_flags = values.state_byte;
    row.tool = values.tool;
    row.pickup_id = values.pickup_id;
    row.jetpack_fuel = wire_float(values.jetpack_fuel);
    row.spawn_protection = wire_float(values.spawn_protection_remaining);
    row.trailing = wire_float(values.trailing);
    return row;
}

// A distinct observer part of one broadcast: the snapshot rows [first, end) but those its
// recipient may not observe (its own and held ones), and its tail. A snapshot has at most 256
// rows (one per player id), so the left-out rows fit a fixed mask and the key of a part whose
// tail was not filtered holds nothing on the heap.
struct PartKey {
    // snapshot stands for the whole tail and empty for the trailer without rows. Neither needs its
    // bytes in the key, as both are fixed for the duration of one broadcast.
    enum class Tail : std::uint8_t { snapshot, empty, filtered };
    std::uint16_t first = 0;
    // One past the last row, so it can reach 256 and would not fit in a byte.
    std::uint16_t end = 0;
    // Bit i stands for snapshot row i, counted from the start of the snapshot and not from first;
    // four words of 64 bits cover the 256 rows.
    std::array<std::uint64_t, 4> gaps{};
    Tail tail = Tail::snapshot;
    Bytes filtered;  // the tail's bytes, for Tail::filtered only
    bool operator==(const PartKey&) const = default;
};

// Packs tail, end and first into separate bit ranges, then mixes in each gap word with a multiply
// so that the position of a word matters. A collision costs only time, since PartKey's full
// comparison decides whether two parts are the same.
struct PartKeyHash {
    std::size_t operator()(const PartKey& key) const {
        std::uint64_t h = (std::uint64_t{key.first} << 24) ^ (std::uint64_t{key.end} << 8) ^
                          static_cast<std::uint64_t>(key.tail);
        for (const std::uint64_t word : key.gaps) h = (h ^ word) * 0x9E3779B97F4A7C15ull;
        if (!key.filtered.empty()) {
            const std::string_view bytes(reinterpret_cast<const char*>(key.filtered.data()),
                                         key.filtered.size());
            h ^= std::hash<std::string_view>{}(bytes);
        }
        // Folds high bits into the low ones, which a multiply alone mixes poorly and which a hash
        // table may use to pick its bucket.
        return static_cast<std::size_t>(h ^ (h >> 29));
    }
};

// The rows one recipient observes, as the snapshot row indices left out (sorted): observed
// position p is snapshot row p plus the left-out rows at or before it.
struct ObservedRows {
    // Must be free of duplicates as well as sorted: a repeated index would make size() too small
    // and snapshot_index() step twice for one row.
    std::vector<std::size_t> left_out;
    std::size_t snapshot_rows = 0;

    std::size_t size() const { return snapshot_rows - left_out.size(); }
    // Steps forward once for each left-out row at or before the current index. With rows 1 and 3
    // left out, position 2 becomes 3 on passing row 1, then 4 on passing row 3; the observed rows
    // are 0, 2, 4, so 4 is right. The early break relies on the sorted order.
    std::size_t snapshot_index(std::size_t position) const {
        std::size_t index = position;
        for (const std::size_t skipped : left_out) {
            if (skipped > index) break;
            ++index;
        }
        return index;
    }
    // The key of the part holding observed positions [start, start + count).
    void describe(std::size_t start, std::size_t count, PartKey& key) const {
        if (count == 0) return;  // every part without rows is the same part
        key.first = static_cast<std::uint16_t>(snapshot_index(start));
        // Taken from the last row included, plus one, and not from the position after it, which
        // would also step over left-out rows behind the part. With row 2 left out, positions 0 and
        // 1 give an end of 2, not 3, so the key matches that of a recipient for whom row 2 is
        // visible but falls in the next part.
        key.end = static_cast<std::uint16_t>(snapshot_index(start + count - 1) + 1);
        for (const std::size_t skipped : left_out) {
            // Rows left out elsewhere in the snapshot do not change this part, so they stay out of
            // the key; marking them would stop recipients from sharing identical bytes.
            if (skipped >= key.first && skipped < key.end)
                key.gaps[skipped / 64] |= std::uint64_t{1} << (skipped % 64);
        }
    }
};

// The four-iterator form of std::equal also compares the lengths, so a tail that is merely a
// prefix of the other does not count as equal.
bool same_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// The loop an owner packet is headed by: that of the newest observer snapshot this client got,
// since its shots report the header loop and lag compensation reads it as the age of the
// remote bodies it saw.
std::int64_t owner_loop(const Connection& connection, std::int64_t snapshot_loop) {
    // A client that has had no observer part yet has no remote bodies to date, so the loop of the
    // snapshot itself is used.
    if (!connection._wu_observer_loop) return snapshot_loop;
    return std::max<std::int64_t>(0, *connection._wu_observer_loop);
}

ReplicationService& replication_of(KelvarnServer& server) {
    if (!server.replication) server.replication = std::make_unique<ReplicationService>(server);
    return *server.replication;
}

}  // namespace

// Wraps an id into the signed 16-bit range: 32767 stays as it is, 32768 becomes -32768 and 40000
// becomes -25536.
int wire_entity_id(int entity_id) {
    return ((entity_id + 32768) & 0xFFFF) - 32768;
}

int human_ping_ms(const Player& player) {
    const double rtt = replication_rtt_ms(player);
    // A round trip that is NaN, infinite, zero or negative is shown as 0. NaN has to be caught
    // before the conversion to int, where it would be undefined behaviour.
    if (!std::isfinite(rtt) || rtt <= 0.0) return 0;
    // The cap is applied while the value is still a double, so a huge round trip cannot overflow
    // the int. In the default rounding mode halves go to the even number: 40.5 becomes 40.
    return static_cast<int>(std::min<double>(WIRE_PING_MAX_MS, std::nearbyint(rtt)));
}

// Derives a bot's ping from its name, id and the loop alone, with no stored state. The base stays
// fixed for one name and id, and the jitter changes with the time bucket, so the number moves now
// and then instead of flickering on each broadcast.
int bot_ping_ms(const Player& player, std::int64_t loop_count) {
    const std::string seed = player.name + ":" + std::to_string(player.id);
    const int span = BOT_PING_BASE_MAX_MS - BOT_PING_BASE_MIN_MS + 1;
    // The CRC is unsigned, so the remainder runs from 0 to span - 1 and the base covers both ends
    // of its range.
    const int base = BOT_PING_BASE_MIN_MS + static_cast<int>(crc32_of(seed) % span);
    const std::int64_t bucket = std::max<std::int64_t>(0, loop_count) / BOT_PING_BUCKET_LOOPS;
    // The remainder runs from 0 to twice the jitter and the subtraction centres it on zero. The
    // cast has to come first: in unsigned arithmetic a remainder below the jitter would wrap to a
    // huge number.
    const int jitter = static_cast<int>(crc32_of(seed + "#" + std::to_string(bucket)) %
                                        (2 * BOT_PING_JITTER_MS + 1)) -
                       BOT_PING_JITTER_MS;
    // The lower bound is 1 and not 0, so a bot differs from a human whose round trip is unknown,
    // which shows as 0.
    return std::clamp(base + jitter, 1, WIRE_PING_MAX_MS);
}

int wire_ping_ms(const Player& player, std::int64_t loop_count) {
    return player.is_bot ? bot_ping_ms(player, loop_count) : human_ping_ms(player);
}

// --- one broadcast --------------------------------------------------------------------------

struct ReplicationService::Broadcast {
    std::int64_t loop = 0;
    std::int64_t interval = 1;
    OwnerRowSettings owner;
    bool split = true;
    bool reorder_guard = true;
    // Shared ownership keeps each connection alive until the broadcast ends, which is what makes
    // the raw pointers in transitions and in the delivery groups valid.
    std::vector<std::shared_ptr<Connection>> in_game;
    // In-game connections whose player's jetpack or canopy changed since its last owner row.
    std::set<const Connection*> transitions;
};

ReplicationService::ReplicationService(KelvarnServer& server) : server_(server) {}

bool ReplicationService::self_row_is_safe(const Player& player) const {
    return OwnerRowPolicy::self_row_is_safe(player);
}

void ReplicationService::forget_player(int player_id) {
    owner_rows.forget_player(player_id);
}

// Changes nothing, so it can be asked ahead of the broadcast. The first broadcast waits for an
// exact multiple of the interval; after that any later bucket will do, so a skipped loop delays a
// broadcast but does not lose it. With interval 4 and the last broadcast at loop 8 (bucket 2),
// loop 11 is still bucket 2 and waits, while loop 13 is bucket 3 and goes even if 12 was skipped.
bool ReplicationService::broadcast_due(std::int64_t loop, std::int64_t interval) const {
    interval = std::max<std::int64_t>(1, interval);
    const std::int64_t bucket = floor_div(loop, interval);
    return _last_broadcast_bucket ? bucket > *_last_broadcast_bucket
                                  : loop - bucket * interval == 0;
}

void ReplicationService::broadcast_world_updates() {
    const ServerConfig& config = server_.config;
    if (server_.connections.empty() || !config.broadcast_world_updates) return;

    Broadcast b;
    b.loop = server_.loop_count;
    b.interval = std::max<std::int64_t>(1, config.worldupdate_broadcast_interval);
    b.owner = OwnerRowSettings::from(config, b.interval);
    b.split = config.worldupdate_delivery == "split";
    b.reorder_guard = config.worldupdate_reorder_guard;
    for (const auto& connection : server_.connections.snapshot()) {
        if (!connection || !connection->in_game) continue;
        b.in_game.push_back(connection);
        // Gathered before the beat is checked, because both outcomes need it: off the beat these
        // are the only connections served, on the beat their rows are sent reliably. A connection
        // enters the set only with a player, so later code may dereference the player of any
        // member.
        if (connection->player && owner_rows.has_transition(*connection->player, b.owner)) {
            b.transitions.insert(connection.get());
        }
    }

    if (!broadcast_due(b.loop, b.interval)) {
        _send_urgent_owner_rows(b);
        return;
    }
    // Kept as a bucket and not as a loop, so a broadcast that ran late does not shift the beat of
    // the following ones.
    _last_broadcast_bucket = floor_div(b.loop, b.interval);

    // The stamps are set before delivery, which records wu_ack_loop with owner_rows for each own
    // row it sends. A human with no applied input yet keeps the stamp it had.
    for (const PlayerPtr& player : server_.players) {
        if (!player) continue;
        if (player->is_bot) {
            player->wu_ack_loop = b.loop;
        } else if (player->last_applied_input_loop) {
            player->wu_ack_loop = OwnerRowPolicy::owner_stamp(*player, b.owner.loop_offset);
        }
    }

    // Split delivery reports failure only before its first send, so falling back to groups cannot
    // give a client the same broadcast twice.
    if (!b.split || !_split_delivery(b)) _grouped_delivery(b);
}

// Runs on loops without a broadcast, so a jetpack or canopy change reaches its owner at once
// instead of waiting for the next beat. Observers get nothing here, and neither the broadcast
// bucket nor the observer pacing is touched.
void ReplicationService::_send_urgent_owner_rows(const Broadcast& b) {
    for (const auto& connection : b.in_game) {
        if (!b.transitions.contains(connection.get())) continue;
        Connection& c = *connection;
        Player& player = *c.player;
        const std::int64_t stamp = OwnerRowPolicy::owner_stamp(player, b.owner.loop_offset);
        player.wu_ack_loop = stamp;
        Bytes data = build_world_update_data(std::nullopt, std::nullopt, player.id);
        Bytes packet;
        if (b.split) {
            // If the parse fails, packet stays empty and the whole snapshot is sent below.
            if (const auto view = packets::parse_world_update(data)) {
                const auto* row = view->find(player.id);
                // The player may have no row, for instance when dead without a flying corpse.
                // There is nothing to send then, and the change is settled with owner_rows instead
                // of recorded as sent.
                if (row == nullptr) {
                    owner_rows.settle(player, b.loop);
                    continue;
                }
                packet = world_update_owner_packet(owner_loop(c, view->loop_count), row->bytes);
            }
        }
        // The whole snapshot already shows this player with tool 255.
        if (packet.empty()) packet = std::move(data);
        c.send(packet, true);
        _flush(c);
        owner_rows.record(player, stamp, b.loop, true);
        if (server_.config.debug_selfrow) server_._log_selfrow(player, stamp);
        if (server_.metrics != nullptr) server_.metrics->record_world_packet(packet.size(), 1);
    }
}

// Serves each client in two independent steps: first the observer parts, without its own row, then
// its own row if due. Returns false, with nothing sent, when the snapshot does not parse.
bool ReplicationService::_split_delivery(const Broadcast& b) {
    const Bytes data = build_world_update_data();
    const auto snapshot = packets::parse_world_update(data);
    if (!snapshot) return false;
    // Player id to snapshot row index; the parse refused repeated ids.
    std::array<std::int16_t, 256> row_of;
    // -1 marks an id without a row. The type has to be signed and wider than a byte, because row
    // indices go up to 255.
    row_of.fill(-1);
    for (std::size_t i = 0; i < snapshot->rows.size(); ++i)
        row_of[static_cast<std::uint8_t>(snapshot->rows[i].player_id)] =
            static_cast<std::int16_t>(i);
    const auto row_index = [&](int player_id) -> std::optional<std::size_t> {
        // Ids out of range are refused before the lookup, since held keys as well as players are
        // looked up here and an id such as 256 has no slot in the table.
        if (player_id < 0 || player_id >= static_cast<int>(row_of.size())) return std::nullopt;
        const std::int16_t index = row_of[static_cast<std::size_t>(player_id)];
        if (index < 0) return std::nullopt;
        return static_cast<std::size_t>(index);
    };

    // Most parts are the same for many recipients (all rows but their own fall in the same
    // cut), so each distinct part is cut and framed once per broadcast and only what differs
    // for a recipient is built for it. The bytes are those the per-recipient cut would give.
    struct FramedPart {
        Bytes data;
        Bytes framed;
        // Lives with the part and is handed to every send of it, so recipients of the same part
        // work with the same object.
        SharedSnapshotPackets packets;
    };
    std::unordered_map<PartKey, FramedPart, PartKeyHash> parts;
    // Only an estimate to avoid rehashing; more parts than this still work.
    parts.reserve(4 * b.in_game.size());
    const std::span<const std::uint8_t> empty_tail(packets::WORLD_UPDATE_EMPTY_TRAILER);
    ObservedRows observed;
    observed.snapshot_rows = snapshot->rows.size();
    std::vector<WorldUpdateRowBytes> part_rows;

    std::uint64_t sends = 0;
    std::uint64_t bytes = 0;
    for (const auto& connection : b.in_game) {
        Connection& c = *connection;
        Player* player = c.player.get();

        const ObserverDecision decision = _observer_delivery(c, b);
        // The order of the two tests matters: _observer_due stamps the connection's observer loop
        // when it agrees, and a delivery held back by the decision must not be stamped as
        // received.
        if (decision.send && _observer_due(c, decision, b)) {
            const std::vector<SnapshotRowKey>& held = c.held_snapshot_rows();
            std::int64_t limit = c.snapshot_payload_limit();
            // A connection without a usable limit gets the default, as the row layout is computed
            // from this number.
            if (limit <= 0) limit = WORLD_UPDATE_DEFAULT_PAYLOAD_LIMIT;
            observed.left_out.clear();
            if (player != nullptr) {
                // The own row travels in the owner packet, so it is left out here even on
                // broadcasts where no owner row is due.
                if (const auto own = row_index(player->id)) observed.left_out.push_back(*own);
            }
            for (const SnapshotRowKey& key : held) {
                // Entity keys concern the turret tail, which is filtered separately below; looked
                // up here, an entity id could hit a player with the same number.
                if (key.entity) continue;
                if (const auto index = row_index(key.id)) observed.left_out.push_back(*index);
            }
            std::sort(observed.left_out.begin(), observed.left_out.end());
            // The own row may be among the held ones too, and ObservedRows counts on each index
            // appearing once. std::unique needs the sort before it.
            observed.left_out.erase(std::unique(observed.left_out.begin(), observed.left_out.end()),
                                    observed.left_out.end());

            // A filtered tail that equals the whole or the empty one shares their parts.
            PartKey::Tail tail_kind = PartKey::Tail::snapshot;
            Bytes filtered;
            std::span<const std::uint8_t> tail = snapshot->tail;
            // A tail of no rows (no turrets) has nothing to leave out.
            if (!held.empty() && !same_bytes(snapshot->tail, empty_tail)) {
                if (const std::vector<int> entities = held_entity_ids(held); !entities.empty()) {
                    filtered = filter_world_update_tail(snapshot->tail, entities);
                    if (same_bytes(filtered, empty_tail)) {
                        tail_kind = PartKey::Tail::empty;
                        tail = empty_tail;
                    } else if (!same_bytes(filtered, snapshot->tail)) {
                        tail_kind = PartKey::Tail::filtered;
                        tail = filtered;
                    }
                }
            }

            const WorldUpdatePartLayout layout = world_update_part_layout(tail.size(), limit);
            const std::size_t rows = observed.size();
            std::size_t start = 0;
            std::size_t count = std::min(layout.first_rows, rows);
            // Runs at least once, so a client with no visible rows still gets the loop number and
            // the tail. With 10 rows, 4 in the first part and 5 in each later one, the parts start
            // at 0, 4 and 9 and hold 4, 5 and 1 rows. Progress after the first part depends on
            // rows_per_part being at least 1.
            for (bool first = true; first || start < rows; first = false) {
                PartKey key;
                if (first) {
                    key.tail = tail_kind;
                    // Copied and not moved, because tail still points into filtered and is read
                    // when the part is built.
                    if (tail_kind == PartKey::Tail::filtered) key.filtered = filtered;
                } else {
                    // The tail goes out once, with the first part; later parts carry the empty
                    // trailer and so can be shared even between clients whose tails differ.
                    key.tail = PartKey::Tail::empty;
                }
                observed.describe(start, count, key);
                const auto [entry, made_now] = parts.try_emplace(std::move(key));
                if (made_now) {
                    part_rows.clear();
                    // The key was moved into the map, so the range and gaps are read back from
                    // there. A part without rows has first and end both 0, and the loop below adds
                    // nothing.
                    const PartKey& made = entry->first;
                    for (std::size_t i = made.first; i < made.end; ++i) {
                        if ((made.gaps[i / 64] >> (i % 64) & 1) == 0)
                            part_rows.push_back(snapshot->rows[i].bytes);
                    }
                    entry->second.data =
                        world_update_part(snapshot->prefix, part_rows, first ? tail : empty_tail);
                    entry->second.framed = frame_packet(entry->second.data, PACKET_PREFIX);
                }
                FramedPart& part = entry->second;
                c.send_framed_snapshot(part.data, part.framed, decision.unsequenced, part.packets);
                c._wu_observer_sequenced = !decision.unsequenced;
                // Notes how far the reliable stream had got when this ordered part went out.
                // _observer_delivery holds back unsequenced parts while anything up to this point
                // is unacknowledged.
                if (!decision.unsequenced) c._wu_ordered_barrier = c.reliable_send_index;
                ++sends;
                bytes += part.data.size();
                // start must move past this part before the next count is taken from what remains.
                start += count;
                count = std::min(layout.rows_per_part, rows - start);
            }
        }

        // Comes after the observer parts so that owner_loop sees the observer loop just stamped.
        // It does not depend on them either: a client whose observer parts were held back still
        // gets its own row on time.
        if (player == nullptr || !owner_rows.row_due(*player, b.loop, b.owner)) continue;
        const auto own = row_index(player->id);
        if (!own) {
            owner_rows.settle(*player, b.loop);
            continue;
        }
        const bool transition = b.transitions.contains(&c);
        const Bytes packet = world_update_owner_packet(owner_loop(c, snapshot->loop_count),
                                                       snapshot->rows[*own].bytes);
        // A transition row is sent reliably and flushed at once; a routine row is not, as the next
        // one replaces it.
        c.send(packet, transition);
        if (transition) _flush(c);
        owner_rows.record(*player, player->wu_ack_loop, b.loop, transition);
        if (server_.config.debug_selfrow) server_._log_selfrow(*player, player->wu_ack_loop);
        ++sends;
        bytes += packet.size();
    }
    if (server_.metrics != nullptr) server_.metrics->record_world_delivery(sends, bytes);
    return true;
}

// Sends whole snapshots, built once per group instead of once per client. A client due its own row
// gets every row with its tool blanked; any other client with a player gets all rows but its own;
// a connection without a player gets everything.
void ReplicationService::_grouped_delivery(const Broadcast& b) {
    enum class Kind { self, transition, excluding };
    struct Group {
        Kind kind = Kind::excluding;
        std::optional<int> exclude;
        std::vector<Connection*> members;
    };
    std::vector<Group> groups;
    for (const auto& connection : b.in_game) {
        Player* player = connection->player.get();
        Group key;
        if (player != nullptr && owner_rows.row_due(*player, b.loop, b.owner)) {
            // exclude stays empty for these two kinds, so all their members fall into one group
            // each and share a single build. Excluding groups differ by player id.
            key.kind = b.transitions.contains(connection.get()) ? Kind::transition : Kind::self;
        } else if (player != nullptr) {
            key.exclude = player->id;
        }
        auto group = std::find_if(groups.begin(), groups.end(), [&](const Group& g) {
            return g.kind == key.kind && g.exclude == key.exclude;
        });
        if (group == groups.end()) group = groups.insert(groups.end(), std::move(key));
        group->members.push_back(connection.get());
    }

    for (const Group& group : groups) {
        const Bytes data = group.kind == Kind::excluding ? build_world_update_data(group.exclude)
                                                         : build_world_update_data();
        for (Connection* member : group.members) {
            if (group.kind == Kind::excluding) {
                member->send(data, false);
                continue;
            }
            Player& player = *member->player;
            // Each member needs its own copy, since the blanking edits the bytes in place and
            // would otherwise carry over to the next member.
            Bytes payload = data;
            blank_own_tool_byte(payload, player.id);
            const bool transition = group.kind == Kind::transition;
            member->send(payload, transition);
            if (transition) _flush(*member);
            owner_rows.record(player, player.wu_ack_loop, b.loop, transition);
            if (server_.config.debug_selfrow) server_._log_selfrow(player, player.wu_ack_loop);
        }
        if (server_.metrics != nullptr) {
            server_.metrics->record_world_packet(data.size(), group.members.size());
        }
    }
}

// Decides how, and how far apart, a client gets observer parts. Strong input reordering widens the
// spacing so that successive unsequenced snapshots are less likely to swap on the way; once that
// spacing would exceed the maximum, ordered delivery takes over.
ReplicationService::ObserverDecision ReplicationService::_observer_delivery(Connection& c,
                                                                            const Broadcast& b) {
    ObserverDecision decision;
    decision.spacing = b.interval;
    if (b.reorder_guard && c.player) {
        const std::int64_t spread = c.player->input_reorder_spread_frames(b.loop);
        if (spread >= REORDER_GUARD_MIN_FRAMES) {
            // The maximum keeps the guard from ever spacing snapshots closer than the broadcast
            // interval.
            decision.spacing = std::max(decision.spacing, spread + REORDER_GUARD_MARGIN_FRAMES);
            if (decision.spacing > REORDER_GUARD_MAX_INTERVAL) decision.unsequenced = false;
        }
    }
    // An unsequenced part must not overtake an ordered one that a lost reliable packet sent
    // before it may still be holding back at the receiver.
    if (decision.unsequenced && c._wu_observer_sequenced &&
        c.reliable_unacked_through(c._wu_ordered_barrier)) {
        decision.send = false;
    }
    // Back to the normal beat once the previous part was ordered as well, because order no longer
    // depends on spacing. The first ordered part after unsequenced ones still keeps the wide gap,
    // since those may be on their way.
    if (!decision.unsequenced && c._wu_observer_sequenced) decision.spacing = b.interval;
    return decision;
}

// Answers whether enough loops have passed and, if so, stamps the current loop, so it must be
// asked once per delivery and only when the parts will really be sent.
bool ReplicationService::_observer_due(Connection& c, const ObserverDecision& decision,
                                       const Broadcast& b) const {
    // At normal spacing the broadcast beat already does the pacing. With interval 2, spacing 5 and
    // the last parts at loop 10, loops 12 and 14 are refused and 16 goes. A last loop ahead of the
    // current one does not block, so a loop counter that went back cannot silence a client.
    if (decision.spacing > b.interval && c._wu_observer_loop) {
        const std::int64_t last = *c._wu_observer_loop;
        if (last <= b.loop && b.loop - last < decision.spacing) return false;
    }
    c._wu_observer_loop = b.loop;
    return true;
}

void ReplicationService::_flush(const Connection& connection) {
    // Only hastens the queued reliable row out of the local queue; it proves nothing.
    ENetHost* host = server_.host;
    if (host == nullptr && connection.peer() != nullptr) host = connection.peer()->host;
    // ENet flushes per host, so packets queued for other peers on it leave now too.
    if (host != nullptr) enet_host_flush(host);
}

// Builds the snapshot from live server state. exclude_player_id drops one row entirely, while
// local_player_id keeps the row but hides its tool; the loop override changes the header and the
// bot pings, not the player state.
packets::WorldUpdate ReplicationService::build_world_update_packet(
    std::optional<int> exclude_player_id, std::optional<std::int64_t> loop_count_override,
    std::optional<int> local_player_id) {
    packets::WorldUpdate packet;
    const std::int64_t loop =
        std::max<std::int64_t>(0, loop_count_override.value_or(server_.loop_count));
    packet.loop_count = loop;
    packet.players.reserve(server_.players.size());
    for (const PlayerPtr& player : server_.players) {
        if (!player) continue;
        if (exclude_player_id && player->id == *exclude_player_id) continue;
        // A dead player keeps its row only while its corpse flies on its jetpack.
        if (!player->alive || !player->spawned) {
            // Without a corpse lifecycle, players who are dead or not spawned are simply left out.
            if (!server_.corpse_lifecycle ||
                !server_.corpse_lifecycle->should_replicate_normal_corpse(player->id))
                continue;
        }
        WorldUpdateSnapshot values = player->world_update_snapshot();
        // Must run before the local player's tool is blanked below: it checks whether the real
        // tool is authorised, and would otherwise judge the placeholder and could strip the weapon
        // action bits.
        sanitise_row(*player, values);
        // Uses the clamped loop, so the bot pings in a snapshot match the loop in its header.
        values.ping = wire_ping_ms(*player, loop);
        if (local_player_id && player->id == *local_player_id) {
            values.tool = packets::WORLD_UPDATE_NO_TOOL;
        }
        packet.players.push_back(wire_row(player->id, values));
    }
    // Entities travel in their own packets, so the entity rows stay empty.
    for (const auto& [id, turret] : server_.rocket_turrets) {
        const auto [entity_id, yaw, pitch] = turret->world_update();
        packets::WorldUpdateTurretRow row;
        // The signed 16-bit form the turret's CreateEntity carried.
        row.entity_id = ((entity_id + 32768) % 65536 + 65536) % 65536 - 32768;
        row.yaw = static_cast<float>(yaw);
        row.pitch = static_cast<float>(pitch);
        packet.rocket_turrets.push_back(row);
    }
    return packet;
}

Bytes ReplicationService::build_world_update_data(std::optional<int> exclude_player_id,
                                                  std::optional<std::int64_t> loop_count_override,
                                                  std::optional<int> local_player_id) {
    return build_world_update_packet(exclude_player_id, loop_count_override, local_player_id)
        .generate();
}

// --- the server object's delegates ------------------------------------------------------------

void KelvarnServer::_broadcast_world_updates() {
    replication_of(*this).broadcast_world_updates();
}

// True on a tick whose broadcast is still to come, so that other work can wait for a tick without
// one. With an interval below 2 every tick broadcasts and there is no quieter one to wait for, so
// it returns false. Asking does not use up the broadcast.
bool KelvarnServer::defer_to_quiet_tick() {
    const std::int64_t interval = config.worldupdate_broadcast_interval;
    if (interval < 2 || connections.empty() || !config.broadcast_world_updates) return false;
    return replication_of(*this).broadcast_due(loop_count, interval);
}

packets::WorldUpdate KelvarnServer::build_world_update_packet(
    std::optional<int> exclude_player_id, std::optional<std::int64_t> loop_count_override,
    std::optional<int> local_player_id) {
    return replication_of(*this).build_world_update_packet(exclude_player_id, loop_count_override,
                                                           local_player_id);
}

Bytes KelvarnServer::build_world_update_data(std::optional<int> exclude_player_id,
                                             std::optional<std::int64_t> loop_count_override,
                                             std::optional<int> local_player_id) {
    return replication_of(*this).build_world_update_data(exclude_player_id, loop_count_override,
                                                         local_player_id);
}

bool KelvarnServer::_self_world_update_is_safe(const Player& player) {
    return replication_of(*this).self_row_is_safe(player);
}

}  // namespace kelvarn

// Defined here, where ReplicationService is a complete type, so code that holds the server's
// unique_ptr can manage with a forward declaration.
void std::default_delete<kelvarn::ReplicationService>::operator()(
    kelvarn::ReplicationService* service) const noexcept {
    delete service;
}
