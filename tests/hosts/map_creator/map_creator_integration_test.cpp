// KelvarnMapCreator as an operator runs it: a copy of the program in its own application root,
// a synthetic retail folder beside it, real clients on loopback.
#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "hosts/map_creator/ugc_project.h"
#include "shared/packets/admission_packets.h"
#include "shared/packets/client_packets.h"
#include "shared/packets/join_packets.h"
#include "shared/packets/server_packets.h"
#include "shared/packets/state_packets.h"
#include "shared/packets/ugc_packets.h"
#include "shared/retail_enums.h"
#include "shared/retail_prefab_catalogue.h"
#include "support/child_process.h"
#include "support/kv6_fixture.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/test_client.h"
#include "support/vxl_writer.h"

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

// Writes a retail folder: the grassland baseplate as a real map, the other eight as stand-ins,
// and `prefab_count` installed models of the grassland palette.
void write_retail_root(const fs::path& root, int prefab_count) {
    const fs::path maps = root / "ugc" / "maps";
    fs::create_directories(maps);
    fs::create_directories(root / "ugc" / "kv6");
    for (const auto& terrain : ugc::TERRAINS) {
        const std::string stem(terrain.stem);
        if (terrain.key == "grassland") {
            test::VxlWriter writer(512, 240);
            writer.heightmap([](int, int) { return GROUND_Z; }, 0xFF447733u);
            writer.remove(0, 0, GROUND_Z);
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
    int written = 0;
    const auto& catalogue = retail::retail_prefab_catalogue().at("PREFABS_NAMES_WITH_TAGS");
    for (const auto& [name, tags] : catalogue.entries()) {
        if (written >= prefab_count) break;
        bool grassland = false;
        for (const auto& tag : tags.items()) grassland |= tag.as_int() == 2;
        if (!grassland) continue;
        test::write_kv6(root / "ugc" / "kv6" / (name.as_text() + ".kv6"), test::kv6_box(1, 1, 1));
        ++written;
    }
}

class MapCreatorProgram : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::copy_file(KELVARN_MAP_CREATOR_BINARY, root / "KelvarnMapCreator");
        fs::permissions(root / "KelvarnMapCreator", fs::perms::owner_all);
        root.write("VERSION", "1.4.0\n");
        fs::create_directory(work / "cwd");
    }

    test::ProcessResult run(const std::vector<std::string>& args) {
        return test::run_process(root / "KelvarnMapCreator", args, work / "cwd", {}, 120);
    }

    std::unique_ptr<test::ChildProcess> launch(std::vector<std::string> extra) {
        std::vector<std::string> args{"--control-stdin", "--port", std::to_string(port),
                                      "--retail-root", retail.path().string()};
        args.insert(args.end(), extra.begin(), extra.end());
        return std::make_unique<test::ChildProcess>(root / "KelvarnMapCreator", args, work / "cwd",
                                                    work.path());
    }

    std::string log() const { return slurp(root / "logs" / "server.log"); }
    bool wait_started() {
        return test::eventually(
            [&] { return log().find("Server started: Map Creator - ") != std::string::npos; },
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

TEST_F(MapCreatorProgram, CheckWantsTheWholeCatalogue) {
    write_retail_root(retail.path(), 3);
    const auto result = run({"--check", "--retail-root", retail.path().string()});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("FAIL UGC retail assets: retail UGC prefab catalog is incomplete (3; "
                              "expected 400+)"),
              std::string::npos)
        << result.err;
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
void join(Editor& editor, int port, const std::string& name) {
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
                if (create.name != name) continue;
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
    ASSERT_TRUE(
        guest.client.wait_until([&] { return !echoes(guest).empty(); }, milliseconds(10000)));
    ASSERT_TRUE(
        owner.client.wait_until([&] { return !echoes(owner).empty(); }, milliseconds(10000)));
    for (Editor* editor : {&owner, &guest}) {
        const auto got = echoes(*editor);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].ugc_item_id, 4);
        EXPECT_EQ(got[0].x, x);
        EXPECT_EQ(got[0].placing, 1);
    }

    // A save: the objectives, then the acknowledgement; no temporary file stays behind.
    owner.client.take_packets();
    packets::UGCMessage save;
    save.message_id = retail::UGC_CONVERT_TO_GAME;
    owner.client.send_packet(save);
    ASSERT_TRUE(owner.client.wait_until(
        [&] {
            for (const auto& packet : owner.client.packets()) {
                if (packet.id() == packets::LocalisedMessage::id &&
                    decode<packets::LocalisedMessage>(packet).string_id ==
                        "UGC_MAP_SAVE_SUCCESSFULLY") {
                    return true;
                }
            }
            return false;
        },
        milliseconds(20000)))
        << log();
    EXPECT_GE(index_of(owner.client.packets(), packets::UGCObjectives::id), 0);
    for (const auto& entry : fs::directory_iterator(projects)) {
        EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
    }
    const auto saved = nlohmann::json::parse(test::read_file(sidecar));
    ASSERT_EQ(saved["ugc_entities"].size(), 1u);
    EXPECT_EQ(saved["ugc_entities"][0]["item"], "ugc_spawngreen_small");

    owner.client.disconnect();
    guest.client.disconnect();
    child->write_stdin("shutdown\n");
    EXPECT_EQ(child->wait(std::chrono::seconds(60)), 0) << log();

    // Reopened from its sidecar, the project replays the saved object to a new editor.
    auto again = launch({"--project", sidecar.string()});
    ASSERT_TRUE(test::eventually(
        [&] {
            const std::string text = log();
            const auto first = text.find("Server started: Map Creator - ");
            return first != std::string::npos &&
                   text.find("Server started: Map Creator - ", first + 1) != std::string::npos;
        },
        START_WAIT))
        << log();
    Editor later;
    join(later, port, "Carol");
    ASSERT_FALSE(HasFatalFailure()) << log();
    const ServerPacket* batch = later.client.wait_for_packet(packets::InitialUGCBatch::id);
    ASSERT_NE(batch, nullptr);
    const auto items = decode<packets::InitialUGCBatch>(*batch).items;
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].x, x);
    EXPECT_EQ(items[0].z, z);
    EXPECT_EQ(items[0].ugc_item_id, 4);
    later.client.disconnect();
    again->write_stdin("shutdown\n");
    EXPECT_EQ(again->wait(std::chrono::seconds(60)), 0);
}

}  // namespace
}  // namespace kelvarn
