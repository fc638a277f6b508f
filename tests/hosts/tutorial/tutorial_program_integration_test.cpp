// KelvarnTutorial as an operator runs it: a copy of the program in its own application root
// with the stand-in training map, real clients on loopback.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "server/host/config_loader.h"
#include "shared/packets/admission_packets.h"
#include "shared/packets/join_packets.h"
#include "shared/packets/player_packets.h"
#include "shared/packets/server_packets.h"
#include "shared/packets/state_packets.h"
#include "support/build_paths.h"
#include "support/child_process.h"
#include "support/install_program.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/test_client.h"
#include "support/unreadable_file.h"
#include "training_map.h"

namespace kelvarn {
namespace {
namespace fs = std::filesystem;
using std::chrono::milliseconds;
using test::decode;

// Ceiling for the polls on the server log, both for start-up and for the replies to commands.
constexpr std::chrono::seconds START_WAIT{60};

// Gives the digest as lower-case hex, high half of the byte first, so 0x3A becomes "3a" and a
// SHA-256 is 64 characters. The case matters because the tests compare it with the program's
// messages as text.
std::string sha256_of(const fs::path& path) {
    const std::string bytes = test::read_file(path);
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr);
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < size; ++i) {
        out += HEX[digest[i] >> 4];
        out += HEX[digest[i] & 0xF];
    }
    return out;
}

// Gives the test its own application root, holding the program and its VERSION file, and a
// separate working directory. Keeping the two apart shows which of them a relative path is
// resolved against. No map or config.toml exists until a test writes one.
class TutorialProgram : public ::testing::Test {
  protected:
    void SetUp() override {
        test::install_program(kelvarn::test::tutorial_binary(), root / "KelvarnTutorial");
        root.write("VERSION", "1.4.0\n");
        fs::create_directory(work / "cwd");
    }

    // The stand-in map, and a config.toml that names its digest after `extra`.
    std::string install_map(const std::string& extra = {}) {
        // The map is written first because the digest is taken from the file on disk. The newline
        // before the [tutorial] header ends whatever `extra` finished with, so the header starts a
        // line of its own.
        const fs::path map = test::write_training_map(root.path());
        const std::string digest = sha256_of(map);
        root.write("config.toml",
                   extra + "\n[tutorial]\ntraining_map_sha256 = \"" + digest + "\"\n");
        return digest;
    }

    test::ProcessResult run(const std::vector<std::string>& args) {
        return test::run_process(root / "KelvarnTutorial", args, work / "cwd", {}, 120);
    }

    // Returns an empty string until the server has created its log, so a test can poll this from
    // the moment the child starts.
    std::string log() const {
        const fs::path path = root / "logs" / "server.log";
        return fs::exists(path) ? test::read_file(path) : std::string();
    }

    test::TempDir root;
    test::TempDir work;
    // Picked when the fixture is built and passed with --port, so a test does not depend on the
    // default port being free.
    int port = test::free_udp_port();
};

TEST_F(TutorialProgram, CommandLineExitStatuses) {
    const auto version = run({"--version"});
    EXPECT_EQ(version.status, 0) << version.err;
    EXPECT_EQ(version.out, "Kelvarn Tutorial 1.4.0\n");

    // The server's own supervision options are not this program's.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--status-file", "status.json"},
          {"--fleet", "fleet.toml"},
          {"--steam-p2p"},
          {"--version", "--check"}}) {
        // Status 2 with the usage text marks a refused command line, while a failed start gives 1.
        // --version and --check are each accepted alone but not together.
        const auto refused = run(args);
        EXPECT_EQ(refused.status, 2) << args[0] << refused.err;
        EXPECT_NE(refused.err.find("Usage: KelvarnTutorial"), std::string::npos) << refused.err;
    }
    // A number out of range and a word that is no number get different messages, so both paths are
    // tried.
    const auto zero = run({"--port", "0"});
    EXPECT_EQ(zero.status, 2);
    EXPECT_NE(zero.err.find("port must be between 1 and 65535"), std::string::npos) << zero.err;
    const auto word = run({"--port", "many"});
    EXPECT_EQ(word.status, 2);
    EXPECT_NE(word.err.find("port must be an integer"), std::string::npos) << word.err;
}

// A config.toml or --config file that cannot be read is named as the cause at once, before the
// training map is looked at.
TEST_F(TutorialProgram, AnUnreadableConfigurationIsNamedAtOnce) {
    for (const auto kind : test::EVERY_UNREADABLE) {
        const char* name = test::unreadable_name(kind);
        const fs::path given = work / "given.toml";
        // make_unreadable returns the reason the program is expected to print. It is used again
        // for config.toml below, which is broken in the same way.
        const std::string reason = test::make_unreadable(given, kind, MAX_CONFIG_FILE_BYTES);
        const auto selected = test::run_process(root / "KelvarnTutorial",
                                                {"--config", given.string()}, work / "cwd", {}, 30);
        EXPECT_EQ(selected.status, 1) << name;
        // The whole of stderr is compared. No map is installed in this test, so a complaint about
        // the map, before or after this line, would fail it. In later rounds config.toml is still
        // unreadable from the round before, and the --config file must be the one named.
        EXPECT_EQ(selected.err, "Tutorial startup failed: cannot parse configuration file " +
                                    fs::weakly_canonical(given).string() + ": " + reason + "\n")
            << name;

        const fs::path config = root / "config.toml";
        test::make_unreadable(config, kind, MAX_CONFIG_FILE_BYTES);
        const auto started = test::run_process(root / "KelvarnTutorial", {}, work / "cwd", {}, 30);
        EXPECT_EQ(started.status, 1) << name;
        EXPECT_EQ(started.err, "Tutorial startup failed: cannot read tutorial settings from " +
                                   config.string() + ": " + reason + "\n")
            << name;
    }
}

TEST_F(TutorialProgram, AMissingOrForeignTrainingMapStopsStartUp) {
    const auto missing = run({});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "Tutorial startup failed: missing tutorial map: " +
                               (root / "maps" / "Training.vxl").string() + "\n");

    // Without a digest of the operator's the built-in one holds, and no stand-in matches it.
    const fs::path map = test::write_training_map(root.path());
    const std::string digest = sha256_of(map);
    // The digest found comes first in the message and the expected one after it, which lets an
    // operator copy the right one into config.toml.
    const auto foreign = run({"--port", std::to_string(port)});
    EXPECT_EQ(foreign.status, 1);
    EXPECT_EQ(foreign.err, "Tutorial startup failed: unexpected Training.vxl SHA-256 " + digest +
                               "; expected " + std::string(64, '0') + "\n");

    // One changed byte is another file.
    install_map();
    // `digest` still describes the unchanged map: it was taken from the earlier write, so this
    // relies on write_training_map producing the same bytes both times.
    std::string bytes = test::read_file(map);
    // Flips the lowest bit of the middle byte. The size stays the same, so the digest has to catch
    // it.
    bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 1);
    // The stream is a temporary, closed at the end of this statement, so the bytes are on disk
    // before the program runs.
    std::ofstream(map, std::ios::binary | std::ios::trunc) << bytes;
    const auto changed = run({"--port", std::to_string(port)});
    EXPECT_EQ(changed.status, 1);
    EXPECT_NE(changed.err.find("Tutorial startup failed: unexpected Training.vxl SHA-256 " +
                               sha256_of(map) + "; expected " + digest),
              std::string::npos)
        << changed.err;
    // Covers all three failed starts above: none got far enough to open the log.
    EXPECT_FALSE(fs::exists(root / "logs" / "server.log")) << "nothing may start";

    // --check reports the bad map as a FAIL line and still prints the version, both on stderr.
    const auto check = run({"--check"});
    EXPECT_EQ(check.status, 1);
    EXPECT_NE(check.err.find("FAIL tutorial map: unexpected Training.vxl SHA-256"),
              std::string::npos)
        << check.err;
    EXPECT_NE(check.err.find(" version: 1.4.0"), std::string::npos) << check.err;

    const auto config = run({"--config", "elsewhere.toml"});
    EXPECT_EQ(config.status, 1);
    // A relative --config path is resolved against the working directory, not the application
    // root.
    EXPECT_EQ(config.err, "Tutorial startup failed: configuration file does not exist: " +
                              (work / "cwd" / "elsewhere.toml").string() + "\n");
}

TEST_F(TutorialProgram, ALockedServerTakesAJoinerIntoTheFirstLaneAndRefusesMapCommands) {
    // Everything the lock turns off is turned on here.
    install_map(
        "[server]\nname = \"Mine\"\nmax_players = 32\n[game]\ndefault_map = \"Other\"\n"
        "[lobby]\nmap_rotation = [\"Other\", \"Else\"]\n[bots]\nenabled = true\n"
        "fill_target = 8\n[plugins]\nenabled = true\n");
    test::ChildProcess child(root / "KelvarnTutorial",
                             {"--control-stdin", "--port", std::to_string(port)}, work / "cwd",
                             work.path());
    // The first connection has to wait for this line; on a timeout the log and the child's stderr
    // are printed.
    ASSERT_TRUE(test::eventually(
        [&] { return log().find("Server started: Kelvarn Tutorial") != std::string::npos; },
        START_WAIT))
        << log() << child.err();
    EXPECT_NE(log().find("Kelvarn Tutorial - reconstructed retail training level"),
              std::string::npos);

    test::TestClient client;
    ASSERT_TRUE(client.connect(static_cast<std::uint16_t>(port)));
    const std::vector<std::uint8_t> ticket{0x11, 0x22, 0x33};
    // The join goes in a fixed order: ticket, InitialInfo, map validation, SkyboxData, and then
    // the request that creates the player. Each wait holds the next step back until the server has
    // answered.
    client.send_ticket(ticket);
    const test::ServerPacket* info =
        client.wait_for_packet(packets::InitialInfo::id, test::MAP_TRANSFER_TIMEOUT);
    ASSERT_NE(info, nullptr);
    const auto initial = decode<packets::InitialInfo>(*info);
    // The configuration asked for the name "Mine", so the lock covers the name too.
    EXPECT_EQ(initial.server_name, "Kelvarn Tutorial");
    EXPECT_EQ(initial.enable_colour_picker, 0);
    EXPECT_EQ(initial.enable_colour_palette, 1);
    client.send_packet(packets::MapDataValidation{});
    ASSERT_NE(client.wait_for_packet(packets::SkyboxData::id, test::MAP_TRANSFER_TIMEOUT), nullptr);
    packets::NewPlayerConnection request;
    request.team = 3;  // any team asked for is the lesson's
    request.class_id = 4;
    request.name = "Pupil";
    client.send_packet(request);
    std::optional<packets::CreatePlayer> created;
    ASSERT_TRUE(client.wait_until(
        [&] {
            // Scans the stored packets from the oldest on and keeps the first CreatePlayer. The
            // ASSERT around the wait is what makes it valid to read `created` afterwards.
            for (const auto& packet : client.packets()) {
                if (packet.id() == packets::CreatePlayer::id) {
                    created = decode<packets::CreatePlayer>(packet);
                    return true;
                }
            }
            return false;
        },
        milliseconds(15000)))
        << log();
    // The spawn point of lane 0. Class 4 was asked for and class 0 comes back.
    EXPECT_FLOAT_EQ(created->x, 140.5f);
    EXPECT_FLOAT_EQ(created->y, 76.5f);
    EXPECT_EQ(created->class_id, 0);
    EXPECT_FLOAT_EQ(created->ori_x, -1.0f);

    for (const char* command : {"map Other", "mode tdm", "restart", "endround"}) {
        child.write_stdin(std::string("command ") + command + "\n");
    }
    ASSERT_TRUE(test::eventually(
        [&] {
            // Counts the refusals over the whole log on each poll, one for each of the four
            // commands. The test is for exactly four, so a command refused twice would make it
            // time out.
            std::size_t count = 0;
            const std::string text = log();
            for (auto at = text.find("Not available in the Tutorial."); at != std::string::npos;
                 at = text.find("Not available in the Tutorial.", at + 1)) {
                ++count;
            }
            return count == 4;
        },
        START_WAIT))
        << log();
    client.disconnect();
    // Sent without the "command " prefix that the console commands above carry.
    child.write_stdin("shutdown\n");
    EXPECT_EQ(child.wait(std::chrono::seconds(60)), 0) << log();
    // Read again after the child has exited, so that lines written during shutdown are searched as
    // well. The configuration turned bots and plugins on, which gives their absence a meaning.
    const std::string text = log();
    EXPECT_EQ(text.find("Bot"), std::string::npos) << "no bot may join";
    EXPECT_EQ(text.find("Loaded plugin"), std::string::npos);
}

}  // namespace
}  // namespace kelvarn
