/*
 * Pins down the text that packet logging produces, from an id's name to a whole decoded packet.
 * Packets are built with their own generate() and go back in through try_parse_packet_for_logging,
 * so the expected strings depend on the live packet layouts as well as on the formatting helpers.
 * Chat text also passes through the credential redaction on that path.
 */
#include "server/session/packet_trace.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shared/packets/change_player_packets.h"
#include "shared/packets/client_packets.h"
#include "shared/packets/prefab_packets.h"
#include "shared/packets/server_packets.h"

namespace kelvarn {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(PacketTrace, NamesAndFieldsInNameOrder) {
    EXPECT_EQ(get_packet_name(49), "ChatMessage");
    EXPECT_EQ(get_packet_name(4), "ClientData");
    EXPECT_EQ(get_packet_name(105), "SteamSessionTicket");
    EXPECT_EQ(get_packet_name(packets::ChangePlayer::id), "ChangePlayer");
    EXPECT_EQ(get_packet_name(packets::PrefabComplete::id), "PrefabComplete");
    EXPECT_EQ(get_packet_name(250), "Unknown");
    // The id entry is dropped and the rest sorted by name, whatever order they came in.
    EXPECT_EQ(format_packet_fields({{"zeta", "1"}, {"alpha", "2"}, {"id", "49"}}),
              "alpha=2, zeta=1");
    EXPECT_EQ(format_packet_fields({}), "(no fields)");
    EXPECT_EQ(trace_hex(Bytes{0x00, 0xAB, 0x0F}), "00 AB 0F");
    EXPECT_EQ(trace_hex(Bytes{}), "");
}

TEST(PacketTrace, ParsesWithTheLiveDecodersOrReportsTheError) {
    // An id without a decoder gives an empty optional, while a failed decode gives text. The size
    // in that text leaves out the id byte: three bytes in, 2 reported.
    EXPECT_FALSE(try_parse_packet_for_logging(250, Bytes{250, 1}));
    EXPECT_EQ(try_parse_packet_for_logging(4, Bytes{4, 1, 2}),
              "(parse error: ClientData payload too short: 2)");
    packets::PositionData position;
    position.x = 1.5F;
    EXPECT_EQ(try_parse_packet_for_logging(116, position.generate()), "x=1.5, y=0, z=0");
    packets::SetClassLoadout loadout;
    loadout.loadout = {1, 2, 3, 4, 5, 6};
    // Sixty characters are cut to fifty, with the dots after the closing quote.
    loadout.prefabs = {std::string(60, 'p')};
    const auto text = try_parse_packet_for_logging(13, loadout.generate());
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("loadout=list[6 items]"), std::string::npos) << *text;
    EXPECT_NE(text->find("prefabs=['" + std::string(50, 'p') + "'...]"), std::string::npos)
        << *text;
    EXPECT_NE(text->find("ugc_tools=[]"), std::string::npos) << *text;
    std::string thirty_two;
    for (int i = 0; i < 32; ++i) thirty_two += "01";
    EXPECT_EQ(packets::trace_bytes(Bytes(32, 1)), thirty_two);
    // Hex stops at 32 bytes; one more and only the count is shown.
    EXPECT_EQ(packets::trace_bytes(Bytes(33, 1)), "bytes[33]");
    // Five items are still written out, whereas the six of the loadout above became a count.
    EXPECT_EQ(packets::trace_list(std::vector<int>{1, 2, 3, 4, 5}), "[1, 2, 3, 4, 5]");
}

TEST(PacketTrace, CredentialCommandsShowNoArguments) {
    struct Case {
        std::string text;
        std::string shown;
    };
    // The command matches as a whole word at the start, in either case and despite stray blanks.
    // Blanks alone after it are no argument, so no marker appears.
    const std::vector<Case> cases = {
        {"/admin hunter2", "/admin <redacted>"},
        {"/ADMIN hunter2", "/ADMIN <redacted>"},
        {"/login  a b c", "/login <redacted>"},
        {"/claimhost code", "/claimhost <redacted>"},
        {"  /admin hunter2", "/admin <redacted>"},
        {"/ admin hunter2", "/admin <redacted>"},
        {"/admin", "/admin"},
        {"/admin   ", "/admin"},
        {"/adminx hunter2", "/adminx hunter2"},
        {"/kick Bob", "/kick Bob"},
        {"say /admin hunter2", "say /admin hunter2"},
    };
    for (const auto& c : cases) EXPECT_EQ(redact_credential_command(c.text), c.shown) << c.text;
    packets::ChatMessage chat;
    chat.value = "/claimhost 1234";
    const auto text = try_parse_packet_for_logging(49, chat.generate());
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "chat_type=0, player_id=255, value='/claimhost <redacted>'");
}

}  // namespace
}  // namespace kelvarn
