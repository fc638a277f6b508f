/*
 * Checks a stored queue of round results: put_many saves events in a database file under their
 * event and server ids, pending reads them back for one server, and acknowledge or dead_letter
 * takes one off that list. A second constructor argument may name a mirror folder, where a pending
 * event also has a JSON file. The tests build small events with event(), store them in a temporary
 * folder, then compare what pending returns and which files exist. Together they hold the outbox
 * to storing a list whole or not at all, and to accepting a repeated event only when its payload
 * is unchanged.
 */
#include "server/online/result_outbox.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace kelvarn {
namespace {

ResultEvent event(const std::string& id, const std::string& server = "a:1",
                  const std::string& name = "p") {
    ResultEvent e;
    e["event_id"] = id;
    e["server_id"] = server;
    // The outer braces are the array, the middle ones its single object and the inner pairs that
    // object's members, giving [{"steamid":"7","name":"p"}].
    e["players"] = ResultEvent::array({{{"steamid", "7"}, {"name", name}}});
    return e;
}

// Returns the raw bytes, and an empty string when the file cannot be opened.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class ResultOutboxTest : public ::testing::Test {
  protected:
    // The fixture does not create the "state" folder; the outbox has to do so when it first stores
    // something.
    std::filesystem::path db() const { return dir.path() / "state" / "round-results.sqlite3"; }
    std::filesystem::path mirror() const { return dir.path() / "mirror"; }
    test::TempDir dir;
};

TEST_F(ResultOutboxTest, StoresOnceKeepsKeyOrderAndReturnsTheOldestFirst) {
    const ResultOutbox outbox(db(), std::nullopt);
    outbox.put_many({});
    EXPECT_FALSE(std::filesystem::exists(db()));  // nothing to do opens nothing

    std::vector<ResultEvent> batch;
    for (int i = 0; i < 70; ++i) batch.push_back(event("round_" + std::to_string(i)));
    outbox.put_many(batch);
    // Same id and same payload, so no second row appears: the count below stays at 70.
    outbox.put_many({event("round_0")});  // the same event again is harmless
    outbox.put_many({event("other", "b:2")});

    const auto first = outbox.pending("a:1");
    // Without a limit pending returns at most 64 of the 70. The order is that of storing, not of
    // the id text, which would put round_10 before round_2.
    ASSERT_EQ(first.size(), 64u);
    EXPECT_EQ(first.front()["event_id"], "round_0");
    EXPECT_EQ(first.back()["event_id"], "round_63");
    EXPECT_EQ(outbox.pending("a:1", 1000).size(), 70u);
    EXPECT_EQ(outbox.pending("b:2").size(), 1u);
    // Keys stay in the order the event was built, compact and without spaces.
    EXPECT_EQ(ResultOutbox::encode(first.front()),
              R"({"event_id":"round_0","server_id":"a:1","players":[{"steamid":"7","name":"p"}]})");

    outbox.acknowledge("round_0");
    outbox.acknowledge("never-stored");
    EXPECT_EQ(outbox.pending("a:1").front()["event_id"], "round_1");
}

TEST_F(ResultOutboxTest, AListWithOneBadEventStoresNothingOfTheList) {
    const ResultOutbox outbox(db(), std::nullopt);
    outbox.put_many({event("round_x")});

    // Differs from the stored round_x in the player name alone, which is enough to make it another
    // payload.
    ResultEvent reused = event("round_x", "a:1", "someone else");
    try {
        outbox.put_many({event("round_y"), reused});
        FAIL() << "a reused id with another payload was stored";
    } catch (const ResultOutboxError& e) {
        EXPECT_STREQ(e.what(), "round result ID was reused with a different payload");
    }
    // Still 1: round_y was valid and came first in the list, yet it was not kept once round_x
    // failed.
    EXPECT_EQ(outbox.pending("a:1").size(), 1u);

    // The encoded size limit is inclusive: pad one event to exactly the limit, one past it.
    auto padded = [](const std::string& id, std::size_t size) {
        ResultEvent e = event(id);
        e["pad"] = "";
        // Measured with an empty pad, so the key and its quotes are already counted and each 'x'
        // then adds exactly one byte. With a base of 100 and a size of 120, 20 are added. The size
        // must not be below the base, or the unsigned subtraction wraps.
        const std::size_t base = ResultOutbox::encode(e).size();
        e["pad"] = std::string(size - base, 'x');
        return e;
    };
    try {
        outbox.put_many({event("round_1"), event("round_2"),
                         padded("round_3", ResultOutbox::MAX_EVENT_BYTES + 1)});
        FAIL() << "an oversized event was stored";
    } catch (const ResultOutboxError& e) {
        EXPECT_STREQ(e.what(), "round result exceeds the outbox event size limit");
    }
    EXPECT_EQ(outbox.pending("a:1").size(), 1u);
    outbox.put_many({padded("round_4", ResultOutbox::MAX_EVENT_BYTES)});
    EXPECT_EQ(outbox.pending("a:1").size(), 2u);
}

TEST_F(ResultOutboxTest, AFullPartitionRefusesWhileAnotherServerStillStores) {
    const ResultOutbox outbox(db(), std::nullopt);
    std::vector<ResultEvent> batch;
    for (std::size_t i = 0; i < ResultOutbox::MAX_EVENTS; ++i) {
        batch.push_back(event("r" + std::to_string(i)));
    }
    // Exactly MAX_EVENTS in one call still fits; the next event for the same server is the first
    // one too many.
    outbox.put_many(batch);
    EXPECT_THROW(
        {
            try {
                outbox.put_many({event("one-more")});
            } catch (const ResultOutboxFull& e) {
                EXPECT_STREQ(e.what(), "round result outbox is full; restore master connectivity");
                // Rethrown so that EXPECT_THROW can check the type after the text has been checked
                // here.
                throw;
            }
        },
        ResultOutboxFull);
    outbox.put_many({event("elsewhere", "b:2")});
    EXPECT_EQ(outbox.pending("b:2").size(), 1u);
}

TEST_F(ResultOutboxTest, TheMirrorHoldsEachPendingEventAsEscapedAscii) {
    const ResultOutbox outbox(db(), mirror());
    const std::string name = "J\xc3\xb6rg \xe2\x98\x83";
    outbox.put_many({event("round_a", "a:1", name)});
    const std::string text = read_file(mirror() / "round_a.json");
    EXPECT_NE(text.find(R"(J\u00f6rg \u2603)"), std::string::npos) << text;
    EXPECT_EQ(ResultEvent::parse(text)["players"][0]["name"], name);
    EXPECT_EQ(outbox.pending("a:1").front()["players"][0]["name"], name);

    // Storing it again rewrites the file; no temporary file stays behind.
    std::filesystem::remove(mirror() / "round_a.json");
    outbox.put_many({event("round_a", "a:1", name)});
    EXPECT_TRUE(std::filesystem::exists(mirror() / "round_a.json"));
    for (const auto& entry : std::filesystem::directory_iterator(mirror())) {
        EXPECT_NE(entry.path().extension(), ".tmp");
    }

    // A dot, 129 characters, nothing at all, and a path leading out of the folder. A valid event
    // goes first in each list, so the checks after the loop also show that neither its row nor its
    // file was kept.
    for (const std::string& bad :
         std::vector<std::string>{"round.a", std::string(129, 'a'), std::string(), "../x"}) {
        try {
            outbox.put_many({event("round_ok"), event(bad)});
            FAIL() << "stored mirrored id " << bad;
        } catch (const ResultOutboxError& e) {
            EXPECT_STREQ(e.what(), "invalid mirrored result identifier");
        }
    }
    EXPECT_EQ(outbox.pending("a:1").size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(mirror() / "round_ok.json"));

    // Without a mirror any id is accepted.
    const ResultOutbox plain(dir.path() / "plain.sqlite3", std::nullopt);
    plain.put_many({event("round.a")});
    EXPECT_EQ(plain.pending("a:1").size(), 1u);

    // The link's target does not exist, so the name is taken by the link alone; storing must fail
    // instead of writing through it.
    std::filesystem::create_symlink(dir.path() / "elsewhere.json", mirror() / "round_l.json");
    EXPECT_THROW(outbox.put_many({event("round_l")}), ResultOutboxError);

    outbox.acknowledge("round_a");
    EXPECT_FALSE(std::filesystem::exists(mirror() / "round_a.json"));
}

TEST_F(ResultOutboxTest, ADeadLetterLeavesThePendingListWithTheServicesAnswer) {
    const ResultOutbox outbox(db(), mirror());
    outbox.put_many({event("round_1"), event("round_2")});
    outbox.dead_letter("round_1", 422, R"({"detail":"unknown account"})");
    const auto left = outbox.pending("a:1");
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left.front()["event_id"], "round_2");
    EXPECT_FALSE(std::filesystem::exists(mirror() / "round_1.json"));
    const auto dead = outbox.dead_letters("a:1");
    ASSERT_EQ(dead.size(), 1u);
    EXPECT_EQ(dead.front().event_id, "round_1");
    EXPECT_EQ(dead.front().status, 422);
    EXPECT_EQ(dead.front().answer, R"({"detail":"unknown account"})");
    // The dead letter keeps the event as encoded text, so it has to be parsed before its fields
    // can be compared.
    EXPECT_EQ(ResultEvent::parse(dead.front().payload)["event_id"], "round_1");
}

}  // namespace
}  // namespace kelvarn
