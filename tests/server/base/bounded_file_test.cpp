// Files from outside that are not what they claim: a FIFO or a device at a name the server reads
// or writes must never block the calling thread (the event loop) or eat memory.
#include "shared/bounded_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/base/atomic_file.h"
#include "server/base/bounded_json.h"
#include "support/temp_dir.h"

namespace kelvarn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs `work` on another thread; a call that is still blocked after five seconds is a failure
// (the FIFO is then opened from the other end so the thread can finish).
template <typename Work>
bool returns_at_once(Work work, const fs::path& fifo) {
    auto done = std::async(std::launch::async, work);
    if (done.wait_for(5s) == std::future_status::ready) return true;
    const int unblock = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    done.wait();
    if (unblock >= 0) ::close(unblock);
    return false;
}

TEST(ReadRegularFile, RefusesFifosDevicesAndFilesOverTheBound) {
    test::TempDir dir;
    const fs::path fifo = dir / "config.toml";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string reason;
    ASSERT_TRUE(returns_at_once(
        [&] {
            try {
                read_regular_file(fifo, 1024);
            } catch (const UnreadableFile& refusal) {
                reason = refusal.reason();
            }
        },
        fifo));
    EXPECT_EQ(reason, "not a regular file");

    struct Case {
        fs::path path;
        std::uintmax_t limit;
        std::string reason;
    };
    const Case cases[] = {
        {"/dev/zero", 1u << 20, "not a regular file"},
        {dir.write("big.json", std::string(1025, 'x')), 1024, "larger than 1024 bytes"},
        {dir / "missing.json", 1024, "No such file or directory"},
        {dir.path(), 1024, "Is a directory"},
    };
    for (const Case& c : cases) {
        try {
            read_regular_file(c.path, c.limit);
            ADD_FAILURE() << c.path << " was read";
        } catch (const UnreadableFile& refusal) {
            EXPECT_EQ(refusal.reason(), c.reason) << c.path;
        }
    }
    EXPECT_EQ(read_regular_file(dir.write("fits.json", std::string(1024, 'y')), 1024),
              std::string(1024, 'y'));
}

TEST(ReplaceFileAtomically, AFifoAtTheTemporaryNameIsRefusedAtOnceAndLeftInPlace) {
    test::TempDir dir;
    const fs::path target = dir / "st.json";
    const fs::path temporary = dir / "st.json.tmp";
    ASSERT_EQ(::mkfifo(temporary.c_str(), 0600), 0);
    for (const bool reader : {false, true}) {
        // With a reader holding the FIFO open the write would go into the pipe, not a file.
        const int held = reader ? ::open(temporary.c_str(), O_RDONLY | O_NONBLOCK) : -1;
        std::string error;
        ASSERT_TRUE(returns_at_once(
            [&] {
                try {
                    replace_file_atomically(target, "{}");
                } catch (const fs::filesystem_error& failure) {
                    error = failure.what();
                }
            },
            temporary))
            << "reader " << reader;
        if (held >= 0) ::close(held);
        EXPECT_NE(error.find("temporary name is not a regular file"), std::string::npos) << error;
        EXPECT_FALSE(fs::exists(target));
        EXPECT_TRUE(fs::is_fifo(temporary));
    }
}

TEST(BoundedJson, DeepDocumentsAreRefusedOrShownByTheirBrackets) {
    const std::string deep = std::string(400000, '[') + std::string(400000, ']');
    // Parsing alone does not recurse; what is kept from a bounded parse may be printed.
    const auto whole = nlohmann::json::parse(deep, nullptr, false);
    ASSERT_FALSE(whole.is_discarded());
    EXPECT_EQ(dump_bounded(whole), "[...]");
    EXPECT_TRUE(parse_bounded(deep).is_discarded());
    const std::string shallow = std::string(MAX_JSON_DEPTH, '[') + std::string(MAX_JSON_DEPTH, ']');
    EXPECT_EQ(parse_bounded(shallow).dump(), shallow);
    EXPECT_TRUE(parse_bounded("[" + shallow + "]").is_discarded());
    EXPECT_EQ(dump_bounded(nlohmann::json::parse("{\"a\":[1,\"\\u00e9\"]}")),
              "{\"a\":[1,\"\u00e9\"]}");
}

// A bounded parse of a shallow document builds what nlohmann's own parser builds, for either map:
// a repeated name keeps the first place and the last value in an ordered object, the last value
// in a sorted one, in small objects and in large ones alike.
template <typename Json>
void expect_same_as_the_library(const std::string& text) {
    const Json expected = Json::parse(text);
    const Json parsed = parse_bounded<Json>(text);
    EXPECT_EQ(parsed, expected) << text;
    EXPECT_EQ(parsed.dump(), expected.dump()) << text;  // an ordered object's order too
    std::set<std::string> cut;
    EXPECT_EQ(parse_bounded<Json>(text, MAX_JSON_DEPTH, &cut).dump(), expected.dump()) << text;
    EXPECT_TRUE(cut.empty()) << text;
    EXPECT_EQ(parse_bounded_or_throw<Json>(text).dump(), expected.dump()) << text;
}

std::string wide_object(int members, int repeat_every) {
    std::string text = "{";
    for (int i = members; i > 0; --i) {
        text += "\"m" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
        if (i % repeat_every == 0)
            text += "\"m" + std::to_string(members - i / 2) + "\": [" + std::to_string(i) + "], ";
    }
    return text + "\"m1\": {\"again\": true}}";
}

TEST(BoundedJson, BuildsWhatTheLibraryBuilds) {
    const std::vector<std::string> texts = {
        "5",
        "-7",
        "18446744073709551615",
        "2.5e-3",
        "\"caf\\u00e9 \xF0\x9F\x98\x80\"",
        "null",
        "true",
        "[]",
        "{}",
        "[1, [2, [3, []]], {\"a\": {}}, \"x\", false, null, -1.5]",
        "{\"b\": 1, \"a\": 2, \"b\": 3}",
        "{\"b\": {\"x\": 1}, \"a\": [2], \"b\": {\"y\": [1, {\"b\": 4, \"b\": 5}]}}",
        "[{\"z\": 1, \"y\": 2, \"z\": 3}, {\"z\": 4}]",
        wide_object(40, 7),
        wide_object(3000, 11),
    };
    for (const auto& text : texts) {
        expect_same_as_the_library<nlohmann::json>(text);
        expect_same_as_the_library<nlohmann::ordered_json>(text);
    }
}

TEST(BoundedJson, ALargeOrderedObjectKeepsItsOrder) {
    constexpr int MEMBERS = 20000;
    std::string text = "{";
    for (int i = MEMBERS; i > 0; --i)
        text += "\"k" + std::to_string(i) + "\": {\"n\": " + std::to_string(i) + "},";
    text += "\"k7\": {\"n\": 0}}";  // replaces the value, keeps the place
    const auto parsed = parse_bounded<nlohmann::ordered_json>(text);
    ASSERT_EQ(parsed.size(), static_cast<std::size_t>(MEMBERS));
    int expected = MEMBERS;
    for (const auto& [key, value] : parsed.items()) {
        ASSERT_EQ(key, "k" + std::to_string(expected));
        EXPECT_EQ(value["n"], expected == 7 ? 0 : expected);
        --expected;
    }
}

// With `cut_members` a structure too deep is left out of its parent, array or object, and the
// member of the top level it lies in is named; the rest of the document stays whole.
TEST(BoundedJson, AStructureTooDeepIsCutFromItsMember) {
    const std::string text =
        "{\"keep\": 1, \"a\": [1, [2, [3]], 4], \"o\": {\"x\": {\"y\": {\"z\": 1}}, \"w\": 2}, "
        "\"p\": {\"q\": {\"r\": [" +
        std::string(400000, '[') + std::string(400000, ']') +
        "]}, \"s\": 3}, \"flat\": [[]], \"last\": true}";
    std::set<std::string> cut;
    const auto ordered = parse_bounded<nlohmann::ordered_json>(text, 3, &cut);
    EXPECT_EQ(ordered.dump(),
              "{\"keep\":1,\"a\":[1,[2],4],\"o\":{\"x\":{},\"w\":2},\"p\":{\"q\":{},\"s\":3},"
              "\"flat\":[[]],\"last\":true}");
    EXPECT_EQ(cut, (std::set<std::string>{"a", "o", "p"}));
    cut.clear();
    const auto sorted = parse_bounded(text, 3, &cut);
    EXPECT_EQ(sorted, nlohmann::json::parse(ordered.dump()));
    EXPECT_EQ(cut, (std::set<std::string>{"a", "o", "p"}));

    // Too deep at the top level's members, or without `cut_members`, refuses the whole text.
    EXPECT_TRUE(parse_bounded(text, 1, &cut).is_discarded());
    EXPECT_TRUE(parse_bounded(text, 3).is_discarded());
    EXPECT_THROW(
        {
            try {
                parse_bounded_or_throw<nlohmann::ordered_json>(text, 3);
            } catch (const RefusedJson& refusal) {
                EXPECT_STREQ(refusal.what(), "nested deeper than 3 levels");
                throw;
            }
        },
        RefusedJson);
}

// Text that is not JSON is refused with the library's own message; of a syntax error and a
// structure too deep, the one met first is the reason.
TEST(BoundedJson, RefusalsSayWhy) {
    const std::vector<std::string> broken = {
        "", "{broken", "[1,]", "{\"a\": 1} x", "[1 2]", "{\"a\" 1}", "[\"\xFF\"]", "[[1,,[[[[[",
    };
    for (const auto& text : broken) {
        std::string message;
        try {
            (void)nlohmann::json::parse(text);
        } catch (const nlohmann::json::parse_error& error) {
            message = error.what();
        }
        ASSERT_FALSE(message.empty()) << text;
        EXPECT_TRUE(parse_bounded(text).is_discarded()) << text;
        std::set<std::string> cut;
        EXPECT_TRUE(parse_bounded<nlohmann::ordered_json>(text, 2, &cut).is_discarded()) << text;
        for (const std::size_t depth : {std::size_t{2}, MAX_JSON_DEPTH}) {
            try {
                (void)parse_bounded_or_throw<nlohmann::ordered_json>(text, depth);
                ADD_FAILURE() << text;
            } catch (const RefusedJson& refusal) {
                EXPECT_EQ(refusal.what(), message) << text;
            }
            try {
                (void)parse_bounded_or_throw(text, depth);
                ADD_FAILURE() << text;
            } catch (const RefusedJson& refusal) {
                EXPECT_EQ(refusal.what(), message) << text;
            }
        }
    }
    try {
        (void)parse_bounded_or_throw("[[[[1]]]] x", 3);
        ADD_FAILURE();
    } catch (const RefusedJson& refusal) {
        EXPECT_STREQ(refusal.what(), "nested deeper than 3 levels");
    }
}

}  // namespace
}  // namespace kelvarn
