/*
 * Checks the three password packets against literal bytes: the id and terminated text that
 * generate writes, the bodies that reading accepts or refuses, and the redacted value that the
 * trace fields show.
 */
#include "shared/packets/password_packets.h"

#include <gtest/gtest.h>

namespace kelvarn::packets {
namespace {

// Takes a body without the leading id byte, unlike the output of generate, and allows bytes to be
// left over after the text.
template <class P>
P decode_body(const Bytes& body) {
    ByteReader reader(body);
    return read_packet<P>(reader);
}

TEST(PasswordPackets, Layouts) {
    EXPECT_EQ(PasswordNeeded{}.generate(), (Bytes{112}));
    Password password;
    password.password = "ab\u00E4";
    EXPECT_EQ(password.generate(), (Bytes{111, 'a', 'b', 0xC3, 0xA4, 0}));
    PasswordProvided provided;
    provided.password = "ab";
    EXPECT_EQ(provided.generate(), (Bytes{113, 'a', 'b', 0}));
}

TEST(PasswordPackets, AnswersDecode) {
    // The x after the terminator is left unread and is not an error.
    EXPECT_EQ(decode_body<Password>({'s', 'e', 'c', 0, 'x'}).password, "sec");
    EXPECT_EQ(decode_body<PasswordProvided>({0}).password, "");
    // Bad UTF-8 arrives as U+FFFD, so the answer is always valid text.
    EXPECT_EQ(decode_body<Password>({'a', 0xFF, 0}).password, "a\uFFFD");
    // A missing terminator is unreadable.
    EXPECT_THROW(decode_body<Password>({'a', 'b'}), NoDataLeft);
    EXPECT_THROW(decode_body<PasswordProvided>({}), NoDataLeft);
}

TEST(PasswordPackets, TraceNeverShowsTheAnswer) {
    Password password;
    password.password = "hunter22";
    PasswordProvided provided;
    provided.password = "hunter22";
    // Both packets carry the text, so both must hide it.
    for (const auto& fields : {password.fields(), provided.fields()}) {
        ASSERT_EQ(fields.size(), 1u);
        EXPECT_EQ(fields[0].name, "password");
        EXPECT_EQ(fields[0].value, "<redacted>");
    }
    EXPECT_TRUE(PasswordNeeded{}.fields().empty());
}

}  // namespace
}  // namespace kelvarn::packets
