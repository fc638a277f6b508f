/*
 * Draws bot profiles and unique callsigns from two random streams: one for traits, one for the
 * displayed names. create() settles the difficulty band, then draws each trait and calls
 * _callsign(), which keeps the names taken in a set until release_name() gives them back. Each
 * draw moves its stream on, so the order of the statements and the length and order of the word
 * lists decide what a seed yields.
 */
#include "server/bots/runtime/profile_factory.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "server/data/weapons.h"
#include "shared/text.h"

namespace kelvarn::bots {

namespace {

// Built on the first call and kept for the rest of the program, so pointers into it stay usable.
// The inner pairs follow the member order of DifficultyBand, and the transparent comparator lets a
// string_view be looked up without building a string.
const std::map<std::string, DifficultyBand, std::less<>>& bands() {
    static const std::map<std::string, DifficultyBand, std::less<>> value{
        {"casual", {{0.2, 0.45}, {0.38, 0.65}, {0.18, 0.32}, {2.0, 3.2}, {7.0, 11.0}, {0.2, 0.28}}},
        {"normal",
         {{0.45, 0.72}, {0.22, 0.45}, {0.09, 0.2}, {3.0, 4.8}, {10.0, 17.0}, {0.055, 0.105}}},
        {"hard", {{0.7, 0.9}, {0.18, 0.3}, {0.05, 0.13}, {4.0, 5.8}, {14.0, 22.0}, {0.022, 0.055}}},
    };
    return value;
}

using Words = std::vector<std::string_view>;

// Picked by index: adding, removing or moving a word changes the names a seed gives. The longest
// entries have 11 characters, which _styled_name() relies on when it falls back to a bare handle.
const Words HANDLES{
    "Pancake",     "Noodles",    "Biscuit",    "Pickles",    "Waffles",     "Nugget",
    "Muffin",      "Taco",       "Pretzel",    "Meatball",   "Dumpling",    "Toast",
    "Crumbs",      "Beans",      "Tater",      "Sprout",     "Pudding",     "Churro",
    "Gumbo",       "Nacho",      "Cheddar",    "Bagel",      "Kiwi",        "Mango",
    "Moose",       "Goose",      "Hamster",    "Walrus",     "Possum",      "Gecko",
    "Ferret",      "Llama",      "Panda",      "Koala",      "Beaver",      "Badger",
    "Otter",       "Raccoon",    "Pigeon",     "Lobster",    "Narwhal",     "Capybara",
    "Frosty",      "Sparky",     "Rusty",      "Dusty",      "Smokey",      "Ziggy",
    "Buster",      "Scooter",    "Rocco",      "Boomer",     "Tank",        "Diesel",
    "Chunk",       "Skipper",    "Bubbles",    "Wobble",     "Doodle",      "Zippy",
    "Gizmo",       "Widget",     "Sprocket",   "Pixel",      "Glitch",      "Lagger",
    "Ping",        "Noob",       "Newbie",     "Rookie",     "Camper",      "Spawny",
    "SpadeLord",   "BlockHead",  "DirtDigger", "MoleMan",    "Trencher",    "Sandbag",
    "Bunker",      "Voxelman",   "Cubey",      "Blocky",     "Bricky",      "Shovel",
    "Pickaxe",     "Digger",     "Tunneler",   "Sapper",     "Grenadier",   "BlockBandit",
    "DirtNap",     "MudMonkey",  "SodBuster",  "Gravel",     "Scaffold",    "Pillbox",
    "Foxhole",     "Dugout",     "Rampart",    "Parapet",    "Intel",       "FlagRunner",
    "Tentmaker",   "Jetboy",     "RocketMan",  "Headhunter", "Spadewalker", "Cratebox",
    "Minesweep",   "JustVibing", "SadPotato",  "AngryToast", "LazyLlama",   "SleepyBear",
    "HungryHippo", "CoffeeCup",  "TeaTime",    "Chonk",      "Snacks",      "SnackAttack",
    "BigSnacc",    "Yeet",       "Oof",        "Bonk",       "Bruh",        "Kaboom",
    "Splat",       "Thunk",      "Kerplunk",   "Boop",       "Grumpy",      "Wiggles",
    "Tofu",        "Pesto",      "Mochi",      "Ramen"};
const Words TITLES{"Sgt", "Cpl", "Pvt", "Doc", "Mr", "Captain", "Major", "Lil", "Big", "The"};
const Words ADJECTIVES{"Sneaky", "Lucky",  "Rusty",  "Dusty", "Crispy", "Salty",  "Spicy",
                       "Soggy",  "Grumpy", "Sleepy", "Fuzzy", "Tiny",   "Mega",   "Turbo",
                       "Silent", "Brave",  "Clumsy", "Wild",  "Swift",  "Frosty", "Cosmic",
                       "Rogue",  "Shady",  "Chill",  "Toxic", "Lazy",   "Mighty", "Wobbly"};
const Words NOUNS{"Mole",   "Badger", "Fox",     "Hawk",   "Otter",  "Raven",  "Wolf",
                  "Yak",    "Potato", "Toaster", "Brick",  "Shovel", "Cactus", "Pickle",
                  "Goblin", "Turtle", "Ninja",   "Pirate", "Viking", "Wizard", "Gnome",
                  "Duck",   "Sniper", "Digger",  "Camper", "Rocket", "Bandit", "Noodle"};
const Words SUFFIXES{"7",  "9",  "11", "12", "13", "21", "23", "33", "42", "77", "88", "99", "123",
                     "01", "02", "04", "07", "94", "97", "98", "2k", "_",  "_x", "YT", "HD"};
const Words LEGACY_CALLSIGNS{"Atlas",  "Bishop", "Bolt", "Comet",   "Echo",  "Flint", "Ghost",
                             "Harbor", "Ibis",   "Juno", "Kestrel", "Mako",  "Nova",  "Orbit",
                             "Pixel",  "Quartz", "Rook", "Sable",   "Tango", "Vex",   "Warden"};
const Words LEGACY_ADJECTIVES{"Blue",  "Brisk", "Calm",   "Copper", "Dusty", "Lucky",
                              "Quiet", "Red",   "Silver", "Swift",  "Wild"};
const Words LEGACY_NOUNS{"Badger", "Crow", "Fox", "Hawk", "Mole", "Otter", "Raven", "Wolf", "Yak"};

// Equals the upper clamp of the callsign budget in the constructor.
constexpr std::size_t MAX_CALLSIGN = 15;

std::string pick(BotRandom& rng, const Words& words) {
    return std::string(words[rng.index(words.size())]);
}

// The cast matters where char is signed: a byte such as 0xC3 would be negative there and pass the
// comparison.
bool plain_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Gives the name stream a start of its own, so redrawing a rejected name does not shift the
// traits. Seed 0 gives 1851878757 and seed 1 gives 1851886676.
std::int64_t name_seed(std::int64_t seed) {
    // Wraps like the unsigned arithmetic it is, whatever the configured seed.
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(seed) * 7919u + 1851878757u);
}

}  // namespace

// Matches lower-case names only; create() folds the case before asking.
const DifficultyBand* difficulty_band(std::string_view name) {
    const auto found = bands().find(name);
    return found == bands().end() ? nullptr : &found->second;
}

// The lower clamp of 3 matches the shortest name _callsign() accepts; with a smaller limit its
// loop could never succeed.
ProfileFactory::ProfileFactory(std::int64_t seed, int callsign_budget)
    : traits_(seed), names_(name_seed(seed)), limit_(std::clamp(callsign_budget, 3, 15)) {}

// The result is never shown as a name, but it is drawn from the trait stream and retried while
// taken. Its draws therefore shape the traits that follow, and dropping it would change the
// profiles of a seed. Returns an empty string when all attempts fail.
std::string ProfileFactory::_legacy_pick() {
    for (int attempt = 0; attempt < CALLSIGN_ATTEMPTS; ++attempt) {
        std::string name;
        switch (traits_.randint(0, 3)) {
            case 0:
                name = pick(traits_, LEGACY_CALLSIGNS);
                break;
            case 1:
                name = pick(traits_, LEGACY_CALLSIGNS);
                name += std::to_string(traits_.randint(10, 99));
                break;
            case 2:
                name = pick(traits_, LEGACY_ADJECTIVES);
                // Appended in a statement of its own because the operands of + have no fixed
                // evaluation order, and the adjective must be drawn before the noun.
                name += pick(traits_, LEGACY_NOUNS);
                break;
            default:
                name = pick(traits_, LEGACY_NOUNS);
                name += std::to_string(traits_.randint(2, 89));
                break;
        }
        // The present words reach 12 characters at most, as in "CopperBadger", so the cut matters
        // only if longer ones are added.
        if (name.size() > MAX_CALLSIGN) name.resize(MAX_CALLSIGN);
        if (name.size() >= 3 && !legacy_in_use_.contains(name)) {
            legacy_in_use_.insert(name);
            return name;
        }
    }
    return {};
}

std::string ProfileFactory::_styled_name() {
    const double r = names_.random();
    std::string name;
    if (r < 0.3) {
        name = pick(names_, HANDLES);
    } else if (r < 0.5) {
        name = pick(names_, HANDLES);
        name += pick(names_, SUFFIXES);
    } else if (r < 0.68) {
        name = pick(names_, ADJECTIVES);
        name += pick(names_, NOUNS);
    } else if (r < 0.78) {
        name = pick(names_, TITLES);
        name += pick(names_, HANDLES);
    } else if (r < 0.88) {
        name = pick(names_, ADJECTIVES);
        name += "_" + pick(names_, NOUNS);
        name = text::to_lower(name);
    } else if (r < 0.95) {
        name = text::to_lower(pick(names_, HANDLES));
        name += std::to_string(names_.randint(1, 99));
    } else {
        const std::string noun = pick(names_, NOUNS);
        name = names_.random() < 0.6 ? "xX" + noun + "Xx" : "x" + noun + "x";
    }
    // With the present lists only a title and a handle can get here: "CaptainSnackAttack" has 18
    // characters. A bare handle replaces it, since a cut would leave a broken word.
    if (name.size() > MAX_CALLSIGN) name = pick(names_, HANDLES);
    return name;
}

// Makes the legacy pick first, whatever name follows, so the trait stream moves on in the same
// way. An over-long name is drawn again instead of being cut.
std::string ProfileFactory::_callsign() {
    const std::string legacy = _legacy_pick();
    const auto limit = static_cast<std::size_t>(limit_);
    for (int attempt = 0; attempt < CALLSIGN_ATTEMPTS; ++attempt) {
        std::string name = _styled_name();
        if (name.size() > limit) continue;
        // Different styles can differ in case alone: "Frosty7" and "frosty7" share one key, so the
        // second is refused.
        const std::string folded = text::to_lower(name);
        if (name.size() >= 3 && plain_ascii(name) && !in_use_.contains(folded)) {
            in_use_.insert(folded);
            // Kept under the folded name, the key release_name() looks up.
            if (!legacy.empty()) legacy_of_[folded] = legacy;
            return name;
        }
    }
    char fallback[16];
    // The remainder holds the number to four digits, so the text has 7 characters and fits the
    // buffer with its terminator. With 12 names in use it reads "Bot0012".
    std::snprintf(fallback, sizeof fallback, "Bot%04zu", in_use_.size() % 10000);
    std::string name(fallback);
    if (name.size() > limit) name.resize(limit);
    in_use_.insert(text::to_lower(name));
    // The legacy pick stays taken: the fallback remembers none to give back.
    return name;
}

BotProfile ProfileFactory::create(std::string_view difficulty) {
    std::string band_name = text::to_lower(std::string(difficulty));
    // A known name costs no draw here, while any other takes one, so the same seed gives other
    // traits for "normal" than for a mixed draw that lands on "normal".
    if (!difficulty_band(band_name)) {
        const double r = traits_.random();
        band_name = r < 0.2 ? "casual" : (r < 0.8 ? "normal" : "hard");
    }
    // Never null: the name was either found above or is one of the three keys just assigned.
    const DifficultyBand& band = *difficulty_band(band_name);
    auto draw = [this](const std::pair<double, double>& bounds) {
        return traits_.uniform(bounds.first, bounds.second);
    };
    BotProfile profile;
    profile.difficulty = band_name;
    profile.skill = draw(band.skill);
    // Sits between trait draws and itself draws from the trait stream; moving it, or any draw
    // around it, changes the profiles of a seed.
    profile.name = _callsign();
    profile.aggression = traits_.uniform(0.25, 0.9);
    profile.caution = traits_.uniform(0.2, 0.9);
    profile.teamwork = traits_.uniform(0.3, 0.95);
    profile.creativity = traits_.uniform(0.15, 0.85);
    profile.reaction_time = draw(band.reaction);
    profile.tracking_delay = draw(band.tracking);
    profile.turn_speed = draw(band.turn_speed);
    profile.turn_acceleration = draw(band.turn_acceleration);
    profile.burst_discipline = traits_.uniform(0.35, 0.9);
    profile.preferred_range = traits_.uniform(14.0, 36.0);
    profile.aim_noise = draw(band.aim_noise);
    profile.class_preferences = traits_.sample(weapons::DEFAULT_TEAM_CLASSES(), 2);
    // Derived from skill without a draw: a skill of 0.8 gives 0.3 + 0.52 = 0.82.
    profile.recoil_control = 0.3 + 0.65 * profile.skill;
    return profile;
}

// An unknown name changes nothing. A fallback name has no legacy pick on record, so only the
// callsign is freed.
void ProfileFactory::release_name(std::string_view name) {
    const std::string folded = text::to_lower(std::string(name));
    in_use_.erase(folded);
    const auto legacy = legacy_of_.find(folded);
    if (legacy == legacy_of_.end()) return;
    // Must come before the map entry is erased, because the pick is read through that entry.
    legacy_in_use_.erase(legacy->second);
    legacy_of_.erase(legacy);
}

}  // namespace kelvarn::bots
