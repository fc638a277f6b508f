#pragma once

// The Map Creator editor's packet handlers (ids 12, 51, 97, 99, 100, 102, 118). Every server's
// table holds them, entered by install_packet_handlers; each does nothing outside the Map Creator
// runtime.

namespace kelvarn::ugc {

/// Enters the editor's handlers into the dispatcher's table.
void register_ugc_handlers();

}  // namespace kelvarn::ugc
