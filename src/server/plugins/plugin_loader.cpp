#include "server/plugins/plugin_loader.h"

#include <dlfcn.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <set>
#include <stdexcept>
#include <system_error>

#include "server/base/logging.h"
#include "server/plugins/plugin_host.h"
#include "server/plugins/plugin_manager.h"
#include "shared/text.h"

namespace kelvarn::plugins {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view MODULE_EXTENSION = ".so";

const Logger& log() {
    static const Logger logger = get_logger("server.plugins");
    return logger;
}

std::string hex(const unsigned char* bytes, std::size_t size) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        out.push_back(DIGITS[bytes[i] >> 4]);
        out.push_back(DIGITS[bytes[i] & 0x0F]);
    }
    return out;
}

// SHA-256 in lower-case hex; empty on failure.
std::string sha256_hex(std::string_view bytes) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1)
        return {};
    return hex(digest.data(), size);
}

std::string file_sha256_hex(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (ctx == nullptr) return {};
    std::string out;
    if (EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1) {
        std::array<char, 65536> buffer{};
        bool ok = true;
        while (ok && in) {
            in.read(buffer.data(), buffer.size());
            const auto got = in.gcount();
            if (got > 0)
                ok = EVP_DigestUpdate(ctx, buffer.data(), static_cast<std::size_t>(got)) == 1;
        }
        std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
        unsigned int size = 0;
        if (ok && !in.bad() && EVP_DigestFinal_ex(ctx, digest.data(), &size) == 1)
            out = hex(digest.data(), size);
    }
    EVP_MD_CTX_free(ctx);
    return out;
}

std::string fold(std::string_view value) {
    return text::to_lower(text::strip(value));
}

std::set<std::string> identity_set(const std::vector<std::string>& entries) {
    std::set<std::string> out;
    for (const auto& entry : entries) {
        std::string folded = fold(entry);
        if (!folded.empty()) out.insert(std::move(folded));
    }
    return out;
}

// Opens one module and collects its classes; none (logged) when it fails.
std::vector<PluginClass> load_module(const fs::path& path, const fs::path& resolved,
                                     const std::string& stem) {
    const std::string module_name = plugin_module_name(stem, resolved);
    const std::string digest = file_sha256_hex(resolved);
    // Opened modules are never closed: a plugin's code may still be referenced (its hooks,
    // threads it started, its static destructors), so closing it is never safe.
    void* handle = dlopen(resolved.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* reason = dlerror();
        log().exception(std::runtime_error(reason != nullptr ? reason : "dlopen failed"),
                        "Failed to import plugin module %s", path.string());
        return {};
    }
    log().info("Opened plugin module %s from %s (sha256 %s)", module_name, resolved.string(),
               digest.empty() ? std::string("unavailable") : digest);
    void* symbol = dlsym(handle, KELVARN_PLUGIN_REGISTER_SYMBOL);
    if (symbol == nullptr) {
        log().error("Unable to create the import record for %s", path.string());
        return {};
    }
    auto register_module = reinterpret_cast<kelvarn_plugin_register_fn>(symbol);
    kelvarn_registrar registrar;
    registrar.module_stem = stem;
    registrar.module_name = module_name;
    std::string failure;
    try {
        const char* error = register_module(host_api(), &registrar);
        if (error != nullptr)
            failure = std::string(error, strnlen(error, 4096));
        else if (!registrar.error.empty())
            failure = registrar.error;
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "unknown error";
    }
    if (!failure.empty()) {
        // The registration is withdrawn; the module itself stays mapped.
        log().exception(std::runtime_error(failure), "Failed to import plugin module %s",
                        path.string());
        return {};
    }
    std::stable_sort(registrar.classes.begin(), registrar.classes.end(),
                     [](const auto& a, const auto& b) { return a.class_name < b.class_name; });
    return std::move(registrar.classes);
}

}  // namespace

bool _is_within_directory(const fs::path& path, const fs::path& directory) {
    auto p = path.begin();
    for (const auto& part : directory) {
        // A trailing separator of the folder adds an empty last part.
        if (part.empty()) continue;
        if (p == path.end() || *p != part) return false;
        ++p;
    }
    return true;
}

std::string plugin_module_name(std::string_view stem, const fs::path& resolved) {
    return "kelvarn_user_plugin_" + std::string(stem) + "_" +
           sha256_hex(resolved.string()).substr(0, 12);
}

std::vector<PluginClass> discover_plugin_classes(const fs::path& directory) {
    std::error_code ec;
    const fs::path root = fs::canonical(directory, ec);
    if (ec || !fs::is_directory(root, ec)) return {};
    std::vector<fs::path> files;
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code kind;
        if (it->is_directory(kind)) continue;
        const fs::path& file = it->path();
        if (file.extension() != MODULE_EXTENSION) continue;
        const std::string name = file.filename().string();
        if (name.starts_with("_") || file.stem() == "base_plugin") continue;
        files.push_back(file);
    }
    std::sort(files.begin(), files.end(),
              [](const fs::path& a, const fs::path& b) { return a.filename() < b.filename(); });
    std::vector<PluginClass> classes;
    for (const fs::path& file : files) {
        std::error_code resolve_error;
        fs::path resolved = fs::weakly_canonical(file, resolve_error);
        if (resolve_error || !_is_within_directory(resolved, root)) {
            log().error("Ignoring plugin outside configured root: %s", file.string());
            continue;
        }
        auto found = load_module(file, resolved, file.stem().string());
        for (auto& plugin_class : found) classes.push_back(std::move(plugin_class));
    }
    return classes;
}

int load_external_plugins(PluginManager& manager, const fs::path& directory,
                          const std::vector<std::string>& allowlist,
                          const std::vector<std::string>& denylist) {
    const std::set<std::string> allowed = identity_set(allowlist);
    const std::set<std::string> denied = identity_set(denylist);
    int loaded = 0;
    for (const PluginClass& plugin_class : discover_plugin_classes(directory)) {
        const std::string stem = fold(plugin_class.module_stem);
        const std::string name = fold(plugin_class.name);
        if (denied.contains(stem) || denied.contains(name)) {
            log().info("Plugin %s disabled by denylist", stem);
            continue;
        }
        if (!allowed.empty() && !allowed.contains(stem) && !allowed.contains(name)) continue;
        if (manager.load_plugin(plugin_class)) ++loaded;
    }
    return loaded;
}

}  // namespace kelvarn::plugins
