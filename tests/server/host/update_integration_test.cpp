/*
 * Runs the update command end to end against a local HTTP server that acts as manifest host and
 * mirror, with packages built by libzip. publish() derives a manifest from an archive, update()
 * serves it, and run() calls run_update on a temporary installation, collecting the printed lines
 * in output. Other tests enter lower down, at check_for_update, stage_update,
 * safe_zip::extract_all and start_background_check. Results are read back from disk, from the
 * printed lines, from the server's hit counts or from the captured log. A failed attempt must
 * leave no partial files.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server/base/https_client.h"
#include "server/base/safe_zip.h"
#include "server/base/server_config.h"
#include "server/host/update.h"
#include "support/http_server.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace kelvarn::update {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// One member for make_zip(), written in the order given. The mode carries the file type as well as
// the permissions: 0100755 is an executable regular file, 0120777 a symbolic link and 0010644 a
// named pipe.
struct ZipEntry {
    std::string name;  // a name ending in "/" is a folder
    std::string data;
    std::uint32_t unix_mode = 0;  // external attributes for a UNIX member, 0 for none
};

// Writes a ZIP archive of `entries` with libzip and returns its bytes.
std::string make_zip(const fs::path& path, const std::vector<ZipEntry>& entries) {
    int error = 0;
    // ZIP_TRUNCATE discards an archive already at this path, so a loop can build one case after
    // another under the same file name.
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (archive == nullptr) {
        ADD_FAILURE() << "zip_open failed: " << error;
        return {};
    }
    for (const auto& entry : entries) {
        zip_int64_t index = -1;
        if (entry.name.ends_with('/')) {
            index = zip_dir_add(archive, entry.name.c_str(), ZIP_FL_ENC_UTF_8);
        } else {
            // With a last argument of 0 libzip neither copies nor frees the buffer. It reads the
            // bytes at zip_close, so the entries must stay alive until then.
            zip_source_t* source =
                zip_source_buffer(archive, entry.data.data(), entry.data.size(), 0);
            index = zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_UTF_8);
            // Members are stored uncompressed so that their data appears unchanged in the archive.
            // The corrupt-data test depends on this to find its text and alter one byte.
            if (index >= 0) zip_set_file_compression(archive, index, ZIP_CM_STORE, 0);
        }
        if (index < 0) {
            ADD_FAILURE() << "cannot add " << entry.name << ": " << zip_strerror(archive);
        } else if (entry.unix_mode != 0) {
            // ZIP keeps the UNIX mode in the upper 16 bits of the external attributes: 0100755 is
            // 0x81ED and becomes 0x81ED0000.
            zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0,
                                             ZIP_OPSYS_UNIX, entry.unix_mode << 16);
        }
    }
    // The archive is written out by the close, so the file can be read back only after it.
    if (zip_close(archive) != 0) ADD_FAILURE() << "zip_close: " << zip_strerror(archive);
    return test::read_file(path);
}

std::string sha256_hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    // The high half of each byte comes first, in lower case, so 0x2C gives "2c" and the 32 digest
    // bytes give 64 characters.
    for (unsigned int i = 0; i < length; ++i) {
        out += HEX[digest[i] >> 4];
        out += HEX[digest[i] & 0xf];
    }
    return out;
}

// Every file below `root` outside its update folder, by relative path, with its bytes.
std::map<std::string, std::string> installation_files(const fs::path& root) {
    std::map<std::string, std::string> files;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        const std::string relative = fs::relative(it->path(), root).generic_string();
        if (relative == "update") {
            // Without this the loop would skip only the folder's own entry and still walk into it,
            // and before/after comparisons would then pick up staged files.
            it.disable_recursion_pending();
            continue;
        }
        if (it->is_regular_file()) files[relative] = test::read_file(it->path());
    }
    return files;
}

// Names of the entries of `folder`, sorted; empty when it does not exist.
std::vector<std::string> entries_of(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code error;
    // The error_code overload gives an end iterator for a folder that cannot be opened, where the
    // other overload would throw. An empty result therefore does not tell an empty folder from an
    // absent one, and tests that care ask fs::exists.
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// An installation at `root` and a mirror and manifest host on 127.0.0.1.
class UpdateCommand : public ::testing::Test {
  protected:
    // VERSION agrees with the 1.4.0 that run() passes. The other files exist so that a
    // before/after comparison can show an overwritten program, map or configuration.
    void SetUp() override {
        root.write("VERSION", "1.4.0\n");
        root.write("config.toml", "[server]\nport = 32887\n");
        root.write("Kelvarn", "installed program");
        root.write("maps/a.vxl", "installed map");
    }

    // A package with its root one folder down, the layout releases use.
    std::string good_archive() {
        return make_zip(work / "good.zip", {{"kelvarn-1.5.0/VERSION", "1.5.0\n"},
                                            {"kelvarn-1.5.0/Kelvarn", "new program", 0100755},
                                            {"kelvarn-1.5.0/maps/", ""},
                                            {"kelvarn-1.5.0/maps/b.vxl", "new map", 0100644}});
    }

    // Serves `archive` at /pkg/<package> and returns a manifest of release 1.5.0 naming it.
    json publish(const std::string& archive, const std::string& package = "kelvarn-1.5.0.zip") {
        server.serve("/pkg/" + package, archive);
        // Size and hash are computed from the given bytes, so the manifest passes verification
        // even for a bad archive. Tests that want a mismatch edit the returned value before
        // serving it.
        return {{"schema", 2},
                {"product", "Kelvarn"},
                {"components",
                 {{"server",
                   {{"version", "1.5.0"},
                    {"package", package},
                    {"urls", {server.url("/pkg/" + package)}},
                    {"size", archive.size()},
                    {"sha256", sha256_hex(archive)}}}}}};
    }

    // Runs --update for version 1.4.0 against `manifest` served at /stable.json.
    int update(const json& manifest) {
        server.serve("/stable.json", manifest.dump());
        return run(server.url("/stable.json"));
    }

    // Returns the command's exit code: 0 when staged or already up to date, 1 on failure. Output
    // is cleared first, so it holds the lines of the latest run only and can be indexed from 0.
    int run(const std::string& address) {
        output.clear();
        return run_update(root.path(), "1.4.0", address,
                          [this](const std::string& line) { output.push_back(line); });
    }

    fs::path staging() const { return root / "update" / "staging"; }

    test::TempDir root;
    // Archives are built here, outside root, so they do not show up in comparisons of the
    // installation.
    test::TempDir work;
    test::HttpServer server;
    std::vector<std::string> output;
};

TEST_F(UpdateCommand, GoodPackageIsVerifiedAndStagedBesideTheInstallation) {
    const auto before = installation_files(root.path());
    const std::string archive = good_archive();
    json manifest = publish(archive);
    // This is a reference into manifest, so the two assignments below change what update() serves.
    auto& release = manifest["components"]["server"];
    release["preserve"] = {"config.toml", "maps/caf\u00e9.vxl"};
    release["mirror_directories"] = {"maps"};

    ASSERT_EQ(update(manifest), 0) << testing::PrintToString(output);

    const fs::path staged = staging() / "server-1.5.0";
    // Adjacent literals join, so the sentence that ends in "one," is a single line and five lines
    // are expected in all.
    const std::vector<std::string> expected_output = {
        "New server version 1.5.0 available (current 1.4.0).",
        "Downloading kelvarn-1.5.0.zip from " + server.url("/pkg/kelvarn-1.5.0.zip"),
        "Verified and staged at: " + (staged / "payload" / "kelvarn-1.5.0").string(),
        "Nothing was replaced. To install it, stop the server, then copy that folder over this "
        "one,",
        "keeping your config.toml, maps/caf\u00e9.vxl (see docs/ADMIN_GUIDE.md).",
    };
    EXPECT_EQ(output, expected_output);
    EXPECT_EQ(test::read_file(staged / "staged.json"),
              "{\n"
              "  \"schema\": 2,\n"
              "  \"component\": \"server\",\n"
              "  \"version\": \"1.5.0\",\n"
              "  \"sha256\": \"" +
                  sha256_hex(archive) +
                  "\",\n"
                  "  \"root\": \"kelvarn-1.5.0\",\n"
                  "  \"preserve\": [\n"
                  "    \"config.toml\",\n"
                  "    \"maps/caf\\u00e9.vxl\"\n"
                  "  ],\n"
                  "  \"mirror_directories\": [\n"
                  "    \"maps\"\n"
                  "  ],\n"
                  "  \"remove\": []\n"
                  "}");
    const fs::path package = staged / "payload" / "kelvarn-1.5.0";
    EXPECT_EQ(test::read_file(package / "VERSION"), "1.5.0\n");
    EXPECT_EQ(test::read_file(package / "maps" / "b.vxl"), "new map");
    // The execute bit must follow the mode stored in the archive: Kelvarn was added as 0100755 and
    // b.vxl as 0100644.
    EXPECT_NE(fs::status(package / "Kelvarn").permissions() & fs::perms::owner_exec,
              fs::perms::none);
    EXPECT_EQ(fs::status(package / "maps" / "b.vxl").permissions() & fs::perms::owner_exec,
              fs::perms::none);

    // The archive is gone once staged; only the final folder remains.
    EXPECT_EQ(entries_of(root / "update" / "download"), std::vector<std::string>{});
    EXPECT_EQ(entries_of(staging()), std::vector<std::string>{"server-1.5.0"});
    EXPECT_EQ(installation_files(root.path()), before);

    const auto heads = server.request_heads();
    // One request is for the manifest and one for the package. Both must carry the headers checked
    // below.
    ASSERT_EQ(heads.size(), 2u);
    for (const auto& head : heads) {
        EXPECT_NE(head.find("User-Agent: Kelvarn-Server-Update\r\n"), std::string::npos) << head;
        EXPECT_NE(head.find("Cache-Control: no-cache"), std::string::npos) << head;
    }
}

TEST_F(UpdateCommand, RestagingReplacesTheEarlierStagingAndNamesConfigTomlByDefault) {
    const fs::path stale = staging() / "server-1.5.0" / "payload" / "stale.txt";
    fs::create_directories(stale.parent_path());
    std::ofstream(stale) << "old";
    // Stands for the work folder of an extraction that was cut short. It must neither block the
    // new staging nor remain beside the finished folder.
    fs::create_directories(staging() / "server-1.5.0.extracting" / "payload");

    ASSERT_EQ(update(publish(good_archive())), 0) << testing::PrintToString(output);
    EXPECT_EQ(output.back(), "keeping your config.toml (see docs/ADMIN_GUIDE.md).");
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_EQ(entries_of(staging()), std::vector<std::string>{"server-1.5.0"});
    // The manifest lists nothing to preserve, and the marker records that as an empty list. Only
    // the printed hint falls back to config.toml.
    EXPECT_NE(test::read_file(staging() / "server-1.5.0" / "staged.json")
                  .find("\"preserve\": [],\n  \"mirror_directories\": [],\n  \"remove\": []\n}"),
              std::string::npos);
}

TEST_F(UpdateCommand, EveryMirrorFailureIsReportedAndTheNextMirrorTried) {
    const std::string archive = good_archive();
    json manifest = publish(archive);
    std::string other = archive;
    // Flipping one bit keeps the size right, so only the hash can reject this mirror. The next two
    // are one byte too short and one byte too long, which the size checks must catch.
    other[other.size() / 2] ^= 0x01;
    server.serve("/short.zip", archive.substr(0, archive.size() - 1));
    server.serve("/long.zip", archive + "x");
    server.serve("/other.zip", other);
    const std::vector<std::string> mirrors = {server.url("/missing.zip"), server.url("/short.zip"),
                                              server.url("/long.zip"), server.url("/other.zip")};
    manifest["components"]["server"]["urls"] = mirrors;
    const std::string size = std::to_string(archive.size());

    EXPECT_EQ(update(manifest), 1);
    ASSERT_FALSE(output.empty());
    EXPECT_EQ(output.back(),
              "Update failed: every mirror failed:\n  " + mirrors[0] + ": HTTP status 404\n  " +
                  mirrors[1] + ": size " + std::to_string(archive.size() - 1) + " instead of " +
                  size + "\n  " + mirrors[2] + ": more than the declared " + size + " bytes\n  " +
                  mirrors[3] + ": SHA-256 mismatch (" + sha256_hex(other) + ")");
    EXPECT_EQ(output[1], "Downloading kelvarn-1.5.0.zip from " + mirrors[0]);
    EXPECT_EQ(output[2], "  failed: HTTP status 404");
    EXPECT_EQ(output[8], "  failed: SHA-256 mismatch (" + sha256_hex(other) + ")");
    // No partial file survives a failed mirror, and nothing was staged.
    EXPECT_EQ(entries_of(root / "update" / "download"), std::vector<std::string>{});
    EXPECT_EQ(entries_of(staging()), std::vector<std::string>{});

    // With a bad mirror first and a good one second, the run must recover and return 0.
    manifest["components"]["server"]["urls"] = {mirrors[3], server.url("/pkg/kelvarn-1.5.0.zip")};
    EXPECT_EQ(update(manifest), 0) << testing::PrintToString(output);
    EXPECT_TRUE(fs::is_directory(staging() / "server-1.5.0" / "payload" / "kelvarn-1.5.0"));
}

// Reads through to the real response, raising SIGINT after its first piece.
class InterruptingResponse final : public https::Response {
  public:
    explicit InterruptingResponse(std::unique_ptr<https::Response> inner)
        : inner_(std::move(inner)) {}
    std::size_t read(char* buffer, std::size_t size) override {
        // The cap of 100 bytes keeps the archive from arriving in one read, so the signal comes
        // while the transfer is still under way.
        const std::size_t got = inner_->read(buffer, std::min<std::size_t>(size, 100));
        // std::raise returns only after the handler has run on this thread. A handler must be
        // installed by then, because the default action for SIGINT would end the test process.
        std::raise(SIGINT);
        return got;
    }

  private:
    std::unique_ptr<https::Response> inner_;
};

TEST_F(UpdateCommand, AnInterruptStopsTheDownloadAndRemovesThePartialFile) {
    json manifest = publish(good_archive());
    // A second mirror gives the download somewhere to go on to, so its hit count shows whether an
    // interrupt is mistaken for an ordinary mirror failure.
    manifest["components"]["server"]["urls"].push_back(server.url("/second.zip"));
    server.serve("/stable.json", manifest.dump());
    const FetchFunction fetch = [](const std::string& address, double timeout) {
        auto response = default_fetch(address, timeout);
        // The manifest passes through unwrapped, so the signal is raised during the package
        // download and not before it.
        if (address.ends_with(".json")) return response;
        return std::unique_ptr<https::Response>(
            std::make_unique<InterruptingResponse>(std::move(response)));
    };
    // Passing a null new action only queries the current one, which is kept for the comparison at
    // the end.
    struct sigaction before {};
    ::sigaction(SIGINT, nullptr, &before);
    EXPECT_THROW(run_update(
                     root.path(), "1.4.0", server.url("/stable.json"),
                     [this](const std::string& line) { output.push_back(line); }, fetch),
                 Interrupted);
    // The interrupt ends the command: no further mirror, nothing left behind.
    EXPECT_EQ(server.hits("/second.zip"), 0u);
    EXPECT_EQ(entries_of(root / "update" / "download"), std::vector<std::string>{});
    EXPECT_EQ(entries_of(staging()), std::vector<std::string>{});
    struct sigaction after {};
    ::sigaction(SIGINT, nullptr, &after);
    // The previous handler must be back even though run_update left by an exception, or a later
    // SIGINT would still reach the command's own handler.
    EXPECT_EQ(after.sa_handler, before.sa_handler);
}

TEST_F(UpdateCommand, AVerifiedArchiveIsReusedWithoutDownloading) {
    const std::string archive = good_archive();
    const json manifest = publish(archive);
    // The name matches the manifest's package, so the command finds this file where its own
    // download would go.
    root.write("update/download/kelvarn-1.5.0.zip", archive);

    ASSERT_EQ(update(manifest), 0) << testing::PrintToString(output);
    EXPECT_EQ(output[1], "Using the already verified kelvarn-1.5.0.zip");
    EXPECT_EQ(server.hits("/pkg/kelvarn-1.5.0.zip"), 0u);

    // Same size, other bytes: downloaded again.
    std::string damaged = archive;
    damaged[0] ^= 0x01;
    root.write("update/download/kelvarn-1.5.0.zip", damaged);
    ASSERT_EQ(update(manifest), 0) << testing::PrintToString(output);
    EXPECT_EQ(output[1],
              "Downloading kelvarn-1.5.0.zip from " + server.url("/pkg/kelvarn-1.5.0.zip"));
    // Hits add up over the whole test, so 1 also confirms that the first run made no package
    // request.
    EXPECT_EQ(server.hits("/pkg/kelvarn-1.5.0.zip"), 1u);
}

TEST_F(UpdateCommand, HostileOrMalformedArchivesAbortStagingWithoutWritingAnything) {
    const auto before = installation_files(root.path());
    struct Case {
        std::vector<ZipEntry> entries;
        std::string message;
    };
    const std::string escapes = "Update failed: archive member escapes the staging folder: ";
    // Each archive starts with a valid VERSION, so the refusal must come from the second member.
    // The names cover parent steps with either slash, an absolute path and a drive prefix. The
    // link and the pipe have harmless names and are refused for their file type.
    const std::vector<Case> cases = {
        {{{"pkg/VERSION", "1"}, {"../x", "evil"}}, escapes + "../x"},
        {{{"pkg/VERSION", "1"}, {"pkg/../../x", "evil"}}, escapes + "pkg/../../x"},
        {{{"pkg/VERSION", "1"}, {"..\\x", "evil"}}, escapes + "..\\x"},
        {{{"pkg/VERSION", "1"}, {"/tmp/kelvarn-evil", "evil"}}, escapes + "/tmp/kelvarn-evil"},
        {{{"pkg/VERSION", "1"}, {"C:evil", "evil"}}, escapes + "C:evil"},
        {{{"pkg/VERSION", "1"}, {"pkg/link", "/etc", 0120777}}, escapes + "pkg/link"},
        {{{"pkg/VERSION", "1"}, {"pkg/fifo", "", 0010644}}, escapes + "pkg/fifo"},
        {{{"pkg/VERSION", "1"}}, ""},  // replaced by bytes that are no ZIP archive below
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        std::string archive = make_zip(work / "hostile.zip", cases[i].entries);
        std::string message = cases[i].message;
        if (message.empty()) {
            archive = "this is no zip archive";
            message = "Update failed: cannot open archive kelvarn-1.5.0.zip: Not a zip archive";
        }
        // The manifest is built from this same archive, so size and hash match and the refusal
        // comes from opening or extracting it.
        EXPECT_EQ(update(publish(archive)), 1) << i;
        EXPECT_EQ(output.back(), message) << i;
        EXPECT_EQ(entries_of(staging()), std::vector<std::string>{}) << i;
        EXPECT_EQ(entries_of(root / "update"), (std::vector<std::string>{"download", "staging"}))
            << i;
        // The refused archive is not kept for a later attempt to refuse again.
        EXPECT_EQ(entries_of(root / "update" / "download"), std::vector<std::string>{}) << i;
    }
    EXPECT_FALSE(fs::exists("/tmp/kelvarn-evil"));
    EXPECT_EQ(installation_files(root.path()), before);
}

TEST_F(UpdateCommand, ManifestBodyIsReadUpToOneMebibyte) {
    json manifest = publish(good_archive());
    // With the installed version on offer the run ends after the manifest, so the result depends
    // on the body size alone.
    manifest["components"]["server"]["version"] = "1.4.0";
    std::string body = manifest.dump();
    // JSON allows trailing spaces, so padding reaches the limit exactly without changing the
    // content. The limit is inclusive: this body is accepted, and one byte more is refused.
    body.resize(MAX_MANIFEST_BYTES, ' ');
    server.serve("/exact.json", body);
    EXPECT_EQ(run(server.url("/exact.json")), 0);
    EXPECT_EQ(output, std::vector<std::string>{"Kelvarn server 1.4.0 is up to date."});

    body.push_back(' ');
    server.serve("/over.json", body);
    EXPECT_EQ(run(server.url("/over.json")), 1);
    EXPECT_EQ(output,
              std::vector<std::string>{"Update check failed: manifest is larger than 1 MiB"});
}

TEST_F(UpdateCommand, UpToDateWhenNothingIsNewer) {
    json manifest = publish(good_archive());
    // A leading "v" is ignored and absent parts count as zero, so "v1.4" equals 1.4.0.
    manifest["components"]["server"]["version"] = "v1.4";
    EXPECT_EQ(update(manifest), 0);
    EXPECT_EQ(output, std::vector<std::string>{"Kelvarn server 1.4.0 is up to date."});

    // A manifest without a server component counts as up to date, not as an error.
    manifest["components"].erase("server");
    EXPECT_EQ(update(manifest), 0);
    EXPECT_EQ(output, std::vector<std::string>{"Kelvarn server 1.4.0 is up to date."});
    // The update folder must not appear until there is something to download.
    EXPECT_FALSE(fs::exists(root / "update"));
}

TEST_F(UpdateCommand, FailedChecksExitWithOne) {
    int closed_port = 0;
    {
        // The server is destroyed at the end of this block, which leaves a port number with no
        // listener of ours behind it.
        test::HttpServer gone;
        closed_port = gone.port();
    }
    json bad_schema = publish(good_archive());
    bad_schema["schema"] = 3;
    server.serve("/bad-schema.json", bad_schema.dump());
    server.serve("/broken.json", "{\"schema\": 2,");
    // Plain http works for the loopback address used in these tests but not for another host,
    // whether that is given directly or reached through a redirect.
    server.serve("/away.json", {302, "", {{"Location", "http://updates.example.org/stable.json"}}});
    server.serve("/loop.json", {302, "", {{"Location", "/loop.json"}}});
    struct Case {
        std::string address;
        std::string starts_with;
    };
    const std::vector<Case> cases = {
        {server.url("/bad-schema.json"), "Update check failed: unsupported manifest schema 3"},
        {server.url("/broken.json"), "Update check failed: manifest is not JSON: "},
        {server.url("/missing.json"), "Update check failed: HTTP status 404"},
        {"http://127.0.0.1:" + std::to_string(closed_port) + "/stable.json",
         "Update check failed: "},
        {"http://updates.example.org/stable.json",
         "Update check failed: manifest URL must use https: "
         "http://updates.example.org/stable.json"},
        {server.url("/away.json"),
         "Update check failed: redirect to a refused address: "
         "http://updates.example.org/stable.json"},
        {server.url("/loop.json"), "Update check failed: too many redirects"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(run(c.address), 1) << c.address;
        ASSERT_EQ(output.size(), 1u) << c.address;
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test. Some cases give no more than the start because the rest of the message is not
        // fixed here.
        EXPECT_EQ(output[0].rfind(c.starts_with, 0), 0u) << output[0];
    }
    EXPECT_FALSE(fs::exists(root / "update"));
}

TEST_F(UpdateCommand, AcceptedRedirectsAreFollowed) {
    const json manifest = publish(good_archive());
    server.serve("/stable.json", manifest.dump());
    // The Location is relative, so it must be resolved against the address that sent it.
    server.serve("/moved.json", {302, "", {{"Location", "/stable.json"}}});
    const auto release = check_for_update("1.4.0", server.url("/moved.json"));
    ASSERT_TRUE(release.has_value());
    EXPECT_EQ(release->version, "1.5.0");
    EXPECT_EQ(server.hits("/stable.json"), 1u);
}

// Builds a package archive with `entries` and stages it directly.
class PackageRoot : public UpdateCommand {
  protected:
    // Skips the manifest and the download by filling in the release by hand. The hash is a dummy
    // that does not match the archive, which works because stage_update does not compare it.
    fs::path stage(const std::vector<ZipEntry>& entries, const std::string& named_root = "") {
        ServerRelease release;
        release.version = "1.5.0";
        release.sha256 = std::string(64, 'a');
        release.root = named_root;
        const fs::path archive = work / "package.zip";
        make_zip(archive, entries);
        return stage_update(root.path(), release, archive);
    }
};

TEST_F(PackageRoot, FoundByNameOrBreadthFirstUpToThreeLevels) {
    struct Case {
        std::vector<ZipEntry> entries;
        std::string named_root;
        std::string found;  // relative to the payload; empty when none is found
    };
    // The search accepts a root three folders down but not four. It prefers the shallower folder,
    // b over a/x, and then the earlier name, m over z, whatever the archive order. A folder called
    // VERSION does not count. A named root wins if it holds VERSION or Kelvarn.exe, also when
    // written with backslashes; otherwise the search decides.
    const std::vector<Case> cases = {
        {{{"VERSION", "1"}}, "", "."},
        {{{"a/b/c/VERSION", "1"}}, "", "a/b/c"},
        {{{"a/b/c/d/VERSION", "1"}}, "", ""},
        {{{"z/VERSION", "1"}, {"m/VERSION", "1"}}, "", "m"},
        {{{"a/x/VERSION", "1"}, {"b/VERSION", "1"}}, "", "b"},
        {{{"b/Kelvarn.exe", "1"}}, "", "b"},
        {{{"a/VERSION/", ""}}, "", ""},
        {{{"a/VERSION", "1"}, {"pkg/inner/VERSION", "1"}}, "pkg/inner", "pkg/inner"},
        {{{"a/VERSION", "1"}, {"pkg/inner/Kelvarn.exe", "1"}}, "pkg\\inner\\", "pkg/inner"},
        {{{"a/VERSION", "1"}, {"pkg/inner/other", "1"}}, "pkg/inner", "a"},
        {{{"a/VERSION", "1"}}, "missing", "a"},
    };
    const fs::path payload = staging() / "server-1.5.0" / "payload";
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        // The order of the cases matters: case 0 stages successfully, so the failing cases 2 and 6
        // find an earlier server-1.5.0 that must survive.
        if (c.found.empty()) {
            // Stays empty if nothing is thrown, and the comparison below then fails.
            std::string message;
            try {
                stage(c.entries, c.named_root);
            } catch (const UpdateError& e) {
                message = e.what();
            }
            EXPECT_EQ(message, "the server package has no VERSION or Kelvarn.exe") << i;
            // The earlier staging of this version stays; the failed work folder is gone.
            EXPECT_EQ(entries_of(staging()), std::vector<std::string>{"server-1.5.0"}) << i;
            continue;
        }
        const fs::path found = stage(c.entries, c.named_root);
        // Paths compare element by element, so payload / "." would not equal payload and needs its
        // own branch.
        EXPECT_EQ(found, c.found == "." ? payload : payload / c.found) << i;
        const auto marker =
            json::parse(test::read_file(staging() / "server-1.5.0" / "staged.json"));
        EXPECT_EQ(marker["root"], c.found) << i;
    }
}

TEST(SafeZip, EveryMemberIsExaminedBeforeAnythingIsWritten) {
    test::TempDir dir;
    const fs::path destination = dir / "payload";
    fs::create_directory(destination);
    // The bad member comes last on purpose. An extractor that checked each member just before
    // writing it would already have created the two pkg files.
    make_zip(dir / "a.zip", {{"pkg/VERSION", "1"}, {"pkg/a.txt", "a"}, {"pkg/../../x", "evil"}});
    std::string message;
    try {
        safe_zip::extract_all(dir / "a.zip", destination);
    } catch (const safe_zip::UnsafeMemberError& e) {
        message = e.what();
    }
    EXPECT_EQ(message, "archive member escapes the staging folder: pkg/../../x");
    EXPECT_EQ(entries_of(destination), std::vector<std::string>{});
}

TEST(SafeZip, NamesAreResolvedInsideTheDestination) {
    test::TempDir dir;
    const fs::path destination = dir / "payload";
    fs::create_directory(destination);
    // Names are resolved as text: "a/../b/c.txt" becomes b/c.txt without creating a, a backslash
    // separates folders, and "./" is the destination itself, which is accepted and adds nothing.
    make_zip(dir / "a.zip", {{"./d/", ""},
                             {"a/../b/c.txt", "c"},
                             {"dir\\file.txt", "f"},
                             {"./", ""},
                             {"run.sh", "#!/bin/sh\n", 0100755}});
    safe_zip::extract_all(dir / "a.zip", destination);
    EXPECT_TRUE(fs::is_directory(destination / "d"));
    EXPECT_EQ(test::read_file(destination / "b" / "c.txt"), "c");
    EXPECT_EQ(test::read_file(destination / "dir" / "file.txt"), "f");
    EXPECT_FALSE(fs::exists(destination / "a"));
    EXPECT_EQ(entries_of(destination), (std::vector<std::string>{"b", "d", "dir", "run.sh"}));
    EXPECT_NE(fs::status(destination / "run.sh").permissions() & fs::perms::owner_exec,
              fs::perms::none);
}

TEST(SafeZip, NeverWritesThroughALinkInTheDestination) {
    test::TempDir dir;
    const fs::path destination = dir / "payload";
    const fs::path outside = dir / "outside";
    fs::create_directory(destination);
    fs::create_directory(outside);
    const fs::path victim = dir.write("outside/victim.txt", "precious");
    fs::create_directory_symlink(outside, destination / "linked");
    fs::create_symlink(victim, destination / "file.txt");

    // Both names are harmless as text, so the members pass examination and the refusal comes only
    // on writing, as a filesystem_error. One member would pass through a linked folder and the
    // other would replace the target of a linked file.
    for (const std::string member : {"linked/evil.txt", "file.txt"}) {
        make_zip(dir / "a.zip", {{member, "evil"}});
        EXPECT_THROW(safe_zip::extract_all(dir / "a.zip", destination),
                     std::filesystem::filesystem_error)
            << member;
    }
    EXPECT_EQ(entries_of(outside), std::vector<std::string>{"victim.txt"});
    EXPECT_EQ(test::read_file(victim), "precious");
}

TEST(SafeZip, CorruptMemberDataIsAnArchiveError) {
    test::TempDir dir;
    std::string bytes = make_zip(dir / "a.zip", {{"VERSION", "HELLOHELLOHELLO"}});
    const auto at = bytes.find("HELLOHELLOHELLO");
    ASSERT_NE(at, std::string::npos);
    // The size and the recorded CRC-32 stay as they were, so the damage shows only when the data
    // is read and its checksum compared.
    bytes[at] = 'J';
    dir.write("b.zip", bytes);
    fs::create_directory(dir / "payload");
    EXPECT_THROW(safe_zip::extract_all(dir / "b.zip", dir / "payload"), safe_zip::ArchiveError);
}

// The start-up notice against a manifest on 127.0.0.1.
class UpdateNotice : public UpdateCommand {
  protected:
    // The lines logged by one background check of version 1.4.0 against `address`.
    std::vector<std::string> notice(const std::string& address) {
        // The capture must exist before the check starts, or a line logged early by the other
        // thread could be lost.
        test::LogCapture capture;
        ServerConfig config;
        config.update_manifest_url = address;
        const auto check = start_background_check(config, "1.4.0", get_logger("Kelvarn"));
        if (!check) {
            ADD_FAILURE() << "no check started";
            return {};
        }
        // The check must run on a thread of its own and not on the caller's.
        EXPECT_NE(check->id, std::this_thread::get_id());
        // Waiting comes before reading the lines, since the check may still be about to log. The
        // time limit turns a hang into a failed test.
        EXPECT_EQ(check->finished.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        return capture.lines();
    }
};

TEST_F(UpdateNotice, LogsTheOutcomeOfTheCheck) {
    json newer = publish(good_archive());
    json required = newer;
    required["components"]["server"]["required"] = true;
    json current = newer;
    current["components"]["server"]["version"] = "1.4.0";
    json no_server = newer;
    no_server["components"].erase("server");
    json invalid = newer;
    invalid["product"] = "Other";
    server.serve("/newer.json", newer.dump());
    server.serve("/required.json", required.dump());
    server.serve("/current.json", current.dump());
    server.serve("/no-server.json", no_server.dump());
    server.serve("/invalid.json", invalid.dump());
    const std::string run_hint = ". Run 'Kelvarn --update' to download and stage it.";
    struct Case {
        std::string path;
        std::string line;
    };
    // A manifest that arrives but is invalid gives a WARNING, while one that cannot be fetched
    // gives only a DEBUG line.
    const std::vector<Case> cases = {
        {"/newer.json",
         "[WARNING] Kelvarn: New Kelvarn server version 1.5.0 available (current 1.4.0)" +
             run_hint},
        {"/required.json",
         "[WARNING] Kelvarn: New Kelvarn server version 1.5.0 available (current 1.4.0) - "
         "REQUIRED: clients of this release need it" +
             run_hint},
        {"/current.json", "[INFO] Kelvarn: Kelvarn server 1.4.0 is up to date"},
        {"/no-server.json", "[INFO] Kelvarn: Kelvarn server 1.4.0 is up to date"},
        {"/invalid.json", "[WARNING] Kelvarn: Update manifest " + server.url("/invalid.json") +
                              " is invalid: manifest is for 'Other', not Kelvarn"},
        {"/missing.json", "[DEBUG] Kelvarn: Update check skipped: HTTP status 404"},
    };
    for (const auto& c : cases) {
        const auto lines = notice(server.url(c.path));
        ASSERT_EQ(lines.size(), 1u) << c.path << testing::PrintToString(lines);
        // Only the end is compared, so whatever the log format puts before the level does not
        // matter.
        EXPECT_TRUE(lines[0].ends_with(c.line)) << lines[0];
    }
}

TEST_F(UpdateNotice, DisabledCheckStartsNothing) {
    ServerConfig config;
    // The address is set as well, so only this flag can be what stops the check.
    config.update_check_enabled = false;
    config.update_manifest_url = server.url("/stable.json");
    EXPECT_FALSE(start_background_check(config, "1.4.0").has_value());
    EXPECT_EQ(server.hits("/stable.json"), 0u);
}

TEST_F(UpdateNotice, ARecordAfterLoggingStoppedIsDropped) {
    server.serve("/stable.json", publish(good_archive()).dump());
    std::promise<void> gate;
    // A shared future can be copied, so the lambda that holds it can be copied too, and each copy
    // waits for the same promise.
    std::shared_future<void> opened = gate.get_future().share();
    // Declared outside the block so that the check can still be waited on after the log capture is
    // gone.
    std::optional<BackgroundCheck> check;
    std::vector<std::string> lines;
    {
        test::LogCapture capture;
        ServerConfig config;
        config.update_manifest_url = server.url("/stable.json");
        // The real client, held back until logging has stopped.
        check = start_background_check(config, "1.4.0", get_logger("Kelvarn"),
                                       [opened](const std::string& address, double timeout) {
                                           // Holds the worker inside its fetch until the gate
                                           // opens, so it cannot reach the point of logging while
                                           // the capture exists.
                                           opened.wait();
                                           return default_fetch(address, timeout);
                                       });
        ASSERT_TRUE(check.has_value());
        lines = capture.lines();
    }
    // The gate must open after the block has ended the capture. Opened inside it, the check could
    // log its notice of version 1.5.0 as usual.
    gate.set_value();
    EXPECT_EQ(check->finished.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(lines, std::vector<std::string>{});
    // The hit shows that the fetch really ran after the gate opened, so the silence is not due to
    // a check that never started.
    EXPECT_EQ(server.hits("/stable.json"), 1u);
}

}  // namespace
}  // namespace kelvarn::update
