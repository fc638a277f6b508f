// ENet's per-thread block lists: blocks are usable and aligned, lists are bounded, a block may
// end on another thread, and ENet itself allocates through them.

#include "server/host/enet_memory.h"

#include <enet/enet.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

namespace kelvarn {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Whether this build keeps spare blocks at all (the sanitizer build does not).
bool pooled() {
    return enet_memory::list_limit(1) > 0;
}

TEST(EnetMemory, BlocksOfEverySizeAreAlignedWritableAndReused) {
    const std::vector<std::size_t> sizes = {0, 1, 47, 48, 49, 112, 113, 1000, 2032, 2033, 70000};
    std::vector<void*> blocks;
    for (const std::size_t size : sizes) {
        void* block = enet_memory::allocate(size);
        ASSERT_NE(block, nullptr) << size;
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % 16, 0u) << size;
        std::memset(block, 0xAB, size);
        blocks.push_back(block);
    }
    for (std::size_t i = 0; i < blocks.size(); ++i)
        for (std::size_t j = i + 1; j < blocks.size(); ++j) EXPECT_NE(blocks[i], blocks[j]);
    EXPECT_EQ(enet_memory::list_limit(2033), 0u) << "larger blocks go straight to the heap";
    const std::size_t before = enet_memory::pooled_blocks();
    for (void* block : blocks) enet_memory::release(block);
    enet_memory::release(nullptr);
    if (!pooled()) return;
    // Every block up to the largest class is kept, the two larger ones are not.
    EXPECT_EQ(enet_memory::pooled_blocks(), before + sizes.size() - 2);
    void* again = enet_memory::allocate(1000);
    EXPECT_EQ(enet_memory::pooled_blocks(), before + sizes.size() - 3) << "a spare was taken";
    enet_memory::release(again);
}

TEST(EnetMemory, ASpareListNeverHoldsMoreThanItsLimit) {
    const std::size_t limit = enet_memory::list_limit(100);
    const std::size_t burst = limit + 100;
    std::vector<void*> blocks;
    for (std::size_t i = 0; i < burst; ++i) blocks.push_back(enet_memory::allocate(100));
    const std::size_t before = enet_memory::pooled_blocks();
    for (void* block : blocks) enet_memory::release(block);
    EXPECT_LE(enet_memory::pooled_blocks() - before, limit);
    if (pooled()) EXPECT_GT(enet_memory::pooled_blocks(), before);
}

TEST(EnetMemory, ABlockMayEndOnAnotherThreadWhoseListsGoWithIt) {
    std::vector<void*> blocks;
    for (int i = 0; i < 64; ++i) blocks.push_back(enet_memory::allocate(200));
    const std::size_t mine = enet_memory::pooled_blocks();
    std::size_t theirs = 0;
    std::thread other([&] {
        for (void* block : blocks) enet_memory::release(block);
        theirs = enet_memory::pooled_blocks();
        // Both threads at once, each on its own lists.
        for (int round = 0; round < 1000; ++round) enet_memory::release(enet_memory::allocate(64));
    });
    for (int round = 0; round < 1000; ++round) enet_memory::release(enet_memory::allocate(64));
    other.join();
    if (!pooled()) return;
    EXPECT_EQ(theirs, blocks.size()) << "the blocks joined the releasing thread's list";
    EXPECT_LE(enet_memory::pooled_blocks(), mine + 1);
}

TEST(EnetMemory, EnetAllocatesThroughTheLists) {
    ASSERT_TRUE(enet_memory::installed());
    if (!pooled()) GTEST_SKIP() << "the sanitizer build keeps no spare blocks";
    ASSERT_EQ(enet_initialize(), 0);
    // Spares of the small class, for ENet to take.
    std::vector<void*> spares;
    for (int i = 0; i < 4; ++i) spares.push_back(enet_memory::allocate(8));
    for (void* spare : spares) enet_memory::release(spare);
    const std::size_t before = enet_memory::pooled_blocks();
    const std::uint8_t bytes[] = {48, 1, 200, 7};
    ENetPacket* packet = enet_packet_create(bytes, sizeof bytes, ENET_PACKET_FLAG_RELIABLE);
    ASSERT_NE(packet, nullptr);
    EXPECT_EQ(enet_memory::pooled_blocks(), before - 2) << "the packet and its bytes";
    enet_packet_destroy(packet);
    EXPECT_EQ(enet_memory::pooled_blocks(), before);
}

int freed_packets = 0;
void ENET_CALLBACK count_freed(ENetPacket*) {
    ++freed_packets;
}

// A packet made with its bytes in one block: ENet's own packet, less one allocation, freed
// whole by ENet, its free callback run once.
TEST(EnetMemory, APacketWithItsBytesInOneBlock) {
    for (const std::size_t size :
         {std::size_t{0}, std::size_t{1}, std::size_t{100}, std::size_t{1900}, std::size_t{5000}}) {
        SCOPED_TRACE(size);
        std::vector<std::uint8_t> bytes(size);
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
        // A spare of the packet's own class, so the count below sees the one block.
        enet_memory::release(enet_memory::allocate(size + 48));
        const std::size_t before = enet_memory::pooled_blocks();
        ENetPacket* packet =
            enet_memory::create_packet(bytes.data(), bytes.size(), ENET_PACKET_FLAG_RELIABLE);
        ASSERT_NE(packet, nullptr);
        EXPECT_EQ(packet->flags, ENET_PACKET_FLAG_RELIABLE | ENET_PACKET_FLAG_NO_ALLOCATE);
        EXPECT_EQ(packet->referenceCount, 0u);
        EXPECT_EQ(packet->userData, nullptr);
        ASSERT_EQ(packet->dataLength, size);
        if (size == 0) EXPECT_EQ(packet->data, nullptr);
        if (size > 0) {
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(packet->data) % 16, 0u);
            EXPECT_EQ(std::vector<std::uint8_t>(packet->data, packet->data + size), bytes);
        }
        const bool pooled_size = enet_memory::list_limit(size + 48) > 0;
        if (pooled_size) EXPECT_EQ(enet_memory::pooled_blocks(), before - 1) << "one block";
        freed_packets = 0;
        packet->freeCallback = &count_freed;
        enet_packet_destroy(packet);
        EXPECT_EQ(freed_packets, 1);
        if (pooled_size) EXPECT_EQ(enet_memory::pooled_blocks(), before);
    }
}

// A packet that points into bytes its maker keeps: what ENet's own packet over those bytes is,
// field for field, in one block of the lists that ENet frees without touching the bytes.
TEST(EnetMemory, APacketOverBytesItDoesNotOwn) {
    ASSERT_EQ(enet_initialize(), 0);
    const std::vector<std::uint8_t> bytes = {48, 3, 200, 7, 9, 11};
    for (const std::uint32_t flags : {0u, std::uint32_t{ENET_PACKET_FLAG_RELIABLE}}) {
        SCOPED_TRACE(flags);
        ENetPacket* made =
            enet_packet_create(bytes.data(), bytes.size(), flags | ENET_PACKET_FLAG_NO_ALLOCATE);
        ASSERT_NE(made, nullptr);
        const ENetPacket theirs = *made;
        enet_packet_destroy(made);
        // A spare of the packet's class, so the count below sees the one block.
        enet_memory::release(enet_memory::allocate(sizeof(ENetPacket)));
        const std::size_t before = enet_memory::pooled_blocks();
        ENetPacket* packet = enet_memory::wrap_packet(bytes.data(), bytes.size(), flags);
        ASSERT_NE(packet, nullptr);
        if (pooled()) EXPECT_EQ(enet_memory::pooled_blocks(), before - 1) << "one block";
        EXPECT_EQ(packet->referenceCount, theirs.referenceCount);
        EXPECT_EQ(packet->flags, theirs.flags);
        EXPECT_EQ(packet->data, bytes.data());
        EXPECT_EQ(packet->dataLength, theirs.dataLength);
        EXPECT_EQ(packet->freeCallback, theirs.freeCallback);
        EXPECT_EQ(packet->userData, theirs.userData);
        freed_packets = 0;
        packet->freeCallback = &count_freed;
        enet_packet_destroy(packet);
        EXPECT_EQ(freed_packets, 1);
        if (pooled()) EXPECT_EQ(enet_memory::pooled_blocks(), before);
        EXPECT_EQ(bytes, (std::vector<std::uint8_t>{48, 3, 200, 7, 9, 11}));
    }
}

// A packet with room for its sender's record: the room is aligned, apart from the bytes, alive
// through the free callback, and costs no block of its own; the bytes are those of a packet
// without it, or left to the caller to write.
struct Record {
    std::uint64_t words[7];
};
Record seen_in_callback{};
void ENET_CALLBACK read_record(ENetPacket* packet) {
    std::memcpy(&seen_in_callback, enet_memory::packet_extra(packet), sizeof(Record));
}

TEST(EnetMemory, APacketKeepsItsSendersRecordInItsOwnBlock) {
    ASSERT_EQ(enet_initialize(), 0);
    const std::vector<std::uint8_t> bytes = {48, 5, 200, 1, 2, 3, 4, 5, 6};
    enum class Made { copy, written, wrapped };
    for (const Made made : {Made::copy, Made::written, Made::wrapped}) {
        for (const std::size_t extra : {std::size_t{1}, sizeof(Record), std::size_t{100}}) {
            SCOPED_TRACE(static_cast<int>(made) * 1000 + static_cast<int>(extra));
            const std::size_t block = sizeof(ENetPacket) + ((extra + 15) & ~std::size_t{15}) +
                                      (made == Made::wrapped ? 0 : bytes.size());
            enet_memory::release(enet_memory::allocate(block));
            const std::size_t before = enet_memory::pooled_blocks();
            ENetPacket* packet = nullptr;
            if (made == Made::wrapped)
                packet = enet_memory::wrap_packet(bytes.data(), bytes.size(),
                                                  ENET_PACKET_FLAG_RELIABLE, extra);
            else
                packet = enet_memory::create_packet(made == Made::copy ? bytes.data() : nullptr,
                                                    bytes.size(), ENET_PACKET_FLAG_RELIABLE, extra);
            ASSERT_NE(packet, nullptr);
            if (pooled()) EXPECT_EQ(enet_memory::pooled_blocks(), before - 1) << "one block";
            EXPECT_EQ(packet->flags, ENET_PACKET_FLAG_RELIABLE | ENET_PACKET_FLAG_NO_ALLOCATE);
            EXPECT_EQ(packet->dataLength, bytes.size());
            auto* room = static_cast<std::uint8_t*>(enet_memory::packet_extra(packet));
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(room) % 16, 0u);
            EXPECT_GE(room, reinterpret_cast<std::uint8_t*>(packet + 1)) << "after the packet";
            if (made == Made::wrapped) {
                EXPECT_EQ(packet->data, bytes.data());
            } else {
                EXPECT_GE(packet->data, room + extra) << "the bytes come after the room";
                EXPECT_EQ(reinterpret_cast<std::uintptr_t>(packet->data) % 16, 0u);
                if (made == Made::written) std::memcpy(packet->data, bytes.data(), bytes.size());
            }
            // Writing all of the room leaves the bytes alone (the sanitizer build sees any
            // write past the block).
            std::memset(room, 0x5A, extra);
            EXPECT_EQ(Bytes(packet->data, packet->data + packet->dataLength), bytes);
            Record record{};
            for (std::uint64_t i = 0; i < 7; ++i) record.words[i] = i * 0x0101010101010101ull;
            if (extra >= sizeof(Record)) std::memcpy(room, &record, sizeof record);
            seen_in_callback = {};
            freed_packets = 0;
            packet->freeCallback = extra >= sizeof(Record) ? &read_record : &count_freed;
            enet_packet_destroy(packet);
            if (extra >= sizeof(Record))
                EXPECT_EQ(std::memcmp(&seen_in_callback, &record, sizeof record), 0)
                    << "the record is whole when the callback runs";
            else
                EXPECT_EQ(freed_packets, 1);
            if (pooled()) EXPECT_EQ(enet_memory::pooled_blocks(), before);
        }
    }
    EXPECT_EQ(bytes, (std::vector<std::uint8_t>{48, 5, 200, 1, 2, 3, 4, 5, 6}));
}

}  // namespace
}  // namespace kelvarn
