/*
 * Resolves the mode names an operator may type to the ModeClass object that holds the mode's
 * factory. Several spellings point at one object, so comparing pointers is enough to tell whether
 * two names mean the same mode. Lookups by name are stripped and lower-cased before they reach the
 * one process-wide table, which register_mode extends or overwrites without any locking.
 */
#include "modes/mode_registry.h"

#include <map>

#include "modes/arena_mode.h"
#include "modes/classic_ctf_mode.h"
#include "modes/ctf_mode.h"
#include "modes/demolition_mode.h"
#include "modes/diamond_mine_mode.h"
#include "modes/multi_hill_mode.h"
#include "modes/occupation_mode.h"
#include "modes/tdm_mode.h"
#include "modes/territory_control_mode.h"
#include "modes/vip_mode.h"
#include "modes/zombie_mode.h"
#include "server/data/mode_data.h"
#include "shared/text.h"

namespace kelvarn::modes {
namespace {

// The eleven registered classes. Each mode's factory is attached here when that mode is built.
const ModeClass CTF_MODE{"CTFMode", &make_ctf_mode};
const ModeClass CLASSIC_CTF_MODE{"ClassicCTFMode", &make_classic_ctf_mode};
const ModeClass TDM_MODE{"TDMMode", &make_tdm_mode};
const ModeClass ARENA_MODE{"ArenaMode", &make_arena_mode};
const ModeClass VIP_MODE{"VIPMode", &make_vip_mode};
const ModeClass ZOMBIE_MODE{"ZombieMode", &make_zombie_mode};
const ModeClass MULTI_HILL_MODE{"MultiHillMode", &make_multi_hill_mode};
const ModeClass TERRITORY_CONTROL_MODE{"TerritoryControlMode", &make_territory_control_mode};
const ModeClass DIAMOND_MINE_MODE{"DiamondMineMode", &make_diamond_mine_mode};
const ModeClass DEMOLITION_MODE{"DemolitionMode", &make_demolition_mode};
const ModeClass OCCUPATION_MODE{"OccupationMode", &make_occupation_mode};

using Registry = std::map<std::string, const ModeClass*, std::less<>>;

// Built on the first call, so a register_mode call made during static initialisation still finds
// the built-in entries in place and can replace them.
Registry& registry() {
    static Registry table{
        {"ctf", &CTF_MODE},
        {"cctf", &CLASSIC_CTF_MODE},
        {"classic_ctf", &CLASSIC_CTF_MODE},
        {"classic-ctf", &CLASSIC_CTF_MODE},
        {"tdm", &TDM_MODE},
        {"arena", &ARENA_MODE},
        {"vip", &VIP_MODE},
        {"zom", &ZOMBIE_MODE},
        {"zombie", &ZOMBIE_MODE},
        {"mh", &MULTI_HILL_MODE},
        {"multihill", &MULTI_HILL_MODE},
        {"multi-hill", &MULTI_HILL_MODE},
        {"tc", &TERRITORY_CONTROL_MODE},
        {"territory_control", &TERRITORY_CONTROL_MODE},
        {"territory-control", &TERRITORY_CONTROL_MODE},
        {"dia", &DIAMOND_MINE_MODE},
        {"diamond", &DIAMOND_MINE_MODE},
        {"diamond_mine", &DIAMOND_MINE_MODE},
        {"dem", &DEMOLITION_MODE},
        {"demolition", &DEMOLITION_MODE},
        {"oc", &OCCUPATION_MODE},
        {"occupation", &OCCUPATION_MODE},
    };
    return table;
}

std::string normalise(std::string_view name) {
    return text::to_lower(text::strip(name));
}

// Expects a name already in table form. The map's transparent comparison lets a string_view be
// searched without building a string.
const ModeClass* lookup(std::string_view normalised) {
    const auto& table = registry();
    auto it = table.find(normalised);
    return it == table.end() ? nullptr : it->second;
}

}  // namespace

const ModeClass* get_mode_class(std::string_view name) {
    return lookup(normalise(name));
}

std::optional<std::string> canonical_mode_code(std::string_view name) {
    std::string normalised = normalise(name);
    const ModeClass* cls = lookup(normalised);
    if (cls == nullptr) return std::nullopt;
    // The wire data folds its own aliases; its code wins only when it names this very class,
    // which is how "arena" (no wire data of its own) stays "arena".
    const std::string code(mode_data::get(normalised).code);
    // An unregistered code looks up as nullptr and cannot match, since cls is non-null here. With
    // "zombie", a wire code of "zom" would be returned because both names hold the same pointer;
    // otherwise the normalised input itself is the answer.
    if (code != "nor" && lookup(code) == cls) return code;
    return normalised;
}

std::vector<std::string> registered_mode_codes() {
    std::vector<std::string> names;
    for (const auto& [name, cls] : registry()) names.push_back(name);
    return names;
}

// Keeps the address, not a copy, so `mode_class` must outlive every later lookup. Only this one
// name is redirected: registering "dia" anew leaves "diamond" on the built-in class.
void register_mode(std::string_view name, const ModeClass& mode_class) {
    registry().insert_or_assign(text::to_lower(name), &mode_class);
}

}  // namespace kelvarn::modes
