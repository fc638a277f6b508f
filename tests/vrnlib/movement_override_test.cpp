/*
 * Checks the named debug overrides that replace single movement constants: which names and values
 * are refused, how set, get and reset agree with the effective tuning, and that threads never see
 * a torn value. The overrides are shared by the whole process, not held by an object. The fixture
 * therefore clears them both before and after each test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "vrnlib/world.h"

namespace kelvarn::vrnlib {
namespace {

class OverrideTest : public ::testing::Test {
  protected:
    void SetUp() override { reset_debug_movement_overrides(); }
    void TearDown() override { reset_debug_movement_overrides(); }
};

TEST_F(OverrideTest, BadNamesAndValuesFail) {
    struct Case {
        const char* name;
        double value;
        const char* message;
    };
    // The message carries the name exactly as given, even an empty one. NaN needs its own case
    // because it compares false against both ends of a range.
    for (auto c : {Case{"no_such_thing", 1.0, "unknown movement override: no_such_thing"},
                   Case{"", 1.0, "unknown movement override: "},
                   Case{"jump_velocity", NAN, "movement override jump_velocity out of range"},
                   Case{"jump_velocity", INFINITY, "movement override jump_velocity out of range"},
                   Case{"jump_velocity", -0.1, "movement override jump_velocity out of range"},
                   Case{"standing_pos_above_ground", 9.0,
                        "movement override standing_pos_above_ground out of range"}}) {
        try {
            set_debug_movement_override(c.name, c.value);
            ADD_FAILURE() << c.name << " accepted";
        } catch (const WorldError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    EXPECT_THROW(reset_debug_movement_override("nope"), WorldError);
    // None of the refused calls may leave an entry behind.
    EXPECT_TRUE(get_debug_movement_overrides().empty());
}

TEST_F(OverrideTest, SetGetAndReset) {
    auto names = get_debug_movement_override_names();
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    EXPECT_NE(std::find(names.begin(), names.end(), "standing_pos_above_ground"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "crouching_pos_above_ground"), names.end());

    set_debug_movement_override("standing_pos_above_ground", 2.5);
    set_debug_movement_override("crouching_pos_above_ground", 1.0);
    // Setting a name again replaces its value, so the table below holds 2.4 and not 2.5.
    set_debug_movement_override("standing_pos_above_ground", 2.4);
    auto table = get_debug_movement_overrides();
    EXPECT_EQ(table, (std::map<std::string, double>{{"crouching_pos_above_ground", 1.0},
                                                    {"standing_pos_above_ground", 2.4}}));
    EXPECT_EQ(effective_movement_tuning().standing_pos_above_ground, 2.4);
    EXPECT_EQ(get_debug_movement_override("standing_pos_above_ground"), 2.4);
    EXPECT_EQ(get_debug_movement_override("crouching_pos_above_ground"), 1.0);
    // A valid name without an override gives nullopt, not the default value; the effective tuning
    // is where defaults show.
    EXPECT_EQ(get_debug_movement_override("jump_velocity"), std::nullopt);
    reset_debug_movement_override("standing_pos_above_ground");
    reset_debug_movement_override("standing_pos_above_ground");  // already default: no error
    EXPECT_EQ(get_debug_movement_overrides().size(), 1u);
    EXPECT_EQ(get_debug_movement_override("standing_pos_above_ground"), std::nullopt);
    EXPECT_EQ(effective_movement_tuning().standing_pos_above_ground,
              physics::STANDING_POS_ABOVE_GROUND);
    reset_debug_movement_overrides();
    EXPECT_TRUE(get_debug_movement_overrides().empty());
    EXPECT_EQ(get_debug_movement_override("crouching_pos_above_ground"), std::nullopt);
    EXPECT_EQ(effective_movement_tuning().crouching_pos_above_ground,
              physics::CROUCHING_POS_ABOVE_GROUND);
}

// One thread sets and resets an override while another reads it through all three getters. The
// reader only counts bad values, and the count is checked once both threads have ended.
TEST_F(OverrideTest, ConcurrentSetAndGetSeeWholeValues) {
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::thread writer([&] {
        for (int i = 0; i < 20000; ++i) {
            // Even i stores 0.25 and odd i 0.5. The resets at multiples of 7 and 101 also make the
            // entry vanish between reads, through both the single and the full reset.
            set_debug_movement_override("jump_velocity", (i % 2) ? 0.5 : 0.25);
            if (i % 7 == 0) reset_debug_movement_override("jump_velocity");
            if (i % 101 == 0) reset_debug_movement_overrides();
        }
        stop = true;
    });
    std::thread reader([&] {
        while (!stop) {
            double v = effective_movement_tuning().jump_velocity;
            // The default is a valid reading here, since a reset may just have happened. The table
            // and the single getter below may instead have no entry, but an entry they do have
            // must be one of the two written values.
            if (v != 0.5 && v != 0.25 && v != physics::JUMP_VELOCITY) ++bad;
            auto table = get_debug_movement_overrides();
            auto it = table.find("jump_velocity");
            if (it != table.end() && it->second != 0.5 && it->second != 0.25) ++bad;
            const auto one = get_debug_movement_override("jump_velocity");
            if (one && *one != 0.5 && *one != 0.25) ++bad;
        }
    });
    writer.join();
    reader.join();
    EXPECT_EQ(bad, 0);
}

}  // namespace
}  // namespace kelvarn::vrnlib
