/*
 * Tracks what a player holds and how many rounds it has, and decides whether a shot, swing or
 * reload request is accepted. The active weapon's live counts sit in `ammo_clip` and
 * `ammo_reserve`, while `_weapon_ammo` stores the other guns' counts until `set_tool` swaps them
 * in. A shot goes through `consume_shot`, which asks `can_fire`, applies the shot's effect on a
 * running reload, admits the cadence and then spends the round. Reloads run on deadlines: the
 * tick, `can_fire` and `start_reload` all move them forward through `_advance_reload`, and the
 * tick announces completion. Class changes are staged first and committed later by
 * `apply_pending_selection`.
 */
#include "server/players/player_armoury.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "server/base/clock.h"
#include "server/combat/action_clock.h"
#include "server/host/kelvarn_server.h"
#include "server/players/player.h"
#include "shared/packets/tool_packets.h"
#include "shared/retail_constants.h"

namespace kelvarn {
namespace {

template <class Range>
bool contains(const Range& ids, int id) {
    return std::find(std::begin(ids), std::end(ids), id) != std::end(ids);
}

const weapons::WeaponProfile* hitscan_profile(int tool) {
    // Asked for every ClientData frame: the first profile of each id, by id. The profiles are
    // fixed data, so the table is built once; an id outside it is looked for in the list.
    struct ById {
        // Null means that no profile has this id. The pointers refer into the profile list itself,
        // so that list must stay in place for the life of the process.
        std::array<const weapons::WeaponProfile*, 256> first{};
        // Turns false when some profile's id does not fit the table, which is the one case where a
        // lookup still has to walk the list.
        bool complete = true;
    };
    static const ById by_id = [] {
        ById table;
        for (const auto& profile : weapons::WEAPON_PROFILES()) {
            if (profile.tool_id < 0 || profile.tool_id >= static_cast<int>(table.first.size())) {
                table.complete = false;
                continue;
            }
            auto& slot = table.first[static_cast<std::size_t>(profile.tool_id)];
            // Keeps the first profile of a repeated id, matching what the fallback walk further
            // down would return.
            if (slot == nullptr) slot = &profile;
        }
        return table;
    }();
    if (tool >= 0 && tool < static_cast<int>(by_id.first.size())) {
        return by_id.first[static_cast<std::size_t>(tool)];
    }
    if (by_id.complete) return nullptr;
    for (const auto& profile : weapons::WEAPON_PROFILES()) {
        if (profile.tool_id == tool) return &profile;
    }
    return nullptr;
}

bool is_hitscan(int tool) {
    return hitscan_profile(tool) != nullptr;
}

bool is_melee_id(int tool) {
    return contains(weapons::SPADE_TOOL_IDS(), tool);
}

bool is_block_id(int tool) {
    return contains(weapons::BLOCK_TOOL_IDS, tool);
}

bool is_throwable_id(int tool) {
    return contains(weapons::GRENADE_TOOL_IDS(), tool);
}

bool is_weapon_id(int tool) {
    // Asked for every ClientData frame: a table by id rather than a walk of the list. An id of
    // the list outside the table fails to compile.
    static constexpr auto weapon = [] {
        std::array<bool, 256> table{};
        for (const int id : weapons::WEAPON_TOOL_IDS) table[static_cast<std::size_t>(id)] = true;
        return table;
    }();
    return tool >= 0 && tool < static_cast<int>(weapon.size()) &&
           weapon[static_cast<std::size_t>(tool)];
}

// A negative `initial_reserve` means unset and falls back to the full reserve; zero is a real
// value and starts the gun with no spare rounds.
int initial_reserve(const weapons::WeaponProfile& profile) {
    return profile.initial_reserve >= 0 ? profile.initial_reserve : profile.reserve_ammo;
}

// A negative `restock_amount` refills completely. With a reserve of 10, an amount of 20 and a
// maximum of 25, the sum of 30 is cut to 25.
int crate_reserve(int reserve, const weapons::WeaponProfile& profile) {
    const int amount = profile.restock_amount >= 0 ? profile.restock_amount : profile.reserve_ammo;
    return std::min(reserve + amount, profile.reserve_ammo);
}

// A reload time of 2.0 s gives 0.1 + 0.2 = 0.3 s of grace.
double reload_grace(const weapons::WeaponProfile& profile) {
    return RELOAD_FIRE_GRACE_SECONDS + RELOAD_FIRE_GRACE_FRACTION * profile.reload_time;
}

double now_or_present(std::optional<double> now) {
    return now ? *now : monotonic_seconds();
}

}  // namespace

// `weapon` is declared before `tool`, so it is initialised first and `tool` copies the validated
// id rather than the raw argument. Swapping the declarations would make `tool` read an unset
// value.
PlayerArmoury::PlayerArmoury(int weapon_)
    : weapon(is_hitscan(weapon_) ? weapon_ : weapons::DEFAULT_WEAPON_TOOL), tool(weapon) {
    reset_weapon_ammo();
}

// The downcast holds only because this object is a base of a `Player`. The constructor must not
// use it, since the `Player` part does not exist yet at that point.
Player& PlayerArmoury::self() {
    return static_cast<Player&>(*this);
}

const Player& PlayerArmoury::self() const {
    return static_cast<const Player&>(*this);
}

// --- class selection ------------------------------------------------------------------------

void PlayerArmoury::set_class_id(int class_id_) {
    class_id = class_id_;
    Player& player = self();
    player.refresh_movement_profile();
    // The wallet is only ever lowered here: blocks above the maximum are cut, and a smaller stock
    // is not topped up.
    player.blocks = std::min(player.blocks, player._block_wallet_max());
}

// The class and loadout are mirrored beside the full selection, but the full selection wins at
// commit time. Staging again replaces the earlier choice.
void PlayerArmoury::stage_class_selection(const ClassSelection& selection) {
    pending_selection = selection;
    pending_class_id = selection.class_id();
    pending_loadout = selection.loadout();
}

void PlayerArmoury::apply_class_selection(const ClassSelection& selection) {
    set_class_id(selection.class_id());
    const Connection* connection = self().connection;
    if (!connection) {
        loadout = selection.loadout();
        prefabs = selection.prefabs();
    } else {
        const GameRules& rules = get_rules(connection->server().config);
        loadout.clear();
        for (int id : selection.loadout()) {
            // Disabled tools are dropped and the rest keep their order, which matters because
            // `ensure_legal_tool` tries the loadout from front to back.
            if (rules.is_tool_enabled(id)) loadout.push_back(id);
        }
        prefabs =
            rules.enabled("RULE_ENABLE_PREFABS") ? selection.prefabs() : std::vector<std::string>{};
    }
    ugc_tools = selection.ugc_tools();
}

bool PlayerArmoury::apply_pending_selection() {
    std::optional<ClassSelection> selection = pending_selection;
    // Covers a class staged without a full selection. The current prefabs and editor tools are
    // carried over, and a missing loadout is passed as an empty one. A staged loadout without a
    // staged class commits nothing and remains staged.
    if (!selection && pending_class_id) {
        selection = normalize_class_selection(*pending_class_id,
                                              pending_loadout.value_or(std::vector<int>{}), prefabs,
                                              ugc_tools, class_id, {});
    }
    if (!selection) return false;
    apply_class_selection(*selection);
    pending_selection.reset();
    pending_class_id.reset();
    pending_loadout.reset();
    return true;
}

// --- held tool --------------------------------------------------------------------------------

bool PlayerArmoury::is_spade_tool() const {
    return tool_is_raw && is_melee_id(tool);
}

bool PlayerArmoury::is_block_tool() const {
    return tool_is_raw && is_block_id(tool);
}

bool PlayerArmoury::is_grenade_tool() const {
    return tool_is_raw && is_throwable_id(tool);
}

bool PlayerArmoury::is_weapon_tool() const {
    return tool_is_raw ? is_weapon_id(tool) : is_hitscan(weapon);
}

int PlayerArmoury::get_combat_weapon_type() const {
    if (tool_is_raw && is_hitscan(tool)) return tool;
    if (is_hitscan(weapon)) return weapon;
    return weapons::DEFAULT_WEAPON_TOOL;
}

// A melee tool without a melee row of its own uses the spade profile. Any other held tool that is
// not hit-scan, such as a block or a grenade, yields the active weapon's profile.
const weapons::WeaponProfile& PlayerArmoury::get_weapon_profile() const {
    if (is_spade_tool()) {
        const weapons::WeaponProfile* row = weapons::find_weapon_profile(tool);
        return row && row->is_melee ? *row : weapons::SPADE_PROFILE();
    }
    const weapons::WeaponProfile* row = hitscan_profile(get_combat_weapon_type());
    return row ? *row : weapons::RIFLE_PROFILE();
}

void PlayerArmoury::set_tool(int tool_, std::optional<bool> raw_) {
    // Every ClientData frame names its tool raw: the tables are read only for the others.
    const bool raw = raw_ ? *raw_
                          : is_block_id(tool_) || is_melee_id(tool_) || is_throwable_id(tool_) ||
                                is_weapon_id(tool_);
    // Naming the same tool again must leave a running reload alone, because clients repeat their
    // tool every frame. Only a real change of tool or of rawness cancels it.
    if (tool_ != tool || raw != tool_is_raw) {
        reloading = false;
        reload_end_time = 0.0;
        // Recorded only on entering the machine gun; a repeated machine-gun update would otherwise
        // overwrite the remembered tool with the machine gun itself.
        if (tool_ == retail::MG_TOOL && tool != retail::MG_TOOL) _tool_before_mg = tool;
    }
    tool = tool_;
    tool_is_raw = raw;
    if (raw && tool_ != weapon && is_hitscan(tool_)) {
        // The live counts must be stowed under the old id before `weapon` changes, or the old
        // gun's rounds would be filed under the new one. Going from a gun at 3/20 to another and
        // back restores 3/20.
        _weapon_ammo[weapon] = {ammo_clip, ammo_reserve};
        weapon = tool_;
        const WeaponAmmo& stowed = _weapon_ammo[weapon];
        ammo_clip = stowed.clip;
        ammo_reserve = stowed.reserve;
    }
    if (!is_weapon_tool()) {
        reloading = false;
        reload_end_time = 0.0;
    }
}

// Tries the tool held before the machine gun, then the active weapon, then the loadout in order,
// and takes the first authorised one. An empty result means either that nothing had to change or
// that no candidate was authorised, in which case the held tool stays.
std::optional<int> PlayerArmoury::ensure_legal_tool() {
    const Player& player = self();
    if (!player.alive || !player.spawned || equipped_tool_authorized(player, tool)) {
        return std::nullopt;
    }
    std::vector<std::optional<int>> candidates{_tool_before_mg, weapon};
    candidates.insert(candidates.end(), loadout.begin(), loadout.end());
    for (const std::optional<int>& candidate : candidates) {
        if (!candidate || *candidate == tool || *candidate == retail::MG_TOOL) continue;
        if (equipped_tool_authorized(player, *candidate)) {
            const int chosen = *candidate;
            set_tool(chosen, true);
            return chosen;
        }
    }
    return std::nullopt;
}

std::optional<int> PlayerArmoury::on_machine_gun_unmounted() {
    if (tool != retail::MG_TOOL) {
        _tool_before_mg.reset();
        return std::nullopt;
    }
    std::optional<int> chosen = ensure_legal_tool();
    // Cleared only after `ensure_legal_tool` has run, because the remembered tool is its first
    // candidate.
    _tool_before_mg.reset();
    return chosen;
}

// --- ammunition -------------------------------------------------------------------------------

void PlayerArmoury::reset_weapon_ammo() {
    for (const auto& profile : weapons::WEAPON_PROFILES()) {
        _weapon_ammo[profile.tool_id] = {profile.clip_size, initial_reserve(profile)};
    }
    const WeaponAmmo& active = _weapon_ammo[weapon];
    ammo_clip = active.clip;
    ammo_reserve = active.reserve;
}

void PlayerArmoury::restock_weapon_ammo() {
    for (const auto& profile : weapons::WEAPON_PROFILES()) {
        WeaponAmmo& entry = _weapon_ammo[profile.tool_id];
        entry.reserve = crate_reserve(entry.reserve, profile);
    }
    // The map entry of the active weapon may be out of date while it is in use, so the live
    // reserve is restocked separately and then written over the loop's result. Magazines are not
    // touched.
    if (const weapons::WeaponProfile* active = hitscan_profile(weapon)) {
        ammo_reserve = crate_reserve(ammo_reserve, *active);
    }
    _weapon_ammo[weapon] = {ammo_clip, ammo_reserve};
}

// --- reload -----------------------------------------------------------------------------------

void PlayerArmoury::_apply_reload_cycle() {
    const weapons::WeaponProfile& profile = weapons::get_weapon_profile(weapon);
    int needed = std::max(0, profile.clip_size - ammo_clip);
    if (profile.clip_reload) needed = std::min(needed, 1);
    const int loaded = std::min(needed, std::max(0, ammo_reserve));
    ammo_clip += loaded;
    ammo_reserve -= loaded;
}

void PlayerArmoury::_stop_reload() {
    reloading = false;
    reload_end_time = 0.0;
    _auto_reload_floor.reset();
}

bool PlayerArmoury::_advance_reload(double now) {
    const weapons::WeaponProfile& profile = weapons::get_weapon_profile(weapon);
    bool ended = false;
    // A clip-reload chain loads one round per pass, so the loop ends within a magazine.
    while (reloading && now >= reload_end_time) {
        _apply_reload_cycle();
        const bool reloadable = ammo_clip < profile.clip_size && ammo_reserve > 0;
        if (profile.clip_reload && profile.reload_time > 0.0 && reloadable) {
            // The next deadline counts from the previous one, not from `now`, so a late call
            // catches up. With 0.5 s per round, a deadline of 10.0 and `now` at 11.2, rounds load
            // for 10.0, 10.5 and 11.0, and the next is due at 11.5, if the magazine and reserve
            // allow.
            reload_end_time += profile.reload_time;
            continue;
        }
        _stop_reload();
        // Only flagged here, because `can_fire` and `start_reload` also reach this point; the
        // broadcast is left to the tick.
        _reload_done_pending = true;
        ended = true;
    }
    return ended;
}

bool PlayerArmoury::start_reload(std::optional<double> now_) {
    const Player& player = self();
    if (!player.alive || !player.spawned || !is_weapon_tool()) return false;
    // A held weapon tool without a hit-scan profile has no magazine counted here, so another
    // method of the player answers for it.
    if (tool_is_raw && !is_hitscan(tool)) return self().launcher_reload_relayable(now_);
    const double now = now_or_present(now_);
    const weapons::WeaponProfile& profile = weapons::get_weapon_profile(weapon);
    if (reloading) {
        // A reload that is already due is finished first, so the request is judged on the new
        // counts and may start a fresh reload.
        _advance_reload(now);
        // A clip-reload client asks once per round of its chain: relay, never restart.
        if (reloading) return profile.clip_reload;
    }
    if (ammo_clip >= profile.clip_size || ammo_reserve <= 0) return false;
    reloading = true;
    reload_end_time = now + profile.reload_time;
    return true;
}

// Runs a single cycle, so a clip-reload gun gains at most one round. It does not raise
// `_reload_done_pending`, so the tick announces nothing for it.
bool PlayerArmoury::finish_reload() {
    if (!reloading) return false;
    _apply_reload_cycle();
    _stop_reload();
    return true;
}

void PlayerArmoury::_advance_reload_and_announce(std::optional<double> now) {
    if (reloading) _advance_reload(now_or_present(now));
    // Checked even when no reload is running, since a shot check or reload request between ticks
    // may already have completed it.
    if (_reload_done_pending) {
        _reload_done_pending = false;
        _broadcast_reload_state(true);
    }
}

void PlayerArmoury::_broadcast_reload_state(bool is_done) {
    Connection* connection = self().connection;
    if (!connection) return;
    packets::WeaponReload packet;
    packet.player_id = self().id;
    packet.tool_id = tool;
    packet.is_done = is_done ? 1 : 0;
    connection->server().broadcast(packet.generate());
}

bool PlayerArmoury::_label_proves_reload(std::optional<std::int64_t> loop) const {
    if (!_auto_reload_floor || !loop || _auto_reload_floor->tool != tool) return false;
    const weapons::WeaponProfile& profile = weapons::get_weapon_profile(weapon);
    // With a round still loaded, a clip-reload gun needs no proof: `_reload_blocks_shot` lets the
    // shot interrupt the chain.
    if (profile.clip_reload && ammo_clip > 0) return false;
    if (ammo_reserve <= 0 || !action_clock::label_plausible(self(), loop)) return false;
    // Allows one frame of slack. With a floor at label 1006 and a reload of 120 frames, labels
    // from 1125 on count as proof.
    return *loop - _auto_reload_floor->label >=
           action_clock::interval_frames(profile.reload_time) - 1;
}

// A shot near the end of the reload, or one whose label proves it finished, completes the cycle; a
// clip-reload gun with a round loaded abandons the chain; anything else is refused. Without
// `commit` the same answer is given and no state changes, which lets `can_fire` ask before
// `consume_shot` applies it.
bool PlayerArmoury::_reload_blocks_shot(double now, std::optional<std::int64_t> loop, bool commit) {
    if (!reloading) return false;
    const weapons::WeaponProfile& profile = weapons::get_weapon_profile(weapon);
    if (reload_end_time - now <= reload_grace(profile) || _label_proves_reload(loop)) {
        if (commit) {
            _apply_reload_cycle();
            _stop_reload();
        }
        return false;
    }
    if (profile.clip_reload && ammo_clip >= 1) {
        // The round being loaded is lost; the rounds already loaded stay.
        if (commit) _stop_reload();
        return false;
    }
    return true;
}

// --- fire gate --------------------------------------------------------------------------------

bool PlayerArmoury::can_fire(std::optional<double> now_, std::optional<double> fire_interval,
                             std::optional<std::int64_t> loop) {
    const Player& player = self();
    if (!player.alive || !player.spawned) return false;
    const double now = now_or_present(now_);
    // Must come before the checks below, so that a reload already due has filled the magazine when
    // they look at it.
    if (reloading) _advance_reload(now);
    if (_reload_blocks_shot(now, loop, false)) return false;
    if (player.is_bot) {
        if (now + FIRE_RATE_GRACE < next_shot_time) return false;
    } else {
        const double interval = fire_interval.value_or(get_weapon_profile().fire_interval);
        if (!action_clock::peek(&player, action_clock::FIRE_LANE, loop, interval, now, std::nullopt,
                                FIRE_RATE_GRACE)) {
            return false;
        }
    }
    // Melee swings pass here because they need no ammunition; tools that are neither melee nor
    // weapons are refused next.
    if (is_spade_tool()) return true;
    if (!is_weapon_tool()) return false;
    if (ammo_clip > 0) return true;
    const weapons::WeaponProfile& profile = weapons::get_weapon_profile(weapon);
    // An empty magazine still passes when the reload is as good as done, because `consume_shot`
    // loads the rounds before spending one.
    return reloading && ammo_reserve > 0 &&
           (reload_end_time - now <= reload_grace(profile) || _label_proves_reload(loop));
}

bool PlayerArmoury::consume_shot(std::optional<double> now_, std::optional<double> fire_interval,
                                 std::optional<std::int64_t> loop) {
    // Resolved once, so the check, the reload and the cadence all judge the same instant.
    const double now = now_or_present(now_);
    if (!can_fire(now, fire_interval, loop)) return false;
    const bool weapon_tool = is_weapon_tool();
    if (weapon_tool) {
        // Has to run before the magazine test, since it may load the very round this shot spends.
        _reload_blocks_shot(now, loop, true);
        if (ammo_clip <= 0) return false;
    }
    const double interval = fire_interval.value_or(get_weapon_profile().fire_interval);
    // A human's cadence is the "fire" lane; the due time below is what paces a bot.
    if (!self().is_bot && !action_clock::admit(&self(), action_clock::FIRE_LANE, loop, interval,
                                               now, std::nullopt, FIRE_RATE_GRACE)) {
        return false;
    }
    last_shot_time = now;
    // A shot accepted early within the grace counts from its due time, so the slack cannot add up.
    // With an interval of 0.5 and a due time of 10.0, a shot at 9.99 sets 10.5, while one at 10.2
    // sets 10.7.
    next_shot_time = (next_shot_time <= 0.0 || now >= next_shot_time) ? now + interval
                                                                      : next_shot_time + interval;
    if (weapon_tool) {
        ammo_clip = std::max(0, ammo_clip - 1);
        _note_auto_reload_floor(loop, interval);
    }
    return true;
}

void PlayerArmoury::_note_auto_reload_floor(std::optional<std::int64_t> loop, double interval) {
    if (ammo_clip == 0 && !self().is_bot && action_clock::label_plausible(self(), loop)) {
        // The floor is the shot's label plus the frames of one fire interval: a gun emptied at
        // label 1000 with a 6-frame interval gives 1006. The tool is kept too, so the floor proves
        // nothing for a different one.
        _auto_reload_floor = AutoReloadFloor{tool, *loop + action_clock::interval_frames(interval)};
    } else {
        _auto_reload_floor.reset();
    }
}

}  // namespace kelvarn
