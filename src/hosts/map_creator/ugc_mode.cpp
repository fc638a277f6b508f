/*
 * Runs a live map editing session: it owns the project's state, decides who may edit, tells
 * clients about changes and writes the results to disk. An edit passes the host check, changes
 * project_, sets dirty_ and is then sent out; on_tick later turns dirty_ into a sidecar
 * checkpoint, while a requested save and deactivate write the terrain as well. State is read and
 * changed on the event loop, and only finished snapshots go to files_ for writing. The checkpoint
 * and save tasks take turns through the project lock, and deactivate waits for the outstanding
 * tasks before its last write.
 */
#include "hosts/map_creator/ugc_mode.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <set>
#include <sstream>

#include <asio/co_spawn.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "server/base/async_tools.h"
#include "server/base/clock.h"
#include "server/base/logging.h"
#include "server/entities/entity_registry.h"
#include "server/host/kelvarn_server.h"
#include "server/players/class_selection.h"
#include "server/players/player.h"
#include "server/presentation/announcements.h"
#include "server/presentation/audio.h"
#include "server/session/connection.h"
#include "server/world/map_metadata.h"
#include "server/world/world_manager.h"
#include "shared/errors.h"
#include "shared/packets/client_packets.h"
#include "shared/packets/fog_packets.h"
#include "shared/packets/join_packets.h"
#include "shared/packets/state_packets.h"
#include "shared/packets/ugc_packets.h"
#include "shared/retail_constants.h"
#include "shared/text.h"
#include "shared/utf8.h"

namespace kelvarn::ugc {
namespace fs = std::filesystem;

namespace {

const Logger& log() {
    static const Logger logger = get_logger("hosts.map_creator.mode");
    return logger;
}

constexpr std::array<std::uint8_t, 8> PNG_SIGNATURE{137, 80, 78, 71, 13, 10, 26, 10};

// The builder's own tools outside its prefab and editor-item slots: everything else is off.
constexpr std::array<int, 11> BUILDER_TOOLS{
    retail::UGC_DRILLGUN_TOOL, retail::UGC_SNOWBLOWER_TOOL, retail::UGC_SUPERSPADE_TOOL,
    retail::BLOCK_TOOL,        retail::PAINTBRUSH_TOOL,     retail::FLAREBLOCK_TOOL,
    retail::INTEL_TOOL,        retail::UGC_PREFAB_TOOL,     retail::UGC_TOOL,
    retail::BOMB_TOOL,         retail::DIAMOND_TOOL};

// StateData counts its construct names in one byte.
constexpr std::size_t STATE_DATA_MAX_PREFABS = 255;

// Opened in binary mode so that no byte is translated. A file that cannot be opened throws, which
// send_preview turns into a refused request.
std::string read_whole_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// Gives a view and not a copy, so the source must outlive it. The cast lets text and byte
// containers share the same parsing and compression code.
template <class Text>
std::span<const std::uint8_t> byte_view(const Text& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

// The length is tested first, since std::equal would otherwise read past the end of a short input.
// Only the eight leading bytes are examined, so a match does not show that the rest decodes as an
// image.
bool has_png_signature(std::span<const std::uint8_t> data) {
    return data.size() >= PNG_SIGNATURE.size() &&
           std::equal(PNG_SIGNATURE.begin(), PNG_SIGNATURE.end(), data.begin());
}

// Compresses raw as one continuous zlib stream, cut into pieces of at most
// MAP_SYNC_CHUNK_MAX_BYTES, each paired with the share of input fed so far. The pieces must be
// joined in order, as none can be inflated alone. Empty input still yields the short, valid stream
// that the finishing call produces.
std::vector<std::pair<int, packets::Bytes>> source_map_chunks(std::span<const std::uint8_t> raw,
                                                              std::size_t slice_size) {
    std::vector<std::pair<int, packets::Bytes>> chunks;
    z_stream stream{};
    if (deflateInit(&stream, Z_DEFAULT_COMPRESSION) != Z_OK) {
        throw std::runtime_error("zlib could not start a stream");
    }
    std::vector<std::uint8_t> out(packets::MAP_SYNC_CHUNK_MAX_BYTES);
    auto pump = [&](int flush, int percent) {
        int result = Z_OK;
        do {
            stream.next_out = out.data();
            stream.avail_out = static_cast<uInt>(out.size());
            result = deflate(&stream, flush);
            if (result == Z_STREAM_ERROR) throw std::runtime_error("zlib stream error");
            const std::size_t produced = out.size() - stream.avail_out;
            // A call may only fill zlib's internal buffers and produce nothing, so a slice of
            // input can add no chunk at all. Its percentage is then simply never reported.
            if (produced > 0)
                chunks.emplace_back(percent, packets::Bytes(out.begin(), out.begin() + produced));
        } while (stream.avail_out == 0 || (flush == Z_FINISH && result != Z_STREAM_END));
    };
    try {
        std::size_t fed = 0;
        while (fed < raw.size()) {
            const std::size_t n = std::min(slice_size, raw.size() - fed);
            // The zlib field is declared non-const by default, but deflate only reads its input,
            // so raw stays unchanged.
            stream.next_in = const_cast<Bytef*>(raw.data() + fed);
            stream.avail_in = static_cast<uInt>(n);
            fed += n;
            // Uses the count after this slice. With 1000 bytes and slices of 400, the values are
            // 40, 80 and 100.
            const int percent =
                static_cast<int>(std::min<std::size_t>(100, fed * 100 / raw.size()));
            pump(Z_NO_FLUSH, percent);
        }
        pump(Z_FINISH, 100);
    } catch (...) {
        // The stream's memory belongs to zlib and has no destructor here, so it must be released
        // by hand before the error travels on.
        deflateEnd(&stream);
        throw;
    }
    deflateEnd(&stream);
    return chunks;
}

// Null means the caller should do nothing: the server is not a Map Creator runtime, has no mode
// yet, or runs a mode of another type, which the cast detects.
UGCMode* active_ugc_mode(KelvarnServer& server) {
    if (!server.config.ugc_runtime || !server.mode) return nullptr;
    return dynamic_cast<UGCMode*>(server.mode.get());
}

// --- construction and life ------------------------------------------------------------------

UGCMode::UGCMode(KelvarnServer& s) : BaseMode(s) {
    // Both conditions are checked before any project state is taken over, so later methods can use
    // project_ without a null test.
    if (!s.config.ugc_runtime) {
        throw std::runtime_error("UGCMode is isolated; launch it with KelvarnMapCreator");
    }
    if (!s.config.ugc_project)
        throw std::runtime_error("Map Creator runtime is missing its UGCProject");
    project_ = s.config.ugc_project;
    sidecar_path_ = s.config.ugc_sidecar_path;
    vxl_path_ = s.config.ugc_vxl_path;
    preview_path_ = s.config.ugc_preview_path;
    name = "Map Creator";
    mode_code = "ugc";
    // The limits are zeroed and scoring, escape watching and smart spawns are switched off,
    // because an editing session has no match to win.
    score_limit = 0;
    time_limit = 0.0;
    generic_scoring_enabled = false;
    escape_watch_enabled = false;
    smart_spawns = false;
    grief_exempt = true;
}

UGCMode::~UGCMode() {
    // deactivate clears the token, so this only acts when the mode is destroyed without it. The
    // subscribed callback captures this and must not outlive the object.
    if (mutation_token_ && server.world_manager) {
        server.world_manager->unsubscribe_mutations(*mutation_token_);
    }
    files_.join();
}

asio::awaitable<void> UGCMode::on_mode_start() {
    started = true;
    ended = false;
    winner.reset();
    start_time = wall_clock_seconds();
    elapsed_time = 0.0;
    for (auto& [id, team] : server.teams) team.infinite_blocks = true;
    // The model is counted first and the subscription follows with no suspension between them, so
    // no terrain change on the loop can slip in uncounted.
    _build_capacity();
    if (server.world_manager) {
        mutation_token_ = server.world_manager->subscribe_mutations(
            [this](int x, int y, int z, bool solid, std::uint32_t, std::uint64_t) {
                _on_world_mutation(x, y, z, solid);
            });
    }
    // Stored placements get their markers without a broadcast. Clients receive them through
    // reveal_markers instead.
    for (const auto& placement : project_->placements) _create_marker(placement, false);
    log().info("UGC editor ready: project=%s terrain=%s target=%s entities=%d", project_->title,
               project_->baseplate, project_->target_mode, project_->placements.size());
    co_return;
}

asio::awaitable<void> UGCMode::on_mode_end(std::optional<int> /*winner*/) {
    co_await deactivate();
}

asio::awaitable<void> UGCMode::deactivate() {
    // Unsubscribing and clearing the token together keeps the destructor, or a second call, from
    // giving the same token back twice.
    if (mutation_token_ && server.world_manager) {
        server.world_manager->unsubscribe_mutations(*mutation_token_);
    }
    mutation_token_.reset();
    // The tasks must end before the final snapshot. Otherwise an older checkpoint could land on
    // top of the last write, and a finishing preview could set its project flags too late to be
    // included.
    co_await _wait_task(checkpoint_task_, "UGC metadata checkpoint did not finish");
    co_await _wait_task(save_task_, "UGC save request did not finish");
    co_await _wait_task(preview_task_, "UGC preview checkpoint did not finish");
    // started is cleared at the end, so a later call does not write the project again, and a mode
    // that never started writes nothing.
    if (started) {
        try {
            // Snapshotted here, on the loop: nothing off it reads the live map or the project.
            std::string vxl;
            if (server.world_manager && server.world_manager->map()) {
                const auto bytes = server.world_manager->map()->generate_vxl();
                vxl.assign(bytes.begin(), bytes.end());
            }
            std::string sidecar = project_->sidecar_text();
            const fs::path vxl_path = vxl_path_, sidecar_path = sidecar_path_;
            // Every off-loop write is started before its co_await, never inside the expression:
            // no temporary may span a suspension.
            auto write = run_off_loop<bool>(files_, server.executor, [=] {
                // Without a live map the terrain text stays empty, and skipping it leaves the
                // existing VXL alone instead of replacing it with an empty file. The sidecar is
                // written either way.
                if (!vxl.empty()) atomic_write(vxl_path, vxl);
                atomic_write(sidecar_path, sidecar);
                return true;
            });
            co_await std::move(write);
            dirty_ = false;
        } catch (const std::exception& error) {
            log().exception(error, "UGC final project checkpoint failed");
        }
    }
    host_connection_ = nullptr;
    co_await BaseMode::deactivate();
    started = false;
    ended = true;
}

asio::awaitable<void> UGCMode::on_tick(std::int64_t /*loop_count*/) {
    // Checkpoints cover the sidecar only. Terrain reaches the disk through _save_task and
    // deactivate.
    if (ended || !dirty_) co_return;
    const double now = clock();
    if (now - last_checkpoint_ < CHECKPOINT_SECONDS || _running(checkpoint_task_)) co_return;
    // The interval is measured from the start of an attempt. A failed one sets dirty_ again, so it
    // is retried after CHECKPOINT_SECONDS and not on the next tick.
    last_checkpoint_ = now;
    checkpoint_task_ = _spawn_task("UGC metadata checkpoint", _checkpoint_task());
}

asio::awaitable<void> UGCMode::on_player_leave(PlayerPtr player) {
    // Clearing the host lets the next connection configured by configure_initial_info_for take the
    // role, when no owner is configured.
    if (player && player->connection != nullptr && player->connection == host_connection_) {
        host_connection_ = nullptr;
    }
    // Drops the player's rate limits so that the maps do not grow with each visitor. A null player
    // falls back to key -1.
    next_paint_time_.erase(player ? player->id : -1);
    next_preview_time_.erase(player ? player->id : -1);
    co_return;
}

void UGCMode::reveal_to(Connection& connection) {
    send_initial_batch(connection);
    send_objectives(&connection);
    reveal_markers(connection);
}

std::optional<SpawnPosition> UGCMode::get_spawn_point(Player& /*player*/) {
    if (!server.world_manager) return std::nullopt;
    return server.world_manager->get_spawn_point(retail::TEAM1);
}

// --- join hooks -----------------------------------------------------------------------------

std::optional<int> UGCMode::prepare_join_team(int /*requested_team*/) {
    // The requested team is ignored: builders all belong to one team, and allows_team_change
    // refuses the rest.
    return retail::TEAM1;
}

std::optional<ClassSelection> UGCMode::prepare_join_selection(int /*team*/,
                                                              const ClassSelection& selection) {
    // The limit is clamped at zero before the cast, because a negative number would become a huge
    // unsigned one and lift the cap.
    const auto limit = static_cast<std::size_t>(std::max(0, retail::UGC_MAX_LOADOUT_PREFABS()));
    std::vector<std::string> prefabs = selection.prefabs();
    if (prefabs.size() > limit) prefabs.resize(limit);
    std::vector<int> items = selection.ugc_tools();
    // Prefabs and editor items share one limit, and prefabs are served first. With a limit of 5,
    // three prefabs and four items become three and two. The subtraction cannot wrap, since
    // prefabs was already cut to the limit.
    if (items.size() > limit - prefabs.size()) items.resize(limit - prefabs.size());
    return normalize_server_selection(server.config, retail::CLASS_UGCBUILDER, selection.loadout(),
                                      prefabs, items);
}

std::optional<bool> UGCMode::allows_class_selection(Player& /*player*/,
                                                    const ClassSelection& selection) {
    // Unlike prepare_join_selection, which trims an oversized choice, this check refuses it whole.
    // Prefab names are matched after case folding on both sides, so a difference in case alone
    // does not cause a refusal.
    if (selection.class_id() != retail::CLASS_UGCBUILDER) return false;
    const auto limit = static_cast<std::size_t>(std::max(0, retail::UGC_MAX_LOADOUT_PREFABS()));
    if (selection.prefabs().size() + selection.ugc_tools().size() > limit) return false;
    std::set<std::string> allowed;
    for (const auto& name : server.config.ugc_prefabs) allowed.insert(utf8::case_folded(name));
    for (const auto& name : selection.prefabs()) {
        if (!allowed.contains(utf8::case_folded(name))) return false;
    }
    for (int item : selection.ugc_tools()) {
        if (item < 0 || item >= ITEM_COUNT) return false;
    }
    return true;
}

std::optional<bool> UGCMode::allows_equipped_tool(const Player& player, int tool) const {
    // The loadout is the sole authority here: a tool the player does not carry is refused,
    // whatever its id.
    return std::find(player.loadout.begin(), player.loadout.end(), tool) != player.loadout.end();
}

std::optional<bool> UGCMode::allows_team_change(Player& /*player*/, int new_team) {
    return new_team == retail::TEAM1;
}

std::optional<double> UGCMode::modify_incoming_damage(Player& /*victim*/, double /*amount*/,
                                                      Player* /*source*/, int /*kill_type*/) {
    // Nobody takes damage in the editor, whatever the source or kind.
    return 0.0;
}

void UGCMode::configure_state_data(packets::StateData& packet) {
    packet.team1_classes = {retail::CLASS_UGCBUILDER};
    packet.team2_classes = {};
    packet.team1_locked = false;
    packet.team2_locked = true;
    packet.team1_locked_class = false;
    packet.team2_locked_class = true;
    packet.lock_team_swap = true;
    packet.lock_spectator_swap = true;
    packet.team1_show_score = packet.team2_show_score = false;
    packet.team1_show_max_score = packet.team2_show_max_score = false;
    packet.team1_infinite_blocks = packet.team2_infinite_blocks = true;
    packet.score_limit = 0;
    const auto& prefabs = server.config.ugc_prefabs;
    // Names past the cap are dropped from the end: with 300 configured prefabs, the first 255 are
    // sent.
    packet.prefabs.assign(prefabs.begin(),
                          prefabs.begin() + static_cast<std::ptrdiff_t>(
                                                std::min(prefabs.size(), STATE_DATA_MAX_PREFABS)));
}

bool UGCMode::send_post_state_data(Connection& connection) {
    packets::ForceTeamJoin packet;
    packet.team_id = 2;
    packet.instant = 0;
    connection.send(packet.generate(), true);
    return true;
}

void UGCMode::configure_initial_info(packets::InitialInfo& packet) {
    packet.map_name = project_->baseplate;
    packet.filename = project_->baseplate;
    packet.disabled_tools.clear();
    // The packet lists what is forbidden, so the list is built as the complement of BUILDER_TOOLS.
    // A tool added to that array becomes enabled without a change here.
    for (int tool = 0; tool < retail::NOOF_SELECTABLE_TOOLS; ++tool) {
        if (std::find(BUILDER_TOOLS.begin(), BUILDER_TOOLS.end(), tool) == BUILDER_TOOLS.end()) {
            packet.disabled_tools.push_back(tool);
        }
    }
    packet.disabled_classes.clear();
    for (int cls = 0; cls < retail::CLASS_NOOF; ++cls) {
        if (cls != retail::CLASS_UGCBUILDER) packet.disabled_classes.push_back(cls);
    }
    packet.map_is_ugc = retail::MAP_IS_UGC_CLIENT;
    packet.ugc_mode = mode_id(project_->target_mode);
    packet.ugc_prefab_sets = {std::to_string(project_->prefab_terrain().prefab_tag)};
    // A project without its own colours leaves whatever the packet already carries.
    if (!project_->ground_colors.empty()) packet.ground_colors = project_->ground_colors;
    packet.enable_minimap = 1;
    packet.enable_colour_picker = 1;
    packet.enable_colour_palette = 1;
    packet.enable_deathcam = 0;
    packet.enable_spectator = 0;
    packet.enable_player_score = 0;
    packet.enable_fall_on_water_damage = 0;
    packet.friendly_fire = 0;
    packet.enable_corpse_explosion = 0;
}

bool UGCMode::configure_initial_info_for(Connection& connection, packets::InitialInfo& packet) {
    // With no configured owner, the first connection to get here becomes host and keeps the role
    // while it stays in the server's list. A later arrival takes over only once that one is gone.
    if (server.config.ugc_owner_legacy_id.empty() && !_connection_alive(host_connection_)) {
        host_connection_ = &connection;
    }
    // The owner's rights live only here: every editor is told it is a client.
    packet.map_is_ugc = retail::MAP_IS_UGC_CLIENT;
    return true;
}

void UGCMode::send_pre_validation_map_data(Connection& connection) {
    const auto& raw = server.world_manager ? server.world_manager->map_raw_bytes() : nullptr;
    // Checked before the first packet goes out, so a client never sees a transfer that starts and
    // then has no data.
    if (!raw || raw->empty()) {
        throw std::runtime_error("UGC editor has no source VXL snapshot to transfer");
    }
    // Start, chunks in stream order, then end: the client needs this order to rebuild the single
    // compressed stream. All are sent as raw snapshot bytes run through source_map_chunks, not as
    // a fresh export of the live map.
    connection.send(packets::MapDataStart{}.generate(), true);
    for (auto& [percent, data] : source_map_chunks(byte_view(*raw), VXL_SOURCE_CHUNK_SIZE)) {
        packets::MapDataChunk chunk;
        chunk.percent_complete = percent;
        chunk.data = std::move(data);
        connection.send(chunk.generate(), true);
    }
    connection.send(packets::MapDataEnd{}.generate(), true);
    log().info("Sent UGC host VXL to %s: raw=%d bytes", connection.address(), raw->size());
}

// --- host and capacity ----------------------------------------------------------------------

bool UGCMode::_connection_alive(const Connection* connection) const {
    // Compares addresses only and never follows the pointer, so it can be asked about a connection
    // that has already been destroyed.
    if (connection == nullptr) return false;
    for (const auto& entry : server.connections) {
        if (entry.get() == connection) return true;
    }
    return false;
}

bool UGCMode::is_host_connection(const Connection* connection) const {
    if (connection == nullptr) return false;
    if (!server.config.ugc_owner_legacy_id.empty()) {
        // A configured owner is a verified community account: only a player the community
        // bridge bound to that account holds the editor, whoever joined first.
        const Player* player = connection->player.get();
        return player != nullptr && player->account_legacy_id &&
               *player->account_legacy_id == server.config.ugc_owner_legacy_id;
    }
    // Reached only without a configured owner. With one, host_connection_ plays no part in the
    // decision.
    return connection == host_connection_;
}

std::optional<bool> UGCMode::is_host(const Player& player) const {
    // A player without a connection is never host, since is_host_connection answers false for
    // null.
    return is_host_connection(player.connection);
}

std::optional<bool> UGCMode::has_block_space() const {
    // Without a capacity model, building is not limited: a project VXL that was absent or could
    // not be parsed does not block the editor.
    return !capacity_ || capacity_->has_space();
}

std::optional<bool> UGCMode::on_single_paint(Player& player, int x, int y, int z) {
    const double now = clock();
    // The first paint from a player inserts an entry and passes at once. Later ones are refused
    // until the stored time. The entry moves forward only on success, so rapid attempts do not
    // extend the wait.
    auto [at, fresh] = next_paint_time_.try_emplace(player.id, 0.0);
    if (!fresh && now < at->second) return false;
    at->second = now + PAINT_SOUND_INTERVAL;
    // Adding 0.5 puts the sound in the middle of the cell: cell (10, 20, 30) plays at (10.5, 20.5,
    // 30.5).
    audio::play_sound(server, audio::SND_PAINT, 1.0, audio::Position{x + 0.5, y + 0.5, z + 0.5},
                      1.0, nullptr, false);
    return true;
}

void UGCMode::_build_capacity() {
    // The old model is dropped first, so a missing or malformed VXL leaves none at all instead of
    // stale counts.
    capacity_.reset();
    const auto& raw = server.world_manager ? server.world_manager->map_raw_bytes() : nullptr;
    if (!raw || raw->empty()) return;
    try {
        capacity_.emplace(UGCCapacity::from_vxl(byte_view(*raw)));
    } catch (const ValueError&) {
        log().warning("UGC capacity model could not parse the project VXL");
        return;
    }
    log().info("UGC capacity: %d solids, %d chunks (limits 2800000/3200)", capacity_->solid_count(),
               capacity_->chunk_count());
}

void UGCMode::_on_world_mutation(int x, int y, int z, bool solid) {
    // When there is no model the event is dropped. Nothing needs to be caught up later, because a
    // rebuild counts from the map bytes.
    if (capacity_) capacity_->apply(x, y, z, solid);
}

// --- presentation ---------------------------------------------------------------------------

void UGCMode::send_initial_batch(Connection& connection) {
    const auto& placements = project_->placements;
    std::size_t at = 0;
    // The loop body runs at least once, so a project without placements still sends one empty
    // batch. If BATCH_SIZE were 4, nine placements would go out as 4, 4 and 1, and eight as 4 and
    // 4 with no empty batch after them.
    do {
        packets::InitialUGCBatch batch;
        for (; at < placements.size() && batch.items.size() < BATCH_SIZE; ++at) {
            const auto& p = placements[at];
            batch.items.push_back({mode_id(p.mode), p.x, p.y, p.z, p.item_id});
        }
        connection.send(batch.generate(), true);
    } while (at < placements.size());
}

void UGCMode::send_objectives(Connection* connection) {
    // The objectives are computed afresh from the project on each call, so callers must change the
    // project first and send afterwards.
    const UGCValidation validation = project_->validation();
    packets::UGCObjectives packet;
    packet.mode = mode_id(validation.mode);
    for (const auto& row : validation.objectives) {
        packet.objective_ids.push_back(row.objective_id);
        packet.objective_values.push_back(row.value);
    }
    const auto bytes = packet.generate();
    // A null connection means everyone: the same bytes are broadcast instead of sent to one
    // client.
    if (connection != nullptr) {
        connection->send(bytes, true);
    } else {
        server.broadcast(bytes, nullptr, true, true, false);
    }
}

void UGCMode::reveal_markers(Connection& connection) {
    for (const auto& [key, entity_id] : markers_) {
        // markers_ stores ids and not entities, so one that the registry no longer knows is
        // skipped.
        if (const auto entity = server.entity_registry.get(entity_id)) {
            send_create_entity_to(connection, *entity);
        }
    }
}

UGCMode::MarkerKey UGCMode::marker_key(const UGCPlacement& p) {
    // The mode is part of the key, so the same item in the same cell under two target modes has
    // two separate markers.
    return {p.x, p.y, p.z, p.item_id, p.mode};
}

void UGCMode::_create_marker(const UGCPlacement& placement, bool announce) {
    const MarkerKey key = marker_key(placement);
    // An existing marker is kept, which makes repeated calls harmless and stops a second entity
    // from hiding the first one's id.
    if (markers_.contains(key)) return;
    EntityPlacement options;
    options.state = marker_team(placement.item_id);
    options.kind = "ugc_marker";
    MapEntityPtr entity;
    try {
        entity = server.entity_registry.place(retail::UGC_ENTITY, placement.x, placement.y,
                                              placement.z, options);
    } catch (const EntityIdSpaceExhausted&) {
        // The placement itself stays in the project and only its marker is missing.
        // _destroy_marker later finds no key for it and returns.
        log().warning("UGC marker entity id space exhausted");
        return;
    }
    if (!entity) return;
    // The mode and item are filled in before the broadcast, because clients are sent the entity as
    // it stands at that moment.
    entity->ugc_mode = mode_id(placement.mode);
    entity->int_properties = {placement.item_id};
    markers_[key] = entity->entity_id;
    if (announce) server.broadcast_create_entity(*entity);
}

void UGCMode::_destroy_marker(const UGCPlacement& placement) {
    const auto found = markers_.find(marker_key(placement));
    if (found == markers_.end()) return;
    // The id is copied out because erasing the entry invalidates the iterator. Clients are told
    // only if the registry really removed the entity.
    const int entity_id = found->second;
    markers_.erase(found);
    if (server.entity_registry.remove(entity_id)) server.broadcast_destroy_entity(entity_id);
}

// --- edits ----------------------------------------------------------------------------------

void UGCMode::_broadcast_except_owner(std::span<const std::uint8_t> data) {
    // Used for settings the host sent in the first place, so they are not echoed back. It walks a
    // snapshot, so the live connection list is not iterated while sending.
    for (const auto& connection : server.connections.snapshot()) {
        if (!connection->in_game || is_host_connection(connection.get())) continue;
        connection->send(data, true);
    }
}

bool UGCMode::place_object(Player& player, int x, int y, int z, int item_id, bool placing) {
    // The host check is repeated in each editing method, so a caller other than the packet
    // handlers cannot pass it by.
    if (is_host(player) != true) return false;
    std::optional<UGCPlacement> changed;
    try {
        changed = placing ? project_->place_placement(x, y, z, item_id)
                          : project_->remove(x, y, z, nlohmann::json(item_id));
    } catch (const ValueError& error) {
        log().debug("Refused UGC object from %s: %s", player.name, error.what());
        return false;
    }
    // An empty result means the project did not change, so nothing is marked dirty or sent.
    if (!changed) return false;
    dirty_ = true;
    packets::PlaceUGC echo;
    // The mask keeps the low 31 bits, so the signed field never turns negative: a count of
    // 0x80000005 is sent as 5.
    echo.loop_count = static_cast<std::int32_t>(server.loop_count & 0x7FFFFFFF);
    // The echo uses the placement the project returned, not the request, so clients and the marker
    // agree with what was stored. It goes to the host as well.
    echo.x = changed->x;
    echo.y = changed->y;
    echo.z = changed->z;
    echo.ugc_item_id = changed->item_id;
    echo.placing = placing ? 1 : 0;
    server.broadcast(echo.generate(), nullptr, true, true, false);
    if (placing) {
        _create_marker(*changed, true);
    } else {
        _destroy_marker(*changed);
    }
    // Comes last, since adding or removing an object can change the objective values.
    send_objectives();
    return true;
}

bool UGCMode::set_target_mode(Player& player, std::string_view value) {
    if (is_host(player) != true) return false;
    std::string code;
    try {
        // An unknown mode name throws here, before the project is touched, so a refused request
        // leaves everything as it was.
        code = normalize_target_mode(value);
    } catch (const ValueError&) {
        return false;
    }
    project_->set_target_mode(code);
    dirty_ = true;
    packets::SetUGCEditMode packet;
    packet.mode = mode_id(code);
    server.broadcast(packet.generate(), nullptr, true, true, false);
    send_objectives();
    return true;
}

bool UGCMode::set_target_mode(Player& player, int native_mode_id) {
    if (is_host(player) != true) return false;
    // Translates the client's number into a mode code and hands over to the text overload, which
    // does the change and the broadcasts. An id without a code is refused.
    const auto code = mode_code_of_id(native_mode_id);
    if (!code) return false;
    return set_target_mode(player, std::string_view(*code));
}

std::optional<bool> UGCMode::set_title(Player& player, std::string_view value) {
    if (is_host(player) != true) return false;
    if (utf8::decode(value).size() > MAX_TITLE_INPUT) return false;
    // The explicit length of 3 matters: without it the view would end at the leading NUL, the set
    // would be empty and no character would be refused.
    if (value.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos) return false;
    const std::string_view title = text::strip(value);
    if (title.empty()) return false;
    // An unchanged title counts as success but does not mark the project dirty or modified.
    if (title == project_->title) return true;
    project_->title = std::string(title);
    project_->modified_since_publish = true;
    dirty_ = true;
    return true;
}

bool UGCMode::set_skybox(Player& player, std::string_view value) {
    if (is_host(player) != true) return false;
    const auto name = world::normalize_skybox_name(value);
    if (!name) return false;
    project_->skybox_name = *name;
    project_->modified_since_publish = true;
    // The live map metadata is updated along with the project, so the running world and the saved
    // sidecar name the same sky.
    if (server.world_manager) server.world_manager->map_metadata().skybox_name = *name;
    dirty_ = true;
    packets::SkyboxData sky;
    sky.name = *name;
    _broadcast_except_owner(sky.generate());
    // Fog follows the sky when the table has an entry with at least three components. Otherwise
    // the current fog stays, and the sky change still succeeds.
    const auto* fog = retail::FOG_COLORS().find(retail::RetailValue(*name));
    if (fog != nullptr && fog->is_sequence() && fog->items().size() >= 3) {
        world::Rgb rgb{};
        for (std::size_t i = 0; i < 3; ++i) {
            rgb[i] =
                static_cast<int>(static_cast<std::int64_t>(fog->items()[i].as_double()) & 0xFF);
        }
        if (server.world_manager) server.world_manager->map_metadata().fog_color = rgb;
        packets::FogColor packet;
        // Packs the channels as 0xRRGGBB: (128, 64, 32) gives 8388608 + 16384 + 32 = 8405024.
        // Unlike the sky packet, this one goes to the host too, who asked for a sky and not for a
        // fog colour.
        packet.color = static_cast<std::uint32_t>(rgb[0] * 65536 + rgb[1] * 256 + rgb[2]);
        server.broadcast(packet.generate(), nullptr, true, true, false);
    }
    return true;
}

bool UGCMode::set_ground_colors(Player& player, const std::vector<std::array<int, 4>>& values) {
    if (is_host(player) != true) return false;
    nlohmann::json rows = nlohmann::json::array();
    for (const auto& row : values) rows.push_back({row[0], row[1], row[2], row[3]});
    const auto colors = world::normalize_ground_colors(rows);
    // If normalising drops even one row, the whole request is refused, so a partial palette is
    // never stored. An empty request is refused too.
    if (colors.empty() || colors.size() < values.size()) return false;
    project_->ground_colors = colors;
    project_->modified_since_publish = true;
    if (server.world_manager) server.world_manager->map_metadata().ground_colors = colors;
    dirty_ = true;
    packets::SetGroundColors packet;
    packet.ground_colors = colors;
    _broadcast_except_owner(packet.generate());
    return true;
}

asio::awaitable<bool> UGCMode::receive_preview(Player& player, packets::Bytes data) {
    if (is_host(player) != true) co_return false;
    if (data.size() > MAX_PREVIEW_BYTES || !has_png_signature(data)) co_return false;
    // One preview write at a time: an upload that arrives during another is refused and not
    // queued.
    if (_running(preview_task_)) co_return false;
    packets::UGCMapInfo info;
    // The packet takes its copy before data is moved into the task. In the other order it would
    // relay an emptied buffer.
    info.png_data = data;
    preview_task_ = _spawn_task("UGC preview checkpoint", _preview_task(std::move(data)));
    _broadcast_except_owner(info.generate());
    co_return true;
}

asio::awaitable<bool> UGCMode::send_preview(Connection& connection) {
    if (connection.player) {
        const double now = clock();
        auto [at, fresh] = next_preview_time_.try_emplace(connection.player->id, 0.0);
        if (!fresh && now < at->second) co_return false;
        // The window starts before the file is read, so a failed or missing preview uses it up as
        // well. Connections without a player are not limited.
        at->second = now + PREVIEW_REQUEST_WINDOW;
    }
    const fs::path path = preview_path_;
    std::string bytes;
    try {
        auto read = run_off_loop<std::string>(files_, server.executor, [path] {
            std::error_code ec;
            // A missing, unreadable or oversized file comes back as an empty string, which the
            // check after the await refuses. Testing the size first avoids loading a huge file.
            if (!fs::is_regular_file(path, ec)) return std::string();
            const auto size = fs::file_size(path, ec);
            if (ec || size > MAX_PREVIEW_BYTES) return std::string();
            return read_whole_file(path);
        });
        bytes = co_await std::move(read);
    } catch (const std::exception& error) {
        log().debug("UGC preview read failed: %s", error.what());
        co_return false;
    }
    const packets::Bytes data(bytes.begin(), bytes.end());
    if (data.empty() || data.size() > MAX_PREVIEW_BYTES || !has_png_signature(data)) {
        co_return false;
    }
    // The client may have left while the file was being read. The address is looked up in the live
    // list before the reference is used again.
    if (!_connection_alive(&connection)) co_return false;
    packets::UGCMapInfo info;
    info.png_data = data;
    connection.send(info.generate(), true);
    co_return true;
}

void UGCMode::request_checkpoint() {
    // Nothing is written here. on_tick starts the checkpoint once the interval has passed and no
    // other is running.
    dirty_ = true;
}

bool UGCMode::request_save(Player& player) {
    if (is_host(player) != true || ended || player.connection == nullptr) return false;
    // Returning true means queued, not saved; the outcome arrives later as an overlay. A running
    // save task picks up new waiters on its next round, so a second task is not started.
    save_waiters_.push_back(player.connection);
    if (!_running(save_task_)) save_task_ = _spawn_task("UGC save request", _save_task());
    return true;
}

// --- tasks ----------------------------------------------------------------------------------

std::shared_ptr<UGCMode::Task> UGCMode::_spawn_task(std::string task_name,
                                                    asio::awaitable<void> body) {
    auto task = std::make_shared<Task>();
    task->signal = std::make_unique<asio::steady_timer>(server.executor);
    // The timer is never meant to expire. It serves as a signal that the completion handler fires
    // by cancelling it.
    task->signal->expires_at(asio::steady_timer::time_point::max());
    asio::co_spawn(server.executor, std::move(body), [task, task_name](std::exception_ptr error) {
        // The handler shares ownership of the task, so the flag and timer stay valid even if the
        // mode has replaced its pointer. Cancellation is an expected end and is not logged as a
        // failure.
        task->done = true;
        task->signal->cancel();
        if (error && !is_cancellation(error)) {
            log().exception(error, "%s failed", task_name);
        }
    });
    return task;
}

asio::awaitable<void> UGCMode::_wait_task(std::shared_ptr<Task> task, std::string_view warning) {
    if (!task) co_return;
    try {
        // The done flag decides and the timer only wakes the loop. A task that finished before the
        // wait began is noticed at once, whereas waiting on the timer alone would then never
        // return.
        while (!task->done) {
            std::error_code ignored;
            co_await task->signal->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        }
    } catch (const std::exception&) {
        log().warning("%s", warning);
    }
}

asio::awaitable<void> UGCMode::_lock_project() {
    // A free lock is taken without suspending. Each caller must reach _unlock_project, since
    // nothing releases it automatically.
    if (!project_locked_) {
        project_locked_ = true;
        co_return;
    }
    auto waiter = std::make_shared<asio::steady_timer>(server.executor);
    waiter->expires_at(asio::steady_timer::time_point::max());
    lock_waiters_.push_back(waiter);
    std::error_code ignored;
    // The unlocking task hands the lock over by cancelling this timer.
    co_await waiter->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

void UGCMode::_unlock_project() {
    // With waiters queued, project_locked_ stays true and ownership passes to the oldest one.
    // Clearing it would let a newcomer take the lock before the woken task resumes.
    if (lock_waiters_.empty()) {
        project_locked_ = false;
        return;
    }
    auto next = lock_waiters_.front();
    lock_waiters_.pop_front();
    next->cancel();
}

asio::awaitable<void> UGCMode::_checkpoint_task() {
    // Held from the snapshot to the end of the write, so that an older sidecar text cannot
    // overwrite a newer one from _save_task.
    co_await _lock_project();
    try {
        std::string text = project_->sidecar_text();
        // Cleared right after the snapshot and before the suspension. An edit made during the
        // write sets it again and so gets its own checkpoint; clearing it afterwards would lose
        // that mark.
        dirty_ = false;
        const fs::path path = sidecar_path_;
        auto write = run_off_loop<bool>(files_, server.executor, [path, text = std::move(text)] {
            atomic_write(path, text);
            return true;
        });
        co_await std::move(write);
    } catch (const std::exception& error) {
        dirty_ = true;
        log().exception(error, "UGC metadata checkpoint failed");
    }
    _unlock_project();
}

asio::awaitable<void> UGCMode::_save_task() {
    while (!save_waiters_.empty()) {
        std::vector<const Connection*> batch;
        // Takes the whole queue in one step, so all requests so far share one save. Those that
        // arrive during the write land in the emptied queue and get another round with a newer
        // snapshot.
        batch.swap(save_waiters_);
        bool ok = true;
        co_await _lock_project();
        try {
            if (!server.world_manager || !server.world_manager->map()) {
                throw std::runtime_error("no live map to save");
            }
            // Terrain and sidecar are captured back to back without a suspension, so both describe
            // the same moment even though they are written later.
            const auto bytes = server.world_manager->map()->generate_vxl();
            std::string vxl(bytes.begin(), bytes.end());
            std::string sidecar = project_->sidecar_text();
            dirty_ = false;
            const fs::path vxl_path = vxl_path_, sidecar_path = sidecar_path_;
            auto write = run_off_loop<bool>(
                files_, server.executor,
                [vxl_path, sidecar_path, vxl = std::move(vxl), sidecar = std::move(sidecar)] {
                    atomic_write(vxl_path, vxl);
                    atomic_write(sidecar_path, sidecar);
                    return true;
                });
            co_await std::move(write);
        } catch (const std::exception& error) {
            ok = false;
            // Restores the mark cleared above, so the metadata is at least retried by a
            // checkpoint. The terrain waits for the next save request or deactivate.
            dirty_ = true;
            log().exception(error, "UGC save request failed");
        }
        // Released before the replies go out, so a waiting checkpoint is not held up by them.
        _unlock_project();
        const auto bytes = announcements::build_localised_overlay(
            ok ? SAVE_SUCCESS_STRING : SAVE_ERROR_STRING, {}, false, true);
        for (const Connection* waiter : batch) {
            for (const auto& connection : server.connections.snapshot()) {
                // Waiters are raw pointers that may have gone stale during the write. They are
                // only compared with live connections, and the send uses the live entry, so a
                // client that left is skipped.
                if (connection.get() != waiter) continue;
                try {
                    connection->send(bytes, true);
                } catch (const std::exception& error) {
                    // One failed reply is logged and the loop goes on, so the other waiters still
                    // hear the result.
                    log().debug("UGC save ack send failed: %s", error.what());
                }
            }
        }
    }
}

asio::awaitable<void> UGCMode::_preview_task(packets::Bytes data) {
    const fs::path path = preview_path_;
    try {
        // Takes no project lock, because it writes a different file from the checkpoint and save
        // tasks. The bytes are moved into the job, which then owns them for the length of the
        // write.
        auto write = run_off_loop<bool>(files_, server.executor, [path, data = std::move(data)] {
            atomic_write(path,
                         std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
            return true;
        });
        co_await std::move(write);
        // Set only after the file is written, so a failed upload does not make the project refer
        // to a preview that was not stored. dirty_ then has the flags saved by the next
        // checkpoint.
        project_->use_overhead_image = true;
        project_->modified_since_publish = true;
        dirty_ = true;
    } catch (const std::exception& error) {
        log().exception(error, "UGC preview checkpoint failed");
    }
}

}  // namespace kelvarn::ugc
