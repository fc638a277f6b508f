/*
 * Checks the bridge between the config document and the Host tab. read() turns TOML into plain
 * settings with fallbacks, problems() lists what the user must correct, and apply() writes
 * settings back while leaving unchanged values as they were spelled. Further tests cover the ports
 * a server needs, generated admin passwords, Steam readiness notes and the text players share to
 * join. The platform is passed in, so Windows answers can be tested elsewhere.
 */
#include "desktop/logic/host_settings.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>

#include "support/temp_dir.h"

namespace kelvarn::desktop {
namespace {

// The spaces and single quotes in auto_admin are there for the round-trip test: rewriting the list
// in another style would change the bytes. The population mode "admin" is the one value that
// apply() is expected to replace.
const char* const HOST_CONFIG =
    "[server]\nname = \"A\"\nport = 32887\nmax_players = 24\npassword = \"\"\n"
    "[game]\ndefault_mode = \"tdm\"\ndefault_map = \"DarudOduvov\"\n[lobby]\nmap_rotation = []\n"
    "[bots]\nenabled = true\npopulation_mode = \"admin\"\nfill_target = 6\nmax_bots = 24\n"
    "difficulty = \"mixed\"\n[admin]\npassword = \"x\"\n"
    "auto_admin = [ 'steam:76561197960287930' ]\n";

TEST(HostSettingsRead, FallbacksAndRotationKinds) {
    const HostSettings empty = read(ConfigDocument(""));
    EXPECT_FALSE(empty.bots_enabled);
    EXPECT_EQ(empty.port, SHIPPED_SAMPLE_PORT);
    EXPECT_EQ(empty.rotation, "retail");
    EXPECT_EQ(empty.bot_target, 12);
    EXPECT_EQ(empty.name, "Kelvarn Server");

    // One entry reads as "single". Two entries read as "custom" even when they name the same map,
    // so repeats are not folded together. With no rotation set, the result above is "retail".
    EXPECT_EQ(read(ConfigDocument("[lobby]\nmap_rotation = [\"darudoduvov\"]\n")).rotation,
              "single");
    EXPECT_EQ(read(ConfigDocument("[lobby]\nmap_rotation = [\"darudoduvov\", \"darudoduvov\"]\n"))
                  .rotation,
              "custom");
    // A value of the wrong type throws instead of falling back; fallbacks are for missing keys.
    EXPECT_THROW(read(ConfigDocument("[server]\nport = \"abc\"\n")), std::invalid_argument);
}

// The Host tab reads a switch exactly as the server does: "false" is off, and what the server
// refuses is refused here rather than shown as on.
TEST(HostSettingsRead, SwitchesReadAsTheServerReadsThem) {
    struct Case {
        const char* value;
        std::optional<bool> bots;  // none: refused
    };
    // Strings are trimmed and compared without regard to case, so " Off " is false. Of the
    // integers only 0 and 1 pass; 2, an unknown word or an array is refused.
    for (const Case& c : std::initializer_list<Case>{{"true", true},
                                                     {"false", false},
                                                     {"\"false\"", false},
                                                     {"\" Off \"", false},
                                                     {"\"yes\"", true},
                                                     {"\"maybe\"", std::nullopt},
                                                     {"1", true},
                                                     {"0", false},
                                                     {"2", std::nullopt},
                                                     {"[false]", std::nullopt}}) {
        const ConfigDocument doc(std::string("[bots]\nenabled = ") + c.value + "\n");
        if (c.bots) {
            EXPECT_EQ(read(doc).bots_enabled, *c.bots) << c.value;
        } else {
            EXPECT_THROW(read(doc), std::invalid_argument) << c.value;
        }
    }
    // A Steam switch written as "false" opens no Steam ports.
    EXPECT_EQ(server_ports(ConfigDocument("[steam]\nenabled = \"false\"\n"), 27015),
              std::vector<int>{27015});
    // The game port plus the query and Steam ports makes three.
    EXPECT_EQ(server_ports(ConfigDocument("[steam]\nenabled = \"on\"\n"), 27015).size(), 3u);
}

TEST(HostSettingsApply, UnchangedSettingsKeepTheDocumentAsWritten) {
    const ConfigDocument doc(HOST_CONFIG);
    const HostSettings settings = read(doc);
    EXPECT_EQ(settings.bot_mode, "backfill");
    EXPECT_EQ(settings.bot_target, 6);
    ConfigDocument copy = doc;
    apply(copy, settings);
    // Only the "admin" population mode is rewritten, as backfill.
    EXPECT_EQ(copy.get("bots", "population_mode"), TomlValue("backfill"));
    // Putting the old word back must restore the original text exactly, which proves that apply()
    // touched nothing else.
    copy.set("bots", "population_mode", "admin");
    EXPECT_EQ(copy.text(), doc.text());
}

TEST(HostSettingsApply, BotTargetsAndPasswords) {
    ConfigDocument doc(HOST_CONFIG);
    HostSettings settings = read(doc);
    settings.bot_target = 20;
    // An empty admin password in the settings means "leave it as it is", so the document keeps its
    // existing one.
    settings.admin_password = "";
    apply(doc, settings);
    EXPECT_EQ(doc.get("bots", "max_bots"), TomlValue(24));  // already above the target
    EXPECT_EQ(doc.get("admin", "password"), TomlValue("x"));
    // With the cap at 16 and a target of 20, apply() raises the cap to 20; otherwise the target
    // could not be reached. The cap of 24 above was high enough and stayed.
    doc.set("bots", "max_bots", 16);
    apply(doc, settings);
    EXPECT_EQ(doc.get("bots", "max_bots"), TomlValue(20));
    // With a fixed count the cap follows the target down as well, held at zero: -3 turns the cap
    // of 20 into 0, so no negative cap is written.
    settings.bot_target = -3;
    settings.bot_mode = "fixed";
    apply(doc, settings);
    EXPECT_EQ(doc.get("bots", "max_bots"), TomlValue(0));
    EXPECT_EQ(doc.get("bots", "population_mode"), TomlValue("fixed"));
    // A single rotation is written as a list holding just the default map, in that map's own
    // spelling.
    settings.rotation = "single";
    apply(doc, settings);
    EXPECT_EQ(doc.get("lobby", "map_rotation"), TomlValue::array({"DarudOduvov"}));
}

TEST(HostSettingsProblems, ListedInOrder) {
    HostSettings settings;
    settings.name = "  ";
    // One byte over the limit of 64.
    settings.password = std::string(65, 'p');
    settings.port = 0;
    settings.max_players = 256;
    settings.bot_target = -1;
    settings.rotation = "custom";
    // Four entries are plain names, but the message quotes only the first three, so Zed is left
    // out. The valid steam entry is not reported.
    settings.auto_admin = {"steam:76561197960287930", "Eve", "Bob", "Al", "Zed"};
    EXPECT_EQ(
        problems(settings),
        (std::vector<std::string>{
            "Give the server a name.", "The join password can be at most 64 bytes.",
            "The port must be between 1 and 65535.", "Max players must be between 1 and 255.",
            "The bot count cannot be negative.", "Pick at least one map for the custom rotation.",
            "Auto-admin takes steam:<SteamID64> or quillon:<account id>, not names: Eve, "
            "Bob, Al"}));
    EXPECT_TRUE(problems(HostSettings{}).empty());
    // Commas, spaces and line breaks all separate entries, and runs of them produce no empty ones.
    EXPECT_EQ(parse_auto_admin(" a,b  c,,\n d "), (std::vector<std::string>{"a", "b", "c", "d"}));
}

TEST(HostSettingsPorts, SteamAddsQueryAndSteamPorts) {
    // A query port of 0 becomes the game port plus one: 32887 gives 32888. No Steam port is set,
    // so 8766 is its default, and the list comes back sorted.
    ConfigDocument doc("[server]\nport = 32887\n[steam]\nenabled = true\nquery_port = 0\n");
    EXPECT_EQ(server_ports(doc), (std::vector<int>{8766, 32887, 32888}));
    EXPECT_EQ(query_port(doc), 32888);
    EXPECT_EQ(server_ports(ConfigDocument("")), (std::vector<int>{27015}));
    // The second argument replaces the document's game port. With Steam off the query port 9 is
    // ignored, so 5 is the only port.
    EXPECT_EQ(server_ports(ConfigDocument("[steam]\nenabled = false\nquery_port = 9\n"), 5),
              (std::vector<int>{5}));
}

TEST(AdminPassword, GeneratedFromTheUnambiguousAlphabet) {
    // A request for fewer than 12 characters still gives 12.
    EXPECT_EQ(generate_admin_password(4).size(), 12u);
    // The 62 letters and digits without the five look-alikes leave 57 characters. Each is expected
    // about 70 times in 4000 draws, so the chance of one not turning up is negligible and the
    // count below is stable.
    const std::string password = generate_admin_password(4000);
    ASSERT_EQ(password.size(), 4000u);
    const std::set<char> used(password.begin(), password.end());
    for (char c : used) {
        EXPECT_EQ(std::string("lIO01").find(c), std::string::npos) << c;
    }
    EXPECT_EQ(used.size(), 57u);  // every character of the alphabet shows up in 4000 draws

    ConfigDocument shipped("[admin]\npassword = \"pikeslot\"\n");
    // The first call replaces the shipped password and returns the new one so that it can be
    // shown. The second finds a password of the owner's and returns nothing.
    const auto made = ensure_admin_password(shipped);
    ASSERT_TRUE(made);
    EXPECT_EQ(shipped.get("admin", "password"), TomlValue(*made));
    EXPECT_FALSE(ensure_admin_password(shipped));
    ConfigDocument off("[admin]\npassword = \"\"\n");
    // An empty password is a deliberate choice to have none and is not the shipped default, while
    // a missing key counts as the default.
    EXPECT_FALSE(admin_password_is_shipped_default(off));
    EXPECT_TRUE(admin_password_is_shipped_default(ConfigDocument("")));
}

TEST(Readiness, SteamRelayAndBrowserNotes) {
    test::TempDir root;
    const ConfigDocument doc("[server]\nport = 27015\n");
    // The helper path and a running Steam are both supplied, so the platform alone makes this
    // unavailable.
    const auto linux_ready =
        steam_p2p_readiness(root.path(), doc, Platform::other, root / "helper.exe", true);
    EXPECT_FALSE(linux_ready.available);
    EXPECT_EQ(linux_ready.reason, "Steam P2P hosting currently needs a Windows host.");
    EXPECT_EQ(steam_p2p_readiness(root.path(), doc, Platform::windows).reason,
              "The Steam relay helper (relay/vrn-retail-relay.exe) is not in this build.");
    // The helper path passed in is never created on disk; giving one is enough to get past the
    // helper check and reach the identity rule.
    EXPECT_EQ(
        steam_p2p_readiness(root.path(), ConfigDocument("[velmora]\nrequire_identity = true\n"),
                            Platform::windows, root / "h.exe")
            .reason,
        "Turn off [velmora] require_identity to host over Steam P2P.");
    // Steam not running is only a warning, since it can be started later; hosting stays available.
    const auto no_steam =
        steam_p2p_readiness(root.path(), doc, Platform::windows, root / "h.exe", false);
    EXPECT_TRUE(no_steam.available);
    EXPECT_EQ(no_steam.warning,
              "Steam is not running. Start Steam and sign in so friends can join.");
    EXPECT_FALSE(steam_running());

    const auto notes = steam_browser_readiness(root.path(), doc, Platform::other);
    // Each note pairs a severity with its text, and the order is fixed, so the checks go by
    // position.
    ASSERT_EQ(notes.size(), 4u);
    EXPECT_EQ(notes[0].first, "bad");
    EXPECT_EQ(notes[1].first, "warn");
    EXPECT_EQ(notes[2].second,
              "The stock browser always connects to port 32887; your port is 27015.");
    EXPECT_EQ(notes[3].second, "Forward UDP 27015 on your router (game, query, Steam).");
}

TEST(JoinInfo, NeverHoldsThePassword) {
    // The function is told only whether a password is needed, never the password itself, so the
    // text can be passed on freely.
    EXPECT_EQ(join_info("Fort", std::string("203.0.113.9"), std::string("192.168.1.5"), 32887, true,
                        true, "1234"),
              "Kelvarn server: Fort\nInternet: 203.0.113.9:32887\nSame network (LAN): "
              "192.168.1.5:32887\nSteam: find it as [Steam] Fort in the in-game server browser "
              "(retail client with the Steam relay drop-in; no port forwarding needed)\nSteam "
              "lobby id: 1234\nPassword required (ask the host).\nGet the game client: "
              "https://kelvarn.example");
    // Missing addresses drop their lines entirely instead of leaving empty labels.
    EXPECT_EQ(join_info("Fort", std::nullopt, std::nullopt, 1, false, false),
              "Kelvarn server: Fort\nGet the game client: https://kelvarn.example");
}

}  // namespace
}  // namespace kelvarn::desktop
