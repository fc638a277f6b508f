// The Console tab's player commands filled with names that hold blanks, run by a real server the
// way its operator console runs them, against real clients: each reaches the player named and
// no other.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "desktop/window/console_model.h"
#include "palette_entries.h"
#include "server/commands/command_registry.h"
#include "server/host/control_channel.h"
#include "server/moderation/ban_manager.h"
#include "support/joined_clients.h"
#include "support/temp_dir.h"

namespace kelvarn::desktop {
namespace {

// Runs palette commands through the same run_console_command path a console would use, against a
// live server with clients joined. The tests build a line with fill, pass it to console() and then
// check both the reply lines and the state of the joined players.
class PaletteNames : public test::JoinedClientsTest {
  protected:
    // The ban file lies in the fixture's own temporary folder, so bans made here start from an
    // empty list and leave nothing for another test. dir_ is already constructed when SetUp runs,
    // which lets the callback use it.
    void SetUp() override {
        start([this](ServerConfig& config) { config.bans_path = (dir_ / "bans.json").string(); });
    }

    // Runs a console line on the server's loop with what the process gives its console.
    std::vector<std::string> console(const std::string& text) {
        // The service functions refer to this server and the final lambda to the locals, so await
        // has to hold this function until the command has finished and its reply lines are back.
        KelvarnServer& server = live->server();
        ConsoleServices services;
        services.running = [&server] { return server.running; };
        // An unknown command arrives as a null pointer and leaves as nullopt, so name is not read
        // through null.
        services.get_command = [](std::string_view name) -> std::optional<std::string> {
            const commands::Command* command = commands::get_command(name);
            if (command == nullptr) return std::nullopt;
            return command->name;
        };
        // The line is taken by value and moved on: a coroutine keeps its value parameters in its
        // own frame, so the text survives a suspension.
        services.execute = [&server](ConsoleOperator& console,
                                     std::string line) -> asio::awaitable<void> {
            co_await commands::handle_command(server, commands::CommandIssuer(console),
                                              std::move(line));
        };
        services.bans = [&server] {
            std::vector<BanRecord> records;
            // The map key is kept apart from the entry because remove_ban takes that key back, not
            // the player's name.
            for (const auto& [key, entry] : server.ban_manager->bans())
                records.push_back({key, entry.name, entry.reason, entry.until});
            return records;
        };
        services.remove_ban = [&server](const std::string& key) {
            return server.ban_manager->remove(key);
        };
        return live->await<std::vector<std::string>>(
            [&] { return run_console_command(services, text); });
    }

    bool muted(int id) {
        return with_player(id, [](Player& player) { return player.muted; });
    }

    test::TempDir dir_;
};

// The three names are prefixes of one another. Cutting "Bob Smith" at its first blank would reach
// Bob, and a loose prefix match could reach Bob Smith Jr, so a wrong match shows up as the wrong
// player muted or gone.
TEST_F(PaletteNames, ANameWithABlankReachesThatPlayerAndNoOther) {
    test::TestClient bob_client, smith_client, junior_client;
    const int bob = join(bob_client, "Bob", 2);
    const int smith = join(smith_client, "Bob Smith", 3);
    join(junior_client, "Bob Smith Jr", 2);
    serviced = {&bob_client, &smith_client, &junior_client};

    const std::string mute = fill(entry_named("Mute"), {{"player", "Bob Smith"}});
    EXPECT_EQ(console(mute), std::vector<std::string>{"Muted Bob Smith"}) << mute;
    EXPECT_TRUE(muted(smith));
    EXPECT_FALSE(muted(bob));
    const std::string unmute = fill(entry_named("Unmute"), {{"player", "Bob Smith"}});
    EXPECT_EQ(console(unmute), std::vector<std::string>{"Unmuted Bob Smith"}) << unmute;
    EXPECT_FALSE(muted(smith));

    console(fill(entry_named("Kick"), {{"player", "Bob Smith"}, {"reason", "griefing"}}));
    // The reason is read after the disconnect has arrived, so a timeout ends the test here instead
    // of comparing a reason that was not received.
    ASSERT_TRUE(smith_client.wait_disconnected(std::chrono::seconds(10)));
    EXPECT_EQ(smith_client.disconnect_reason(), retail::DISCONNECT::ERROR_KICKED);

    console(fill(entry_named("Ban"),
                 {{"player", "Bob Smith Jr"}, {"duration", "2h"}, {"reason", "griefing"}}));
    // The ban carries a duration, so the client must be told of a temporary ban, a different
    // reason from the kick above.
    ASSERT_TRUE(junior_client.wait_disconnected(std::chrono::seconds(10)));
    EXPECT_EQ(junior_client.disconnect_reason(), retail::DISCONNECT::ERROR_TEMP_BANNED);
    const auto bans = live->call([&] { return live->server().ban_manager->bans(); });
    ASSERT_EQ(bans.size(), 1u);
    EXPECT_EQ(bans.begin()->second.name, "Bob Smith Jr");
    EXPECT_EQ(bans.begin()->second.reason, "griefing");

    // Bob heard both announcements and is still here.
    bob_client.pump(std::chrono::milliseconds(200));
    EXPECT_TRUE(bob_client.connected());
    EXPECT_TRUE(soon([&] { return player(bob) != nullptr && player(smith) == nullptr; }));
    EXPECT_TRUE(heard(bob_client, packets::SERVER_PLAYER_ID, "Bob Smith was kicked: griefing"));
    EXPECT_TRUE(
        heard(bob_client, packets::SERVER_PLAYER_ID, "Bob Smith Jr was banned for 2h: griefing"));

    // The ban list reads the whole rest of its line as the name.
    const std::string unban = fill(entry_named("Unban"), {{"player", "Bob Smith Jr"}});
    EXPECT_EQ(unban, "unban Bob Smith Jr");
    const auto lifted = console(unban);
    ASSERT_EQ(lifted.size(), 1u);
    // rfind with position 0 tests for a prefix: a result of 0 means the reply starts with this
    // text. What follows the bracket is left open.
    EXPECT_EQ(lifted.front().rfind("Unbanned Bob Smith Jr (", 0), 0u) << lifted.front();
}

}  // namespace
}  // namespace kelvarn::desktop
