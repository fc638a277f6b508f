/*
 * Checks the text protocol spoken with the relay helper and the shortcut to a server on the same
 * machine. Single fields are tested first, then whole lines in both directions, then a ROW event
 * parsed into a relay::Row, and last the lookup of a local port for such a row. Refused input is
 * recognised by its exact message, so the tests also fix which check comes first.
 */
#include "server/online/relay_controller.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "online_test_tools.h"
#include "support/temp_dir.h"

namespace kelvarn {
namespace {

namespace fs = std::filesystem;

using test::error_of;

// A public individual account: universe 1, type 1, account 5.
const std::string PLAYER_ID = std::to_string((1ULL << 56) | (1ULL << 52) | 5ULL);

// The UTF-8 bytes are written as lower-case hex, so "ü" becomes c3bc, and decoding accepts upper
// case too. Refused are an odd length, 322 digits (161 bytes), the control characters 0a and 7f,
// and a lone c3, which begins a two-byte character without its second byte.
TEST(RelayFields, TextTravelsAsHex) {
    EXPECT_EQ(relay::encode("Map ü"), "4d617020c3bc");
    EXPECT_EQ(relay::decode("4D617020C3BC"), "Map ü");
    const std::pair<std::string, std::string> refused[] = {
        {"abc", "Invalid relay text size"}, {std::string(322, 'a'), "Invalid relay text size"},
        {"0a", "Invalid relay text"},       {"7f", "Invalid relay text"},
        {"zz", "Invalid relay text"},       {"c3", "Invalid relay text encoding"},
    };
    for (const auto& [field, message] : refused)
        EXPECT_EQ(error_of([&] { relay::decode(field); }), message) << field;
    std::string widest;
    for (int i = 0; i < 160; ++i) widest += "61";
    EXPECT_EQ(relay::decode(widest).size(), 160u);
}

TEST(RelayFields, NumbersIdentitiesAndSessions) {
    // Length and range are separate checks: 21 digits are refused as a number, while 20 digits
    // pass that check and then fail the range. The limit is 32 bits, so 4294967296 is one too
    // many.
    const std::pair<std::string, std::string> numbers[] = {
        {"", "Invalid relay number"},
        {"+1", "Invalid relay number"},
        {"-1", "Invalid relay number"},
        {std::string(21, '1'), "Invalid relay number"},
        {"4294967296", "Relay number outside range"},
        {"99999999999999999999", "Relay number outside range"},
    };
    for (const auto& [field, message] : numbers)
        EXPECT_EQ(error_of([&] { relay::integer(field); }), message) << field;
    EXPECT_EQ(relay::integer("0004294967295"), 4294967295ULL);
    // The leading zero is dropped, so one account has a single spelling wherever ids are compared
    // or used in a key.
    EXPECT_EQ(relay::steam_id("0" + PLAYER_ID), PLAYER_ID);
    // Each of the three breaks one demand: type 7 instead of 1, account number 0, and a bare 5
    // with neither universe nor type.
    const std::uint64_t group = (1ULL << 56) | (7ULL << 52) | 5ULL;
    const std::uint64_t no_account = (1ULL << 56) | (1ULL << 52);
    for (std::uint64_t bad : {group, no_account, std::uint64_t{5}})
        EXPECT_EQ(error_of([&] { relay::steam_id(std::to_string(bad)); }),
                  "Invalid Steam user identity");
    EXPECT_EQ(relay::instance_id(std::string(32, 'a')), std::string(32, 'a'));
    EXPECT_EQ(error_of([&] { relay::instance_id(std::string(32, 'A')); }),
              "Invalid server session");
    EXPECT_EQ(error_of([&] { relay::instance_id(std::string(31, 'a')); }),
              "Invalid server session");
}

TEST(RelayFields, ReceivedLinesAreBounded) {
    // A tab at the end yields an empty last field instead of being swallowed, so columns keep
    // their positions.
    EXPECT_EQ(relay::split_line("A\tb\t"), (relay::Event{"A", "b", ""}));
    EXPECT_EQ(error_of([&] { relay::split_line(std::string(8193, 'a')); }),
              "Relay response line too large");
    EXPECT_EQ(error_of([&] { relay::split_line("caf\xC3\xA9"); }), "Relay response is not ASCII");
    // The K and 24 more make 25 fields, which is refused.
    std::string many = "K";
    for (int i = 0; i < 24; ++i) many += "\tx";
    EXPECT_EQ(error_of([&] { relay::split_line(many); }), "Invalid relay response");
}

TEST(RelayFields, SendRefusesFieldsThatCouldForgeALineAndBoundsTheQueue) {
    BridgeClient client("/nonexistent/helper");
    EXPECT_EQ(error_of([&] { client.send({"META", "a\tb"}); }), "Invalid control field");
    // Tabs separate fields and a line break ends a command, so this text would otherwise arrive as
    // a second command, DENY.
    EXPECT_EQ(error_of([&] { client.send({"META", "a\nDENY\t1"}); }), "Invalid control field");
    EXPECT_EQ(error_of([&] { client.send({std::string(8192, 'x')}); }), "Relay command queue full");
    const std::string field(8000, 'x');
    // Nothing drains the queue here: 32 commands of 8000 characters fit, and the next is refused.
    for (int i = 0; i < 32; ++i) client.send({field});
    EXPECT_EQ(error_of([&] { client.send({field}); }), "Relay command queue full");
}

// The tests replace fields by index: 0 is the event name, 6 the server name, 9 the maximum, 10 the
// players and 14 the ping. Adding a field in the middle would shift them.
std::vector<std::string> row_fields() {
    return {"ROW",
            "7",
            "109775240917155840",
            PLAYER_ID,
            "168",
            std::string(32, 'b'),
            relay::encode("Server"),
            relay::encode("Map"),
            relay::encode("ctf"),
            "24",
            "3",
            "1",
            "0",
            "",
            "-"};
}

TEST(RelayRows, ParsedWithTheirKey) {
    const relay::Row row = relay::parse_row(row_fields());
    EXPECT_EQ(row.key, "steam:" + PLAYER_ID + ":168");
    EXPECT_EQ(row.ping, -1);
    EXPECT_EQ(row.players, 3u);
    EXPECT_TRUE(row.password);
    EXPECT_EQ(row.name, "Server");
    // Starts from a fresh valid row each time, so a case differs in just one field.
    auto with = [](std::size_t index, std::string value) {
        auto fields = row_fields();
        fields[index] = std::move(value);
        return fields;
    };
    EXPECT_EQ(relay::parse_row(with(14, "-anything")).ping, -1);
    EXPECT_EQ(relay::parse_row(with(14, "35")).ping, 35);
    // 25 players exceed the row's own maximum of 24.
    EXPECT_EQ(error_of([&] { relay::parse_row(with(10, "25")); }), "Relay number outside range");
    EXPECT_EQ(error_of([&] { relay::parse_row(with(6, "")); }), "Incomplete server row");
    EXPECT_EQ(error_of([&] { relay::parse_row(with(0, "ROWS")); }), "Invalid server row");
    // The maximum is checked before the earlier fields.
    auto both = with(1, "x");
    // Field 1 alone would give "Invalid relay number"; the range message proves that the maximum
    // of 0 was refused first.
    both[9] = "0";
    EXPECT_EQ(error_of([&] { relay::parse_row(both); }), "Relay number outside range");
}

TEST(RelayRows, LocalShortcutOnlyForAFreshRecordOfTheSameInstance) {
    test::TempDir dir;
    ::setenv("LOCALAPPDATA", dir.path().c_str(), 1);
    const relay::Row row = relay::parse_row(row_fields());
    const fs::path record = relay::local_host_path(PLAYER_ID, "168");
    EXPECT_EQ(record, dir.path() / "VrnRetailFixes" / ("host-" + PLAYER_ID + "-168.json"));
    EXPECT_EQ(relay::local_host_port(row), std::nullopt);
    fs::create_directories(record.parent_path());
    // The stream is a temporary that closes at the end of the statement, so the record is complete
    // before it is read. Its instance equals field 5 of the row.
    std::ofstream(record) << "{\"instance\": \"" << std::string(32, 'b') << "\", \"port\": 32887}";
    EXPECT_EQ(relay::local_host_port(row), 32887);
    fs::last_write_time(record, fs::file_time_type::clock::now() - std::chrono::seconds(21));
    EXPECT_EQ(relay::local_host_port(row), std::nullopt);
    // Rewriting makes the record fresh again, and trailing spaces leave the JSON valid, so only
    // its size can be the reason for the refusal.
    std::ofstream(record) << "{\"instance\": \"" << std::string(32, 'b') << "\", \"port\": 32887}"
                          << std::string(4097, ' ');
    EXPECT_EQ(relay::local_host_port(row), std::nullopt);
    std::ofstream(record) << "{\"instance\": \"" << std::string(32, 'c') << "\", \"port\": 32887}";
    EXPECT_EQ(relay::local_host_port(row), std::nullopt);
    ::unsetenv("LOCALAPPDATA");
    EXPECT_EQ(error_of([&] { relay::local_host_path(PLAYER_ID, "168"); }),
              "LOCALAPPDATA is unavailable");
}

}  // namespace
}  // namespace kelvarn
