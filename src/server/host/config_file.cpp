/*
 * Reads a TOML file within a size limit and parses it, turning a failed read and a failed parse
 * alike into a ValueError that begins with the caller's prefix.
 */
#include "server/host/config_file.h"

#include "server/host/config_loader.h"
#include "shared/bounded_file.h"
#include "shared/errors.h"

namespace kelvarn {

std::string parse_error_text(const toml::parse_error& error) {
    const auto& where = error.source().begin;
    return std::string(error.description()) + " (line " + std::to_string(where.line) + ", column " +
           std::to_string(where.column) + ")";
}

toml::table parse_config_file(const std::filesystem::path& path, std::string_view failure_prefix) {
    std::string text;
    try {
        text = read_regular_file(path, MAX_CONFIG_FILE_BYTES);
    } catch (const UnreadableFile& refusal) {
        throw ValueError(std::string(failure_prefix) + refusal.reason());
    }
    try {
        return toml::parse(text, path.string());
    } catch (const toml::parse_error& error) {
        throw ValueError(std::string(failure_prefix) + parse_error_text(error));
    }
}

}  // namespace kelvarn
