/*
 * Checks on a live server with a joined client that a resupply heals, restocks and then holds back
 * for its interval. The offers are given made-up times, so no test has to wait ten seconds.
 */
#include <gtest/gtest.h>

#include <vector>

#include "modes/capture_point_resupply.h"
#include "support/joined_clients.h"

namespace kelvarn::test {
namespace {

class ResupplyLiveTest : public JoinedClientsTest {};

// The restock types and whether a SetHP went out, in the order the client got them.
struct Refill {
    std::vector<int> restocks;
    bool healed = false;
};

Refill refill_in(const std::vector<ServerPacket>& got, int self) {
    Refill refill;
    for (const auto& packet : got) {
        // SetHP is counted without looking at a player id, whereas restocks count for `self`
        // alone.
        if (packet.id() == packets::SetHP::id) refill.healed = true;
        if (packet.id() == packets::Restock::id) {
            const auto restock = decode<packets::Restock>(packet);
            if (restock.player_id == self) refill.restocks.push_back(restock.type);
        }
    }
    return refill;
}

TEST_F(ResupplyLiveTest, FirstOfferRefillsAndTheNextOnlyAfterTheInterval) {
    start([](ServerConfig& config) { config.default_mode = "tdm"; });
    TestClient client;
    const int self = join(client, "holder");
    auto resupply =
        live->call([&] { return std::make_unique<CapturePointResupply>(live->server(), "tc"); });
    ASSERT_DOUBLE_EQ(resupply->interval, 10.0);

    const bool first = with_player(self, [&](Player& p) {
        // Lowered so that both the healing and the block refill have something to do.
        p.health = 40;
        p.blocks = 0;
        return resupply->offer(p, 1000.0);
    });
    EXPECT_TRUE(first);
    auto refill = refill_in(received(client, self), self);
    EXPECT_TRUE(refill.healed);
    EXPECT_EQ(refill.restocks,
              (std::vector<int>{packets::RESTOCK_AMMO_CRATE, packets::RESTOCK_BLOCK_CRATE}));
    with_player(self, [&](Player& p) {
        EXPECT_EQ(p.health, p.max_health);
        EXPECT_GT(p.blocks, 0);
    });

    // 9.9 seconds after the first offer is too soon; 10.0 is enough. The refused offer must not
    // restart the interval, or the one at 1010.0 would fail too.
    EXPECT_FALSE(with_player(self, [&](Player& p) { return resupply->offer(p, 1009.9); }));
    EXPECT_TRUE(refill_in(received(client, self), self).restocks.empty());

    // At full health only the stocks are refilled.
    EXPECT_TRUE(with_player(self, [&](Player& p) { return resupply->offer(p, 1010.0); }));
    refill = refill_in(received(client, self), self);
    EXPECT_FALSE(refill.healed);
    EXPECT_EQ(refill.restocks.size(), 2u);
}

}  // namespace
}  // namespace kelvarn::test
