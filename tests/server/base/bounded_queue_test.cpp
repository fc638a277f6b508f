/*
 * Checks a fixed-size queue that refuses a push when full and hands items out in the order they
 * went in. try_push() and try_pop() answer at once, pop_for() gives up after a time limit and
 * pop() waits for an item. The threaded test has producers that push without waiting and one
 * consumer that drains, then balances what arrived against what was refused.
 */
#include "server/base/bounded_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace kelvarn {
namespace {

TEST(BoundedQueue, FullQueueRefusesTheNewestAndKeepsOrder) {
    BoundedQueue<std::unique_ptr<int>> queue(3);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(queue.try_push(std::make_unique<int>(i)));

    auto refused = std::make_unique<int>(99);
    // std::move is just a cast, so the pointer survives if try_push() moves from its argument
    // after it has found room. Taking the item by value would empty it even on refusal.
    EXPECT_FALSE(queue.try_push(std::move(refused)));
    ASSERT_NE(refused, nullptr) << "a refused item stays with the caller";
    EXPECT_EQ(*refused, 99);
    EXPECT_EQ(queue.size(), 3u);

    for (int i = 0; i < 3; ++i) {
        auto item = queue.try_pop();
        ASSERT_TRUE(item.has_value());
        EXPECT_EQ(**item, i);
    }
    EXPECT_FALSE(queue.try_pop().has_value());
    EXPECT_TRUE(queue.try_push(std::make_unique<int>(4))) << "room returns after a pop";
}

TEST(BoundedQueue, CapacityIsAtLeastOneAndPopForTimesOut) {
    BoundedQueue<int> queue(0);
    EXPECT_EQ(queue.capacity(), 1u);
    EXPECT_FALSE(queue.pop_for(std::chrono::milliseconds(1)).has_value());
    EXPECT_TRUE(queue.try_push(7));
    EXPECT_FALSE(queue.try_push(8));
    EXPECT_EQ(queue.pop_for(std::chrono::milliseconds(1)), 7);
}

// Many producers against one consumer: every item is either delivered exactly once or refused
// and counted, and each producer's items arrive in the order it pushed them.
TEST(BoundedQueue, ManyProducersOneConsumerLoseNothingUncounted) {
    constexpr int PRODUCERS = 6;
    constexpr int PER_PRODUCER = 20000;
    BoundedQueue<std::pair<int, int>> queue(64);
    std::atomic<int> refused{0};
    std::atomic<int> finished{0};

    std::vector<std::vector<int>> received(PRODUCERS);
    std::thread consumer([&] {
        for (;;) {
            // The consumer ends when a wait yields nothing, all producers have finished and the
            // queue is empty. The count is read before the queue, since a producer raises it after
            // its last push: once it reads 6, nothing more can arrive.
            auto item = queue.pop_for(std::chrono::milliseconds(5));
            if (item) {
                received[item->first].push_back(item->second);
            } else if (finished.load() == PRODUCERS && queue.empty()) {
                return;
            }
        }
    });
    std::vector<std::thread> producers;
    for (int p = 0; p < PRODUCERS; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < PER_PRODUCER; ++i) {
                if (!queue.try_push({p, i})) refused.fetch_add(1);
            }
            finished.fetch_add(1);
        });
    }
    for (auto& t : producers) t.join();
    consumer.join();

    std::size_t delivered = 0;
    for (const auto& list : received) {
        delivered += list.size();
        // Refusals leave gaps, so the numbers must rise but need not be adjacent.
        for (std::size_t i = 1; i < list.size(); ++i) ASSERT_LT(list[i - 1], list[i]);
    }
    EXPECT_EQ(delivered + static_cast<std::size_t>(refused.load()),
              static_cast<std::size_t>(PRODUCERS * PER_PRODUCER));
}

TEST(BoundedQueue, PopWaitsForAProducer) {
    BoundedQueue<std::string> queue(4);
    std::thread producer([&] { queue.try_push(std::string("late")); });
    EXPECT_EQ(queue.pop(), "late");
    producer.join();
}

}  // namespace
}  // namespace kelvarn
