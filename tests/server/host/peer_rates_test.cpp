// The intercept's reading of raw ENet datagrams and its per-peer buckets, on crafted
// datagrams and a manual clock.

#include "server/host/peer_rates.h"

#include <enet/enet.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "support/raw_datagrams.h"

namespace kelvarn {
namespace {

using Bytes = std::vector<std::uint8_t>;

// One command's bytes: its header (command number and flags, channel, sequence) and the rest.
Bytes command(std::uint8_t number, std::size_t fixed, Bytes tail = {}) {
    // `fixed` must be at least 1, since byte 0 is written next. Everything not set here stays
    // zero: channel 0, sequence 0 and the command's other fields.
    Bytes out(fixed, 0);
    out[0] = number;
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

// A send command of `number` with `data` bytes, its length at `length_at` (big-endian).
Bytes send(std::uint8_t number, std::size_t fixed, std::size_t length_at, std::size_t data,
           std::size_t claimed) {
    // `data` is what the command carries and `claimed` is what its length field says. They are
    // passed apart so that a command can promise more bytes than follow it. A claim of 40 is
    // written as 0x00, 0x28.
    Bytes out = command(number, fixed, Bytes(data, 0xAB));
    out[length_at] = static_cast<std::uint8_t>(claimed >> 8);
    out[length_at + 1] = static_cast<std::uint8_t>(claimed);
    return out;
}

// Commands lie back to back in a datagram with nothing between them, so plain concatenation in the
// given order is a valid body.
Bytes join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

TEST(DatagramReading, CountsTheSendsEnetWouldQueueAndStopsWhereItStops) {
    const Bytes ack = command(ENET_PROTOCOL_COMMAND_ACKNOWLEDGE, sizeof(ENetProtocolAcknowledge));
    const Bytes ping = command(ENET_PROTOCOL_COMMAND_PING, sizeof(ENetProtocolPing));
    const Bytes reliable =
        send(ENET_PROTOCOL_COMMAND_SEND_RELIABLE, sizeof(ENetProtocolSendReliable), 4, 3, 3);
    // 0x40 is ENet's unsequenced flag, held in the same byte as the command number. The walk has
    // to mask the flags off before it looks the number up, or this send would count as unknown.
    const Bytes unsequenced = send(ENET_PROTOCOL_COMMAND_SEND_UNSEQUENCED | 0x40,
                                   sizeof(ENetProtocolSendUnsequenced), 6, 10, 10);
    // The length sits at offset 6 because the start sequence takes bytes 4 and 5. The fragment
    // count stays 0 here, yet the command still adds to `sends`, the one figure this test
    // compares.
    const Bytes fragment =
        send(ENET_PROTOCOL_COMMAND_SEND_FRAGMENT, sizeof(ENetProtocolSendFragment), 6, 5, 5);
    // It claims 40 bytes and carries 4. In the case that uses it, the 9-byte reliable send behind
    // it brings the rest to 13, still short of 40, so the walk ends there and the last send is not
    // counted.
    const Bytes overlong =
        send(ENET_PROTOCOL_COMMAND_SEND_UNRELIABLE, sizeof(ENetProtocolSendUnreliable), 6, 4, 40);
    // Commands ahead of the stopping point keep their count: the three stop cases expect 1, not 0.
    // 0x0D is the first number past ENet's last command, and the cut header offers 2 of the 4
    // bytes that a command header needs.
    const struct {
        const char* what;
        Bytes commands;
        std::size_t sends;
    } cases[] = {
        {"nothing", {}, 0},
        {"acknowledgements and pings", join({ack, ack, ping}), 0},
        {"one of each send", join({reliable, unsequenced, fragment, ack}), 3},
        {"a hundred short reliables",
         [&] {
             Bytes out;
             for (int i = 0; i < 100; ++i) out.insert(out.end(), reliable.begin(), reliable.end());
             return out;
         }(),
         100},
        {"data past the end stops the walk", join({reliable, overlong, reliable}), 1},
        {"an unknown command stops it", join({reliable, Bytes{0x0D, 0, 0, 0}, reliable}), 1},
        {"a cut header stops it", join({reliable, Bytes{ENET_PROTOCOL_COMMAND_SEND_RELIABLE, 0}}),
         1},
    };
    // No channel state is passed here, so nothing can be judged a copy and `sends` stands for each
    // send that the walk reached.
    for (const auto& c : cases)
        EXPECT_EQ(read_commands(c.commands, 1 << 20).sends, c.sends) << c.what;
}

using test::raw_fragment;

TEST(DatagramReading, CopiesOfReliablePacketsEnetTookAlreadyAreNoSends) {
    using test::raw_reliable;
    // Sequence numbers have 16 bits, so ahead and behind are judged modulo 65536. With 65530
    // taken, 3 is 9 ahead and counts as new; with 3 taken, 65530 is 9 behind and is a copy. The
    // window case lies ahead at 10 + 7 * 4096 = 28682, but ENet discards a packet seven windows
    // on, so it is no send either.
    const struct {
        const char* what;
        Bytes commands;
        std::uint16_t taken;
        std::size_t sends;
        std::size_t copies;
    } cases[] = {
        {"the next one", raw_reliable(11, 4), 10, 1, 0},
        {"the last one taken, sent again", raw_reliable(10, 4), 10, 0, 1},
        {"resends of taken ones beside a new one",
         join({raw_reliable(8, 4), raw_reliable(9, 4), raw_reliable(10, 4), raw_reliable(11, 4)}),
         10, 1, 3},
        {"a gap ahead: held, not a copy", raw_reliable(40, 4), 10, 1, 0},
        {"ahead past the wrap", raw_reliable(3, 4), 65530, 1, 0},
        {"behind across the wrap", raw_reliable(65530, 4), 3, 0, 1},
        {"past ENet's window", raw_reliable(10 + 7 * ENET_PEER_RELIABLE_WINDOW_SIZE, 4), 10, 0, 1},
        {"a fragment of a packet taken", raw_fragment(4, 400, 100, 7), 10, 0, 1},
        {"a fragment of the next packet", raw_fragment(4, 400, 100, 11), 10, 1, 0},
        {"unreliable sends are no copies", raw_fragment(2, 2000, 1000, 9, false), 10, 1, 0},
    };
    for (const auto& c : cases) {
        // The third argument holds the last reliable sequence taken, one entry for a channel. One
        // entry is enough because the crafted commands share a channel.
        const std::uint16_t taken[] = {c.taken};
        const DatagramCommands read = read_commands(c.commands, 1 << 20, taken);
        EXPECT_EQ(read.sends, c.sends) << c.what;
        EXPECT_EQ(read.copies, c.copies) << c.what;
        // A copy claims no packet of its own.
        if (c.sends == 0) EXPECT_EQ(read.fragment_packets, 0u) << c.what;
        // Without the channel's state, every send counts, as a new peer's do.
        EXPECT_EQ(read_commands(c.commands, 1 << 20).sends, c.sends + c.copies) << c.what;
    }
    // A fragment no sender makes is refused, a copy or not.
    const std::uint16_t taken[] = {10};
    // Start sequence 7 lies behind the taken 10, so this fragment would be a copy. Its claim of
    // 1,048,576 fragments for 2 bytes marks it malformed all the same.
    EXPECT_TRUE(read_commands(raw_fragment(1 << 20, 2, 1, 7), 1 << 20, taken).malformed_fragment);
}

TEST(DatagramReading, RefusesFragmentsNoSenderMakesAndNamesEachPacketOnce) {
    // 2,097,152 bytes. The upload cases need 1500 * 1372 = 2,058,000, just inside it, so raising
    // their count or fragment size by much turns them into refused totals.
    constexpr std::size_t LIMIT = 2 << 20;
    const Bytes ack = command(ENET_PROTOCOL_COMMAND_ACKNOWLEDGE, sizeof(ENetProtocolAcknowledge));
    const Bytes disconnect = test::raw_disconnect(true, 3);
    // `acknowledged` counts commands that ask for an acknowledgement, not acknowledgement
    // commands: `ack` adds nothing, the disconnect adds 1, and an unreliable fragment adds 0. A
    // malformed fragment still adds to it but names no packet. Fragments with the same start
    // sequence name one packet, so two of them give 1 packet and 2 acknowledgements.
    const struct {
        const char* what;
        Bytes commands;
        bool malformed;
        std::size_t packets;
        std::size_t acknowledged;
    } cases[] = {
        {"an upload's full fragment", raw_fragment(1500, 1500 * 1372, 1372), false, 1, 1},
        {"its short last fragment", raw_fragment(1500, 1500 * 1372, 12), false, 1, 1},
        {"a million fragments for two bytes", raw_fragment(1 << 20, 2, 1), true, 0, 1},
        {"one fragment too many", raw_fragment(3, 200, 100), true, 0, 1},
        {"no fragment at all", raw_fragment(0, 200, 100), true, 0, 1},
        {"a total past the limit", raw_fragment(2, LIMIT + 2, 1000), true, 0, 1},
        {"an unreliable fragment", raw_fragment(2, 2000, 1000, 9, false), false, 1, 0},
        {"two fragments of one packet",
         join({raw_fragment(4, 400, 100), raw_fragment(4, 400, 100)}), false, 1, 2},
        {"heads of two packets",
         join({raw_fragment(4, 400, 100, 5), raw_fragment(4, 400, 100, 6), ack}), false, 2, 2},
        {"heads of more packets than a sender packs",
         [] {
             Bytes out;
             // The `<=` makes one head more than the limit, each with a start sequence of its own
             // so that none merge. The extra one sets the malformed flag and is still counted as
             // acknowledged, while the packet count stays at the limit.
             for (std::uint16_t i = 0; i <= MAX_FRAGMENT_CLAIMS; ++i) {
                 const Bytes head = raw_fragment(2, 2, 1, static_cast<std::uint16_t>(10 + i));
                 out.insert(out.end(), head.begin(), head.end());
             }
             return out;
         }(),
         true, MAX_FRAGMENT_CLAIMS, MAX_FRAGMENT_CLAIMS + 1},
        {"a disconnect to acknowledge", join({ack, disconnect}), false, 0, 1},
    };
    for (const auto& c : cases) {
        const DatagramCommands read = read_commands(c.commands, LIMIT);
        EXPECT_EQ(read.malformed_fragment, c.malformed) << c.what;
        EXPECT_EQ(read.fragment_packets, c.packets) << c.what;
        EXPECT_EQ(read.acknowledged, c.acknowledged) << c.what;
    }
    // Start sequence 77, the total and the count all differ, so a swap of two fields while reading
    // would show.
    const DatagramCommands head = read_commands(raw_fragment(1500, 1500 * 1372, 1372, 77), LIMIT);
    EXPECT_EQ(head.fragments[0].start_sequence, 77);
    EXPECT_EQ(head.fragments[0].total, 1500u * 1372u);
    EXPECT_EQ(head.fragments[0].count, 1500u);
}

TEST(DatagramReading, ReadsThePeerAndTheHeaderSize) {
    // The peer field alone takes two bytes, so one byte gives no header.
    EXPECT_FALSE(read_datagram_header(Bytes{0x12}, false));
    // Sent time and compression flags, session bits, peer 0x234.
    const auto full = read_datagram_header(Bytes{0xF2, 0x34, 0, 0}, false);
    // The optional is dereferenced below, so an empty one has to end the test here.
    ASSERT_TRUE(full);
    EXPECT_EQ(full->peer_id, 0x234);
    EXPECT_EQ(full->session, 3);
    EXPECT_TRUE(full->compressed);
    EXPECT_TRUE(full->sent_time);
    EXPECT_EQ(full->size, 4u);
    // 0x5007 splits into flag 0x4000 (compressed), session 1 in bits 12 and 13, and peer 7 in the
    // low 12 bits. Flag 0x8000 is clear, so no sent time follows.
    const auto session = read_datagram_header(Bytes{0x50, 0x07}, false);
    ASSERT_TRUE(session);
    EXPECT_EQ(session->peer_id, 7);
    EXPECT_EQ(session->session, 1);
    EXPECT_FALSE(session->sent_time);
    // 0xFFF is the largest value the 12-bit peer field holds, and ENet uses it for a sender that
    // has no peer yet. With no flags set, the header is the two bytes alone.
    const auto bare = read_datagram_header(Bytes{0x0F, 0xFF}, false);
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->peer_id, 0xFFF);
    EXPECT_FALSE(bare->compressed);
    EXPECT_EQ(bare->size, 2u);
    // A checksum needs its four bytes.
    EXPECT_FALSE(read_datagram_header(Bytes{0x80, 0x01, 0, 0}, true));
    // Two bytes of peer field, two of sent time and four of checksum make 8.
    EXPECT_EQ(read_datagram_header(Bytes{0x80, 0x01, 0, 0, 0, 0, 0, 0}, true)->size, 8u);
}

TEST(PeerRateGate, TheRetailClientsFastestPlayAndAnUploadPass) {
    // One gate serves both phases and the clock runs straight on, so the upload starts with
    // whatever the buckets hold after the ten seconds of play.
    PeerRateGate gate;
    // Ten seconds of 60 datagrams a second, each with a frame, a position report, a shot or
    // a paint, chat now and then, and a hundred acknowledgement datagrams a second beside them.
    double now = 100.0;
    // Three datagrams share one clock value, which makes 180 datagrams and 240 commands a second.
    // Those with 0 commands draw on the datagram bucket alone.
    for (int frame = 0; frame < 600; ++frame, now += 1.0 / 60.0) {
        EXPECT_EQ(gate.admit(1, {7}, 4, now), PeerVerdict::pass) << frame;
        EXPECT_EQ(gate.admit(1, {7}, 0, now), PeerVerdict::pass) << frame;
        EXPECT_EQ(gate.admit(1, {7}, 0, now), PeerVerdict::pass) << frame;
    }
    // A megabyte in 1.4 KB fragments, a datagram each, in one second.
    for (int i = 0; i < 750; ++i, now += 1.0 / 750.0)
        EXPECT_EQ(gate.admit(1, {7}, 1, now), PeerVerdict::pass) << i;
    // The gate's own counter has to agree with the verdicts above.
    EXPECT_EQ(gate.refused(), 0u);
}

TEST(PeerRateGate, AFloodIsDroppedPastTheBurstAndDisconnectedWhenItStaysOver) {
    PeerRateGate gate;
    double now = 50.0;
    // Whole datagrams of 100 short packets, 40 a millisecond's step.
    int passed = 0;
    PeerVerdict last = PeerVerdict::pass;
    int steps = 0;
    // Half a millisecond a step makes 10000 steps five seconds of clock. The cap ends the loop if
    // the disconnect never comes, and the assertion after it then fails.
    while (last != PeerVerdict::disconnect && steps < 10000) {
        // 100 commands every half millisecond are 200,000 a second.
        last = gate.admit(3, {9}, 100, now);
        if (last == PeerVerdict::pass) ++passed;
        now += 0.0005;
        ++steps;
    }
    ASSERT_EQ(last, PeerVerdict::disconnect);
    const double seconds = now - 50.0;
    // Over its rate for the seconds the rule gives, not before.
    EXPECT_GE(seconds, OVER_RATE_SECONDS - 1.0);
    EXPECT_LE(seconds, OVER_RATE_SECONDS + 1.0);
    // A bucket can hand out no more than its burst plus what flows in over the time. The lower
    // bound, two datagrams' worth below that, shows that refused datagrams do not use up what
    // later ones could have had.
    const double allowed = PEER_COMMAND_LIMIT.burst + PEER_COMMAND_LIMIT.rate * seconds;
    EXPECT_LE(passed * 100.0, allowed);
    EXPECT_GE(passed * 100.0, allowed - 200.0);
    // Another connection in the slot starts afresh: one of another connect id, and one of the
    // same connect id, which ENet gives other session ids.
    EXPECT_EQ(gate.admit(3, {10}, 100, now), PeerVerdict::pass);
    PeerRateGate reused;
    // The connect id comes first, then the two session ids. The later connection keeps id 9 and
    // differs in the session ids alone.
    constexpr PeerConnection spent{9, 1, 2};
    ASSERT_EQ(reused.admit(3, spent, 1000, 0.0), PeerVerdict::pass);
    // 1000 commands emptied the bucket, and a tenth of a second does not bring back 200.
    ASSERT_EQ(reused.admit(3, spent, 200, 0.1), PeerVerdict::drop);
    // The refusal just recorded belongs to the old connection, so the new one in slot 3 must not
    // inherit it, nor the spent bucket: 1000 commands pass at the same moment.
    EXPECT_FALSE(reused.refused_within(3, {9, 2, 3}, 1.0, 0.1));
    EXPECT_EQ(reused.admit(3, {9, 2, 3}, 1000, 0.1), PeerVerdict::pass);
    // A peer that goes quiet after a refusal is forgiven.
    PeerRateGate quiet;
    EXPECT_EQ(quiet.admit(0, {1}, 1000, 0.0), PeerVerdict::pass);
    EXPECT_EQ(quiet.admit(0, {1}, 1000, 0.1), PeerVerdict::drop);
    EXPECT_EQ(quiet.admit(0, {1}, 10, 1.2), PeerVerdict::pass);
    EXPECT_EQ(quiet.admit(0, {1}, 10, 2.4), PeerVerdict::pass);
    // The refusals at 0.1 and 3.5 are 3.4 seconds apart. The passes at 1.2 and 2.4 break the run
    // between them, so this overrun starts a new one and the verdict is a drop, not a disconnect.
    EXPECT_EQ(quiet.admit(0, {1}, 5000, 3.5), PeerVerdict::drop);
    // A refusal drops that datagram alone: the next one the bucket covers passes.
    PeerRateGate refusal;
    EXPECT_EQ(refusal.admit(0, {1}, 1000, 0.0), PeerVerdict::pass);
    // No time has passed since the 1000, so fewer than 10 commands are left in the bucket.
    EXPECT_EQ(refusal.admit(0, {1}, 10, 0.0), PeerVerdict::drop);
    EXPECT_EQ(refusal.precheck(0, {1}, 0.05), PeerVerdict::pass);
    // 50 ms refill enough for 40 commands, but not for the 20 more asked for below. The datagram
    // without commands passes between them, as it needs nothing from the command bucket.
    EXPECT_EQ(refusal.admit(0, {1}, 40, 0.05), PeerVerdict::pass);
    EXPECT_EQ(refusal.admit(0, {1}, 0, 0.05), PeerVerdict::pass);
    EXPECT_EQ(refusal.admit(0, {1}, 20, 0.05), PeerVerdict::drop);
    // Datagrams alone count too: acknowledgements without end.
    PeerRateGate acks;
    // -1 means not refused yet and cannot equal the burst, so a loop that runs out fails the check
    // below.
    int refused_at = -1;
    for (int i = 0; i < 5000 && refused_at < 0; ++i)
        if (acks.precheck(0, {1}, 0.0) != PeerVerdict::pass ||
            acks.admit(0, {1}, 0, 0.0) != PeerVerdict::pass)
            refused_at = i;
    // The clock stands still, so nothing refills: indexes 0 to burst - 1 pass and index burst is
    // the first refused. It also shows that `precheck` and `admit` charge a datagram once between
    // them; charging twice would bring the refusal at about half that index.
    EXPECT_EQ(refused_at, static_cast<int>(PEER_DATAGRAM_LIMIT.burst));
}

}  // namespace
}  // namespace kelvarn
