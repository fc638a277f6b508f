#pragma once

// The durable spool of round-result events that the community bridge captured and the
// community master service has not acknowledged yet. One SQLite file may be shared by several
// server processes; each sees only the events of its own server id. Every call opens and closes
// its own connection and blocks on disk I/O: call it from a worker thread, never the game loop.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kelvarn {

// Events keep their keys in the order they were built, in the database and on the wire.
using ResultEvent = nlohmann::ordered_json;

/// An outbox failure: the database, the file system or one of the refusals below.
class ResultOutboxError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

/// The partition holds MAX_EVENTS events; nothing is dropped, new events are refused.
class ResultOutboxFull : public ResultOutboxError {
  public:
    using ResultOutboxError::ResultOutboxError;
};

/// One event the service refused for good, kept apart with the service's answer.
struct DeadLetter {
    std::string event_id;
    std::string server_id;
    std::string payload;
    int status = 0;
    std::string answer;
};

class ResultOutbox {
  public:
    static constexpr std::size_t MAX_EVENTS = 4096;
    static constexpr std::size_t MAX_EVENT_BYTES = 262144;

    /// No I/O; an empty `mirror_folder` means no mirror.
    ResultOutbox(std::filesystem::path database,
                 std::optional<std::filesystem::path> mirror_folder);

    /// Stores every event of the list or none (an existing id with the same payload is skipped),
    /// then writes each mirror file. Throws ResultOutboxError with the refusal's text.
    void put_many(const std::vector<ResultEvent>& events) const;
    /// The oldest pending events of `server_id`, at most `limit`.
    std::vector<ResultEvent> pending(const std::string& server_id, std::size_t limit = 64) const;
    /// Removes one event and its mirror file; an unknown id is no error.
    void acknowledge(const std::string& event_id) const;
    /// Moves one pending event to the dead letters with the service's status and answer, so the
    /// events behind it can flow; its mirror file goes too (no uploader should retry it).
    void dead_letter(const std::string& event_id, int status, const std::string& answer) const;
    /// The dead letters of `server_id`, oldest first.
    std::vector<DeadLetter> dead_letters(const std::string& server_id) const;

    /// The compact, pure-ASCII encoding the database and the mirror files hold.
    static std::string encode(const ResultEvent& event);

    const std::filesystem::path& database() const { return database_; }
    const std::optional<std::filesystem::path>& mirror_folder() const { return mirror_; }

  private:
    void _write_mirror(const ResultEvent& event) const;
    void _remove_mirror(const std::string& event_id) const;

    std::filesystem::path database_;
    std::optional<std::filesystem::path> mirror_;
};

/// Whether `event_id` may name a mirror file: 1 to 128 of letters, digits, "_" and "-".
bool valid_mirror_identifier(const std::string& event_id);

}  // namespace kelvarn
