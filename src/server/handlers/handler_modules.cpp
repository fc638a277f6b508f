/*
 * Runs the modules' registration functions under a once flag, so later calls do nothing; if one
 * throws, the next call starts again from the first.
 */
#include "server/handlers/handler_modules.h"

#include <mutex>

#include "hosts/map_creator/ugc_handlers.h"

namespace kelvarn {

void install_packet_handlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        register_equipment_handlers();
        register_team_handlers();
        register_movement_handlers();
        register_combat_handlers();
        register_social_handlers();
        register_deployable_handlers();
        register_block_handlers();
        ugc::register_ugc_handlers();
    });
}

}  // namespace kelvarn
