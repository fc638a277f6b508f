/*
 * Keeps kill chains and unanswered kill counts on the Player objects themselves and answers each
 * registration with the state after that kill. A domination kill updates killer and victim in one
 * call, so the two records stay in step. The relations are keyed by player id, which is why
 * clearing one player also walks the roster to erase his id from the others.
 */
#include "server/presentation/kill_feed.h"

#include <algorithm>
#include <limits>

#include "server/host/kelvarn_server.h"
#include "server/players/player.h"
#include "shared/retail_constants.h"

namespace kelvarn::kill_feed {

namespace {

constexpr double DEFAULT_MULTIKILL_MAX_TIME_GAP = 6.0;

void forget_relations(Player& player) {
    player._unanswered_kills.clear();
    player._dominating_ids.clear();
}

}  // namespace

double multikill_max_time_gap() {
    return retail::retail_constants().table().double_or("MULTIKILLMAXTIMEGAP",
                                                        DEFAULT_MULTIKILL_MAX_TIME_GAP);
}

int register_multikill(Player& killer, double now) {
    // A longer gap restarts the chain at this kill, not when the gap passed; exactly the gap
    // still continues it.
    if (!killer._multikill_last_at || killer._multikill_count <= 0 ||
        now - *killer._multikill_last_at > multikill_max_time_gap()) {
        // With a gap of 6 seconds, kills at 10, 16 and 22.5 return 1, 2 and 1.
        killer._multikill_count = 0;
    }
    killer._multikill_count = std::min(killer._multikill_count + 1, MULTIKILL_CHAIN_CAP);
    killer._multikill_last_at = now;
    return killer._multikill_count;
}

void reset_multikill(Player& player) {
    player._multikill_count = 0;
    player._multikill_last_at.reset();
}

std::pair<bool, bool> register_domination(Player& killer, Player& victim) {
    // Nobody dominates himself; the death path never credits such a kill.
    if (&killer == &victim || killer.id == victim.id) return {false, false};

    // A successful erase means the victim was dominating the killer until now, which is what makes
    // this kill a revenge.
    const bool revenge = victim._dominating_ids.erase(killer.id) > 0;
    victim._unanswered_kills.erase(killer.id);
    int& unanswered = killer._unanswered_kills[victim.id];
    if (unanswered < std::numeric_limits<int>::max()) ++unanswered;
    bool domination = false;
    // Kills one to three give false, the fourth inserts the id and gives true, and a fifth finds
    // it present and gives false.
    if (unanswered >= DOMINATION_KILLS)
        domination = killer._dominating_ids.insert(victim.id).second;
    return {domination, revenge};
}

bool is_dominating(const Player& killer, const Player& victim) {
    return killer._dominating_ids.contains(victim.id);
}

void clear_player(KelvarnServer& server, Player& player) {
    forget_relations(player);
    for (const PlayerPtr& other : server.players) {
        // The roster can hold empty entries.
        if (!other || other.get() == &player) continue;
        other->_unanswered_kills.erase(player.id);
        other->_dominating_ids.erase(player.id);
    }
}

void forget_player(KelvarnServer& server, Player& player) {
    clear_player(server, player);
    reset_multikill(player);
}

void reset_all(KelvarnServer& server) {
    for (const PlayerPtr& player : server.players) {
        if (!player) continue;
        forget_relations(*player);
        reset_multikill(*player);
    }
}

}  // namespace kelvarn::kill_feed
