// The Map Creator launcher's own rules: the [map_creator] table under the command line, where a
// project's files live, opening or starting a project, and the configuration lock.
#include "hosts/map_creator/map_creator_launcher.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "hosts/common/host_entry.h"
#include "hosts/map_creator/ugc_assets.h"
#include "server/base/server_config.h"
#include "server/online/online_test_tools.h"
#include "shared/errors.h"
#include "shared/retail_prefab_catalogue.h"
#include "support/kv6_fixture.h"
#include "support/temp_dir.h"

namespace kelvarn::ugc {
namespace {
namespace fs = std::filesystem;

using test::error_of;

// Two temporary folders play the two places the launcher reads: `root` is the runtime root with
// config.toml and the projects, `retail` is the game installation. Keeping them apart lets a test
// see from a path alone which side a file came from.
class MapCreatorLauncher : public ::testing::Test {
  protected:
    RuntimePaths paths() const { return RuntimePaths::from_root(root.path()); }

    // Each call overwrites config.toml, so a test can merge several tables in a row and only the
    // latest one counts. Leaving out `cli` gives an empty command line, which lets the table's
    // values through.
    MapCreatorArgs merged(const std::string& config, MapCreatorArgs cli = {}) {
        root.write("config.toml", config);
        return apply_map_creator_config(std::move(cli), paths());
    }

    // Stand-in baseplates for all nine terrains and `models` installed grassland palette models.
    UGCAssetLayout assets(std::size_t models) const {
        // Every terrain needs both files, because discovery stops at a terrain with a missing
        // half. The stem goes into the contents so that a test can tell which baseplate was copied
        // into a project.
        for (const auto& terrain : TERRAINS) {
            const std::string stem(terrain.stem);
            retail.write("ugc/maps/" + stem + ".vxl", stem + " voxels");
            retail.write("ugc/maps/" + stem + ".txt", "skybox_name = '" + stem + "Sky.txt'\n");
        }
        fs::create_directories(retail / "ugc" / "kv6");
        std::size_t written = 0;
        const auto& catalogue = retail::retail_prefab_catalogue().at("PREFABS_NAMES_WITH_TAGS");
        for (const auto& [name, tags] : catalogue.entries()) {
            bool grassland = false;
            // An entry can carry several tags, and one tag equal to 2 is enough to put it in the
            // grassland palette.
            for (const auto& tag : tags.items()) grassland |= tag.as_int() == 2;
            // Once `models` files are written the remaining entries are passed over. A catalogue
            // with fewer grassland entries than asked for would give fewer files without an error,
            // so a test that depends on the number has to check it.
            if (!grassland || written == models) continue;
            test::write_kv6(retail / "ugc" / "kv6" / (name.as_text() + ".kv6"),
                            test::kv6_box(1, 1, 1));
            ++written;
        }
        return discover_ugc_assets(retail.path().string(), root.path());
    }

    test::TempDir root;
    test::TempDir retail;
};

TEST_F(MapCreatorLauncher, TheTableFillsWhatTheCommandLineLeavesOut) {
    const MapCreatorArgs defaults = merged("");
    EXPECT_EQ(defaults.project, "MyUGCMap");
    EXPECT_FALSE(defaults.output_dir);
    EXPECT_FALSE(defaults.publish_root);
    EXPECT_FALSE(defaults.terrain);

    // Three merge cases meet in one call: a field given on both sides keeps the command line's
    // value, an empty text falls through to the table, and a field given only in the table is
    // taken from there.
    MapCreatorArgs cli;
    cli.title = "From the command line";
    cli.output_dir = "cli-out";
    cli.author = "";  // empty text counts as not given
    const MapCreatorArgs both = merged(
        "[map_creator]\nproject = 'Castle'\ntitle = 'From the table'\nauthor = 'Ada'\n"
        "terrain = ' Desert '\nprefab_set = 0\npublish_root = 'client/hosted_ugc'\n"
        "retail_root = 'game'\n",
        cli);
    EXPECT_EQ(both.project, "Castle");
    EXPECT_EQ(both.title, "From the command line");
    EXPECT_EQ(both.author, "Ada");
    // The table's ' Desert ' is trimmed and lowercased before it is matched against the terrain
    // keys.
    EXPECT_EQ(both.terrain, "desert");
    EXPECT_EQ(both.prefab_set, 0);  // zero is a value, not an absence
    EXPECT_EQ(both.output_dir, "cli-out");
    EXPECT_FALSE(both.publish_root);  // the command line's output folder discards it
    // A relative folder in the table is resolved against the runtime root, so 'game' becomes
    // root/game, while the command line's "cli-out" above stays as typed.
    EXPECT_EQ(both.retail_root, (paths().root / "game").string());

    const MapCreatorArgs publish =
        merged("[map_creator]\npublish_root = 'client/hosted_ugc'\noverwrite = true\n");
    EXPECT_EQ(publish.publish_root, (paths().root / "client" / "hosted_ugc").string());
    EXPECT_FALSE(publish.overwrite);  // never read from the table
}

TEST_F(MapCreatorLauncher, BadTableValuesFailWithTheirMessages) {
    // The messages are compared as whole strings, so the order of the modes here is part of what
    // is checked.
    const std::string modes = "tdm, ctf, dem, mh, oc, tc, vip, zom, dia";
    struct Case {
        std::string config;
        std::string message;
    };
    // The last two rows mark the edges of prefab_set: a TOML boolean is not taken as the number 1,
    // and 6 is the first integer above the range.
    const Case cases[] = {
        {"map_creator = 3\n", "config.toml [map_creator] must be a TOML table"},
        {"[map_creator]\noutput_dir = 'a'\npublish_root = 'b/hosted_ugc'\n",
         "map_creator.output_dir and map_creator.publish_root are mutually exclusive"},
        {"[map_creator]\nterrain = 'moon'\n",
         "map_creator.terrain must be one of desert, lunar, mountain, grassland, temple, urban, "
         "marsh, snowy, water"},
        // The alias a sidecar may use is no value here.
        {"[map_creator]\ntarget_mode = 'zombie'\n",
         "map_creator.target_mode must be one of " + modes},
        {"[map_creator]\nprefab_set = true\n", "map_creator.prefab_set must be between 0 and 5"},
        {"[map_creator]\nprefab_set = 6\n", "map_creator.prefab_set must be between 0 and 5"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(error_of([&] { merged(c.config); }), c.message) << c.config;
    }
    const std::string unreadable = error_of([&] { merged("[map_creator\n"); });
    // Searching with rfind from position 0 can match only at the start, so this is a prefix check.
    // The text after the colon comes from the parser and is left open.
    EXPECT_EQ(unreadable.rfind(
                  "cannot read Map Creator defaults from " + paths().config.string() + ": ", 0),
              0u)
        << unreadable;
}

TEST_F(MapCreatorLauncher, AProjectValueNamesASidecarOrAProjectInItsFolder) {
    const RuntimePaths p = paths();
    const fs::path r = p.root;
    struct Case {
        std::string value;
        std::optional<std::string> output_dir, publish_root;
        fs::path sidecar;
    };
    // A value ending in .ugc names the sidecar itself, relative to the runtime root, and the
    // output folder in the second row has no effect on it. Any other value is a project name
    // placed in a folder. Both are turned into a slug: " My Map! " loses its outer spaces and the
    // '!', and the inner space becomes an underscore, giving My_Map. The publish folder is
    // recognised in any letter case, keeps its spelling in the path and gains a maps folder.
    const Case cases[] = {
        {"maps/Castle.ugc", std::nullopt, std::nullopt, r / "maps" / "Castle.ugc"},
        {"maps/Castle.ugc", "elsewhere", std::nullopt, r / "maps" / "Castle.ugc"},
        {"My Castle.ugc", std::nullopt, std::nullopt, r / "My_Castle.ugc"},
        {" My Map! ", std::nullopt, std::nullopt, r / "ugc-projects" / "My_Map.ugc"},
        {"Keep", "out", std::nullopt, r / "out" / "Keep.ugc"},
        {"Keep", std::nullopt, "client/HOSTED_UGC",
         r / "client" / "HOSTED_UGC" / "maps" / "Keep.ugc"},
    };
    for (const Case& c : cases) {
        const ProjectPaths got = resolve_project_paths(p, c.value, c.output_dir, c.publish_root);
        EXPECT_EQ(got.sidecar, c.sidecar) << c.value;
        // The remaining paths follow from the sidecar: same folder, same stem, other extension.
        // The table therefore needs only one expected path per row.
        EXPECT_EQ(got.folder, c.sidecar.parent_path()) << c.value;
        EXPECT_EQ(got.vxl, fs::path(c.sidecar).replace_extension(".vxl")) << c.value;
        EXPECT_EQ(got.slug, c.sidecar.stem().string()) << c.value;
    }

    EXPECT_EQ(error_of([&] { resolve_project_paths(p, "Keep", "out", "client/hosted_ugc"); }),
              "--output-dir and --publish-root are mutually exclusive");
    EXPECT_EQ(error_of([&] { resolve_project_paths(p, "Keep", std::nullopt, "client/maps"); }),
              "--publish-root must name the client's hosted_ugc directory (received " +
                  (r / "client" / "maps").string() + ")");
    // A plain file takes the folder's name here. The name check alone would accept it, so this
    // reaches the separate check of what is on disk.
    root.write("file/hosted_ugc", "not a folder");
    EXPECT_EQ(error_of([&] { resolve_publish_root(p, "file/hosted_ugc"); }),
              "--publish-root is not a directory: " + (r / "file" / "hosted_ugc").string());
    root.write("client/hosted_ugc/maps", "not a folder");
    EXPECT_EQ(error_of([&] { resolve_publish_root(p, "client/hosted_ugc"); }),
              "retail authored-map catalog is not a directory: " +
                  (r / "client" / "hosted_ugc" / "maps").string());
    // Nothing is left of "---" once the punctuation is gone, and an empty slug could not name a
    // file.
    EXPECT_EQ(error_of([&] { resolve_project_paths(p, "---", std::nullopt, std::nullopt); }),
              "UGC project name must contain a letter or digit");
}

TEST_F(MapCreatorLauncher, AnExistingProjectKeepsItsBaseplateUnlessStartedOver) {
    const UGCAssetLayout layout = assets(3);
    MapCreatorArgs args;
    args.project = "Fort";
    args.terrain = "desert";
    // No title was given, so the project name "Fort" serves as the title. The short key "desert"
    // is stored as the full stem DesertBaseplate.
    const PreparedProject made = prepare_ugc_project(paths(), args, layout);
    EXPECT_EQ(made.project->baseplate, "DesertBaseplate");
    EXPECT_EQ(made.project->title, "Fort");
    EXPECT_EQ(made.project->skybox_name, "DesertBaseplateSky.txt");
    EXPECT_EQ(test::read_file(made.vxl), "DesertBaseplate voxels");

    // Reopened: given values replace the stored ones; another terrain is refused.
    args.terrain.reset();
    // The terrain was cleared first because reopening with one is refused further down; title and
    // target mode may change at any reopening.
    args.title = "Fort Two";
    args.target_mode = "ctf";
    const PreparedProject reopened = prepare_ugc_project(paths(), args, layout);
    EXPECT_EQ(reopened.project->title, "Fort Two");
    EXPECT_EQ(reopened.project->target_mode, "ctf");
    // Loading the sidecar again shows that the new title reached the disk and not just the project
    // held in memory.
    EXPECT_EQ(UGCProject::load(made.sidecar).title, "Fort Two");
    args.terrain = "grassland";
    EXPECT_EQ(error_of([&] { prepare_ugc_project(paths(), args, layout); }),
              "--terrain cannot replace an existing project's baseplate; use --overwrite to start "
              "a new project");
    // With overwrite set, the terrain that was just refused is accepted, and the VXL is replaced
    // along with the sidecar's baseplate.
    args.overwrite = true;
    const PreparedProject again = prepare_ugc_project(paths(), args, layout);
    EXPECT_EQ(again.project->baseplate, "GrasslandBaseplate");
    EXPECT_EQ(test::read_file(again.vxl), "GrasslandBaseplate voxels");

    // Only the TXT goes, so the sidecar still marks the project as existing. The launcher reports
    // the incomplete set instead of filling the gap from the baseplate.
    fs::remove(again.txt);
    args.overwrite = false;
    EXPECT_EQ(error_of([&] { prepare_ugc_project(paths(), args, layout); }),
              "project sidecar exists but VXL/TXT sibling is missing: " + again.sidecar.string());
}

TEST_F(MapCreatorLauncher, TheLockKeepsTheEditorContractAndOpensTheNetworkOnlyToAnOwner) {
    const UGCAssetLayout layout = assets(2);
    const RuntimePaths p = paths();
    const fs::path folder = p.root / "ugc-projects";
    UGCProjectFields fields;
    fields.title = "Castle";
    fields.description = "d";
    fields.author = "a";
    fields.baseplate = "marsh";  // the grassland palette
    const auto project = std::make_shared<UGCProject>(fields);
    // The config is taken by value, so the lock changes a copy and each call starts from the
    // operator's settings as they stand at that moment.
    auto locked = [&](ServerConfig config, std::optional<int> port = std::nullopt) {
        configure_ugc_runtime(config, p, layout, project, folder / "Castle.vxl",
                              folder / "Castle.txt", folder / "Castle.ugc", port);
        return config;
    };

    // These are ordinary server settings that clash with the editor. The checks below show which
    // of them the lock replaces and which it only limits.
    ServerConfig operator_config;
    operator_config.port = 32887;
    operator_config.max_players = 40;
    operator_config.bot_count = 4;
    operator_config.bots.enabled = true;
    operator_config.plugins_enabled = true;
    operator_config.steam.enabled = true;
    operator_config.map_rotation = {"a", "b"};
    operator_config.score_limit = 10;
    const ServerConfig c = locked(operator_config, 4000);
    EXPECT_TRUE(c.ugc_runtime);
    EXPECT_EQ(c.ugc_project, project);
    EXPECT_EQ(c.name, "Map Creator - Castle");
    EXPECT_EQ(c.default_mode, "ugc");
    EXPECT_EQ(c.default_map, "Castle");
    EXPECT_EQ(c.maps_path, folder.string());
    EXPECT_EQ(c.ugc_sidecar_path, (folder / "Castle.ugc").string());
    EXPECT_EQ(c.ugc_vxl_path, (folder / "Castle.vxl").string());
    // The preview path is not passed in: it is the project's own name with .png, next to the other
    // files.
    EXPECT_EQ(c.ugc_preview_path, (folder / "Castle.png").string());
    EXPECT_EQ(c.ugc_prefabs, layout.compatible_prefabs(project->prefab_terrain()));
    EXPECT_EQ(c.ugc_prefabs.size(), 2u);
    // The order matters to a search: the runtime's own prefab folder comes before the retail one.
    EXPECT_EQ(c.prefab_search_dirs,
              (std::vector<std::string>{p.prefabs.string(), layout.prefabs.string()}));
    EXPECT_EQ(c.port, 4000);
    // The player count is held between 2 and 24: the operator's 40 comes down to 24, and the 1
    // tried below goes up to 2.
    EXPECT_EQ(c.max_players, 24);
    EXPECT_EQ(c.max_connections, 24);
    EXPECT_EQ(c.score_limit, 0);
    EXPECT_TRUE(c.map_rotation.empty());
    EXPECT_EQ(c.bot_count, 0);
    EXPECT_FALSE(c.bots.enabled);
    EXPECT_EQ(c.bots.max_bots, 0);
    EXPECT_FALSE(c.plugins_enabled);
    EXPECT_FALSE(c.steam.enabled);
    EXPECT_FALSE(c.entities_wire_ready);
    EXPECT_EQ(c.map_sync_mode, "full");
    EXPECT_GE(c.max_map_mutation_journal, 65536);
    EXPECT_EQ(c.prefab_cell_batch_limit, 512);
    operator_config.max_players = 1;
    EXPECT_EQ(locked(operator_config).max_players, 2);
    // Without a port argument the operator's 32887 stays, whereas the 4000 given above replaced
    // it.
    EXPECT_EQ(locked(operator_config).port, 32887);

    // The owner account decides who may reach the port and whether the community link stays.
    struct Owner {
        std::optional<std::string> env;
        bool link_configured;
        std::string owner;
        bool link;
        bool loopback_only;
    };
    // An unset, empty or non-numeric id all mean no owner: the server then listens on loopback
    // only and the link is switched off even where it was configured. With "123" the port opens,
    // but the link stays on only if the operator had enabled it.
    const Owner owners[] = {
        {std::nullopt, true, "", false, true}, {"12a", true, "", false, true},
        {"", true, "", false, true},           {"123", true, "123", true, false},
        {"123", false, "123", false, false},
    };
    test::ScopedEnv env;
    for (const Owner& o : owners) {
        if (o.env) {
            env.set("VRN_UGC_OWNER_ID", *o.env);
        } else {
            env.unset("VRN_UGC_OWNER_ID");
        }
        // This writes to the shared operator_config, so the value would carry over to the next row
        // if each row did not set it again.
        operator_config.velmora.enabled = o.link_configured;
        const ServerConfig got = locked(operator_config);
        const std::string name = o.env.value_or("(unset)");
        EXPECT_EQ(got.ugc_owner_legacy_id, o.owner) << name;
        EXPECT_EQ(got.velmora.enabled, o.link) << name;
        EXPECT_EQ(got.velmora.require_identity, o.link) << name;
        EXPECT_EQ(got.bind_loopback_only, o.loopback_only) << name;
    }

    // These are the nearest values outside the range on either side, 0 below 1 and 65536 above
    // 65535.
    for (int port : {0, 65536}) {
        EXPECT_EQ(error_of([&] { locked(operator_config, port); }),
                  "Map Creator port must be between 1 and 65535");
    }
    // This step comes last because it empties the folder the earlier checks rely on. The layout is
    // the same object that gave two prefabs before, so the failure shows that installed models are
    // looked up again on each call.
    for (const auto& entry : fs::directory_iterator(layout.prefabs)) fs::remove(entry.path());
    EXPECT_EQ(error_of([&] { locked(operator_config); }),
              "no retail UGC prefabs match MarshBaseplate in " + layout.prefabs.string());
}

// The host entry both private hosts run: whatever escapes the launcher ends with status 1,
// never with an abort.
TEST(HostEntry, AnythingThrownFromTheLauncherEndsWithStatusOne) {
    struct Case {
        const char* what;
        std::function<int(const std::vector<std::string>&)> launcher;
        int status;
    };
    // The first launcher returns the number of words it receives. Two argv entries give 1, because
    // the program name is not handed on. The last one throws an int, which a handler for
    // std::exception alone would let through.
    const std::vector<Case> cases{
        {"returns", [](const std::vector<std::string>& args) { return int(args.size()); }, 1},
        {"std::exception",
         [](const std::vector<std::string>&) -> int { throw std::runtime_error("boom"); }, 1},
        {"not a std::exception", [](const std::vector<std::string>&) -> int { throw 7; }, 1},
    };
    for (const Case& c : cases) {
        // argv needs writable characters, so the words live in strings that outlast the call; the
        // closing nullptr matches what a real main receives.
        std::string program = "KelvarnMapCreator";
        std::string word = "--port";
        char* argv[] = {program.data(), word.data(), nullptr};
        // GoogleTest allows one stderr capture at a time, so the matching Get call below must run
        // before the next round begins.
        testing::internal::CaptureStderr();
        EXPECT_EQ(hosts::run_host_main(2, argv, c.launcher), c.status) << c.what;
        testing::internal::GetCapturedStderr();
    }
}

}  // namespace
}  // namespace kelvarn::ugc
