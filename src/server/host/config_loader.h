#pragma once

// Turns the operator's config.toml into a ServerConfig, and the small configuration rules other
// parts reuse (the admin password check, identity keys, the canonical mode code).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/base/server_config.h"

namespace kelvarn {

// The largest configuration file read; a larger one is refused.
inline constexpr std::uintmax_t MAX_CONFIG_FILE_BYTES = 8u << 20;

// Loads `file` (default: "config.toml" in the working folder) over every default. A missing file
// gives the defaults silently; one that cannot be read or parsed (a FIFO, a device, a file over
// MAX_CONFIG_FILE_BYTES) throws ValueError "Failed to load config from …". Throws ValueError
// with a message naming the key for the first value that breaks its rule. Runs on the calling
// thread; keeps no state.
ServerConfig load_config(const std::optional<std::filesystem::path>& file = std::nullopt);

// The text of a configuration file, bounded and from a regular file only (never blocking on a
// FIFO); throws ValueError "Failed to load config from <path>: <reason>".
std::string read_config_text(const std::filesystem::path& path);

// As load_config for a text held in memory; `source_name` stands for the file in messages.
ServerConfig load_config_text(std::string_view text, std::string_view source_name = "config.toml");

// The canonical code of a configured mode name; throws ValueError listing every accepted name
// when the name is not registered.
std::string resolve_mode_code(std::string_view value);

// Why `password` cannot enable the in-game admin login, or nothing when it can. None counts as
// the empty text.
std::optional<std::string> admin_password_problem(std::optional<std::string_view> password);

// Whether a room-host claim token is 24 to 128 ASCII letters, digits, '-' or '_'.
bool valid_creator_token(std::optional<std::string_view> token);

// The canonical identity key ("steam:<id>" or "quillon:<id>") of an auto-admin entry, or nothing.
std::optional<std::string> normalize_admin_identity(std::string_view value);

// The canonical keys of `values` in first-seen order without repeats; each unusable entry warns.
std::vector<std::string> normalize_admin_identities(const std::vector<std::string>& values);

// A deep copy of `source` for an isolated validation server: the given port, map and mode, the
// name marked " [VALIDATION]", and bots, the Steam master and the community bridge off. Throws
// ValueError for the public server port 27015.
ServerConfig build_validation_config(const ServerConfig& source, std::int64_t port = 27016,
                                     std::string map_name = "ArcticBase", std::string mode = "tdm");

}  // namespace kelvarn
