/*
 * Builds a client's JSON report by copying values out of the server snapshot `s` and nesting them
 * in the layout the client uses.
 */
#pragma once

#include <nlohmann/json.hpp>

namespace kelvarn::test {

// A client payload that agrees with the server snapshot in every compared value.
inline nlohmann::json matching_payload(const nlohmann::json& s) {
    // Three values change name or place: `jump_held` becomes `jump`, `grounded` leaves the states
    // for `estimated_grounded`, and `anchor_delta` becomes `delta_anchor_to_surface`. `s` is
    // const, so nlohmann's `operator[]` cannot add a missing key; each key read here has to be
    // present.
    return nlohmann::json{{"snapshot",
                           {{"player",
                             {{"position", s["position"]},
                              {"velocity", s["velocity"]},
                              {"orientation", s["orientation"]},
                              {"states",
                               {{"airborne", s["states"]["airborne"]},
                                {"wade", s["states"]["wade"]},
                                {"jump", s["states"]["jump_held"]},
                                {"crouch", s["states"]["crouch"]}}}}},
                            {"derived",
                             {{"surface_z", s["derived"]["surface_z"]},
                              {"estimated_grounded", s["states"]["grounded"]},
                              {"delta_anchor_to_surface", s["derived"]["anchor_delta"]},
                              {"step_delta", 0.0},
                              {"last_landing_speed", 0.0}}}}},
                          {"client_state", {{"disable_player_input", false}}},
                          {"anchors", {{"frame", 7}}}};
}

}  // namespace kelvarn::test
