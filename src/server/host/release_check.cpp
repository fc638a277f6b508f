#include "server/host/release_check.h"

#include <Recast.h>
#include <enet/enet.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "server/base/clock.h"
#include "server/base/server_config.h"
#include "server/bots/runtime/profile_factory.h"
#include "server/bots/runtime/snapshot_transfer.h"
#include "server/bots/runtime/worker_process.h"
#include "server/data/weapons.h"
#include "server/host/config_file.h"
#include "server/host/config_loader.h"
#include "server/online/steam_runtime.h"
#include "shared/packets/byte_codec.h"
#include "shared/packets/server_packets.h"
#include "shared/text.h"
#include "vrnlib/kv6.h"
#include "vrnlib/vxl.h"
#include "vrnlib/world.h"

namespace kelvarn {
namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<std::uint8_t>;

[[noreturn]] void broken(const std::string& what) {
    throw std::runtime_error(what);
}

void expect(bool condition, const char* what) {
    if (!condition) broken(what);
}

void append_u16(Bytes& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value & 0xFF));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void append_u32(Bytes& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) {
        out.push_back(static_cast<std::uint8_t>((value >> shift) & 0xFF));
    }
}

// A one-column map file: one coloured cell at PROBE_Z over solid ground down to the waterbed.
// It decodes into the centre column of the world.
constexpr int PROBE_Z = 100;
constexpr int PROBE_COLUMN = (vrnlib::MAP_SIZE - 1) / 2;
constexpr std::uint32_t PROBE_COLOR = 0x80336699u;

Bytes probe_map_bytes() {
    Bytes file{2, PROBE_Z, PROBE_Z, 0};
    append_u32(file, PROBE_COLOR);
    file.insert(file.end(), {0, 239, 238, 239});
    return file;
}

void probe_enet() {
    const ENetVersion linked = enet_linked_version();
    if (ENET_VERSION_GET_MAJOR(linked) != ENET_VERSION_MAJOR ||
        ENET_VERSION_GET_MINOR(linked) != ENET_VERSION_MINOR) {
        broken("linked library version " + std::to_string(ENET_VERSION_GET_MAJOR(linked)) + "." +
               std::to_string(ENET_VERSION_GET_MINOR(linked)) + " differs from the build's");
    }
    if (enet_initialize() != 0) broken("initialisation failed");
    enet_deinitialize();
}

void probe_bytes() {
    packets::ByteWriter writer;
    writer.write_byte(0xAB);
    writer.write_short(-2);
    writer.write_uint(0xDEADBEEFu);
    writer.write_float(1.5f);
    writer.write_string("kelvarn");
    const Bytes data = writer.take();
    packets::ByteReader reader(data);
    expect(reader.read_byte() == 0xAB && reader.read_short() == -2 &&
               reader.read_uint() == 0xDEADBEEFu && reader.read_float() == 1.5f &&
               reader.read_string() == "kelvarn" && reader.remaining() == 0,
           "byte codec round trip changed the values");
}

void probe_vector_maths() {
    const auto line = vrnlib::cube_line(0, 0, 0, 2, -1, 1);
    expect(line.size() == 5 && line.front() == vrnlib::Cell{0, 0, 0} &&
               line.back() == vrnlib::Cell{2, -1, 1},
           "cube line has the wrong ends");
    for (std::size_t i = 1; i < line.size(); ++i) {
        const int step = std::abs(line[i].x - line[i - 1].x) + std::abs(line[i].y - line[i - 1].y) +
                         std::abs(line[i].z - line[i - 1].z);
        expect(step == 1, "cube line cells are not face-connected");
    }
}

void probe_packet() {
    packets::ChatMessage sent;
    sent.player_id = 7;
    sent.chat_type = packets::CHAT_TEAM;
    sent.value = "release check";
    const Bytes data = sent.generate();
    expect(!data.empty() && data.front() == packets::ChatMessage::id, "wrong packet id");
    packets::ByteReader reader(std::span<const std::uint8_t>(data).subspan(1));
    const auto got = packets::read_packet<packets::ChatMessage>(reader);
    expect(got.player_id == sent.player_id && got.chat_type == sent.chat_type &&
               got.value == sent.value,
           "packet round trip changed the fields");
}

void probe_vxl() {
    const auto map = vrnlib::VXL::from_bytes(probe_map_bytes());
    expect(!map.get_solid(PROBE_COLUMN, PROBE_COLUMN, PROBE_Z - 1) &&
               map.get_solid(PROBE_COLUMN, PROBE_COLUMN, PROBE_Z) &&
               map.get_color(PROBE_COLUMN, PROBE_COLUMN, PROBE_Z) == PROBE_COLOR &&
               map.get_solid(PROBE_COLUMN, PROBE_COLUMN, vrnlib::WATERBED_Z),
           "decoded map differs from its file");
}

void probe_kv6() {
    Bytes model{'K', 'v', 'x', 'l'};
    for (int i = 0; i < 3; ++i) append_u32(model, 1);  // 1 x 1 x 1
    for (int i = 0; i < 3; ++i) append_u32(model, 0);  // pivot 0.0f
    append_u32(model, 1);
    model.insert(model.end(), {0x30, 0x20, 0x10, 0});  // blue, green, red, unused
    append_u16(model, 0);
    model.insert(model.end(), {0x3F, 0});
    append_u32(model, 1);  // voxels of the x slice
    append_u16(model, 1);  // voxels of the column
    const auto kv6 = vrnlib::KV6::from_bytes(model);
    const auto& points = kv6.get_points();
    expect(points.size() == 1 && points.front() == vrnlib::Kv6Point{0, 0, 0, 0x10, 0x20, 0x30},
           "decoded model differs from its file");
}

void probe_world() {
    auto world = std::make_shared<vrnlib::World>(
        std::make_shared<vrnlib::VXL>(vrnlib::VXL::from_bytes(probe_map_bytes())));
    const double centre = PROBE_COLUMN + 0.5;
    const auto hit = world->hitscan_accurate({centre, centre, PROBE_Z - 10.5}, {0, 0, 1}, 64);
    expect(hit && hit->block == vrnlib::Cell{PROBE_COLUMN, PROBE_COLUMN, PROBE_Z},
           "hitscan missed the ground");
    vrnlib::PlayerMover mover(world);
    mover.set_position(centre, centre, PROBE_Z - 3.0);
    (void)mover.update(1.0 / 60.0, {});
    const auto at = mover.position();
    expect(std::isfinite(at.x) && std::isfinite(at.y) && std::isfinite(at.z),
           "movement step left the body nowhere");
}

void probe_recast() {
    rcContext context(false);
    rcHeightfield* field = rcAllocHeightfield();
    if (field == nullptr) broken("heightfield allocation failed");
    const float low[3] = {0.0f, 0.0f, 0.0f};
    const float high[3] = {4.0f, 4.0f, 4.0f};
    const bool created = rcCreateHeightfield(&context, *field, 4, 4, low, high, 1.0f, 0.5f);
    rcFreeHeightField(field);
    expect(created, "heightfield creation failed");
}

// Which entries of a folder a check lists: only regular files, or every entry that is not a
// folder (a FIFO or a device under a model's name is then read, and refused, as the model).
enum class Listed { regular_files, non_folders };

// The entries directly in `folder` whose names end with `suffix`, sorted by name; an absent or
// unreadable folder has none.
std::vector<fs::path> files_ending_in(const fs::path& folder, std::string_view suffix,
                                      Listed listed = Listed::regular_files) {
    std::vector<fs::path> found;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        const bool kind = listed == Listed::regular_files ? it->is_regular_file(type_ec)
                                                          : !it->is_directory(type_ec);
        if (kind && it->path().filename().string().ends_with(suffix)) {
            found.push_back(it->path());
        }
    }
    std::sort(found.begin(), found.end());
    return found;
}

fs::path default_map_file(const ServerConfig& config) {
    std::string name = config.default_map;
    if (!text::to_lower(name).ends_with(".vxl")) name += ".vxl";
    return fs::path(config.maps_path) / name;
}

// One check under the guard: its answer is an OK item; a failure of an expected kind (a
// missing or unreadable file, a broken component, an invalid value) a FAIL item with the
// failure's message.
template <class Check>
bool attempt(CheckReport& report, const std::string& name, Check&& check) {
    try {
        report.items.push_back(CheckItem{name, true, check()});
    } catch (const std::runtime_error& error) {
        report.items.push_back(CheckItem{name, false, error.what()});
    }
    return report.items.back().ok;
}

std::string check_config_file(const fs::path& file) {
    std::error_code ec;
    if (!fs::exists(file, ec)) broken("missing " + file.string());
    // A TOML document's root is always a table, so reading and parsing is the whole check.
    (void)parse_config_file(file, file.string() + ": ");
    return file.string();
}

std::string check_maps(const ServerConfig& config) {
    const auto maps = files_ending_in(config.maps_path, ".vxl");
    if (maps.empty()) broken("no VXL maps in " + config.maps_path);
    const fs::path map = default_map_file(config);
    std::error_code ec;
    if (!fs::is_regular_file(map, ec)) broken("default map is missing: " + map.string());
    return std::to_string(maps.size()) + " VXL files; default=" + map.filename().string();
}

std::string check_native_components() {
    for (const char* name : NATIVE_COMPONENTS) probe_native_component(name);
    return std::to_string(std::size(NATIVE_COMPONENTS)) + " modules";
}

// The same lookups the Steam master service makes at start, by file headers only.
std::string check_steam(const SteamMasterConfig& steam) {
    if (!steam.enabled) return "disabled";
    const SteamRuntimeInspection runtime = inspect_runtime(resolve_runtime_dir(steam));
    const fs::path helper = resolve_helper_path(steam);
    std::error_code ec;
    if (!fs::is_regular_file(helper, ec)) broken("missing Steam bridge " + helper.string());
    const auto client = resolve_steamclient_dir(steam, runtime.runtime_dir);
    return "x86 API + bridge; client=" + (client ? client->string() : std::string("desktop Steam"));
}

std::string check_prefabs(const ServerConfig& config) {
    const auto models = files_ending_in(config.prefabs_path, ".kv6", Listed::non_folders);
    if (models.empty()) broken("no KV6 prefabs in " + config.prefabs_path);
    std::vector<std::string> unreadable;
    for (const auto& model : models) {
        try {
            (void)vrnlib::KV6::from_file(model);
        } catch (const std::runtime_error&) {
            unreadable.push_back(model.filename().string());
        }
    }
    if (!unreadable.empty()) broken("unreadable KV6 prefabs: " + text::join(unreadable, ", "));
    return std::to_string(models.size()) + " KV6 files";
}

Bytes read_default_map(const fs::path& map) {
    std::error_code ec;
    if (!fs::is_regular_file(map, ec)) broken("default map is missing: " + map.string());
    const auto size = fs::file_size(map, ec);
    if (ec) broken("cannot read default map " + map.string() + ": " + ec.message());
    if (size == 0) broken("default map is empty: " + map.string());
    if (size > vrnlib::MAX_VXL_FILE_BYTES) broken("default map is too large: " + map.string());
    std::ifstream in(map, std::ios::binary);
    Bytes bytes(static_cast<std::size_t>(size));
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!in || in.gcount() != static_cast<std::streamsize>(bytes.size())) {
        broken("cannot read default map " + map.string());
    }
    return bytes;
}

// Two bots ten cells apart on opposite teams, as the worker sees them.
std::vector<bots::PlayerSnapshot> check_players() {
    std::vector<bots::PlayerSnapshot> players(2);
    for (int i = 0; i < 2; ++i) {
        bots::PlayerSnapshot& p = players[static_cast<std::size_t>(i)];
        p.player_id = i + 1;
        p.generation = 1;
        p.team = i == 0 ? 2 : 3;
        p.alive = p.spawned = true;
        p.position = p.eye = {i == 0 ? 0.0 : 10.0, 0.0, 0.0};
        p.orientation = {i == 0 ? 1.0 : -1.0, 0.0, 0.0};
        p.health = 100;
        p.tool = weapons::DEFAULT_WEAPON_TOOL;
        p.blocks = 50;
        p.ammo_clip = 10;
        p.ammo_reserve = 50;
        p.is_bot = i == 0;
    }
    return players;
}

std::string seconds_text(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", seconds);
    return text;
}

// The bot worker round trip through a worker child: a cold start on the full default map, then
// an intent on an empty map, so a heartbeat alone cannot pass for a decision.
std::string check_worker_spawn(const fs::path& default_map, double cold_timeout = 30.0,
                               double intent_timeout = 10.0) {
    const Bytes bytes = read_default_map(default_map);
    const std::string file = default_map.filename().string();
    const bots::BotProfile profile = bots::ProfileFactory(11).create("normal");
    auto frame = [&](std::int64_t id) {
        auto out = std::make_shared<bots::PerceptionFrame>();
        out->frame_id = out->map_epoch = id;
        out->mode_epoch = 1;
        out->observer_id = 1;
        out->observer_generation = 1;
        out->created_at = monotonic_seconds();
        out->mode_id = "tdm";
        out->players = check_players();
        out->profile = profile;
        return out;
    };
    auto snapshot = [&](std::int64_t epoch, std::string name, const Bytes* raw) {
        bots::MapSnapshot out;
        out.map_epoch = epoch;
        out.mode_id = "tdm";
        out.map_name = std::move(name);
        if (raw) out.raw_vxl = std::make_shared<const std::string>(raw->begin(), raw->end());
        return out;
    };
    bots::WorkerLaunch launch;
    launch.name = "KelvarnReleaseCheck";
    launch.seed = 11;
    launch.input_capacity = launch.output_capacity = 8;
    bots::WorkerProcess child = bots::WorkerProcess::start(launch);
    struct Cleanup {
        bots::WorkerProcess& child;
        ~Cleanup() {
            if (child.alive()) {
                child.terminate();
                (void)child.wait(2.0);
            }
            child.close_queues();
        }
    } cleanup{child};
    auto send = [&](const bots::WorkerRecord& record, const std::string& phase) {
        if (!child.input.put(record, 2.0)) broken("AI child input queue blocked during " + phase);
    };
    auto send_snapshot = [&](const bots::MapSnapshot& map, std::int64_t transfer_id) {
        const std::string phase = "snapshot transfer " + std::to_string(transfer_id);
        for (const bots::WorkerInput& message :
             bots::encode_map_snapshot(map, transfer_id).messages())
            send(bots::to_record(message), phase);
    };
    // Reads the output until `done` holds or `limit` seconds have passed.
    auto read = [&](double limit, const std::function<bool(const bots::WorkerRecord&)>& done) {
        const double until = monotonic_seconds() + limit;
        for (;;) {
            const double remaining = until - monotonic_seconds();
            if (remaining <= 0.0) return false;
            child.input.pump();
            const auto record = child.output.take(std::max(0.01, remaining), &child.input);
            if (!record) return false;
            if (done(*record)) return true;
        }
    };
    auto heartbeat_for = [](const bots::WorkerRecord& record, std::int64_t epoch) {
        const auto* beat = std::get_if<bots::Shared<bots::WorkerHeartbeat>>(&record);
        return beat && (*beat)->map_epoch == epoch && (*beat)->processed_frame_id >= epoch &&
                       (*beat)->snapshot_transfer_id == epoch
                   ? *beat
                   : nullptr;
    };

    send_snapshot(snapshot(1, default_map.stem().string(), &bytes), 1);
    send(frame(1), "full-map frame");
    std::int64_t batch = -1;
    bool rejected = false;
    if (!read(cold_timeout,
              [&](const bots::WorkerRecord& record) {
                  const auto beat = heartbeat_for(record, 1);
                  if (beat) batch = beat->batch_id;
                  // The transfer arrived but the world holds no map of its epoch: it never will.
                  const auto* any = std::get_if<bots::Shared<bots::WorkerHeartbeat>>(&record);
                  rejected =
                      !beat && any && (*any)->snapshot_transfer_id >= 1 && (*any)->map_epoch != 1;
                  return beat != nullptr || rejected;
              }) ||
        rejected) {
        if (rejected) broken("AI child rejected the full map " + file);
        broken("AI child returned no full-map frame heartbeat for " + file + " within " +
               seconds_text(cold_timeout) + "s");
    }

    send_snapshot(snapshot(2, "release-check-intent", nullptr), 2);
    send(frame(2), "intent-phase frame");
    bool heartbeat = false;
    bots::Shared<bots::BotIntent> intent;
    (void)read(intent_timeout, [&](const bots::WorkerRecord& record) {
        if (heartbeat_for(record, 2)) heartbeat = true;
        if (const auto* got = std::get_if<bots::Shared<bots::BotIntent>>(&record))
            if ((*got)->frame_id == 2) intent = *got;
        return heartbeat && intent;
    });
    if (!heartbeat || !intent) {
        std::vector<std::string> missing;
        if (!heartbeat) missing.emplace_back("intent-phase heartbeat");
        if (!intent) missing.emplace_back("bot intent");
        broken("AI child returned no " + text::join(missing, " or ") +
               " during separate intent phase within " + seconds_text(intent_timeout) + "s");
    }
    send(std::make_shared<const bots::WorkerShutdown>(), "shutdown");
    child.input.drain(2.0);
    const std::optional<int> status = child.wait(10.0);
    if (!status) broken("AI child did not exit within 10.0s");
    if (*status != 0) broken("child exited with status " + std::to_string(*status));
    return "AI child processed full map " + file + " (heartbeat batch=" + std::to_string(batch) +
           "); SimpleBotBrain intent frame=" + std::to_string(intent->frame_id) +
           " role=" + (intent->debug_role.empty() ? "-" : intent->debug_role) + "; exited " +
           std::to_string(*status);
}

}  // namespace

std::string CheckItem::line() const {
    return std::string(ok ? "OK" : "FAIL") + " " + name + ": " + detail;
}

bool CheckReport::ok() const {
    return !items.empty() &&
           std::all_of(items.begin(), items.end(), [](const CheckItem& item) { return item.ok; });
}

std::vector<std::string> CheckReport::lines() const {
    std::vector<std::string> out;
    out.reserve(items.size());
    for (const auto& item : items) out.push_back(item.line());
    return out;
}

void probe_native_component(const std::string& name) {
    static const std::array<std::pair<std::string_view, void (*)()>, 8> PROBES{{
        {"enet", probe_enet},
        {"bytes", probe_bytes},
        {"glm", probe_vector_maths},
        {"packet", probe_packet},
        {"vxl", probe_vxl},
        {"kv6", probe_kv6},
        {"world", probe_world},
        {"recast", probe_recast},
    }};
    const auto found = std::find_if(PROBES.begin(), PROBES.end(),
                                    [&](const auto& probe) { return probe.first == name; });
    if (found == PROBES.end()) broken("unknown native component " + name);
    try {
        found->second();
    } catch (const std::exception& error) {
        broken("native component " + name + " failed: " + error.what());
    }
}

CheckReport run_release_check(const RuntimePaths& paths) {
    CheckReport report;
    attempt(report, "version", [&] { return read_version(paths.root); });
    if (!attempt(report, "config.toml", [&] { return check_config_file(paths.config); })) {
        return report;
    }

    ServerConfig config = load_config(paths.config);
    apply_runtime_paths(config, paths);
    const fs::path default_map = default_map_file(config);

    attempt(report, "maps", [&] { return check_maps(config); });
    if (!attempt(report, "native imports", [] { return check_native_components(); })) {
        return report;
    }
    attempt(report, "Steam discovery", [&] { return check_steam(config.steam); });
    attempt(report, "prefabs", [&] { return check_prefabs(config); });
    attempt(report, "worker spawn", [&] { return check_worker_spawn(default_map); });
    return report;
}

}  // namespace kelvarn
