#pragma once

// Each handler module enters its handlers into the dispatcher's table. They are installed once,
// in this order, before the first packet of an admitted player is routed; a test may call one
// module's function alone.

namespace kelvarn {

// Every module below, then the Map Creator editor's handlers, once per process.
void install_packet_handlers();

void register_equipment_handlers();   // class and loadout selection
void register_team_handlers();        // team, colour, spectators, menu state
void register_movement_handlers();    // ClientData, PositionData, ClockSync
void register_combat_handlers();      // shots, reloads
void register_social_handlers();      // chat and votes
void register_deployable_handlers();  // deployables, oriented items, pickups
void register_block_handlers();       // blocks and prefabs

}  // namespace kelvarn
