/*
 * Decides whether a class may be picked under the server's rules and mode, and finds a first class
 * that passes. The fallback search puts its candidates through the same test, so both answers
 * follow one policy.
 */
#include "server/session/class_queries.h"

#include <algorithm>
#include <vector>

#include "modes/base_mode.h"
#include "server/data/mode_data.h"
#include "server/host/kelvarn_server.h"
#include "server/players/class_selection.h"
#include "shared/retail_enums.h"

namespace kelvarn {

namespace {

// Ids 0 to 17 carry a class table.
constexpr int CLASS_TABLE_SIZE = 18;

const std::vector<int>& configured_allowed_classes(const KelvarnServer& server) {
    return mode_data::get(server.config.default_mode).allowed_classes;
}

}  // namespace

bool is_class_selectable(const KelvarnServer& server, int class_id) {
    // Comes first so that a class switched off here stays off even under a mode's own policy or
    // ugc_runtime.
    if (!server.config.game_rules.is_class_enabled(class_id)) return false;
    // A mode with its own class policy is asked separately by the handlers.
    if (server.mode && server.mode->owns_class_policy()) return true;
    if (server.config.ugc_runtime) return true;
    const std::vector<int>& allowed = configured_allowed_classes(server);
    return allowed.empty() || std::find(allowed.begin(), allowed.end(), class_id) != allowed.end();
}

std::optional<int> fallback_class_id(const KelvarnServer& server) {
    std::vector<int> candidates = configured_allowed_classes(server);
    candidates.push_back(retail::CLASS_CLASSIC_SOLDIER);
    // With a non-empty allowed list, these extra ids can pass only if the mode owns its policy or
    // ugc_runtime is set.
    for (int id = 0; id < CLASS_TABLE_SIZE; ++id) candidates.push_back(id);
    std::vector<int> tried;
    for (const int id : candidates) {
        if (std::find(tried.begin(), tried.end(), id) != tried.end()) continue;
        tried.push_back(id);
        if (has_class_table(id) && is_class_selectable(server, id)) return id;
    }
    return std::nullopt;
}

}  // namespace kelvarn
