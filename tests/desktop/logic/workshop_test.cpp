/*
 * Checks the in-memory half of the workshop support: splitting a container into map and sidecar,
 * reading the sidecar's JSON, finding library paths in Steam's list file and turning titles into
 * file names. Data flows in that order during an import, and each step refuses or cleans what the
 * next could not use. The parsers report bad input by throwing WorkshopError, and the helpers here
 * turn that into its message, so the exact wording is part of what is checked.
 */
#include "desktop/logic/workshop.h"

#include <gtest/gtest.h>

#include "desktop/logic/workshop_import.h"

namespace kelvarn::desktop {
namespace {

// chunk("UGC", "{}") gives ten bytes: an 8-byte header whose fifth byte is 2, then the two braces.
std::string chunk(std::string_view tag, std::string_view payload) {
    std::string out(tag);
    out.push_back('\0');
    const auto size = static_cast<std::uint32_t>(payload.size());
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(size >> (8 * i) & 0xFF));
    return out + std::string(payload);
}

// Returns the message of the error, or an empty string if the data parsed. Other exception types
// pass through and fail the test.
std::string container_error(const std::string& data) {
    try {
        parse_container(data);
    } catch (const WorkshopError& error) {
        return error.what();
    }
    return "";
}

TEST(WorkshopContainer, ChunksInEitherOrderAndTheirErrors) {
    // The sidecar comes first here, the reverse of the usual order. Parsing ends once both chunks
    // are found; otherwise "trailing bytes" would be read as an unknown chunk.
    const std::string good = chunk("UGC", "{}") + chunk("VXL", "map") + "trailing bytes";
    const VrnContainer container = parse_container(good);
    EXPECT_EQ(container.vxl, "map");
    EXPECT_EQ(container.ugc, "{}");

    const std::string vxl = chunk("VXL", "map");
    EXPECT_EQ(container_error(vxl), "the item has no UGC sidecar");
    EXPECT_EQ(container_error(""), "the item has no VXL map data");
    // Five bytes are too few for a header of eight.
    EXPECT_EQ(container_error(vxl + "12345"), "the item ends inside a chunk header");
    // The VXL chunk takes 8 + 3 = 11 bytes, so the next header starts at byte 11, the offset in
    // the message.
    EXPECT_EQ(container_error(vxl + "ABC" + std::string(5, '\0')), "unknown chunk at byte 11");
    std::string truncated = chunk("UGC", "{}");
    // Index 4 is the lowest byte of the size, which goes from 2 to 3 while two payload bytes
    // remain.
    truncated[4] = 3;  // one byte more than is left
    EXPECT_EQ(container_error(truncated), "the UGC chunk is truncated");
    EXPECT_EQ(container_error(chunk("VXL", "") + chunk("UGC", "{}")), "the VXL map data is empty");
}

TEST(WorkshopSidecar, JsonObjectsOnly) {
    // The three leading bytes are a UTF-8 byte order mark, which is skipped before the JSON is
    // read.
    EXPECT_EQ(parse_sidecar("\xEF\xBB\xBF{\"title\": \"A\"}").at("title"), "A");
    auto error = [](std::string_view raw) {
        try {
            parse_sidecar(raw);
        } catch (const WorkshopError& e) {
            return std::string(e.what());
        }
        return std::string();
    };
    EXPECT_EQ(error(""), "the UGC sidecar is empty or larger than 1 MiB");
    EXPECT_EQ(error(std::string(MAX_SIDECAR_BYTES + 1, ' ')),
              "the UGC sidecar is empty or larger than 1 MiB");
    EXPECT_EQ(error("[1]"), "the UGC sidecar is not a JSON object");
    // Compares only the start of the message, as the rest is the JSON parser's own text.
    EXPECT_EQ(error("{oops").rfind("the UGC sidecar is not JSON: ", 0), 0u);
    // Latin-1 text: the server's own sidecar reader refuses it, so the import does too.
    EXPECT_EQ(error("{\"title\": \"Caf\xE9\"}"), "the UGC sidecar is not JSON: invalid UTF-8");
}

TEST(WorkshopSidecar, ModesAndCleanTexts) {
    // The modes come out in a fixed order, tdm before ctf, whatever the order of the tags. Case
    // and outer spaces are ignored, and tags that are not modes are dropped.
    EXPECT_EQ(sidecar_modes(nlohmann::json::parse(R"({"tags": ["Map", " CTF ", "TDM", "arena"]})")),
              (std::vector<std::string>{"tdm", "ctf"}));
    // A plain string in place of the list counts as no tags and is not an error.
    EXPECT_TRUE(sidecar_modes(nlohmann::json::parse(R"({"tags": "tdm"})")).empty());
    // The title hides a control character and a zero-width space. Both are removed and the outer
    // white space is trimmed, which leaves "Fort Knox"; a number is turned into text.
    const auto sidecar = nlohmann::json::parse(
        "{\"title\": \"  Fort\\u0007 \\u200bKnox\\n \", \"author\": 42, \"long\": \"" +
        std::string(100, 'x') + "\"}");
    EXPECT_EQ(clean_text(sidecar, "title", 96), "Fort Knox");
    EXPECT_EQ(clean_text(sidecar, "author", 64), "42");
    EXPECT_EQ(clean_text(sidecar, "long", 96).size(), 96u);
    EXPECT_EQ(clean_text(sidecar, "missing", 96), "");
}

TEST(WorkshopLibraries, BothLibraryLayouts) {
    // The doubled backslashes and escaped quotes belong to the file's own syntax and are resolved
    // to single characters. Only "path" values are taken, not "label".
    const std::string newer = R"("libraryfolders"
{
	"0"
	{
		"path"		"C:\\Program Files (x86)\\Steam"
		"label"		""
	}
	"1"
	{
		"path"		"D:\\Games\\Steam \"Library\""
	}
})";
    EXPECT_EQ(parse_libraryfolders(newer),
              (std::vector<std::string>{"C:\\Program Files (x86)\\Steam",
                                        "D:\\Games\\Steam \"Library\""}));
    // In the older layout the path stands directly beside the numbered key. A key that is no
    // number is skipped, and so is the value "42", which is no path.
    EXPECT_EQ(parse_libraryfolders("\"LibraryFolders\"\n{\n\t\"TimeNextStatsReport\"\t\"123\"\n"
                                   "\t\"1\"\t\"/mnt/games\"\n\t\"2\"\t\"42\"\n}\n"),
              (std::vector<std::string>{"/mnt/games"}));
}

TEST(WorkshopStem, PortableNames) {
    struct Case {
        const char* title;
        const char* stem;
    };
    // Letters are transliterated or lose their accents, and runs of other characters become one
    // underscore, with none left at the ends. The fallback made from the id covers a Windows
    // device name (CON), a title that is too short, one that looks like a subscribed file, and one
    // with no convertible letters.
    for (const Case& c : {
             Case{"\xD0\x96\xD0\xB0\xD1\x80\xD0\xBA\xD0\xB8\xD0\xB9 "
                  "\xD0\xB4\xD0\xB5\xD0\xBD\xD1\x8C",
                  "Zharkiy_den"},  // Жаркий день
             Case{"\xD0\xA9\xD0\xB8\xD1\x82 \xD1\x97\xD0\xBB\xD1\x8C", "Shtit_yil"},  // Щит їль
             Case{"Caf\xC3\xA9 na\xC3\xAFve \xE2\x84\x96 1", "Cafe_naive_No_1"},
             Case{"  --Fort   Knox!--  ", "Fort_Knox"},
             Case{"CON", "Workshop_77"},
             Case{"x", "Workshop_77"},
             Case{"Subscribed_123", "Workshop_77"},
             Case{"\xE6\x97\xA5\xE6\x9C\xAC", "Workshop_77"},
         }) {
        EXPECT_EQ(safe_stem(c.title, "77"), c.stem) << c.title;
    }
    const std::string sixty(60, 'a');
    EXPECT_EQ(safe_stem(sixty, "1"), std::string(40, 'a'));
    // 39 letters plus "_b" make 41 characters. The cut at 40 would leave a trailing underscore,
    // which is removed, so 39 remain.
    EXPECT_EQ(safe_stem(std::string(39, 'a') + " b", "1"), std::string(39, 'a'));
}

}  // namespace
}  // namespace kelvarn::desktop
