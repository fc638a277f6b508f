#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mode_fixture.h"
#include "modes/classic_ctf_mode.h"
#include "server/moderation/vote_manager.h"

namespace kelvarn::test {
namespace {

TEST_F(ModeTest, AModesStockMapsNarrowTheNextMapPool) {
    make_server();
    server->vote_manager->available_maps = {"Alpha", "Crossroads", "Classic", "Beta"};
    install<TDMMode>();
    EXPECT_EQ(server->vote_manager->_mode_available_maps().size(), 4u);
    install<ClassicCTFMode>();
    EXPECT_EQ(server->vote_manager->_mode_available_maps(),
              (std::vector<std::string>{"Crossroads", "Classic"}));
}

}  // namespace
}  // namespace kelvarn::test
