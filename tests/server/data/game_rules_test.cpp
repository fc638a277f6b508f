/*
 * Checks the rule catalogue, the conversion and refusal of incoming values, and the queries that
 * read a GameRules object. Most cases start from server_defaults, change values through apply or
 * set, and read them back with get, enabled or the tool and class checks. apply converts a value
 * and tests it against the rule's choices, while set stores what it is given. A rule with nothing
 * stored reads as its catalogue default, so erase brings that default back.
 */
#include "server/data/game_rules.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "shared/errors.h"

namespace kelvarn {
namespace {

// Each call starts from fresh server defaults, so cases cannot affect one another. The key must be
// the full catalogue key, since it is also passed to get, which takes no aliases.
RuleValue applied(const std::string& key, RawRuleValue value) {
    GameRules rules = GameRules::server_defaults();
    rules.apply({{key, std::move(value)}});
    return rules.get(key);
}

// Turns the outcome into text, so one comparison covers both whether the value was refused and the
// exact message. Only ValueError is caught; another exception type would fail the test.
std::string refusal(const std::string& key, RawRuleValue value) {
    GameRules rules = GameRules::server_defaults();
    try {
        rules.apply({{key, std::move(value)}});
    } catch (const ValueError& e) {
        return e.what();
    }
    return "(accepted)";
}

TEST(GameRulesCatalogue, HoldsEveryRuleOnceInOrder) {
    const auto& rules = RULE_DEFINITIONS();
    ASSERT_EQ(rules.size(), 102u);
    std::set<std::string> keys;
    for (const auto& rule : rules) {
        // insert reports false in its second member when the key was already there, which is how a
        // duplicate shows up.
        EXPECT_TRUE(keys.insert(rule.key).second) << rule.key;
        EXPECT_FALSE(rule.choices.empty()) << rule.key;
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test.
        EXPECT_EQ(rule.key.rfind("RULE_", 0), 0u);
    }
    EXPECT_EQ(rules.front().key, "RULE_ENABLE_BLOCKS");
    EXPECT_EQ(rules[11].key, "RULE_ONE_HIT_KILL");
    EXPECT_EQ(rules.back().key, "RULE_BOMB_FUSE_TIME");
    EXPECT_EQ(rules.back().category, "oc");

    const auto* ctf = find_rule_definition("RULE_CTF_SCORE_TARGET");
    ASSERT_NE(ctf, nullptr);
    EXPECT_EQ(ctf->category, "ctf");
    EXPECT_EQ(ctf->modes, (std::vector<std::string>{"ctf", "cctf"}));
    // The config key is the rule key in lower case without its RULE_ prefix, the same short form
    // that apply accepts as an alias.
    EXPECT_EQ(ctf->config_key(), "ctf_score_target");
    EXPECT_FALSE(find_rule_definition("RULE_VOTES_REQUIRED_FOR_KICK")->menu_visible);
    EXPECT_FALSE(find_rule_definition("RULE_ENABLE_WEAPON_RIOTSHIELD")->menu_visible);
    EXPECT_FALSE(find_rule_definition("RULE_ENABLE_EQUIPMENT_PARACHUTE_NORMAL")->menu_visible);
    EXPECT_EQ(TOOL_RULE_IDS().at("RULE_ENABLE_EQUIPMENT_JETPACK"), 68);
    EXPECT_EQ(CLASS_RULE_IDS().at("RULE_ENABLE_CLASS_ENGINEER"), 12);
    EXPECT_EQ(CLASS_RULE_IDS().size(), 7u);
    EXPECT_EQ(TOOL_RULE_IDS().size(), 3u + 21u + 28u);
}

TEST(GameRulesDefaults, ServerDefaultsDifferFromRetailInTwoRules) {
    const auto retail = GameRules::retail_defaults();
    const auto server = GameRules::server_defaults();
    EXPECT_EQ(retail.get("RULE_RESPAWN_TIMES"), RuleValue{std::int64_t{10}});
    EXPECT_EQ(server.get("RULE_RESPAWN_TIMES"), RuleValue{std::int64_t{5}});
    EXPECT_EQ(retail.get("RULE_SPAWN_PROTECTION_TIME"), RuleValue{3.0});
    EXPECT_EQ(server.get("RULE_SPAWN_PROTECTION_TIME"), RuleValue{0.0});
    EXPECT_TRUE(server.explicit_keys.empty());
    // Tools 37 and 38 are off before anything is applied, so later lists of disabled tools include
    // them as well.
    EXPECT_EQ(server.disabled_tools(), (std::vector<int>{37, 38}));
    EXPECT_EQ(server.selection_disabled_tools(), (std::vector<int>{37, 38}));
    EXPECT_TRUE(server.disabled_classes().empty());
    // A rule without a stored value reads as its catalogue default.
    GameRules empty;
    // get folds the case of a full key, so the lower-case spelling still finds the rule.
    EXPECT_EQ(empty.get("rule_tdm_score_target"), RuleValue{std::int64_t{200}});
}

TEST(GameRulesApply, NamesTheRuleByKeyOrAliasInAnyCase) {
    // The spellings cover the full key and the alias, mixed case and surrounding blanks. Each must
    // end up stored, and marked explicit, under the one catalogue key.
    for (const std::string key : {"RULE_ENABLE_BLOCKS", "rule_enable_blocks", "enable_blocks",
                                  "Enable_Blocks", "  enable_blocks "}) {
        GameRules rules = GameRules::server_defaults();
        rules.apply({{key, false}});
        EXPECT_EQ(rules.get("RULE_ENABLE_BLOCKS"), RuleValue{false}) << key;
        EXPECT_TRUE(rules.is_explicit("RULE_ENABLE_BLOCKS")) << key;
    }
    EXPECT_EQ(refusal("rule_unknown", true), "Unknown Derar Izazi game rule: rule_unknown");
    // The message repeats the key as it was given, blanks included, although the lookup itself
    // ignores them.
    EXPECT_EQ(refusal(" nope ", true), "Unknown Derar Izazi game rule:  nope ");
}

// One input with the value expected in storage. Both are variants, so a row fixes the stored kind
// as well as the number.
struct Coercion {
    const char* key;
    RawRuleValue value;
    RuleValue stored;
};

TEST(GameRulesApply, CoercesToTheCatalogueType) {
    // The rule decides what a word or number turns into. "25%" becomes 0.25 and "200%" becomes
    // 2.0, while "OFF" is stored as false for the score target but as 0.0 for the spawn protection
    // time.
    const std::vector<Coercion> cases = {
        {"RULE_RESPAWN_TIMES", std::int64_t{10}, std::int64_t{10}},
        {"RULE_RESPAWN_TIMES", std::string("10"), std::int64_t{10}},
        {"RULE_RESPAWN_TIMES", std::string(" +15 "), std::int64_t{15}},
        {"RULE_BLOCK_HEALTH", std::int64_t{2}, 2.0},
        {"RULE_BLOCK_HEALTH", 2.0, 2.0},
        {"RULE_BLOCK_HEALTH", std::string("2"), 2.0},
        {"RULE_BLOCK_HEALTH", std::string("2.0"), 2.0},
        {"RULE_BLOCK_HEALTH", std::string("200%"), 2.0},
        {"RULE_BLOCK_HEALTH", std::string("50%"), 0.5},
        {"RULE_TDM_SCORE_TARGET", std::string("OFF"), false},
        {"RULE_TDM_SCORE_TARGET", std::string("false"), false},
        {"RULE_SPAWN_PROTECTION_TIME", std::string("OFF"), 0.0},
        {"RULE_ENABLE_BLOCKS", std::string(" on "), true},
        {"RULE_ENABLE_BLOCKS", std::string("True"), true},
        {"RULE_ENABLE_BLOCKS", std::string("off"), false},
        {"RULE_VOTES_REQUIRED_FOR_KICK", std::string("25%"), 0.25},
        {"RULE_BUILD_STATE_LENGTH", false, false},
        {"RULE_BUILD_STATE_LENGTH", std::int64_t{120}, std::int64_t{120}},
    };
    for (const auto& c : cases) {
        const RuleValue got = applied(c.key, c.value);
        EXPECT_EQ(got, c.stored) << c.key << " got " << format_rule_value(got);
        // The index names the stored kind, so a 2 left as an integer in RULE_BLOCK_HEALTH would
        // fail although it equals 2.0 as a number.
        EXPECT_EQ(got.index(), c.stored.index()) << c.key;
    }
}

TEST(GameRulesApply, RefusesValuesOutsideTheChoicesWithTypedEquality) {
    // The message shows the value after conversion where that worked, so "150%" is reported as
    // 1.5. Text that cannot be read is quoted exactly as typed, and the text of an
    // UnmatchedRuleValue appears without quotes.
    const std::vector<std::tuple<const char*, RawRuleValue, std::string>> cases = {
        {"RULE_ENABLE_BLOCKS", std::int64_t{1},
         "RULE_ENABLE_BLOCKS must be one of False, True; received 1"},
        {"RULE_ENABLE_BLOCKS", 0.0, "RULE_ENABLE_BLOCKS must be one of False, True; received 0.0"},
        {"RULE_BLOCK_HEALTH", std::string("150%"),
         "RULE_BLOCK_HEALTH must be one of 0.5, 1.0, 2.0; received 1.5"},
        {"RULE_BLOCK_HEALTH", true,
         "RULE_BLOCK_HEALTH must be one of 0.5, 1.0, 2.0; received True"},
        {"RULE_BLOCK_HEALTH", std::string(" lots "),
         "RULE_BLOCK_HEALTH must be one of 0.5, 1.0, 2.0; received ' lots '"},
        {"RULE_BLOCK_HEALTH", std::string("x%"),
         "RULE_BLOCK_HEALTH must be one of 0.5, 1.0, 2.0; received 'x%'"},
        {"RULE_VOTES_REQUIRED_FOR_KICK", UnmatchedRuleValue{"[1, 2]"},
         "RULE_VOTES_REQUIRED_FOR_KICK must be one of 0.25, 0.5, 0.75; received [1, 2]"},
        {"RULE_MAX_ACTIVE_BOMBS", std::int64_t{4},
         "RULE_MAX_ACTIVE_BOMBS must be one of 1, 2, 3; received 4"},
        {"RULE_OCC_SCORE_TARGET", true,
         "RULE_OCC_SCORE_TARGET must be one of False, 3, 6, 9, 15, 30, 45, 60, 75, 90, 150; "
         "received True"},
    };
    for (const auto& [key, value, message] : cases) EXPECT_EQ(refusal(key, value), message);

    // An integer choice is never matched by a real, nor a switched-off word by 0.
    for (RawRuleValue value : {RawRuleValue{10.0}, RawRuleValue{std::string("10.0")},
                               RawRuleValue{std::string("OFF")}, RawRuleValue{false}}) {
        EXPECT_NE(refusal("RULE_RESPAWN_TIMES", value), "(accepted)");
    }
    // The word was turned into the real 0.0 before the choices were compared, so it misses the
    // integer 0 that heads the list.
    EXPECT_EQ(refusal("RULE_RESPAWN_TIMES", std::string("OFF")),
              "RULE_RESPAWN_TIMES must be one of 0, 5, 10, 15, 20, 25, 30, 35, 40, 45, 50, 55, "
              "60; received 0.0");
}

TEST(GameRulesApply, KeepsEntriesBeforeARefusedOne) {
    GameRules rules = GameRules::server_defaults();
    // Entries are taken in the order given and there is no rollback. 7 is not a respawn choice, so
    // the first entry stays stored and marked explicit, and the third is never reached.
    EXPECT_THROW(rules.apply({{"enable_blocks", false},
                              {"respawn_times", std::int64_t{7}},
                              {"enable_prefabs", false}}),
                 ValueError);
    EXPECT_FALSE(rules.enabled("RULE_ENABLE_BLOCKS"));
    EXPECT_TRUE(rules.enabled("RULE_ENABLE_PREFABS"));
    EXPECT_EQ(rules.explicit_keys, (std::set<std::string>{"RULE_ENABLE_BLOCKS"}));
}

TEST(GameRulesQueries, FollowTheirRules) {
    GameRules rules = GameRules::server_defaults();
    rules.apply({{"RULE_TDM_SCORE_TARGET", false}, {"enable_flare_blocks", false}});
    EXPECT_FALSE(rules.enabled("RULE_TDM_SCORE_TARGET"));
    EXPECT_EQ(rules.get("RULE_TDM_SCORE_TARGET"), RuleValue{false});  // false, not 0
    // Tool 5 is switched by RULE_ENABLE_BLOCKS and tool 22 by the flare block rule.
    EXPECT_TRUE(rules.is_tool_enabled(5));
    EXPECT_FALSE(rules.is_tool_enabled(22));
    EXPECT_TRUE(rules.is_tool_enabled(15));  // no rule switches it
    rules.apply({{"enable_blocks", "off"}, {"enable_class_medic", false}});
    EXPECT_FALSE(rules.is_tool_enabled(5));
    // The list runs in ascending id order and joins the two tools switched off here with the two
    // that are off by default.
    EXPECT_EQ(rules.disabled_tools(), (std::vector<int>{5, 22, 37, 38}));
    EXPECT_EQ(rules.disabled_classes(), (std::vector<int>{17}));
    EXPECT_FALSE(rules.is_class_enabled(17));
    EXPECT_TRUE(rules.is_class_enabled(4));
    // The tool and class checks read the stored values as they are now.
    rules.erase("RULE_ENABLE_BLOCKS");
    // With the stored false gone, the rule reads as its default of true again.
    EXPECT_TRUE(rules.is_tool_enabled(5));
    // set does no check against the choices: apply refuses an integer for this rule, but here it
    // is stored and a zero counts as off.
    rules.set("RULE_ENABLE_BLOCKS", std::int64_t{0});
    EXPECT_FALSE(rules.is_tool_enabled(5));

    // A stored integer 0 or real 0.0 counts as off.
    rules.set("RULE_RESPAWN_TIMES", std::int64_t{0});
    EXPECT_FALSE(rules.enabled("rule_respawn_times"));
    rules.set("RULE_RESPAWN_TIMES", 8.0);
    EXPECT_TRUE(rules.enabled("RULE_RESPAWN_TIMES"));
}

// The switch checks of one id (every WorldUpdate row, every frame) answer as the rules of the
// catalogue read through get: for every id with none, one or several switches and ids outside
// the catalogue, while values are set, erased and stored as other kinds.
TEST(GameRulesQueries, SwitchChecksAgreeWithTheirRulesUnderEveryChange) {
    // The slow, plain answer the real checks are measured against: walk the whole switch map and
    // require each rule for this id to be on. An id without a switch stays true.
    const auto by_rules = [](const GameRules& rules, const std::map<std::string, int>& switches,
                             int id) {
        bool on = true;
        for (const auto& [key, switched] : switches) {
            if (switched == id) on = on && rules.enabled(key);
        }
        return on;
    };
    // A failed ASSERT leaves only this lambda, so the test goes on to the next state; the text in
    // when tells which state broke.
    const auto agree = [&](const GameRules& rules, const std::string& when) {
        // The range begins below zero and runs to 299, so ids without a switch are asked about
        // too.
        for (int id = -3; id < 300; ++id) {
            ASSERT_EQ(rules.is_tool_enabled(id), by_rules(rules, TOOL_RULE_IDS(), id))
                << "tool " << id << " " << when;
            ASSERT_EQ(rules.is_class_enabled(id), by_rules(rules, CLASS_RULE_IDS(), id))
                << "class " << id << " " << when;
        }
        // Reading by definition and reading by key must agree whether a value is stored or comes
        // from the default.
        for (const RuleDefinition& rule : RULE_DEFINITIONS())
            ASSERT_EQ(rules.value_of(rule), rules.get(rule.key)) << rule.key << " " << when;
    };
    GameRules rules = GameRules::server_defaults();
    agree(rules, "at the defaults");
    agree(GameRules{}, "with nothing stored");
    rules.apply({{"RULE_ENABLE_BLOCKS", false},
                 {"enable_class_medic", "off"},
                 {"RULE_ENABLE_WEAPON_CLASSIC_SMG", true},
                 {"RULE_SPAWN_PROTECTION_TIME", 2.0}});
    agree(rules, "after apply");
    rules.erase("RULE_ENABLE_EQUIPMENT_SPADE");
    rules.erase("RULE_SPAWN_PROTECTION_TIME");
    // Off is stored here as an integer zero and on the next line as a real zero, so the checks
    // cannot rely on finding a bool.
    rules.set("RULE_ENABLE_WEAPON_RIFLE", std::int64_t{0});
    rules.set("RULE_ENABLE_CLASS_MINER", 0.0);
    // A key outside the catalogue can be stored, and an absent one erased on the next line;
    // neither may shift the answer for a real rule.
    rules.set("RULE_NOT_IN_THE_CATALOGUE", false);
    rules.erase("RULE_NEVER_STORED");
    agree(rules, "after direct changes");
    // A refused entry keeps the ones before it, and the checks see them.
    EXPECT_THROW(rules.apply({{"RULE_ENABLE_WEAPON_SMG", false}, {"RULE_BLOCK_HEALTH", 7.0}}),
                 ValueError);
    // The refused call stored its first entry before it threw, so tool 7 is already off.
    EXPECT_FALSE(rules.is_tool_enabled(7));
    agree(rules, "after a refused apply");
    GameRules copy;
    copy = rules;
    // Changing the copy must leave the source alone, so both are checked afterwards. Any state
    // kept for fast answers has to be copied with the values, not shared.
    copy.set("RULE_ENABLE_WEAPON_RIFLE", true);
    agree(copy, "in a changed copy");
    agree(rules, "beside a changed copy");
    GameRules moved = std::move(copy);
    agree(moved, "moved");
    // A moved-from object must be fully usable again once a new value is assigned to it.
    copy = GameRules::retail_defaults();
    agree(copy, "assigned after a move");
    // Each of the catalogue's switches off alone.
    for (const auto& [key, id] : TOOL_RULE_IDS()) {
        GameRules one = GameRules::server_defaults();
        one.set(key, false);
        EXPECT_FALSE(one.is_tool_enabled(id)) << key;
        agree(one, key);
    }
}

TEST(GameRulesQueries, GetRefusesAliasesWithTheUpperCasedKey) {
    const GameRules rules = GameRules::server_defaults();
    try {
        // The key is upper-cased but gets no RULE_ prefix, so the alias finds nothing and the
        // error carries the upper-cased text.
        rules.get("respawn_times");
        FAIL() << "alias accepted";
    } catch (const KeyError& e) {
        EXPECT_STREQ(e.what(), "RESPAWN_TIMES");
    }
}

// Reals use the fewest digits that read back as the same number and keep a ".0" when whole.
// Exponents appear for 0.00001 and for 1e16, but not for 0.0001 or 100000.0.
TEST(GameRulesFormat, WritesValuesAsRefusalsShowThem) {
    EXPECT_EQ(format_rule_value(true), "True");
    EXPECT_EQ(format_rule_value(std::int64_t{-3}), "-3");
    EXPECT_EQ(format_rule_value(0.5), "0.5");
    EXPECT_EQ(format_rule_value(1.0), "1.0");
    EXPECT_EQ(format_rule_value(0.25), "0.25");
    EXPECT_EQ(format_rule_value(100000.0), "100000.0");
    EXPECT_EQ(format_rule_value(0.0001), "0.0001");
    EXPECT_EQ(format_rule_value(0.00001), "1e-05");
    EXPECT_EQ(format_rule_value(1e16), "1e+16");
    EXPECT_EQ(format_rule_value(-2.5e20), "-2.5e+20");
    // This sum is not the double nearest 0.3, so all seventeen digits are needed to tell them
    // apart.
    EXPECT_EQ(format_rule_value(0.1 + 0.2), "0.30000000000000004");
}

}  // namespace
}  // namespace kelvarn
