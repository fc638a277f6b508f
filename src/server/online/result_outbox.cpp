/*
 * Keeps round results in an SQLite file until they are acknowledged or moved to a table of dead
 * letters, and can mirror each waiting result as a JSON file. Every public operation on the store
 * opens its own connection, creating folder and tables if needed, so the object holds only two
 * paths between calls. put_many stores a batch, pending reads it back in order, and acknowledge or
 * dead_letter then removes an event by its id. The database is changed first and the mirror
 * afterwards, outside the transaction, so the database is the authority when the two differ.
 */
#include "server/online/result_outbox.h"
#include "server/base/bounded_json.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>
#include <utility>

#include <openssl/rand.h>

namespace kelvarn {
namespace {

// How long SQLite keeps retrying on a lock held by another connection before the call fails as
// busy.
constexpr int BUSY_TIMEOUT_MS = 5000;

// One connection for one call; closed on every path out.
class Database {
  public:
    // Throws ResultOutboxError if the folder, the file or a table cannot be made. A bare file name
    // has no parent path, so no folder is created for it.
    explicit Database(const std::filesystem::path& path) {
        std::error_code ec;
        if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
        if (ec)
            throw ResultOutboxError("cannot create " + path.parent_path().string() + ": " +
                                    ec.message());
        sqlite3* raw = nullptr;
        const int rc = sqlite3_open_v2(path.c_str(), &raw,
                                       SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
        // SQLite can hand back a handle even when opening fails. Taking ownership before the check
        // gets it closed on the throw and keeps it usable for the error text.
        db_.reset(raw);
        if (rc != SQLITE_OK) {
            throw ResultOutboxError("cannot open round-result outbox " + path.string() + ": " +
                                    (raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
        }
        sqlite3_busy_timeout(raw, BUSY_TIMEOUT_MS);
        exec(
            "CREATE TABLE IF NOT EXISTS round_results (event_id TEXT PRIMARY KEY, "
            "server_id TEXT NOT NULL, payload TEXT NOT NULL)");
        exec("CREATE INDEX IF NOT EXISTS round_results_server ON round_results(server_id)");
        exec(
            "CREATE TABLE IF NOT EXISTS round_results_dead (event_id TEXT PRIMARY KEY, "
            "server_id TEXT NOT NULL, payload TEXT NOT NULL, status INTEGER NOT NULL, "
            "answer TEXT NOT NULL, failed_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP)");
    }

    void exec(const char* sql) {
        char* error = nullptr;
        if (sqlite3_exec(db_.get(), sql, nullptr, nullptr, &error) != SQLITE_OK) {
            // The text is copied first because SQLite allocated the message and it has to be
            // released with sqlite3_free before the throw.
            std::string text = error != nullptr ? error : sqlite3_errmsg(db_.get());
            sqlite3_free(error);
            throw ResultOutboxError("round-result outbox: " + text);
        }
    }

    sqlite3* get() const { return db_.get(); }

  private:
    struct Close {
        // sqlite3_close refuses while statements are unfinalised, so a Statement must be declared
        // after its Database and thereby destroyed before it.
        void operator()(sqlite3* db) const { sqlite3_close(db); }
    };
    std::unique_ptr<sqlite3, Close> db_;
};

// A prepared statement with text parameters bound by position (from 1).
class Statement {
  public:
    Statement(const Database& db, const char* sql) : db_(db.get()) {
        sqlite3_stmt* raw = nullptr;
        if (sqlite3_prepare_v2(db_, sql, -1, &raw, nullptr) != SQLITE_OK) fail();
        stmt_.reset(raw);
    }

    // SQLITE_TRANSIENT makes SQLite take its own copy, so the caller's string may go away before
    // step. Returning the statement allows chained binds.
    Statement& bind(int index, const std::string& text) {
        if (sqlite3_bind_text(stmt_.get(), index, text.data(), static_cast<int>(text.size()),
                              SQLITE_TRANSIENT) != SQLITE_OK) {
            fail();
        }
        return *this;
    }

    Statement& bind(int index, std::int64_t value) {
        if (sqlite3_bind_int64(stmt_.get(), index, value) != SQLITE_OK) fail();
        return *this;
    }

    // True while a row is available.
    bool step() {
        const int rc = sqlite3_step(stmt_.get());
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        // Everything but a row or the end is an error, including a broken constraint or a lock
        // still held after the busy timeout.
        fail();
    }

    std::string text(int column) const {
        const auto* data = sqlite3_column_text(stmt_.get(), column);
        // Asked after the text call, so the size is that of the UTF-8 form just fetched. Using it
        // keeps embedded zero bytes; an SQL NULL becomes an empty string.
        const int size = sqlite3_column_bytes(stmt_.get(), column);
        return data == nullptr ? std::string{}
                               : std::string(reinterpret_cast<const char*>(data),
                                             static_cast<std::size_t>(size));
    }

    std::int64_t integer(int column) const { return sqlite3_column_int64(stmt_.get(), column); }

  private:
    // The message belongs to the connection's latest call, so this must run directly after the one
    // that failed.
    [[noreturn]] void fail() const {
        throw ResultOutboxError(std::string("round-result outbox: ") + sqlite3_errmsg(db_));
    }
    struct Finalize {
        void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
    };
    sqlite3* db_;
    std::unique_ptr<sqlite3_stmt, Finalize> stmt_;
};

// Rolls back unless committed.
class Transaction {
  public:
    // IMMEDIATE takes the write lock at the start, so no other connection can add rows between the
    // checks in put_many and its insert.
    explicit Transaction(Database& db) : db_(db) { db_.exec("BEGIN IMMEDIATE"); }
    ~Transaction() {
        // Calls SQLite directly and ignores the result, because exec throws and a destructor may
        // be running while another exception unwinds.
        if (!done_) sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
    }
    void commit() {
        db_.exec("COMMIT");
        // Set only after COMMIT has succeeded; if that throws, the destructor still rolls back.
        done_ = true;
    }

  private:
    Database& db_;
    bool done_ = false;
};

// A missing key gives empty text, and a value that is no string gives its JSON form: the number 42
// becomes "42".
std::string event_text(const ResultEvent& event, const char* key) {
    const auto found = event.find(key);
    if (found == event.end()) return {};
    return found->is_string() ? found->get<std::string>() : found->dump();
}

// Serves up to 16 bytes, the size of the buffer, and returns two digits for each.
std::string random_hex(std::size_t bytes) {
    std::array<unsigned char, 16> raw{};
    if (bytes > raw.size() || RAND_bytes(raw.data(), static_cast<int>(bytes)) != 1) {
        throw ResultOutboxError("no random bytes for a temporary file name");
    }
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < bytes; ++i) {
        out.push_back(DIGITS[raw[i] >> 4]);
        out.push_back(DIGITS[raw[i] & 0x0f]);
    }
    return out;
}

// A single write may store only part of the text, so the loop continues from the count reached; an
// interrupted call is repeated.
void write_all(int fd, const std::string& text, const std::filesystem::path& path) {
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0)
            throw ResultOutboxError("cannot write " + path.string() + ": " + std::strerror(errno));
        written += static_cast<std::size_t>(n);
    }
}

}  // namespace

// The id becomes a file name, so dots and slashes are refused and "../x" cannot lead out of the
// mirror folder. With 128 characters the longest temporary name is 128 + 1 + 32 + 4 = 165 bytes,
// within the 255 usual on Linux.
bool valid_mirror_identifier(const std::string& event_id) {
    if (event_id.empty() || event_id.size() > 128) return false;
    for (char c : event_id) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

ResultOutbox::ResultOutbox(std::filesystem::path database,
                           std::optional<std::filesystem::path> mirror_folder)
    : database_(std::move(database)), mirror_(std::move(mirror_folder)) {
    // An empty path means no mirror; joined with a file name it would otherwise point into the
    // working directory.
    if (mirror_ && mirror_->empty()) mirror_.reset();
}

// Writes one line of pure ASCII with other characters escaped. The strict handler makes the
// library throw on invalid UTF-8, so no altered payload is stored.
std::string ResultOutbox::encode(const ResultEvent& event) {
    return event.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::strict);
}

// The batch is stored whole or not at all: a throw at the third event also rolls back the first
// two. A failure while mirroring comes after the commit, so the rows stay, and calling again with
// the same events skips the inserts and writes the files once more.
void ResultOutbox::put_many(const std::vector<ResultEvent>& events) const {
    if (events.empty()) return;
    {
        Database db(database_);
        Transaction transaction(db);
        for (const ResultEvent& event : events) {
            const std::string event_id = event_text(event, "event_id");
            const std::string server_id = event_text(event, "server_id");
            // Checked before the insert, so an id that cannot be mirrored never gets into the
            // database.
            if (mirror_ && !valid_mirror_identifier(event_id)) {
                throw ResultOutboxError("invalid mirrored result identifier");
            }
            const std::string payload = encode(event);
            if (payload.size() > MAX_EVENT_BYTES) {
                throw ResultOutboxError("round result exceeds the outbox event size limit");
            }
            Statement existing(db, "SELECT payload FROM round_results WHERE event_id = ?");
            existing.bind(1, event_id);
            // Repeating an identical event is accepted, which makes a retry harmless. This comes
            // before the capacity check, so a repeat succeeds even when the outbox is full.
            if (existing.step()) {
                if (existing.text(0) == payload) continue;
                throw ResultOutboxError("round result ID was reused with a different payload");
            }
            Statement counted(db, "SELECT COUNT(*) FROM round_results WHERE server_id = ?");
            counted.bind(1, server_id);
            counted.step();
            // The count is per server and includes rows added earlier in this transaction. One
            // place short of MAX_EVENTS, a batch of two new events fails on the second and neither
            // is kept.
            if (static_cast<std::size_t>(counted.integer(0)) >= MAX_EVENTS) {
                throw ResultOutboxFull("round result outbox is full; restore master connectivity");
            }
            Statement insert(db,
                             "INSERT INTO round_results (event_id, server_id, payload) "
                             "VALUES (?, ?, ?)");
            insert.bind(1, event_id).bind(2, server_id).bind(3, payload);
            insert.step();
        }
        transaction.commit();
    }
    // Runs after the block above has closed the database, so slow file work holds no lock. Events
    // skipped as repeats are mirrored again too.
    for (const ResultEvent& event : events) _write_mirror(event);
}

// Rows come in the order they were inserted, and reading does not remove them: the same events
// return until acknowledge or dead_letter is called. A limit of 0 gives an empty list.
std::vector<ResultEvent> ResultOutbox::pending(const std::string& server_id,
                                               std::size_t limit) const {
    Database db(database_);
    Statement select(db,
                     "SELECT payload FROM round_results WHERE server_id = ? ORDER BY rowid "
                     "LIMIT ?");
    select.bind(1, server_id).bind(2, static_cast<std::int64_t>(limit));
    std::vector<ResultEvent> out;
    while (select.step()) {
        try {
            out.push_back(parse_bounded_or_throw<ResultEvent>(select.text(0)));
        } catch (const RefusedJson& e) {
            // One unreadable row fails the whole call, so no event is passed over silently.
            throw ResultOutboxError(std::string("round-result outbox holds unreadable JSON: ") +
                                    e.what());
        }
    }
    return out;
}

// An id that is not stored deletes nothing and is no error, so acknowledging twice is harmless.
void ResultOutbox::acknowledge(const std::string& event_id) const {
    {
        Database db(database_);
        Statement remove(db, "DELETE FROM round_results WHERE event_id = ?");
        remove.bind(1, event_id);
        remove.step();
    }
    _remove_mirror(event_id);
}

// Copy and delete share one transaction, so the event is never lost between the tables or left in
// both. For an unknown id the SELECT finds no row and nothing moves. If the id already has a dead
// letter, REPLACE puts the new status and answer in its place.
void ResultOutbox::dead_letter(const std::string& event_id, int status,
                               const std::string& answer) const {
    {
        Database db(database_);
        Transaction transaction(db);
        Statement move(db,
                       "INSERT OR REPLACE INTO round_results_dead "
                       "(event_id, server_id, payload, status, answer) "
                       "SELECT event_id, server_id, payload, ?, ? FROM round_results "
                       "WHERE event_id = ?");
        move.bind(1, static_cast<std::int64_t>(status)).bind(2, answer).bind(3, event_id);
        move.step();
        Statement remove(db, "DELETE FROM round_results WHERE event_id = ?");
        remove.bind(1, event_id);
        remove.step();
        transaction.commit();
    }
    _remove_mirror(event_id);
}

// The payload is returned as the stored text without parsing, so a row with unreadable JSON can
// still be inspected.
std::vector<DeadLetter> ResultOutbox::dead_letters(const std::string& server_id) const {
    Database db(database_);
    Statement select(db,
                     "SELECT event_id, server_id, payload, status, answer FROM "
                     "round_results_dead WHERE server_id = ? ORDER BY rowid");
    select.bind(1, server_id);
    std::vector<DeadLetter> out;
    while (select.step()) {
        out.push_back({select.text(0), select.text(1), select.text(2),
                       static_cast<int>(select.integer(3)), select.text(4)});
    }
    return out;
}

// Writes under a temporary name and renames at the end, so a reader of the target sees either the
// old file or the complete new one, never a partial one.
void ResultOutbox::_write_mirror(const ResultEvent& event) const {
    if (!mirror_) return;
    const std::string event_id = event_text(event, "event_id");
    if (!valid_mirror_identifier(event_id)) {
        throw ResultOutboxError("invalid mirrored result identifier");
    }
    std::error_code ec;
    std::filesystem::create_directories(*mirror_, ec);
    if (ec) throw ResultOutboxError("cannot create " + mirror_->string() + ": " + ec.message());
    const std::filesystem::path target = *mirror_ / (event_id + ".json");
    // symlink_status looks at the entry itself without following it. A target that does not exist
    // yet is no link and passes.
    if (std::filesystem::is_symlink(std::filesystem::symlink_status(target, ec))) {
        throw ResultOutboxError("result mirror cannot be a symbolic link");
    }
    const std::string text = encode(event);
    // The temporary file lies in the mirror folder because a rename cannot cross file systems. The
    // random part separates parallel writers, and O_EXCL below refuses a name that already exists.
    const std::filesystem::path temp = *mirror_ / (event_id + "." + random_hex(16) + ".tmp");
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        throw ResultOutboxError("cannot create " + temp.string() + ": " + std::strerror(errno));
    }
    bool open = true;
    try {
        write_all(fd, text, temp);
        // The data must reach the disk before the rename, or a crash could leave the final name on
        // an empty or partial file.
        if (::fsync(fd) != 0) {
            throw ResultOutboxError("cannot sync " + temp.string() + ": " + std::strerror(errno));
        }
        // Cleared before the call because Linux releases the descriptor even when close reports an
        // error; closing it again could hit a file opened since by another thread.
        open = false;
        if (::close(fd) != 0) {
            throw ResultOutboxError("cannot close " + temp.string() + ": " + std::strerror(errno));
        }
        std::filesystem::rename(temp, target, ec);
        if (ec) throw ResultOutboxError("cannot replace " + target.string() + ": " + ec.message());
    } catch (...) {
        if (open) ::close(fd);
        std::error_code ignored;
        // Uses an error code of its own, so a failed clean-up cannot replace the exception being
        // passed on.
        std::filesystem::remove(temp, ignored);
        throw;
    }
}

void ResultOutbox::_remove_mirror(const std::string& event_id) const {
    if (!mirror_) return;
    if (!valid_mirror_identifier(event_id)) {
        throw ResultOutboxError("invalid mirrored result identifier");
    }
    std::error_code ec;
    // The error code is not read: a file already gone and a removal that fails both leave the call
    // successful, since the database has already been updated.
    std::filesystem::remove(*mirror_ / (event_id + ".json"), ec);
}

}  // namespace kelvarn
