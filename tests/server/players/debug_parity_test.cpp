// The parity telemetry on a real server object and the flat map, with real capture files in a
// temporary folder: the authoritative snapshot and its difference against a client's view, the
// encodings and the latest summary, the session rules, the capture writer's bounds and its
// shutdown, and the sample throttles (driven with chosen monotonic times). What a client sees
// over the loopback socket is in the integration test.

#include "server/players/debug_parity.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/host/kelvarn_server.h"
#include "server/players/debug_parity_capture.h"
#include "server/players/parity_test_payload.h"
#include "server/players/player.h"
#include "server/world/world_manager.h"
#include "shared/retail_enums.h"
#include "support/child_process.h"
#include "support/flat_ground.h"
#include "support/flat_server.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "vrnlib/world.h"

namespace kelvarn {
namespace {

using debug_parity::build_difference;
using debug_parity::build_server_snapshot;
using debug_parity::CaptureItemKind;
using debug_parity::CaptureWorkItem;
using debug_parity::CaptureWriter;
using debug_parity::CaptureWriterSettings;
using debug_parity::DebugParityCounters;
using nlohmann::json;

// An eye standing on the flat map's ground.
using test::EYE_Z;

// Every line of an NDJSON file, parsed; empty when the file is missing.
std::vector<json> ndjson_lines(const std::filesystem::path& file) {
    // A file that cannot be opened makes the first getline fail, so the result is empty without a
    // throw. A line that is not complete JSON makes json::parse throw, so a torn write fails the
    // calling test instead of passing unnoticed.
    std::vector<json> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
    return lines;
}

// The kinds keep file order, so comparing the result checks the order of records as well as their
// number. A record without a kind gives an empty string and still takes up a place in the list.
std::vector<std::string> kinds_of(const std::vector<json>& lines) {
    std::vector<std::string> kinds;
    for (const auto& line : lines) kinds.push_back(line.value("kind", ""));
    return kinds;
}

// The session capture files in `folder`, by file name.
std::vector<std::string> session_files(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    // The directory iterator promises no order, hence the sort below. The .ndjson ending keeps
    // physics_parity_server_latest.txt out of the result, since the summary shares the prefix of
    // the session files.
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("physics_parity_server_") && name.ends_with(".ndjson"))
            names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Recognises an id the manager drew itself by its shape: 12 lowercase hexadecimal digits. The ids
// that tests request, such as "ok_id-1", fail on length or on letters, so the two kinds cannot be
// mistaken for each other here.
bool is_fresh_id(const std::string& id) {
    return id.size() == 12 && std::all_of(id.begin(), id.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// Puts one spawned player on the flat map with no manager running, so the snapshot and difference
// builders are tested as plain functions of the server and player state.
class ParitySnapshotTest : public test::FlatServerTest {
  protected:
    ParitySnapshotTest() {
        player = add_player(3, retail::TEAM1, "Abel");
        player->spawn(256.5, 256.5, EYE_Z);
    }
    // Passes no overrides, so the derived values rest on the default movement constants. A test
    // that wants an override has to call build_server_snapshot itself.
    json snapshot() const { return build_server_snapshot(server, *player, {}); }

    PlayerPtr player;
};

TEST_F(ParitySnapshotTest, TheSnapshotDescribesTheBodyOnTheLoadedMap) {
    const json s = snapshot();
    EXPECT_EQ(s["player_id"], 3);
    EXPECT_EQ(s["player_name"], "Abel");
    EXPECT_EQ(s["server_loop_count"], server.loop_count);
    EXPECT_EQ(s["position"], (json{{"x", 256.5}, {"y", 256.5}, {"z", EYE_Z}}));
    EXPECT_EQ(s["derived"]["surface_z"], world::FLAT_MAP_GROUND_Z);
    EXPECT_DOUBLE_EQ(s["derived"]["anchor_delta"].get<double>(), 2.25);
    EXPECT_DOUBLE_EQ(s["derived"]["contact_offset"].get<double>(), 2.25);
    EXPECT_DOUBLE_EQ(s["derived"]["height"].get<double>(), 2.7);
    EXPECT_DOUBLE_EQ(s["derived"]["feet_z"].get<double>(), EYE_Z + 2.25);
    EXPECT_DOUBLE_EQ(s["derived"]["body_bottom_z"].get<double>(), EYE_Z + 2.7);
    // A player that has only been spawned has no drift at all, so exact equality is right here,
    // unlike the derived sums above.
    EXPECT_EQ(s["drift"]["magnitude"], 0.0);
    EXPECT_TRUE(s["movement_debug"].is_object());
    EXPECT_FALSE(s["states"]["pending_jump"].get<bool>());
}

TEST_F(ParitySnapshotTest, AColumnOutsideTheMapHasNoSurface) {
    // The x of -3 lies off the map while y and z stay ordinary, so the missing column alone causes
    // the nulls.
    player->set_position(-3.0, 10.0, EYE_Z);
    const json s = snapshot();
    // The snapshot must say null and not some number: a made-up surface would enter the difference
    // as a real height, and the anchor delta derived from it would be meaningless too.
    EXPECT_TRUE(s["derived"]["surface_z"].is_null());
    EXPECT_TRUE(s["derived"]["anchor_delta"].is_null());
}

// The height follows the contact offset with a constant 0.45 between them: 2.25 gives 2.7 by
// default, and 2.0 gives 2.45 here.
TEST_F(ParitySnapshotTest, TheOverridesInForceMoveTheContactOffset) {
    vrnlib::set_debug_movement_override("standing_pos_above_ground", 2.0);
    const json s = build_server_snapshot(server, *player, vrnlib::get_debug_movement_overrides());
    // The override table belongs to vrnlib and not to the fixture, so it is emptied by hand. An
    // entry left behind would change the movement constants for later tests in the same process.
    vrnlib::reset_debug_movement_overrides();
    EXPECT_DOUBLE_EQ(s["derived"]["contact_offset"].get<double>(), 2.0);
    EXPECT_DOUBLE_EQ(s["derived"]["height"].get<double>(), 2.45);
    EXPECT_EQ(s["override_state"], (json{{"standing_pos_above_ground", 2.0}}));
}

// One row of the difference table: an edit to an otherwise matching pair, the exact flags it must
// raise, in order, and the keys that must then be null.
struct DifferenceCase {
    const char* name;
    // Receives both sides for editing, the client first. An edit may read the server side to
    // derive a client value that is certain to differ from it.
    std::function<void(json& client, json& server)> change;
    std::vector<std::string> flags;
    // Defaults to empty so that rows about plain mismatches can leave it out.
    std::vector<std::string> null_keys = {};
};

// Each row starts from a fresh matching pair, so a flag can come only from that row's own edit.
// Pairs of rows mark the tolerances from both sides: 0.3 off in position is flagged and 0.2 is
// not.
TEST_F(ParitySnapshotTest, TheDifferenceFlagsEachMismatchInTableOrder) {
    const std::vector<DifferenceCase> cases = {
        {"matching", [](json&, json&) {}, {}},
        {"position 0.3 off",
         [](json& c, json&) { c["snapshot"]["player"]["position"]["x"] = 256.8; },
         {"position_mismatch"}},
        {"position 0.2 off",
         [](json& c, json&) { c["snapshot"]["player"]["position"]["z"] = EYE_Z + 0.2; },
         {}},
        {"no velocity object",
         [](json& c, json&) { c["snapshot"]["player"].erase("velocity"); },
         {},
         {"velocity_delta", "velocity_distance"}},
        {"velocity without an axis",
         [](json& c, json&) { c["snapshot"]["player"]["velocity"].erase("y"); },
         {},
         {"velocity_delta", "velocity_distance"}},
        {"velocity not an object",
         [](json& c, json&) {
             // Three bare numbers carry no axis names, so they count as no velocity at all. The
             // result is null deltas and no flag, the same as for a missing object.
             c["snapshot"]["player"]["velocity"] = json::array({0, 0, 0});
         },
         {},
         {"velocity_delta", "velocity_distance"}},
        {"velocity 0.3 off",
         [](json& c, json&) { c["snapshot"]["player"]["velocity"]["x"] = 0.3; },
         {"velocity_mismatch"}},
        {"orientation 0.06 off",
         [](json& c, json& s) {
             // The offset is added to the server's own value, so the row tests a difference of
             // 0.06 whatever direction the spawn chose.
             c["snapshot"]["player"]["orientation"]["y"] =
                 s["orientation"]["y"].get<double>() + 0.06;
         },
         {"orientation_mismatch"}},
        {"grounded differs",
         [](json& c, json& s) {
             // Negating the server's value guarantees a mismatch whichever way the snapshot
             // reports grounded. A fixed true or false would match in one of the two cases.
             c["snapshot"]["derived"]["estimated_grounded"] = !s["states"]["grounded"].get<bool>();
         },
         {"grounded_mismatch"}},
        {"grounded absent",
         [](json& c, json&) { c["snapshot"]["derived"].erase("estimated_grounded"); },
         {},
         {"client_grounded"}},
        {"airborne differs",
         [](json& c, json& s) {
             c["snapshot"]["player"]["states"]["airborne"] = !s["states"]["airborne"].get<bool>();
         },
         {"airborne_mismatch"}},
        {"wade differs",
         [](json& c, json&) { c["snapshot"]["player"]["states"]["wade"] = true; },
         {"wade_mismatch"}},
        {"jump differs",
         [](json& c, json&) { c["snapshot"]["player"]["states"]["jump"] = true; },
         {"jump_edge_mismatch"}},
        {"crouch differs",
         [](json& c, json&) { c["snapshot"]["player"]["states"]["crouch"] = true; },
         {"crouch_height_mismatch"}},
        {"surface one cell off",
         [](json& c, json&) {
             // A whole cell is flagged and the half cell in the next row is not. The anchor flag
             // stays down because the client's anchor delta is read from its own field and not
             // worked out again from this surface.
             c["snapshot"]["derived"]["surface_z"] = world::FLAT_MAP_GROUND_Z + 1;
         },
         {"surface_z_mismatch"}},
        {"surface half a cell off",
         [](json& c, json&) {
             c["snapshot"]["derived"]["surface_z"] = world::FLAT_MAP_GROUND_Z + 0.5;
         },
         {}},
        {"anchor 0.3 off",
         [](json& c, json&) { c["snapshot"]["derived"]["delta_anchor_to_surface"] = 2.55; },
         {"anchor_semantics_mismatch"}},
        {"client climbs a step",
         [](json& c, json&) { c["snapshot"]["derived"]["step_delta"] = 0.5; },
         {"step_climb"}},
        {"both climb a step",
         [](json& c, json& s) {
             // Steps of 1.0 and 0.9 count as the same climb seen from both sides. The flag is for
             // a climb that only one side made, as in the row above.
             c["snapshot"]["derived"]["step_delta"] = 1.0;
             s["movement_debug"]["step_delta"] = 0.9;
         },
         {}},
        {"server landed, client speed 0",
         [](json&, json& s) { s["movement_debug"]["landed"] = true; },
         {"fall_landing"}},
        {"server landed, client speed absent",
         [](json& c, json& s) {
             // An absent speed has to mean the same as a speed of 0, namely that the client did
             // not land. The server's landing is then unmatched and flagged.
             c["snapshot"]["derived"].erase("last_landing_speed");
             s["movement_debug"]["landed"] = true;
         },
         {"fall_landing"}},
        {"both landed",
         [](json& c, json& s) {
             // A positive speed is the client's sign of a landing, while the server reports a
             // boolean. With both present the landings agree and the size of the speed does not
             // matter.
             c["snapshot"]["derived"]["last_landing_speed"] = 0.8;
             s["movement_debug"]["landed"] = true;
         },
         {}},
        {"client landed alone",
         [](json& c, json&) { c["snapshot"]["derived"]["last_landing_speed"] = 0.8; },
         {"fall_landing"}},
        {"server drift 0.3",
         [](json&, json& s) { s["drift"]["magnitude"] = 0.3; },
         {"smoothing_correction"}},
        {"client input disabled",
         [](json& c, json&) { c["client_state"]["disable_player_input"] = true; },
         {"smoothing_correction", "client_input_disabled"}},
        {"disabled and off in position",
         [](json& c, json&) {
             // This one switch raises two flags, smoothing_correction and client_input_disabled.
             // Combined with the position edit it shows that the order follows the table and not
             // the order of the edits.
             c["client_state"]["disable_player_input"] = true;
             c["snapshot"]["player"]["position"]["y"] = 257.0;
         },
         {"position_mismatch", "smoothing_correction", "client_input_disabled"}},
        {"empty payload",
         [](json& c, json&) { c = json::object(); },
         {},
         {"position_delta", "position_distance", "client_surface_z", "client_landing_speed"}},
        {"payload of wrong types",
         [](json& c, json&) {
             // A string where a boolean or a number belongs is treated as absent: the client value
             // becomes null, nothing is flagged and nothing throws. Even "62" is not converted to
             // a number.
             c["snapshot"]["player"]["states"]["airborne"] = "yes";
             c["snapshot"]["derived"]["surface_z"] = "62";
         },
         {},
         {"client_airborne", "client_surface_z"}},
    };
    // Taken once, before the loop, and copied for each row. The edits work on the copies, so no
    // row sees what an earlier one changed.
    const json base = snapshot();
    for (const auto& test_case : cases) {
        SCOPED_TRACE(test_case.name);
        json client = test::matching_payload(base);
        json server_side = base;
        // Runs after both copies are made, because several edits read the server side while they
        // write the client side.
        test_case.change(client, server_side);
        const json diff = build_difference(client, server_side);
        EXPECT_EQ(diff["flags"].get<std::vector<std::string>>(), test_case.flags);
        std::size_t true_categories = 0;
        // Adding booleans counts the categories that are on. The list of flags and the map of
        // categories are two views of one result, and this count ties them together.
        for (const auto& [name, on] : diff["categories"].items()) true_categories += on.get<bool>();
        const bool input_disabled = diff["client_input_disabled"].get<bool>();
        // client_input_disabled is a flag without a category, so it is added by hand. In the row
        // "disabled and off in position", two categories plus this one equal the three flags.
        EXPECT_EQ(true_categories + (input_disabled ? 1 : 0), test_case.flags.size());
        // All 13 categories are present whether on or off, so a reader of the difference can look
        // one up without checking that it exists.
        EXPECT_EQ(diff["categories"].size(), 13u);
        // The difference is const, and a const subscript needs the key to exist. The rule tested
        // is therefore that the key is there and holds null, not that it was left out.
        for (const auto& key : test_case.null_keys) EXPECT_TRUE(diff[key].is_null()) << key;
    }
}

TEST_F(ParitySnapshotTest, TheDifferenceReportsBothSidesAndTheAnchors) {
    const json base = snapshot();
    json client = test::matching_payload(base);
    client["snapshot"]["player"]["position"]["x"] = 256.8;
    const json diff = build_difference(client, base);
    // 256.8 - 256.5 is not exactly 0.3 in binary floating point. The exact comparison holds only
    // because the reported deltas are rounded.
    EXPECT_EQ(diff["position_delta"], (json{{"x", 0.3}, {"y", 0.0}, {"z", 0.0}}));
    EXPECT_EQ(diff["position_distance"], 0.3);
    EXPECT_EQ(diff["velocity_distance"], 0.0);
    // The frame number comes from the matching payload and appears unchanged, so a difference can
    // be traced back to the client frame it describes.
    EXPECT_EQ(diff["client_anchors"], (json{{"frame", 7}}));
    EXPECT_EQ(diff["server_anchors"]["server_loop_count"], server.loop_count);
    EXPECT_EQ(diff["server_surface_z"], world::FLAT_MAP_GROUND_Z);
    EXPECT_EQ(diff["client_surface_z"], world::FLAT_MAP_GROUND_Z);
    // Compared with the snapshot and not with a literal, because the point is that the difference
    // passes the server's value through.
    EXPECT_EQ(diff["server_grounded"], base["states"]["grounded"]);
    EXPECT_FALSE(diff["client_input_disabled"].get<bool>());
    EXPECT_FALSE(diff["server_pending_jump"].get<bool>());
}

// --- encodings and the summary ----------------------------------------------------------------

TEST(ParityEncodingTest, ACaptureLineHasSortedKeysSpacedSeparatorsAndAsciiEscapes) {
    // The keys are out of order at two depths, the name holds non-ASCII letters, and a stale
    // session_id is already present, so one record exercises every rule of the encoding.
    const json record = json::parse(
        R"({"name":"\u00e9t\u00e9","kind":"event","b":[1,2.5,{"z":null,"a":true}],"e":{},)"
        R"("l":[],"session_id":"stale"})");
    // The session id passed in replaces the stale one. Keys are sorted inside nested objects too,
    // empty containers stay closed up, and the newline belongs to the encoded line, which makes
    // the result one complete NDJSON record.
    EXPECT_EQ(debug_parity::encode_capture_line(record, "s1"),
              "{\"b\": [1, 2.5, {\"a\": true, \"z\": null}], \"e\": {}, \"kind\": \"event\", "
              "\"l\": [], \"name\": \"\\u00e9t\\u00e9\", \"session_id\": \"s1\"}\n");
}

TEST(ParityEncodingTest, AReplyHasSortedKeysNoSpacesAndAsciiEscapes) {
    // The space inside the array shows that the reply is written anew from the parsed value and
    // does not keep the input's spacing.
    const json reply = json::parse(R"({"b":{"y":[1, 2],"x":"\u00e9"},"a":0.25})");
    // Unlike a capture line, a reply has no spaces after its separators and no newline at the end,
    // and it gets no session_id.
    EXPECT_EQ(debug_parity::encode_reply(reply), R"({"a":0.25,"b":{"x":"\u00e9","y":[1,2]}})");
}

// The expected texts fix the whole layout, including the notation for values: None for null, False
// for false, single quotes in maps, and 0.0 keeping its decimal. A reader that matches lines by
// text depends on each of these.
TEST(ParitySummaryTest, EachRecordKindHasItsLines) {
    const debug_parity::SummarySubject subject{"s1", "Abel", 3, "127.0.0.1", 32895};
    // Kept apart from the transport line because the kind line stands between the two in the
    // finished text.
    const std::string head = "session_id=s1\nplayer=Abel (3)\n";
    const std::string transport = "transport=127.0.0.1:32895\n";
    struct Case {
        const char* name;
        json record;
        // The overrides in force come separately from the record, so any kind of record can show
        // them. An empty map leaves the line out altogether, while empty flags or categories still
        // print as a dash.
        std::map<std::string, double> overrides;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"sample with flags",
         {{"kind", "sample"},
          {"sample_id", 7},
          {"diff",
           {{"flags", {"position_mismatch", "smoothing_correction", "client_input_disabled"}},
            {"categories",
             {{"position", true}, {"velocity", false}, {"smoothing_correction", true}}},
            {"position_distance", 0.3},
            {"velocity_distance", nullptr},
            {"orientation_distance", 0.0}}}},
         {},
         head + "kind=sample\n" + transport +
             "sample_id=7\nflags=position_mismatch,smoothing_correction,client_input_disabled\n"
             "categories=position,smoothing_correction\nposition_distance=0.3\n"
             "velocity_distance=None\norientation_distance=0.0\n"},
        {"sample without flags",
         {{"kind", "sample"},
          {"sample_id", 8},
          {"diff",
           {{"flags", json::array()},
            {"categories", {{"position", false}}},
            {"position_distance", 0.01},
            {"velocity_distance", 0.0},
            {"orientation_distance", 0.0}}}},
         {{"walk_accel", 2.5}},
         head + "kind=sample\n" + transport +
             "sample_id=8\nflags=-\ncategories=-\nposition_distance=0.01\n"
             "velocity_distance=0.0\norientation_distance=0.0\noverrides={'walk_accel': 2.5}\n"},
        {"toggle",
         {{"kind", "toggle"}, {"enabled", false}},
         {},
         head + "kind=toggle\n" + transport + "enabled=False\n"},
        {"override set",
         {{"kind", "override_set"}, {"payload", {{"name", "walk_accel"}, {"value", 2.5}}}},
         {{"walk_accel", 2.5}},
         head + "kind=override_set\n" + transport +
             "override_payload={'name': 'walk_accel', 'value': 2.5}\n"
             "overrides={'walk_accel': 2.5}\n"},
        {"override reset",
         {{"kind", "override_reset"}, {"payload", {{"name", "walk_accel"}, {"value", nullptr}}}},
         {},
         head + "kind=override_reset\n" + transport +
             "override_payload={'name': 'walk_accel', 'value': None}\n"},
    };
    for (const auto& test_case : cases) {
        SCOPED_TRACE(test_case.name);
        // The whole text is compared, so an extra line, a missing one or a changed order fails as
        // surely as a wrong value.
        EXPECT_EQ(debug_parity::build_summary_text(subject, test_case.record, test_case.overrides),
                  test_case.text);
    }
}

// --- datagrams and addresses ------------------------------------------------------------------

TEST(ParityTransportRulesTest, OnlyLoopbackHostsMayBeBound) {
    struct Case {
        const char* host;
        // The address expected after normalising, or nullopt where the host must be refused.
        std::optional<std::string> bound;
    };
    const std::vector<Case> cases = {
        {"127.0.0.1", "127.0.0.1"},
        {"127.5.6.7", "127.5.6.7"},
        {"localhost", "127.0.0.1"},
        {"LocalHost", "127.0.0.1"},
        {"::1", "::1"},
        {"0.0.0.0", std::nullopt},
        {"::", std::nullopt},
        {"192.0.2.2", std::nullopt},
        {"128.0.0.1", std::nullopt},
        {"::ffff:127.0.0.1", std::nullopt},
        {"example.invalid", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& test_case : cases) {
        SCOPED_TRACE(test_case.host);
        const auto address = DebugParityManager::loopback_bind_address(test_case.host);
        // An ASSERT, because the comparison below dereferences the expected address. Going on with
        // an address that should have been refused would read an empty optional.
        ASSERT_EQ(address.has_value(), test_case.bound.has_value());
        if (address) {
            EXPECT_EQ(address->to_string(), *test_case.bound);
        }
    }
}

TEST(ParityTransportRulesTest, OnlyUtf8JsonObjectsOfBoundedDepthAreMessages) {
    // Forty arrays inside the object make 41 levels, which is refused, while nested_ok makes 31
    // and is accepted. The two rows bracket the depth bound without naming its exact value.
    const std::string deep = std::string(40, '[') + std::string(40, ']');
    const std::string nested_ok = "{\"a\":" + std::string(30, '[') + std::string(30, ']') + "}";
    struct Case {
        const char* name;
        std::string datagram;
        bool accepted;
    };
    // Valid JSON is not enough: the top level must be an object, so an array and a number are
    // refused. The byte 0xff never occurs in UTF-8, which makes that row invalid although its JSON
    // structure is sound.
    const std::vector<Case> cases = {
        {"object", R"({"message_type":"hello"})", true},
        {"nested within the bound", nested_ok, true},
        {"array", "[1,2]", false},
        {"number", "5", false},
        {"empty", "", false},
        {"broken", R"({"message_type":)", false},
        {"invalid utf-8", "{\"a\":\"\xff\"}", false},
        {"too deep", "{\"a\":" + deep + "}", false},
    };
    for (const auto& test_case : cases) {
        SCOPED_TRACE(test_case.name);
        // Every refusal is an empty optional and not an exception, so a malformed datagram needs
        // no handler at the call.
        EXPECT_EQ(DebugParityManager::decode_datagram(test_case.datagram).has_value(),
                  test_case.accepted);
    }
}

TEST(ParityTransportRulesTest, RequestedSessionIdsAreLettersDigitsDashesAndUnderscores) {
    EXPECT_TRUE(DebugParityManager::valid_session_id("ok_id-1"));
    // The longest id allowed is accepted here and one character more is refused below, which fixes
    // the bound as inclusive.
    EXPECT_TRUE(DebugParityManager::valid_session_id(std::string(MAX_SESSION_ID_LENGTH, 'a')));
    // The id becomes part of a file name, so separators and dots must not get through: "../x"
    // would lead out of the capture folder. Letters means ASCII letters only, hence the refusal of
    // the two-byte one.
    for (const std::string& bad :
         {std::string(), std::string("bad id"), std::string("../x"), std::string("a.b"),
          std::string("\xc3\xa9"), std::string(MAX_SESSION_ID_LENGTH + 1, 'a')}) {
        EXPECT_FALSE(DebugParityManager::valid_session_id(bad)) << bad;
    }
}

// --- the capture writer -----------------------------------------------------------------------

CaptureWorkItem record_item(const std::filesystem::path& path, int n) {
    // The number n marks each record, so a test can tell from the file which ones arrived and in
    // what order. The session id travels beside the record and enters the line only when it is
    // encoded.
    CaptureWorkItem item;
    item.kind = CaptureItemKind::record;
    item.path = path;
    item.session_id = "w";
    item.record = {{"kind", "event"}, {"n", n}};
    return item;
}

// The flush interval and batch are set beyond what these tests reach, so lines get to disk through
// stop() or the closing of a file and not through a lucky periodic flush. The 64 places in the
// queue are what the full-queue test counts on.
CaptureWriterSettings quiet_settings() {
    CaptureWriterSettings settings;
    settings.queue_capacity = 64;
    settings.flush_interval = 600.0;
    settings.flush_batch = 100000;
    return settings;
}

TEST(ParityCaptureWriterTest, EveryAcceptedRecordIsInItsFileWhenTheWriterStops) {
    test::TempDir dir;
    // Declared before the writer, which updates it by reference, so that it outlives the writer
    // and can still be read after the inner block ends.
    DebugParityCounters counters;
    {
        CaptureWriter writer(quiet_settings(), counters);
        for (int n = 0; n < 50; ++n) {
            ASSERT_TRUE(writer.offer(record_item(dir / "a.ndjson", n)));
            // Stays below the queue bound.
            test::eventually([&] { return writer.queued() < 32; });
        }
        // Stopping drains the queue before it returns. Without that, records already accepted
        // would be lost, and the file could not be read reliably afterwards.
        writer.stop();
        EXPECT_FALSE(writer.running());
        // A stopped writer takes nothing more, and the refusal is counted like any other drop.
        // This is the single dropped record expected below.
        EXPECT_FALSE(writer.offer(record_item(dir / "a.ndjson", 99)));
    }
    const auto lines = ndjson_lines(dir / "a.ndjson");
    ASSERT_EQ(lines.size(), 50u);
    // One queue and one writer keep the order of the offers, so line n holds record n.
    for (int n = 0; n < 50; ++n) EXPECT_EQ(lines[n]["n"], n);
    EXPECT_EQ(lines[0]["session_id"], "w");
    EXPECT_EQ(counters.dropped_records.load(), 1u);
    EXPECT_EQ(counters.writer_errors.load(), 0u);
}

TEST(ParityCaptureWriterTest, AFullQueueDropsAndCountsWhileTheDiskIsStuck) {
    test::TempDir dir;
    // The path becomes a named pipe. Opening one for writing waits until somebody opens it for
    // reading, which holds the writer up for as long as the test likes.
    const auto slow = dir / "slow.ndjson";
    // A pipe nobody reads yet: opening it blocks the writer as a stuck disk would.
    ASSERT_EQ(::mkfifo(slow.c_str(), 0600), 0);
    DebugParityCounters counters;
    CaptureWriter writer(quiet_settings(), counters);
    ASSERT_TRUE(writer.offer(record_item(slow, 0)));
    // Waits until the writer has taken record 0 off the queue and is on its way into the blocked
    // open. Otherwise that record could still hold one of the 64 places, and the last offer of the
    // next loop would fail.
    ASSERT_TRUE(test::eventually([&] { return writer.queued() == 0; }));
    for (int n = 1; n <= 64; ++n) EXPECT_TRUE(writer.offer(record_item(slow, n))) << n;
    // The queue is full, so each offer returns false at once instead of waiting for the disk.
    // These ten are the drops counted next.
    for (int n = 65; n < 75; ++n) EXPECT_FALSE(writer.offer(record_item(slow, n))) << n;
    EXPECT_EQ(counters.dropped_records.load(), 10u);

    std::string received;
    // Opening the read end releases the writer. It needs a thread of its own, started before
    // stop(), because stop() waits for the queue to drain and nothing drains while the pipe has no
    // reader.
    std::thread reader([&] {
        std::ifstream in(slow, std::ios::binary);
        received.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    });
    // Writes the remaining records and closes the pipe. That close gives the reader its end of
    // file, so the join has to come after it.
    writer.stop();
    // The received text belongs to the reader thread until this join, so it must not be parsed
    // earlier.
    reader.join();
    std::istringstream lines(received);
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
        EXPECT_EQ(json::parse(line)["n"], count);
    }
    // One record held by the writer plus 64 in the queue make 65. The check inside the loop shows
    // that none is missing or out of place, so only the newest offers were dropped.
    EXPECT_EQ(count, 65);
}

TEST(ParityCaptureWriterTest, TheStalestFileIsClosedToStayWithinTheOpenFileBound) {
    test::TempDir dir;
    DebugParityCounters counters;
    CaptureWriterSettings settings = quiet_settings();
    // Two places for four file names force the writer to close files while others are still to
    // come.
    settings.max_open_files = 2;
    CaptureWriter writer(settings, counters);
    // The names c and d push a and b out of the two places, so the last two records go to files
    // that already exist and must be opened again.
    const std::vector<std::string> order = {"a", "b", "a", "c", "d", "a", "b"};
    int n = 0;
    for (const auto& name : order) {
        ASSERT_TRUE(writer.offer(record_item(dir / (name + ".ndjson"), n++)));
        // Letting the queue empty between offers makes the writer take the names one at a time, so
        // the bound is checked along the way and not only at the end.
        ASSERT_TRUE(test::eventually([&] { return writer.queued() == 0; }));
        // At most two, not exactly two: an item leaves the queue before its file is open, so the
        // count may lag behind by one step.
        EXPECT_LE(writer.open_files(), 2u);
    }
    writer.stop();
    // Stopping closes every file, which is also what makes the contents below complete on disk.
    EXPECT_EQ(writer.open_files(), 0u);
    auto numbers = [&](const std::string& name) {
        std::vector<int> out;
        for (const auto& line : ndjson_lines(dir / (name + ".ndjson"))) out.push_back(line["n"]);
        return out;
    };
    // A reopened file is appended to, never truncated.
    EXPECT_EQ(numbers("a"), (std::vector<int>{0, 2, 5}));
    EXPECT_EQ(numbers("b"), (std::vector<int>{1, 6}));
    EXPECT_EQ(numbers("c"), (std::vector<int>{3}));
    EXPECT_EQ(counters.writer_errors.load(), 0u);
}

TEST(ParityCaptureWriterTest, RecordsBeyondTheByteBoundAreDroppedAndCounted) {
    test::TempDir dir;
    DebugParityCounters counters;
    // Measures a line with the same encoder and the same session id that the writer uses. Records
    // 1 to 5 all have a one-digit n, so each of their lines has this size.
    const std::size_t line_size =
        debug_parity::encode_capture_line(record_item(dir / "x", 1).record, "w").size();
    CaptureWriterSettings settings = quiet_settings();
    settings.max_bytes = 3 * line_size;
    {
        CaptureWriter writer(settings, counters);
        // All five offers succeed, because the byte bound is applied when the writer writes and
        // not when a record is queued. An accepted offer is therefore no promise that the record
        // reaches the file.
        for (int n = 1; n <= 5; ++n) ASSERT_TRUE(writer.offer(record_item(dir / "x", n)));
        writer.stop();
        // The third line ends exactly on the bound and is still written, so the bound is
        // inclusive. Only whole lines count, and no part of the fourth appears.
        EXPECT_EQ(writer.bytes_written(), 3 * line_size);
    }
    EXPECT_EQ(ndjson_lines(dir / "x").size(), 3u);
    // Records 4 and 5. The queue has room for 64, so these drops come from the byte bound alone.
    EXPECT_EQ(counters.dropped_records.load(), 2u);
}

TEST(ParityCaptureWriterTest, AFileErrorDropsOneItemAndTheWriterGoesOn) {
    test::TempDir dir;
    DebugParityCounters counters;
    {
        CaptureWriter writer(quiet_settings(), counters);
        // The folder does not exist and the writer does not create it, so the open fails. The
        // offer still succeeds, since disk errors show up later on the writer's side.
        ASSERT_TRUE(writer.offer(record_item(dir / "missing" / "x.ndjson", 1)));
        CaptureWorkItem summary;
        // A summary carries finished text in place of a JSON record, and is written as it stands.
        summary.kind = CaptureItemKind::summary;
        summary.path = dir / "latest.txt";
        summary.text = "first\n";
        ASSERT_TRUE(writer.offer(summary));
        summary.text = "second\n";
        ASSERT_TRUE(writer.offer(summary));
        // Comes after the failing item, so its line proves that the writer survived the error.
        ASSERT_TRUE(writer.offer(record_item(dir / "ok.ndjson", 2)));
        writer.stop();
    }
    // One failed item counts one error, and the summaries and the good record add none.
    EXPECT_EQ(counters.writer_errors.load(), 1u);
    EXPECT_EQ(ndjson_lines(dir / "ok.ndjson").size(), 1u);
    // A summary replaces the whole file.
    EXPECT_EQ(test::read_file(dir / "latest.txt"), "second\n");
}

// --- the manager ------------------------------------------------------------------------------

class ParityManagerTest : public test::FlatServerTest {
  protected:
    // The settings are changed before any manager exists, because the manager starts its transport
    // and writer during construction. A test that wants other settings must likewise change them
    // before calling make().
    ParityManagerTest() {
        server.config.debug_parity = true;
        server.config.debug_parity_port = 0;  // any free loopback port
    }

    std::unique_ptr<DebugParityManager> make(DebugParityLimits limits = {}) {
        auto manager = std::make_unique<DebugParityManager>(server, dir.path(), limits);
        // Replaces the real clock with the fixture's own field, so throttles move only when a test
        // changes it. The function holds a pointer to the fixture, so a manager must not outlive
        // it.
        manager->monotonic_clock = [this] { return now; };
        return manager;
    }
    PlayerPtr spawned(int id, const std::string& name) {
        auto player = add_player(id, retail::TEAM1, name);
        player->spawn(256.5, 256.5, EYE_Z);
        return player;
    }
    // The type is set after the other fields, on a copy of them, so it wins over any message_type
    // already there.
    static json message(const std::string& type, json fields = json::object()) {
        fields["message_type"] = type;
        return fields;
    }
    // Builds the file name independently of the manager, so that the tests check the naming rule
    // and do not merely repeat the manager's own answer.
    std::filesystem::path capture(const std::string& session_id) const {
        return dir / ("physics_parity_server_" + session_id + ".ndjson");
    }
    // This run's override token, read from its file as the operator would.
    static std::string token_of(const DebugParityManager& manager) {
        std::string text = test::read_file(manager.override_token_path());
        // Removes a single newline at the end, since the token is compared as sent and a newline
        // would make it wrong.
        if (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }

    test::TempDir dir;
    // An arbitrary starting time. Only the differences from it matter to the throttles.
    double now = 100.0;
};

TEST_F(ParityManagerTest, WithTelemetryOffNothingRunsButTheFolderExists) {
    server.config.debug_parity = false;
    // Two levels that do not exist yet, so the manager has to create the parents as well.
    const auto folder = dir / "nested" / "logs";
    DebugParityManager manager(server, folder);
    EXPECT_TRUE(std::filesystem::is_directory(folder));
    EXPECT_FALSE(manager.transport_running());
    EXPECT_FALSE(manager.writer_running());
    const auto player = spawned(1, "p1");
    // A join and a hello both open a session when telemetry is on, so an empty session map
    // afterwards shows that both ways in are closed.
    manager.on_player_join(*player);
    manager.handle_transport_message(message("hello", {{"player_id", 1}}), std::nullopt);
    EXPECT_TRUE(manager.sessions.empty());
}

TEST_F(ParityManagerTest, AFolderThatCannotBeMadeFailsTheConstruction) {
    // An ordinary file stands where the parent folder would have to be, so creating the folder
    // fails whatever the user's permissions are.
    const auto blocker = dir.write("blocker", "a file where a folder should be");
    EXPECT_THROW(DebugParityManager(server, blocker / "logs"), std::filesystem::filesystem_error);
    asio::io_context other;
    // The server builds its own manager, and the error must come through that constructor as well
    // instead of leaving a server without its folder.
    EXPECT_THROW(KelvarnServer(other.get_executor(), ServerConfig{}, nullptr, blocker / "logs"),
                 std::filesystem::filesystem_error);
}

TEST_F(ParityManagerTest, ALoopbackTransportBindsAndANonLoopbackHostIsRefused) {
    {
        auto manager = make();
        EXPECT_TRUE(manager->transport_running());
        // The configured port is 0, so the system picks one, and this is how a caller learns
        // which.
        EXPECT_TRUE(manager->bound_port().has_value());
    }
    for (const std::string host : {"0.0.0.0", "192.0.2.2", "example.invalid"}) {
        SCOPED_TRACE(host);
        // Installed before the manager is made, because the refusal is logged during construction.
        test::LogCapture logs;
        server.config.debug_parity_host = host;
        auto manager = make();
        EXPECT_FALSE(manager->transport_running());
        // Messages are still handled; they only cannot arrive.
        EXPECT_TRUE(manager->writer_running());
        EXPECT_TRUE(logs.contains("Debug parity transport refused: debug_parity_host " + host +
                                  " is not a loopback address"));
    }
}

TEST_F(ParityManagerTest, RequestedSessionIdsAreUsedOnlyWhenValid) {
    const auto player = spawned(1, "p1");
    struct Case {
        // Each row gets a new manager, so the same player starts without a session and an id left
        // from the row before cannot pass for a fresh one.
        const char* name;
        json requested;
        bool used;
    };
    const std::vector<Case> cases = {
        {"plain", "ok_id-1", true},
        {"longest", std::string(MAX_SESSION_ID_LENGTH, 'z'), true},
        {"blank inside", "bad id!", false},
        {"path", "../escape", false},
        {"non-ascii", "caf\xc3\xa9", false},
        {"empty", "", false},
        {"too long", std::string(MAX_SESSION_ID_LENGTH + 1, 'z'), false},
        {"a number", 5, false},
    };
    for (const auto& test_case : cases) {
        SCOPED_TRACE(test_case.name);
        auto manager = make();
        manager->handle_transport_message(
            message("hello", {{"player_id", 1}, {"session_id", test_case.requested}}),
            std::nullopt);
        // Guards the lookup below. It also shows that an unusable id does not turn the player
        // away: the session opens all the same.
        ASSERT_EQ(manager->sessions.size(), 1u);
        const std::string id = manager->sessions.at(1).session_id;
        if (test_case.used) {
            EXPECT_EQ(id, test_case.requested.get<std::string>());
        } else {
            // A bad id, even one of the wrong type, is replaced by a generated one and is not
            // reported as an error.
            EXPECT_TRUE(is_fresh_id(id)) << id;
        }
        EXPECT_EQ(manager->sessions.at(1).capture_path, capture(id));
    }
}

TEST_F(ParityManagerTest, AJoinOpensTheSessionAHelloWithoutAnIdJoins) {
    const auto player = spawned(2, "p2");
    auto manager = make();
    // A join opens the session but writes no record of its own, which is why the file at the end
    // holds only the hello.
    manager->on_player_join(*player);
    ASSERT_EQ(manager->sessions.size(), 1u);
    const std::string joined = manager->sessions.at(2).session_id;
    EXPECT_TRUE(is_fresh_id(joined));
    manager->handle_transport_message(message("hello", {{"player_id", 2}}), std::nullopt);
    // A hello without an id takes up the open session. Were it to start another, the records from
    // before and after it would be split over two files.
    EXPECT_EQ(manager->sessions.at(2).session_id, joined);
    EXPECT_EQ(manager->sessions_created(), 1u);
    // Closing stops the writer and so brings every accepted record to disk. The tests that read
    // capture files all do this first.
    manager->close();
    EXPECT_EQ(kinds_of(ndjson_lines(capture(joined))), (std::vector<std::string>{"hello"}));
}

TEST_F(ParityManagerTest, ANewSessionIdReplacesTheSessionAndItsFile) {
    const auto player = spawned(1, "p1");
    auto manager = make();
    manager->handle_transport_message(message("hello", {{"player_id", 1}, {"session_id", "one"}}),
                                      std::nullopt);
    manager->handle_transport_message(message("hello", {{"player_id", 1}, {"session_id", "two"}}),
                                      std::nullopt);
    // A player has one session at a time, so the second id takes the place of the first in the
    // map. The file of the first stays on disk.
    ASSERT_EQ(manager->sessions.size(), 1u);
    EXPECT_EQ(manager->sessions.at(1).session_id, "two");
    manager->close();
    EXPECT_EQ(session_files(dir.path()),
              (std::vector<std::string>{"physics_parity_server_one.ndjson",
                                        "physics_parity_server_two.ndjson"}));
    // Uses at() so that a missing record throws here instead of reading past the end. The fields
    // checked below identify the player and the moment, so a line can be understood by itself.
    const auto line = ndjson_lines(capture("two")).at(0);
    EXPECT_EQ(line["session_id"], "two");
    EXPECT_EQ(line["player_id"], 1);
    EXPECT_EQ(line["player_name"], "p1");
    EXPECT_EQ(line["server_loop_count"], server.loop_count);
}

TEST_F(ParityManagerTest, PlayersResolveByIdByNamePrefixOrFromTheSampleSnapshot) {
    // Contains "ab", but not at the start, and has the lowest id, so a search by substring would
    // wrongly pick this player.
    spawned(1, "Xab");
    spawned(2, "ABel");
    spawned(3, "Cora");
    auto manager = make();
    manager->handle_transport_message(message("hello", {{"player_name", "ab"}}), std::nullopt);
    // "ab" finds "ABel": the comparison ignores letter case but insists on the beginning of the
    // name.
    EXPECT_TRUE(manager->sessions.contains(2));
    // An id the roster lacks falls back to the name.
    manager->handle_transport_message(message("hello", {{"player_id", 40}, {"player_name", "cor"}}),
                                      std::nullopt);
    EXPECT_TRUE(manager->sessions.contains(3));
    // Neither an id nor a name stands at the top level, so the player has to be found through the
    // id deep inside the sample's own snapshot.
    manager->handle_transport_message(
        message("sample", {{"payload", {{"payload", {{"snapshot", {{"player", {{"id", 1}}}}}}}}}}),
        std::nullopt);
    EXPECT_TRUE(manager->sessions.contains(1));
    // Exactly one session for each of the three messages, so none was also credited to another
    // player.
    EXPECT_EQ(manager->sessions.size(), 3u);
}

TEST_F(ParityManagerTest, AnUnknownPlayerLeavesNoSessionAndNoRecord) {
    spawned(1, "p1");
    auto manager = make();
    // Goes through several message types, because each could open a session of its own accord
    // before the player is found.
    for (const char* type : {"hello", "toggle", "event", "sample", "override_reset_all"}) {
        manager->handle_transport_message(
            message(type, {{"player_name", "nobody"}, {"session_id", "ghost"}}), std::nullopt);
    }
    // An unknown id with no name to fall back on. Player 1 is the only one on the server and still
    // must not be chosen by default.
    manager->handle_transport_message(message("hello", {{"player_id", 9}}), std::nullopt);
    EXPECT_TRUE(manager->sessions.empty());
    // The creation count has a limit, so messages about unknown players must not use any of it up.
    EXPECT_EQ(manager->sessions_created(), 0u);
    manager->close();
    EXPECT_TRUE(session_files(dir.path()).empty());
}

TEST_F(ParityManagerTest, MessagesWithFieldsOfTheWrongTypeAreDropped) {
    spawned(1, "p1");
    auto manager = make();
    // Each message names a known type and has one field of the wrong JSON type, so the
    // unknown-type rule cannot be what drops it.
    const std::vector<json> bad = {
        message("hello", {{"player_id", 1}, {"payload", "not an object"}}),
        message("hello", {{"player_id", "one"}}),
        message("hello", {{"player_name", 7}}),
        message("sample", {{"player_id", 1}, {"payload", {{"sample_id", "abc"}}}}),
        message("sample", {{"player_id", 1}, {"payload", {{"payload", 3}}}}),
        message("event", {{"player_id", 1}, {"payload", {{"event_id", "x"}}}}),
    };
    for (const auto& m : bad) {
        // The handler throws on these, so whoever delivers a message must catch, or one bad
        // datagram would end the receiving loop.
        EXPECT_ANY_THROW(manager->handle_transport_message(m, std::nullopt)) << m.dump();
    }
    // Unknown and missing types are ignored without a word.
    manager->handle_transport_message(message("teleport", {{"player_id", 1}}), std::nullopt);
    manager->handle_transport_message(json{{"player_id", 1}}, std::nullopt);
    // The only valid message of the test, and one without a payload. It shows that the manager
    // still works after the throws and that an event does not need a payload.
    manager->handle_transport_message(message("event", {{"player_id", 1}}), std::nullopt);
    manager->close();
    // The session map can still be read after close(), which is how the generated id is found
    // here.
    const std::string id = manager->sessions.at(1).session_id;
    EXPECT_EQ(kinds_of(ndjson_lines(capture(id))), (std::vector<std::string>{"event"}));
}

TEST_F(ParityManagerTest, OverrideRequestsChangeTheNativeTableOrRecordTheirError) {
    spawned(1, "p1");
    auto manager = make();
    const std::string token = token_of(*manager);
    const auto set = [&](const json& name, const json& value) {
        json payload{{"name", name}};
        // A null value leaves the key out, so the call with nullptr tests a request without any
        // value and not one that sends null.
        if (!value.is_null()) payload["value"] = value;
        manager->handle_transport_message(
            message(
                "override_set",
                {{"player_id", 1}, {"session_id", "ov"}, {"token", token}, {"payload", payload}}),
            std::nullopt);
    };
    set("walk_accel", 2.5);
    // The same map is compared with the manager's own state and with the native table, because the
    // two must not drift apart.
    const std::map<std::string, double> in_force{{"walk_accel", 2.5}};
    EXPECT_EQ(manager->override_state, in_force);
    EXPECT_EQ(vrnlib::get_debug_movement_overrides(), in_force);
    set("walk_accel", "fast");
    set("walk_accel", nullptr);
    set("no_such_override", 1.0);
    set("walk_accel", 1000.0);
    set("", 1.0);  // no name: nothing at all
    // Four requests failed and one had no name, and the 2.5 set earlier is still there. A refused
    // value neither replaces nor clears the one in force.
    EXPECT_EQ(manager->override_state, in_force);
    manager->handle_transport_message(
        message("override_reset", {{"player_id", 1},
                                   {"session_id", "ov"},
                                   {"token", token},
                                   {"payload", {{"name", "walk_accel"}}}}),
        std::nullopt);
    EXPECT_TRUE(manager->override_state.empty());
    set("jump_velocity", 0.5);
    // Runs with jump_velocity still overridden, so that there is something for the stop to
    // restore.
    manager->close();
    // Stopping restores every default.
    EXPECT_TRUE(vrnlib::get_debug_movement_overrides().empty());
    EXPECT_TRUE(manager->override_state.empty());

    const auto lines = ndjson_lines(capture("ov"));
    // Eight requests give seven records: one set, four errors, one reset and one last set. The
    // request with the empty name leaves no trace.
    EXPECT_EQ(kinds_of(lines),
              (std::vector<std::string>{"override_set", "override_error", "override_error",
                                        "override_error", "override_error", "override_reset",
                                        "override_set"}));
    EXPECT_EQ(lines[0]["payload"], (json{{"name", "walk_accel"}, {"value", 2.5}}));
    // The error repeats the value just as it was sent, a string here, so the record shows what was
    // actually asked for.
    EXPECT_EQ(lines[1]["payload"]["value"], "fast");
    EXPECT_EQ(lines[1]["payload"]["error"], "movement override value is not a number");
    // A value that was missing from the request is recorded as null, so every error record has the
    // same keys.
    EXPECT_TRUE(lines[2]["payload"]["value"].is_null());
    EXPECT_EQ(lines[3]["payload"]["error"], "unknown movement override: no_such_override");
    EXPECT_EQ(lines[5]["payload"], (json{{"name", "walk_accel"}, {"value", nullptr}}));
}

// Any local process can reach the loopback port, so an override needs this run's token, which
// only the operator's account can read; without it nothing changes and nothing is recorded.
TEST_F(ParityManagerTest, OverridesNeedThisRunsTokenFromTheOperatorsFile) {
    spawned(1, "p1");
    auto manager = make();
    const std::string token = token_of(*manager);
    // Each random byte is written as two hexadecimal digits.
    EXPECT_EQ(token.size(), 2 * PARITY_TOKEN_BYTES);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
    // Compares the whole permission set, so an extra bit for the group or others fails as well as
    // a missing one.
    EXPECT_EQ(std::filesystem::status(manager->override_token_path()).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    {
        auto other = make();  // every run draws its own
        EXPECT_NE(token_of(*other), token);
    }
    struct Case {
        const char* name;
        json token;  // null: none sent
        bool applied;
    };
    // The wrong token has the right length and the prefix has the right content, so neither length
    // nor a partial match is enough. The number checks that a token of the wrong type is refused
    // without a throw.
    const std::vector<Case> cases{
        {"no token", nullptr, false},
        {"a wrong token", std::string(token.size(), '0'), false},
        {"a prefix of it", token.substr(0, 8), false},
        {"not text", 42, false},
        {"this run's token", token, true},
    };
    std::uint64_t refused = 0;
    for (const Case& c : cases) {
        // The set comes before the reset, so the accepted pair ends with an empty table and leaves
        // nothing in force.
        for (const char* type : {"override_set", "override_reset_all"}) {
            json fields{{"player_id", 1},
                        {"session_id", "tok"},
                        {"payload", {{"name", "walk_accel"}, {"value", 2.0}}}};
            if (!c.token.is_null()) fields["token"] = c.token;
            manager->handle_transport_message(message(type, fields), std::nullopt);
            if (!c.applied) ++refused;
            if (std::string(type) == "override_set") {
                // Checked in the native table itself, between the set and the reset, because a
                // refused request must not take effect even for a moment.
                EXPECT_EQ(vrnlib::get_debug_movement_overrides().size(), c.applied ? 1u : 0u)
                    << c.name;
            }
        }
    }
    // Four refused rows with two requests each make eight, so every refusal is counted although
    // none is written to the session file.
    EXPECT_EQ(manager->counters.refused_overrides.load(), refused);
    manager->close();
    // The token is good for one run only, so its file goes away with the run.
    EXPECT_FALSE(std::filesystem::exists(manager->override_token_path()));
    // Only the authorised pair reached the session.
    EXPECT_EQ(kinds_of(ndjson_lines(capture("tok"))),
              (std::vector<std::string>{"override_set", "override_reset_all"}));
}

TEST_F(ParityManagerTest, OnlyTheFirstOfTwoSummariesWithinASecondIsWritten) {
    spawned(1, "p1");
    auto manager = make();
    const auto toggle = [&](bool enabled) {
        manager->handle_transport_message(
            message("toggle",
                    {{"player_id", 1}, {"session_id", "sum"}, {"payload", {{"enabled", enabled}}}}),
            std::nullopt);
    };
    toggle(true);
    EXPECT_TRUE(manager->sessions.at(1).enabled);
    // Half a second after the first toggle, which is inside the one-second spacing of the
    // summaries.
    now += 0.5;
    toggle(false);
    // Only the writing of the summary is held back. The toggle itself still takes effect.
    EXPECT_FALSE(manager->sessions.at(1).enabled);
    manager->close();
    // The file still shows the first toggle, enabled=True, although the session is now disabled.
    // The port is the configured 0 and not the one the system picked.
    EXPECT_EQ(test::read_file(dir / "physics_parity_server_latest.txt"),
              "session_id=sum\nplayer=p1 (1)\nkind=toggle\ntransport=127.0.0.1:0\nenabled=True\n");
    // Both toggles are in the capture file, so the summary may skip a change but the record of the
    // session does not.
    EXPECT_EQ(ndjson_lines(capture("sum")).size(), 2u);
}

TEST_F(ParityManagerTest, SelfRowSamplesAreThrottledPerPlayerAndInputSamplesNever) {
    // With parity off and the self-row switch on, the writer has to run without any transport,
    // which the checks below confirm.
    server.config.debug_parity = false;
    server.config.debug_selfrow = true;
    server.config.debug_parity_sample_hz = 8.0;
    const auto player = spawned(4, "p4");
    // Eleven labels, 5 to 15, are entered in descending order, so the sorted and shortened list
    // expected below cannot come from the order of insertion.
    for (std::int64_t label = 15; label >= 5; --label) player->input_history[label] = {};
    player->last_applied_input_loop = 4;
    auto manager = make();
    EXPECT_FALSE(manager->transport_running());
    ASSERT_TRUE(manager->writer_running());
    const double start = now;
    for (int k = 0; k < 64; ++k) {
        // Steps of 1/64 second are exact in binary, so a sample due after 1/8 second falls
        // precisely on every eighth step and rounding cannot shift it.
        now = start + k / 64.0;
        manager->write_selfrow_sample(*player, 1000 + k);
        manager->write_input_sample(*player, 4, MovementFlags{true, false, false, false, true},
                                    false, false);
    }
    // Covers a tick with no input at all: no loop and no flags, only the mark for a starved queue.
    manager->write_input_sample(*player, std::nullopt, std::nullopt, true, false);
    manager->close();

    const auto rows = ndjson_lines(dir / "selfrow_samples.ndjson");
    // At 8 samples a second, the steps 0, 8, 16 and so on up to 56 are written. That is 8 rows of
    // 64, and the other 56 are counted as limited.
    ASSERT_EQ(rows.size(), 8u);
    EXPECT_EQ(manager->counters.rate_limited_samples.load(), 56u);
    // The second row is step 8, so its stamp is 1000 + 8.
    EXPECT_EQ(rows[1]["stamp"], 1008);
    EXPECT_EQ(rows[0]["kind"], "selfrow");
    EXPECT_EQ(rows[0]["session_id"], "selfrow");
    EXPECT_EQ(rows[0]["input_loop"], 4);
    EXPECT_EQ(rows[0]["player_name"], "p4");
    EXPECT_EQ(rows[0]["z"], EYE_Z);

    const auto inputs = ndjson_lines(dir / "input_samples.ndjson");
    // All 64 calls of the loop plus the starved one. The self-row rate does not apply to input
    // samples.
    ASSERT_EQ(inputs.size(), 65u);
    EXPECT_EQ(inputs[0]["session_id"], "input");
    EXPECT_EQ(inputs[0]["loop"], 4);
    EXPECT_EQ(inputs[0]["flags"], json::array({1, 0, 0, 0, 1, 0, 0, 0}));
    // The waiting labels are 5 to 15, but only the eight lowest are listed, in ascending order.
    EXPECT_EQ(inputs[0]["queued"], json::array({5, 6, 7, 8, 9, 10, 11, 12}));
    EXPECT_TRUE(inputs.back()["loop"].is_null());
    EXPECT_TRUE(inputs.back()["flags"].is_null());
    EXPECT_TRUE(inputs.back()["starved"].get<bool>());
}

TEST_F(ParityManagerTest, SamplesAreNotWrittenWithTheSelfRowSwitchOff) {
    const auto player = spawned(4, "p4");
    auto manager = make();
    // The writer runs because parity is on, so the missing files below are due to the switch and
    // not to a writer that is absent.
    ASSERT_TRUE(manager->writer_running());
    manager->write_selfrow_sample(*player, 1);
    manager->write_input_sample(*player, 1, std::nullopt, false, true);
    manager->close();
    // The file must not exist at all, not merely be empty, since a writer opens a file only when
    // it has something for it.
    EXPECT_FALSE(std::filesystem::exists(dir / "selfrow_samples.ndjson"));
    EXPECT_FALSE(std::filesystem::exists(dir / "input_samples.ndjson"));
}

TEST_F(ParityManagerTest, SessionsBeyondTheCreationBoundAreRefused) {
    spawned(1, "p1");
    DebugParityLimits limits;
    // Lowered from the default so that five requests are enough to pass it.
    limits.sessions_created = 3;
    auto manager = make(limits);
    // Five different ids for one player, each asking for a new session in place of the one before.
    for (int n = 0; n < 5; ++n) {
        manager->handle_transport_message(
            message("hello", {{"player_id", 1}, {"session_id", "s" + std::to_string(n)}}),
            std::nullopt);
    }
    // The bound counts sessions ever created, not those still open. Only one is open here, yet the
    // fourth and fifth ids are refused.
    EXPECT_EQ(manager->sessions_created(), 3u);
    EXPECT_EQ(manager->counters.refused_sessions.load(), 2u);
    // The last session created stays in place.
    EXPECT_EQ(manager->sessions.at(1).session_id, "s2");
    manager->close();
    // One file for each session created and none for the refused ids, so the bound also limits how
    // many files a run can leave behind.
    EXPECT_EQ(session_files(dir.path()).size(), 3u);
}

}  // namespace
}  // namespace kelvarn
