#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kelvarn::mode_data {

// What the retail client expects in InitialInfo and StateData for one mode code.
struct ModeData {
    std::string code;
    int mode_id = 0;  // the mode byte of InitialInfo and StateData
    std::string title_string;
    std::string description_string;
    std::string infographic1;
    std::string infographic2;
    std::string infographic3;
    int default_score_limit = 10;
    double default_time_limit = 1200.0;  // seconds
    bool classic = false;
    bool mafia = false;
    std::vector<int> allowed_classes;
};

/// The row of a mode code: trimmed, lower-cased, aliases folded; the "nor" row for any code
/// without one. Never fails.
const ModeData& get(std::string_view code);

/// Every row in table order: nor, ctf, cctf, tdm, dem, mh, oc, dia, tc, vip, zom, tut, ugc.
const std::vector<ModeData>& all();

}  // namespace kelvarn::mode_data
