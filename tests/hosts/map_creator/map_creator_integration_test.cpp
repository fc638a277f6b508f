// KelvarnMapCreator as an operator runs it: a copy of the program in its own application root,
// a synthetic retail folder beside it, real clients on loopback.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "hosts/map_creator/ugc_assets.h"
#include "hosts/map_creator/ugc_project.h"
#include "server/handlers/client_rates.h"
#include "server/host/config_loader.h"
#include "shared/packets/action_packets.h"
#include "shared/packets/admission_packets.h"
#include "shared/packets/client_packets.h"
#include "shared/packets/entity_packets.h"
#include "shared/packets/fog_packets.h"
#include "shared/packets/join_packets.h"
#include "shared/packets/server_packets.h"
#include "shared/packets/state_packets.h"
#include "shared/packets/terrain_packets.h"
#include "shared/packets/ugc_packets.h"
#include "shared/retail_constants.h"
#include "shared/retail_enums.h"
#include "shared/retail_prefab_catalogue.h"
#include "support/build_paths.h"
#include "support/child_process.h"
#include "support/http_server.h"
#include "support/install_program.h"
#include "support/kv6_fixture.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/test_client.h"
#include "support/unreadable_file.h"
#include "support/vxl_writer.h"
#include "vrnlib/vxl.h"

namespace kelvarn {
namespace {
namespace fs = std::filesystem;
using std::chrono::milliseconds;
using test::decode;
using test::ServerPacket;

constexpr std::chrono::seconds START_WAIT{60};
constexpr int GROUND_Z = 200;

void write_text(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

std::string slurp(const fs::path& path) {
    return fs::exists(path) ? test::read_file(path) : std::string();
}

std::vector<std::uint8_t> inflate_all(const std::vector<std::uint8_t>& data) {
    std::vector<std::uint8_t> out(64 * 1024 * 1024);
    uLongf size = static_cast<uLongf>(out.size());
    if (uncompress(out.data(), &size, data.data(), static_cast<uLong>(data.size())) != Z_OK) {
        return {};
    }
    out.resize(size);
    return out;
}

int index_of(const std::vector<ServerPacket>& packets, int id) {
    for (std::size_t i = 0; i < packets.size(); ++i) {
        if (packets[i].id() == id) return static_cast<int>(i);
    }
    return -1;
}

// Flat ground at GROUND_Z with one hole at the corner.
void flat_ground(test::VxlWriter& writer) {
    writer.heightmap([](int, int) { return GROUND_Z; }, 0xFF447733u);
    writer.remove(0, 0, GROUND_Z);
}

// The first `count` prefabs of the grassland palette, in the catalogue's order.
std::vector<std::string> grassland_prefabs(int count) {
    std::vector<std::string> names;
    const auto& catalogue = retail::retail_prefab_catalogue().at("PREFABS_NAMES_WITH_TAGS");
    for (const auto& [name, tags] : catalogue.entries()) {
        if (std::ssize(names) >= count) break;
        bool grassland = false;
        for (const auto& tag : tags.items()) grassland |= tag.as_int() == 2;
        if (grassland) names.push_back(name.as_text());
    }
    return names;
}

// Writes a retail folder: the grassland baseplate as a real map shaped by `shape`, the other
// eight as stand-ins, and `prefab_count` installed models of the grassland palette.
void write_retail_root(const fs::path& root, int prefab_count,
                       const std::function<void(test::VxlWriter&)>& shape = flat_ground) {
    const fs::path maps = root / "ugc" / "maps";
    fs::create_directories(maps);
    fs::create_directories(root / "ugc" / "kv6");
    for (const auto& terrain : ugc::TERRAINS) {
        const std::string stem(terrain.stem);
        if (terrain.key == "grassland") {
            test::VxlWriter writer(512, 240);
            shape(writer);
            // Lower-case on disk: names are matched without regard to case.
            writer.write(maps / "grasslandbaseplate.VXL");
            write_text(maps / "GRASSLANDBASEPLATE.txt",
                       "skybox_name = 'User_Grassland.txt'\n"
                       "ground_colors = [(10, 20, 30, 255), (40, 50, 60, 255)]\n");
        } else {
            write_text(maps / (stem + ".vxl"), "stand-in");
            write_text(maps / (stem + ".txt"), "skybox_name = 'x.txt'\n");
        }
    }
    for (const std::string& name : grassland_prefabs(prefab_count))
        test::write_kv6(root / "ugc" / "kv6" / (name + ".kv6"), test::kv6_box(1, 1, 1));
}

class MapCreatorProgram : public ::testing::Test {
  protected:
    void SetUp() override {
        test::install_program(kelvarn::test::map_creator_binary(), root / "KelvarnMapCreator");
        root.write("VERSION", "1.4.0\n");
        fs::create_directory(work / "cwd");
    }

    test::ProcessResult run(const std::vector<std::string>& args) {
        return test::run_process(root / "KelvarnMapCreator", args, work / "cwd", {}, 120);
    }

    std::unique_ptr<test::ChildProcess> launch(std::vector<std::string> extra,
                                               const std::map<std::string, std::string>& env = {}) {
        std::vector<std::string> args{"--control-stdin", "--port", std::to_string(port),
                                      "--retail-root", retail.path().string()};
        args.insert(args.end(), extra.begin(), extra.end());
        return std::make_unique<test::ChildProcess>(root / "KelvarnMapCreator", args, work / "cwd",
                                                    work.path(), env);
    }

    std::string log() const { return slurp(root / "logs" / "server.log"); }
    bool wait_started() {
        return test::eventually(
            [&] { return log().find("Server started: Map Creator - ") != std::string::npos; },
            START_WAIT);
    }
    // The second start of the program in this root, after a first one stopped.
    bool wait_started_again() {
        return test::eventually(
            [&] {
                const std::string text = log();
                const auto first = text.find("Server started: Map Creator - ");
                return first != std::string::npos &&
                       text.find("Server started: Map Creator - ", first + 1) != std::string::npos;
            },
            START_WAIT);
    }

    test::TempDir root;
    test::TempDir work;
    test::TempDir retail;
    int port = test::free_udp_port();
};

// --- command line --------------------------------------------------------------------------

TEST_F(MapCreatorProgram, CommandLineExitStatuses) {
    const auto version = run({"--version"});
    EXPECT_EQ(version.status, 0) << version.err;
    EXPECT_EQ(version.out, "Kelvarn Map Creator 1.4.0\n");

    const auto both = run({"--output-dir", "a", "--publish-root", "b/hosted_ugc"});
    EXPECT_EQ(both.status, 2) << both.err;

    const auto fleet = run({"--fleet", "x.toml"});
    EXPECT_EQ(fleet.status, 2);

    const auto missing = run({"--retail-root", (work / "nowhere").string()});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("Map Creator startup failed: could not locate retail UGC assets; "
                               "checked: " +
                               (work / "nowhere").string()),
              std::string::npos)
        << missing.err;
}

// A config.toml or --config file that cannot be read is named as the cause at once.
TEST_F(MapCreatorProgram, AnUnreadableConfigurationIsNamedAtOnce) {
    for (const auto kind : test::EVERY_UNREADABLE) {
        const char* name = test::unreadable_name(kind);
        const fs::path given = work / "given.toml";
        const std::string reason = test::make_unreadable(given, kind, MAX_CONFIG_FILE_BYTES);
        const auto selected = test::run_process(root / "KelvarnMapCreator",
                                                {"--config", given.string()}, work / "cwd", {}, 30);
        EXPECT_EQ(selected.status, 1) << name;
        EXPECT_EQ(selected.err, "Map Creator startup failed: cannot parse configuration file " +
                                    fs::weakly_canonical(given).string() + ": " + reason + "\n")
            << name;

        const fs::path config = root / "config.toml";
        test::make_unreadable(config, kind, MAX_CONFIG_FILE_BYTES);
        const auto started =
            test::run_process(root / "KelvarnMapCreator", {}, work / "cwd", {}, 30);
        EXPECT_EQ(started.status, 1) << name;
        EXPECT_EQ(started.err,
                  "Map Creator startup failed: cannot read Map Creator defaults from " +
                      config.string() + ": " + reason + "\n")
            << name;
    }
}

TEST_F(MapCreatorProgram, ARetailRootWithoutPaletteModelsFailsAfterCreatingTheProject) {
    write_retail_root(retail.path(), 0);
    const auto result = run({"--retail-root", retail.path().string(), "--project", "Castle"});
    EXPECT_EQ(result.status, 1) << result.out << result.err;
    EXPECT_NE(result.err.find("Map Creator startup failed: no retail UGC prefabs match "
                              "GrasslandBaseplate in " +
                              (retail / "ugc" / "kv6").string()),
              std::string::npos)
        << result.err;
    // The triplet was made before the runtime lock refused.
    EXPECT_TRUE(fs::exists(root / "ugc-projects" / "Castle.ugc"));
}

TEST_F(MapCreatorProgram, CheckWantsTheWholeCatalogueAndStartsItsOwnWorkerChild) {
    write_retail_root(retail.path(), 3);
    root.write("config.toml", "");
    test::VxlWriter map(512, 240);
    flat_ground(map);
    fs::create_directories(root / "maps");
    map.write(root / "maps" / "DarudOduvov.vxl");
    const auto result = run({"--check", "--retail-root", retail.path().string()});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("FAIL UGC retail assets: retail UGC prefab catalog is incomplete (3; "
                              "expected 400+)"),
              std::string::npos)
        << result.err;
    // The release check's worker item runs this program again as a bot worker child.
    EXPECT_NE(result.err.find("OK worker spawn: AI child processed full map DarudOduvov.vxl"),
              std::string::npos)
        << result.err;

    fs::remove_all(retail.path() / "ugc");
    const auto missing = run({"--check", "--retail-root", retail.path().string()});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("FAIL UGC retail assets: could not locate retail UGC assets; "
                               "checked: " +
                               retail.path().string()),
              std::string::npos)
        << missing.err;
}

// --- a live editing session ----------------------------------------------------------------

struct Editor {
    test::TestClient client;
    int id = -1;
    std::array<float, 3> position{};
    std::vector<ServerPacket> handshake;
};

// Joins as the retail editor does: ticket, the source-map stream, validation, then the
// builder team; the first ClientData reveals the world.
// `shown` is the name the server gives the player, when it is not `name` (a join code).
void join(Editor& editor, int port, const std::string& name, const std::string& shown = {}) {
    ASSERT_TRUE(editor.client.connect(static_cast<std::uint16_t>(port)));
    const std::vector<std::uint8_t> ticket = {0x11, 0x22, 0x33};
    editor.client.send_ticket(ticket);
    ASSERT_NE(editor.client.wait_for_packet(packets::MapDataEnd::id, test::MAP_TRANSFER_TIMEOUT),
              nullptr);
    editor.client.send_packet(packets::MapDataValidation{});
    ASSERT_NE(editor.client.wait_for_packet(packets::SkyboxData::id, test::MAP_TRANSFER_TIMEOUT),
              nullptr);
    packets::NewPlayerConnection request;
    request.team = 2;
    request.class_id = retail::CLASS_UGCBUILDER;
    request.name = name;
    editor.client.send_packet(request);
    ASSERT_TRUE(editor.client.wait_until(
        [&] {
            for (const auto& packet : editor.client.packets()) {
                if (packet.id() != packets::CreatePlayer::id) continue;
                const auto create = decode<packets::CreatePlayer>(packet);
                if (create.name != (shown.empty() ? name : shown)) continue;
                editor.id = create.player_id;
                editor.position = {create.x, create.y, create.z};
                return true;
            }
            return false;
        },
        milliseconds(15000)));
    editor.handshake = editor.client.take_packets();
    packets::ClientData data;
    data.player_id = editor.id;
    data.tool_id = retail::UGC_TOOL;
    data.o_x = 1.0f;
    editor.client.send_packet(data);
    ASSERT_NE(editor.client.wait_for_packet(packets::InitialUGCBatch::id, milliseconds(15000)),
              nullptr);
}

// The first joiner, Alice, owns the editor; Bob then joins as a guest.
void join_owner_and_guest(Editor& owner, Editor& guest, int port) {
    join(owner, port, "Alice");
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    join(guest, port, "Bob");
}

void place(Editor& editor, int x, int y, int z, int item) {
    packets::PlaceUGC packet;
    packet.x = x;
    packet.y = y;
    packet.z = z;
    packet.ugc_item_id = item;
    packet.placing = 1;
    editor.client.send_packet(packet);
}

// The PlaceUGC echoes `client` has received so far.
std::vector<packets::PlaceUGC> echoes(Editor& editor) {
    std::vector<packets::PlaceUGC> out;
    for (const auto& packet : editor.client.packets()) {
        if (packet.id() == packets::PlaceUGC::id) {
            packets::ByteReader reader(std::span<const std::uint8_t>(packet.body).subspan(1));
            packets::PlaceUGC echo;
            echo.read(reader);
            out.push_back(echo);
        }
    }
    return out;
}

// Every packet of type P `editor` has received so far.
template <class P>
std::vector<P> all_of(Editor& editor) {
    std::vector<P> out;
    for (const auto& packet : editor.client.packets()) {
        if (packet.id() == P::id) out.push_back(decode<P>(packet));
    }
    return out;
}

// Services every editor until `done` holds or `timeout` passes, so that none of them times out
// while the test waits for another.
bool serviced_until(std::initializer_list<Editor*> editors, const std::function<bool()>& done,
                    milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        for (Editor* editor : editors) editor->client.pump(milliseconds(10));
    }
    return true;
}

// Waits for the owner's save acknowledgement `string_id`, servicing `other` too.
bool save_acknowledged(Editor& owner, Editor& other, const std::string& string_id) {
    return serviced_until(
        {&owner, &other},
        [&] {
            for (const auto& packet : owner.client.packets()) {
                if (packet.id() == packets::LocalisedMessage::id &&
                    decode<packets::LocalisedMessage>(packet).string_id == string_id) {
                    return true;
                }
            }
            return false;
        },
        milliseconds(20000));
}

// Asks for the editor-object replay and waits for it, servicing `other` too: everything the
// editor sent before has been handled once it arrives.
void answered_replay(Editor& editor, Editor& other) {
    const std::size_t before = all_of<packets::InitialUGCBatch>(editor).size();
    editor.client.send_packet(packets::RequestUGCEntities{});
    ASSERT_TRUE(serviced_until(
        {&editor, &other}, [&] { return all_of<packets::InitialUGCBatch>(editor).size() > before; },
        milliseconds(10000)));
}

TEST_F(MapCreatorProgram, EditSaveAndReopen) {
    write_retail_root(retail.path(), 5);
    auto child = launch({"--project", "Castle"});
    ASSERT_TRUE(wait_started()) << log() << child->err();
    const fs::path projects = root / "ugc-projects";
    const fs::path sidecar = projects / "Castle.ugc";
    for (const char* ext : {".vxl", ".txt", ".ugc"}) {
        EXPECT_TRUE(fs::exists(projects / (std::string("Castle") + ext))) << ext;
    }
    const std::string out = child->out();
    EXPECT_NE(out.find("Project sidecar: " + sidecar.string() + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Editable VXL:    " + (projects / "Castle.vxl").string()),
              std::string::npos);
    EXPECT_NE(out.find("Map metadata:   " + (projects / "Castle.txt").string()), std::string::npos);
    EXPECT_NE(out.find("Reopen command: KelvarnMapCreator --project \"" + sidecar.string() + "\""),
              std::string::npos);

    Editor owner, guest;
    join(owner, port, "Alice");
    ASSERT_FALSE(HasFatalFailure()) << log();

    // The source map came before the validation, as one zlib stream of the project VXL; then
    // StateData, the builder-team redirect and the sky.
    const auto& hs = owner.handshake;
    const int start = index_of(hs, packets::MapDataStart::id);
    const int end = index_of(hs, packets::MapDataEnd::id);
    const int state = index_of(hs, packets::StateData::id);
    const int force = index_of(hs, packets::ForceTeamJoin::id);
    ASSERT_GE(start, 0);
    EXPECT_LT(index_of(hs, packets::InitialInfo::id), start);
    EXPECT_LT(start, end);
    EXPECT_LT(end, index_of(hs, packets::MapSyncStart::id));
    EXPECT_LT(state, force);
    EXPECT_LT(force, index_of(hs, packets::SkyboxData::id));
    const auto redirect = decode<packets::ForceTeamJoin>(hs[static_cast<std::size_t>(force)]);
    EXPECT_EQ(redirect.team_id, 2);
    EXPECT_EQ(redirect.instant, 0);
    std::vector<std::uint8_t> stream;
    int last_percent = 0;
    for (int i = start + 1; i < end; ++i) {
        const auto chunk = decode<packets::MapDataChunk>(hs[static_cast<std::size_t>(i)]);
        EXPECT_GE(chunk.percent_complete, last_percent);
        last_percent = chunk.percent_complete;
        stream.insert(stream.end(), chunk.data.begin(), chunk.data.end());
    }
    EXPECT_EQ(last_percent, 100);
    const std::string vxl = test::read_file(projects / "Castle.vxl");
    EXPECT_EQ(inflate_all(stream), std::vector<std::uint8_t>(vxl.begin(), vxl.end()));
    const auto info = decode<packets::InitialInfo>(
        hs[static_cast<std::size_t>(index_of(hs, packets::InitialInfo::id))]);
    EXPECT_EQ(info.map_is_ugc, retail::MAP_IS_UGC_CLIENT);

    join(guest, port, "Bob");
    ASSERT_FALSE(HasFatalFailure()) << log();
    owner.client.take_packets();
    guest.client.take_packets();

    // A cell next to the owner, on the ground: the guest's placement is ignored, the owner's
    // is echoed to both.
    const int x = static_cast<int>(owner.position[0]);
    const int y = static_cast<int>(owner.position[1]);
    const int z = GROUND_Z - 1;
    place(guest, x, y, z, 7);
    place(owner, x, y, z, 4);
    ASSERT_TRUE(serviced_until(
        {&owner, &guest}, [&] { return !echoes(guest).empty() && !echoes(owner).empty(); },
        milliseconds(10000)));
    for (Editor* editor : {&owner, &guest}) {
        const auto got = echoes(*editor);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].ugc_item_id, 4);
        EXPECT_EQ(got[0].x, x);
        EXPECT_EQ(got[0].placing, 1);
    }

    // Placements the owner may not make: out of reach, floating over air or inside the ground.
    // The one made after them, and taken back, is the only echo.
    owner.client.take_packets();
    guest.client.take_packets();
    place(owner, x + 13, y, z, 0);
    place(owner, x, y + 1, z - 2, 0);
    place(owner, x, y + 1, z + 1, 0);
    place(owner, x, y + 1, z, 1);
    packets::PlaceUGC take_back;
    take_back.x = x;
    take_back.y = y + 1;
    take_back.z = z;
    take_back.ugc_item_id = 1;
    take_back.placing = 0;
    owner.client.send_packet(take_back);
    ASSERT_TRUE(serviced_until(
        {&owner, &guest}, [&] { return echoes(guest).size() >= 2; }, milliseconds(10000)));
    const auto made = echoes(guest);
    ASSERT_EQ(made.size(), 2u);
    EXPECT_EQ(made[0].ugc_item_id, 1);
    EXPECT_EQ(made[0].y, y + 1);
    EXPECT_EQ(made[0].placing, 1);
    EXPECT_EQ(made[1].ugc_item_id, 1);
    EXPECT_EQ(made[1].placing, 0);

    // Settings: the guest's are ignored (its replay request, answered after them, shows they
    // were handled); the owner's target mode reaches everybody, its sky and palette the others.
    owner.client.take_packets();
    guest.client.take_packets();
    packets::SetUGCEditMode guest_mode;
    guest_mode.mode = 1;  // dem
    guest.client.send_packet(guest_mode);
    packets::SkyboxData guest_sky;
    guest_sky.name = "GuestSky.txt";
    guest.client.send_packet(guest_sky);
    packets::SetGroundColors guest_colors;
    guest_colors.ground_colors = {{9, 9, 9, 255}};
    guest.client.send_packet(guest_colors);
    answered_replay(guest, owner);
    ASSERT_FALSE(HasFatalFailure());

    // A retail sky with a fog colour: choosing it also sends the fog to everybody.
    std::string sky;
    retail::RetailValue::Items fog;
    for (const auto& [name, colour] : retail::FOG_COLORS().entries()) {
        if (name.kind() == retail::RetailValue::Kind::Text && name.as_text().ends_with(".txt")) {
            sky = name.as_text();
            fog = colour.items();
            break;
        }
    }
    ASSERT_FALSE(sky.empty());
    const std::uint32_t fog_word =
        static_cast<std::uint32_t>((static_cast<std::int64_t>(fog[0].as_double()) & 0xFF) << 16 |
                                   (static_cast<std::int64_t>(fog[1].as_double()) & 0xFF) << 8 |
                                   (static_cast<std::int64_t>(fog[2].as_double()) & 0xFF));
    const std::vector<std::array<int, 4>> palette = {{1, 2, 3, 255}, {4, 5, 6, 255}};
    packets::SetUGCEditMode ctf;
    ctf.mode = 8;
    owner.client.send_packet(ctf);
    packets::SkyboxData owner_sky;
    owner_sky.name = sky;
    owner.client.send_packet(owner_sky);
    packets::SetGroundColors owner_colors;
    owner_colors.ground_colors = palette;
    owner.client.send_packet(owner_colors);
    answered_replay(owner, guest);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(serviced_until(
        {&owner, &guest}, [&] { return !all_of<packets::SetGroundColors>(guest).empty(); },
        milliseconds(10000)));

    for (Editor* editor : {&owner, &guest}) {
        const auto modes = all_of<packets::SetUGCEditMode>(*editor);
        ASSERT_EQ(modes.size(), 1u);
        EXPECT_EQ(modes[0].mode, 8);
        bool ctf_objectives = false;
        for (const auto& objectives : all_of<packets::UGCObjectives>(*editor)) {
            ctf_objectives |= objectives.mode == 8;
        }
        EXPECT_TRUE(ctf_objectives);
        const auto fogs = all_of<packets::FogColor>(*editor);
        ASSERT_EQ(fogs.size(), 1u);
        EXPECT_EQ(fogs[0].color, fog_word);
    }
    const auto skies = all_of<packets::SkyboxData>(guest);
    ASSERT_EQ(skies.size(), 1u);
    EXPECT_EQ(skies[0].name, sky);
    const auto colors = all_of<packets::SetGroundColors>(guest);
    ASSERT_EQ(colors.size(), 1u);
    EXPECT_EQ(colors[0].ground_colors, palette);
    EXPECT_TRUE(all_of<packets::SkyboxData>(owner).empty());
    EXPECT_TRUE(all_of<packets::SetGroundColors>(owner).empty());

    // A save whose map file cannot be written answers with the error and leaves the project
    // files as they were.
    packets::UGCMessage save;
    save.message_id = retail::UGC_CONVERT_TO_GAME;
    auto acknowledged = [&](const std::string& string_id) {
        return save_acknowledged(owner, guest, string_id);
    };
    const std::string vxl_before = test::read_file(projects / "Castle.vxl");
    fs::create_directory(projects / "Castle.vxl.tmp");  // the temporary file cannot be made
    owner.client.take_packets();
    owner.client.send_packet(save);
    ASSERT_TRUE(acknowledged("UGC_MAP_SAVE_ERROR")) << log();
    EXPECT_EQ(test::read_file(projects / "Castle.vxl"), vxl_before);
    EXPECT_NE(log().find("UGC save request failed"), std::string::npos);
    fs::remove(projects / "Castle.vxl.tmp");

    // A save: the objectives, then the acknowledgement; no temporary file stays behind.
    owner.client.take_packets();
    owner.client.send_packet(save);
    ASSERT_TRUE(acknowledged("UGC_MAP_SAVE_SUCCESSFULLY")) << log();
    EXPECT_GE(index_of(owner.client.packets(), packets::UGCObjectives::id), 0);
    for (const auto& entry : fs::directory_iterator(projects)) {
        EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
    }
    const auto saved = nlohmann::json::parse(test::read_file(sidecar));
    ASSERT_EQ(saved["ugc_entities"].size(), 1u);
    EXPECT_EQ(saved["ugc_entities"][0]["item"], "ugc_spawngreen_small");
    EXPECT_EQ(saved["ugc_entities"][0]["mode"], "tdm");  // authored before the switch
    EXPECT_EQ(saved["ugc_target_mode"], "ctf");
    EXPECT_EQ(saved["skybox_name"], sky);
    EXPECT_EQ(saved["ground_colors"], nlohmann::json(palette));

    owner.client.disconnect();
    guest.client.disconnect();
    child->write_stdin("shutdown\n");
    EXPECT_EQ(child->wait(std::chrono::seconds(60)), 0) << log();

    // Reopened from its sidecar, the project replays the saved object to a new editor.
    auto again = launch({"--project", sidecar.string()});
    ASSERT_TRUE(wait_started_again()) << log();
    Editor later;
    join(later, port, "Carol");
    ASSERT_FALSE(HasFatalFailure()) << log();
    const ServerPacket* batch = later.client.wait_for_packet(packets::InitialUGCBatch::id);
    ASSERT_NE(batch, nullptr);
    const auto items = decode<packets::InitialUGCBatch>(*batch).items;
    const auto reopened = decode<packets::InitialInfo>(later.handshake[static_cast<std::size_t>(
        index_of(later.handshake, packets::InitialInfo::id))]);
    EXPECT_EQ(reopened.ugc_mode, 8);
    EXPECT_EQ(reopened.ground_colors, palette);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].x, x);
    EXPECT_EQ(items[0].z, z);
    EXPECT_EQ(items[0].ugc_item_id, 4);
    later.client.disconnect();
    again->write_stdin("shutdown\n");
    EXPECT_EQ(again->wait(std::chrono::seconds(60)), 0);
}

// --- the voxel capacity ----------------------------------------------------------------------

constexpr int CAPACITY_GROUND_Z = 192;  // solid rows 192..239: every chunk of three layers

// Ground of 12.6 million solid cells in 3,072 chunks, and one cell on the ground in each of 127
// chunks of the layer above, far east of the builders' spawn: 3,199 chunks, one short of full.
void nearly_full(test::VxlWriter& writer) {
    writer.heightmap([](int, int) { return CAPACITY_GROUND_Z; }, 0xFF447733u);
    // One water column gives the map its bottom row, so the model keeps the ground's depth.
    writer.remove(0, 0, CAPACITY_GROUND_Z);
    int bumps = 0;
    for (int cx = 28; cx < 32; ++cx) {
        for (int cy = 0; cy < 32 && bumps < 127; ++cy, ++bumps) {
            writer.set(cx * 16 + 8, cy * 16 + 8, CAPACITY_GROUND_Z - 1, 0xFF445566u);
        }
    }
}

// One input frame under `label` in which `editor` holds the block tool.
void hold_block_tool_at(Editor& editor, std::int32_t label) {
    packets::ClientData frame;
    frame.loop_count = label;
    frame.player_id = editor.id;
    frame.tool_id = retail::BLOCK_TOOL;
    frame.o_x = 1.0f;
    editor.client.send_packet(frame);
}

bool built_at(Editor& watcher, int x, int y, int z, std::size_t times = 1) {
    std::size_t seen = 0;
    for (const auto& build : all_of<packets::BlockBuildColored>(watcher)) {
        seen += build.x == x && build.y == y && build.z == z;
    }
    return seen >= times;
}

TEST_F(MapCreatorProgram, PastTheCapacityLimitsBlockPacketsAreDroppedUntilACellIsDug) {
    write_retail_root(retail.path(), 5, nearly_full);
    auto child = launch({"--project", "Crowded"});
    ASSERT_TRUE(wait_started()) << log() << child->err();
    EXPECT_NE(log().find("UGC capacity: 12582992 solids, 3199 chunks (limits 2800000/3200)"),
              std::string::npos)
        << log();
    Editor owner, watcher;
    join_owner_and_guest(owner, watcher, port);
    ASSERT_FALSE(HasFatalFailure());
    // The builders spawn in the west, so the owner's chunks of the layer above are empty.
    ASSERT_LT(owner.position[0], 440.0f);
    const int x = static_cast<int>(owner.position[0]) + 2;
    const int y = static_cast<int>(owner.position[1]);
    const int z = CAPACITY_GROUND_Z - 1;

    std::int32_t label = 10;
    auto hold_block_tool = [&] { hold_block_tool_at(owner, label); };
    // One cell request of type P at (x, y, cz) under a new label, with the block tool held.
    auto cell_request = [&]<class P>(P packet, int cz) {
        label += 10;
        hold_block_tool();
        packet.loop_count = label;
        packet.player_id = owner.id;
        packet.x = x;
        packet.y = y;
        packet.z = cz;
        owner.client.send_packet(packet);
    };
    auto build = [&](int cz) { cell_request(packets::BlockBuild{}, cz); };

    // The 3,200th chunk is accepted; the map is then full.
    build(z);
    ASSERT_TRUE(serviced_until(
        {&owner, &watcher}, [&] { return built_at(watcher, x, y, z); }, milliseconds(15000)))
        << log();

    // Full: a block and a block line on top of it are dropped, though both would stand.
    build(z - 1);
    packets::BlockLine line;
    line.loop_count = label;
    line.player_id = owner.id;
    line.x1 = line.x2 = x;
    line.y1 = line.y2 = y;
    line.z1 = line.z2 = z - 1;
    owner.client.send_packet(line);

    // Digging the new cell empties its chunk again; the world's answer comes after whatever the
    // two dropped packets would have built.
    cell_request(packets::BlockLiberate{}, z);
    ASSERT_TRUE(serviced_until(
        {&owner, &watcher},
        [&] {
            return !all_of<packets::Damage>(watcher).empty() &&
                   !all_of<packets::Damage>(owner).empty();
        },
        milliseconds(15000)))
        << log();
    EXPECT_FALSE(built_at(watcher, x, y, z - 1));
    EXPECT_TRUE(all_of<packets::BlockLine>(owner).empty());

    // Below the limit again: the same cell is accepted once more.
    build(z);
    EXPECT_TRUE(serviced_until(
        {&owner, &watcher}, [&] { return built_at(watcher, x, y, z, 2); }, milliseconds(15000)))
        << log();
    EXPECT_FALSE(built_at(watcher, x, y, z - 1));

    owner.client.disconnect();
    watcher.client.disconnect();
    child->write_stdin("shutdown\n");
    EXPECT_EQ(child->wait(std::chrono::seconds(60)), 0) << log();
}

// --- watchers watch ------------------------------------------------------------------------

// The terrain edits of one editor beside its own spawn, on `side` (+1 east, -1 west): a block, a
// line of three, a paint of the ground and the removal of a ground cell, each with the block tool
// held as the editor does; then a dig with the spade, a snowball and a drill shot at the ground, a
// prefab placed on it and one erased from it, each with its own tool held.
struct TerrainEdits {
    int x = 0, y = 0, side = 1;
    std::array<int, 3> block() const { return {x, y, GROUND_Z - 1}; }
    std::array<int, 3> line_start() const { return {x + 1, y - 1, GROUND_Z - 1}; }
    std::array<int, 3> line_end() const { return {x + 1, y + 1, GROUND_Z - 1}; }
    std::array<int, 3> painted() const { return {x, y + 2, GROUND_Z}; }
    std::array<int, 3> removed() const { return {x, y - 2, GROUND_Z}; }
    std::array<int, 3> brushed() const { return {x, y + 3, GROUND_Z}; }
    // Within the spade's reach, between the editor and its block.
    std::array<int, 3> dug() const { return {x - side, y - 1, GROUND_Z}; }
    std::array<int, 3> prefab_placed() const { return {x, y + 5, GROUND_Z - 1}; }
    std::array<int, 3> prefab_erased() const { return {x, y - 5, GROUND_Z}; }
    // Where a thrown snowball and a drill shot are aimed; what they change lies around it.
    std::array<int, 3> snowed() const { return {x, y + 9, GROUND_Z}; }
    std::array<int, 3> drilled() const { return {x, y - 9, GROUND_Z}; }
};

TerrainEdits edits_beside(const Editor& editor, int side) {
    return {static_cast<int>(editor.position[0]) + 2 * side, static_cast<int>(editor.position[1]),
            side};
}

// Whether `cell` lies within `radius` cells of `centre` on every axis.
bool near(const std::array<int, 3>& cell, const std::array<int, 3>& centre, int radius) {
    for (int i = 0; i < 3; ++i)
        if (std::abs(cell[i] - centre[i]) > radius) return false;
    return true;
}

// Whether `watcher` was told of a change to a cell within `radius` of `centre`: a Damage, a
// BlockBuildColored or a prefab's placement or erasure there.
bool told_near(Editor& watcher, const std::array<int, 3>& centre, int radius) {
    const auto cell_at = [](const std::array<float, 3>& at) {
        return std::array<int, 3>{static_cast<int>(std::floor(at[0])),
                                  static_cast<int>(std::floor(at[1])),
                                  static_cast<int>(std::floor(at[2]))};
    };
    for (const auto& packet : watcher.client.packets()) {
        std::array<int, 3> cell{};
        if (packet.id() == packets::Damage::id) {
            cell = cell_at(decode<packets::Damage>(packet).position);
        } else if (packet.id() == packets::BuildPrefabAction::id) {
            cell = cell_at(decode<packets::BuildPrefabAction>(packet).position);
        } else if (packet.id() == packets::ErasePrefabAction::id) {
            cell = cell_at(decode<packets::ErasePrefabAction>(packet).position);
        } else if (packet.id() == packets::BlockBuildColored::id) {
            const auto build = decode<packets::BlockBuildColored>(packet);
            cell = {build.x, build.y, build.z};
        } else {
            continue;
        }
        if (near(cell, centre, radius)) return true;
    }
    return false;
}

// The unit vector from `editor`'s eye to the middle of the top of `cell`.
std::array<float, 3> aim_at_top(const Editor& editor, const std::array<int, 3>& cell) {
    const std::array<double, 3> aim{cell[0] + 0.5 - editor.position[0],
                                    cell[1] + 0.5 - editor.position[1],
                                    cell[2] - editor.position[2]};
    const double length = std::sqrt(aim[0] * aim[0] + aim[1] * aim[1] + aim[2] * aim[2]);
    return {static_cast<float>(aim[0] / length), static_cast<float>(aim[1] / length),
            static_cast<float>(aim[2] / length)};
}

void send_edits(Editor& editor, const TerrainEdits& at, std::int32_t& label) {
    auto hold_block_tool = [&] {
        label += 10;
        hold_block_tool_at(editor, label);
    };
    auto cell = [&]<class P>(P packet, const std::array<int, 3>& c) {
        hold_block_tool();
        packet.loop_count = label;
        packet.player_id = editor.id;
        packet.x = c[0];
        packet.y = c[1];
        packet.z = c[2];
        editor.client.send_packet(packet);
    };
    cell(packets::BlockBuild{}, at.block());
    hold_block_tool();
    packets::BlockLine line;
    line.loop_count = label;
    line.player_id = editor.id;
    std::tie(line.x1, line.y1, line.z1) =
        std::tuple{at.line_start()[0], at.line_start()[1], at.line_start()[2]};
    std::tie(line.x2, line.y2, line.z2) =
        std::tuple{at.line_end()[0], at.line_end()[1], at.line_end()[2]};
    editor.client.send_packet(line);
    hold_block_tool();
    packets::PaintBlockPacket paint;
    paint.loop_count = label;
    std::tie(paint.x, paint.y, paint.z) =
        std::tuple{at.painted()[0], at.painted()[1], at.painted()[2]};
    paint.color = {200, 10, 10};
    editor.client.send_packet(paint);
    cell(packets::BlockLiberate{}, at.removed());
    // A paintbrush stroke: the editor reports the held button and its aim at the cell's top, and
    // the server strokes for it.
    label += 10;
    packets::ClientData stroke;
    stroke.loop_count = label;
    stroke.player_id = editor.id;
    stroke.tool_id = retail::PAINTBRUSH_TOOL;
    stroke.primary = true;
    const auto stroke_aim = aim_at_top(editor, at.brushed());
    std::tie(stroke.o_x, stroke.o_y, stroke.o_z) =
        std::tuple{stroke_aim[0], stroke_aim[1], stroke_aim[2]};
    editor.client.send_packet(stroke);
    hold_block_tool_at(editor, label + 1);

    // One frame with `tool` held, facing `target`.
    auto hold = [&](int tool, const std::array<int, 3>& target) {
        label += 10;
        packets::ClientData frame;
        frame.loop_count = label;
        frame.player_id = editor.id;
        frame.tool_id = tool;
        const auto frame_aim = aim_at_top(editor, target);
        std::tie(frame.o_x, frame.o_y, frame.o_z) =
            std::tuple{frame_aim[0], frame_aim[1], frame_aim[2]};
        editor.client.send_packet(frame);
    };
    hold(retail::UGC_SUPERSPADE_TOOL, at.dug());
    packets::ShootPacket swing;
    swing.loop_count = label;
    swing.shooter_id = editor.id;
    std::tie(swing.x, swing.y, swing.z) =
        std::tuple{editor.position[0], editor.position[1], editor.position[2]};
    const auto swing_aim = aim_at_top(editor, at.dug());
    std::tie(swing.ori_x, swing.ori_y, swing.ori_z) =
        std::tuple{swing_aim[0], swing_aim[1], swing_aim[2]};
    editor.client.send_packet(swing);
    for (const auto& [tool, target] : {std::pair{retail::UGC_SNOWBLOWER_TOOL, at.snowed()},
                                       std::pair{retail::UGC_DRILLGUN_TOOL, at.drilled()}}) {
        hold(tool, target);
        packets::UseOrientedItem thrown;
        thrown.loop_count = label;
        thrown.player_id = editor.id;
        thrown.tool = tool;
        thrown.position = {editor.position[0], editor.position[1], editor.position[2]};
        const auto aim = aim_at_top(editor, target);
        thrown.velocity = {aim[0] * 40.0f, aim[1] * 40.0f, aim[2] * 40.0f};
        editor.client.send_packet(thrown);
    }
    // The editor puts a prefab of the palette in its backpack first.
    const std::string prefab = grassland_prefabs(1).front();
    packets::SetClassLoadout backpack;
    backpack.player_id = editor.id;
    backpack.class_id = retail::CLASS_UGCBUILDER;
    backpack.prefabs = {prefab};
    editor.client.send_packet(backpack);
    hold(retail::UGC_PREFAB_TOOL, at.prefab_placed());
    // Both prefab packets name the prefab and its anchor alike.
    const auto prefab_at = [&]<class P>(P packet, const std::array<int, 3>& anchor) {
        packet.loop_count = label;
        packet.player_id = editor.id;
        packet.prefab_name = prefab;
        packet.position = {static_cast<float>(anchor[0]), static_cast<float>(anchor[1]),
                           static_cast<float>(anchor[2])};
        return packet;
    };
    packets::BuildPrefabAction placed = prefab_at(packets::BuildPrefabAction{}, at.prefab_placed());
    placed.color = {10, 200, 10};
    editor.client.send_packet(placed);
    editor.client.send_packet(prefab_at(packets::ErasePrefabAction{}, at.prefab_erased()));
    hold_block_tool_at(editor, label + 1);
}

// The rows of edits beyond the block tool's: where each is aimed and how far around it what it
// changes lies.
struct EditRow {
    const char* what;
    std::array<int, 3> (TerrainEdits::*cell)() const;
    int radius;
};
constexpr EditRow ROWS[] = {
    {"spade", &TerrainEdits::dug, 0},
    {"snowblower", &TerrainEdits::snowed, 2},
    {"drill", &TerrainEdits::drilled, 2},
    {"prefab build", &TerrainEdits::prefab_placed, 0},
    {"prefab erase", &TerrainEdits::prefab_erased, 0},
};

// Only the editor owner changes the project: a guest's blocks, lines, paint, removals, digs,
// snowballs, drill shots and prefabs are dropped, never reach the others and are not saved; the
// owner's same edits are.
TEST_F(MapCreatorProgram, AGuestWatchesItsTerrainEditsAreDroppedAndNeverSaved) {
    write_retail_root(retail.path(), 5);
    auto child = launch({"--project", "Watched"});
    ASSERT_TRUE(wait_started()) << log() << child->err();
    Editor owner;
    join(owner, port, "Alice");
    ASSERT_FALSE(HasFatalFailure());
    // Spawns are random and may be side by side: a guest standing in the owner's line of fire
    // takes its snowball or drill shot, which then never reaches the ground it was aimed at.
    // Each throws away from the other, so two columns between them keep both lines clear.
    std::unique_ptr<Editor> joined;
    for (int attempt = 0; attempt < 20; ++attempt) {
        if (joined) joined->client.disconnect();
        joined = std::make_unique<Editor>();
        join(*joined, port, "Bob" + std::to_string(attempt));
        ASSERT_FALSE(HasFatalFailure());
        if (std::abs(owner.position[0] - joined->position[0]) >= 2.0f) break;
    }
    Editor& guest = *joined;
    ASSERT_GE(std::abs(owner.position[0] - guest.position[0]), 2.0f);
    // Each edits on the side away from the other.
    const int side = owner.position[0] >= guest.position[0] ? 1 : -1;
    const TerrainEdits mine = edits_beside(owner, side);
    const TerrainEdits theirs = edits_beside(guest, -side);
    ASSERT_GT(std::abs(mine.x - theirs.x), 2);
    owner.client.take_packets();
    guest.client.take_packets();

    std::int32_t label = 10;
    send_edits(guest, theirs, label);
    answered_replay(guest, owner);  // the guest's edits have been handled
    ASSERT_FALSE(HasFatalFailure());
    std::int32_t owner_label = 10;
    send_edits(owner, mine, owner_label);
    const auto guest_told = [&](const EditRow& row) {
        return told_near(guest, (mine.*row.cell)(), row.radius);
    };
    ASSERT_TRUE(serviced_until(
        {&owner, &guest},
        [&] {
            const auto built = [&](const std::array<int, 3>& c) {
                return built_at(guest, c[0], c[1], c[2]);
            };
            return built(mine.block()) && built(mine.line_start()) && built(mine.line_end()) &&
                   !all_of<packets::Damage>(guest).empty();
        },
        milliseconds(15000)))
        << log();
    serviced_until(
        {&owner, &guest}, [&] { return std::all_of(std::begin(ROWS), std::end(ROWS), guest_told); },
        milliseconds(15000));
    for (const EditRow& row : ROWS) EXPECT_TRUE(guest_told(row)) << row.what;
    const auto b = theirs.block();
    EXPECT_FALSE(built_at(owner, b[0], b[1], b[2]));
    EXPECT_TRUE(all_of<packets::BlockLine>(guest).empty());  // the line's echo is the builder's

    packets::UGCMessage save;
    save.message_id = retail::UGC_CONVERT_TO_GAME;
    owner.client.send_packet(save);
    ASSERT_TRUE(save_acknowledged(owner, guest, "UGC_MAP_SAVE_SUCCESSFULLY")) << log();
    const auto saved = vrnlib::VXL::from_file(root / "ugc-projects" / "Watched.vxl");
    const auto solid = [&](const std::array<int, 3>& c) {
        return saved.get_solid(c[0], c[1], c[2]);
    };
    const auto colour = [&](const std::array<int, 3>& c) {
        return saved.get_color(c[0], c[1], c[2]) & 0xFFFFFFu;
    };
    EXPECT_TRUE(solid(mine.block()));
    EXPECT_TRUE(solid(mine.line_start()));
    EXPECT_TRUE(solid(mine.line_end()));
    EXPECT_EQ(colour(mine.painted()), 0xC80A0Au);
    EXPECT_FALSE(solid(mine.removed()));
    EXPECT_NE(colour(mine.brushed()), 0x447733u);
    EXPECT_FALSE(solid(theirs.block()));
    EXPECT_FALSE(solid(theirs.line_start()));
    EXPECT_FALSE(solid(theirs.line_end()));
    EXPECT_EQ(colour(theirs.painted()), 0x447733u);
    EXPECT_TRUE(solid(theirs.removed()));
    EXPECT_EQ(colour(theirs.brushed()), 0x447733u);
    // The flat ground as the project began; whether the map changed within `radius` of `centre`.
    const auto changed_near = [&](const std::array<int, 3>& centre, int radius) {
        for (int x = centre[0] - radius; x <= centre[0] + radius; ++x)
            for (int y = centre[1] - radius; y <= centre[1] + radius; ++y)
                for (int z = centre[2] - radius; z <= centre[2] + radius; ++z)
                    if (saved.get_solid(x, y, z) != (z >= GROUND_Z)) return true;
        return false;
    };
    for (const EditRow& row : ROWS) {
        SCOPED_TRACE(row.what);
        EXPECT_TRUE(changed_near((mine.*row.cell)(), row.radius));
        EXPECT_FALSE(changed_near((theirs.*row.cell)(), row.radius));
        EXPECT_FALSE(told_near(owner, (theirs.*row.cell)(), row.radius));
    }

    owner.client.disconnect();
    guest.client.disconnect();
    child->write_stdin("shutdown\n");
    EXPECT_EQ(child->wait(std::chrono::seconds(60)), 0) << log();
}

// --- the owner's fastest drag ---------------------------------------------------------------

using Cell = std::array<int, 3>;

// What `editor` shows of `cell` after its own edit (`built` or removed) and the server's later
// answers about it: a BlockBuildColored sets the cell, a Damage clears it.
bool shown_solid(Editor& editor, const Cell& cell, bool built) {
    for (const auto& packet : editor.client.packets()) {
        if (packet.id() == packets::Damage::id) {
            const auto damage = decode<packets::Damage>(packet);
            if (static_cast<int>(damage.position[0]) == cell[0] &&
                static_cast<int>(damage.position[1]) == cell[1] &&
                static_cast<int>(damage.position[2]) == cell[2])
                built = false;
        } else if (packet.id() == packets::BlockBuildColored::id) {
            const auto build = decode<packets::BlockBuildColored>(packet);
            if (build.x == cell[0] && build.y == cell[1] && build.z == cell[2]) built = true;
        }
    }
    return built;
}

// The lines of `log` that tell why an edit may have gone: client checks, console answers and
// the loop's input figures.
std::string checks_and_inputs(const std::string& log) {
    std::string out;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);)
        for (const char* topic : {"anticheat", "Kelvarn.console", "tick stats"})
            if (line.find(topic) != std::string::npos) {
                out += line + "\n";
                break;
            }
    return out;
}

// The Map Creator owner's terrain packets the server refused for their rate so far, as the
// console's /acstats shows them; the `asked`th answer (from 1) is read.
int editor_rate_refusals(test::ChildProcess& child, const std::function<std::string()>& log,
                         const Editor& owner, int asked) {
    child.write_stdin("command acstats Alice\n");
    const std::string heading = "AC stats Alice (#" + std::to_string(owner.id) + ")";
    std::size_t at = std::string::npos;
    const bool answered = test::eventually(
        [&] {
            const std::string text = log();
            at = 0;
            for (int n = 0; n < asked; ++n) {
                at = text.find(heading, n == 0 ? 0 : at + 1);
                if (at == std::string::npos) return false;
            }
            // The answer's lines are written together, the command's own line last.
            return text.find("Command: Console used /acstats", at) != std::string::npos;
        },
        START_WAIT);
    EXPECT_TRUE(answered) << log();
    if (!answered) return -1;
    const std::string text = log();
    const std::string answer = text.substr(at, text.find("Command: Console used", at) - at);
    const std::string key = "rate:editor_block=";
    const auto counted = answer.find(key);
    return counted == std::string::npos ? 0 : std::stoi(answer.substr(counted + key.size()));
}

// First a flood of builds in one burst: past the editor_block bucket's burst, the builds its
// refill during the flood does not cover are refused, counted, and each refused cell is sent back
// to the owner. Then the owner drags at the editor's frame rate: every frame a build and a
// removal beside its ClientData and PositionData. From the drag's second second the link stalls
// for 2.5 s: the editor goes on making frames, and they arrive at once when it clears, 600
// packets, more than one connection's share of the in-game queue even where the server takes
// them in two drains. Every build of the drag is saved or sent back, as is each removal the
// 0.2 s removal cadence drops, so that what the editor shows of every cell is what is saved.
TEST_F(MapCreatorProgram, TheOwnersFastestDragThroughAStallIsSavedAsTheEditorShowsIt) {
    write_retail_root(retail.path(), 5);
    auto child = launch({"--project", "Dragged"});
    ASSERT_TRUE(wait_started()) << log() << child->err();
    Editor owner, guest;
    join_owner_and_guest(owner, guest, port);
    ASSERT_FALSE(HasFatalFailure());
    const int ox = static_cast<int>(owner.position[0]);
    const int oy = static_cast<int>(owner.position[1]);
    const int gx = static_cast<int>(guest.position[0]);
    const int gy = static_cast<int>(guest.position[1]);
    // Cells on the ground within reach and clear of the guest, farthest first: the drag builds
    // north of the owner and removes ground cells south of it, the flood builds beyond both, so
    // that nothing built stands between the owner's eye and a later edit.
    // The flood takes what the ring beyond holds, well past the bucket's burst of 128.
    constexpr int FRAMES = 240, FLOOD = 176;
    constexpr int STALL_FROM = 60, STALL_FRAMES = 150;
    constexpr int INNER = 15 * 15, OUTER = 17 * 17;
    std::vector<std::pair<int, Cell>> ring, north, south;
    for (int dy = -17; dy <= 17; ++dy) {
        for (int dx = -17; dx <= 17; ++dx) {
            const int distance = dx * dx + dy * dy;
            const int x = ox + dx, y = oy + dy;
            if (std::abs(dy) < 2 || distance > OUTER || x < 1 || x > 510 || y < 1 || y > 510)
                continue;
            if (std::abs(x - gx) <= 2 && std::abs(y - gy) <= 2) continue;
            auto& list = distance > INNER ? ring : dy > 0 ? north : south;
            list.push_back({distance, {x, y, GROUND_Z - 1}});
        }
    }
    const auto farthest_first = [](std::vector<std::pair<int, Cell>>& list, std::size_t count) {
        std::stable_sort(list.begin(), list.end(),
                         [](const auto& a, const auto& b) { return a.first > b.first; });
        std::vector<Cell> cells;
        for (std::size_t i = 0; i < std::min(count, list.size()); ++i)
            cells.push_back(list[i].second);
        return cells;
    };
    const std::vector<Cell> flood = farthest_first(ring, FLOOD);
    const std::vector<Cell> builds = farthest_first(north, FRAMES);
    std::vector<Cell> removals = farthest_first(south, FRAMES);
    for (Cell& cell : removals) cell[2] = GROUND_Z;
    ASSERT_GE(flood.size(), 160u);
    const int flooded = static_cast<int>(flood.size());
    ASSERT_EQ(builds.size(), static_cast<std::size_t>(FRAMES));
    ASSERT_EQ(removals.size(), static_cast<std::size_t>(FRAMES));
    owner.client.take_packets();
    guest.client.take_packets();

    std::int32_t label = 100;
    const auto hold_block_tool = [&](const test::SendOptions& options) {
        packets::ClientData data;
        data.loop_count = label;
        data.player_id = owner.id;
        data.tool_id = retail::BLOCK_TOOL;
        data.o_x = 1.0f;
        owner.client.send_packet(data, options);
    };
    const auto edit = [&]<class P>(P packet, const Cell& cell, const test::SendOptions& options) {
        packet.loop_count = label;
        packet.player_id = owner.id;
        std::tie(packet.x, packet.y, packet.z) = std::tuple{cell[0], cell[1], cell[2]};
        owner.client.send_packet(packet, options);
    };

    // The flood, on the editor_block bucket's first use: its burst passes, the rest is refused.
    hold_block_tool({});
    for (std::size_t i = 0; i < flood.size(); ++i) {
        edit(packets::BlockBuild{}, flood[i], {.flush = false});
        if (i % 32 == 31) owner.client.pump(milliseconds(1));
    }
    owner.client.flush();
    answered_replay(owner, guest);
    ASSERT_FALSE(HasFatalFailure());
    const int refused = editor_rate_refusals(
        *child, [&] { return log(); }, owner, 1);
    // How many are refused is the server's pace: the bucket refills at 480 a second while the
    // server works through the flood, so 0.1 s of it admits the 48 past the burst, and a
    // server on two busy cores takes that long. Every refusal there was must be sent back
    // (below); the handlers' suite makes them certain on a clock that stands still.
    EXPECT_LE(refused, flooded - static_cast<int>(EDITOR_EDIT_BURST));

    // The editor sends its frames all the time; the drag begins half a second after the console
    // answered, while it does.
    constexpr int IDLE = 30;
    auto next = std::chrono::steady_clock::now();
    for (int tick = -IDLE; tick < FRAMES; ++tick) {
        // A frame late on a loaded machine is not made up with a burst, as the editor's frame
        // clock does not: a burst would add to the backlog the server works through at its own
        // frame rate, past what the stall put there.
        next = std::max(next + std::chrono::microseconds(16667), std::chrono::steady_clock::now());
        const int frame = std::max(tick, 0);
        const bool stalled = tick >= STALL_FROM && tick < STALL_FROM + STALL_FRAMES;
        const test::SendOptions frame_options{
            .reliable = false, .unsequenced = true, .flush = !stalled};
        ++label;
        hold_block_tool(frame_options);
        packets::PositionData position;
        std::tie(position.x, position.y, position.z) =
            std::tuple{owner.position[0], owner.position[1], owner.position[2]};
        owner.client.send_packet(position, frame_options);
        if (tick >= 0) {
            edit(packets::BlockBuild{}, builds[static_cast<std::size_t>(frame)],
                 {.flush = !stalled});
            edit(packets::BlockLiberate{}, removals[static_cast<std::size_t>(frame)],
                 {.flush = !stalled});
        }
        if (!stalled) owner.client.pump(milliseconds(0));
        guest.client.pump(milliseconds(0));
        std::this_thread::sleep_until(next);
    }
    owner.client.flush();
    answered_replay(owner, guest);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(editor_rate_refusals(
                  *child, [&] { return log(); }, owner, 2),
              refused)
        << "the drag met the editor's rate";
    const auto seen = [&](const std::vector<Cell>& cells) {
        return static_cast<int>(std::count_if(cells.begin(), cells.end(), [&](const Cell& c) {
            return built_at(guest, c[0], c[1], c[2]);
        }));
    };
    // Saved once every build reached the guest or was sent back to the owner's screen, the
    // edits before them committed. The server takes the stall's backlog a frame a tick, so a
    // build waits up to 2.5 s for its frame; a server that falls behind the editor's frames on
    // busy cores lets the backlog's tail wait past the 3 s a change may, and a build that
    // expires so is sent back. How many expire is the machine's pace; that each is sent back
    // is the server's. A queue that drops the stall's tail sends nothing back: its builds
    // never settle, and the editor shows them where nothing is saved.
    EXPECT_TRUE(serviced_until(
        {&owner, &guest},
        [&] {
            const auto settled = std::count_if(builds.begin(), builds.end(), [&](const Cell& c) {
                return built_at(guest, c[0], c[1], c[2]) || !shown_solid(owner, c, true);
            });
            return settled == FRAMES && seen(flood) >= flooded - refused;
        },
        milliseconds(20000)))
        << seen(builds) << " of the drag's builds, " << seen(flood) << " of the flood's\n"
        << checks_and_inputs(log());

    packets::UGCMessage save;
    save.message_id = retail::UGC_CONVERT_TO_GAME;
    owner.client.send_packet(save);
    ASSERT_TRUE(save_acknowledged(owner, guest, "UGC_MAP_SAVE_SUCCESSFULLY")) << log();
    const auto saved = vrnlib::VXL::from_file(root / "ugc-projects" / "Dragged.vxl");
    const auto saved_solid = [&](const Cell& c) { return saved.get_solid(c[0], c[1], c[2]); };
    const std::array<std::pair<const std::vector<Cell>*, bool>, 3> touched{
        {{&flood, true}, {&builds, true}, {&removals, false}}};
    const auto mismatches = [&] {
        std::vector<Cell> out;
        for (const auto& [cells, built] : touched)
            for (const Cell& cell : *cells)
                if (shown_solid(owner, cell, built) != saved_solid(cell)) out.push_back(cell);
        return out;
    };
    // The cells sent back reach the owner after the repair's quiet delay.
    serviced_until(
        {&owner, &guest}, [&] { return mismatches().empty(); }, milliseconds(30000));
    for (const Cell& cell : mismatches())
        ADD_FAILURE() << "shown and saved differ at " << cell[0] << " " << cell[1] << " "
                      << cell[2];
    EXPECT_EQ(
        std::count_if(flood.begin(), flood.end(), [&](const Cell& c) { return !saved_solid(c); }),
        refused);
    const auto removed = std::count_if(removals.begin(), removals.end(),
                                       [&](const Cell& c) { return !saved_solid(c); });
    EXPECT_GT(removed, 0);
    EXPECT_LT(removed, FRAMES) << "the removal cadence drops most of a frame-rate drag";
    EXPECT_EQ(log().find("occluded"), std::string::npos) << log();

    owner.client.disconnect();
    guest.client.disconnect();
    child->write_stdin("shutdown\n");
    EXPECT_EQ(child->wait(std::chrono::seconds(60)), 0) << log();
}

// --- replay and preview ----------------------------------------------------------------------

// A PNG signature and `size` - 8 bytes of `fill`.
std::vector<std::uint8_t> png(std::size_t size, std::uint8_t fill) {
    std::vector<std::uint8_t> out{137, 80, 78, 71, 13, 10, 26, 10};
    out.resize(size, fill);
    return out;
}

TEST_F(MapCreatorProgram, AReplayComesInBatchesWithMarkersAndThePreviewIsServedAndReplaced) {
    write_retail_root(retail.path(), 5);
    const fs::path projects = root / "ugc-projects";
    {
        ugc::UGCProjectFields fields;
        fields.title = "Town";
        fields.description = "d";
        fields.author = "a";
        fields.baseplate = "grassland";
        for (int i = 0; i < 1300; ++i) fields.placements.emplace_back(i % 500, i / 500, 10, 0);
        fields.use_overhead_image = true;
        ugc::UGCProject project(fields);
        const auto assets = ugc::discover_ugc_assets(retail.path().string(), root.path());
        ugc::create_project_files(project, projects, "Town", assets);
    }
    const auto stored = png(5000, 7);
    write_text(projects / "Town.png", std::string(stored.begin(), stored.end()));
    auto child = launch({"--project", (projects / "Town.ugc").string()});
    ASSERT_TRUE(wait_started()) << log() << child->err();

    Editor owner, guest;
    join_owner_and_guest(owner, guest, port);
    ASSERT_FALSE(HasFatalFailure());
    // The first joiner's replay: three batches, then the objectives and one marker per object.
    ASSERT_TRUE(serviced_until(
        {&owner, &guest},
        [&] {
            std::size_t markers = 0;
            for (const auto& packet : owner.client.packets()) {
                markers += packet.id() == packets::CreateEntity::id;
            }
            return markers >= 1300 && !all_of<packets::UGCObjectives>(owner).empty();
        },
        milliseconds(30000)))
        << log();
    std::vector<std::size_t> sizes;
    for (const auto& batch : all_of<packets::InitialUGCBatch>(owner)) {
        sizes.push_back(batch.items.size());
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{512, 512, 276}));

    // Anyone may ask for the stored preview.
    guest.client.take_packets();
    packets::UGCMessage ask;
    ask.message_id = retail::UGC_REQUEST_MAPINFO;
    guest.client.send_packet(ask);
    ASSERT_TRUE(serviced_until(
        {&owner, &guest}, [&] { return !all_of<packets::UGCMapInfo>(guest).empty(); },
        milliseconds(15000)));
    EXPECT_EQ(all_of<packets::UGCMapInfo>(guest).front().png_data, stored);

    // The owner's new preview reaches the guest at once and replaces the file; one without the
    // signature is refused.
    guest.client.take_packets();
    packets::UGCMapInfo bad;
    bad.png_data = std::vector<std::uint8_t>(100, 1);
    owner.client.send_packet(bad);
    const auto fresh = png(3000, 9);
    packets::UGCMapInfo upload;
    upload.png_data = fresh;
    owner.client.send_packet(upload);
    ASSERT_TRUE(serviced_until(
        {&owner, &guest},
        [&] {
            return !all_of<packets::UGCMapInfo>(guest).empty() &&
                   slurp(projects / "Town.png") == std::string(fresh.begin(), fresh.end());
        },
        milliseconds(30000)))
        << log();
    const auto relayed = all_of<packets::UGCMapInfo>(guest);
    ASSERT_EQ(relayed.size(), 1u);
    EXPECT_EQ(relayed.front().png_data, fresh);
    EXPECT_TRUE(all_of<packets::UGCMapInfo>(owner).empty());

    owner.client.disconnect();
    guest.client.disconnect();
    child->write_stdin("shutdown\n");
    EXPECT_EQ(child->wait(std::chrono::seconds(60)), 0) << log();
}

// A guest asking for the stored preview hundreds of times a second gets it once per request
// window, and the editor's memory does not follow the requests.
TEST_F(MapCreatorProgram, AStoredPreviewGoesOncePerRequestWindowHoweverOftenAGuestAsks) {
    write_retail_root(retail.path(), 5);
    const fs::path projects = root / "ugc-projects";
    auto first = launch({"--project", "Shown"});
    ASSERT_TRUE(wait_started()) << log() << first->err();
    first->write_stdin("shutdown\n");
    ASSERT_EQ(first->wait(std::chrono::seconds(60)), 0) << log();
    const auto stored = png(900 * 1024, 7);
    write_text(projects / "Shown.png", std::string(stored.begin(), stored.end()));
    auto child = launch({"--project", (projects / "Shown.ugc").string()});
    ASSERT_TRUE(wait_started_again()) << log();
    Editor owner, guest;
    join_owner_and_guest(owner, guest, port);
    ASSERT_FALSE(HasFatalFailure());
    const auto resident_kib = [&] {
        std::ifstream status("/proc/" + std::to_string(child->pid()) + "/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
        return 0L;
    };
    const long before = resident_kib();
    guest.client.take_packets();
    packets::UGCMessage ask;
    ask.message_id = retail::UGC_REQUEST_MAPINFO;
    // About 320 requests a second for 1.5 s.
    const auto began = std::chrono::steady_clock::now();
    for (int i = 0; std::chrono::steady_clock::now() - began < milliseconds(1500); ++i) {
        guest.client.send_packet(ask);
        guest.client.pump(milliseconds(3));
        if (i % 10 == 0) owner.client.pump(milliseconds(0));
    }
    ASSERT_TRUE(serviced_until(
        {&owner, &guest}, [&] { return !all_of<packets::UGCMapInfo>(guest).empty(); },
        milliseconds(20000)));
    // Anything more that was sent would have come behind the first.
    serviced_until(
        {&owner, &guest}, [] { return false; }, milliseconds(1500));
    const double asked_for =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    const auto sent = all_of<packets::UGCMapInfo>(guest);
    ASSERT_GE(sent.size(), 1u);
    EXPECT_LE(sent.size(), 1 + static_cast<std::size_t>(asked_for / 5.0)) << asked_for << " s";
    EXPECT_EQ(sent.front().png_data, stored);
    EXPECT_LT(resident_kib() - before, 64 * 1024) << "KiB before: " << before;

    owner.client.disconnect();
    guest.client.disconnect();
    child->write_stdin("shutdown\n");
    EXPECT_EQ(child->wait(std::chrono::seconds(60)), 0) << log();
}

// --- an owner account ------------------------------------------------------------------------

TEST_F(MapCreatorProgram, WithAnOwnerAccountOnlyThePlayerVerifiedAsItEdits) {
    write_retail_root(retail.path(), 5);
    test::HttpServer stub;
    stub.serve("/api/master/servers/heartbeat", test::json_reply(200, {{"accepted", true}}));
    // Two accounts; the owner's legacy id is the configured one.
    stub.handle("/api/master/auth/consume-ticket", [](const test::HttpRequest& request) {
        const std::string ticket = nlohmann::json::parse(request.body).value("ticket", "");
        const bool owner = ticket == "~ownerTicket001";
        if (!owner && ticket != "~guestTicket001") return test::json_reply(401, {});
        return test::json_reply(200, {{"authenticated", true},
                                      {"player",
                                       {{"public_id", owner ? "ply_owner" : "ply_guest"},
                                        {"legacy_id", owner ? "4242" : "5151"},
                                        {"nickname", owner ? "Ada" : "Bob"},
                                        {"account_type", "registered"},
                                        {"identity_type", "password"}}}});
    });
    auto child = launch({"--project", "Shared"}, {{"VRN_UGC_OWNER_ID", "4242"},
                                                  {"VRN_MASTER_WRITE_TOKEN", "write-token"},
                                                  {"VRN_MASTER_URL", stub.url("")}});
    ASSERT_TRUE(wait_started()) << log() << child->err();

    // The guest joins first, which without an owner account would have made it the owner.
    Editor guest, owner;
    join(guest, port, "~guestTicket001", "Bob");
    ASSERT_FALSE(HasFatalFailure()) << log();
    join(owner, port, "~ownerTicket001", "Ada");
    ASSERT_FALSE(HasFatalFailure()) << log();
    guest.client.take_packets();
    owner.client.take_packets();
    const int x = static_cast<int>(guest.position[0]);
    const int y = static_cast<int>(guest.position[1]);
    place(guest, x, y, GROUND_Z - 1, 7);
    answered_replay(guest, owner);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(echoes(guest).empty());
    const int ox = static_cast<int>(owner.position[0]);
    const int oy = static_cast<int>(owner.position[1]);
    place(owner, ox, oy, GROUND_Z - 1, 4);
    ASSERT_TRUE(serviced_until(
        {&owner, &guest}, [&] { return !echoes(guest).empty(); }, milliseconds(10000)))
        << log();
    EXPECT_EQ(echoes(guest).front().ugc_item_id, 4);

    // Every joiner needs a join code here.
    test::TestClient plain;
    ASSERT_TRUE(plain.connect(static_cast<std::uint16_t>(port)));
    plain.send_ticket(std::vector<std::uint8_t>{0x11, 0x22, 0x33});
    ASSERT_NE(plain.wait_for_packet(packets::MapDataEnd::id, test::MAP_TRANSFER_TIMEOUT), nullptr);
    plain.send_packet(packets::MapDataValidation{});
    ASSERT_NE(plain.wait_for_packet(packets::SkyboxData::id, test::MAP_TRANSFER_TIMEOUT), nullptr);
    packets::NewPlayerConnection request;
    request.team = 2;
    request.class_id = retail::CLASS_UGCBUILDER;
    request.name = "Plain";
    plain.send_packet(request);
    ASSERT_TRUE(plain.wait_disconnected(std::chrono::seconds(30)));
    EXPECT_EQ(plain.disconnect_reason(),
              std::optional<std::uint32_t>(retail::DISCONNECT::ERROR_RANKED_SERVER));

    owner.client.disconnect();
    guest.client.disconnect();
    child->write_stdin("shutdown\n");
    EXPECT_EQ(child->wait(std::chrono::seconds(60)), 0) << log();
}

}  // namespace
}  // namespace kelvarn
