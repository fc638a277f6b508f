#pragma once

// The modes and maps the Host tab offers, with readable titles. Holds no state; any thread.

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvarn::desktop {

struct ModeChoice {
    std::string code;
    std::string title;
    int default_minutes = 0;
};

inline const std::vector<std::string> REGISTERED_MODE_CODES{
    "tdm", "ctf", "cctf", "zom", "vip", "mh", "tc", "dia", "dem", "oc", "arena"};
inline const std::vector<std::pair<std::string, std::string>> DIFFICULTIES{
    {"casual", "Casual"}, {"normal", "Normal"}, {"hard", "Hard"}, {"mixed", "Mixed"}};

std::vector<ModeChoice> mode_choices();
std::string mode_title(std::string_view code);
// Names of the .vxl files directly in the folder, sorted ignoring case.
std::vector<std::string> available_maps(const std::filesystem::path& maps_dir);
// The installed maps the mode's retail playlist (or its preset) recommends, then the custom maps
// whose sidecars name the mode.
std::vector<std::string> mode_pool(const std::filesystem::path& maps_dir, std::string_view mode);
std::vector<std::string> custom_maps_for_mode(const std::filesystem::path& maps_dir,
                                              std::string_view mode);
// "ToTheBridge" gives "To The Bridge".
std::string map_title(std::string_view name);
std::vector<int> player_count_options();

}  // namespace kelvarn::desktop
