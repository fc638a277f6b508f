#pragma once

// Reading an operator's TOML file (config.toml, a --config file, a fleet manifest): every such
// read is bounded and non-blocking, so a FIFO or a device at the name is refused at once.

#include <toml++/toml.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace kelvarn {

// The parser's description with its line and column.
std::string parse_error_text(const toml::parse_error& error);

// The document of `path`, read from a regular file of at most MAX_CONFIG_FILE_BYTES. A file that
// cannot be read or parsed throws ValueError `failure_prefix` followed by the reason ("not a
// regular file", "larger than N bytes", the system's text, or the parser's with its place).
toml::table parse_config_file(const std::filesystem::path& path, std::string_view failure_prefix);

}  // namespace kelvarn
