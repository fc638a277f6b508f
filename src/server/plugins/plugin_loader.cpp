/*
 * Turns a folder of shared libraries into plugin classes and hands them to the manager.
 * load_external_plugins folds the two lists; discover_plugin_classes gathers and sorts the
 * candidates, then puts each through the containment check and the may_open filter. load_module
 * inspects the ELF headers, hashes the file, maps it and runs its registration function, which
 * fills a registrar with classes. A failing module yields no classes and the others go on.
 */
#include "server/plugins/plugin_loader.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <stdexcept>
#include <system_error>

#include "server/base/log_text.h"
#include "server/base/logging.h"
#include "server/base/unique_fd.h"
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

// Hashes in 64 KiB pieces, so a large module is not held in memory whole. Failure gives an empty
// string, which load_module only logs: a missing digest does not stop a load.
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
            // A short last read sets the stream's fail state, yet gcount still tells how many
            // bytes arrived. A 100000-byte file gives 65536 and then 34464, and both must be
            // hashed.
            const auto got = in.gcount();
            if (got > 0)
                ok = EVP_DigestUpdate(ctx, buffer.data(), static_cast<std::size_t>(got)) == 1;
        }
        std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
        unsigned int size = 0;
        // bad() marks a real read error, unlike end of file; without this test the digest of a
        // partly read file would pass for the whole.
        if (ok && !in.bad() && EVP_DigestFinal_ex(ctx, digest.data(), &size) == 1)
            out = hex(digest.data(), size);
    }
    EVP_MD_CTX_free(ctx);
    return out;
}

std::string fold(std::string_view value) {
    return text::to_lower(text::strip(value));
}

// Blank entries are dropped because emptiness carries meaning: load_external_plugins takes an
// empty allow set as no restriction, so a stray blank left in would shut out every ordinary stem.
std::set<std::string> identity_set(const std::vector<std::string>& entries) {
    std::set<std::string> out;
    for (const auto& entry : entries) {
        std::string folded = fold(entry);
        if (!folded.empty()) out.insert(std::move(folded));
    }
    return out;
}

// Reads exactly `size` bytes at `offset`; false when the file is shorter.
bool read_at(int fd, std::uint64_t offset, void* out, std::size_t size) {
    auto* bytes = static_cast<unsigned char*>(out);
    while (size > 0) {
        const ssize_t got = ::pread(fd, bytes, size, static_cast<off_t>(offset));
        if (got <= 0) return false;
        bytes += got;
        offset += static_cast<std::uint64_t>(got);
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

// Compares by subtraction because offset + length, both read from the file, could wrap round: 2^64
// - 16 plus 32 gives 16. With size 100 and offset 90, length 10 fits and 11 does not. The first
// test keeps size - offset from wrapping.
bool lies_within(std::uint64_t offset, std::uint64_t length, std::uint64_t size) {
    return offset <= size && length <= size - offset;
}

// Why the file cannot be a whole shared library of this machine, or empty when it can. The
// dynamic loader maps the segments the headers name, so a file cut short of them would fault
// the server on first touch instead of failing to open.
std::string whole_module_problem(const fs::path& resolved) {
    static const std::string TRUNCATED = "truncated: it is shorter than its headers say";
    // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer, and O_NOFOLLOW refuses
    // a symbolic link as the last component. fstat then looks at the opened file rather than at
    // the path again.
    const UniqueFd fd(::open(resolved.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) return std::string("cannot be read: ") + std::strerror(errno);
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return "not a regular file";
    const auto size = static_cast<std::uint64_t>(info.st_size);
    Elf64_Ehdr header{};
    if (!read_at(fd.get(), 0, &header, sizeof header) ||
        std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0)
        return "not a shared library";
    if (header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_type != ET_DYN)
        return "not a shared library of this machine";
    if (header.e_phentsize != sizeof(Elf64_Phdr) ||
        !lies_within(header.e_phoff, std::uint64_t{header.e_phnum} * sizeof(Elf64_Phdr), size))
        return TRUNCATED;
    // A library without section headers passes, as loading does not need them. When present, the
    // table often sits at the end of the file, so checking it catches a cut that leaves the
    // segments whole.
    if (header.e_shnum > 0 &&
        (header.e_shentsize != sizeof(Elf64_Shdr) ||
         !lies_within(header.e_shoff, std::uint64_t{header.e_shnum} * sizeof(Elf64_Shdr), size)))
        return TRUNCATED;
    for (std::uint16_t i = 0; i < header.e_phnum; ++i) {
        Elf64_Phdr segment{};
        if (!read_at(fd.get(), header.e_phoff + std::uint64_t{i} * sizeof segment, &segment,
                     sizeof segment))
            return TRUNCATED;
        // Compares p_filesz, not p_memsz: a segment may be larger in memory than in the file, and
        // the surplus is zero-filled with no file bytes behind it.
        if (segment.p_type == PT_LOAD && !lies_within(segment.p_offset, segment.p_filesz, size))
            return TRUNCATED;
    }
    return {};
}

// Opens one module and collects its classes; none (logged) when it fails.
std::vector<PluginClass> load_module(const fs::path& path, const fs::path& resolved,
                                     const std::string& stem) {
    const std::string module_name = plugin_module_name(stem, resolved);
    if (const std::string problem = whole_module_problem(resolved); !problem.empty()) {
        log().error("Refusing plugin module %s: %s", log_text(path.string()), problem);
        return {};
    }
    const std::string digest = file_sha256_hex(resolved);
    log().info("Opening plugin module %s", log_text(path.string()));
    // Opened modules are never closed: a plugin's code may still be referenced (its hooks,
    // threads it started, its static destructors), so closing it is never safe.
    void* handle = dlopen(resolved.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* reason = dlerror();
        log().exception(std::runtime_error(reason != nullptr ? reason : "dlopen failed"),
                        "Failed to import plugin module %s", log_text(path.string()));
        return {};
    }
    log().info("Opened plugin module %s from %s (sha256 %s)", log_text(module_name),
               log_text(resolved.string()), digest.empty() ? std::string("unavailable") : digest);
    void* symbol = dlsym(handle, KELVARN_PLUGIN_REGISTER_SYMBOL);
    if (symbol == nullptr) {
        log().error("Unable to create import specification for %s", log_text(path.string()));
        return {};
    }
    auto register_module = reinterpret_cast<kelvarn_plugin_register_fn>(symbol);
    kelvarn_registrar registrar;
    registrar.module_stem = stem;
    registrar.module_name = module_name;
    std::string failure;
    // A module can report failure by returned text, through registrar.error or by throwing. The
    // exceptions are caught here so that one module does not stop those after it.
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
                        log_text(path.string()));
        return {};
    }
    // Sorting makes the load order independent of the order of registration, which matters because
    // the manager keeps the first plugin of a name and refuses later ones. Equal class names stay
    // in registration order.
    std::stable_sort(registrar.classes.begin(), registrar.classes.end(),
                     [](const auto& a, const auto& b) { return a.class_name < b.class_name; });
    return std::move(registrar.classes);
}

}  // namespace

// Compares whole path components, not characters: "/srv/plugins-old/a.so" is not within
// "/srv/plugins", though its text begins the same way. Equal paths count as within.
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

// The hash covers the path, not the contents, so a rebuilt module keeps its name. Should hashing
// fail, substr on the empty string is still valid and the name just ends in an underscore.
std::string plugin_module_name(std::string_view stem, const fs::path& resolved) {
    return "kelvarn_user_plugin_" + std::string(stem) + "_" +
           sha256_hex(resolved.string()).substr(0, 12);
}

std::vector<PluginClass> discover_plugin_classes(const fs::path& directory) {
    return discover_plugin_classes(directory, [](const std::string&) { return true; });
}

std::vector<PluginClass> discover_plugin_classes(
    const fs::path& directory, const std::function<bool(const std::string&)>& may_open) {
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
        // root is canonical and the links in file are resolved here, so a link in the folder that
        // leads elsewhere is caught by comparing the two.
        fs::path resolved = fs::weakly_canonical(file, resolve_error);
        if (resolve_error || !_is_within_directory(resolved, root)) {
            log().error("Ignoring plugin outside configured root: %s", log_text(file.string()));
            continue;
        }
        // The lists are read before anything is opened: a module's constructors run the moment
        // it is mapped, so a denied or unlisted file must never reach the dynamic loader.
        if (!may_open(file.stem().string())) continue;
        // The stem is that of the entry in the folder, even when it links to a file of another
        // name, so the lists and the module name follow what the folder shows.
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
    const auto may_open = [&](const std::string& file_stem) {
        const std::string stem = fold(file_stem);
        if (denied.contains(stem)) {
            log().info("Plugin %s disabled by denylist", log_text(stem));
            return false;
        }
        return allowed.empty() || allowed.contains(stem);
    };
    int loaded = 0;
    // The whole folder is opened and registered before the first plugin is created, so a permitted
    // module's constructors run even if its classes are then refused.
    for (const PluginClass& plugin_class : discover_plugin_classes(directory, may_open)) {
        const std::string stem = fold(plugin_class.module_stem);
        const std::string name = fold(plugin_class.name);
        // With "greeter" denied, a class of that name is kept out of tools.so while the module's
        // other classes may still load. The allow list is not asked again, since it speaks of file
        // stems alone.
        if (denied.contains(stem) || denied.contains(name)) {
            log().info("Plugin %s disabled by denylist", log_text(stem));
            continue;
        }
        // The file was let through by its stem, so only a deny entry naming the class remains.
        if (manager.load_plugin(plugin_class)) ++loaded;
    }
    return loaded;
}

}  // namespace kelvarn::plugins
