// The roster: joining and retiring bots, giving slots to humans, orphaned records and the
// once-a-second population step.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <tuple>

#include "modes/base_mode.h"
#include "server/base/clock.h"
#include "server/base/config_text.h"
#include "server/base/logging.h"
#include "server/bots/runtime/bot_director.h"
#include "server/data/game_rules.h"
#include "server/data/weapons.h"
#include "server/host/kelvarn_server.h"
#include "server/host/round_lifecycle.h"
#include "server/players/class_selection.h"
#include "server/presentation/scoreboard.h"
#include "server/session/admission.h"
#include "server/session/connection.h"
#include "server/session/player_names.h"
#include "server/session/roster_catch_up.h"
#include "server/world/prefabs.h"
#include "shared/packets/join_packets.h"
#include "shared/packets/player_packets.h"
#include "shared/packets/server_packets.h"
#include "shared/retail_enums.h"
#include "shared/text.h"

namespace kelvarn::bots {

namespace {

const Logger& log() {
    static const Logger logger = get_logger("server.bots");
    return logger;
}

PlayerLifeToken life_token(const Player& player) {
    return PlayerLifeToken{player.roster_identity, player.replication_generation};
}

}  // namespace

// The pointer is borrowed: it dies when _drop_record or remove_bot takes the record out, so look
// it up again after a co_await instead of keeping it.
RuntimeBot* BotDirector::_record(int id) {
    auto found = _runtime.find(id);
    return found == _runtime.end() ? nullptr : found->second.get();
}

const RuntimeBot* BotDirector::_record(int id) const {
    auto found = _runtime.find(id);
    return found == _runtime.end() ? nullptr : found->second.get();
}

// An id alone proves nothing, because ids are reused. The player table must still hold this same
// object under the id, and the generations must agree: a record of generation 2 is dead once id 7
// belongs to a bot of generation 3.
bool BotDirector::_runtime_is_live(const RuntimeBot& runtime) const {
    const PlayerPtr& player = runtime.player;
    if (!player || player->id < 0) return false;
    return server.players.find(player->id) == player.get() && player->is_bot &&
           player->bot_generation == runtime.generation;
}

void BotDirector::_drop_queued_action(int id, std::int64_t generation) {
    // A stale entry would still take one of the tick's drain slots from a live bot.
    std::erase_if(_pending_gateway_actions, [&](const PendingGatewayAction& entry) {
        return entry.player_id == id && entry.generation == generation;
    });
}

void BotDirector::_drop_record(int id) {
    auto found = _runtime.find(id);
    if (found == _runtime.end()) return;
    // Moved out before the erase, so the record outlives its map entry: the generation, player,
    // name and connection are all read below, and it is freed on return.
    std::unique_ptr<RuntimeBot> runtime = std::move(found->second);
    _runtime.erase(found);
    std::erase(_runtime_order, id);
    _drop_queued_action(id, runtime->generation);
    banter.forget(id);
    std::erase(bots, runtime->player);
    profile_factory.release_name(runtime->profile.name);
    // The player object may outlive its record in queued events; it must not keep a pointer
    // to the connection that goes with the record.
    if (runtime->player->connection == runtime->connection.get())
        runtime->player->connection = nullptr;
}

void BotDirector::_drop_orphans() {
    // Collected first, because _drop_record erases from _runtime and would invalidate the iterator
    // of a loop still walking it.
    std::vector<int> orphaned;
    for (const auto& [id, runtime] : _runtime)
        if (!_runtime_is_live(*runtime)) orphaned.push_back(id);
    for (int id : orphaned) {
        // This reference ends with _drop_record, so the warning has to be logged before it.
        const RuntimeBot& runtime = *_runtime.at(id);
        log().warning("Bot controller for %s id=%s generation=%s lost its slot; retired",
                      runtime.player->name, id, runtime.generation);
        _drop_record(id);
    }
}

void BotDirector::_announce_bot(Player& player) {
    const packets::CreatePlayer create = build_create_player(player, std::nullopt);
    server.broadcast(create.generate(), &player);
    server.broadcast(scoreboard::player_score_packet(player), &player);
    packets::SetColor color;
    color.player_id = player.id;
    // Keeps the low 24 bits: 0xFF112233 is sent as 0x112233.
    color.value = player.block_color & 0xFFFFFFu;
    server.broadcast(color.generate(), &player);
    // Noted after the packets above, so known_player_lives does not name this life before its
    // CreatePlayer was broadcast.
    const PlayerLifeToken life = life_token(player);
    for (const auto& connection : server.connections)
        if (connection && connection->in_game) connection->known_player_lives[player.id] = life;
}

// Gives null when the bot cap is reached, no id is free or the chosen team does not exist. Nothing
// suspends before the mode's join hook, so other coroutines see the bot either absent or fully
// registered in players, its team, bots and _runtime.
asio::awaitable<PlayerPtr> BotDirector::add_bot(std::optional<int> team,
                                                std::optional<std::string> name,
                                                std::optional<int> class_id,
                                                std::optional<std::string> difficulty) {
    const BotConfig& settings = server.config.bots;
    if (static_cast<std::int64_t>(bots.size()) >= settings.max_bots) co_return nullptr;
    const int id = server.get_next_player_id();
    if (id < 0) {
        log().warning("BotDirector: no free player id");
        co_return nullptr;
    }
    // A team that is missing or not playable falls back to the balanced one. The mode may then
    // override either, which is why the team's existence is checked on the final choice.
    const int requested = team && weapons::is_playable_team(*team) ? *team : _balanced_team();
    int chosen = requested;
    if (server.mode) {
        if (const std::optional<int> assigned = server.mode->prepare_join_team(requested))
            chosen = *assigned;
    }
    if (!server.team(chosen)) co_return nullptr;

    BotProfile profile = profile_factory.create(difficulty.value_or(settings.difficulty));
    if (name) {
        // The given name replaces the callsign; the drawn one goes back to the pool.
        profile_factory.release_name(profile.name);
        profile.name = config_text::char_prefix(*name, 15);
    }
    // value_or evaluates its argument first, so _choose_class runs even when the caller names a
    // class.
    const int bot_class = class_id.value_or(_choose_class(chosen, &profile));
    const std::set<std::string> allowed = prefabs::allowed_prefabs_for_class(bot_class);
    const std::vector<std::string> prefab_pick = _choose_bot_prefabs(
        std::vector<std::string>(allowed.begin(), allowed.end()), random, 3, prefab_suitable);
    const std::vector<int> hidden = server.config.game_rules.selection_disabled_tools();
    const std::vector<int> loadout = _choose_bot_loadout(bot_class, random, hidden);
    ClassSelection selection =
        normalize_server_selection(server.config, bot_class, loadout, prefab_pick);
    if (server.mode) {
        if (auto adjusted = server.mode->prepare_join_selection(chosen, selection))
            selection = std::move(*adjusted);
        // This second hook sees the selection as the first one left it, so its changes win.
        if (auto adjusted = server.mode->prepare_bot_selection(chosen, selection, id))
            selection = std::move(*adjusted);
    }

    auto connection = std::make_shared<Connection>(server, nullptr);
    connection->in_game = true;
    connection->map_sent = true;
    // Built before the bot enters server.players, so its own name is not among those in use. The
    // skeleton pointers are borrowed from the players and serve just the call below.
    std::vector<player_names::NameInUse> roster;
    for (const PlayerPtr& other : server.players)
        if (other) roster.push_back({other->name, other->admin, &other->name_skeleton()});
    const std::string display =
        player_names::allocate_bot_display_name(profile.name, settings.name_prefix, roster);
    // The player gets a raw pointer; the shared one moves into the RuntimeBot below. Both removal
    // paths therefore clear player->connection when the record goes.
    auto player =
        std::make_shared<Player>(id, display, chosen, DEFAULT_WEAPON_TOOL, connection.get());
    connection->player = player;
    player->is_bot = true;
    player->apply_class_selection(selection);
    _select_spawn_weapon(*player);
    server.players.add(player);
    if (Team* side = server.team(chosen)) side->add_player(player.get());
    // Raised each time the id goes to a bot, so queued actions and records of an earlier holder no
    // longer match.
    const std::int64_t generation = ++_generation_counter[id];
    player->bot_generation = generation;

    if (server.mode) server.mode->prepare_player_spawn(*player);
    const SpawnPoint point = resolve_player_spawn(server, *player);
    if (server.mode) {
        if (const auto facing = server.mode->get_spawn_orientation(*player))
            player->set_orientation_vector((*facing)[0], (*facing)[1], (*facing)[2]);
    }
    player->reset_block_color_for_spawn();
    player->spawn(point[0], point[1], point[2]);
    _select_spawn_weapon(*player);
    player->update_action_input(false, false, false, false, true);
    // Announced after the spawn and the colour reset, so the packets are built from the state the
    // bot starts with.
    _announce_bot(*player);
    player->restock_ammo(packets::RESTOCK_SPAWN);

    // Made with its own stream: seeding a default one first would cost as much again.
    auto runtime = std::make_unique<RuntimeBot>(
        RuntimeBot{.player = player,
                   .generation = generation,
                   .profile = profile,
                   .rng = BotRandom(random.randint(0, (std::int64_t{1} << 31) - 1)),
                   .connection = std::move(connection)});
    // Starts the aim at the facing set above, so the orientation must be final by now: o_x 0 and
    // o_y 1 give a yaw of pi/2.
    runtime->aim.yaw = std::atan2(player->o_y, player->o_x);
    // Spreads the bots' first perceptions over one period. At 10 Hz with a cap of 20, a bot
    // joining 5 others waits 5/10/20 = 0.025 s, a quarter of the 0.1 s period. The size is read
    // before this bot is added, so the first one waits 0.
    const double rate = std::max(1.0, settings.perception_hz);
    const double cap = std::max<double>(1.0, static_cast<double>(settings.max_bots));
    runtime->next_perception_at =
        monotonic_seconds() + static_cast<double>(bots.size()) / rate / cap;
    bots.push_back(player);
    _runtime_order.push_back(id);
    _runtime[id] = std::move(runtime);
    banter.register_bot(id, profile.name);

    if (server.mode) co_await server.mode->on_player_join(player);
    log().info("Bot joined: %s id=%s generation=%s team=%s class=%s difficulty=%s", player->name,
               id, generation, player->team, player->class_id, profile.difficulty);
    co_return player;
}

asio::awaitable<bool> BotDirector::make_room_for_human() {
    // A copy, because remove_bot erases from bots while this loop runs.
    std::vector<PlayerPtr> order(bots);
    std::stable_sort(order.begin(), order.end(), [this](const PlayerPtr& a, const PlayerPtr& b) {
        // False sorts before true, so the order is safe to retire, then dead, then lowest mode
        // rank, then lowest id. A living bot that is safe goes before a dead one that is not.
        return std::make_tuple(!_safe_to_retire(*a), a->alive, _mode_retire_rank(*a), a->id) <
               std::make_tuple(!_safe_to_retire(*b), b->alive, _mode_retire_rank(*b), b->id);
    });
    for (const PlayerPtr& bot : order) {
        const std::string name = bot->name;
        // Forced, so an unsafe bot is also given up once it is the next in order; a false result
        // just moves on to the next.
        if (co_await remove_bot(bot, true)) {
            log().info("Bot %s made room for a joining player", name);
            co_return true;
        }
    }
    co_return false;
}

// The bot is held by value, which keeps the player alive across the awaits after the lists have
// let go of it.
asio::awaitable<bool> BotDirector::remove_bot(PlayerPtr bot, bool force, bool notify_mode) {
    // The bot leaves this list before the first co_await, so a second call for it during a
    // suspension ends here with false.
    if (!bot || std::find(bots.begin(), bots.end(), bot) == bots.end()) co_return false;
    if (!force && !_safe_to_retire(*bot)) co_return false;
    const int id = bot->id;
    std::unique_ptr<RuntimeBot> runtime;
    // The player is compared as well as the id, so a record that belongs to another holder of the
    // id stays in place.
    if (auto found = _runtime.find(id); found != _runtime.end() && found->second->player == bot) {
        runtime = std::move(found->second);
        _runtime.erase(found);
        std::erase(_runtime_order, id);
    }
    _drop_queued_action(id, runtime ? runtime->generation : bot->bot_generation.value_or(0));
    std::erase(bots, bot);
    banter.forget(id);
    server.round_lifecycle.forget_player(bot);
    if (Team* side = server.team(bot->team)) side->remove_player(bot.get());
    // Reserves the id for the length of the departure, including the awaited hook. If it was
    // reserved already, held is false and that reservation is left for its owner to release.
    const bool held = !server.reserved_player_ids.contains(id);
    if (held) server.reserved_player_ids.insert(id);
    // Clears the slot just when it still holds this bot, so another player under the same id is
    // not removed.
    if (server.players.get(id) == bot) server.players.remove(id);
    if (bot->connection != nullptr) bot->connection->in_game = false;
    if (notify_mode && server.mode) {
        // A throwing hook is logged and goes no further; otherwise PlayerLeft would not be sent
        // and the id would stay reserved.
        try {
            co_await server.mode->on_player_leave(bot);
        } catch (const std::exception& error) {
            log().exception(error, "Mode leave hook failed for bot %s", bot->name);
        }
    }
    try {
        packets::PlayerLeft left;
        left.player_id = id;
        // Broadcast before the id is forgotten, because it is addressed to those who know that id.
        server.broadcast_known_player_packet(left.generate(), id);
        server._forget_departed_player_id(id);
    } catch (const std::exception& error) {
        log().exception(error, "PlayerLeft failed for bot %s", bot->name);
    }
    // Released after PlayerLeft, so the reservation covers the whole announcement of the
    // departure.
    if (held) server.reserved_player_ids.erase(id);
    if (runtime) {
        profile_factory.release_name(runtime->profile.name);
        // The record is destroyed on return, so the player must not keep its pointer to that
        // connection.
        if (bot->connection == runtime->connection.get()) bot->connection = nullptr;
    }
    log().info("Bot retired: %s id=%s", bot->name, id);
    co_return true;
}

asio::awaitable<void> BotDirector::_population_step(double now) {
    if (_reconnect_count || now < _next_population_at) co_return;
    // Set before anything can suspend, so this step has claimed its interval even if the joins
    // below take time.
    _next_population_at = now + POPULATION_INTERVAL_SECONDS;
    const BotConfig& settings = server.config.bots;
    std::int64_t humans = 0;
    std::int64_t playing_humans = 0;
    for (const PlayerPtr& player : server.players) {
        if (!player || player->is_bot) continue;
        ++humans;
        // Humans outside the playable teams take a server slot but do not lower the fill target.
        if (weapons::is_playable_team(player->team)) ++playing_humans;
    }
    std::int64_t desired = 0;
    if (settings.population_mode == "fixed") {
        desired = settings.max_bots;
    } else if (settings.population_mode == "admin") {
        co_return;
    } else {
        desired = std::max<std::int64_t>(0, settings.fill_target - playing_humans);
    }
    std::int64_t joiners = 0;
    // A reserved id with no player behind it counts as someone still joining and needs a slot.
    for (int id : server.reserved_player_ids)
        if (!server.players.contains(id)) ++joiners;
    // At least one slot stays free even when the setting is 0. With 24 places, 20 humans, 1 joiner
    // and a reserve of 0, 2 slots remain, so a fill target of 12 with 5 of those humans playing
    // asks for 7 bots and gets at most 2.
    const std::int64_t slots = server.config.max_players - humans - joiners -
                               std::max<std::int64_t>(1, settings.reserve_human_slots);
    desired = std::min({desired, std::max<std::int64_t>(0, slots), settings.max_bots});
    while (static_cast<std::int64_t>(bots.size()) < desired) {
        // A null result ends the filling until a later step; retrying here could loop without end.
        if (!co_await add_bot()) break;
    }
    // Removal here is not forced and may be refused. Remembering each pick means no bot is tried
    // twice, so the loop ends even if all refuse.
    std::vector<PlayerPtr> tried;
    while (static_cast<std::int64_t>(bots.size()) > desired) {
        // Counted afresh on each pass, since a removal changes the team sizes.
        std::map<int, int> members;
        for (const PlayerPtr& player : server.players)
            if (player && weapons::is_playable_team(player->team)) ++members[player->team];
        PlayerPtr pick;
        auto key = [&](const PlayerPtr& bot) {
            // The smallest key goes first. Negating the count puts the larger team in front: -6
            // sorts before -4. Within a team size, dead bots precede living ones, then those
            // without a pickup, then the lowest id.
            return std::make_tuple(-members[bot->team], bot->alive, bot->pickup_id.has_value(),
                                   bot->id);
        };
        for (const PlayerPtr& bot : bots) {
            if (std::find(tried.begin(), tried.end(), bot) != tried.end()) continue;
            if (!pick || key(bot) < key(pick)) pick = bot;
        }
        if (!pick) break;
        tried.push_back(pick);
        co_await remove_bot(pick);
    }
}

}  // namespace kelvarn::bots
