/*
 * Calls the C function table offered to plugins directly, with no module loaded, and checks its
 * result codes, the buffers it fills and its error texts. The fixture ties a kelvarn_host to a
 * real server object, so a test changes the server's roster or config and then reads the effect
 * back through the table. Registration is tested apart from the server: a registrar and a class
 * table go in, and the test looks at what the registrar holds afterwards.
 */
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <memory>
#include <string>

#include "server/host/kelvarn_server.h"
#include "server/plugins/plugin_class.h"
#include "server/plugins/plugin_host.h"
#include "shared/retail_enums.h"

namespace kelvarn::test {
namespace {

// Members are built in the order they are declared, so io must stay above server, which takes its
// executor while being constructed. The host gets its server pointer last, in the constructor
// body.
class PluginHostApi : public ::testing::Test {
  protected:
    PluginHostApi() : server(io.get_executor(), ServerConfig{}) { host.server = &server; }

    // The roster and the returned pointer share one Player, so fields a test sets after adding it
    // are seen through the API as well.
    PlayerPtr add_player(int id, const std::string& name) {
        auto player =
            std::make_shared<Player>(id, name, retail::TEAM2, retail::RIFLE_TOOL, nullptr);
        server.players.add(player);
        return player;
    }

    asio::io_context io;
    KelvarnServer server;
    kelvarn_host host;
    const kelvarn_host_api& api = *plugins::host_api();
};

TEST_F(PluginHostApi, PlayerHandlesAreCheckedAgainstTheRoster) {
    const PlayerPtr ann = add_player(3, "Ann");
    ann->kills = 4;
    ann->health = 70;
    add_player(5, "Bob");

    kelvarn_player handles[1] = {};
    EXPECT_EQ(api.list_players(&host, handles, 1), 2u);  // the full count, one written
    // Two players compete for one slot. The lookup by id on the next line confirms that the slot
    // went to Ann, id 3.
    const kelvarn_player handle = handles[0];
    EXPECT_EQ(api.player_by_id(&host, 3), handle);
    EXPECT_EQ(api.player_by_id(&host, 9), KELVARN_NO_PLAYER);

    kelvarn_player_info info{};
    ASSERT_EQ(api.player_info(&host, handle, &info), KELVARN_OK);
    EXPECT_EQ(info.id, 3);
    EXPECT_EQ(info.team, retail::TEAM2);
    EXPECT_EQ(info.kills, 4);
    EXPECT_EQ(info.health, 70);
    // Three bytes leave room for two characters and the terminating zero, so "Ann" is cut to "An".
    // The call reports the cut but still leaves a usable string.
    char name[3];
    EXPECT_EQ(api.player_name(&host, handle, name, sizeof name), KELVARN_TRUNCATED);
    EXPECT_STREQ(name, "An");

    // Gone from the roster, and its id reused: the old handle names nobody.
    server.players.remove(3);
    // The variable ann still owns the removed Player, so Cat is certain to be a different object
    // at a different address. Only the id is the same, and that must not be enough to revive the
    // old handle.
    add_player(3, "Cat");
    EXPECT_EQ(api.player_info(&host, handle, &info), KELVARN_NO_PLAYER_FOUND);
    EXPECT_EQ(api.player_name(&host, handle, name, sizeof name), KELVARN_NO_PLAYER_FOUND);
    EXPECT_EQ(api.send_message(&host, handle, "hello"), KELVARN_NO_PLAYER_FOUND);
    EXPECT_NE(api.player_by_id(&host, 3), handle);
    EXPECT_EQ(api.player_info(&host, KELVARN_NO_PLAYER, &info), KELVARN_NO_PLAYER_FOUND);
    // The handle is valid here, so the missing output struct alone decides the result.
    EXPECT_EQ(api.player_info(&host, api.player_by_id(&host, 3), nullptr),
              KELVARN_INVALID_ARGUMENT);
}

TEST_F(PluginHostApi, MessagesMustBeOneTo256Bytes) {
    const PlayerPtr ann = add_player(1, "Ann");
    const kelvarn_player handle = api.player_by_id(&host, 1);
    // The two lengths sit on either side of the limit: 256 bytes pass and 257 are refused.
    const std::string longest(256, 'x');
    const std::string too_long(257, 'x');
    EXPECT_EQ(api.send_message(&host, handle, longest.c_str()), KELVARN_OK);
    EXPECT_EQ(api.send_message(&host, handle, too_long.c_str()), KELVARN_INVALID_ARGUMENT);
    EXPECT_EQ(api.send_message(&host, handle, ""), KELVARN_INVALID_ARGUMENT);
    EXPECT_EQ(api.send_message(&host, handle, nullptr), KELVARN_INVALID_ARGUMENT);
    EXPECT_EQ(api.broadcast_chat(&host, "all"), KELVARN_OK);
    EXPECT_EQ(api.broadcast_chat(&host, too_long.c_str()), KELVARN_INVALID_ARGUMENT);
    // The overlay broadcast also refuses an empty text, as send_message does.
    EXPECT_EQ(api.broadcast_overlay(&host, "headline"), KELVARN_OK);
    EXPECT_EQ(api.broadcast_overlay(&host, ""), KELVARN_INVALID_ARGUMENT);
}

TEST_F(PluginHostApi, ConfigurationByKey) {
    // The config is changed after the server was built, so the answers show that values are read
    // when the call is made.
    server.config.name = "Test Server";
    server.config.max_players = 16;
    char buffer[64];
    ASSERT_EQ(api.config_text(&host, "server_name", buffer, sizeof buffer), KELVARN_OK);
    EXPECT_STREQ(buffer, "Test Server");
    ASSERT_EQ(api.config_text(&host, "max_players", buffer, sizeof buffer), KELVARN_OK);
    EXPECT_STREQ(buffer, "16");
    // Neither tick_rate nor game_mode is set above; the expected texts are the defaults of
    // ServerConfig. Numbers come back as decimal text.
    ASSERT_EQ(api.config_text(&host, "tick_rate", buffer, sizeof buffer), KELVARN_OK);
    EXPECT_STREQ(buffer, "60");
    ASSERT_EQ(api.config_text(&host, "game_mode", buffer, sizeof buffer), KELVARN_OK);
    EXPECT_STREQ(buffer, "tdm");
    // The password is answered like a key that does not exist, so a plugin cannot read it through
    // this call.
    EXPECT_EQ(api.config_text(&host, "admin_password", buffer, sizeof buffer), KELVARN_UNKNOWN_KEY);
    EXPECT_EQ(api.config_text(&host, nullptr, buffer, sizeof buffer), KELVARN_INVALID_ARGUMENT);
    EXPECT_EQ(api.config_text(&host, "port", nullptr, 0), KELVARN_INVALID_ARGUMENT);
}

// Has the signature a class table needs for create. The address of a static gives a non-null
// instance that nobody has to free.
void* make_instance(const kelvarn_host_api*, kelvarn_host*, void*) {
    static int instance = 0;
    return &instance;
}

TEST_F(PluginHostApi, RegistrationRefusesWhatItCannotUse) {
    kelvarn_plugin_class good{};
    good.interface_version = KELVARN_PLUGIN_INTERFACE_VERSION;
    good.class_name = "Good";
    good.create = make_instance;

    // Each case spoils one field of a copy of the good class, so the reason returned can only come
    // from that field. The lambdas capture nothing, which lets them convert to plain function
    // pointers.
    struct Case {
        const char* label;
        void (*spoil)(kelvarn_plugin_class&);
        const char* reason;
    };
    const Case cases[] = {
        {"version", [](kelvarn_plugin_class& c) { c.interface_version = 2; },
         "plugin class built for interface version 2; this server offers 1"},
        {"no_class_name", [](kelvarn_plugin_class& c) { c.class_name = nullptr; },
         "plugin class without a class name"},
        {"no_create", [](kelvarn_plugin_class& c) { c.create = nullptr; },
         "plugin class Good has no create"},
    };
    for (const Case& c : cases) {
        // A fresh registrar for each case keeps the emptiness check below independent of the cases
        // before it.
        kelvarn_registrar registrar;
        kelvarn_plugin_class spoilt = good;
        c.spoil(spoilt);
        const char* error = api.register_class(&registrar, &spoilt);
        // Null means the class was accepted. The assertion stops here in that case, before the
        // text is compared.
        ASSERT_NE(error, nullptr) << c.label;
        EXPECT_STREQ(error, c.reason) << c.label;
        EXPECT_TRUE(registrar.classes.empty()) << c.label;
    }

    kelvarn_registrar registrar;
    EXPECT_EQ(api.register_class(&registrar, &good), nullptr);
    EXPECT_STREQ(api.register_class(&registrar, &good), "plugin class Good registered twice");
    // The refused second registration must leave the first entry in place and add none of its own.
    ASSERT_EQ(registrar.classes.size(), 1u);
    // Defaults for the texts left out, and no pointer into the caller's texts kept.
    EXPECT_EQ(registrar.classes[0].name, "Base Plugin");
    EXPECT_EQ(registrar.classes[0].version, "1.0.0");
    EXPECT_EQ(registrar.classes[0].author, "Unknown");
    EXPECT_EQ(registrar.classes[0].description, "");
    EXPECT_EQ(registrar.classes[0].table.class_name, nullptr);
}

}  // namespace
}  // namespace kelvarn::test
