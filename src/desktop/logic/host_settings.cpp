/*
 * Translates between the server's configuration document and the flat HostSettings, and derives
 * ports, hosting hints and invitation text from them. read() fills the settings with defaults for
 * missing keys, problems() lists what a user must correct, and apply() writes the settings back.
 * apply() does not check ranges such as the port's, so problems() has to be consulted before it.
 * Switches go through switch_of(), which uses read_switch(), and the port functions work on the
 * document itself, not on HostSettings.
 */
#include "desktop/logic/host_settings.h"

#include <openssl/rand.h>

#include <algorithm>
#include <set>
#include <stdexcept>

#include "server/base/config_switch.h"
#include "server/host/config_loader.h"
#include "shared/text.h"
#include "shared/utf8.h"

namespace kelvarn::desktop {

namespace fs = std::filesystem;

namespace {

// Leaves out l, I, O, 0 and 1, which are easily confused when a password is read aloud or copied
// by hand. That makes 25 lower-case letters, 24 capitals and 8 digits, the 57 asserted below.
constexpr std::string_view PASSWORD_ALPHABET =
    "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
static_assert(PASSWORD_ALPHABET.size() == 57);

// Strings come back without TOML quotes and null as empty text, so a value of another type in a
// text setting is still shown instead of rejected.
std::string text_of(const TomlValue& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
    if (value.is_null()) return "";
    return format_toml_value(value);
}

// Accepts more than integers: 24.9 is cut to 24, true counts as 1 and the text " 24 " is stripped
// and parsed. Anything else, a list or "abc" for instance, throws, and `name` serves only to say
// which setting was at fault.
long long integer_of(const TomlValue& value, const char* name) {
    if (value.is_number_integer()) return value.get<long long>();
    if (value.is_number_float()) return static_cast<long long>(value.get<double>());
    if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
    if (value.is_string()) {
        if (auto number = text::parse_int(text::strip(value.get<std::string>()))) return *number;
    }
    throw std::invalid_argument(std::string(name) + " is not a whole number");
}

// A value that is not a list gives an empty result without an error, so a map_rotation written as
// a single string reads as no rotation at all.
std::vector<std::string> texts_of(const TomlValue& value) {
    std::vector<std::string> out;
    if (!value.is_array()) return out;
    for (const auto& item : value) out.push_back(text_of(item));
    return out;
}

TomlValue array_of(const std::vector<std::string>& items) {
    TomlValue out = TomlValue::array();
    for (const auto& item : items) out.push_back(item);
    return out;
}

// The integer of an optional port-like key; none when missing, empty or unusable.
std::optional<long long> optional_integer(const ConfigDocument& doc, const char* section,
                                          const char* key) {
    // Stricter on types than integer_of() yet does not throw for an unusable value: floats and
    // booleans give none, and callers put their own default in place.
    const auto value = doc.get(section, key);
    if (!value) return std::nullopt;
    if (value->is_number_integer()) return value->get<long long>();
    if (value->is_string()) {
        if (auto number = text::parse_int(text::strip(value->get<std::string>()))) return *number;
    }
    return std::nullopt;
}

}  // namespace

std::string generate_admin_password(std::size_t length) {
    // Twelve characters is the floor: a request for 8 yields 12.
    const std::size_t count = std::max<std::size_t>(12, length);
    // Bytes at or above the largest multiple of 57 are drawn again, so every character is
    // equally likely.
    constexpr unsigned LIMIT = 256 - 256 % PASSWORD_ALPHABET.size();
    std::string out;
    while (out.size() < count) {
        unsigned char bytes[64];
        // On failure the buffer may hold no random data, so stopping here prevents a predictable
        // password.
        if (RAND_bytes(bytes, sizeof bytes) != 1) {
            throw std::runtime_error("the system's random source failed");
        }
        for (unsigned char byte : bytes) {
            // 256 % 57 is 28, so LIMIT is 228, four full rounds of the alphabet. Bytes 228 to 255
            // are skipped; without that the first 28 characters would come up more often. Bytes
            // left over once the password is full are ignored too.
            if (byte >= LIMIT || out.size() >= count) continue;
            // Byte 60 gives index 3, the letter d.
            out += PASSWORD_ALPHABET[byte % PASSWORD_ALPHABET.size()];
        }
    }
    return out;
}

bool admin_password_is_shipped_default(const ConfigDocument& doc) {
    const auto value = doc.get("admin", "password");
    // A missing key counts as the shipped default, while a password of another type, such as a
    // number, does not.
    return !value || (value->is_string() && value->get<std::string>() == SHIPPED_ADMIN_PASSWORD);
}

// Returns the new password only when it replaced one; none means the document was left alone.
std::optional<std::string> ensure_admin_password(ConfigDocument& doc) {
    if (!admin_password_is_shipped_default(doc)) return std::nullopt;
    std::string password = generate_admin_password();
    doc.set("admin", "password", password);
    return password;
}

std::optional<bool> switch_of(const TomlValue& value) {
    if (value.is_boolean()) return read_switch(ConfigValue(value.get<bool>())).value;
    if (value.is_string()) return read_switch(ConfigValue(value.get<std::string>())).value;
    if (value.is_number_integer())
        return read_switch(ConfigValue(static_cast<std::int64_t>(value.get<long long>()))).value;
    if (value.is_number_float()) return read_switch(ConfigValue(value.get<double>())).value;
    // A list or a table is no switch for the server either.
    return std::nullopt;
}

// Unreadable counts as off here. Where that would hide a mistake, as in read(), switch_of() is
// called directly.
bool truth_of(const TomlValue& value) {
    return switch_of(value).value_or(false);
}

HostSettings read(const ConfigDocument& doc) {
    HostSettings s;
    s.name = text_of(doc.get("server", "name", "Kelvarn Server"));
    s.mode = text_of(doc.get("game", "default_mode", "tdm"));
    s.start_map = text_of(doc.get("game", "default_map", "DarudOduvov"));
    s.custom_rotation = texts_of(doc.get("lobby", "map_rotation", TomlValue::array()));
    // The rotation kind is not stored but inferred from the list. Empty means "retail", one entry
    // equal to the start map means "single", and the rest is "custom". Case is ignored, so
    // ["darudoduvov"] with start map DarudOduvov is "single", while one different map is "custom".
    if (s.custom_rotation.empty()) {
        s.rotation = "retail";
    } else if (s.custom_rotation.size() == 1 &&
               utf8::case_folded(s.custom_rotation.front()) == utf8::case_folded(s.start_map)) {
        s.rotation = "single";
    } else {
        s.rotation = "custom";
    }
    s.max_players = integer_of(doc.get("server", "max_players", 24), "server.max_players");
    const auto bots_enabled = switch_of(doc.get("bots", "enabled", false));
    // Treating an unreadable value as off would let a later apply() overwrite it with false, so it
    // is reported instead.
    if (!bots_enabled) throw std::invalid_argument("bots.enabled must be true or false");
    s.bots_enabled = *bots_enabled;
    // Any text other than "fixed" is taken as "backfill", so the code below has just two modes to
    // handle.
    s.bot_mode =
        text_of(doc.get("bots", "population_mode", "backfill")) == "fixed" ? "fixed" : "backfill";
    // bot_target stands for a different key in each mode: max_bots when fixed, fill_target when
    // backfilling. apply() uses the same pairing.
    s.bot_target =
        integer_of(doc.get("bots", s.bot_mode == "fixed" ? "max_bots" : "fill_target", 12), "bots");
    s.difficulty = text_of(doc.get("bots", "difficulty", "mixed"));
    s.password = text_of(doc.get("server", "password", ""));
    s.admin_password = text_of(doc.get("admin", "password", ""));
    s.auto_admin = texts_of(doc.get("admin", "auto_admin", TomlValue::array()));
    s.port = integer_of(doc.get("server", "port", SHIPPED_SAMPLE_PORT), "server.port");
    return s;
}

// Mirrors read(): each rotation kind is turned back into the list from which read() infers it.
void apply(ConfigDocument& doc, const HostSettings& s) {
    doc.set("server", "name", std::string(text::strip(s.name)));
    doc.set("game", "default_mode", s.mode);
    doc.set("game", "default_map", s.start_map);
    if (s.rotation == "retail") {
        // The empty list is what read() recognises as "retail"; custom_rotation is not written in
        // this case.
        doc.set("lobby", "map_rotation", TomlValue::array());
    } else if (s.rotation == "single") {
        doc.set("lobby", "map_rotation", array_of({s.start_map}));
    } else {
        doc.set("lobby", "map_rotation", array_of(s.custom_rotation));
    }
    doc.set("server", "max_players", s.max_players);
    doc.set("bots", "enabled", s.bots_enabled);
    const long long target = std::max(0LL, s.bot_target);
    if (s.bot_mode == "fixed") {
        doc.set("bots", "population_mode", "fixed");
        doc.set("bots", "max_bots", target);
    } else {
        doc.set("bots", "population_mode", "backfill");
        doc.set("bots", "fill_target", target);
        // In backfill mode max_bots must not be below the fill target, so it is raised when needed
        // and never lowered. With a target of 12, a stored 8 becomes 12 and a stored 20 stays. A
        // missing or unparsable value counts as 0.
        long long stored = 0;
        if (auto value = doc.get("bots", "max_bots"); value && value->is_number()) {
            stored = value->get<long long>();
        } else if (value && value->is_string() && !value->get<std::string>().empty()) {
            stored = text::parse_int(value->get<std::string>()).value_or(0);
        }
        if (stored < target) doc.set("bots", "max_bots", target);
    }
    doc.set("bots", "difficulty", s.difficulty);
    doc.set("server", "password", s.password);
    // An empty field means "keep the present one", so saving the settings cannot blank the admin
    // password.
    if (!s.admin_password.empty()) doc.set("admin", "password", s.admin_password);
    // Compared as texts and written only on a difference, so an unchanged list is left as it
    // stands in the document.
    if (texts_of(doc.get("admin", "auto_admin", TomlValue::array())) != s.auto_admin) {
        doc.set("admin", "auto_admin", array_of(s.auto_admin));
    }
    doc.set("server", "port", s.port);
}

// Collects every finding instead of stopping at the first, so the user can correct them together;
// an empty result means nothing was found.
std::vector<std::string> problems(const HostSettings& s) {
    std::vector<std::string> out;
    if (text::strip(s.name).empty()) out.emplace_back("Give the server a name.");
    // size() counts bytes, not characters: in UTF-8, forty letters é take 80 bytes and are
    // refused.
    if (s.password.size() > 64) out.emplace_back("The join password can be at most 64 bytes.");
    if (s.port < 1 || s.port > 65535) out.emplace_back("The port must be between 1 and 65535.");
    if (s.max_players < 1 || s.max_players > 255) {
        out.emplace_back("Max players must be between 1 and 255.");
    }
    if (s.bot_target < 0) out.emplace_back("The bot count cannot be negative.");
    // An empty list would be saved as such and come back from read() as "retail", losing the
    // user's choice.
    if (s.rotation == "custom" && s.custom_rotation.empty()) {
        out.emplace_back("Pick at least one map for the custom rotation.");
    }
    std::vector<std::string> rejected;
    for (const auto& entry : s.auto_admin) {
        if (!normalize_admin_identity(entry)) rejected.push_back(entry);
    }
    if (!rejected.empty()) {
        // Names three entries at most, which keeps the message short when a long list of names was
        // pasted in.
        rejected.resize(std::min<std::size_t>(rejected.size(), 3));
        out.push_back("Auto-admin takes steam:<SteamID64> or quillon:<account id>, not names: " +
                      text::join(rejected, ", "));
    }
    return out;
}

// Splits on commas and white space alike and drops empty pieces: "a, b,,c" gives a, b and c. Order
// and duplicates are kept, and the entries are not checked here; problems() does that.
std::vector<std::string> parse_auto_admin(std::string_view text) {
    std::string spaced(text);
    std::replace(spaced.begin(), spaced.end(), ',', ' ');
    std::vector<std::string> out;
    std::string current;
    for (char c : spaced) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
            if (!current.empty()) out.push_back(std::move(current));
            // A moved-from string is valid but its content is unspecified, so it has to be cleared
            // before the next entry is collected.
            current.clear();
        } else {
            current += c;
        }
    }
    // The last entry usually has no separator after it and would otherwise be lost.
    if (!current.empty()) out.push_back(std::move(current));
    return out;
}

int query_port(const ConfigDocument& doc) {
    const long long game = optional_integer(doc, "server", "port").value_or(SHIPPED_SAMPLE_PORT);
    const long long query = optional_integer(doc, "steam", "query_port").value_or(0);
    // Zero, also used for a missing or unusable key, means "the port after the game port": game
    // port 32887 gives 32888.
    return static_cast<int>(query == 0 ? game + 1 : query);
}

std::vector<int> server_ports(const ConfigDocument& doc, std::optional<int> port) {
    const int game =
        port ? *port
             : static_cast<int>(
                   optional_integer(doc, "server", "port").value_or(SHIPPED_SAMPLE_PORT));
    // The set sorts the ports and merges equal ones, so a query port equal to the game port is
    // listed once.
    std::set<int> ports{game};
    // With Steam off the game port is the only one. With it on, game port 32887 and no other port
    // keys, the result is 8766, 32887, 32888. The query port follows the same rule as
    // query_port(), but from the `port` argument when one is given.
    if (truth_of(doc.get("steam", "enabled", false))) {
        const long long query = optional_integer(doc, "steam", "query_port").value_or(0);
        ports.insert(static_cast<int>(query == 0 ? game + 1 : query));
        ports.insert(static_cast<int>(optional_integer(doc, "steam", "steam_port").value_or(8766)));
    }
    return {ports.begin(), ports.end()};
}

Readiness steam_p2p_readiness(const fs::path& /*root*/, const ConfigDocument& doc,
                              Platform platform, const std::optional<fs::path>& helper,
                              std::optional<bool> steam_is_running) {
    // The checks run from what the user cannot change to what a setting or a program start can
    // fix, and the first failure is the only one reported.
    if (platform != Platform::windows) {
        return {false, "Steam P2P hosting currently needs a Windows host.", ""};
    }
    if (!helper) {
        return {false, "The Steam relay helper (relay/vrn-retail-relay.exe) is not in this build.",
                ""};
    }
    if (truth_of(doc.get("velmora", "require_identity", false))) {
        return {false, "Turn off [velmora] require_identity to host over Steam P2P.", ""};
    }
    // Comparing the optional with false is deliberate: unknown is not equal to false, so the hint
    // appears only when Steam is known to be stopped. Hosting still counts as ready in that case.
    if (steam_is_running == false) {
        return {true, "", "Steam is not running. Start Steam and sign in so friends can join."};
    }
    return {true, "", ""};
}

std::optional<bool> steam_running() {
    // The registry value that tells it exists on Windows only.
    return std::nullopt;
}

// Each note pairs a level ("bad", "warn", "ok" or "info") with its text. A bad note does not end
// the function, so the remaining advice is still given.
std::vector<std::pair<std::string, std::string>> steam_browser_readiness(const fs::path& root,
                                                                         const ConfigDocument& doc,
                                                                         Platform platform) {
    std::vector<std::pair<std::string, std::string>> notes;
    if (platform != Platform::windows) {
        notes.emplace_back(
            "bad",
            "The Steam browser registrar uses a Windows helper; it is not available on "
            "this OS.");
    }
    const std::string configured = text_of(doc.get("steam", "runtime_dir", ""));
    // A relative runtime_dir is taken from the server's root, not from the current directory, and
    // an empty one means <root>/steam-runtime.
    fs::path runtime = configured.empty()                   ? root / "steam-runtime"
                       : fs::path(configured).is_absolute() ? fs::path(configured)
                                                            : root / configured;
    std::error_code ec;
    // With the error code, a folder that cannot be read leads to the "warn" note below instead of
    // an exception.
    if (fs::is_regular_file(runtime / "steam_api.dll", ec)) {
        notes.emplace_back("ok", "Steam runtime found in " + runtime.string() + ".");
    } else {
        notes.emplace_back("warn", "Put the original 32-bit steam_api.dll in " + runtime.string() +
                                       " (not included for licensing reasons; see "
                                       "steam-runtime/README.txt).");
    }
    const long long port = optional_integer(doc, "server", "port").value_or(SHIPPED_SAMPLE_PORT);
    if (port != RETAIL_GAME_PORT) {
        notes.emplace_back("warn", "The stock browser always connects to port " +
                                       std::to_string(RETAIL_GAME_PORT) + "; your port is " +
                                       std::to_string(port) + ".");
    }
    std::vector<std::string> ports;
    for (int p : server_ports(doc)) ports.push_back(std::to_string(p));
    notes.emplace_back(
        "info", "Forward UDP " + text::join(ports, ", ") + " on your router (game, query, Steam).");
    return notes;
}

// Builds text meant to be passed on, so it says that a password is needed without containing it.
// An address that is missing or empty loses its line, and the lobby id appears only when
// steam_hosted is set.
std::string join_info(std::string_view name, const std::optional<std::string>& public_ip,
                      const std::optional<std::string>& lan_ip, int port, bool password,
                      bool steam_hosted, std::string_view steam_lobby) {
    std::vector<std::string> lines;
    const std::string port_text = std::to_string(port);
    lines.push_back("Kelvarn server: " + std::string(name));
    if (public_ip && !public_ip->empty())
        lines.push_back("Internet: " + *public_ip + ":" + port_text);
    if (lan_ip && !lan_ip->empty()) {
        lines.push_back("Same network (LAN): " + *lan_ip + ":" + port_text);
    }
    if (steam_hosted) {
        lines.push_back("Steam: find it as [Steam] " + std::string(name) +
                        " in the in-game server browser (retail client with the Steam relay "
                        "drop-in; no port forwarding needed)");
        if (!steam_lobby.empty()) lines.push_back("Steam lobby id: " + std::string(steam_lobby));
    }
    if (password) lines.emplace_back("Password required (ask the host).");
    lines.push_back("Get the game client: " + std::string(PROJECT_SITE));
    return text::join(lines, "\n");
}

}  // namespace kelvarn::desktop
