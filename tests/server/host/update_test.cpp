#include "server/host/update.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace kelvarn::update {
namespace {

using nlohmann::json;

TEST(UpdateVersion, ValidityOfVersionTexts) {
    struct Case {
        const char* text;
        bool valid;
    };
    const Case cases[] = {
        {"1.2.3", true},
        {"1.2", true},
        {"v1.2.3", true},
        {" 1.2.3\n", true},
        {"0.0.0", true},
        {"1.2.3-rc.1", true},
        {"1.2.3-rc.0", true},
        {"1.2.3-0a.-x", true},
        {"1.2.3+build.7-x", true},
        {"1.2.3-rc.1+build", true},
        {"1.2.0-rc.01", false},
        {"01.2.3", false},
        {"1.02.3", false},
        {"1.2.03", false},
        {"1", false},
        {"1.2.3.4", false},
        {"1.2.3-", false},
        {"1.2.3-rc..1", false},
        {"1.2.3+", false},
        {"1.2.3+bu_ild", false},
        {"vv1.2.3", false},
        {"1.2.3 beta", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(version_key(c.text).has_value(), c.valid) << c.text;
    }
}

TEST(UpdateVersion, PrecedenceFollowsSemanticVersioning) {
    struct Case {
        const char* candidate;
        const char* current;
        bool newer;
        bool older;  // current newer than candidate
    };
    const Case cases[] = {
        {"1.2.0", "1.2", false, false},
        {"v1.2", "1.2.0", false, false},
        {"1.2.0+build.9", "1.2.0+build.1", false, false},
        {"1.2.0", "1.2.0-rc.1", true, false},
        {"1.2.0-rc.10", "1.2.0-rc.9", true, false},
        {"1.2.0-alpha", "1.2.0-9", true, false},
        {"1.2.0-rc.1", "1.2.0-rc", true, false},
        {"1.10.0", "1.9.0", true, false},
        {"2.0.0", "1.99.99", true, false},
        {"1.0.18446744073709551616", "1.0.18446744073709551615", true, false},
        {"1.2.0-rc.01", "1.0.0", false, false},
        {"3.0.0", "1.2.0-rc.01", false, false},
        {"3.0.0", "not a version", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_newer(c.candidate, c.current), c.newer) << c.candidate << " vs " << c.current;
        EXPECT_EQ(is_newer(c.current, c.candidate), c.older) << c.current << " vs " << c.candidate;
    }

    // Each version ranks above the one before it.
    const std::vector<std::string> chain = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
                                            "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
                                            "1.0.0-rc.1",  "1.0.0"};
    for (std::size_t i = 1; i < chain.size(); ++i) {
        EXPECT_TRUE(is_newer(chain[i], chain[i - 1])) << chain[i] << " vs " << chain[i - 1];
        EXPECT_FALSE(is_newer(chain[i - 1], chain[i])) << chain[i - 1] << " vs " << chain[i];
    }
}

TEST(UpdateAddress, OnlyHttpsOrLoopbackHttpPasses) {
    struct Case {
        const char* address;
        bool accepted;
    };
    const Case cases[] = {
        {"https://updates.example.org/updates/stable.json", true},
        {"HTTPS://Updates.Example.ORG/s.json", true},
        {"https://updates.example.org:8443/s.json?channel=stable#top", true},
        {"https://[2001:db8::1]/s.json", true},
        {"https://updates.example.org", true},
        {"http://127.0.0.1/s.json", true},
        {"http://127.0.0.1:8080/s.json", true},
        {"http://localhost/s.json", true},
        {"http://LocalHost:9000", true},
        {"http://[::1]:9000/s.json", true},
        {"http://[::1]", true},
        // Userinfo puts the real host after the "@".
        {"http://127.0.0.1@evil.example/s.json", false},
        {"http://localhost:80@evil.example/s.json", false},
        {"https://user:secret@updates.example.org/s.json", false},
        {"http://localhost.evil.example/s.json", false},
        {"http://127.0.0.1.evil.example/s.json", false},
        {"http://127.0.0.10/s.json", false},
        {"http://[::2]/s.json", false},
        {"http://::1/s.json", false},
        {"http://updates.example.org/s.json", false},
        {"http://127.0.0.1\\@evil.example/s.json", false},
        {"http://127.0.0.1%2f@evil.example/", false},
        {"http://127.0.0.1:99999/s.json", false},
        {"http://127.0.0.1:/s.json", false},
        {"http://127.0.0.1:80x/s.json", false},
        {"https://", false},
        {"https:///s.json", false},
        {"https:/updates.example.org/s.json", false},
        {"https://exa mple.org/s.json", false},
        {" https://updates.example.org/s.json", false},
        {"ftp://updates.example.org/s.json", false},
        {"file:///etc/passwd", false},
        {"gopher://127.0.0.1/", false},
        {"updates.example.org/s.json", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(acceptable_url(c.address), c.accepted) << c.address;
    }
}

json valid_manifest() {
    return json::parse(R"({
        "schema": 2,
        "product": "Kelvarn",
        "components": {
            "desktop": {"version": "9.9.9"},
            "server": {
                "version": "1.5.0",
                "package": "kelvarn-1.5.0.zip",
                "urls": ["https://mirror.example.org/kelvarn-1.5.0.zip",
                         "http://127.0.0.1:8000/kelvarn-1.5.0.zip"],
                "size": 1234,
                "sha256": "ABCDEF0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789",
                "root": "kelvarn-1.5.0",
                "protocol": 7,
                "preserve": ["config.toml", "maps\\custom"],
                "mirror_directories": ["maps"],
                "remove": ["old.txt"]
            }
        }
    })");
}

TEST(UpdateManifest, ValidManifestGivesTheRelease) {
    const auto release = parse_manifest(valid_manifest());
    ASSERT_TRUE(release.has_value());
    EXPECT_EQ(release->version, "1.5.0");
    EXPECT_EQ(release->package, "kelvarn-1.5.0.zip");
    EXPECT_EQ(release->urls.size(), 2u);
    EXPECT_EQ(release->size, 1234u);
    EXPECT_EQ(release->sha256, "abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789");
    EXPECT_EQ(release->root, "kelvarn-1.5.0");
    EXPECT_FALSE(release->required);
    EXPECT_EQ(release->protocol, 7);
    EXPECT_EQ(release->preserve, (std::vector<std::string>{"config.toml", "maps\\custom"}));
    EXPECT_EQ(release->mirror_directories, std::vector<std::string>{"maps"});
    EXPECT_EQ(release->remove, std::vector<std::string>{"old.txt"});
}

TEST(UpdateManifest, OptionalKeysAndFlags) {
    json doc = valid_manifest();
    auto& server = doc["components"]["server"];
    server.erase("root");
    server.erase("preserve");
    server.erase("mirror_directories");
    server.erase("remove");
    server["protocol"] = "7";
    doc["required"] = true;
    auto release = parse_manifest(doc);
    ASSERT_TRUE(release.has_value());
    EXPECT_EQ(release->root, "");
    EXPECT_TRUE(release->preserve.empty());
    EXPECT_FALSE(release->protocol.has_value());
    EXPECT_TRUE(release->required);  // the manifest's flag counts for the release

    doc.erase("required");
    server["required"] = true;
    server["protocol"] = 7.5;
    release = parse_manifest(doc);
    ASSERT_TRUE(release.has_value());
    EXPECT_TRUE(release->required);
    EXPECT_FALSE(release->protocol.has_value());

    // A manifest without a server component has nothing for this program.
    for (const json& components : {json::object(), json{{"server", nullptr}}}) {
        doc["components"] = components;
        EXPECT_FALSE(parse_manifest(doc).has_value()) << components.dump();
    }
}

TEST(UpdateManifest, EachRuleRefusesWithItsMessage) {
    using Edit = std::function<void(json&)>;
    auto server = [](std::function<void(json&)> edit) -> Edit {
        return [edit](json& doc) { edit(doc["components"]["server"]); };
    };
    struct Case {
        const char* what;
        Edit edit;
        std::string message;
    };
    const std::string urls = "server urls must list at least one mirror";
    const std::string size = "server size must be the package size in bytes";
    const std::string sha = "server sha256 must be 64 hex digits";
    const std::string root = "server root must be a relative path inside the archive";
    const std::string package = "server package must be a plain file name";
    const std::vector<Case> cases = {
        {"array root", [](json& d) { d = json::array(); }, "manifest root must be an object"},
        {"schema 1", [](json& d) { d["schema"] = 1; }, "unsupported manifest schema 1"},
        {"schema text", [](json& d) { d["schema"] = "2"; }, "unsupported manifest schema '2'"},
        {"schema absent", [](json& d) { d.erase("schema"); }, "unsupported manifest schema null"},
        {"schema true", [](json& d) { d["schema"] = true; }, "unsupported manifest schema true"},
        {"product", [](json& d) { d["product"] = "Other"; },
         "manifest is for 'Other', not Kelvarn"},
        {"product absent", [](json& d) { d.erase("product"); },
         "manifest is for null, not Kelvarn"},
        {"components list", [](json& d) { d["components"] = json::array(); },
         "components must be an object keyed by component name"},
        {"server list", [](json& d) { d["components"]["server"] = json::array(); },
         "server component must be an object"},
        {"version", server([](json& s) { s["version"] = "1.5.0-rc.01"; }),
         "server version is not semver: '1.5.0-rc.01'"},
        {"numeric version", server([](json& s) { s["version"] = 2; }),
         "server version is not semver: '2'"},
        {"absent version", server([](json& s) { s.erase("version"); }),
         "server version is not semver: ''"},
        {"package slash", server([](json& s) { s["package"] = "dir/kelvarn.zip"; }), package},
        {"package backslash", server([](json& s) { s["package"] = "dir\\kelvarn.zip"; }), package},
        {"package colon", server([](json& s) { s["package"] = "C:kelvarn.zip"; }), package},
        {"package empty", server([](json& s) { s["package"] = ""; }), package},
        {"package dot-dot", server([](json& s) { s["package"] = ".."; }), package},
        {"urls empty", server([](json& s) { s["urls"] = json::array(); }), urls},
        {"urls text", server([](json& s) { s["urls"] = "https://a.example/k.zip"; }), urls},
        {"urls number", server([](json& s) { s["urls"] = json::array({1}); }), urls},
        {"url http", server([](json& s) { s["urls"][1] = "http://mirror.example.org/k.zip"; }),
         "mirror URL must use https: http://mirror.example.org/k.zip"},
        {"size zero", server([](json& s) { s["size"] = 0; }), size},
        {"size negative", server([](json& s) { s["size"] = -5; }), size},
        {"size fraction", server([](json& s) { s["size"] = 12.5; }), size},
        {"size boolean", server([](json& s) { s["size"] = true; }), size},
        {"size text", server([](json& s) { s["size"] = "1234"; }), size},
        {"sha short", server([](json& s) { s["sha256"] = std::string(63, 'a'); }), sha},
        {"sha non-hex", server([](json& s) { s["sha256"] = std::string(63, 'a') + "g"; }), sha},
        {"root climbs", server([](json& s) { s["root"] = "pkg/../../x"; }), root},
        {"root backslash climbs", server([](json& s) { s["root"] = "..\\x"; }), root},
        {"root absolute", server([](json& s) { s["root"] = "/opt/kelvarn"; }), root},
        {"root drive", server([](json& s) { s["root"] = "C:/kelvarn"; }), root},
        {"preserve drive", server([](json& s) {
             s["preserve"] = {"config.toml", "D:\\x"};
         }),
         "server preserve must list safe relative paths"},
        {"preserve empty item", server([](json& s) { s["preserve"] = {""}; }),
         "server preserve must list safe relative paths"},
        {"preserve text", server([](json& s) { s["preserve"] = "config.toml"; }),
         "server preserve must list safe relative paths"},
        {"mirror dirs climb", server([](json& s) { s["mirror_directories"] = {"../maps"}; }),
         "server mirror_directories must list safe relative paths"},
        {"remove number", server([](json& s) { s["remove"] = {3}; }),
         "server remove must list safe relative paths"},
        // Rules apply in order: the first broken one is reported.
        {"package and size", server([](json& s) {
             s["package"] = "a/b";
             s["size"] = 0;
         }),
         package},
        {"preserve before remove", server([](json& s) {
             s["remove"] = {"/x"};
             s["preserve"] = {"/y"};
         }),
         "server preserve must list safe relative paths"},
    };
    for (const auto& c : cases) {
        json doc = valid_manifest();
        c.edit(doc);
        std::string got = "(accepted)";
        try {
            parse_manifest(doc);
        } catch (const ManifestError& e) {
            got = e.what();
        }
        EXPECT_EQ(got, c.message) << c.what;
    }
}

TEST(UpdateManifest, DeeplyNestedValuesAreShownWithoutRecursing) {
    const std::string nested = std::string(100000, '[') + "1" + std::string(100000, ']');
    json doc = valid_manifest();
    doc["schema"] = json::parse(nested);
    std::string got;
    try {
        parse_manifest(doc);
    } catch (const ManifestError& e) {
        got = e.what();
    }
    EXPECT_EQ(got, "unsupported manifest schema [...]");
}

}  // namespace
}  // namespace kelvarn::update
