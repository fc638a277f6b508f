/*
 * Runs team deathmatch on top of the base mode. The constructor settles limits and point values,
 * the start clears the team scores, and each enemy kill then flows through one handler that adds
 * team points, runs the generic scoring, plays the stingers, sends the team score and checks the
 * limit.
 */
#include "modes/tdm_mode.h"

#include <cmath>
#include <limits>
#include <variant>

#include "modes/mode_settings.h"
#include "server/base/logging.h"
#include "server/data/mode_data.h"
#include "server/data/weapons.h"
#include "server/host/kelvarn_server.h"
#include "server/players/player.h"
#include "server/presentation/audio.h"
#include "server/presentation/scoreboard.h"
#include "shared/retail_constants.h"
#include "shared/text.h"

namespace kelvarn {

using namespace mode_settings;

namespace {

constexpr std::string_view MODE_CODE = "tdm";
// The kill stingers are quieter than objective cues.
constexpr double KILL_SOUND_VOLUME = 0.6;

}  // namespace

TDMMode::TDMMode(KelvarnServer& server_) : BaseMode(server_) {
    name = "Team Deathmatch";
    GENERIC_TEAMPLAY_AWARDS = true;

    const ServerConfig& config = server.config;
    auto limit = mode_settings::strict_integer(config, MODE_CODE, "score_limit");
    // The mode's own table wins over the game rule, and the built-in default applies only when
    // neither yields a number.
    if (!limit) {
        if (auto rule = rule_value(config, "RULE_TDM_SCORE_TARGET")) limit = setting_integer(*rule);
    }
    score_limit = limit.value_or(DEFAULT_SCORE_LIMIT);
    time_limit = config.configured_time_limit(
        MODE_CODE, mode_data::get(config.default_mode).default_time_limit);
    const auto table_integer = [&](std::string_view key) {
        return mode_settings::strict_integer(config, MODE_CODE, key);
    };
    kill_points = table_integer("kill_points").value_or(retail::TDM_TEAM_SCORE_FOR_KILL());
    headshot_bonus = table_integer("headshot_bonus").value_or(0);
}

asio::awaitable<void> TDMMode::on_mode_start() {
    co_await BaseMode::on_mode_start();
    for (auto& [id, team] : server.teams) team.reset();
    broadcast_start_cue();
    get_logger("server.modes.tdm_mode")
        .info("TDM mode started (score_limit=%d, time_limit=%.0fs)", score_limit, time_limit);
}

asio::awaitable<void> TDMMode::on_player_kill(PlayerPtr killer, PlayerPtr victim, int kill_type) {
    if (ended || !killer || !victim || killer == victim) co_return;
    // Returning here also skips the base handler further down, so a team kill earns neither team
    // points nor the generic kill score.
    if (killer->team == victim->team) co_return;
    if (!weapons::is_playable_team(killer->team) || !weapons::is_playable_team(victim->team))
        co_return;
    // With kill_points 10 and headshot_bonus 5, a headshot adds 15 and any other kill 10.
    std::int64_t points = kill_points;
    if (kill_type == retail::HEADSHOT_KILL) points += headshot_bonus;
    const auto it = server.teams.find(killer->team);
    if (it == server.teams.end()) co_return;
    Team& team = it->second;
    team.add_score(points);
    // Awaited before the limit check, so the winning kill is still scored for the killer.
    co_await BaseMode::on_player_kill(killer, victim, kill_type);
    audio::play_sound_to(*killer, audio::SND_EVENT_POSITIVE, KILL_SOUND_VOLUME);
    if (victim->connection != nullptr)
        audio::play_sound_to(*victim, audio::SND_EVENT_NEGATIVE, KILL_SOUND_VOLUME);
    // A locked score still goes out, so every client shows the team bar the server keeps.
    scoreboard::send_team_score(server, team);
    // A limit of zero or less turns the score ending off. The test is "at least" because one kill
    // can jump past the limit, as from 198 to 203 with a limit of 200.
    if (score_limit > 0 && team.score >= score_limit) co_await _end_by_score(team.id);
}

std::optional<std::string> TDMMode::start_cue_for(const Player*) const {
    return "TEAM_DEATHMATCH_START";
}

void TDMMode::reveal_to(Connection& connection) {
    BaseMode::reveal_to(connection);
    send_start_cue_to(connection);
}

std::unique_ptr<BaseMode> make_tdm_mode(KelvarnServer& server) {
    return std::make_unique<TDMMode>(server);
}

}  // namespace kelvarn
