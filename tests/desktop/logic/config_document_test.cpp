/*
 * Exercises the editable config document from loading to saving. Edits must touch only the bytes
 * of the value concerned, comments are turned into help for each key, and typed text is coerced to
 * TOML values. Validation runs quick range checks before the server's own loader, and a save goes
 * through that validation before it replaces the file. The tests share one sample text and compare
 * whole strings, so a stray change in spacing or line endings fails them.
 */
#include "desktop/logic/config_document.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include "server/host/config_loader.h"
#include "support/temp_dir.h"
#include "support/unreadable_file.h"

namespace kelvarn::desktop {
namespace {

namespace fs = std::filesystem;

// The text mixes CRLF line ends, uneven spacing, a single-quoted string, a commented array over
// several lines and a commented-out key. A writer that normalised any of these would fail the byte
// comparisons below, so keep the irregular layout when editing it.
const std::string SAMPLE =
    "# Kelvarn sample configuration\r\n"
    "\r\n"
    "# The server itself.\r\n"
    "[server]\r\n"
    "# Shown in server browsers.\r\n"
    "name   =  'My  Server'   # the name\r\n"
    "port = 27015\r\n"
    "ratio = 5.0\r\n"
    "tags = [\r\n"
    "  \"a\",  # first\r\n"
    "  \"b\",\r\n"
    "]\r\n"
    "\r\n"
    "[bots]\r\n"
    "# Bots fill empty slots.\r\n"
    "enabled = true\r\n"
    "fill_target = 12\r\n"
    "# How many bots at most.\r\n"
    "# max_bots = 8 # the cap\r\n"
    "\r\n"
    "[logging]\r\n"
    "level = \"TRACE\"\r\n"
    "\r\n"
    "[modes.ctf]\r\n"
    "cap_limit = 3\r\n";

TEST(ConfigDocumentText, LoadKeepsEveryByteAndEqualValuesKeepItClean) {
    ConfigDocument doc(SAMPLE);
    EXPECT_EQ(doc.text(), SAMPLE);
    EXPECT_FALSE(doc.dirty());
    // Setting a value equal to the one already there must leave its spelling alone: the single
    // quotes round the name and the comments inside the array survive, and the document stays
    // clean.
    doc.set("server", "name", "My  Server");
    doc.set("server", "port", 27015);
    doc.set("server", "ratio", 5.0);
    doc.set("server", "tags", TomlValue::array({"a", "b"}));
    doc.set("bots", "enabled", true);
    EXPECT_EQ(doc.text(), SAMPLE);
    EXPECT_FALSE(doc.dirty());
}

TEST(ConfigDocumentText, AChangedValueRewritesOnlyItsOwnBytes) {
    ConfigDocument doc(SAMPLE);
    doc.set("server", "ratio", 5);  // an integer over a float is a change
    EXPECT_TRUE(doc.dirty());
    doc.set("server", "name", "Caf\xC3\xA9 \"One\"");
    doc.set("server", "tags", TomlValue::array({"x"}));
    std::string expected = SAMPLE;
    // The ASSERT returns from the lambda only, not from the test. A missing search string is still
    // reported, and the later comparison then runs against an incomplete expected text.
    auto replace = [&](const std::string& from, const std::string& to) {
        const auto at = expected.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        expected.replace(at, from.size(), to);
    };
    replace("ratio = 5.0", "ratio = 5");
    replace("'My  Server'", "\"Caf\xC3\xA9 \\\"One\\\"\"");
    // The array is replaced from bracket to bracket, so the comment inside it goes with the old
    // items, while everything outside the brackets stays.
    replace("[\r\n  \"a\",  # first\r\n  \"b\",\r\n]", "[\"x\"]");
    EXPECT_EQ(doc.text(), expected);
    EXPECT_EQ(doc.get("server", "name"), TomlValue("Caf\xC3\xA9 \"One\""));
    EXPECT_EQ(doc.get("server", "ratio")->type(), TomlValue(5).type());
}

TEST(ConfigDocumentText, NewKeysAndTablesGoAtTheEndOfTheirParent) {
    ConfigDocument doc(SAMPLE);
    // The sample holds max_bots only as a comment. Setting it must add a real key after
    // fill_target, the last live key of the table, and leave the commented example where it is.
    doc.set("bots", "max_bots", 16);
    doc.set("admin", "password", "s3cret-s3cret");
    doc.set("modes.tdm", "score_limit", 100);
    EXPECT_EQ(doc.get("bots", "max_bots"), TomlValue(16));
    // Bound by reference on purpose: the check after the removal below reads the document's
    // current text through this same name.
    const std::string& text = doc.text();
    EXPECT_NE(text.find("fill_target = 12\r\nmax_bots = 16\r\n# How many bots at most."),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\r\n[admin]\r\npassword = \"s3cret-s3cret\"\r\n"), std::string::npos);
    EXPECT_NE(text.find("[modes.tdm]\r\nscore_limit = 100\r\n"), std::string::npos);
    // The original text is a prefix apart from the inserted key.
    doc.remove("bots", "max_bots");
    EXPECT_EQ(text.substr(0, SAMPLE.size()), SAMPLE) << text;
    // Removing an absent key, or a key from an absent table, must do nothing and must not throw.
    doc.remove("bots", "missing");
    doc.remove("nothing", "here");
}

TEST(ConfigDocumentText, SectionsInFileOrder) {
    ConfigDocument doc(SAMPLE);
    // A dotted header counts as one section under its full name; no separate entry appears for its
    // parent, modes.
    EXPECT_EQ(doc.section_names(),
              (std::vector<std::string>{"server", "bots", "logging", "modes.ctf"}));
}

TEST(ConfigDocumentHelp, CommentsDescribeSectionsKeysAndExamples) {
    ConfigDocument doc(SAMPLE);
    const auto specs = doc.describe();
    ASSERT_EQ(specs.size(), 4u);
    EXPECT_EQ(specs[0].description, "The server itself.");
    EXPECT_EQ(specs[3].title(), "modes / ctf");
    const KeySpec& name = specs[0].keys[0];
    EXPECT_EQ(name.key, "name");
    EXPECT_EQ(name.description, "Shown in server browsers.");
    EXPECT_EQ(name.inline_comment, "the name");
    EXPECT_EQ(name.help_text(), "Shown in server browsers.\nthe name");
    // The key right under a described key shares its comment as the group.
    const KeySpec& port = specs[0].keys[1];
    EXPECT_EQ(port.key, "port");
    EXPECT_EQ(port.group, "Shown in server browsers.");
    EXPECT_EQ(port.kind, "int");
    EXPECT_EQ(specs[0].keys[3].kind, "list");

    const auto& bots = specs[1].keys;
    // Two live keys plus the commented-out max_bots, which is listed last, marked optional, and
    // takes its kind and example from the value in the comment: 8 gives an int.
    ASSERT_EQ(bots.size(), 3u);
    EXPECT_EQ(bots[2].key, "max_bots");
    EXPECT_TRUE(bots[2].optional);
    EXPECT_EQ(bots[2].kind, "int");
    EXPECT_EQ(bots[2].example, TomlValue(8));
    EXPECT_EQ(bots[2].description, "How many bots at most.");

    const KeySpec& level = specs[2].keys[0];
    EXPECT_EQ(level.kind, "enum");
    std::vector<std::string> labels;
    // TRACE heads the choices because the document holds it, though the server refuses that level
    // on save. An editor can therefore show the current value even when it is not a valid one.
    for (const auto& [label, value] : level.choices) labels.push_back(label);
    EXPECT_EQ(labels,
              (std::vector<std::string>{"TRACE", "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL"}));
}

TEST(ConfigDocumentHelp, BlankLineEndsAGroup) {
    // y follows x directly and shares its comment as a group. The blank line before z ends that
    // group, so z gets an empty one.
    ConfigDocument doc("[a]\n# About x.\nx = 1\ny = 2\n\nz = 3\n");
    const auto keys = doc.describe()[0].keys;
    EXPECT_EQ(keys[1].group, "About x.");
    EXPECT_EQ(keys[2].group, "");
}

TEST(ConfigValues, LiteralsAndCoercion) {
    EXPECT_EQ(format_toml_value(TomlValue::array({1, "two", 3.5, false})),
              "[1, \"two\", 3.5, false]");
    EXPECT_EQ(format_toml_value(TomlValue{{"a", 1}}), "{ a = 1 }");
    // The fraction is kept so that the text reads back as a float; a bare 2 would be an integer,
    // which the document treats as a different value.
    EXPECT_EQ(format_toml_value(2.0), "2.0");
    EXPECT_EQ(parse_toml_value(" [1, 2] "), TomlValue::array({1, 2}));
    EXPECT_THROW(parse_toml_value("nope"), std::invalid_argument);
    try {
        // Text over two lines, or text holding an assignment, is not a single value and must be
        // refused. The message quotes the input unchanged, line break included.
        parse_toml_value("x = 1\ny");
        FAIL();
    } catch (const std::invalid_argument& error) {
        EXPECT_EQ(std::string(error.what()), "not a valid TOML value: 'x = 1\ny'");
    }

    KeySpec flag{"bots", "enabled", "bool"};
    // Boolean text is trimmed and compared without regard to case. A word that is not recognised
    // as true, such as "enabled", gives false instead of an error, unlike the number kinds below,
    // which throw.
    EXPECT_EQ(coerce(flag, "Yes "), TomlValue(true));
    EXPECT_EQ(coerce(flag, "enabled"), TomlValue(false));
    KeySpec count{"bots", "max_bots", "int"};
    EXPECT_EQ(coerce(count, " -4 "), TomlValue(-4));
    EXPECT_THROW(coerce(count, "4.5"), std::invalid_argument);
    KeySpec ratio{"server", "ratio", "float"};
    // A float key takes exponent notation, so 1e3 becomes 1000.0.
    EXPECT_EQ(coerce(ratio, "1e3"), TomlValue(1000.0));
    KeySpec list{"server", "tags", "list"};
    try {
        coerce(list, "5");
        FAIL();
    } catch (const std::invalid_argument& error) {
        EXPECT_EQ(std::string(error.what()), "server.tags must be an array like [\"a\", \"b\"]");
    }
    KeySpec choice{"bots", "difficulty", "enum"};
    // Each choice pairs the label shown with the value stored, so picking "Casual" writes
    // "casual". Text that matches no choice throws.
    choice.choices = {{"Casual", "casual"}};
    EXPECT_EQ(coerce(choice, "Casual"), TomlValue("casual"));
    EXPECT_THROW(coerce(choice, "hard"), std::invalid_argument);
}

TEST(ConfigDocumentValidation, EarlyChecksComeFirst) {
    struct Case {
        const char* text;
        const char* error;
    };
    // A boolean is not accepted as a port even though it could convert to 1, a name of blanks
    // counts as empty, and several failures are joined with "; " in one message instead of
    // stopping at the first.
    const Case cases[] = {
        {"[server]\nport = 0\n", "server.port must be a UDP port number between 1 and 65535"},
        {"[server]\nport = true\n", "server.port must be a UDP port number between 1 and 65535"},
        {"[server]\nname = \"  \"\nmax_players = 300\n",
         "server.name cannot be empty; server.max_players must be between 1 and 255"},
        {"[steam]\nsteam_port = 70000\n",
         "steam.steam_port must be a UDP port number between 1 and 65535"},
    };
    for (const auto& c : cases) {
        const auto result = validate_text(c.text);
        EXPECT_FALSE(result.ok) << c.text;
        EXPECT_EQ(result.error, c.error) << c.text;
    }
    const auto syntax = validate_text("[server\n");
    EXPECT_FALSE(syntax.ok);
    // rfind with position 0 tests for a prefix only, so the parser's own wording after it may
    // vary.
    EXPECT_EQ(syntax.error.rfind("TOML syntax error: ", 0), 0u) << syntax.error;
    // Zero is allowed for query_port, unlike server.port, because it asks for a port derived from
    // the game port.
    EXPECT_TRUE(validate_text("[steam]\nquery_port = 0\n").ok);
}

TEST(ConfigDocumentValidation, TheServersLoaderJudgesTheRest) {
    const auto refused = validate_text("[game]\ndefault_mode = \"nosuchmode\"\n");
    EXPECT_FALSE(refused.ok);
    EXPECT_NE(refused.error.find("is not a registered game mode"), std::string::npos)
        << refused.error;

    // This password passes validation but leaves the in-game login disabled, so the result is ok
    // with a warning as its last entry.
    const auto ok = validate_text("[server]\nname = \"Test\"\n[admin]\npassword = \"pikeslot\"\n");
    ASSERT_TRUE(ok.ok) << ok.error;
    ASSERT_TRUE(ok.config);
    EXPECT_EQ(ok.config->server_name(), "Test");
    ASSERT_FALSE(ok.warnings.empty());
    EXPECT_EQ(ok.warnings.back().rfind("In-game /admin login stays disabled: ", 0), 0u)
        << ok.warnings.back();
    // Each warning must appear once, even though validation has more than one stage.
    for (const auto& warning : ok.warnings) {
        EXPECT_EQ(std::count(ok.warnings.begin(), ok.warnings.end(), warning), 1);
    }
}

TEST(ConfigDocumentValidation, TheDefaultMapMustBeInTheMapsFolder) {
    test::TempDir maps;
    // The map check needs the maps folder as second argument. The same text is refused while the
    // folder is empty and accepted once Nowhere.vxl exists.
    const auto missing = validate_text("[game]\ndefault_map = \"Nowhere\"\n", maps.path());
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.error, "game.default_map 'Nowhere' is not in " + maps.path().string());
    maps.write("Nowhere.vxl", "x");
    EXPECT_TRUE(validate_text("[game]\ndefault_map = \"Nowhere\"\n", maps.path()).ok);
}

TEST(ConfigSave, RefusedTextWritesNothingAndAcceptedTextReplacesTheFileWhole) {
    test::TempDir dir;
    const fs::path file = dir.write("config.toml", SAMPLE);
    // Loading ties the document to its path, which is where save() writes without being told
    // again.
    ConfigDocument doc = ConfigDocument::load(file);
    // 999 is above the limit of 255, so the save is refused: the file keeps its old bytes and the
    // document stays dirty, leaving the edit in place to be corrected.
    doc.set("server", "max_players", 999);
    const auto refused = doc.save();
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.error, "server.max_players must be between 1 and 255");
    EXPECT_EQ(test::read_file(file), SAMPLE);
    EXPECT_TRUE(doc.dirty());

    doc.set("server", "max_players", 20);
    // The sample's level is no level the server knows, and the server's own check refuses it.
    const auto unknown_level = doc.save();
    EXPECT_FALSE(unknown_level.ok);
    EXPECT_EQ(unknown_level.error,
              "logging.level must be one of DEBUG, INFO, WARNING, WARN, ERROR, CRITICAL, FATAL, "
              "NOTSET, not 'TRACE'");
    EXPECT_EQ(test::read_file(file), SAMPLE);

    doc.set("logging", "level", TomlValue("DEBUG"));
    const auto saved = doc.save();
    ASSERT_TRUE(saved.ok) << saved.error;
    EXPECT_FALSE(doc.dirty());
    EXPECT_EQ(test::read_file(file), doc.text());
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.path())) ++files;
    EXPECT_EQ(files, 1u);  // no temporary file stays behind
}

TEST(ConfigSave, RestoreSectionFromTheDefaults) {
    ConfigDocument defaults("[bots]\nenabled = false\nfill_target = 12\n[bots.names]\nx = 1\n");
    // Expected result: enabled goes from true to false, and extra is removed because the defaults
    // lack it. 12.0 equals the default 12 here, so its spelling is kept and it is not reported,
    // although set() treats such a type difference as a change. The nested [bots.names] table is
    // not part of the section and keeps y.
    ConfigDocument doc(
        "[bots]\n# keep me\nenabled = true\nfill_target = 12.0\nextra = 1\n[bots.names]\ny = 2\n");
    auto changed = doc.restore_section("bots", defaults);
    // Sorted first so that the check does not depend on the order in which the changes are
    // reported.
    std::sort(changed.begin(), changed.end());
    EXPECT_EQ(changed, (std::vector<std::string>{"enabled", "extra"}));
    EXPECT_EQ(doc.text(),
              "[bots]\n# keep me\nenabled = false\nfill_target = 12.0\n[bots.names]\ny = 2\n");
    EXPECT_TRUE(doc.restore_section("absent", defaults).empty());
}

TEST(ConfigSave, DefaultsComeFromTheFirstCandidateThatLoads) {
    test::TempDir dir;
    const auto broken = dir.write("broken.toml", "[x\n");
    const auto good = dir.write("good.toml", "[server]\nport = 1\n");
    // A missing file and one with a syntax error are both skipped, and the first candidate that
    // parses wins. If none does, the result is empty, as the last check shows.
    const auto loaded = load_defaults({dir / "missing.toml", broken, good});
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->path(), good);
    EXPECT_FALSE(load_defaults({broken}));
}

// The window reads config.toml as the server does: a FIFO or a file past the bound is refused
// at once, never waited on (a device is the bounded reader's own case: a reader that took one
// here would never return).
TEST(ConfigDocumentLoad, AFileThatCannotBeReadIsRefusedAtOnce) {
    test::TempDir dir;
    for (const auto kind : {test::Unreadable::fifo, test::Unreadable::too_large}) {
        const fs::path file = dir / "config.toml";
        const std::string reason = test::make_unreadable(file, kind, MAX_CONFIG_FILE_BYTES);
        // Loading runs on another thread so that a read that blocks shows up as a failure after 20
        // seconds instead of hanging the whole test run.
        auto loading = std::async(std::launch::async, [&] {
            try {
                (void)ConfigDocument::load(file);
                return std::string("(loaded)");
            } catch (const std::runtime_error& error) {
                return std::string(error.what());
            }
        });
        if (loading.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            ADD_FAILURE() << test::unreadable_name(kind) << " was waited on";
            // A writer that comes and goes lets a reader blocked on the FIFO go.
            const int writer = ::open(file.c_str(), O_WRONLY | O_NONBLOCK);
            if (writer >= 0) ::close(writer);
        }
        EXPECT_EQ(loading.get(), "cannot read " + file.string() + ": " + reason)
            << test::unreadable_name(kind);
    }
}

}  // namespace
}  // namespace kelvarn::desktop
