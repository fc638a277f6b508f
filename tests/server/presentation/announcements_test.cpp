/*
 * Checks the builders of overlay messages by decoding the packet bytes they return and by
 * comparing the text of the ValueError they raise. Plain overlays have their placeholder keys
 * replaced first and are measured afterwards. Localised overlays carry their string id and
 * parameters unchanged but check each of them. Most tests are tables of inputs and expected
 * results, placed on both sides of a limit.
 */
#include "server/presentation/announcements.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "shared/errors.h"
#include "shared/packets/server_packets.h"

namespace kelvarn::announcements {
namespace {

// The first byte must be the packet's id and the rest its body. Reading to the very end matters:
// leftover bytes would mean the builder wrote more than the packet's reader understands. P appears
// only in the return type, so callers have to name it.
template <class P>
P decode(const packets::Bytes& bytes) {
    EXPECT_FALSE(bytes.empty());
    EXPECT_EQ(bytes[0], P::id);
    packets::ByteReader reader(std::span<const std::uint8_t>(bytes).subspan(1));
    P out = packets::read_packet<P>(reader);
    EXPECT_EQ(reader.remaining(), 0u);
    return out;
}

// The ValueError text a call raises, or "" when it succeeds.
std::string refusal(const std::function<void()>& call) {
    // Only ValueError counts as a refusal. Any other exception passes through and fails the test,
    // so it cannot be mistaken for a missing error.
    try {
        call();
    } catch (const ValueError& error) {
        return error.what();
    }
    return "";
}

// The unit may be several bytes long, so times counts characters in the tests below, not bytes.
std::string repeat(std::string_view unit, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += unit;
    return out;
}

// A key is left alone when a capital letter, a digit or an underscore touches it on either side.
// Small letters, punctuation and non-ASCII bytes do not protect it, so "goTEAM2_COLOR" becomes
// "goGreen" while "TEAM1_COLORS" stays as it is. The keys themselves are matched with exact case.
TEST(Announcements, FreeformSubstitutionRespectsNeighbours) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"TEAM1_COLOR holds the hill", "Blue holds the hill"},
        {"TEAM1_COLORS", "TEAM1_COLORS"},
        {"MY_TEAM1_COLOR", "MY_TEAM1_COLOR"},
        {"TEAM1_COLOR2", "TEAM1_COLOR2"},
        {"9TEAM1_COLOR", "9TEAM1_COLOR"},
        {"goTEAM2_COLOR", "goGreen"},
        {"TEAM2_COLORish", "Greenish"},
        {"TEAM_NEUTRAL, ZOMBIE_TEAM and SURVIVOR_TEAM", "Neutral, Zombie and Survivor"},
        {"TEAM1_COLOR vs TEAM2_COLOR: TEAM1_COLOR wins", "Blue vs Green: Blue wins"},
        {"TEAM1_COLOR-TEAM2_COLOR", "Blue-Green"},
        // Adjacent keys make each other part of a longer word: neither is replaced.
        {"TEAM1_COLORTEAM2_COLOR", "TEAM1_COLORTEAM2_COLOR"},
        {"\xc3\xa9TEAM1_COLOR\xc3\xa9",
         "\xc3\xa9"
         "Blue\xc3\xa9"},
        {"team1_color", "team1_color"},
        {"TEAM1_COLO", "TEAM1_COLO"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(resolve_freeform_variables(c.in), c.out) << c.in;
}

// Sender 255 and chat type 3 are what mark the packet as a server line for the big lane. The key
// is replaced before the text is packed.
TEST(Announcements, OverlayMessageIsAServerChatLineInTheBigLane) {
    const auto chat = decode<packets::ChatMessage>(build_overlay_message("ZOMBIE_TEAM wins"));
    EXPECT_EQ(chat.player_id, 255);
    EXPECT_EQ(chat.chat_type, 3);
    EXPECT_EQ(chat.value, "Zombie wins");
}

// Characters of one to four bytes are tried around the limit of 256, so counting bytes would
// wrongly refuse 256 two-byte characters, which take 512 bytes.
TEST(Announcements, OverlayLengthIsCountedInCharactersAfterSubstitution) {
    const struct {
        std::string text;
        std::string error;
    } cases[] = {
        {repeat("x", 256), ""},
        {repeat("x", 257), "message exceeds 256 characters"},
        {"", "message must not be empty"},
        {repeat("\xc3\xa9", 256), ""},  // 512 bytes
        {repeat("\xe2\x82\xac", 257), "message exceeds 256 characters"},
        {repeat("\xf0\x9f\x98\x80", 256), ""},  // 1024 bytes
        {repeat("\xf0\x9f\x98\x80", 257), "message exceeds 256 characters"},
        {repeat("\xff", 256), ""},  // each invalid byte is one character
        {repeat("\xff", 257), "message exceeds 256 characters"},
        // 259 characters as written, 252 once the key became "Blue".
        {"TEAM1_COLOR " + repeat("x", 247), ""},
        // 257 characters: a longer word that only starts with a key does not shrink.
        {"TEAM1_COLORS" + repeat("x", 245), "message exceeds 256 characters"},
    };
    for (const auto& c : cases) {
        // The packet is discarded, as only the refusal matters here. An empty expected error means
        // the call must succeed.
        EXPECT_EQ(refusal([&] { build_overlay_message(c.text); }), c.error)
            << c.text.size() << " bytes";
    }
    const auto chat = decode<packets::ChatMessage>(build_overlay_message(repeat("\xff", 2)));
    // Each invalid byte is sent as U+FFFD, which is three bytes in UTF-8. Two bad bytes become two
    // replacement characters and are not merged into one.
    EXPECT_EQ(chat.value, "\xef\xbf\xbd\xef\xbf\xbd");
}

TEST(Announcements, LocalisedOverlayCarriesItsFieldsWithoutSubstitution) {
    // With only the id given, the parameter list is empty and both flags are 0.
    const auto plain = decode<packets::LocalisedMessage>(build_localised_overlay("MAP_LOADING"));
    EXPECT_EQ(plain.chat_type, 3);
    EXPECT_EQ(plain.localise_parameters, 0);
    EXPECT_EQ(plain.string_id, "MAP_LOADING");
    EXPECT_TRUE(plain.parameters.empty());
    EXPECT_EQ(plain.override_previous_message, 0);

    // Unlike in a plain overlay, "TEAM1_COLOR" arrives as written. The trailing space of "Alice "
    // must survive too, since that is the form localisation_safe_name gives to such a name.
    const auto full = decode<packets::LocalisedMessage>(
        build_localised_overlay("PLAYER_JOINED", {"Alice ", "TEAM1_COLOR"}, true, true));
    EXPECT_EQ(full.localise_parameters, 1);
    EXPECT_EQ(full.string_id, "PLAYER_JOINED");
    EXPECT_EQ(full.parameters, (std::vector<std::string>{"Alice ", "TEAM1_COLOR"}));
    EXPECT_EQ(full.override_previous_message, 1);
}

// Several cases break more than one rule, and the error shows which check came first. Seventeen
// parameters with the last one empty report parameter[16], not the count. Seventeen with an empty
// id report the count, not the id.
TEST(Announcements, LocalisedOverlayChecksParametersThenCountThenStringId) {
    const std::vector<std::string> sixteen(16, "p");
    // One more than the limit of 16. The copy with an empty last entry shows that the parameters
    // are checked through to the end before they are counted.
    std::vector<std::string> seventeen(17, "p");
    std::vector<std::string> seventeen_last_empty = seventeen;
    seventeen_last_empty.back() = "";
    const struct {
        std::string string_id;
        std::vector<std::string> parameters;
        std::string error;
    } cases[] = {
        {"ID", sixteen, ""},
        {"ID", seventeen, "localized announcement exceeds 16 parameters"},
        {"", seventeen, "localized announcement exceeds 16 parameters"},
        {"ID", seventeen_last_empty, "parameter[16] must not be empty"},
        {"ID", {""}, "parameter[0] must not be empty"},
        {"", {"a", "", ""}, "parameter[1] must not be empty"},
        {"ID", {"a", "b", repeat("\xc3\xa9", 257)}, "parameter[2] exceeds 256 characters"},
        {"ID", {"a", "b", repeat("\xc3\xa9", 256)}, ""},
        {"", {"a"}, "string_id must not be empty"},
        {repeat("X", 257), {}, "string_id exceeds 256 characters"},
        {repeat("X", 256), {}, ""},
    };
    for (const auto& c : cases) {
        // Positions in the messages count from zero, and the first bad parameter is the one
        // reported: {"a", "", ""} names parameter[1].
        EXPECT_EQ(refusal([&] { build_localised_overlay(c.string_id, c.parameters); }), c.error)
            << c.string_id.size() << " / " << c.parameters.size();
    }
    // Being accepted is not enough: all sixteen parameters must also come through encoding and
    // decoding.
    EXPECT_EQ(
        decode<packets::LocalisedMessage>(build_localised_overlay("ID", sixteen)).parameters.size(),
        16u);
}

// A name gets a trailing space only if it starts with an ASCII letter or underscore and continues
// with nothing but those and digits. "7up" starts with a digit, while "Mr. X" and "a-b" contain
// other characters, so they stay as they are. A padded name no longer fits the pattern, so a
// second call adds nothing, and an empty name stays empty.
TEST(Announcements, SafeNamesPadIdentifierShapedNames) {
    const struct {
        const char* name;
        const char* safe;
    } cases[] = {
        {"Alice", "Alice "},
        {"_bot7", "_bot7 "},
        {"TEAM1_COLOR", "TEAM1_COLOR "},
        {"x", "x "},
        {"7up", "7up"},
        {"Mr. X", "Mr. X"},
        {"Ren\xc3\xa9", "Ren\xc3\xa9"},
        {"Alice ", "Alice "},
        {"a-b", "a-b"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(localisation_safe_name(c.name), c.safe) << c.name;
}

}  // namespace
}  // namespace kelvarn::announcements
