#pragma once

// Capture the flag with the classic rules: the classic soldier with the rifle for both teams,
// shooting while carrying, no timed return of a dropped intel, no minimap and classic corpses.
// On the wire it presents itself as capture the flag with the classic switch on.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "modes/ctf_mode.h"

namespace kelvarn {

inline constexpr CTFVariant CLASSIC_CTF_VARIANT{"cctf", "Classic CTF", 3.0, 3.0, false, true};

class ClassicCTFMode : public CTFMode {
  public:
    // The class selection's default disabled tools followed by the classic removals.
    static const std::vector<int>& _CLASSIC_DISABLED_TOOLS();

    explicit ClassicCTFMode(KelvarnServer& server);

    /// The classic soldier with the requested tools that remain, for both playing teams.
    std::optional<ClassSelection> prepare_join_selection(int team,
                                                         const ClassSelection& selection) override;
    /// Only the normalised classic loadout, and only on a playing team.
    std::optional<bool> allows_class_selection(Player& player,
                                               const ClassSelection& selection) override;
    bool owns_class_policy() const override;
    void configure_state_data(packets::StateData& packet) override;
    void configure_initial_info(packets::InitialInfo& packet) override;
    std::optional<std::vector<std::string>> stock_maps() const override;
};

/// A fresh ClassicCTFMode for the server (the registry's factory).
std::unique_ptr<BaseMode> make_classic_ctf_mode(KelvarnServer& server);

}  // namespace kelvarn
