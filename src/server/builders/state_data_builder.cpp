/*
 * Builds the StateData packet in layers: the map's metadata and the live teams first, with
 * constants or the configuration filling what they lack, then the mode's hook, then the class
 * filter. The order of the last two matters, since the filter has to see the lists the hook leaves
 * behind. World manager, teams and mode may each be absent, and the packet is still filled
 * completely from the fallbacks.
 */
#include "server/builders/state_data_builder.h"

#include <optional>
#include <vector>

#include "modes/base_mode.h"
#include "server/data/game_rules.h"
#include "server/data/mode_data.h"
#include "server/host/kelvarn_server.h"
#include "server/world/world_manager.h"
#include "shared/retail_enums.h"

namespace kelvarn::builders {

namespace {

// The live mode's limit; else the configured one unless 0; else the mode's default.
std::int64_t score_limit(const KelvarnServer& server, const mode_data::ModeData& mode) {
    // A running mode decides even when its limit is 0; the zero test applies to the configured
    // value alone. With no running mode, a configured 0 and a mode default of 10 give 10.
    if (server.mode) return server.mode->score_limit;
    if (server.config.score_limit != 0) return server.config.score_limit;
    return mode.default_score_limit;
}

std::array<float, 3> to_wire(const world::Vec3& vector) {
    return {static_cast<float>(vector[0]), static_cast<float>(vector[1]),
            static_cast<float>(vector[2])};
}

// Keeps the order; drops every class the rules switch off.
std::vector<int> enabled_classes(const std::vector<int>& class_ids, const GameRules& rules) {
    std::vector<int> out;
    // An empty list stays empty, and duplicates are kept; only the rules decide what is dropped.
    out.reserve(class_ids.size());
    for (int class_id : class_ids) {
        if (rules.is_class_enabled(class_id)) out.push_back(class_id);
    }
    return out;
}

}  // namespace

packets::StateData build_state_data(KelvarnServer& server, int player_id) {
    const ServerConfig& config = server.config;
    const mode_data::ModeData& mode = mode_data::get(config.default_mode);
    const world::MapMetadata* metadata =
        server.world_manager ? &server.world_manager->map_metadata() : nullptr;
    // Hands out a pointer into the server's team table, or null for an id that is not there. The
    // pointers are last read before the mode's hook runs, so a hook that changes the teams cannot
    // leave them stale for this function.
    const auto team_of = [&](int id) -> const Team* {
        const auto it = server.teams.find(id);
        return it == server.teams.end() ? nullptr : &it->second;
    };
    const Team* team1 = team_of(retail::TEAM1);
    const Team* team2 = team_of(retail::TEAM2);

    packets::StateData packet;
    packet.player_id = player_id >= 0 ? player_id : 0;
    // An override on the server beats the map's own fog colour, which in turn beats the configured
    // one.
    if (server.fog_color_override) {
        packet.fog_color = *server.fog_color_override;
    } else if (metadata != nullptr && metadata->fog_color) {
        packet.fog_color = *metadata->fog_color;
    } else {
        packet.fog_color = config.fog_color();
    }
    packet.gravity = static_cast<float>(metadata != nullptr ? metadata->gravity : 1.0);
    // The caller names a metadata field by member pointer, so one lambda serves the three colours.
    // The fallback applies both without a world manager and when the map leaves that field unset,
    // which lets a map set its light colour and still get the default ambient colour.
    const auto colour = [&](std::optional<world::Rgb> world::MapMetadata::*member,
                            const std::array<int, 3>& fallback) {
        return metadata != nullptr && (metadata->*member) ? *(metadata->*member) : fallback;
    };
    // Works like colour, but a value from the map also has to be narrowed to floats, while the
    // fallback already has the packet's form.
    const auto direction = [&](std::optional<world::Vec3> world::MapMetadata::*member,
                               const std::array<float, 3>& fallback) {
        return metadata != nullptr && (metadata->*member) ? to_wire(*(metadata->*member))
                                                          : fallback;
    };
    packet.light_color = colour(&world::MapMetadata::light_color, DEFAULT_LIGHT_COLOR);
    packet.light_direction = direction(&world::MapMetadata::light_direction, DEFAULT_LIGHT_DIR);
    packet.back_light_color =
        colour(&world::MapMetadata::back_light_color, DEFAULT_BACK_LIGHT_COLOR);
    packet.back_light_direction =
        direction(&world::MapMetadata::back_light_direction, DEFAULT_BACK_LIGHT_DIR);
    packet.ambient_light_color =
        colour(&world::MapMetadata::ambient_light_color, DEFAULT_AMBIENT_COLOR);
    // 0.0 is a value the map chose, not a missing one.
    packet.ambient_light_intensity = metadata != nullptr && metadata->ambient_light_intensity
                                         ? static_cast<float>(*metadata->ambient_light_intensity)
                                         : DEFAULT_AMBIENT_INTENSITY;
    packet.time_scale = 1.0f;
    packet.score_limit = score_limit(server, mode);
    packet.mode_type = mode.mode_id;
    packet.team_headcount_type = DEFAULT_TEAM_HEADCOUNT_TYPE;
    // Name, colour and score come from the live team together; without one, the configuration
    // supplies name and colour, and the score is 0.
    packet.team1_name = team1 != nullptr ? team1->name : config.team1_name;
    packet.team1_color = team1 != nullptr ? team1->color : config.team1_color;
    packet.team1_score = team1 != nullptr ? team1->score : 0;
    // Both teams start from the same list; the hook may make them differ, which is why each is
    // filtered separately below.
    packet.team1_classes = mode.allowed_classes;
    packet.team2_name = team2 != nullptr ? team2->name : config.team2_name;
    packet.team2_color = team2 != nullptr ? team2->color : config.team2_color;
    packet.team2_score = team2 != nullptr ? team2->score : 0;
    packet.team2_classes = mode.allowed_classes;
    packet.team1_show_score = true;
    packet.team2_show_score = true;
    packet.team1_show_max_score = true;
    packet.team2_show_max_score = true;
    packet.team1_locked_class = mode.code == "vip";
    packet.team2_locked_class = mode.code == "vip";
    packet.prefabs = {};
    packet.entities = {};
    packet.screenshot_cameras_points = {{0.0f, 0.0f, 0.0f}};
    packet.screenshot_cameras_rotations = {{0.0f, 0.0f, 0.0f}};
    packet.has_map_ended = 0;

    if (server.mode) server.mode->configure_state_data(packet);

    // After the hook, so a mode cannot offer a class the rules switch off.
    const GameRules& rules = get_rules(config);
    // If the mode offers 0, 2 and 3 and the rules disable 2, the client gets 0 and 3. Class lists
    // changed after this point would bypass the rules.
    packet.team1_classes = enabled_classes(packet.team1_classes, rules);
    packet.team2_classes = enabled_classes(packet.team2_classes, rules);
    return packet;
}

}  // namespace kelvarn::builders
