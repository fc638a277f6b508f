/*
 * Checks two things the modes hand to the rest of the server: the map pool the vote manager offers
 * while a mode is installed, and the description a mode object holds once the registry has built
 * it. Both tests call make_server first, because the vote manager and the mode factories work on
 * that server.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "mode_fixture.h"
#include "modes/classic_ctf_mode.h"
#include "modes/mode_registry.h"
#include "server/moderation/vote_manager.h"

namespace kelvarn::test {
namespace {

TEST_F(ModeTest, AModesStockMapsNarrowTheNextMapPool) {
    make_server();
    server->vote_manager->available_maps = {"Alpha", "Crossroads", "Classic", "Beta"};
    install<TDMMode>();
    EXPECT_EQ(server->vote_manager->_mode_available_maps().size(), 4u);
    install<ClassicCTFMode>();
    // Vector equality is ordered, so the narrowed pool must also keep the order of available_maps.
    // Alpha and Beta drop out.
    EXPECT_EQ(server->vote_manager->_mode_available_maps(),
              (std::vector<std::string>{"Crossroads", "Classic"}));
}

// The modes that have a line about themselves carry it as the registry builds them.
TEST_F(ModeTest, ModesCarryTheirDescription) {
    make_server();
    const std::vector<std::pair<std::string, std::string>> cases{
        {"dia", "Mine to find diamonds, then cash them in at drop-off points!"},
        {"mh", "Both teams fight to control changing Hill points. Watch out for airstrikes!"},
        {"tc", "Capture and hold all active territories."},
        {"tdm", ""},
    };
    for (const auto& [code, description] : cases) {
        const modes::ModeClass* mode_class = modes::get_mode_class(code);
        ASSERT_NE(mode_class, nullptr) << code;
        // A ModeClass can be registered without a factory, so the pointer is checked before it is
        // called.
        ASSERT_NE(mode_class->create, nullptr) << code;
        EXPECT_EQ(mode_class->create(*server)->description, description) << code;
    }
}

}  // namespace
}  // namespace kelvarn::test
