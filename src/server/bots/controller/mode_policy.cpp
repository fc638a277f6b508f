/*
 * Turns a frame's mode name into one job for a bot and keeps that job steady from frame to frame.
 * The name is reduced to a code, the code picks a policy from a table built on first use, and the
 * policy's answer gets a watch point where it lacks one. ModePolicyMemory::decide wraps that
 * stateless path: it compares the new answer with the one stored for the same bot and may put the
 * old goal point back. The combat gate reads the decision separately and keeps no state. The
 * helpers at the end compute team slots and map points from their arguments alone.
 */
#include "server/bots/controller/mode_policy.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <memory>
#include <numbers>
#include <set>
#include <sstream>

#include "server/bots/controller/objective_policies.h"
#include "server/bots/controller/team_policies.h"
#include "server/bots/controller/zombie_policy.h"

namespace kelvarn::bots {

namespace {

// Built once, on the first call. The keys must match those of policies() exactly, so a new mode
// needs a row in both tables. The std::less<> comparator lets a string_view be looked up without
// building a string.
const std::map<std::string, ModeBotStrategy, std::less<>>& strategies() {
    static const auto table = [] {
        std::map<std::string, ModeBotStrategy, std::less<>> out;
        const auto add = [&out](std::string code, std::string objective, ModeBotPosture posture) {
            out[code] = {code, std::move(objective), posture};
        };
        add("nor", "Outfight the other team.", ModeBotPosture::BALANCED);
        add("tdm", "Win the kill count for the team.", ModeBotPosture::ASSAULT);
        add("arena", "Be the last team standing.", ModeBotPosture::SURVIVE);
        add("ctf", "Take the enemy intel home and guard your own.", ModeBotPosture::ESCORT);
        add("cctf", "Take the enemy intel home and guard your own.", ModeBotPosture::ESCORT);
        add("zom", "Survive the horde, or spread it.", ModeBotPosture::SURVIVE);
        add("vip", "Keep your VIP alive and bring theirs down.", ModeBotPosture::ESCORT);
        add("mh", "Hold the hills.", ModeBotPosture::DEFEND);
        add("dem", "Build your base and break theirs.", ModeBotPosture::BUILD);
        add("tc", "Capture the territories.", ModeBotPosture::ASSAULT);
        add("dia", "Mine diamonds and deliver them.", ModeBotPosture::MINE);
        add("oc", "Carry the bomb to the target or stop it.", ModeBotPosture::ESCORT);
        add("tut", "Stay out of the player's way.", ModeBotPosture::SURVIVE);
        add("ugc", "Stay out of the builder's way.", ModeBotPosture::SURVIVE);
        return out;
    }();
    return table;
}

// Keys are compared after canonical_mode_id has lowered and joined the name, so they must be
// written in that form: a key with a capital, a blank or a hyphen would never match.
const std::map<std::string_view, std::string_view>& aliases() {
    static const std::map<std::string_view, std::string_view> table{
        {"normal", "nor"},           {"classic_ctf", "cctf"},    {"classicctf", "cctf"},
        {"capture_the_flag", "ctf"}, {"team_deathmatch", "tdm"}, {"teamdeathmatch", "tdm"},
        {"zombie", "zom"},           {"zombies", "zom"},         {"multihill", "mh"},
        {"multi_hill", "mh"},        {"demolition", "dem"},      {"territory_control", "tc"},
        {"territorycontrol", "tc"},  {"diamond", "dia"},         {"diamond_mine", "dia"},
        {"diamondmine", "dia"},      {"occupation", "oc"},       {"tutorial", "tut"}};
    return table;
}

}  // namespace

void _require_same_modes(const std::set<std::string, std::less<>>& policy_codes,
                         const std::set<std::string, std::less<>>& strategy_codes) {
    // policies() calls this while its static table is being built. A throw leaves that table
    // uninitialized, so the next lookup builds and checks it again instead of finding a half-made
    // one.
    if (policy_codes != strategy_codes)
        throw std::logic_error(
            "bot policy and strategy registries must cover exactly the same modes");
}

namespace {

// Created once per worker; two pairs of codes share one object.
const std::map<std::string, std::shared_ptr<const ModeBotPolicy>, std::less<>>& policies() {
    static const auto table = [] {
        std::map<std::string, std::shared_ptr<const ModeBotPolicy>, std::less<>> out;
        const auto deathmatch = std::make_shared<TeamDeathmatchBotPolicy>();
        const auto passive = std::make_shared<PassiveIsolatedModePolicy>();
        out["nor"] = deathmatch;
        out["tdm"] = deathmatch;
        out["arena"] = std::make_shared<ArenaBotPolicy>();
        out["tut"] = passive;
        out["ugc"] = passive;
        out["ctf"] = std::make_shared<CTFBotPolicy>();
        out["cctf"] = std::make_shared<CTFBotPolicy>();
        out["vip"] = std::make_shared<VIPBotPolicy>();
        out["zom"] = std::make_shared<ZombieBotPolicy>();
        out["mh"] = std::make_shared<MultiHillBotPolicy>();
        out["dem"] = std::make_shared<DemolitionBotPolicy>();
        out["tc"] = std::make_shared<TerritoryControlBotPolicy>();
        out["dia"] = std::make_shared<DiamondMineBotPolicy>();
        out["oc"] = std::make_shared<OccupationBotPolicy>();
        std::set<std::string, std::less<>> policy_codes, strategy_codes;
        for (const auto& [code, policy] : out) policy_codes.insert(code);
        for (const auto& [code, strategy] : strategies()) strategy_codes.insert(code);
        _require_same_modes(policy_codes, strategy_codes);
        return out;
    }();
    return table;
}

// Tells roles whose goal follows something that moves. ModePolicyMemory::decide exempts them from
// the eight-second anchor hold, which would otherwise send the bot to where the target used to be.
// A word counts anywhere in the role: "vip_lone_hunt" is not in ROLES but matches through "hunt".
bool live_target_role(std::string_view role) {
    static constexpr std::array<std::string_view, 6> ROLES{
        "vip_rally",         "vip_retreat",         "vip_flank_attack",
        "tdm_squad_support", "vip_guard_formation", "vip_sudden_death_assault"};
    static constexpr std::array<std::string_view, 6> WORDS{"escort", "hunt",      "escape",
                                                           "evade",  "intercept", "siege"};
    if (std::find(ROLES.begin(), ROLES.end(), role) != ROLES.end()) return true;
    return std::any_of(WORDS.begin(), WORDS.end(),
                       [role](std::string_view word) { return role.find(word) != role.npos; });
}

// For these roles a held goal is dropped once the bot has reached it. Each of them also passes
// live_target_role, so only the small-drift hold can apply to them in the first place.
bool vip_strike_role(std::string_view role) {
    return role == "vip_lone_hunt" || role == "vip_flank_attack" ||
           role == "vip_sudden_death_assault";
}

// Both the stored and the new role must be in this set before the memory asks the VIP policy again
// with the stored role.
bool vip_retained_role(std::string_view role) {
    return role == "vip_mop_up" || role == "vip_flank_attack" || role == "vip_guard_formation";
}

std::string number(double value) {
    std::ostringstream out;
    // 17 significant digits tell any two different doubles apart, so even a tiny move of an
    // objective changes the signature text built from it.
    out.precision(17);
    out << value;
    return out.str();
}

// Gives a decision without a watch point the position of an enemy objective to face. Assault,
// balanced and mining jobs are left as they are, and so is a decision for which no such objective
// exists.
ModeBotDecision watch_approach(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                               ModeBotDecision decision) {
    if (decision.watch_position || decision.posture == ModeBotPosture::ASSAULT ||
        decision.posture == ModeBotPosture::BALANCED || decision.posture == ModeBotPosture::MINE)
        return decision;
    // The kind is the outer loop, so a "team_anchor" wins over a "vip" even when the vip comes
    // first in the frame. Within a kind the first objective of another team is taken, not the
    // nearest.
    for (const char* kind : {"team_anchor", "vip"}) {
        for (const ObjectiveSnapshot& o : frame.objectives) {
            if (o.kind == kind && o.team != observer.team) {
                decision.watch_position = o.position;
                return decision;
            }
        }
    }
    return decision;
}

double distance(const Vector3& a, const Vector3& b) {
    return std::sqrt(_distance_squared(a, b));
}

}  // namespace

std::string_view to_string(ModeBotPosture posture) {
    // Indexed by the enumerator's value, so the order must stay that of ModeBotPosture. A posture
    // added there needs its word at the same place here.
    static constexpr std::array<std::string_view, 8> VALUES{
        "assault", "balanced", "defend", "escort", "evasive", "survive", "build", "mine"};
    return VALUES[static_cast<std::size_t>(posture)];
}

// Hyphens become blanks and the stream then splits on blanks, so leading, trailing and repeated
// separators vanish. " Capture-The  Flag" gives the words capture, the, flag, then
// "capture_the_flag", and the alias table turns that into "ctf". Underscores already in the name
// are kept, a name without an alias is returned as joined, and a blank name gives an empty string.
std::string canonical_mode_id(std::string_view mode_id) {
    std::string text;
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF, which a plain char can hold for non-ASCII bytes.
    for (char c : mode_id)
        text.push_back(c == '-' ? ' '
                                : static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    std::istringstream words(text);
    std::string word;
    std::string joined;
    while (words >> word) {
        if (!joined.empty()) joined.push_back('_');
        joined += word;
    }
    if (auto alias = aliases().find(joined); alias != aliases().end())
        return std::string(alias->second);
    return joined;
}

const ModeBotStrategy& mode_strategy_for(std::string_view mode_id) {
    const auto& table = strategies();
    auto found = table.find(canonical_mode_id(mode_id));
    return found == table.end() ? table.at("nor") : found->second;
}

// The code must already be canonical: "tdm" is found, "Team Deathmatch" gives null. The table owns
// the policy, so the pointer stays valid and must not be deleted.
const ModeBotPolicy* registered_policy(std::string_view code) {
    auto found = policies().find(code);
    return found == policies().end() ? nullptr : found->second.get();
}

const ModeBotPolicy& fallback_policy() {
    static const PatrolCombatPolicy patrol;
    return patrol;
}

std::optional<ModeBotDecision> objective_decision_for(const PerceptionFrame& frame,
                                                      const PlayerSnapshot& observer) {
    const ModeBotPolicy* policy = registered_policy(canonical_mode_id(frame.mode_id));
    // An unknown mode plays the patrol policy here, while mode_strategy_for describes it with the
    // "nor" row.
    if (policy == nullptr) policy = &fallback_policy();
    std::optional<ModeBotDecision> decision = policy->decide(frame, observer);
    if (!decision) return decision;
    return watch_approach(frame, observer, std::move(*decision));
}

std::optional<Vector3> objective_goal_for(const PerceptionFrame& frame,
                                          const PlayerSnapshot& observer) {
    const auto decision = objective_decision_for(frame, observer);
    return decision ? std::optional<Vector3>(decision->position) : std::nullopt;
}

bool mode_objective_committed(const std::optional<ModeBotDecision>& decision) {
    if (!decision) return false;
    // Priority alone can bind a job whatever its role is called. The prefix list has no "tdm_", so
    // "tdm_squad_support" at priority 0.5 without the "mine" directive is not committed and the
    // memory keeps nothing for it.
    if (decision->directive == "mine" || decision->objective_priority >= 0.9) return true;
    static constexpr std::array<std::string_view, 10> PREFIXES{
        "ctf_",        "classic_ctf_", "vip_",        "multihill_", "territory_",
        "demolition_", "diamond_",     "occupation_", "zombie_",    "arena_"};
    return std::any_of(PREFIXES.begin(), PREFIXES.end(),
                       [&](std::string_view prefix) { return decision->role.starts_with(prefix); });
}

// Tests run from the most permissive to the job's own limits: no job, point-blank range, a recent
// hit by this very target, then the engagement radius read according to posture.
bool mode_decision_allows_combat(const std::optional<ModeBotDecision>& decision,
                                 const PlayerSnapshot& observer, const PlayerSnapshot& target,
                                 double now) {
    if (!decision) return true;
    const double d = distance(observer.position, target.position);
    if (d <= 4.5) return true;
    // A damage time of 0 counts as never hit. A hit at 100.0 opens the gate against its source
    // until 102.0, however far away that player is.
    if (observer.last_damage_source_id == target.player_id && observer.last_damage_at > 0.0 &&
        now - observer.last_damage_at <= 2.0)
        return true;
    const double r = std::max(0.0, decision->engagement_radius);
    switch (decision->posture) {
        case ModeBotPosture::DEFEND:
        case ModeBotPosture::ESCORT:
        case ModeBotPosture::BUILD:
        case ModeBotPosture::MINE:
            // Jobs tied to a place react to enemies near the bot or near the place. With a radius
            // of 30, an enemy 20 blocks from the bot is refused by the cap of 14 unless it is
            // within 30 blocks of the goal.
            return d <= std::min(r, 14.0) || distance(target.position, decision->position) <= r;
        default:
            return d <= r;
    }
}

void ModePolicyMemory::reset() {
    states_.clear();
    epoch_ = {-1, -1};
}

// Both parts of the key must match, and forgetting a bot that has no entry does nothing.
void ModePolicyMemory::forget(int player_id, std::int64_t generation) {
    states_.erase({player_id, generation});
}

// Asks the policy first, then decides how much of the stored commitment survives: none if the
// bot's situation changed, the role in the VIP case, the goal point if one of the hold rules
// applies. The result, held or not, becomes the commitment for the next frame.
std::optional<ModeBotDecision> ModePolicyMemory::decide(const PerceptionFrame& frame,
                                                        const PlayerSnapshot& observer) {
    // A new map or mode epoch drops the commitments of all bots, not just the observer's, since
    // their goal points belong to the old round.
    if (std::make_pair(frame.map_epoch, frame.mode_epoch) != epoch_) {
        states_.clear();
        epoch_ = {frame.map_epoch, frame.mode_epoch};
    }
    const auto key = std::make_pair(observer.player_id, observer.generation);
    std::optional<ModeBotDecision> decision = objective_decision_for(frame, observer);
    // One frame without a binding job erases the entry, so the role and anchor timers start over
    // when a binding job returns.
    if (!decision || !mode_objective_committed(decision)) {
        states_.erase(key);
        return decision;
    }
    const double now = frame.created_at;
    // Lists the facts a commitment rests on; any difference voids it and restarts both timers. The
    // last part names the attacker only for "vip_retreat", so being hit by someone else frees a
    // retreating bot to pick a new point but leaves other roles undisturbed. Objectives are
    // appended in frame order, so a change of order counts as a difference too.
    Signature signature{
        canonical_mode_id(frame.mode_id),
        frame.mode_phase,
        std::to_string(observer.life_id),
        std::to_string(observer.team),
        std::to_string(observer.class_id),
        std::to_string(observer.carried_entity_id),
        std::to_string(decision->role == "vip_retreat" ? observer.last_damage_source_id : -1)};
    for (const ObjectiveSnapshot& o : frame.objectives) {
        // Orders addressed to other players are skipped; otherwise each change to one of them
        // would break this bot's commitment.
        if (o.kind == "zombie_order" && o.carrier_id != observer.player_id) continue;
        std::string entry = o.kind + "|" + std::to_string(o.team) + "|" +
                            std::to_string(o.carrier_id) + "|" + std::to_string(o.state);
        // Carried objectives and VIPs move with a player, so their positions are left out; with
        // them the signature would differ on nearly every frame. A vip of team 1 without carrier
        // in state 0 reads "vip|1|-1|0".
        if (o.carrier_id < 0 && o.kind != "vip")
            entry += "|" + number(o.position.x) + "," + number(o.position.y) + "," +
                     number(o.position.z);
        signature.push_back(std::move(entry));
    }
    auto found = states_.find(key);
    // Stays null unless the signature matches and frame time has not run backwards. `found` can
    // still point at an outdated entry, which is then overwritten in place.
    const Commitment* stored = nullptr;
    if (found != states_.end() && found->second.signature == signature &&
        now >= found->second.last_seen)
        stored = &found->second;
    // Within eight seconds of taking a retained role, the policy is asked again with the stored
    // role as a hint. Its answer bypasses objective_decision_for, so the watch point has to be
    // added again. An empty answer leaves the new decision standing.
    if (stored != nullptr && canonical_mode_id(frame.mode_id) == "vip" &&
        vip_retained_role(stored->decision.role) && vip_retained_role(decision->role) &&
        now - stored->role_since < 8.0) {
        // A bot that has just been striking keeps striking instead of switching to guard duty.
        if (auto again = VIPBotPolicy().decide(frame, observer, stored->decision.role))
            decision = watch_approach(frame, observer, std::move(*again));
    }
    if (stored != nullptr && stored->decision.role == decision->role) {
        const ModeBotDecision& old = stored->decision;
        // Drift is measured from the stored anchor, not from the last raw goal, so slow creep
        // cannot add up unnoticed. With the anchor at x = 100, goals at 101, 102 and 103 are held
        // and 104 is 4 blocks off, beyond this rule.
        bool hold = distance(decision->position, old.position) <= 3.0 &&
                    std::abs(decision->position.z - old.position.z) <= 1.0;
        // For eight seconds a fixed goal changes only if the new one is more than 6 blocks closer
        // to the bot. With the old goal 20 blocks away, one at 14 is refused (14 + 6 >= 20) and
        // one at 13 is taken.
        if (!live_target_role(decision->role) && now - stored->anchor_since < 8.0 &&
            distance(observer.position, decision->position) + 6.0 >=
                distance(observer.position, old.position))
            hold = true;
        // A retreat counts as a live target role and so misses the rule above; it gets its own
        // four seconds, in which even a much closer refuge is ignored.
        if (decision->role == "vip_retreat" && now - stored->anchor_since < 4.0) hold = true;
        // Must come after the other rules because it overrules them. A striker with an arrival
        // radius of 3.0 that is within 3.5 blocks of the old point gets the fresh one, instead of
        // waiting where the target was.
        if (vip_strike_role(decision->role) &&
            distance(observer.position, old.position) <= decision->arrival_radius + 0.5)
            hold = false;
        // Only the position is restored; posture, priority, radius and watch point are those of
        // the new decision.
        if (hold) decision->position = old.position;
    }
    const double role_since =
        stored != nullptr && stored->decision.role == decision->role ? stored->role_since : now;
    // Exact comparison works because a held position was copied from the stored one. The anchor's
    // age therefore counts from when the point was adopted, and holding it does not renew the
    // time.
    const double anchor_since = stored != nullptr && stored->decision.position == decision->position
                                    ? stored->anchor_since
                                    : now;
    // Room is made only for a new key and before it is inserted, so the map never exceeds
    // CAPACITY. Bots handled in the same frame share last_seen, and the insertion number then
    // picks the older entry.
    if (found == states_.end() && states_.size() >= CAPACITY) {
        auto oldest =
            std::min_element(states_.begin(), states_.end(), [](const auto& a, const auto& b) {
                return std::tie(a.second.last_seen, a.second.inserted) <
                       std::tie(b.second.last_seen, b.second.inserted);
            });
        states_.erase(oldest);
    }
    Commitment& slot = states_[key];
    // `found` is still comparable here: inserting into or erasing from a std::map leaves its end
    // iterator valid. An existing entry keeps its number even when its commitment was replaced.
    // `stored` may point into this slot, which is why both start times were computed before the
    // writes below.
    if (found == states_.end()) slot.inserted = ++insertions_;
    slot.signature = std::move(signature);
    slot.decision = *decision;
    slot.role_since = role_since;
    slot.anchor_since = anchor_since;
    slot.last_seen = now;
    return decision;
}

// --- helpers ----------------------------------------------------------------------------------

const ObjectiveSnapshot* _objective(const PerceptionFrame& frame, std::string_view kind, int team) {
    // The first match in frame order wins. The pointer leads into the frame and is valid only as
    // long as the frame is.
    for (const ObjectiveSnapshot& o : frame.objectives)
        if (o.kind == kind && o.team == team) return &o;
    return nullptr;
}

const PlayerSnapshot* _friendly_player(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                                       int player_id) {
    for (const PlayerSnapshot& p : frame.players)
        if (p.player_id == player_id && p.team == observer.team && p.alive) return &p;
    return nullptr;
}

namespace {
// The observer is always in the list, even if the frame omits it. Dead bots are counted too, so a
// death does not shift the slots of the others. Sorting makes the bots of a team derive the same
// order from the same frame.
std::vector<int> team_bot_ids(const PerceptionFrame& frame, const PlayerSnapshot& observer) {
    std::vector<int> ids{observer.player_id};
    for (const PlayerSnapshot& p : frame.players)
        if (p.team == observer.team && p.is_bot && p.player_id != observer.player_id)
            ids.push_back(p.player_id);
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}
}  // namespace

// The zero-based rank of the observer's id among its team's bots: with ids 3, 7 and 9, bot 7 has
// slot 1. The search cannot fail because the list contains the observer.
std::size_t _team_slot(const PerceptionFrame& frame, const PlayerSnapshot& observer) {
    const std::vector<int> ids = team_bot_ids(frame, observer);
    return static_cast<std::size_t>(std::find(ids.begin(), ids.end(), observer.player_id) -
                                    ids.begin());
}

std::size_t _team_bot_count(const PerceptionFrame& frame, const PlayerSnapshot& observer) {
    return team_bot_ids(frame, observer).size();
}

bool _passive_slot(const PerceptionFrame& frame, const PlayerSnapshot& observer, int n) {
    // A lone bot is never passive, and the test of n also keeps the modulo below from dividing by
    // zero. With n = 3 and five bots, slots 0 and 3 are passive.
    if (n <= 0 || _team_bot_count(frame, observer) < 2) return false;
    return _team_slot(frame, observer) % static_cast<std::size_t>(n) == 0;
}

// Each whole step of the key turns the point by about 137.5 degrees, so neighbouring keys land far
// apart: key 1 at 137.5, key 2 at 275, key 3 at 52.5. Near the map edge the clamp can bring the
// point closer than the radius, and z is that of the center.
Vector3 _formation_point(const Vector3& position, double key, double radius) {
    double angle = std::fmod(key * 2.399963229728653, 2.0 * std::numbers::pi);
    // fmod keeps the sign of its first operand, so a negative key needs one turn added to land in
    // 0 to 2 pi.
    if (angle < 0.0) angle += 2.0 * std::numbers::pi;
    return {std::clamp(position.x + std::cos(angle) * radius, 1.0, 510.0),
            std::clamp(position.y + std::sin(angle) * radius, 1.0, 510.0), position.z};
}

// Moves a guard to a new point every 18 seconds using frame time only, with nothing stored. The id
// shifts the clock by 5.3 seconds per step so that guards do not all move at once. Player 2 at
// time 30 has beat floor(40.6 / 18) = 2 and ring (2 + 2) mod 3 = 1, so it stands at radius + 2.5;
// its next beat starts at 43.4 with ring 2 and radius + 5.
Vector3 _guard_beat(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                    const Vector3& center, double radius) {
    const double beat = std::floor((frame.created_at + observer.player_id * 5.3) / 18.0);
    const double ring = std::fmod(beat + observer.player_id, 3.0);
    return _formation_point(center, observer.player_id + beat * 5.0,
                            radius + 2.5 * (ring < 0 ? ring + 3.0 : ring));
}

// The list must not be empty, because the first cell is read before the loop. Distances go to cell
// centers, and a tie goes to the smaller coordinate, so the result does not depend on the order of
// the list.
VoxelCoordinate _nearest_cell(const Vector3& position, const std::vector<VoxelCoordinate>& cells) {
    VoxelCoordinate best = cells.front();
    double best_distance = std::numeric_limits<double>::infinity();
    for (const VoxelCoordinate& cell : cells) {
        const double d = _distance_squared(position, {cell.x + 0.5, cell.y + 0.5, cell.z + 0.5});
        if (d < best_distance || (d == best_distance && cell < best)) {
            best_distance = d;
            best = cell;
        }
    }
    return best;
}

Vector3 _standing_on(int x, int y, int support_z) {
    // The half blocks center the point on the column. z grows downward, so subtracting puts it
    // above the support: support_z 60 gives 57.75.
    return {x + 0.5, y + 0.5, support_z - 2.25};
}

Vector3 _away_from(const Vector3& position, const Vector3& threat, double distance) {
    double dx = position.x - threat.x;
    double dy = position.y - threat.y;
    const double gap = std::hypot(dx, dy);
    // With both points in the same column there is no direction to normalize, so +x is used and
    // the bot still gets a point to move to.
    if (gap <= 1e-6) {
        dx = 1.0;
        dy = 0.0;
    } else {
        dx /= gap;
        dy /= gap;
    }
    return {std::clamp(position.x + dx * distance, 1.0, 510.0),
            std::clamp(position.y + dy * distance, 1.0, 510.0), position.z};
}

Vector3 _toward(const Vector3& position, const Vector3& target, double distance) {
    const double dx = target.x - position.x;
    const double dy = target.y - position.y;
    const double gap = std::hypot(dx, dy);
    if (gap <= 1e-6) return position;
    // Stops at the target and never steps backwards: a distance of 10 over a gap of 4 moves 4, and
    // a negative one moves 0. Only x and y change, the height stays that of the start.
    const double step = std::clamp(distance, 0.0, gap);
    return {std::clamp(position.x + dx / gap * step, 1.0, 510.0),
            std::clamp(position.y + dy / gap * step, 1.0, 510.0), position.z};
}

double _distance_squared(const Vector3& a, const Vector3& b) {
    const double dx = a.x - b.x, dy = a.y - b.y, dz = a.z - b.z;
    return dx * dx + dy * dy + dz * dz;
}

}  // namespace kelvarn::bots
