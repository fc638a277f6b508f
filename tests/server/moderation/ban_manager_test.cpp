#include "server/moderation/ban_manager.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/folder_watch.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace kelvarn {
namespace {

std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(BanDurations, TokensReadAsSecondsPermanentOrNoDuration) {
    const std::pair<const char*, std::int64_t> cases[] = {
        {"30m", 1800},  {"2H", 7200},       {"1d", 86400},
        {"1w", 604800}, {"90", 90},         {"10s", 10},
        {"Perma", 0},   {"0", 0},           {"", 0},
        {"forever", 0}, {" permanent ", 0}, {"1.5h", -1},
        {"h", -1},      {"-5", -1},         {"cheating", -1},
        {"2hh", -1},    {"+5", -1},         {"99999999999999999999999w", MAX_BAN_SECONDS},
    };
    for (const auto& [token, seconds] : cases) EXPECT_EQ(parse_duration(token), seconds) << token;
}

TEST(BanKeys, AddressesLoseTheirPortAndLiteralQuotes) {
    EXPECT_EQ(address_key_from_text("198.51.100.4:53211"), "198.51.100.4");
    EXPECT_EQ(address_key_from_text(" b'203.0.113.7' :1"), "203.0.113.7");
    EXPECT_EQ(address_key_from_text("10.0.0.1"), "10.0.0.1");
    EXPECT_EQ(address_host(nullptr), "unknown");
    EXPECT_FALSE(bannable_key("unknown"));
    EXPECT_FALSE(bannable_key(""));
    EXPECT_TRUE(bannable_key("203.0.113.7"));
}

TEST(BanFile, IsWrittenInOrderInUtf8AndReplacedInPlace) {
    test::TempDir dir;
    const auto path = dir / "bans.json";
    BanManager bans(path);
    EXPECT_FALSE(std::filesystem::exists(path));  // nothing written before the first change
    ASSERT_TRUE(bans.add("203.0.113.7", "Jos\u00e9", "spam", 0));
    ASSERT_TRUE(bans.add("198.51.100.4", "Bob", "first", 0));
    ASSERT_TRUE(bans.add("203.0.113.7", "Jos\u00e9", "grief", 0));  // keeps its place
    bans.flush();
    EXPECT_EQ(read(path),
              "{\n"
              "  \"203.0.113.7\": {\n"
              "    \"name\": \"Jos\u00e9\",\n"
              "    \"reason\": \"grief\",\n"
              "    \"until\": 0\n"
              "  },\n"
              "  \"198.51.100.4\": {\n"
              "    \"name\": \"Bob\",\n"
              "    \"reason\": \"first\",\n"
              "    \"until\": 0\n"
              "  }\n"
              "}");
    EXPECT_TRUE(bans.remove("203.0.113.7"));
    EXPECT_FALSE(bans.remove("203.0.113.7"));
    EXPECT_TRUE(bans.remove("198.51.100.4"));
    bans.flush();
    EXPECT_EQ(read(path), "{}");
    EXPECT_FALSE(bans.add("unknown", "X", "never shared", 0));
    bans.flush();
    EXPECT_EQ(read(path), "{}");
}

TEST(BanFile, TimedBansEndAtTheirLookupAndSurviveAReload) {
    test::TempDir dir;
    const auto path = dir / "bans.json";
    dir.write("bans.json",
              R"({"1.1.1.1": {"name": "Old", "reason": "r", "until": 1000.5},
                  "2.2.2.2": {"name": "Now", "reason": "r", "until": 4102444800},
                  "3.3.3.3": {"reason": "odd until", "until": "soon"},
                  "4.4.4.4": "not an entry"})");
    BanManager bans(path);
    ASSERT_EQ(bans.bans().size(), 3u);  // the entry that is no object is kept aside
    EXPECT_FALSE(bans.is_banned("1.1.1.1"));
    bans.flush();
    EXPECT_EQ(read(path).find("1.1.1.1"), std::string::npos);  // purged and saved
    const auto timed = bans.is_banned("2.2.2.2");
    ASSERT_TRUE(timed);
    EXPECT_FALSE(timed->permanent());
    const auto odd = bans.is_banned("3.3.3.3");
    ASSERT_TRUE(odd);
    EXPECT_TRUE(odd->permanent());
    EXPECT_EQ(odd->name, "");

    ASSERT_TRUE(bans.add("5.5.5.5", "Later", "r", 60));
    bans.flush();
    BanManager reloaded(path);
    const auto later = reloaded.is_banned("5.5.5.5");
    ASSERT_TRUE(later);
    EXPECT_GT(later->until, 0.0);
}

TEST(BanFile, AnUnreadableFileIsKeptAsideAndTheListStartsEmpty) {
    for (const std::string& text : std::vector<std::string>{"{broken", "[1, 2]", "\"text\""}) {
        test::TempDir dir;
        const auto path = dir.write("bans.json", text);
        test::LogCapture capture;
        BanManager bans(path);
        EXPECT_TRUE(bans.bans().empty());
        EXPECT_TRUE(capture.contains("Could not read " + path.string() +
                                     "; starting with an empty ban list"))
            << text;
        ASSERT_FALSE(bans.set_aside().empty());
        EXPECT_EQ(read(bans.set_aside()), text);
        EXPECT_FALSE(std::filesystem::exists(path));
        ASSERT_TRUE(bans.add("9.9.9.9", "New", "r"));
        bans.flush();
        EXPECT_EQ(read(bans.set_aside()), text);  // the next save never touches it
    }
}

// A list past its limit, or with members that are no ban records, loses nothing without a
// line: what it cannot hold is written beside it, whole, before any change rewrites the file.
TEST(BanFile, EntriesItCannotHoldAreKeptAsideWithAWarning) {
    test::TempDir dir;
    std::string text = "{\"odd\": \"not an entry\"";
    for (std::size_t i = 0; i < MAX_BANS + 5; ++i)
        text +=
            ",\"k" + std::to_string(i) + "\": {\"name\": \"N\", \"reason\": \"r\", \"until\": 0}";
    text += ", \"list\": [1, 2]}";
    const auto path = dir.write("bans.json", text);
    test::LogCapture capture;

    BanManager bans(path);

    ASSERT_EQ(bans.bans().size(), MAX_BANS);
    EXPECT_EQ(bans.bans().back().first, "k9999");
    ASSERT_FALSE(bans.rejected_file().empty());
    EXPECT_TRUE(capture.contains("Ban list " + path.string() + ": kept 7 entries aside in " +
                                 bans.rejected_file().string() +
                                 " (5 beyond the 10000-entry limit, 2 not ban records)"));
    const auto kept = parse_ban_file(read(bans.rejected_file()));
    ASSERT_TRUE(kept);  // the ban records among them read back as bans
    EXPECT_EQ(kept->size(), 5u);
    EXPECT_EQ(kept->front().first, "k10000");
    const std::string aside = read(bans.rejected_file());
    EXPECT_NE(aside.find("\"odd\": \"not an entry\""), std::string::npos) << aside;
    EXPECT_NE(aside.find("\"list\": [1,2]"), std::string::npos) << aside;

    // A change rewrites the list as it holds it; what was kept aside stays.
    ASSERT_TRUE(bans.remove("k0"));
    bans.flush();
    EXPECT_EQ(parse_ban_file(read(path))->size(), MAX_BANS - 1);
    EXPECT_EQ(read(bans.rejected_file()), aside);
}

TEST(BanFile, ChangesMadeWhileTheWriterWritesEndInTheFile) {
    test::TempDir dir;
    const auto path = dir / "bans.json";
    {
        BanManager bans(path);
        for (int i = 0; i < 2000; ++i)
            bans.add("10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250), "N", "r");
        for (int i = 0; i < 1000; ++i)
            bans.remove("10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250));
    }  // the destructor writes what is still pending
    const auto reloaded = parse_ban_file(read(path));
    ASSERT_TRUE(reloaded);
    ASSERT_EQ(reloaded->size(), 1000u);
    EXPECT_EQ(reloaded->front().first, "10.1.4.0");
}

// The writer never makes a file its reader refuses: the longest list, every field at its
// longest and made of the bytes written longest, reads back whole after a rewrite.
TEST(BanFile, TheLargestListTheWriterCanMakeReadsBack) {
    test::TempDir dir;
    const std::string control(MAX_BAN_REASON_BYTES, '\x01');  // six bytes each, escaped
    BanManager::Bans largest;
    for (std::size_t i = 0; i < MAX_BANS; ++i) {
        std::string key = std::to_string(i);
        key += std::string(MAX_BAN_KEY_BYTES - key.size(), '\x02');
        largest.emplace_back(key, BanEntry{control.substr(0, MAX_BAN_NAME_BYTES), control,
                                           1.0e18 + static_cast<double>(i) / 7.0});
    }
    const auto path = dir.write("bans.json", format_ban_file(largest));
    EXPECT_LE(std::filesystem::file_size(path), MAX_BAN_FILE_BYTES);
    BanManager reloaded(path);
    ASSERT_EQ(reloaded.bans().size(), MAX_BANS);
    // What add() takes is cut to those bounds, so no list it makes is larger.
    ASSERT_TRUE(reloaded.add("10.5.0.1", control + control, control + "x"));
    EXPECT_EQ(reloaded.bans().back().second.name.size(), MAX_BAN_NAME_BYTES);
    EXPECT_EQ(reloaded.bans().back().second.reason.size(), MAX_BAN_REASON_BYTES);
    EXPECT_FALSE(reloaded.add(std::string(MAX_BAN_KEY_BYTES + 1, '1'), "N", "r"));
}

// A full list reads back in its order with every field; a key the file repeats keeps its first
// place and its last record.
TEST(BanFile, AFullListReadsBackInItsOrder) {
    BanManager::Bans list;
    for (std::size_t i = MAX_BANS; i > 0; --i) {
        list.emplace_back("10.7." + std::to_string(i / 250) + "." + std::to_string(i % 250),
                          BanEntry{"N" + std::to_string(i), "r" + std::to_string(i % 3),
                                   i % 2 == 0 ? 0.0 : 4.0e9 + static_cast<double>(i)});
    }
    const auto read_back = parse_ban_file(format_ban_file(list));
    ASSERT_TRUE(read_back);
    ASSERT_EQ(read_back->size(), list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
        const auto& [key, entry] = (*read_back)[i];
        ASSERT_EQ(key, list[i].first);
        EXPECT_EQ(entry.name, list[i].second.name);
        EXPECT_EQ(entry.reason, list[i].second.reason);
        EXPECT_EQ(entry.until, list[i].second.until);
    }

    const auto repeated = parse_ban_file(
        R"({"1.1.1.1": {"name": "A"}, "2.2.2.2": {"name": "B"}, "1.1.1.1": {"name": "C"}})");
    ASSERT_TRUE(repeated);
    ASSERT_EQ(repeated->size(), 2u);
    EXPECT_EQ((*repeated)[0].first, "1.1.1.1");
    EXPECT_EQ((*repeated)[0].second.name, "C");
    EXPECT_EQ((*repeated)[1].second.name, "B");
}

// A journal left by a process that ended before its writer ran is applied line by line at
// load, in order: a removal closes its place, a repeated key keeps its place, a key banned
// again after its removal goes to the end, and a cut last line is skipped.
TEST(BanFile, AJournalIsReplayedInOrderAtLoad) {
    test::TempDir dir;
    std::string list = "{";
    for (int i = 0; i < 5; ++i) {
        list += (i ? ",\"k" : "\"k") + std::to_string(i) +
                "\": {\"name\": \"N\", \"reason\": \"r\", \"until\": 0}";
    }
    const auto path = dir.write("bans.json", list + "}");
    dir.write("bans.json.journal",
              "{\"key\": \"k1\", \"removed\": true}\n"
              "{\"name\": \"F\", \"reason\": \"r\", \"until\": 0, \"key\": \"k5\"}\n"
              "{\"name\": \"Again\", \"reason\": \"grief\", \"until\": 0, \"key\": \"k2\"}\n"
              "{\"key\": \"k5\", \"removed\": true}\n"
              "{\"key\": \"nobody\", \"removed\": true}\n"
              "{\"name\": \"G\", \"reason\": \"r\", \"until\": 0, \"key\": \"k6\"}\n"
              "{\"name\": \"Back\", \"reason\": \"r\", \"until\": 0, \"key\": \"k1\"}\n"
              "{\"name\": \"Cut\", \"reason\": \"r\", \"unt");
    std::vector<std::string> keys;
    {
        BanManager bans(path);
        for (const auto& [key, entry] : bans.bans()) keys.push_back(key);
        EXPECT_EQ(keys, (std::vector<std::string>{"k0", "k2", "k3", "k4", "k6", "k1"}));
        EXPECT_EQ(bans.bans()[1].second.reason, "grief");
        EXPECT_EQ(bans.bans()[5].second.name, "Back");
        bans.flush();
    }
    EXPECT_EQ(std::filesystem::file_size(dir / "bans.json.journal"), 0u);  // folded into the file
    const auto reloaded = parse_ban_file(read(path));
    ASSERT_TRUE(reloaded);
    ASSERT_EQ(reloaded->size(), keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_EQ((*reloaded)[i].first, keys[i]);
}

// A journal that fills the list makes room as a change would: the oldest timed ban goes first.
TEST(BanFile, AJournalThatFillsTheListDropsTheOldestTimedBan) {
    test::TempDir dir;
    BanManager::Bans full;
    for (std::size_t i = 0; i < MAX_BANS; ++i)
        full.emplace_back("k" + std::to_string(i), BanEntry{"N", "r", i == 3 ? 4.0e9 : 0.0});
    const auto path = dir.write("bans.json", format_ban_file(full));
    std::string journal;
    // A removal makes room for one ban; the next one pushes the timed ban out.
    journal += "{\"key\": \"k0\", \"removed\": true}\n";
    for (const char* key : {"x", "y", "k5", "k0"})
        journal += std::string("{\"name\": \"N\", \"reason\": \"r\", \"until\": 0, \"key\": \"") +
                   key + "\"}\n";
    for (int i = 0; i < 3000; ++i)  // many lines for keys the list holds
        journal += "{\"name\": \"M\", \"reason\": \"r\", \"until\": 0, \"key\": \"k" +
                   std::to_string(10 + i) + "\"}\n";
    dir.write("bans.json.journal", journal);
    test::LogCapture capture;

    BanManager bans(path);

    const auto& list = bans.bans();
    ASSERT_EQ(list.size(), MAX_BANS);
    EXPECT_TRUE(capture.contains("Ban list full (10000 entries); dropped the ban of k3"));
    EXPECT_TRUE(capture.contains("dropped the ban of k1"));  // then the oldest of all
    EXPECT_EQ(list[0].first, "k2");
    EXPECT_EQ(list[1].first, "k4");
    EXPECT_EQ(list[2].first, "k5");
    EXPECT_EQ(list[10 - 3].second.name, "M");
    EXPECT_EQ(list[MAX_BANS - 3].first, "x");
    EXPECT_EQ(list[MAX_BANS - 2].first, "y");
    EXPECT_EQ(list[MAX_BANS - 1].first, "k0");
}

// Non-ASCII text stays as it is: a list of emoji reasons is no larger after a rewrite, and the
// cut of a long reason falls between characters.
TEST(BanFile, TextIsWrittenAsUtf8AndCutBetweenCharacters) {
    test::TempDir dir;
    const auto path = dir / "bans.json";
    const std::string emoji = "\xF0\x9F\x98\x80";  // four bytes
    std::string reason = "a";                      // then four-byte characters across the bound
    while (reason.size() < MAX_BAN_REASON_BYTES + 8) reason += emoji;
    std::string text = "{";
    for (int i = 0; i < 8000; ++i) {
        text += (i ? ",\"10.2." : "\"10.2.") + std::to_string(i / 250) + "." +
                std::to_string(i % 250) + "\": {\"name\": \"" + emoji + "\", \"reason\": \"" +
                emoji + emoji + "\", \"until\": 0}";
    }
    text += "}";
    dir.write("bans.json", text);
    {
        BanManager bans(path);
        ASSERT_EQ(bans.bans().size(), 8000u);
        ASSERT_TRUE(bans.remove("10.2.0.0"));
        ASSERT_TRUE(bans.add("10.3.0.1", "N", reason));
    }
    EXPECT_LT(std::filesystem::file_size(path), text.size() * 2);
    EXPECT_EQ(read(path).find("\\ud83d"), std::string::npos);
    BanManager reloaded(path);
    ASSERT_EQ(reloaded.bans().size(), 8000u);
    const std::string& cut = reloaded.bans().back().second.reason;
    EXPECT_LE(cut.size(), MAX_BAN_REASON_BYTES);
    EXPECT_GT(cut.size(), MAX_BAN_REASON_BYTES - 5);
    EXPECT_EQ(reason.compare(0, cut.size(), cut), 0);
    EXPECT_EQ(cut.back(), emoji.back());  // ends on a whole character
}

// A member that nests without end is kept aside by its brackets; the other bans hold.
TEST(BanFile, ADeeplyNestedMemberIsKeptAsideAndTheRestHold) {
    test::TempDir dir;
    const std::string deep = std::string(400000, '[') + std::string(400000, ']');
    const auto path =
        dir.write("bans.json",
                  "{\"10.4.0.1\": {\"name\": \"N\", \"reason\": \"r\", \"until\": 0}, "
                  "\"deep\": " +
                      deep + ", \"10.4.0.2\": {\"name\": \"M\", \"extra\": " + deep + "}}");
    BanManager bans(path);
    ASSERT_EQ(bans.bans().size(), 2u);
    EXPECT_EQ(bans.bans()[1].second.name, "M");
    ASSERT_FALSE(bans.rejected_file().empty());
    EXPECT_NE(read(bans.rejected_file()).find("\"deep\": [...]"), std::string::npos);
}

TEST(BanFile, AFifoOrADeviceAsTheListIsSetAsideWithoutBlocking) {
    test::TempDir dir;
    const auto path = dir / "bans.json";
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    test::LogCapture capture;
    BanManager bans(path);  // would wait for a writer forever if the FIFO were opened to read
    EXPECT_TRUE(bans.bans().empty());
    EXPECT_TRUE(capture.contains("Ban list " + path.string() + ": not a regular file"));
    EXPECT_TRUE(std::filesystem::is_fifo(bans.set_aside()));
}

// A link at the journal's name, relative or absolute, is never followed: the start refuses it
// with a line and moves the link itself aside, its target keeps every byte through the fold, and
// the next change makes a journal of its own.
TEST(BanJournalFile, ALinkAtTheJournalIsSetAsideAndItsTargetKept) {
    for (const bool absolute : {false, true}) {
        SCOPED_TRACE(absolute ? "absolute link" : "relative link");
        test::TempDir dir;
        const auto path = dir.write("bans.json", R"({"1.1.1.1": {"name": "N", "reason": "r"}})");
        const std::string precious = "not a ban journal, and the server may write it\n";
        const auto target = dir.write("precious.txt", precious);
        const auto journal = dir / "bans.json.journal";
        std::filesystem::create_symlink(absolute ? target : "precious.txt", journal);
        test::LogCapture capture;
        {
            BanManager bans(path);
            EXPECT_EQ(bans.bans().size(), 1u);
            ASSERT_TRUE(bans.add("2.2.2.2", "M", "r"));
            bans.flush();
            ASSERT_FALSE(bans.journal_set_aside().empty());
            EXPECT_TRUE(std::filesystem::is_symlink(bans.journal_set_aside()));
            EXPECT_TRUE(capture.contains("Kept the unreplayed ban journal as " +
                                         bans.journal_set_aside().string()));
        }
        EXPECT_TRUE(capture.contains("Could not replay the ban journal " + journal.string() +
                                     " (a symbolic link)"));
        EXPECT_EQ(read(target), precious);
        EXPECT_FALSE(std::filesystem::is_symlink(journal));
        EXPECT_EQ(parse_ban_file(read(path))->size(), 2u);
    }
}

// A journal the start cannot read back (past its bound, or a FIFO) holds bans all the same: it is
// moved aside whole with a line, and no fold empties it.
TEST(BanJournalFile, AJournalTheStartCannotReadIsKeptAsideWhole) {
    test::TempDir dir;
    const auto path = dir.write("bans.json", "{}");
    const auto journal = dir / "bans.json.journal";
    const std::string line = R"({"name": "N", "reason": "r", "until": 0, "key": "3.3.3.3"})";
    dir.write("bans.json.journal", line + "\n");
    // Past the bound by a hole: the file's size is what the reader refuses.
    ASSERT_EQ(::truncate(journal.c_str(), static_cast<off_t>(MAX_BAN_JOURNAL_BYTES + 1)), 0);
    test::LogCapture capture;
    std::filesystem::path aside;
    {
        BanManager bans(path);
        EXPECT_TRUE(bans.bans().empty());
        aside = bans.journal_set_aside();
        ASSERT_FALSE(aside.empty());
        ASSERT_TRUE(bans.add("4.4.4.4", "M", "r"));
        bans.flush();
    }
    EXPECT_TRUE(capture.contains("Could not replay the ban journal " + journal.string() +
                                 " (larger than " + std::to_string(MAX_BAN_JOURNAL_BYTES) +
                                 " bytes)"));
    EXPECT_TRUE(capture.contains("Kept the unreplayed ban journal as " + aside.string()));
    EXPECT_EQ(std::filesystem::file_size(aside), MAX_BAN_JOURNAL_BYTES + 1);
    std::ifstream kept(aside, std::ios::binary);
    std::string first;
    std::getline(kept, first);
    EXPECT_EQ(first, line);

    // A FIFO is refused without blocking and moved aside the same way.
    test::TempDir other;
    const auto fifo_list = other.write("bans.json", "{}");
    ASSERT_EQ(::mkfifo((other / "bans.json.journal").c_str(), 0600), 0);
    BanManager bans(fifo_list);
    EXPECT_TRUE(std::filesystem::is_fifo(bans.journal_set_aside()));
}

// Bans with the longest texts the list keeps, so that a few thousand changes make a large
// journal.
std::string long_text(std::size_t bytes) {
    return std::string(bytes, '\x01');  // six bytes each in the journal's JSON
}

// A run whose list cannot be written at all (a folder stands at its temporary name) makes far
// more journal than a start reads: the writer replaces the journal by the list once it grows
// past twice the list, so the next start gets every ban back, in order, whatever the run did.
TEST(BanJournalFile, ARunThatCannotWriteTheListKeepsEveryBanForTheNextStart) {
    test::TempDir dir;
    const auto path = dir.write("bans.json", R"({"9.9.9.9": {"name": "Old", "reason": "r"}})");
    std::filesystem::create_directory(dir / "bans.json.tmp");
    const std::string reason = long_text(MAX_BAN_REASON_BYTES);
    const std::string name = long_text(MAX_BAN_NAME_BYTES);
    BanManager::Bans announced;
    std::uintmax_t appended = 0;
    test::LogCapture capture("CRITICAL");  // a failed write is logged once a round
    std::uintmax_t largest = 0;
    {
        BanManager bans(path);
        // An instant disk: thirty thousand synced bans would take minutes on a real one.
        bans.sync_journal = [](int) { return 0; };
        const auto journal = dir / "bans.json.journal";
        for (int i = 0; appended <= MAX_BAN_JOURNAL_BYTES + (1u << 20); ++i) {
            const std::string key = "10.6." + std::to_string(i % 40) + ".1";
            if (i % 3 == 2) {
                bans.remove(key);
            } else {
                ASSERT_TRUE(bans.add(key, name, reason + std::to_string(i)));
                appended += 6 * (name.size() + reason.size());  // at least the line's size
            }
            if (i % 500 == 0) {
                std::error_code error;
                largest = std::max(largest, std::filesystem::file_size(journal, error));
            }
        }
        bans.flush();
        announced = bans.bans();
    }
    EXPECT_LE(largest, MAX_BAN_FILE_BYTES);
    EXPECT_EQ(parse_ban_file(read(path))->size(), 1u);  // the list itself was never written
    const auto same = [&](const BanManager& reloaded) {
        ASSERT_EQ(reloaded.bans().size(), announced.size());
        for (std::size_t i = 0; i < announced.size(); ++i) {
            EXPECT_EQ(reloaded.bans()[i].first, announced[i].first);
            EXPECT_EQ(reloaded.bans()[i].second.reason, announced[i].second.reason);
        }
    };
    {
        BanManager reloaded(path);  // still unable to write the list
        EXPECT_TRUE(reloaded.journal_set_aside().empty());
        same(reloaded);
    }
    std::filesystem::remove(dir / "bans.json.tmp");
    {
        BanManager reloaded(path);
        reloaded.flush();
        same(reloaded);
    }
    EXPECT_EQ(std::filesystem::file_size(dir / "bans.json.journal"), 0u);
    same(BanManager(path));  // from the list alone
}

// A power cut must not undo a rename or a creation the journal's lines were announced through:
// the folder is synced after the first ban creates the journal and after the writer replaces
// it by its rewritten copy.
TEST(BanJournalFile, TheJournalsCreationAndRewriteSyncTheirFolder) {
    using test::FolderWatch;
    const std::string journal = "bans.json.journal";
    {
        SCOPED_TRACE("created by the first ban");
        test::TempDir dir;
        const auto path = dir.write("bans.json", "{}");
        FolderWatch watch(dir.path());
        BanManager bans(path);
        ASSERT_TRUE(bans.add("10.9.0.1", "N", "r"));
        bans.flush();
        // The list's own replacement follows (its temporary is created next).
        EXPECT_TRUE(FolderWatch::opened_after(watch.events(), FolderWatch::Event::created, journal,
                                              "bans.json.tmp"));
    }
    {
        SCOPED_TRACE("replaced by its rewritten copy");
        test::TempDir dir;
        const auto path = dir.write("bans.json", "{}");
        // A list that cannot be written: past the rewrite floor the journal is rewritten.
        std::filesystem::create_directory(dir / "bans.json.tmp");
        BanManager bans(path);
        bans.sync_journal = [](int) { return 0; };
        FolderWatch watch(dir.path());
        const std::string reason = long_text(MAX_BAN_REASON_BYTES);
        std::vector<FolderWatch::Event> events;
        const auto renamed = [&] {
            for (const auto& event : events)
                if (event.kind == FolderWatch::Event::moved_in && event.name == journal)
                    return true;
            return false;
        };
        for (int i = 0; !renamed(); ++i) {
            ASSERT_LT(i, 100000) << "the writer never rewrote the journal";
            bans.add("10.9.1." + std::to_string(i % 200), "N", reason);
            if (i % 100 == 99) {
                bans.flush();
                const auto more = watch.events();
                events.insert(events.end(), more.begin(), more.end());
            }
        }
        EXPECT_TRUE(FolderWatch::opened_after(events, FolderWatch::Event::moved_in, journal));
    }
}

// The writer rewrites and syncs the journal without the lock the loop takes for every change: a
// sync that never ends leaves the loop's bans, unbans and expiries going.
TEST(BanJournalFile, TheLoopNeverWaitsForTheWritersJournalSync) {
    test::TempDir dir;
    const auto path = dir.write("bans.json", "{}");
    // A list that cannot be written, and a journal past the rewrite floor: the writer's next
    // round rewrites the journal, and its sync is held.
    std::filesystem::create_directory(dir / "bans.json.tmp");
    std::mutex gate;
    std::condition_variable opened;
    bool open = false;
    std::atomic<bool> writer_held{false};
    const auto loop = std::this_thread::get_id();
    BanManager bans(path);
    bans.sync_journal = [&](int) {
        if (std::this_thread::get_id() == loop) return 0;
        writer_held = true;
        std::unique_lock lock(gate);
        // Released by the test, or after a minute so that a failing test ends.
        opened.wait_for(lock, std::chrono::minutes(1), [&] { return open; });
        writer_held = false;
        return 0;
    };
    const std::string reason = long_text(MAX_BAN_REASON_BYTES);
    for (int i = 0; !writer_held; ++i) {
        ASSERT_LT(i, 100000) << "the writer never rewrote the journal";
        bans.add("10.7.0." + std::to_string(i % 200), "N", reason);
        if (i % 100 == 0) std::this_thread::yield();
    }
    // 200 bans and 200 unbans while the writer's sync is held.
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(bans.add("10.8.0." + std::to_string(i), "N", "r", 1));
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(bans.remove("10.8.0." + std::to_string(i)));
    EXPECT_TRUE(writer_held) << "the loop waited for the writer's sync";
    {
        std::lock_guard lock(gate);
        open = true;
    }
    opened.notify_all();
    bans.flush();
    EXPECT_FALSE(bans.is_banned("10.8.0.1"));
    EXPECT_TRUE(bans.is_banned("10.7.0.1"));
}

}  // namespace
}  // namespace kelvarn
