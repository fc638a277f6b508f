#pragma once

// The two scene packets that open a client's game scene: InitialInfo (server, mode, map and the
// feature switches) and StateData (teams, score limit and lighting). Both travel only from the
// server to the client. Layouts in docs/protocol.md. `read` fills the object only when the
// whole body decodes; `generate` raises ValueError for a field outside its wire range.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "shared/packets/byte_codec.h"
#include "shared/packets/entity_packets.h"

namespace kelvarn::packets {

// One entry of InitialInfo's custom rule list.
struct CustomGameRule {
    std::string key;
    float value = 0.0f;
    bool operator==(const CustomGameRule&) const = default;
};

struct InitialInfo {
    static constexpr std::uint8_t id = 114;
    using Rgba = std::array<int, 4>;  // each 0..255

    std::uint64_t server_steam_id = 0;
    std::uint32_t server_ip = 0;
    int server_port = 0;  // 0..65535
    int query_port = 0;   // 0..65535
    std::string server_name;
    std::string mode_name;
    std::string mode_description;
    std::string mode_infographic_text1;
    std::string mode_infographic_text2;
    std::string mode_infographic_text3;
    int mode_key = 0;
    std::string map_name;
    std::string filename;
    std::int32_t checksum = 0;
    int map_is_ugc = 0;
    int ugc_mode = 0;
    int classic = 0;
    int enable_minimap = 0;
    int same_team_collision = 0;
    int max_draw_distance = 192;  // 0..65535
    int enable_colour_picker = 0;
    int enable_colour_palette = 0;
    int enable_deathcam = 0;
    int enable_sniper_beam = 0;
    int enable_spectator = 0;
    int exposed_teams_always_on_minimap = 0;
    int enable_numeric_hp = 1;
    std::optional<std::string> texture_skin;
    int beach_z_modifiable = 1;
    int enable_minimap_height_icons = 0;
    int enable_fall_on_water_damage = 0;
    float block_wallet_multiplier = 1.0f;
    float block_health_multiplier = 1.0f;
    int enable_player_score = 1;
    int allow_shooting_holding_intel = 0;
    int friendly_fire = 0;
    int enable_corpse_explosion = 0;
    std::vector<int> disabled_tools;    // tool ids, at most 255
    std::vector<int> disabled_classes;  // class ids, at most 255
    // Per class id from 0; travels in 1/64 fixed point (ties to even), 0..1023.984375.
    std::vector<double> movement_speed_multipliers;
    std::vector<std::string> ugc_prefab_sets;
    std::vector<Rgba> ground_colors;
    std::vector<CustomGameRule> custom_game_rules;
    std::map<int, std::vector<int>> loadout_overrides;  // class id to tool ids

    void read(ByteReader& reader);
    Bytes generate() const;
    std::vector<PacketField> fields() const;
    bool operator==(const InitialInfo&) const = default;
};

struct StateData {
    static constexpr std::uint8_t id = 45;
    using Rgb = std::array<int, 3>;  // each 0..255
    using Vec3 = std::array<float, 3>;

    int player_id = 0;
    Rgb fog_color{0, 0, 0};
    float gravity = 1.0f;
    Rgb light_color{0, 0, 0};
    Vec3 light_direction{0.0f, 0.0f, 0.0f};
    Rgb back_light_color{0, 0, 0};
    Vec3 back_light_direction{0.0f, 0.0f, 0.0f};
    Rgb ambient_light_color{0, 0, 0};
    float ambient_light_intensity = 0.0f;
    float time_scale = 1.0f;
    std::int64_t score_limit = 0;  // travels as a signed 32-bit value
    int mode_type = 0;
    int team_headcount_type = 0;
    std::string team1_name;
    Rgb team1_color{0, 0, 0};
    std::int64_t team1_score = 0;  // travels as a signed 32-bit value
    std::vector<int> team1_classes;
    std::string team2_name;
    Rgb team2_color{0, 0, 0};
    std::int64_t team2_score = 0;
    std::vector<int> team2_classes;
    bool team1_show_score = false;
    bool team2_show_score = false;
    bool team1_show_max_score = false;
    bool team2_show_max_score = false;
    bool team1_locked_class = false;
    bool team2_locked_class = false;
    bool team1_locked = false;
    bool team2_locked = false;
    bool team1_can_see_team2 = false;
    bool team2_can_see_team1 = false;
    bool lock_team_swap = false;
    bool lock_spectator_swap = false;
    bool team1_infinite_blocks = false;
    bool team2_infinite_blocks = false;
    std::vector<std::string> prefabs;  // construct names
    std::vector<Entity> entities;
    std::vector<Vec3> screenshot_cameras_points;
    std::vector<Vec3> screenshot_cameras_rotations;
    int has_map_ended = 0;

    void read(ByteReader& reader);
    Bytes generate() const;
    std::vector<PacketField> fields() const;
    bool operator==(const StateData&) const = default;
};

}  // namespace kelvarn::packets
