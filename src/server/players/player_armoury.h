#pragma once

// The armoury side of a player: the committed and staged class selection, the held tool, the
// server's own count of every hit-scan round, the reload cycle and the fire gate the shot
// handler asks. One of the bases of `Player`; every method runs on the gameplay thread. Times
// are monotonic seconds; a missing `now` means the present.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "server/data/weapons.h"
#include "server/players/class_selection.h"

namespace kelvarn {

class Player;

// Slack on the cadence of every shot and swing.
inline constexpr double FIRE_RATE_GRACE = 1.0 / 60.0;
// A reload this close to its end no longer blocks a shot: 0.1 s plus a tenth of its time.
inline constexpr double RELOAD_FIRE_GRACE_SECONDS = 0.1;
inline constexpr double RELOAD_FIRE_GRACE_FRACTION = 0.1;

// Magazine and reserve of one hit-scan weapon.
struct WeaponAmmo {
    int clip = 0;
    int reserve = 0;
    bool operator==(const WeaponAmmo&) const = default;
};

// The frame label before which the client's automatic reload of an emptied gun cannot have
// finished, and the tool it was emptied with.
struct AutoReloadFloor {
    int tool = 0;
    std::int64_t label = 0;
    bool operator==(const AutoReloadFloor&) const = default;
};

class PlayerArmoury {
  public:
    /// The active weapon becomes `weapon` when it is a hit-scan weapon, else the rifle; it is
    /// held (raw) and every hit-scan weapon gets its spawn ammunition.
    explicit PlayerArmoury(int weapon = weapons::DEFAULT_WEAPON_TOOL);

    // --- class selection --------------------------------------------------------------------
    /// Stores the class and re-derives the class state of the body (movement profile, block
    /// wallet, mover profile).
    void set_class_id(int class_id);
    /// Stages the selection for the next life; the current body is not touched.
    void stage_class_selection(const ClassSelection& selection);
    /// Commits the selection now: class, loadout (rule-enabled tools only with a server),
    /// constructs (only with prefabs enabled), editor items. Held tool and stocks are untouched.
    void apply_class_selection(const ClassSelection& selection);
    /// Commits the staged selection (or the staged class and loadout, normalised); true when
    /// one was committed.
    bool apply_pending_selection();

    // --- held tool ----------------------------------------------------------------------------
    /// The held tool is raw and a melee tool.
    bool is_spade_tool() const;
    /// The held tool is raw and a block tool.
    bool is_block_tool() const;
    /// The held tool is raw and a throwable explosive.
    bool is_grenade_tool() const;
    /// Raw: the held tool is a weapon tool; not raw: the active weapon is a hit-scan weapon.
    bool is_weapon_tool() const;
    /// The held hit-scan weapon, else the active weapon, else the rifle.
    int get_combat_weapon_type() const;
    /// The profile shots and swings of the held tool use.
    const weapons::WeaponProfile& get_weapon_profile() const;
    /// Switches the held tool; a raw hit-scan weapon also becomes the active weapon with its own
    /// ammunition. Authorises nothing. `raw` defaults to whether the tool is a real tool id.
    void set_tool(int tool, std::optional<bool> raw = std::nullopt);
    /// Replaces a held tool this life may no longer hold; the tool now held, or none.
    std::optional<int> ensure_legal_tool();
    /// Leaves the machine-gun tool after the gun was left; the new tool, or none.
    std::optional<int> on_machine_gun_unmounted();

    // --- ammunition -------------------------------------------------------------------------
    /// Every hit-scan weapon to its magazine size and initial reserve (construction, spawn and
    /// every restock but the ammo crate).
    void reset_weapon_ammo();
    /// The ammo-crate restock: every reserve gains its restock amount up to its maximum.
    void restock_weapon_ammo();

    // --- reload and fire ----------------------------------------------------------------------
    /// Whether a shot or swing may happen now; advances the reload, changes nothing else.
    /// `fire_interval` overrides the profile's; `loop` is the shot's frame label.
    bool can_fire(std::optional<double> now = std::nullopt,
                  std::optional<double> fire_interval = std::nullopt,
                  std::optional<std::int64_t> loop = std::nullopt);
    /// can_fire, and on acceptance spends the round and advances the cadence.
    bool consume_shot(std::optional<double> now = std::nullopt,
                      std::optional<double> fire_interval = std::nullopt,
                      std::optional<std::int64_t> loop = std::nullopt);
    /// After an accepted shot of a human: remembers the auto-reload floor when the magazine is
    /// empty and the label plausible, else forgets it.
    void _note_auto_reload_floor(std::optional<std::int64_t> loop, double interval);
    /// Accepts a client reload request; true tells the caller to relay it.
    bool start_reload(std::optional<double> now = std::nullopt);
    /// Completes the running cycle at once and ends the reload; false when none runs.
    bool finish_reload();
    /// Per simulated tick of a live player: advances the reload and announces its completion.
    void _advance_reload_and_announce(std::optional<double> now = std::nullopt);
    /// WeaponReload (player, held tool, is_done) to every in-game client; nothing without a
    /// server.
    void _broadcast_reload_state(bool is_done);

    // --- committed and staged selection -------------------------------------------------------
    int class_id = 0;
    std::vector<int> loadout;
    std::vector<std::string> prefabs;
    std::vector<int> ugc_tools;
    std::optional<ClassSelection> pending_selection;
    std::optional<int> pending_class_id;
    std::optional<std::vector<int>> pending_loadout;

    // --- tools ------------------------------------------------------------------------------
    int weapon = weapons::DEFAULT_WEAPON_TOOL;  // always a hit-scan weapon
    int tool = weapons::DEFAULT_WEAPON_TOOL;
    bool tool_is_raw = true;
    std::optional<int> _tool_before_mg;
    std::int64_t rejected_tool_updates = 0;  // held-tool bytes the ClientData handler refused
    // The editor paintbrush's spray button as the last ClientData reported it.
    bool ugc_paint_secondary_held = false;
    std::optional<int> mounted_entity_id;

    // --- ammunition, reload, cadence ----------------------------------------------------------
    int ammo_clip = 0;  // of `weapon`; authoritative for it
    int ammo_reserve = 0;
    std::map<int, WeaponAmmo> _weapon_ammo;  // every hit-scan weapon
    bool reloading = false;
    double reload_end_time = 0.0;
    std::optional<AutoReloadFloor> _auto_reload_floor;
    bool _reload_done_pending = false;
    double last_shot_time = 0.0;
    double next_shot_time = 0.0;  // bots' cadence

  protected:
    Player& self();
    const Player& self() const;

    // One cycle: loads what the magazine lacks (one round for a clip-reload gun).
    void _apply_reload_cycle();
    void _stop_reload();
    // Advances the running reload to `now`; true when it ended during this call.
    bool _advance_reload(double now);
    // Whether the frame label shows the client's automatic reload must have finished.
    bool _label_proves_reload(std::optional<std::int64_t> loop) const;
    // Whether the running reload refuses a shot at `now`; with `commit` the shot's effect on
    // the reload is applied.
    bool _reload_blocks_shot(double now, std::optional<std::int64_t> loop, bool commit);
};

}  // namespace kelvarn
