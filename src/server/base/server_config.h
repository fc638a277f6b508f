#pragma once

// ServerConfig: the one configuration record of a running server, with its nested records. Every
// field starts at its default, so a record built without any file is complete. The loader
// (config_loader.h) fills it once at start; afterwards it is owned by the server object and read
// on the event-loop thread.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "server/base/config_value.h"
#include "server/data/game_rules.h"

namespace kelvarn {

namespace ugc {
class UGCProject;
}

inline constexpr std::size_t MAX_SERVER_NAME_SIZE = 31;
inline constexpr std::size_t MIN_ADMIN_PASSWORD_LENGTH = 12;
inline constexpr std::size_t MAX_BOT_NAME_PREFIX = 6;
inline constexpr std::size_t MIN_CREATOR_TOKEN_LENGTH = 24;
inline constexpr std::size_t MAX_CREATOR_TOKEN_LENGTH = 128;
inline constexpr std::array<std::string_view, 3> MAP_SIZE_CLASSES{"small", "medium", "large"};
// Shipped so that an untouched install has a value; it can never enable the admin login.
inline constexpr std::string_view DEFAULT_ADMIN_PASSWORD = "pikeslot";
inline constexpr std::string_view DEFAULT_VELMORA_BASE_URL = "https://master.kelvarn.example";
inline constexpr std::string_view DEFAULT_UPDATE_MANIFEST_URL =
    "https://master.kelvarn.example/updates/stable.json";
inline constexpr std::string_view DEFAULT_JOIN_GREETING =
    "Welcome, {player}! {release} | Build (UTC): {build_date}";

using RgbColor = std::array<int, 3>;  // each 0..255
// A map's area in cells, or one of MAP_SIZE_CLASSES.
using MapSizeOverride = std::variant<std::int64_t, std::string>;

// [bots]: the bot runtime.
struct BotConfig {
    bool configured = false;  // an explicit [bots] table exists
    bool enabled = false;
    std::string population_mode = "backfill";  // backfill, fixed or admin
    std::int64_t fill_target = 12;
    std::int64_t max_bots = 12;
    std::int64_t reserve_human_slots = 2;
    std::string difficulty = "mixed";     // casual, normal, hard or mixed
    std::string worker = "thread";        // thread or process
    std::string worker_kind = "current";  // current or legacy: which worker brain runs
    double perception_hz = 10.0;
    double decision_hz = 8.0;
    std::int64_t path_requests_per_second = 24;
    double main_thread_budget_ms = 0.75;
    std::int64_t seed = 0;
    std::string behavior_version = "cooperative";  // classic or cooperative
    bool friendly_mischief = true;
    bool chatter = false;
    std::string name_prefix = "[BOT]";
    bool debug_visualization = false;
    std::int64_t clean_slate_games = 3;
    bool skill_balance = true;
    double skill_balance_max_shift = 0.35;
    double skill_balance_rate = 0.03;
    double skill_balance_deadband = 0.15;
    std::int64_t skill_balance_min_events = 6;

    bool operator==(const BotConfig&) const = default;
};

// [anticheat]: the cheat checks and suspicion reports.
struct AntiCheatConfig {
    bool enforce_shot_origin = false;
    double shot_origin_tolerance = 1.5;
    bool enforce_aim_direction = false;
    double aim_direction_tolerance_deg = 10.0;
    bool enforce_input_starvation = false;
    std::int64_t starvation_airborne_ticks = 24;
    double starvation_timeout_seconds = 8.0;
    bool enforce_input_backlog = false;
    std::int64_t backlog_max_frames = 6;
    bool enforce_block_interval = false;
    bool kick_on_protocol_violation = true;
    std::int64_t admin_login_attempts = 3;
    double summary_interval_seconds = 60.0;
    bool report_enabled = true;
    std::string report_path = "logs/anticheat.jsonl";  // relative to the working folder
    std::int64_t report_max_bytes = 5000000;
    std::int64_t report_backups = 3;
    double flag_min_score = 1.0;
    double headshot_kill_ratio = 0.6;
    std::int64_t headshot_kill_min_kills = 30;
    double headshot_hit_ratio = 0.55;
    std::int64_t headshot_hit_min_hits = 60;
    std::int64_t accuracy_min_shots = 100;
    std::int64_t accuracy_min_population = 20;
    double accuracy_percentile = 99.0;
    double accuracy_min_margin = 0.15;
    double snap_min_deg = 20.0;
    std::int64_t snap_frames = 2;
    double snap_head_radius = 0.35;
    double snap_margin_deg = 0.75;
    std::int64_t snap_min_events = 4;
    std::int64_t snap_min_engaged = 20;
    double snap_ratio = 0.1;
    double reaction_acquire_deg = 10.0;
    std::int64_t reaction_history_frames = 60;
    std::int64_t reaction_min_samples = 15;
    double reaction_median_ms = 90.0;
    double reaction_reengage_seconds = 3.0;
    double engage_cone_deg = 4.0;
    std::int64_t pellet_seed_min_shots = 64;
    double pellet_seed_top_share = 0.2;
    double sustained_min_minutes = 5.0;
    std::int64_t sustained_min_count = 20;
    double sustained_per_minute = 3.0;

    bool operator==(const AntiCheatConfig&) const = default;
};

// [conduct]: team grief and idle kicks.
struct ConductConfig {
    bool grief_kick_enabled = true;
    double grief_kick_points = 10.0;
    double grief_warn_points = 5.0;
    double grief_decay_seconds = 60.0;
    double grief_team_kill_points = 3.0;
    double grief_team_damage_points = 1.0;
    double grief_incident_seconds = 3.0;
    double grief_incident_max_points = 6.0;
    bool grief_exempt_admins = true;
    double afk_kick_seconds = 600.0;
    double afk_warn_seconds = 540.0;
    double afk_spectator_kick_seconds = 1800.0;
    bool afk_exempt_admins = true;
    bool announce_kicks = true;
    std::vector<std::string> reserved_names;

    bool operator==(const ConductConfig&) const = default;
};

// [steam]: advertisement on the Steam master server through the helper program.
struct SteamMasterConfig {
    bool enabled = false;
    std::int64_t app_id = 583071;
    std::string runtime_dir;
    std::string steamclient_dir;
    std::string helper_path;
    bool use_supplied_steamclient = false;
    std::int64_t steam_port = 8766;
    std::int64_t query_port = 0;  // 0: the game port plus one
    bool public_listing = true;   // key `public`
    bool secure = false;
    std::string region;
    std::string game_version = "1.0.0.0";
    std::int64_t protocol_version = 168;
    std::int64_t playlist_id = 8;
    std::string texture_skin;
    bool require_registration = false;
    double startup_timeout_seconds = 8.0;
    double publish_interval_seconds = 1.0;

    // `query_port` when set, else the game port plus one.
    std::int64_t effective_query_port(std::int64_t game_port) const {
        return query_port != 0 ? query_port : game_port + 1;
    }

    bool operator==(const SteamMasterConfig&) const = default;
};

// [velmora]: the community master bridge. Its write token comes from the environment only.
struct VelmoraMasterConfig {
    bool enabled = true;
    std::string base_url = std::string(DEFAULT_VELMORA_BASE_URL);
    std::string public_host = "127.0.0.1";
    std::string server_id;
    std::string region = "europe";
    std::string results_path = "state/round-results.sqlite3";
    bool official = false;
    bool require_identity = false;
    double heartbeat_interval_seconds = 30.0;
    double request_timeout_seconds = 5.0;

    bool operator==(const VelmoraMasterConfig&) const = default;
};

// The built-in message-of-the-day lines shown after the join greeting.
std::vector<std::string> default_motd();

struct ServerConfig {
    // [server]
    std::string name = "Kelvarn Server";
    std::int64_t port = 27015;
    std::int64_t max_players = 24;
    std::int64_t tick_rate = 60;
    std::int64_t steam_id = 90087911866072064;
    std::string join_greeting = std::string(DEFAULT_JOIN_GREETING);
    std::vector<std::string> motd = default_motd();
    std::string join_password;  // key `password`; empty: no password
    std::int64_t password_max_attempts = 3;
    double password_timeout_seconds = 60.0;
    double password_lockout_seconds = 60.0;

    // [lobby]
    std::optional<std::int64_t> match_length_minutes;
    std::vector<std::string> map_rotation;
    bool map_rotation_shuffle = true;
    bool map_vote_retail_max_players = true;
    double end_screen_seconds = 12.0;
    bool end_round_scoreboard = true;
    bool end_round_headline = true;
    bool map_vote_size_fit = true;
    double map_vote_area_per_player = 8000.0;
    double map_vote_min_area = 24000.0;
    std::int64_t map_vote_recent_exclude = 2;
    double map_vote_bot_weight = 1.0;
    double votekick_cooldown_seconds = 300.0;
    double votekick_cancelled_cooldown_seconds = 45.0;
    std::int64_t votekick_min_team_players = 3;
    std::map<std::string, MapSizeOverride> map_size_overrides;
    std::optional<ConfigTable> map_prefabs;  // none: the map constructs apply

    // [game_rules]
    GameRules game_rules = GameRules::server_defaults();

    // [network]
    std::int64_t timeout_ms = 10000;
    std::int64_t max_connections = 64;
    // Peers one address may hold at once: room for a household or a LAN behind one address.
    std::int64_t max_connections_per_address = 16;
    // Seconds a new peer has to send its session ticket before it is dropped.
    double ticket_timeout_seconds = 30.0;
    // Seconds from the session ticket to being in the game (map download included) before a
    // joiner is dropped and its slot freed.
    double join_timeout_seconds = 180.0;
    // Peers of one address that may be joining at once (connected but not yet admitted as a
    // player); 0: a quarter of max_players, at least 2.
    std::int64_t max_joining_per_address = 0;
    std::int64_t bandwidth_limit = 0;
    bool require_protocol_version = true;
    std::int64_t network_event_budget = 512;  // key `event_budget`
    std::int64_t max_pending_packets = 4096;
    std::int64_t packet_drain_budget = 4096;
    double plugin_event_budget_ms = 2.0;
    std::int64_t max_map_mutation_journal = 8192;
    std::int64_t map_air_catchup_batch_limit = 256;
    bool map_air_catchup_enabled = false;
    std::int64_t unreliable_throttle_deceleration = 0;
    std::int64_t entity_tick_batch_limit = 8192;
    std::int64_t mode_event_queue_limit = 8192;
    std::int64_t mode_event_drain_budget = 512;
    std::int64_t world_mutation_queue_limit = 2048;
    std::int64_t world_mutation_batch_limit = 256;
    std::int64_t world_mutation_cell_budget = 4096;
    std::int64_t world_mutation_timeout_ticks = 180;
    std::int64_t prefab_queue_limit = 32;
    std::int64_t prefab_cell_batch_limit = 16;
    std::int64_t prefab_competitive_cell_budget = 2048;
    std::int64_t prefab_validation_batch_limit = 1024;
    std::int64_t prefab_health_state_batch = 128;
    bool lag_compensation_enabled = true;
    double lag_compensation_max_ms = 250.0;
    double lag_compensation_extra_ms = 50.0;
    double lag_compensation_view_delay_ms = 0.0;
    double lag_compensation_late_shot_ms = 400.0;
    std::string worldupdate_delivery = "split";  // split or sequenced
    bool worldupdate_reorder_guard = true;
    bool terrain_repair_enabled = true;
    std::int64_t terrain_repair_queue_limit = 8192;
    std::int64_t terrain_repair_batch_limit = 8;
    std::int64_t terrain_repair_interval_ticks = 3;
    std::int64_t terrain_repair_delay_ticks = 120;
    std::int64_t terrain_collapse_repair_batch_limit = 8;
    std::int64_t terrain_collapse_repair_delay_ticks = 18;
    double transition_grace_seconds = 1.25;

    // [game]
    std::string default_mode = "tdm";  // always a canonical mode code
    std::string default_map = "DarudOduvov";
    double respawn_time = 5.0;
    bool friendly_fire = false;
    bool fall_damage = true;
    bool build_damage = true;
    std::int64_t score_limit = 10;
    double radar_station_lifetime_seconds = 45.0;
    bool same_team_collision = false;
    std::int64_t bot_count = 0;
    std::string movement_authority = "server";  // server or client
    std::string map_sync_mode = "full";         // auto or full

    // [audio]
    bool mode_start_music = true;

    // [updates]
    bool update_check_enabled = true;
    std::string update_manifest_url = std::string(DEFAULT_UPDATE_MANIFEST_URL);

    // [objectives]
    bool escape_watch_enabled = true;
    bool objective_pickup_requires_los = true;
    bool objective_pickup_ends_spawn_protection = true;
    double escape_watch_interval = 1.0;
    double escape_watch_sky_seconds = 5.0;
    double escape_watch_embedded_seconds = 3.0;
    double escape_watch_entomb_seconds = 5.0;
    double objective_entomb_seconds = 5.0;
    double objective_afk_seconds = 60.0;
    double ctf_base_pit_depth = 24.0;

    // Nested records.
    BotConfig bots;
    AntiCheatConfig anticheat;
    ConductConfig conduct;
    SteamMasterConfig steam;
    VelmoraMasterConfig velmora;

    // [teams]
    std::string team1_name = "TEAM1_COLOR";
    std::string team2_name = "TEAM2_COLOR";
    RgbColor team1_color{44, 117, 179};
    RgbColor team2_color{137, 179, 44};
    bool auto_balance = true;
    std::int64_t balance_threshold = 2;
    bool balance_mid_match = true;
    double balance_grace_seconds = 5.0;
    double balance_player_cooldown = 600.0;
    double balance_bot_wait_seconds = 10.0;
    double balance_check_interval = 1.0;

    // [weapons]: stored only; damage comes from the retail per-weapon tables.
    std::int64_t rifle_damage = 49;
    std::int64_t smg_damage = 29;
    std::int64_t shotgun_damage = 27;
    std::int64_t spade_damage = 50;
    std::int64_t grenade_damage = 100;

    // [world]
    std::int64_t map_size_x = 512;
    std::int64_t map_size_y = 512;
    std::int64_t map_size_z = 240;
    std::int64_t water_level = 238;
    bool water_damage = true;
    std::string default_skybox = "User_Grassland.txt";
    std::string maps_path = "maps";
    std::string prefabs_path = "prefabs";
    // Set only by the Map Creator host; none: `prefabs_path` alone.
    std::optional<std::vector<std::string>> prefab_search_dirs;
    bool entities_wire_ready = true;
    RgbColor fog_color_rgb{12, 13, 11};

    // [plugins]
    bool plugins_enabled = true;  // key `enabled`
    std::string plugins_path = "plugins";
    std::vector<std::string> plugin_allowlist;  // empty: all
    std::vector<std::string> plugin_denylist;

    // [modes]: canonical mode code (or the key as written when unregistered) to its settings.
    std::map<std::string, ConfigTable> mode_settings;
    // The warnings about mode settings already given: a mode is built at start-up and again at
    // every map change, and each doubtful value is named once. Written on the loop only.
    mutable std::set<std::string, std::less<>> mode_warnings_given;

    // [admin]
    std::string admin_password = std::string(DEFAULT_ADMIN_PASSWORD);  // never log it
    bool log_commands = true;
    std::string bans_path = "bans.json";
    std::string admin_creator_token;          // key `creator_token`
    std::vector<std::string> admin_auto_ids;  // key `auto_admin`, normalised identity keys

    // [logging]
    std::string log_level = "INFO";
    std::string log_file = "server.log";
    bool log_console = true;
    bool packet_trace = false;
    std::int64_t log_queue_capacity = 8192;
    std::int64_t log_max_bytes = 16777216;
    std::int64_t log_backup_count = 3;
    std::vector<std::int64_t> log_suppress_packets{2, 4, 11};

    // [debug]
    bool debug_parity = false;
    std::string debug_parity_host = "127.0.0.1";
    std::int64_t debug_parity_port = 32895;
    std::int64_t debug_parity_queue_capacity = 256;
    double debug_parity_sample_hz = 10.0;
    double debug_parity_flush_interval = 1.0;
    std::int64_t debug_parity_flush_batch = 128;
    bool broadcast_world_updates = true;
    std::int64_t worldupdate_broadcast_interval = 2;
    bool worldupdate_include_self = true;
    std::int64_t worldupdate_loop_offset = 0;
    std::int64_t worldupdate_self_row_interval = 2;
    std::int64_t worldupdate_airborne_self_row_interval = 6;
    std::int64_t worldupdate_retail_airborne_self_row_interval = 2;
    std::int64_t jetpack_owner_handoff_input_frames = 30;
    std::int64_t jetpack_owner_release_handoff_input_frames = 600;
    std::int64_t jetpack_activation_defer_frames = 2;
    std::int64_t jetpack_exhaustion_tail_frames = 3;
    bool jetpack_handoff_latency_aware = true;
    bool debug_selfrow = false;
    bool movement_debug_capture = false;
    std::int64_t movement_input_latch_frames = 1;
    std::int64_t input_gap_fill_limit = 8;
    std::int64_t clock_sync_loop_bias = 0;

    // Set only by the command line (Steam relay hosting).
    bool steam_p2p_enabled = false;
    std::optional<std::string> steam_p2p_bridge;  // absolute path text
    std::int64_t steam_p2p_port = 168;            // 0..999
    bool steam_p2p_private = false;

    // Set only by the Map Creator and tutorial hosts.
    bool ugc_runtime = false;
    bool tutorial_runtime = false;
    // The Map Creator's project (changed only by its mode, on the event loop) and its files.
    std::shared_ptr<ugc::UGCProject> ugc_project;
    std::string ugc_sidecar_path;
    std::string ugc_vxl_path;
    std::string ugc_preview_path;
    // The installed palette constructs the editor may place.
    std::vector<std::string> ugc_prefabs;
    // The community account that owns the editor; empty: the first connection owns it.
    std::string ugc_owner_legacy_id;
    // The game port listens on 127.0.0.1 only.
    bool bind_loopback_only = false;

    // The map of the current match (`default_map`).
    const std::string& map_name() const { return default_map; }
    // `name` cut to its first MAX_SERVER_NAME_SIZE characters; what clients and queries see.
    std::string server_name() const;
    // The fog colour when neither the map nor a run-time override sets one.
    const RgbColor& fog_color() const { return fog_color_rgb; }
    // Seconds of a mode's match clock: its [modes] time_limit, else the lobby match length,
    // else `default_seconds`; never negative. Throws ValueError naming the key for a time_limit
    // that is no number (numeric text and a switch stay readable).
    double configured_time_limit(std::string_view mode_code, double default_seconds) const;
    // The mode's [modes] `overlay_key` as written when present, else the game rule `rule_key`.
    ConfigValue mode_rule(std::string_view mode_code, std::string_view overlay_key,
                          std::string_view rule_key) const;

    // Field by field; two records that share one Map Creator project compare equal.
    bool operator==(const ServerConfig&) const = default;
};

// The configuration's game rules.
inline const GameRules& get_rules(const ServerConfig& config) {
    return config.game_rules;
}

}  // namespace kelvarn
