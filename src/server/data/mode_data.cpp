/*
 * Builds one ModeData row per mode code by joining the retail tables with limits and class lists
 * chosen here, then serves the rows by code. The first call to all() runs build_rows, which calls
 * build_row for each entry of MODE_CODES; later calls reuse the same vector. get() normalises the
 * caller's text before searching those rows, so the references it returns point into that shared
 * table.
 */
#include "server/data/mode_data.h"

#include <array>
#include <utility>

#include "server/data/class_tables.h"
#include "server/data/retail_read.h"
#include "shared/retail_constants.h"
#include "shared/text.h"

namespace kelvarn::mode_data {
namespace {

// "nor" must stay first, because get() falls back to the front row. The codes are lower case to
// match the key that get() compares.
constexpr std::array<std::string_view, 13> MODE_CODES{
    "nor", "ctf", "cctf", "tdm", "dem", "mh", "oc", "dia", "tc", "vip", "zom", "tut", "ugc"};

constexpr std::array<std::pair<std::string_view, std::string_view>, 12> ALIASES{{
    {"zombie", "zom"},
    {"classic_ctf", "cctf"},
    {"classic-ctf", "cctf"},
    {"multihill", "mh"},
    {"multi-hill", "mh"},
    {"territory_control", "tc"},
    {"territory-control", "tc"},
    {"diamond", "dia"},
    {"diamond_mine", "dia"},
    {"demolition", "dem"},
    {"occupation", "oc"},
    {"tutorial", "tut"},
}};

std::string text_entry(const retail::RetailValue& map, std::string_view code,
                       std::string_view fallback) {
    // A missing entry and an entry that is not text both give the fallback.
    const auto* value = data_read::entry(map, code);
    if (value && value->kind() == retail::RetailValue::Kind::Text) return value->as_text();
    return std::string(fallback);
}

// Score and time defaults; the objective modes take their retail round and target counts.
std::pair<int, double> limits_for(std::string_view code) {
    if (code == "ctf") return {5, 1800.0};
    if (code == "cctf") return {5, 5400.0};
    if (code == "tdm") return {200, 900.0};
    if (code == "dem") return {1, 900.0};
    if (code == "mh") return {100, 1500.0};
    if (code == "oc") return {30, 900.0};
    if (code == "dia") return {retail::DIA_DIAMONDS_TO_GET_FOR_MAP_ROTATION(), 900.0};
    if (code == "tc") return {retail::TC_DEFAULT_BASE_COUNT_TO_USE(), 1500.0};
    if (code == "vip") return {retail::VIP_NOOF_ROUNDS_BEFORE_NEXT_MAP(), 900.0};
    if (code == "zom") return {retail::ZOM_NOOF_ROUNDS_BEFORE_NEXT_MAP(), 600.0};
    if (code == "ugc") return {0, 0.0};
    // Reached by "nor" and "tut", the two codes without a line of their own.
    return {10, 900.0};
}

std::vector<int> classes_for(std::string_view code) {
    if (code == "cctf") return data_read::int_list(retail::CLASSIC_TEAM_CLASSES());
    if (code == "tc" || code == "vip") return data_read::int_list(retail::MAFIA_TEAM_CLASSES());
    if (code == "ugc") return data_read::int_list(retail::UGC_TEAM_CLASSES());
    const auto& own = classes::KELVARN_TEAM_CLASSES;
    if (code == "tdm") return {own.begin(), own.end()};
    // Zombie mode offers the same classes as tdm plus the zombie class, appended last.
    if (code == "zom") {
        std::vector<int> out(own.begin(), own.end());
        out.push_back(retail::CLASS_ZOMBIE);
        return out;
    }
    return data_read::int_list(retail::DEFAULT_TEAM_CLASSES());
}

ModeData build_row(std::string_view code) {
    ModeData row;
    row.code = std::string(code);
    const auto* id = data_read::entry(retail::MODE_MODE_IDS(), code);
    // A code without a whole-number id in the retail table is sent as the NORMAL mode.
    row.mode_id = (id && id->is_whole()) ? static_cast<int>(id->as_int()) : retail::MODE::NORMAL;
    row.title_string = text_entry(retail::MODE_MAP_TITLES(), code, "TDM_TITLE");
    row.description_string = text_entry(retail::MODE_DESCRIPTIONS(), code, "");
    const std::string upper = text::to_upper(code);
    // These are built names, not looked-up text: "ctf" gives "CTF_INFOGRAPHIC_TEXT1".
    row.infographic1 = upper + "_INFOGRAPHIC_TEXT1";
    row.infographic2 = upper + "_INFOGRAPHIC_TEXT2";
    row.infographic3 = upper + "_INFOGRAPHIC_TEXT3";
    const auto [score, time] = limits_for(code);
    row.default_score_limit = score;
    row.default_time_limit = time;
    row.classic = code == "cctf";
    row.mafia = code == "tc" || code == "vip";
    row.allowed_classes = classes_for(code);
    return row;
}

std::vector<ModeData> build_rows() {
    std::vector<ModeData> rows;
    rows.reserve(MODE_CODES.size());
    for (auto code : MODE_CODES) rows.push_back(build_row(code));
    return rows;
}

}  // namespace

const std::vector<ModeData>& all() {
    static const std::vector<ModeData> rows = build_rows();
    return rows;
}

const ModeData& get(std::string_view code) {
    // " Classic-CTF " becomes "classic-ctf" here, and the alias table then turns it into "cctf".
    std::string key = text::to_lower(text::strip(code));
    for (const auto& [alias, target] : ALIASES) {
        if (key == alias) {
            key = std::string(target);
            // Aliases are folded once, so every alias must point straight at a code in MODE_CODES
            // and not at another alias.
            break;
        }
    }
    const auto& rows = all();
    for (const auto& row : rows) {
        if (row.code == key) return row;
    }
    return rows.front();  // "nor"
}

}  // namespace kelvarn::mode_data
