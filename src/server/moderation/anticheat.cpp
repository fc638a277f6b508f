/*
 * Counts failed checks on client data in each player's moderation record, logs them at a limited
 * rate and disconnects a player over a protocol violation. Switches and numbers are looked up by
 * name in the server's anticheat configuration on each call, so nothing is cached here. Callers
 * read a switch or value, decide what to do, then pass the outcome to report; protocol_violation
 * goes through the same report before it considers a kick. The counts and the last log times share
 * the same keys, so refused and merely observed failures are counted and throttled apart.
 */
#include "server/moderation/anticheat.h"
#include "server/moderation/moderation_state.h"

#include <algorithm>

#include "server/base/clock.h"
#include "server/base/logging.h"
#include "server/host/kelvarn_server.h"
#include "server/players/player.h"
#include "shared/retail_enums.h"
#include "shared/text.h"

namespace kelvarn::anticheat {

namespace {

const Logger& log() {
    // Built on the first call, so it does not depend on the initialisation order of statics in
    // other source files.
    static const Logger logger = get_logger("anticheat");
    return logger;
}

// A key never logged counts as logged this long ago, so its first report always logs.
constexpr double NEVER_LOGGED = -1.0e9;

// The [anticheat] switches and values by name; the record is a plain struct, so the names
// are listed once here.
std::optional<bool> switch_of(const AntiCheatConfig& c, std::string_view name) {
    if (name == "enforce_shot_origin") return c.enforce_shot_origin;
    if (name == "enforce_aim_direction") return c.enforce_aim_direction;
    if (name == "enforce_input_starvation") return c.enforce_input_starvation;
    if (name == "enforce_input_backlog") return c.enforce_input_backlog;
    if (name == "enforce_block_interval") return c.enforce_block_interval;
    if (name == "kick_on_protocol_violation") return c.kick_on_protocol_violation;
    if (name == "report_enabled") return c.report_enabled;
    return std::nullopt;
}

std::optional<double> value_of(const AntiCheatConfig& c, std::string_view name) {
    // Switches come first and read as 1.0 or 0.0, which lets protocol_violation ask for its switch
    // through setting().
    if (auto flag = switch_of(c, name)) return *flag ? 1.0 : 0.0;
    const std::pair<std::string_view, double> numbers[] = {
        {"shot_origin_tolerance", c.shot_origin_tolerance},
        {"aim_direction_tolerance_deg", c.aim_direction_tolerance_deg},
        {"starvation_airborne_ticks", static_cast<double>(c.starvation_airborne_ticks)},
        {"starvation_timeout_seconds", c.starvation_timeout_seconds},
        {"backlog_max_frames", static_cast<double>(c.backlog_max_frames)},
        {"admin_login_attempts", static_cast<double>(c.admin_login_attempts)},
        {"summary_interval_seconds", c.summary_interval_seconds},
    };
    for (const auto& [key, value] : numbers)
        if (key == name) return value;
    return std::nullopt;
}

}  // namespace

bool enforcing(const KelvarnServer* server, std::string_view name) {
    if (server == nullptr) return false;
    // A misspelt name or the name of a numeric value gives false, the same as a switch that is
    // off.
    return switch_of(server->config.anticheat, name).value_or(false);
}

double setting(const KelvarnServer* server, std::string_view name, double fallback) {
    if (server == nullptr) return fallback;
    return value_of(server->config.anticheat, name).value_or(fallback);
}

std::map<std::string, std::int64_t, std::less<>>& counters(Player& player) {
    return player.moderation.anticheat_counts;
}

std::map<std::string, std::int64_t, std::less<>> summary(const Player& player) {
    return player.moderation.anticheat_counts;
}

void report(const KelvarnServer*, const Player* player, std::string_view kind, bool enforced,
            const Details& details, std::optional<double> now) {
    if (player == nullptr) return;
    std::string key(kind);
    if (!enforced) key += ":observed";
    PlayerModeration& record = player->moderation;
    auto counted = record.anticheat_counts.find(key);
    if (counted == record.anticheat_counts.end())
        counted = record.anticheat_counts.emplace(key, 0).first;
    // Counted before the time check, so the number in a log line includes the reports that were
    // held back since the previous line.
    const std::int64_t count = ++counted->second;

    const double at = now.value_or(monotonic_seconds());
    auto logged = record.anticheat_logged_at.find(key);
    const double last = logged == record.anticheat_logged_at.end() ? NEVER_LOGGED : logged->second;
    // With a line logged at 100.0, a report at 105.0 is only counted and one at 110.0 is logged.
    // Held-back reports do not move the stored time, so a steady stream still logs once per
    // window.
    if (at - last < LOG_INTERVAL_SECONDS) return;
    record.anticheat_logged_at.insert_or_assign(key, at);

    Details sorted = details;
    // Sorting a copy gives lines of one kind the same field order whatever order the caller used;
    // details with equal names keep theirs.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string written;
    for (const auto& [name, value] : sorted) {
        if (!written.empty()) written += ' ';
        // Client-chosen values are quoted when they could break the line.
        const bool plain = std::all_of(value.begin(), value.end(), [](char c) {
            const auto u = static_cast<unsigned char>(c);
            return u >= 0x20 && u < 0x7f;
        });
        written += name + "=" + (plain ? value : text::quoted(value));
    }
    log().warning("anticheat %s player=%s name=%s count=%d %s%s", key, player->id,
                  text::quoted(player->name), count, enforced ? "" : "(log-only) ", written);
}

bool protocol_violation(KelvarnServer* server, Player* player, std::string_view kind,
                        const Details& details) {
    // Reported before the bot and switch tests, so violations that lead to no kick are counted
    // too.
    report(server, player, "protocol:" + std::string(kind), true, details);
    if (player == nullptr || player->is_bot) return false;
    // The fallback of 1.0 means that a null server still kicks.
    if (setting(server, "kick_on_protocol_violation", 1.0) == 0.0) return false;
    log().warning("anticheat kick player=%s name=%s reason=%s", player->id,
                  text::quoted(player->name), kind);
    // The kick line above is outside the report throttle, and the player is not touched again
    // after this call.
    player->disconnect(retail::DISCONNECT::ERROR_KICK_HACKING);
    return true;
}

}  // namespace kelvarn::anticheat
