#pragma once

// The Map Creator editor's packet handlers (ids 12, 51, 97, 99, 100, 102, 118). Only the Map
// Creator program enters them; each still does nothing outside the Map Creator runtime.

namespace kelvarn::ugc {

/// Enters the editor's handlers into the dispatcher's table, after the server's own.
void register_map_creator_handlers();

}  // namespace kelvarn::ugc
