// botmatch: bots-only matches of every mode, on the generated flat map and on the generated
// hilly map, each in a child process of its own running a real server on loopback. It prints
// per match the kills, deaths, the mode's objective events, blocks built and dug, the bot
// worker's CPU and the whole loop turn's p99. The counts come from the server itself: the game
// events its plugin host delivers, and the mode's own state seen after every step by an
// in-process observer plugin. Every wait is bounded; the tool ends by itself.

#include <sys/types.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bot_population.h"
#include "command_line.h"
#include "modes/arena_mode.h"
#include "modes/ctf_mode.h"
#include "modes/demolition_mode.h"
#include "modes/diamond_mine_mode.h"
#include "modes/multi_hill_mode.h"
#include "modes/occupation_mode.h"
#include "modes/territory_control_mode.h"
#include "modes/vip_mode.h"
#include "modes/zombie_mode.h"
#include "process_stats.h"
#include "server/base/child_process.h"
#include "server/base/logging.h"
#include "server/base/metrics.h"
#include "server/bots/runtime/bot_director.h"
#include "server/bots/runtime/zombie_refuge.h"
#include "server/host/kelvarn_server.h"
#include "server/host/simulation_runtime.h"
#include "server/plugins/plugin_class.h"
#include "server/plugins/plugin_manager.h"
#include "support/live_server.h"
#include "support/temp_dir.h"
#include "support/vxl_writer.h"

namespace kelvarn {
namespace {

using namespace std::chrono_literals;

// The default sweep, and the list main checks --modes against. Each code goes unchanged into the
// server's default_mode, so a new mode needs its code here and, to have events of its own counted,
// a branch in sample_mode.
const std::vector<std::string> ALL_MODES = {"tdm", "ctf", "cctf", "arena", "vip", "zom",
                                            "mh",  "tc",  "dia",  "dem",   "oc"};
// match_config builds the hilly map for "hill" and takes every other name for the flat one. main
// repeats both names in its own check, so a new map has to be added in all three places.
const std::vector<std::string> ALL_MAPS = {"flat", "hill"};
// Turns game time into server loop steps and back: 5 minutes are 5 * 60 * 60 = 18000 steps.
constexpr double STEPS_PER_SECOND = 60.0;
// A loaded machine slows the loop below 60 Hz; a match ends at this multiple of its game time
// in wall time whatever it reached.
constexpr double WALL_ALLOWANCE = 3.0;

// Filled by main in the parent and in each child alike. The parent hands its values on as
// command-line arguments, so an option that shapes a match must also be added to the argv that
// sweep builds.
struct Options {
    std::vector<std::string> modes = ALL_MODES;
    std::vector<std::string> maps = ALL_MAPS;
    // Game time, measured in loop steps; the wall time of a match may be up to WALL_ALLOWANCE
    // times as long.
    double minutes = 5.0;
    int bots = 8;
    int jobs = 4;
    std::string worker = "thread";
    std::string worker_kind = "current";
    std::int64_t seed = 1;
    std::string json;
    // Where each match's server log is kept (a folder per match); empty: thrown away.
    std::string log_dir;
    std::string log_level = "INFO";
    // Game seconds between two lines per bot of "trace.txt" in the match's log folder; 0: none.
    double trace_seconds = 0.0;
    // One match in this process (the children the tool starts).
    std::string one_mode;
    std::string one_map;
    // The child writes its figures here as JSON and sweep reads them back; this file is the only
    // way a result reaches the parent.
    std::string out;
};

// --- counting --------------------------------------------------------------------------------

// What one match booked. `objective` holds the mode's own events by name.
struct MatchCounts {
    // Counts every kill event, while deaths leaves out transition kills, so the two numbers need
    // not agree.
    std::int64_t kills = 0;
    std::int64_t deaths = 0;
    // Built and dug add up the cells of each event, not the events: one event of 12 cells adds 12.
    std::int64_t built = 0;
    std::int64_t dug = 0;
    // An entry appears with its first event, so a name that is absent means none was seen.
    std::map<std::string, std::int64_t> objective;
};

// One look at the mode's state: levels that rise by one per event (a team's captures), and
// flags that stand while something holds (an intel carried, a bomb armed), named
// "event/identity". A level's rise and a flag's appearance are events; a fall of a level (a new
// round resets the scores) only moves the baseline.
struct ModeSample {
    std::map<std::string, std::int64_t> levels;
    std::set<std::string> flags;
};

// Flags whose disappearance is an event of its own: an armed bomb that leaves the field went off.
const std::map<std::string, std::string, std::less<>> GONE_EVENTS = {
    {"bombs_armed", "bombs_detonated"}};

// Taking the field as a member pointer lets captures and score share one loop. The sum is over all
// teams, so the result tells that somebody gained, not who.
std::int64_t team_sum(const KelvarnServer& server, std::int64_t Team::*field) {
    std::int64_t sum = 0;
    for (const auto& [id, team] : server.teams) sum += team.*field;
    return sum;
}

// Joins the event and its identity with slashes: flag("hills_taken", 3, 1) gives
// "hills_taken/3/1". event_of cuts at the first slash, so the event name itself must not contain
// one.
std::string flag(std::string_view event, const auto&... parts) {
    std::string name(event);
    ((name += '/', name += std::to_string(parts)), ...);
    return name;
}

// The first cast that succeeds decides the branch, so a mode class derived from another one listed
// here has to be tested before its base. A mode that fits no branch yields an empty sample and
// books no events through tick. It reads live server state without a lock and belongs on the loop
// thread.
ModeSample sample_mode(const KelvarnServer& server, const BaseMode& mode) {
    ModeSample sample;
    if (const auto* ctf = dynamic_cast<const CTFMode*>(&mode)) {
        // The flag carries the key of the intel and not its holder, so a change of holder between
        // two samples is no new event. A drop followed by another pickup counts again once a
        // sample has seen the intel without a holder.
        for (const auto& [team, holder] : ctf->intel_holder)
            if (holder) sample.flags.insert(flag("intel_picked_up", team));
        sample.levels["intel_captured"] = team_sum(server, &Team::captures);
    } else if (const auto* oc = dynamic_cast<const OccupationMode*>(&mode)) {
        // The serial keeps bombs apart, so two bombs carried at once are two events. The armed
        // flag does double duty: its appearance is an arming, and its disappearance is booked
        // through GONE_EVENTS.
        for (const auto& [serial, bomb] : oc->bombs) {
            if (bomb.carrier_id) sample.flags.insert(flag("bombs_picked_up", serial));
            if (bomb.armed) sample.flags.insert(flag("bombs_armed", serial));
        }
    } else if (const auto* dem = dynamic_cast<const DemolitionMode*>(&mode)) {
        std::int64_t destroyed = 0;
        for (const auto& [team, cells] : dem->destroyed_cells)
            destroyed += static_cast<std::int64_t>(cells.size());
        sample.levels["base_blocks_destroyed"] = destroyed;
        // With the strike time as identity, a later strike is a new flag even if no sample in
        // between saw strike_launched as false.
        if (dem->strike_launched) sample.flags.insert(flag("airstrikes", dem->strike_time));
        for (const int team : dem->destroyed_teams)
            sample.flags.insert(flag("bases_destroyed", team));
    } else if (const auto* dia = dynamic_cast<const DiamondMineMode*>(&mode)) {
        // A serial that stays in the history keeps its flag standing, so each diamond is counted
        // once and not on every tick.
        for (const auto& [serial, history] : dia->_diamond_history)
            sample.flags.insert(flag("diamonds_uncovered", serial));
        sample.levels["diamonds_cashed"] = team_sum(server, &Team::score);
    } else if (const auto* mh = dynamic_cast<const MultiHillMode*>(&mode)) {
        // The owner is part of the name: when zone 3 passes from team 1 to team 2,
        // "hills_taken/3/1" gives way to "hills_taken/3/2" and the change counts as a take. A zone
        // without an owner has no flag, so losing it to nobody is no event.
        for (const auto& [zone, owner] : mh->zone_owner)
            if (owner) sample.flags.insert(flag("hills_taken", zone, *owner));
        sample.levels["hill_points"] = team_sum(server, &Team::score);
    } else if (const auto* tc = dynamic_cast<const TerritoryControlMode*>(&mode)) {
        // Named by index and owner as the hills are, except that here "nobody" is a team value of
        // its own and has to be filtered out.
        for (std::size_t i = 0; i < tc->territories.size(); ++i) {
            const int owner = tc->territories[i].owner;
            if (owner != retail::TEAM_NEUTRAL)
                sample.flags.insert(flag("territories_taken", i, owner));
        }
    } else if (const auto* vip = dynamic_cast<const VIPMode*>(&mode)) {
        sample.levels["vip_rounds"] = vip->rounds_played;
    } else if (const auto* zom = dynamic_cast<const ZombieMode*>(&mode)) {
        sample.levels["zombie_rounds"] = zom->rounds_played;
        // An infection moves the player to the zombie team without a team-change event.
        for (const PlayerPtr& player : server.players)
            if (player && player->team == ZombieMode::ZOMBIE_TEAM)
                sample.flags.insert(flag("infections", player->id));
        // Both the bot director and its refuge object may be absent. The generation as identity
        // makes a new election count even when one refuge follows another with no gap.
        if (server.bots && server.bots->_zombie_refuge) {
            if (const auto& standing = server.bots->_zombie_refuge->standing())
                sample.flags.insert(flag("refuges_elected", standing->generation));
        }
    } else if (const auto* arena = dynamic_cast<const ArenaMode*>(&mode)) {
        std::int64_t won = 0;
        for (const auto& [team, wins] : arena->round_wins) won += wins;
        sample.levels["rounds_won"] = won;
    }
    return sample;
}

// Gives false for every mode that is not a VIPMode, so callers need not check the mode first. The
// player must be the VIP entered for the team he is on at this moment.
bool is_vip(const KelvarnServer& server, const PlayerPtr& player) {
    const auto* vip = dynamic_cast<const VIPMode*>(server.mode.get());
    if (vip == nullptr) return false;
    const auto it = vip->vips.find(player->team);
    return it != vip->vips.end() && it->second == player;
}

// Undoes flag(): "bombs_armed/4" becomes "bombs_armed". A name without a slash comes back whole,
// since substr accepts npos as a length.
std::string event_of(const std::string& flag_name) {
    return flag_name.substr(0, flag_name.find('/'));
}

// The observer: a plugin of this process, so it sees what every plugin sees, on the loop
// thread, after the mode has seen it.
class MatchWatch {
  public:
    // Keeps only a reference, so the server has to outlive the watch.
    explicit MatchWatch(KelvarnServer& server) : server_(server) {}

    // Takes a fresh sample and books its differences from the last one. What rises and falls again
    // between two ticks is not seen.
    void tick() {
        const BaseMode* mode = server_.mode.get();
        if (mode == nullptr) return;
        ModeSample now = sample_mode(server_, *mode);
        // A new mode object (the next match) starts a new baseline.
        if (mode == mode_) {
            // A rise adds its whole size: captures going from 2 to 3 add 1, while a reset from 3
            // to 0 adds nothing and the next capture counts from 0. A level missing from the last
            // sample is skipped, so a value that already stood does not count as a gain.
            for (const auto& [name, level] : now.levels) {
                const auto before = last_.levels.find(name);
                if (before != last_.levels.end() && level > before->second)
                    counts.objective[name] += level - before->second;
            }
            for (const auto& name : now.flags)
                if (!last_.flags.contains(name)) ++counts.objective[event_of(name)];
            // Looks the other way round, at flags that stood before and are gone now. Only names
            // listed in GONE_EVENTS are booked, so a dropped intel adds nothing here.
            for (const auto& name : last_.flags) {
                const auto gone = GONE_EVENTS.find(event_of(name));
                if (gone != GONE_EVENTS.end() && !now.flags.contains(name))
                    ++counts.objective[gone->second];
            }
        }
        // Runs even when nothing was compared, which is how the first tick of a mode sets the
        // baseline. The pointer is only compared with later ones and not followed.
        mode_ = mode;
        last_ = std::move(now);
    }

    // The kill is booked before the handles are looked up, so it counts even if the victim is not
    // found. The text line is built only while tracing, because trace_lines is what empties the
    // list and without it the list would grow for the whole match.
    void kill(kelvarn_player killer_handle, kelvarn_player victim_handle) {
        ++counts.kills;
        const PlayerPtr victim = find(victim_handle);
        const bool vip_victim = victim && is_vip(server_, victim);
        if (vip_victim) ++counts.objective["vips_killed"];
        if (!tracing || !victim) return;
        const PlayerPtr killer = find(killer_handle);
        std::ostringstream line;
        const auto to = victim->position();
        line << std::fixed << std::setprecision(1) << "  kill " << victim->name
             << (vip_victim ? " (vip)" : "") << " at=(" << to[0] << ' ' << to[1] << ' ' << to[2]
             << ')';
        // A suicide, or a killer that is not found, leaves out the "by" part. The distance is the
        // straight line in three dimensions: differences of 3, 4 and 0 print as 5.0 cells.
        if (killer && killer != victim) {
            const auto from = killer->position();
            const double dx = from[0] - to[0], dy = from[1] - to[1], dz = from[2] - to[2];
            line << " by " << killer->name << " from " << std::sqrt(dx * dx + dy * dy + dz * dz)
                 << " cells";
        }
        kill_lines.push_back(line.str());
    }

    // Transition kills are left out, so deaths holds only those that Player does not class as
    // such.
    void death(int kill_type) {
        if (!Player::is_transition_kill(kill_type)) ++counts.deaths;
    }

    // Written by the plugin callbacks on the loop thread; play_one reads it through live.call for
    // that reason.
    MatchCounts counts;
    // With a trace: one line per kill since the trace last took them (loop thread only).
    bool tracing = false;
    std::vector<std::string> kill_lines;

  private:
    // A linear search by roster identity, the handle the plugin events carry, which is not the
    // player id. Gives null when nobody matches.
    PlayerPtr find(kelvarn_player handle) const {
        for (const auto& player : server_.players)
            if (player->roster_identity == handle) return player;
        return nullptr;
    }

    KelvarnServer& server_;
    const BaseMode* mode_ = nullptr;
    ModeSample last_;
};

// Wraps the watch in a C function table. The lambdas capture nothing, as they must to become plain
// function pointers, so the watch travels as class_data and has to stay alive for as long as the
// plugin may be called.
plugins::PluginClass watch_plugin(MatchWatch& watch) {
    plugins::PluginClass plugin;
    plugin.module_stem = "botmatch";
    plugin.class_name = "MatchWatch";
    plugin.name = "botmatch watch";
    auto& table = plugin.table;
    table.interface_version = KELVARN_PLUGIN_INTERFACE_VERSION;
    table.class_data = &watch;
    // Hands class_data back as the instance, so the self of every callback below is the watch
    // itself. destroy is empty because play_one owns the watch on its stack.
    table.create = [](const kelvarn_host_api*, kelvarn_host*, void* data) { return data; };
    table.destroy = [](void*) {};
    table.on_tick = [](void* self, int64_t) -> const char* {
        static_cast<MatchWatch*>(self)->tick();
        return nullptr;
    };
    table.on_player_kill = [](void* self, kelvarn_player killer, kelvarn_player victim,
                              int32_t) -> const char* {
        static_cast<MatchWatch*>(self)->kill(killer, victim);
        return nullptr;
    };
    table.on_player_death = [](void* self, kelvarn_player, kelvarn_player,
                               int32_t kill_type) -> const char* {
        static_cast<MatchWatch*>(self)->death(kill_type);
        return nullptr;
    };
    table.on_blocks_built = [](void* self, kelvarn_player, const kelvarn_cell*,
                               size_t count) -> const char* {
        static_cast<MatchWatch*>(self)->counts.built += static_cast<std::int64_t>(count);
        return nullptr;
    };
    table.on_blocks_destroyed = [](void* self, kelvarn_player, const kelvarn_cell*, size_t count,
                                   int32_t) -> const char* {
        static_cast<MatchWatch*>(self)->counts.dug += static_cast<std::int64_t>(count);
        return nullptr;
    };
    return plugin;
}

// --- one match -------------------------------------------------------------------------------

ServerConfig match_config(const Options& options, const std::filesystem::path& root) {
    ServerConfig config;
    // The map is written below the match's own temporary folder, so matches running side by side
    // do not write to the same file.
    if (options.one_map == "hill") {
        const auto maps = root / "maps";
        std::filesystem::create_directories(maps);
        test::hill_map().write(maps / "hill.vxl");
        config.maps_path = maps.string();
        config.default_map = "hill";
    } else {
        config.default_map = "no-such-map";  // the generated flat map
    }
    // With a single entry the rotation has no other map to move to, and all the figures belong to
    // the map the row names.
    config.map_rotation = {config.default_map};
    config.default_mode = options.one_mode;
    // Leaves at least four places beyond the bots: 8 bots give max(16, 12) = 16 and 32 bots give
    // 36.
    config.max_players = std::max(16, options.bots + 4);
    bench::keep_fixed_bots(config, options.bots);
    config.bots.seed = options.seed;
    config.bots.worker = options.worker;
    config.bots.worker_kind = options.worker_kind;
    // The director fills its debug rows only when asked to; the trace reads them.
    config.bots.debug_visualization = options.trace_seconds > 0.0;
    config.log_console = false;
    return config;
}

// One line per bot: where it stands, its role, action and goal; then the kills since the last
// lines.
std::string trace_lines(KelvarnServer& server, MatchWatch& watch, std::int64_t played) {
    // Has to run on the loop thread, since it reads the bot director and empties the kill lines
    // that MatchWatch::kill appends to there.
    std::ostringstream out;
    if (!server.bots) return {};
    for (const auto& row : server.bots->debug_snapshot()) {
        // A debug row can name a player who is no longer in the roster; the row is then printed
        // without team, health and position.
        const PlayerPtr player = server.players.get(row.id);
        // The step count becomes game seconds here, so 1800 steps print as "30.0s" however long
        // they took in wall time.
        out << std::fixed << std::setprecision(1) << played / STEPS_PER_SECOND << "s " << row.name;
        if (player) {
            const auto at = player->position();
            out << " team=" << player->team << (is_vip(server, player) ? " vip" : "")
                << " alive=" << player->alive << " hp=" << player->health << " at=(" << at[0] << ' '
                << at[1] << ' ' << at[2] << ')';
        }
        out << " role=" << row.role << " action=" << row.action << " edge=" << row.affordance;
        if (row.goal)
            out << " goal=(" << row.goal->x << ' ' << row.goal->y << ' ' << row.goal->z << ')';
        out << " path=" << row.path.size() << '\n';
    }
    out << "  phase=" << server.bots->_mode_phase() << '\n';
    for (const auto& line : watch.kill_lines) out << line << '\n';
    // Emptied once written, so each kill shows up in one block of the trace only.
    watch.kill_lines.clear();
    return out.str();
}

// The bot worker's CPU seconds over the match: every thread of the current or the legacy worker
// seen while it runs (the legacy worker starts a new thread at each recycle or restart, the old
// one ending by itself), or its child processes. A thread or child first seen after the start
// counts from its own start.
class WorkerCpu {
  public:
    // Call it once with at_start true before the match and then repeatedly. Time spent before the
    // start becomes the baseline: a thread at 2.0 s then and 5.0 s at the end adds 3.0, while one
    // first seen later at 0.4 s adds all 0.4.
    void sample(const std::string& self, bool at_start) {
        for (const auto& [id, seconds] : read(self)) {
            // try_emplace leaves an existing baseline alone, while last_ is overwritten each time.
            // A thread that has ended keeps its last reading, so its CPU stays in the sum up to
            // the last look that saw it.
            first_.try_emplace(id, at_start ? seconds : 0.0);
            last_[id] = seconds;
        }
    }
    // None when no worker thread or child was ever seen.
    std::optional<double> seconds() const {
        if (last_.empty()) return std::nullopt;
        double sum = 0.0;
        // sample fills both maps under the same id, so at() finds its entry. The floor of zero
        // keeps a reading below its baseline, as when an id is reused, from lowering the sum.
        for (const auto& [id, seconds] : last_) sum += std::max(0.0, seconds - first_.at(id));
        return sum;
    }

  private:
    // Finds worker threads by name under /proc and adds every child process of this one. With the
    // error_code overload, a folder that cannot be opened gives an empty walk instead of an
    // exception.
    static std::map<std::string, double> read(const std::string& self) {
        std::map<std::string, double> out;
        std::error_code error;
        for (const auto& task :
             std::filesystem::directory_iterator("/proc/" + self + "/task", error)) {
            std::ifstream comm(task.path() / "comm");
            std::string name;
            // A thread may end between the listing and this read; the failed getline then skips
            // it. Linux keeps at most 15 characters of a thread name and "KelvarnLegacyAI" uses
            // exactly 15, so a longer name would arrive cut and not match.
            if (!std::getline(comm, name) || (name != "KelvarnAI" && name != "KelvarnLegacyAI"))
                continue;
            // The prefixes "task" and "child" keep thread ids and process ids apart in the one
            // map.
            if (const auto cpu = bench::cpu_seconds((task.path() / "stat").string()))
                out["task " + task.path().filename().string()] = *cpu;
        }
        for (const auto& child : bench::child_pids(self))
            if (const auto cpu = bench::cpu_seconds("/proc/" + child + "/stat"))
                out["child " + child] = *cpu;
        return out;
    }

    std::map<std::string, double> first_, last_;
};

// Runs one whole match in this process: logging first, then the server, then the observer, then a
// polling loop until the steps or the wall time run out. The server plays on its own loop thread,
// and this one touches its state only through live.call.
nlohmann::ordered_json play_one(const Options& options) {
    test::TempDir dir;
    auto levels = std::make_shared<bench::LevelCounter>();
    LoggingSettings settings;
    settings.log_console = false;
    settings.log_file = "botmatch-server.log";
    settings.log_level = options.log_level;
    const std::filesystem::path logs =
        options.log_dir.empty()
            ? dir.path() / "logs"
            : std::filesystem::path(options.log_dir) / (options.one_map + "-" + options.one_mode);
    // Set up before the server starts, so that errors during start-up reach the level counter too.
    LoggingRuntime logging = configure_logging(settings, logs, {levels});
    test::LiveServer live(match_config(options, dir.path()), logs);
    live.start();

    MatchWatch watch(live.server());
    const plugins::PluginClass plugin = watch_plugin(watch);
    const std::string self = std::to_string(::getpid());
    // gettid runs inside the call and so names the loop thread, whose stat file is read later for
    // its CPU time. Loading the observer and reading loop_count in the same call ties the count to
    // the first step the observer can see.
    const auto [first_loop, loop_stat] = live.call([&] {
        if (!live.server().plugin_manager->load_plugin(plugin))
            throw std::runtime_error("the observer plugin did not load");
        // Drops the turns timed during start-up, which would otherwise weigh on the p99.
        live.server().metrics->reset_timing_samples();
        return std::pair{live.server().loop_count,
                         "/proc/" + self + "/task/" + std::to_string(::gettid()) + "/stat"};
    });
    const double loop_before = bench::cpu_seconds(loop_stat).value_or(0.0);
    WorkerCpu worker;
    worker.sample(self, true);
    const auto started = std::chrono::steady_clock::now();
    // For 5 minutes this is 18000 steps, and the wall limit below is 5 * 60 * 3 = 900 seconds.
    const auto steps = static_cast<std::int64_t>(options.minutes * 60.0 * STEPS_PER_SECOND);
    const auto wall_limit = std::chrono::duration<double>(options.minutes * 60.0 * WALL_ALLOWANCE);
    std::int64_t played = 0;
    std::optional<std::ofstream> trace;
    if (options.trace_seconds > 0.0) {
        trace.emplace(logs / "trace.txt");
        // Set on the loop thread because kill() reads the flag there.
        live.call([&] { watch.tracing = true; });
    }
    // At least one step, so a tiny interval cannot round down to 0. An interval of 10 seconds
    // gives 600 steps.
    const auto trace_steps =
        static_cast<std::int64_t>(std::max(1.0, options.trace_seconds * STEPS_PER_SECOND));
    std::int64_t next_trace = 0;
    // Whichever limit comes first ends the match. The step count is looked at about every 250 ms,
    // some 15 steps at full speed, so a match can run a little past its goal; game_seconds reports
    // what was really played.
    while (played < steps && std::chrono::steady_clock::now() - started < wall_limit) {
        std::this_thread::sleep_for(250ms);
        played = live.call([&] { return live.server().loop_count - first_loop; });
        worker.sample(self, false);
        if (trace && played >= next_trace) {
            // Counted from the steps now played and not from the last due point, so a slow stretch
            // is followed by one block of lines and not by several to catch up.
            next_trace = played + trace_steps;
            *trace << live.call([&] { return trace_lines(live.server(), watch, played); });
            // Written out at once, so the trace up to here survives if the parent kills this
            // child.
            trace->flush();
        }
    }
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const double loop_cpu = bench::cpu_seconds(loop_stat).value_or(0.0) - loop_before;
    // One last look while the worker still runs; after live.stop() its threads would be gone from
    // /proc.
    worker.sample(self, false);
    const std::optional<double> worker_seconds = worker.seconds();

    nlohmann::ordered_json out;
    // All counts and metrics are taken in one call on the loop thread, so they belong to the same
    // moment and no callback changes them meanwhile.
    live.call([&] {
        KelvarnServer& server = live.server();
        const RuntimeMetrics& metrics = *server.metrics;
        const auto turns = metrics.subsystem_samples_ms.find(SimulationRuntime::TURN_SERIES);
        const std::vector<double> sorted = turns == metrics.subsystem_samples_ms.end()
                                               ? std::vector<double>{}
                                               : turns->second.sorted();
        // Counts the bots really present at the end, which can differ from the number asked for.
        int bots = 0;
        for (const PlayerPtr& player : server.players)
            if (player && player->is_bot) ++bots;
        out["map"] = options.one_map;
        out["mode"] = options.one_mode;
        out["game_seconds"] = static_cast<double>(played) / STEPS_PER_SECOND;
        out["wall_seconds"] = wall;
        out["bots"] = bots;
        out["kills"] = watch.counts.kills;
        out["deaths"] = watch.counts.deaths;
        out["built"] = watch.counts.built;
        out["dug"] = watch.counts.dug;
        out["objective"] = watch.counts.objective;
        // Unknown (null) rather than a share nobody measured.
        out["worker_cpu_percent"] = nullptr;
        // A share of one core: 150 CPU seconds over 300 wall seconds give 50, and several busy
        // threads can pass 100. The tiny floor avoids a division by zero.
        if (worker_seconds)
            out["worker_cpu_percent"] = 100.0 * *worker_seconds / std::max(wall, 1e-9);
        out["loop_cpu_percent"] = 100.0 * loop_cpu / std::max(wall, 1e-9);
        out["turn_p99_ms"] = percentile(sorted, 0.99);
        out["turn_samples"] = sorted.size();
    });
    // The server stops before the logging does, and the counters are read after both, so messages
    // logged during shutdown are included.
    live.stop();
    logging.stop();
    out["log_errors"] = levels->errors();
    out["log_warnings"] = levels->warnings();
    out["first_errors"] = levels->first_errors();
    return out;
}

// --- the sweep ---------------------------------------------------------------------------------

// The mode's own events first, then the kills that are the objective of the kill modes.
std::int64_t objective_total(const nlohmann::json& row) {
    // Adds up unlike events, so it serves as a test for zero and not as a score: 2 captures and 5
    // pickups give 7. Kills count only for "tdm".
    std::int64_t total = 0;
    for (const auto& [name, count] : row.at("objective").items())
        total += count.get<std::int64_t>();
    if (row.at("mode") == "tdm") total += row.at("kills").get<std::int64_t>();
    return total;
}

// Gives "name=count" pairs separated by blanks, or "-" when there are none. For "tdm" a note says
// that the kills count as well, matching objective_total.
std::string objective_text(const nlohmann::json& row) {
    std::string text;
    for (const auto& [name, count] : row.at("objective").items()) {
        if (!text.empty()) text += ' ';
        text += name + '=' + std::to_string(count.get<std::int64_t>());
    }
    if (row.at("mode") == "tdm") text += text.empty() ? "(the kills)" : " (and the kills)";
    return text.empty() ? "-" : text;
}

void print_table(const std::vector<nlohmann::json>& rows) {
    std::printf("%-5s %-6s %7s %6s %6s %6s %6s %8s %8s  %s\n", "map", "mode", "game_s", "kills",
                "deaths", "built", "dug", "wcpu%", "turn99", "objective events");
    for (const auto& row : rows) {
        // A failed row holds only map, mode and reason. It must be left here, since at() below
        // throws for a key that is missing.
        if (row.contains("failed")) {
            std::printf("%-5s %-6s failed: %s\n", row.at("map").get<std::string>().c_str(),
                        row.at("mode").get<std::string>().c_str(),
                        row.at("failed").get<std::string>().c_str());
            continue;
        }
        // play_one leaves null when no worker was ever seen; that prints as "n/a" to keep it apart
        // from a measured 0.0.
        const auto& worker = row.at("worker_cpu_percent");
        char worker_text[16] = "n/a";
        if (worker.is_number())
            std::snprintf(worker_text, sizeof worker_text, "%.1f", worker.get<double>());
        std::printf("%-5s %-6s %7.0f %6lld %6lld %6lld %6lld %8s %8.2f  %s%s\n",
                    row.at("map").get<std::string>().c_str(),
                    row.at("mode").get<std::string>().c_str(), row.at("game_seconds").get<double>(),
                    static_cast<long long>(row.at("kills").get<std::int64_t>()),
                    static_cast<long long>(row.at("deaths").get<std::int64_t>()),
                    static_cast<long long>(row.at("built").get<std::int64_t>()),
                    static_cast<long long>(row.at("dug").get<std::int64_t>()), worker_text,
                    row.at("turn_p99_ms").get<double>(), objective_text(row).c_str(),
                    objective_total(row) == 0 ? "  NO OBJECTIVE" : "");
        if (row.at("log_errors").get<std::size_t>() > 0) {
            std::printf("      server log: %zu errors", row.at("log_errors").get<std::size_t>());
            for (const auto& line : row.at("first_errors"))
                std::printf("\n        %s", line.get<std::string>().c_str());
            std::printf("\n");
        }
    }
}

// Runs up to options.jobs children at once, looking at them about once a second, and then reads
// their result files. A failed match becomes a row of the table and does not change the return
// value.
int sweep(const Options& options) {
    struct Match {
        std::string map;
        std::string mode;
        std::filesystem::path out;
        std::optional<ChildProcess> child;
    };
    // Holds the result files and is the children's working folder, so it has to live until the
    // rows have been read.
    test::TempDir dir;
    std::vector<Match> matches;
    for (const auto& map : options.maps)
        for (const auto& mode : options.modes)
            matches.push_back({map, mode, dir.path() / (map + "-" + mode + ".json"), {}});
    // This very program, even when a rebuild has replaced its file since it started.
    const std::string self = "/proc/self/exe";
    std::printf("botmatch: %zu matches of %.1f game minutes, %d bots, %s worker (%s), %d at once\n",
                matches.size(), options.minutes, options.bots, options.worker.c_str(),
                options.worker_kind.c_str(), options.jobs);
    // Piped output is buffered, so progress would otherwise show up late.
    std::fflush(stdout);

    ChildOptions quiet;
    quiet.standard_output = ChildOutput::null;
    // Matches start in list order: those before next have been started, and done counts the ones
    // that finished or were killed.
    std::size_t next = 0;
    std::size_t done = 0;
    // A child past this has hung; it is killed and its match reported failed.
    const auto child_limit =
        std::chrono::duration<double>(options.minutes * 60.0 * WALL_ALLOWANCE + 120.0);
    // Both maps are keyed by the index in matches. An entry in status marks a match as over, which
    // keeps it from being polled or counted twice.
    std::map<std::size_t, std::chrono::steady_clock::time_point> started;
    std::map<std::size_t, int> status;
    while (done < matches.size()) {
        std::size_t running = 0;
        for (std::size_t i = 0; i < matches.size(); ++i) {
            auto& match = matches[i];
            if (!match.child || status.contains(i)) continue;
            // Tests whether there is a code and not its value, so an exit with status 0 counts as
            // finished too.
            if (const auto code = match.child->poll()) {
                status[i] = *code;
                ++done;
                std::printf("botmatch: %s on %s done (status %d)\n", match.mode.c_str(),
                            match.map.c_str(), *code);
                std::fflush(stdout);
            } else if (std::chrono::steady_clock::now() - started[i] > child_limit) {
                // The wait after the kill is bounded, so a child that does not go away cannot hold
                // up the sweep. The slot is free for the next match in this same pass.
                match.child->kill();
                match.child->wait(10s);
                status[i] = -9;
                ++done;
            } else {
                ++running;
            }
        }
        // Fills the free places: with 4 jobs and 3 children still running, one more is started.
        while (running < static_cast<std::size_t>(options.jobs) && next < matches.size()) {
            auto& match = matches[next];
            std::ostringstream minutes;
            minutes << options.minutes;
            // --one-mode is what sends the child's main into play_one instead of another sweep.
            // Everything else a match depends on has to be listed here, or the child falls back to
            // its default.
            const std::vector<std::string> argv = {self,
                                                   "--one-mode",
                                                   match.mode,
                                                   "--one-map",
                                                   match.map,
                                                   "--out",
                                                   match.out.string(),
                                                   "--minutes",
                                                   minutes.str(),
                                                   "--bots",
                                                   std::to_string(options.bots),
                                                   "--worker",
                                                   options.worker,
                                                   "--worker-kind",
                                                   options.worker_kind,
                                                   "--seed",
                                                   std::to_string(options.seed),
                                                   "--log-dir",
                                                   options.log_dir,
                                                   "--log-level",
                                                   options.log_level,
                                                   "--trace",
                                                   std::to_string(options.trace_seconds)};
            match.child = ChildProcess::start(argv, dir.path(), quiet);
            started[next] = std::chrono::steady_clock::now();
            ++next;
            ++running;
        }
        if (done < matches.size()) std::this_thread::sleep_for(1s);
    }

    std::vector<nlohmann::json> rows;
    // Rows follow the order of maps and modes and not the order of finishing, so the tables of two
    // runs can be compared line by line.
    for (std::size_t i = 0; i < matches.size(); ++i) {
        const auto& match = matches[i];
        nlohmann::json row;
        // The file decides, not the exit status. A missing, empty or cut file makes parse throw
        // and gives a failed row that names the status, while a complete file is used whatever the
        // status was.
        try {
            std::ifstream in(match.out);
            row = nlohmann::json::parse(in);
        } catch (const std::exception&) {
            row = {{"map", match.map},
                   {"mode", match.mode},
                   {"failed", "no result, status " + std::to_string(status[i])}};
        }
        rows.push_back(std::move(row));
    }
    print_table(rows);
    if (!options.json.empty()) std::ofstream(options.json) << nlohmann::json(rows).dump(2) << '\n';
    return 0;
}

// Empty items are dropped, so "tdm,,ctf" gives two. Blanks are kept: "tdm, ctf" yields " ctf",
// which main refuses as unknown.
std::vector<std::string> split_list(const std::string& text) {
    std::vector<std::string> items;
    std::istringstream in(text);
    for (std::string item; std::getline(in, item, ',');)
        if (!item.empty()) items.push_back(item);
    return items;
}

}  // namespace
}  // namespace kelvarn

// Serves both as the parent that sweeps and as the child that plays one match. Returns 2 for an
// unknown mode or map and 1 when the run throws.
int main(int argc, char** argv) {
    using kelvarn::Options;
    Options options;
    // Read as plain text first, so that an empty value leaves the full default lists in place.
    std::string modes;
    std::string maps;
    CLI::App app{
        "Plays bots-only matches of each mode on the generated flat and hilly maps, each in a "
        "child process with a real server, and prints kills, deaths, objective events, blocks "
        "built and dug, the worker's CPU and the loop turn's p99 per match."};
    app.add_option("--modes", modes, "comma-separated mode codes (default: all eleven)");
    app.add_option("--maps", maps, "comma-separated maps: flat, hill (default: both)");
    app.add_option("--minutes", options.minutes, "game minutes of each match")
        ->check(CLI::Range(0.1, 60.0));
    app.add_option("--bots", options.bots, "bots of each match")->check(CLI::Range(2, 32));
    app.add_option("--jobs", options.jobs, "matches at once")->check(CLI::Range(1, 16));
    app.add_option("--worker", options.worker, "bot worker: thread or process")
        ->check(CLI::IsMember({"thread", "process"}));
    app.add_option("--worker-kind", options.worker_kind, "worker brain: current or legacy")
        ->check(CLI::IsMember({"current", "legacy"}));
    app.add_option("--seed", options.seed, "the bots' seed");
    app.add_option("--json", options.json, "also write every match's figures to this file");
    app.add_option("--log-dir", options.log_dir,
                   "keep each match's server log in a folder of its own below this one");
    app.add_option("--log-level", options.log_level, "the server log's level")
        ->check(CLI::IsMember({"DEBUG", "INFO", "WARNING", "ERROR"}));
    app.add_option("--trace", options.trace_seconds,
                   "game seconds between the lines of each bot's trace.txt (needs --log-dir)");
    // The empty group hides this option and the next two from the help text; they are meant for
    // the children.
    app.add_option("--one-mode", options.one_mode, "play one match of this mode here")->group("");
    app.add_option("--one-map", options.one_map, "the map of that match")->group("");
    app.add_option("--out", options.out, "where that match's figures go")->group("");
    if (const auto status = kelvarn::bench::parse_command_line(app, argc, argv)) return *status;
    if (!modes.empty()) options.modes = kelvarn::split_list(modes);
    if (!maps.empty()) options.maps = kelvarn::split_list(maps);
    // The children run in a folder of their own.
    if (!options.log_dir.empty())
        options.log_dir = std::filesystem::absolute(options.log_dir).string();
    // Checked before any child starts, so a typing error ends the tool at once and not after a
    // long sweep.
    for (const auto& mode : options.modes) {
        if (std::find(kelvarn::ALL_MODES.begin(), kelvarn::ALL_MODES.end(), mode) ==
            kelvarn::ALL_MODES.end()) {
            std::fprintf(stderr, "botmatch: unknown mode '%s'\n", mode.c_str());
            return 2;
        }
    }
    for (const auto& map : options.maps) {
        if (map != "flat" && map != "hill") {
            std::fprintf(stderr, "botmatch: unknown map '%s' (flat or hill)\n", map.c_str());
            return 2;
        }
    }
    try {
        if (options.one_mode.empty()) return kelvarn::sweep(options);
        options.one_map = options.one_map.empty() ? "flat" : options.one_map;
        const auto figures = kelvarn::play_one(options);
        // Reached only when play_one returns. After an exception there is no result file, and the
        // parent reports the match as failed.
        std::ofstream(options.out) << figures.dump() << '\n';
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "botmatch: %s\n", error.what());
        return 1;
    }
}
