// Restocks, the block wallet, oriented items with their launcher clips, and the palette colour.

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <variant>

#include "server/base/clock.h"
#include "server/combat/shot_counters.h"
#include "server/data/game_rules.h"
#include "server/data/weapons.h"
#include "server/entities/deployable_stock.h"
#include "server/host/kelvarn_server.h"
#include "server/moderation/anticheat.h"
#include "server/players/player.h"
#include "server/presentation/hud_packets.h"
#include "shared/packets/player_packets.h"
#include "shared/retail_enums.h"

namespace kelvarn {
namespace {

// Launchers whose clip the server infers from the time between uses.
constexpr std::array<int, 6> RELOADING_LAUNCHERS{
    retail::RPG_TOOL,          retail::RPG2_TOOL,          retail::DRILLGUN_TOOL,
    retail::UGC_DRILLGUN_TOOL, retail::MINE_LAUNCHER_TOOL, retail::GRENADE_LAUNCHER_WEAPON_TOOL};
// Launchers that load one round per reload time instead of the whole clip.
constexpr std::array<int, 1> CLIP_RELOAD_LAUNCHERS{retail::RPG2_TOOL};
// Absorbs binary noise in time differences so a use exactly on a boundary counts as reached.
constexpr double TIME_EPSILON = 1e-9;

template <std::size_t N>
bool contains(const std::array<int, N>& values, int value) {
    return std::find(values.begin(), values.end(), value) != values.end();
}

// Reduces a rule of either numeric type or a boolean to one number, so a switch-style rule can act
// as a scale: true gives 1.0 and false gives 0.0. A value holding neither number type is read as a
// boolean, and std::get throws if it is not one.
double rule_number(const GameRules& rules, std::string_view key) {
    const RuleValue value = rules.get(key);
    if (const auto* real = std::get_if<double>(&value)) return *real;
    if (const auto* whole = std::get_if<std::int64_t>(&value)) return static_cast<double>(*whole);
    return std::get<bool>(value) ? 1.0 : 0.0;
}

// A class wallet figure under the scale, halves to even, never negative.
std::int64_t scaled_wallet(int figure, double scale) {
    // With the default rounding mode, a figure of 5 at scale 0.5 is 2.5 and becomes 2, while 7 at
    // 0.5 is 3.5 and becomes 4.
    const double scaled = std::nearbyint(static_cast<double>(figure) * scale);
    // Written as a negated comparison so that NaN also ends as an empty wallet.
    if (!(scaled > 0.0)) return 0;
    // The bound is tested while the value is still a double, because casting an out-of-range
    // double to an integer is undefined.
    if (scaled >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
        return std::numeric_limits<std::int32_t>::max();
    }
    return static_cast<std::int64_t>(scaled);
}

// Least gap from an emptying use to the next one: the cadence, or the reload less its grace.
double least_launcher_gap(const weapons::WeaponProfile& row) {
    const double grace =
        LAUNCHER_RELOAD_GRACE_SECONDS + LAUNCHER_RELOAD_GRACE_FRACTION * row.reload_time;
    // The grace can exceed a short reload, so the maximum keeps the gap from falling below the
    // firing cadence. With an interval of 0.5 s, a reload of 2 s and a grace of 0.3 s, the gap is
    // 2.2 s.
    return std::max(row.fire_interval, row.fire_interval + row.reload_time - grace);
}

// A range test, so it relies on the jetpack ids lying together between these two constants.
bool is_jetpack(int pack) {
    return pack >= PlayerBody::JETPACK_NORMAL && pack <= PlayerBody::JETPACK_UGCBUILDER;
}

}  // namespace

// Built on the first call and kept until the program ends, so references and pointers into the
// rows stay valid as long as nobody alters the vector.
const std::vector<OrientedStockRow>& ORIENTED_STOCK_AMMO() {
    static const std::vector<OrientedStockRow> rows{
        {retail::GRENADE_TOOL, 4, 2, 0, 0, 4},
        {retail::CLASSIC_GRENADE_TOOL, 4, 2, 0, 0, 4},
        {retail::ANTIPERSONNEL_GRENADE_TOOL, 4, 2, 0, 0, 4},
        {retail::MOLOTOV_TOOL, 3, 3, 0, 0, 3},
        {retail::CHEMICALBOMB_TOOL, 4, 2, 0, 0, 2},
        {retail::STICKY_GRENADE_TOOL, 4, 2, 0, 0, 2},
        {retail::RPG_TOOL, 1, 1, 3, 3, 3},
        {retail::RPG2_TOOL, 3, 3, 3, 3, 3},
        {retail::DRILLGUN_TOOL, 1, 1, 3, 1, 2},
        {retail::GRENADE_LAUNCHER_WEAPON_TOOL, 1, 1, 5, 3, 5},
        {retail::MINE_LAUNCHER_TOOL, 1, 1, 5, 3, 5},
    };
    return rows;
}

// Returns null for a tool whose stock is not counted. can_use_oriented_item takes that as no stock
// limit, so adding a row here also makes the tool run out.
const OrientedStockRow* find_oriented_stock_row(int tool) {
    const auto& rows = ORIENTED_STOCK_AMMO();
    const auto it = std::find_if(rows.begin(), rows.end(),
                                 [tool](const OrientedStockRow& row) { return row.tool == tool; });
    return it == rows.end() ? nullptr : &*it;
}

// --- block wallet -------------------------------------------------------------------------------

namespace {

// A player without a server keeps the unscaled class figures.
double wallet_scale(const Player& player) {
    const KelvarnServer* server = player.get_server();
    if (server == nullptr) return 1.0;
    return rule_number(get_rules(server->config), "RULE_CHARACTER_BLOCK_WALLETS");
}

// Without a server this is false, so blocks are counted and spent normally.
bool team_infinite_blocks(const Player& player) {
    const KelvarnServer* server = player.get_server();
    return server != nullptr && hud::team_infinite_blocks(*server, player.team);
}

}  // namespace

// The class tables are read afresh, so the wallet follows a class committed just before a spawn.
std::int64_t Player::_block_wallet_max() const {
    return scaled_wallet(get_movement_profile(class_id).max_blocks, wallet_scale(*this));
}

std::int64_t Player::_block_wallet_start() const {
    const MovementProfile profile = get_movement_profile(class_id);
    const double scale = wallet_scale(*this);
    // Both figures are scaled separately before the minimum is taken, so the starting wallet
    // cannot exceed the scaled maximum.
    return std::min(scaled_wallet(profile.starting_blocks, scale),
                    scaled_wallet(profile.max_blocks, scale));
}

// Clamps the wallet to between 0 and the class maximum; a negative count takes blocks away. A
// wallet above the maximum is pulled down too: with a maximum of 100 and 120 held, the room is
// -20, so adding 5 sets 100.
void Player::add_blocks(std::int64_t count) {
    const std::int64_t maximum = _block_wallet_max();
    // Compared before adding so a huge count cannot overflow.
    if (count >= maximum - blocks) {
        blocks = maximum;
        return;
    }
    blocks = std::max<std::int64_t>(0, blocks + count);
}

// Returns whether a block may be spent. With infinite team blocks it succeeds and leaves the
// wallet untouched; an empty wallet fails without changing.
bool Player::remove_block() {
    if (team_infinite_blocks(*this)) return true;
    if (blocks < 1) return false;
    --blocks;
    return true;
}

void Player::restock_blocks() {
    if (!alive) return;
    // Adding the whole maximum fills a wallet of zero or more to the top, because add_blocks
    // clamps. It happens whether or not there is a connection to notify.
    add_blocks(_block_wallet_max());
    if (connection != nullptr) {
        packets::Restock packet;
        packet.player_id = id;
        packet.type = packets::RESTOCK_BLOCK_CRATE;
        send_packet(packet);
    }
}

// --- restocks -----------------------------------------------------------------------------------

void Player::_reset_equipment() {
    for (const OrientedStockRow& row : ORIENTED_STOCK_AMMO())
        oriented_stock[row.tool] = row.per_life();
    // grenades mirrors the stock entry of GRENADE_TOOL, so code that changes that entry must copy
    // it again, as the crate top-up and consume_oriented_item do.
    grenades = oriented_stock[retail::GRENADE_TOOL];
    // Pending cadence and launcher records belong to earlier uses. With no launcher record,
    // _inferred_launcher_clip reports a full clip.
    _oriented_next_use.clear();
    _launcher_rounds.clear();
    disguise_stock = DISGUISE_INITIAL_STOCK;
    _disguise_next_use = 0.0;
}

void Player::_crate_top_up_oriented() {
    const double now = monotonic_seconds();
    for (const OrientedStockRow& row : ORIENTED_STOCK_AMMO()) {
        const int total = std::max(0, oriented_stock[row.tool]);
        // Rows without a reserve keep one pool capped by the magazine figure. With a restock of 2
        // and a cap of 4, a stock of 3 becomes 4.
        if (row.reserve_max == 0) {
            oriented_stock[row.tool] = std::min(total + row.restock, row.magazine_max);
            continue;
        }
        // The stock map holds one total for magazine and reserve, so the split is worked out from
        // the inferred clip. Where no clip is inferred, as for bots, a full magazine is assumed.
        const int clip = _inferred_launcher_clip(row.tool, now).value_or(row.magazine_max);
        const int magazine = std::min(total, clip);
        const int reserve = total - magazine;
        // Only the reserve grows and is capped; the loaded rounds are carried over. With a total
        // of 2, a clip of 1, a restock of 3 and a reserve cap of 3, the reserve goes from 1 to 3
        // and the new total is 4.
        oriented_stock[row.tool] = magazine + std::min(reserve + row.restock, row.reserve_max);
    }
    grenades = oriented_stock[retail::GRENADE_TOOL];
}

void Player::restock_ammo(int restock_type) {
    if (!alive) return;
    // Read before the branches below, because _reset_equipment overwrites disguise_stock.
    const int remembered_disguise = disguise_stock;
    const bool crate = restock_type == packets::RESTOCK_AMMO_CRATE;

    // A crate adds to what is held, while every other restock type goes through the full reset,
    // which also clears cadence and launcher records.
    if (crate) {
        restock_weapon_ammo();
    } else {
        reset_weapon_ammo();
    }
    if (crate) {
        // Only a crate adds turrets; a spawn restock would otherwise grant a fresh life four.
        rocket_turret_stock =
            std::min(ROCKET_TURRET_STOCK, rocket_turret_stock + ROCKET_TURRET_RESTOCK_AMOUNT);
        _crate_top_up_oriented();
        restock_deployable_inventory(*this);
    } else {
        rocket_turret_stock = ROCKET_TURRET_INITIAL_STOCK;
        _reset_equipment();
    }
    // A spawn restock keeps the initial disguise stock that _reset_equipment has just set.
    if (restock_type != packets::RESTOCK_SPAWN) {
        disguise_stock =
            std::min(DISGUISE_RESTOCK_AMOUNT, remembered_disguise + DISGUISE_RESTOCK_AMOUNT);
    }

    if (connection != nullptr) {
        packets::Restock packet;
        packet.player_id = id;
        packet.type = restock_type;
        send_packet(packet);
    }
}

void Player::restock_jetpack() {
    // Does nothing for a dead player or one whose pack is not a jetpack, so no restock packet goes
    // out either.
    if (!alive || !is_jetpack(jetpack_id)) return;
    const auto properties = jetpack_properties(jetpack_id);
    // A jetpack without a properties entry falls back to 100 units of fuel.
    jetpack_fuel = properties ? properties->max_fuel : 100.0;
    if (connection != nullptr) {
        packets::Restock packet;
        packet.player_id = id;
        packet.type = packets::RESTOCK_JETPACK_CRATE;
        send_packet(packet);
    }
}

// --- oriented items -----------------------------------------------------------------------------

std::optional<int> Player::_inferred_launcher_clip(int tool, double now) const {
    // An empty result means that no clip limit applies, which differs from 0, an empty clip. Bots,
    // tools that are not reloading launchers, and profiles without a clip or reload time get it.
    if (!contains(RELOADING_LAUNCHERS, tool) || is_bot) return std::nullopt;
    const weapons::WeaponProfile* row = weapons::find_weapon_profile(tool);
    if (row == nullptr || row->clip_size <= 0 || !(row->reload_time > 0.0)) return std::nullopt;
    const auto record = _launcher_rounds.find(tool);
    // No record means no use since the last equipment reset, so the clip is full.
    if (record == _launcher_rounds.end()) return row->clip_size;
    const LauncherClip& clip = record->second;
    const double gap = now - clip.last_use;
    const double least = least_launcher_gap(*row);
    // Too little time has passed for a reload, so the rounds left after the last use stand. The
    // negated form also sends a NaN gap here instead of granting a reload.
    if (!(gap + TIME_EPSILON >= least)) return clip.rounds;
    // Once the least gap is reached, a whole-clip launcher counts as full, even if its last use
    // left some rounds loaded.
    if (!contains(CLIP_RELOAD_LAUNCHERS, tool)) return row->clip_size;
    // Reaching the least gap earns the first round, and each full reload time beyond it earns one
    // more. With a clip of 3, no rounds left, a least gap of 2.2 s and a reload of 2 s, a gap of
    // 4.5 s gives one further round, so 2 are loaded.
    const double further = std::floor((gap - least) / row->reload_time + TIME_EPSILON);
    const double gained = 1.0 + std::min(further, static_cast<double>(row->clip_size));
    return static_cast<int>(std::min(static_cast<double>(row->clip_size), clip.rounds + gained));
}

// True when the held launcher has room in its clip and, for counted tools, stock beyond the loaded
// rounds. With a clip size of 3 and 1 round loaded, a stock of 1 gives false because nothing is
// left to load, while a stock of 4 gives true.
bool Player::launcher_reload_relayable(std::optional<double> now) const {
    if (!tool_is_raw || !contains(RELOADING_LAUNCHERS, tool)) return false;
    const std::optional<int> clip =
        _inferred_launcher_clip(tool, now.value_or(monotonic_seconds()));
    if (!clip) return false;
    const weapons::WeaponProfile* row = weapons::find_weapon_profile(tool);
    const int clip_size = row != nullptr ? row->clip_size : 0;
    if (const OrientedStockRow* stock_row = find_oriented_stock_row(tool)) {
        const auto stock = oriented_stock.find(stock_row->tool);
        const int held = stock == oriented_stock.end() ? 0 : stock->second;
        return *clip < clip_size && held > *clip;
    }
    return *clip < clip_size;
}

// Checks without spending anything: first time and cadence, then the launcher clip, then stock.
// consume_oriented_item repeats the check before it spends, so the two cannot disagree on the
// rules.
bool Player::can_use_oriented_item(int tool, std::optional<double> now,
                                   bool report_violation) const {
    const double at = now.value_or(monotonic_seconds());
    // A thrown charge spends the same stock and keeps the same cadence as a placed one.
    if (tool == retail::DYNAMITE_TOOL || tool == retail::LANDMINE_TOOL)
        return deployable_ready(*this, tool, at);
    // A NaN time would make the cadence comparison below false and so pass it; refusing non-finite
    // times here prevents that.
    if (!std::isfinite(at)) return false;
    if (const auto due = _oriented_next_use.find(tool); due != _oriented_next_use.end()) {
        if (at + ORIENTED_CADENCE_GRACE < due->second) return false;
    }
    // An empty optional never equals 0, so tools without an inferred clip go on to the stock
    // checks.
    if (_inferred_launcher_clip(tool, at) == 0) {
        if (report_violation) {
            const auto clip = _launcher_rounds.find(tool);
            const double since = clip == _launcher_rounds.end() ? 0.0 : at - clip->second.last_use;
            anticheat::report(get_server(), this, "launcher_reload_skip", true,
                              {{"tool", std::to_string(tool)}, {"since", combat::fixed(since, 3)}});
        }
        return false;
    }
    if (tool == retail::SNOWBLOWER_TOOL) return team_infinite_blocks(*this) || blocks >= 1;
    if (tool == retail::UGC_SNOWBLOWER_TOOL) return true;
    // Tools outside the stock table are limited only by the cadence and any inferred clip checked
    // above.
    if (find_oriented_stock_row(tool) == nullptr) return true;
    const auto stock = oriented_stock.find(tool);
    return stock != oriented_stock.end() && stock->second > 0;
}

// Spends one use and starts the next cadence, or returns false with nothing changed. The check
// runs with reporting off, so a refusal here files no anticheat report.
bool Player::consume_oriented_item(int tool, std::optional<double> now) {
    const double at = now.value_or(monotonic_seconds());
    if (!can_use_oriented_item(tool, at, false)) return false;
    // These charges keep their stock and cadence with the deployables, so the maps below must not
    // be touched for them.
    if (tool == retail::DYNAMITE_TOOL || tool == retail::LANDMINE_TOOL) {
        commit_deployable_use(*this, tool, at);
        return true;
    }
    // The clip has to be inferred from the previous record before that record is replaced. A first
    // use of a launcher with a clip of 3 stores 2 rounds and this time, from which the next reload
    // is measured.
    if (const std::optional<int> clip = _inferred_launcher_clip(tool, at)) {
        _launcher_rounds[tool] = LauncherClip{std::max(0, *clip - 1), at};
    }
    if (tool == retail::SNOWBLOWER_TOOL) {
        if (!team_infinite_blocks(*this)) blocks = std::max<std::int64_t>(0, blocks - 1);
    } else if (tool != retail::UGC_SNOWBLOWER_TOOL && find_oriented_stock_row(tool) != nullptr) {
        int& stock = oriented_stock[tool];
        stock = std::max(0, stock - 1);
        grenades = oriented_stock[retail::GRENADE_TOOL];
    }
    const weapons::WeaponProfile* row = weapons::find_weapon_profile(tool);
    const double interval = row != nullptr ? row->fire_interval : 0.0;
    const auto previous = _oriented_next_use.find(tool);
    // Counting from the later of now and the previous due time stops uses within the grace from
    // adding up to a faster rate. With an interval of 0.5 s and a due time of 10.0, a use admitted
    // at 9.95 makes the next one due at 10.5, not 10.45.
    const double base = previous == _oriented_next_use.end() ? at : std::max(at, previous->second);
    _oriented_next_use[tool] = base + interval;
    return true;
}

// --- palette colour -----------------------------------------------------------------------------

std::uint32_t Player::reset_block_color_for_spawn() {
    KelvarnServer* server = get_server();
    if (server != nullptr) {
        if (const auto it = server->teams.find(team); it != server->teams.end()) {
            const Team::Rgb& rgb = it->second.color;
            // Each channel is cut to 8 bits before shifting so it cannot spill into its neighbour.
            // The result is red, green, blue from the high byte down: 255, 128, 0 packs to
            // 0xFF8000.
            block_color = (static_cast<std::uint32_t>(rgb[0] & 0xFF) << 16) |
                          (static_cast<std::uint32_t>(rgb[1] & 0xFF) << 8) |
                          static_cast<std::uint32_t>(rgb[2] & 0xFF);
            return block_color;
        }
    }
    // Without a server or a known team the player's current colour is kept, and only the returned
    // value is masked to 24 bits.
    return block_color & 0xFFFFFF;
}

void Player::set_color(std::uint32_t colour) {
    // Bits above the 24 colour bits are dropped, so 0xFF112233 is stored as 0x112233.
    block_color = colour & 0xFFFFFF;
}

}  // namespace kelvarn
