/*
 * Fills the InitialInfo packet from four sources: the configuration, the mode's data row, the game
 * rules and, where they exist, the world manager and the Steam helper. The helpers above the
 * builder reduce rules and map names to the form the packet carries. The active mode's hook then
 * gets the filled packet and may change it before it is returned. Turning the packet into bytes is
 * a separate step, because the flight-profile tail depends on the client and not on the scene.
 */
#include "server/builders/initial_info_builder.h"

#include <algorithm>
#include <set>
#include <variant>
#include <vector>

#include "modes/base_mode.h"
#include "server/data/class_tables.h"
#include "server/data/flight_profile.h"
#include "server/data/game_rules.h"
#include "server/data/mode_data.h"
#include "server/host/kelvarn_server.h"
#include "server/online/steam_master.h"
#include "server/world/world_manager.h"
#include "shared/text.h"

namespace kelvarn::builders {

namespace {

constexpr bool is_ascii_lower_or_digit(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

constexpr bool is_ascii_upper(char c) {
    return c >= 'A' && c <= 'Z';
}

int flag(bool on) {
    return on ? 1 : 0;
}

// A rule's value as a real number; a switch counts as 0 or 1.
double rule_real(const GameRules& rules, std::string_view key) {
    // The numeric forms are tried first; std::get then throws std::bad_variant_access if the value
    // is not a bool either, and the exception leaves the builder.
    const RuleValue value = rules.get(key);
    if (const auto* real = std::get_if<double>(&value)) return *real;
    if (const auto* integer = std::get_if<std::int64_t>(&value)) {
        return static_cast<double>(*integer);
    }
    return std::get<bool>(value) ? 1.0 : 0.0;
}

// One speed scale per class id from 0, with the rule multiplier the server's movement model
// applies too (the class-speed rule counts only in the Zombie mode).
std::vector<double> movement_speed_multipliers(const ServerConfig& config, const GameRules& rules) {
    double multiplier = rule_real(rules, "RULE_CHARACTER_SPEED");
    const std::string code = text::to_lower(config.default_mode);
    if (code == "zom" || code == "zombie") multiplier *= rule_real(rules, "RULE_CLASS_SPEED");
    const std::size_t count = classes::initial_info_movement_multipliers().size();
    std::vector<double> out;
    out.reserve(count);
    // The position in the list is the class id, so every id below count needs an entry; skipping
    // one would shift the speeds of the classes after it.
    for (std::size_t class_id = 0; class_id < count; ++class_id) {
        out.push_back(classes::speed_scale(static_cast<int>(class_id), multiplier));
    }
    return out;
}

}  // namespace

std::vector<int> initial_info_disabled_classes(const mode_data::ModeData& mode,
                                               const GameRules& rules) {
    // An empty allow list ends the work here, before the rules are asked, so classes switched off
    // by rule are not reported for such a mode.
    if (mode.allowed_classes.empty()) return {};
    // The set sorts the ids and merges those named by both sources. With a class table of 0 to 3,
    // a mode allowing 0 and 2, and rules that disable 2 and 3, the result is 1, 2, 3.
    std::set<int> out;
    for (int class_id : classes::CLASS_IDS) {
        if (std::find(mode.allowed_classes.begin(), mode.allowed_classes.end(), class_id) ==
            mode.allowed_classes.end()) {
            out.insert(class_id);
        }
    }
    for (int class_id : rules.disabled_classes()) out.insert(class_id);
    return {out.begin(), out.end()};
}

std::string map_file_stem(const KelvarnServer& server) {
    if (server.world_manager && !server.world_manager->map_name().empty()) {
        return server.world_manager->map_name();
    }
    if (!server.config.default_map.empty()) return server.config.default_map;
    return std::string(FALLBACK_MAP_STEM);
}

std::string map_display_name(std::string_view stem) {
    // The table must be searched before the spacing rule: "CityOfChicago" would otherwise become
    // "City Of Chicago", which does not match the screenshot list's "City of Chicago".
    for (const auto& [row_stem, display] : MAP_DISPLAY_NAMES) {
        if (row_stem == stem) return std::string(display);
    }
    std::string out;
    out.reserve(stem.size() + 8);
    for (std::size_t i = 0; i < stem.size(); ++i) {
        // The test for i > 0 guards the look back at the previous character. "TokyoNeon" becomes
        // "Tokyo Neon", while a run of capitals stays together because a capital does not count as
        // a word end.
        if (i > 0 && is_ascii_lower_or_digit(stem[i - 1]) && is_ascii_upper(stem[i])) {
            out.push_back(' ');
        }
        out.push_back(stem[i]);
    }
    return out;
}

std::int32_t wire_map_checksum(std::uint64_t crc) {
    // Going through the unsigned 32-bit type keeps the bit pattern: 0xFFFFFFFF comes out as -1 and
    // 0x7FFFFFFF as 2147483647.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(crc & 0xFFFFFFFFu));
}

bool supports_game_stats_screen(const KelvarnServer& server) {
    // The list holds display names, so the stem has to be converted first; comparing "LunarBase"
    // itself would fail, while "Lunar Base" matches.
    const std::string display = map_display_name(map_file_stem(server));
    return std::find(STOCK_LEVEL_SCREENSHOT_NAMES.begin(), STOCK_LEVEL_SCREENSHOT_NAMES.end(),
                     display) != STOCK_LEVEL_SCREENSHOT_NAMES.end();
}

packets::InitialInfo build_initial_info(KelvarnServer& server) {
    const ServerConfig& config = server.config;
    const mode_data::ModeData& mode = mode_data::get(config.default_mode);
    const GameRules& rules = get_rules(config);
    const world::WorldManager* world = server.world_manager.get();

    packets::InitialInfo packet;
    // While the Steam helper owns the query socket, clients are sent to its port.
    SteamMasterService* steam = server.steam_master.get();
    // A helper whose id is still 0 does not count, and the configured id is sent instead.
    packet.server_steam_id = steam != nullptr && steam->steam_id != 0
                                 ? steam->steam_id
                                 : static_cast<std::uint64_t>(config.steam_id);
    packet.server_ip = steam != nullptr ? steam->public_ip : 0;
    packet.server_port = static_cast<int>(config.port);
    packet.query_port = steam != nullptr && steam->query_active()
                            ? static_cast<int>(config.steam.effective_query_port(config.port))
                            : static_cast<int>(config.port);
    packet.server_name = config.server_name();
    packet.mode_name = mode.title_string;
    packet.mode_description = mode.description_string;
    packet.mode_infographic_text1 = mode.infographic1;
    packet.mode_infographic_text2 = mode.infographic2;
    packet.mode_infographic_text3 = mode.infographic3;
    packet.mode_key = mode.mode_id;
    const std::string stem = map_file_stem(server);
    packet.map_name = map_display_name(stem);
    packet.filename = stem;
    // Without a world manager the checksum is 0, while the map name still comes from the
    // configuration or the fallback stem.
    packet.checksum = wire_map_checksum(world != nullptr ? world->map_file_crc() : 0);
    packet.map_is_ugc = 0;
    packet.ugc_mode = mode.mode_id;
    packet.classic = flag(mode.classic);
    // A classic mode turns the minimap off even when the rule enables it.
    packet.enable_minimap = flag(rules.enabled("RULE_ENABLE_MINI_MAP") && !mode.classic);
    packet.same_team_collision = flag(config.same_team_collision);
    packet.max_draw_distance = MAX_DRAW_DISTANCE;
    packet.enable_colour_picker = flag(rules.enabled("RULE_ENABLE_COLOUR_PICKER"));
    packet.enable_colour_palette = packet.enable_colour_picker;
    packet.enable_deathcam = flag(rules.enabled("RULE_ENABLE_DEATH_CAM"));
    packet.enable_sniper_beam = flag(rules.enabled("RULE_ENABLE_SNIPER_BEAM"));
    packet.enable_spectator = flag(rules.enabled("RULE_ENABLE_SPECTATORS"));
    packet.exposed_teams_always_on_minimap = 0;
    packet.enable_numeric_hp = 1;
    packet.texture_skin =
        mode.mafia ? std::optional<std::string>("mafia") : std::optional<std::string>();
    packet.beach_z_modifiable = 1;
    packet.enable_minimap_height_icons = 0;
    packet.enable_fall_on_water_damage = flag(rules.enabled("RULE_ENABLE_FALL_ON_WATER_DAMAGE"));
    packet.block_wallet_multiplier =
        static_cast<float>(rule_real(rules, "RULE_CHARACTER_BLOCK_WALLETS"));
    packet.block_health_multiplier = static_cast<float>(rule_real(rules, "RULE_BLOCK_HEALTH"));
    packet.enable_player_score = 1;
    packet.allow_shooting_holding_intel = flag(rules.enabled("RULE_CTF_ENABLE_SHOOT_WITH_INTEL"));
    packet.friendly_fire = flag(config.friendly_fire);
    packet.enable_corpse_explosion = flag(rules.enabled("RULE_ENABLE_CORPSE_EXPLOSION"));
    packet.disabled_tools = rules.selection_disabled_tools();
    packet.disabled_classes = initial_info_disabled_classes(mode, rules);
    packet.movement_speed_multipliers = movement_speed_multipliers(config, rules);
    packet.ugc_prefab_sets = {};
    // An empty palette in the metadata is treated like a missing world, so the packet gets the two
    // default rows in both cases.
    if (world != nullptr && !world->map_metadata().ground_colors.empty()) {
        packet.ground_colors = world->map_metadata().ground_colors;
    } else {
        packet.ground_colors.assign(DEFAULT_GROUND_COLORS.begin(), DEFAULT_GROUND_COLORS.end());
    }
    packet.custom_game_rules = {};
    packet.loadout_overrides = {};

    // This stays last so that the hook sees a complete packet and its changes stand. Nothing is
    // recomputed afterwards: if a mode alters the class or tool lists here, the rules are not
    // applied to them again.
    if (server.mode) server.mode->configure_initial_info(packet);
    return packet;
}

packets::Bytes initial_info_payload(const packets::InitialInfo& packet, int flight_capability) {
    packets::Bytes out = packet.generate();
    // The profile goes directly behind the packet's own bytes with no marker between them. A
    // capability of 0 or below leaves the payload as the plain packet.
    if (flight_capability > 0) {
        const auto profile = flight::profile_for_capability(flight_capability).encode();
        out.insert(out.end(), profile.begin(), profile.end());
    }
    return out;
}

}  // namespace kelvarn::builders
