/*
 * Starts a map editor session: it works out which project to open, prepares its files and turns
 * the server config into a private editor host. Options come from the command line, gaps are
 * filled from the [map_creator] table, and the merged result decides where the project's .vxl,
 * .txt and .ugc files live. An existing project is loaded and updated, otherwise one is created
 * from a terrain baseplate. The run registers the mode and starts the server with a callback that
 * applies the editor settings to its config. A check run stops before project files are prepared.
 */
#include "hosts/map_creator/map_creator_launcher.h"

#include <toml++/toml.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>

#include "hosts/common/host_entry.h"
#include "hosts/map_creator/ugc_mode.h"
#include "modes/mode_registry.h"
#include "server/base/server_config.h"
#include "server/host/config_file.h"
#include "server/host/config_loader.h"
#include "server/host/release_check.h"
#include "server/host/server_entry.h"
#include "shared/errors.h"
#include "shared/retail_constants.h"
#include "shared/text.h"
#include "shared/utf8.h"

namespace kelvarn::ugc {
namespace fs = std::filesystem;

namespace {

constexpr const char* STARTUP_FAILED = "Map Creator startup failed: ";
const hosts::HostIdentity MAP_CREATOR_HOST{MAP_CREATOR_PROGRAM, "Kelvarn Map Creator",
                                           STARTUP_FAILED};

std::unique_ptr<BaseMode> make_ugc_mode(KelvarnServer& server) {
    return std::make_unique<UGCMode>(server);
}

// run registers this under "ugc", the same name configure_ugc_runtime sets as the default mode;
// the two must stay equal.
const modes::ModeClass UGC_MODE_CLASS{"UGCMode", &make_ugc_mode};

std::string join_keys(const auto& items) {
    std::string out;
    for (const auto& item : items) {
        if (!out.empty()) out += ", ";
        out += item;
    }
    return out;
}

// Relative paths hang off the application root, not the working directory: with root /srv/k,
// "a/../out" becomes /srv/k/out. The clean-up works on the text alone, so the path need not exist
// and links are not followed.
fs::path anchored(const RuntimePaths& paths, const std::string& value) {
    fs::path path = expand_user(value);
    if (path.is_relative()) path = paths.root / path;
    return fs::absolute(path).lexically_normal();
}

// The table's value as text; none when absent or empty text.
std::optional<std::string> table_text(const toml::table& table, std::string_view key) {
    const toml::node* node = table.get(key);
    if (node == nullptr) return std::nullopt;
    std::string text;
    if (const auto* s = node->as_string()) {
        text = s->get();
    } else if (const auto* i = node->as_integer()) {
        text = std::to_string(i->get());
    } else if (const auto* f = node->as_floating_point()) {
        // std::to_string writes six decimals, so 1.5 reads as "1.500000".
        text = std::to_string(f->get());
    } else if (const auto* b = node->as_boolean()) {
        text = b->get() ? "True" : "False";
    } else {
        // Arrays, tables and dates have no text form here and are refused with an error.
        throw ValueError("config.toml [map_creator] " + std::string(key) + " must be a value");
    }
    if (text.empty()) return std::nullopt;
    return text;
}

std::optional<std::string> given(const std::optional<std::string>& value) {
    // Empty text counts as not given, so --title "" falls back to the config table.
    return value && !value->empty() ? value : std::nullopt;
}

}  // namespace

// The parser writes straight into the fields of `into`, so that object must stay alive while the
// parser is used; run declares the arguments first, so they are destroyed last.
std::unique_ptr<CLI::App> build_parser(MapCreatorArgs& into) {
    auto app = std::make_unique<CLI::App>("Retail-compatible Cinderfall hosted UGC Map Creator",
                                          MAP_CREATOR_PROGRAM);
    auto* version = app->add_flag("--version", into.version, "print version and exit");
    auto* check = app->add_flag("--check", into.check,
                                "validate the server plus all retail UGC baseplates and prefabs");
    version->excludes(check);
    check->excludes(version);
    app->add_option("--config", into.config,
                    "load a TOML file for this process without changing config.toml");
    app->add_option("--project", into.project,
                    "project name or path to a .ugc sidecar (default: [map_creator].project or "
                    "MyUGCMap)");
    auto* output = app->add_option("--output-dir", into.output_dir,
                                   "directory for new project triplets (default: ugc-projects)");
    auto* publish = app->add_option(
        "--publish-root", into.publish_root,
        "retail hosted_ugc catalog root; projects are saved under its maps/ child so the stock "
        "Publish Map menu can discover them");
    output->excludes(publish);
    publish->excludes(output);
    std::vector<std::string> terrains;
    for (const auto& terrain : TERRAINS) terrains.emplace_back(terrain.key);
    // Matches the key exactly, so --terrain Grassland is refused here, while the same text in the
    // config table is case-folded and accepted.
    app->add_option("--terrain", into.terrain, "terrain for a new project (default: grassland)")
        ->check(CLI::IsMember(terrains));
    std::vector<std::string> modes(TARGET_MODES.begin(), TARGET_MODES.end());
    app->add_option("--target-mode", into.target_mode,
                    "validation/game mode authored by editor objects (default: tdm)")
        ->check(CLI::IsMember(modes));
    app->add_option("--title", into.title, "new-project display title");
    // Both ends are allowed. The config table's value is checked against the same 0 to 5 further
    // down, and the two ranges must agree.
    app->add_option("--prefab-set", into.prefab_set)->check(CLI::Range(0, 5));
    app->add_option("--description", into.description, "new-project description");
    app->add_option("--author", into.author, "new-project author");
    app->add_option("--retail-root", into.retail_root,
                    "Cinderfall directory containing ugc/maps and ugc/kv6");
    app->add_flag("--overwrite", into.overwrite,
                  "replace an existing project from the selected baseplate");
    add_port_option(*app, into.port, "override config.toml's UDP port for this editor process");
    app->add_flag("--control-stdin", into.control_stdin,
                  "stop cleanly on parent stdin 'shutdown' or EOF");
    return app;
}

// Precedence is command line, then the config table, then a default. Terrain and target mode stay
// empty when neither names them, which lets prepare_ugc_project tell a requested value from a
// default.
MapCreatorArgs apply_map_creator_config(MapCreatorArgs args, const RuntimePaths& paths) {
    toml::table table;
    std::error_code ec;
    // Without a config file or a [map_creator] section the table stays empty, so the lookups below
    // find nothing and no error is raised.
    if (fs::exists(paths.config, ec)) {
        const toml::table document = parse_config_file(
            paths.config, "cannot read Map Creator defaults from " + paths.config.string() + ": ");
        if (const toml::node* node = document.get("map_creator")) {
            if (!node->is_table())
                throw ValueError("config.toml [map_creator] must be a TOML table");
            table = *node->as_table();
        }
    }
    auto merge = [&](std::optional<std::string>& field, std::string_view key) {
        if (given(field)) return;
        field = table_text(table, key);
    };
    if (!given(args.project)) args.project = table_text(table, "project");
    // Empty project text has already become none by now, so from here on project holds a value.
    if (!args.project) args.project = DEFAULT_PROJECT;
    merge(args.terrain, "terrain");
    merge(args.target_mode, "target_mode");
    merge(args.title, "title");
    merge(args.description, "description");
    merge(args.author, "author");
    merge(args.retail_root, "retail_root");
    if (!args.prefab_set) {
        if (const toml::node* node = table.get("prefab_set")) {
            // The value must be a TOML integer: the text "3" is refused with the same message as
            // the number 6.
            const auto* integer = node->as_integer();
            if (integer == nullptr || integer->get() < 0 || integer->get() > 5) {
                throw ValueError("map_creator.prefab_set must be between 0 and 5");
            }
            args.prefab_set = integer->get();
        }
    }
    // The two folders are taken as a pair. Naming one on the command line clears the other and
    // ignores both table entries, so --output-dir a wins over publish_root = "b" in the file. When
    // neither is named, a file that sets both is an error.
    if (given(args.output_dir)) {
        args.publish_root.reset();
    } else if (given(args.publish_root)) {
        args.output_dir.reset();
    } else {
        args.output_dir = table_text(table, "output_dir");
        args.publish_root = table_text(table, "publish_root");
        if (args.output_dir && args.publish_root) {
            throw ValueError(
                "map_creator.output_dir and map_creator.publish_root are mutually exclusive");
        }
    }
    // output_dir stays as written here; resolve_project_paths anchors it when it is used.
    if (args.publish_root) args.publish_root = anchored(paths, *args.publish_root).string();
    if (args.retail_root) args.retail_root = anchored(paths, *args.retail_root).string();
    if (args.terrain) {
        // " Grassland " becomes "grassland". The folded key is what gets stored, because the later
        // comparison with an existing project's terrain is exact.
        const std::string folded = utf8::case_folded(text::strip(*args.terrain));
        std::vector<std::string_view> keys;
        for (const auto& terrain : TERRAINS) keys.push_back(terrain.key);
        if (std::find(keys.begin(), keys.end(), folded) == keys.end()) {
            throw ValueError("map_creator.terrain must be one of " + join_keys(keys));
        }
        args.terrain = folded;
    }
    if (args.target_mode) {
        const std::string folded = utf8::case_folded(text::strip(*args.target_mode));
        if (std::find(TARGET_MODES.begin(), TARGET_MODES.end(), folded) == TARGET_MODES.end()) {
            throw ValueError("map_creator.target_mode must be one of " + join_keys(TARGET_MODES));
        }
        args.target_mode = folded;
    }
    return args;
}

fs::path resolve_publish_root(const RuntimePaths& paths, const std::string& value) {
    const fs::path root = anchored(paths, value);
    // Case is ignored, so a folder named Hosted_UGC passes too.
    if (utf8::case_folded(root.filename().string()) != "hosted_ugc") {
        throw ValueError("--publish-root must name the client's hosted_ugc directory (received " +
                         root.string() + ")");
    }
    std::error_code ec;
    // A folder that does not exist yet is accepted; an existing path that is not a directory is
    // refused. The same holds for its maps child.
    if (fs::exists(root, ec) && !fs::is_directory(root, ec)) {
        throw ValueError("--publish-root is not a directory: " + root.string());
    }
    const fs::path maps = root / "maps";
    if (fs::exists(maps, ec) && !fs::is_directory(maps, ec)) {
        throw ValueError("retail authored-map catalog is not a directory: " + maps.string());
    }
    return root;
}

ProjectPaths resolve_project_paths(const RuntimePaths& paths, const std::string& project_value,
                                   const std::optional<std::string>& output_dir,
                                   const std::optional<std::string>& publish_root) {
    if (given(output_dir) && given(publish_root)) {
        throw ValueError("--output-dir and --publish-root are mutually exclusive");
    }
    const fs::path value = expand_user(project_value);
    ProjectPaths out;
    // A .ugc name or a value with a folder names the sidecar itself, and both folder options are
    // then ignored: "maps/arena.ugc" gives the maps folder under the application root, with the
    // slug made from "arena". A bare "arena" uses the chosen folder, or ugc-projects by default.
    if (utf8::case_folded(value.extension().string()) == ".ugc" || value.has_parent_path()) {
        const fs::path sidecar = anchored(paths, value.string());
        out.slug = project_slug(sidecar.stem().string());
        out.folder = sidecar.parent_path();
    } else {
        out.slug = project_slug(project_value);
        if (given(publish_root)) {
            out.folder = resolve_publish_root(paths, *publish_root) / "maps";
        } else if (given(output_dir)) {
            out.folder = anchored(paths, *output_dir);
        } else {
            out.folder = paths.root / "ugc-projects";
        }
    }
    out.vxl = out.folder / (out.slug + ".vxl");
    out.sidecar = out.folder / (out.slug + ".ugc");
    return out;
}

PreparedProject prepare_ugc_project(const RuntimePaths& paths, const MapCreatorArgs& args,
                                    const UGCAssetLayout& assets) {
    const ProjectPaths where = resolve_project_paths(paths, args.project.value_or(DEFAULT_PROJECT),
                                                     args.output_dir, args.publish_root);
    PreparedProject out;
    out.vxl = where.vxl;
    out.sidecar = where.sidecar;
    out.txt = where.folder / (where.slug + ".txt");
    std::error_code ec;
    // An existing sidecar means reopening; --overwrite skips this branch and builds the project
    // anew from the baseplate.
    if (fs::is_regular_file(out.sidecar, ec) && !args.overwrite) {
        // The three files belong together, so a missing sibling stops the run instead of being
        // replaced by a fresh baseplate under the old sidecar.
        if (!fs::is_regular_file(out.vxl, ec) || !fs::is_regular_file(out.txt, ec)) {
            throw FileNotFound("project sidecar exists but VXL/TXT sibling is missing: " +
                               out.sidecar.string());
        }
        auto project =
            std::make_shared<UGCProject>(UGCProject::load(out.sidecar, args.target_mode));
        // Naming the terrain the project already has is accepted; a different one is refused. The
        // value may come from the config table as well as the option.
        if (args.terrain && *args.terrain != project->terrain().key) {
            throw ValueError(
                "--terrain cannot replace an existing project's baseplate; use --overwrite to "
                "start a new project");
        }
        // Values that were not set leave the loaded project's own in place. The config table
        // counts as set, so a title there is applied to a reopened project and saved with it.
        if (args.title) project->title = clean_text(*args.title, project->title, TITLE_LIMIT);
        if (args.description) {
            project->description =
                clean_text(*args.description, project->description, DESCRIPTION_LIMIT);
        }
        if (args.author) project->author = clean_text(*args.author, project->author, AUTHOR_LIMIT);
        if (args.target_mode) project->set_target_mode(*args.target_mode);
        if (args.prefab_set) project->prefab_set = static_cast<int>(*args.prefab_set);
        project->save(out.sidecar);
        out.project = std::move(project);
        return out;
    }
    const TerrainSpec& terrain = terrain_spec(args.terrain.value_or("grassland"));
    const auto [vxl, txt] = assets.terrain_files(terrain);
    const BaseplatePresentation look = read_baseplate_presentation(txt);
    UGCProjectFields fields;
    fields.title = args.title.value_or(where.slug);
    fields.description = args.description.value_or(std::string(UNDESCRIBED_DESCRIPTION));
    fields.author = args.author.value_or(std::string(UNKNOWN_AUTHOR));
    fields.baseplate = std::string(terrain.stem);
    fields.target_mode = args.target_mode.value_or("tdm");
    fields.ground_colors = look.ground_colors;
    fields.skybox_name = look.skybox_name;
    // Uses the target mode filled in above, so this must follow it: the default gives the tags
    // "map" and "tdm".
    fields.tags = {"map", fields.target_mode};
    fields.prefab_set = args.prefab_set;
    auto project = std::make_shared<UGCProject>(std::move(fields));
    const ProjectFiles files =
        create_project_files(*project, where.folder, where.slug, assets, args.overwrite);
    out.vxl = files.vxl;
    out.txt = files.txt;
    out.sidecar = files.sidecar;
    out.project = std::move(project);
    return out;
}

ServerConfig& configure_ugc_runtime(ServerConfig& config, const RuntimePaths& paths,
                                    const UGCAssetLayout& assets,
                                    std::shared_ptr<UGCProject> project, const fs::path& vxl_path,
                                    const fs::path& /*metadata_path*/, const fs::path& sidecar_path,
                                    std::optional<int> port) {
    // Both checks come before the first assignment, so an exception from them leaves config as it
    // was.
    if (port && (*port < 1 || *port > 65535)) {
        throw ValueError("Map Creator port must be between 1 and 65535");
    }
    const std::vector<std::string> prefabs = assets.compatible_prefabs(project->prefab_terrain());
    if (prefabs.empty()) {
        throw FileNotFound("no retail UGC prefabs match " + project->baseplate + " in " +
                           assets.prefabs.string());
    }
    config.ugc_runtime = true;
    config.ugc_sidecar_path = sidecar_path.string();
    config.ugc_vxl_path = vxl_path.string();
    // The preview sits beside the sidecar: /p/arena.ugc gives /p/arena.png.
    fs::path preview = sidecar_path;
    preview.replace_extension(".png");
    config.ugc_preview_path = preview.string();
    config.ugc_prefabs = prefabs;
    config.prefab_search_dirs =
        std::vector<std::string>{paths.prefabs.string(), assets.prefabs.string()};
    config.name = "Map Creator - " + project->title;
    config.default_mode = "ugc";
    // The map is named by its stem and its folder is given separately: /p/arena.vxl gives the map
    // "arena" in /p.
    config.default_map = vxl_path.stem().string();
    config.maps_path = vxl_path.parent_path().string();
    hosts::lock_host_match(config, "ugc", port);
    // The configured count is held between 2 and 24: 1 becomes 2, 40 becomes 24, 12 stays.
    // Connections then match the players.
    config.max_players = std::clamp<std::int64_t>(config.max_players, 2, 24);
    config.max_connections = config.max_players;
    config.prefab_cell_batch_limit = 512;
    config.prefab_validation_batch_limit = 1024;
    config.prefab_queue_limit = 64;
    config.bot_count = 0;
    config.bots.configured = true;
    config.bots.enabled = false;
    config.bots.fill_target = 0;
    config.bots.max_bots = 0;
    config.plugins_enabled = false;
    config.steam.enabled = false;
    config.steam.public_listing = false;
    config.steam.require_registration = false;
    std::string owner;
    if (const char* env = std::getenv("VRN_UGC_OWNER_ID"); env != nullptr && *env != '\0') {
        const std::string_view text(env);
        // An id is accepted when all its characters are digits. "12a" leaves the owner empty,
        // which below is the same as not setting the variable.
        if (std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            owner = env;
        }
    }
    config.ugc_owner_legacy_id = owner;
    // Stays on when the config enables it and an owner is known; an owner alone does not turn it
    // on. Identity is then required exactly when it is on.
    config.velmora.enabled = config.velmora.enabled && !owner.empty();
    config.velmora.require_identity = config.velmora.enabled;
    // Without an owner account, whoever connects first owns the editor: only this machine may.
    config.bind_loopback_only = owner.empty();
    config.game_rules.apply({{"RULE_ENABLE_BLOCKS", true},
                             {"RULE_ENABLE_FLARE_BLOCKS", true},
                             {"RULE_ENABLE_PREFABS", true},
                             {"RULE_ENABLE_GRAVESTONES", false},
                             {"RULE_ENABLE_CORPSE_EXPLOSION", false},
                             {"RULE_ENABLE_DEATH_CAM", false},
                             {"RULE_ENABLE_MINI_MAP", true},
                             {"RULE_ENABLE_SPECTATORS", false},
                             {"RULE_ENABLE_FALL_ON_WATER_DAMAGE", false},
                             {"RULE_ENABLE_COLOUR_PICKER", true},
                             {"RULE_RESPAWN_TIMES", std::int64_t{0}}});
    // Moved last because the title and terrain are read through this pointer above; it is null
    // afterwards.
    config.ugc_project = std::move(project);
    return config;
}

CheckReport ugc_check(const RuntimePaths& paths, const std::optional<std::string>& retail_root) {
    // This runs outside the try block, so an exception from it reaches emit_host_check and no
    // report is printed. Asset problems below become a failed item instead, which keeps the other
    // results visible.
    CheckReport report = run_release_check(paths);
    CheckItem item;
    item.name = "UGC retail assets";
    try {
        const UGCAssetLayout assets = discover_ugc_assets(retail_root, paths.root);
        for (const auto& terrain : TERRAINS) (void)assets.terrain_files(terrain);
        std::size_t count = 0;
        for (const auto& entry : fs::directory_iterator(assets.prefabs)) {
            // Counts entries directly in the folder, taking .KV6 and .kv6 alike.
            if (utf8::case_folded(entry.path().extension().string()) == ".kv6") ++count;
        }
        if (count < MIN_CHECK_PREFABS) {
            throw ValueError("retail UGC prefab catalog is incomplete (" + std::to_string(count) +
                             "; expected 400+)");
        }
        item.ok = true;
        item.detail = "9 terrain triplets, " + std::to_string(count) + " KV6 models at " +
                      assets.root.string();
    } catch (const std::exception& error) {
        item.ok = false;
        item.detail = error.what();
    }
    report.items.push_back(std::move(item));
    return report;
}

int run(const std::vector<std::string>& args, const std::optional<RuntimePaths>& given_paths) {
    MapCreatorArgs cli;
    auto parser = build_parser(cli);
    if (auto status = hosts::parse_host_arguments(MAP_CREATOR_HOST, *parser, args)) return *status;
    RuntimePaths paths;
    if (auto status =
            hosts::locate_host(MAP_CREATOR_HOST, given_paths, cli.version, cli.config, paths)) {
        return *status;
    }
    try {
        // Runs before the check, so a retail_root from the config table is used by --check too.
        cli = apply_map_creator_config(cli, paths);
    } catch (const ValueError& e) {
        std::cerr << STARTUP_FAILED << e.what() << "\n";
        return 1;
    }
    if (cli.check) return hosts::emit_host_check([&] { return ugc_check(paths, cli.retail_root); });
    std::optional<UGCAssetLayout> assets;
    PreparedProject prepared;
    try {
        assets = discover_ugc_assets(cli.retail_root, paths.root);
        prepared = prepare_ugc_project(paths, cli, *assets);
    } catch (const std::exception& e) {
        std::cerr << STARTUP_FAILED << e.what() << "\n";
        return 1;
    }
    // Registered before run_server, because the callback below names "ugc" as the default mode.
    modes::register_mode("ugc", UGC_MODE_CLASS);
    std::cout << "Project sidecar: " << prepared.sidecar.string() << "\n"
              << "Editable VXL:    " << prepared.vxl.string() << "\n"
              << "Map metadata:   " << prepared.txt.string() << "\n"
              << "Reopen command: " << MAP_CREATOR_PROGRAM << " --project \""
              << prepared.sidecar.string() << "\"" << std::endl;
    const auto port = cli.port;
    const auto layout = *assets;
    // paths is held by reference, which is valid because it lives until run_server returns; the
    // other values are copied into the callback.
    return run_server(
        paths,
        [&paths, layout, prepared, port](ServerConfig& config) -> std::optional<ServerConfig> {
            try {
                configure_ugc_runtime(config, paths, layout, prepared.project, prepared.vxl,
                                      prepared.txt, prepared.sidecar, port);
            } catch (const std::exception& e) {
                // The prefix is added here because the callback is outside the handlers above that
                // print it.
                throw std::runtime_error(STARTUP_FAILED + std::string(e.what()));
            }
            // config was changed in place through the reference, so there is no separate one to
            // hand back.
            return std::nullopt;
        },
        MAP_CREATOR_BANNER, cli.control_stdin);
}

}  // namespace kelvarn::ugc
