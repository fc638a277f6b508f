/*
 * Keeps cosmetics-capable clients told of every connected player's outfit. One background loop
 * collects the account ids of connected players, fetches their equipped items over HTTPS in
 * batches on a worker pool, and merges the answer into a cache. Publishing then turns the cache
 * into one packet per player and sends each recipient just what differs from what it was last
 * sent. Cache and sent-state change on the loop's side alone, after a whole fetch succeeded, so a
 * failed fetch leaves the last outfits in place. Closing stops the loop before it clears that
 * state.
 */
#include "server/online/cosmetic_replication.h"

#include <algorithm>
#include <regex>
#include <set>
#include <stdexcept>

#include <asio/this_coro.hpp>

#include "server/base/async_tools.h"
#include "server/base/bounded_json.h"
#include "server/base/https_client.h"
#include "server/base/logging.h"
#include "server/host/kelvarn_server.h"
#include "server/online/velmora_master.h"
#include "server/players/player.h"
#include "server/session/connection.h"

namespace kelvarn {
namespace {

const Logger& log() {
    static const Logger logger = get_logger("server.cosmetics");
    return logger;
}

// Caps the entries examined, not those kept: a malformed entry among the first 64 uses up a place
// too.
constexpr std::size_t MAX_ITEM_ENTRIES = 64;
constexpr double FETCH_TIMEOUT_SECONDS = 5.0;

// Lower-case letters, digits and hyphens, 1 to 80 of them, so "top-hat-2" passes while "Top_Hat"
// and an empty string do not. Compiled once, at the first call.
const std::regex& item_pattern() {
    static const std::regex pattern("^[a-z0-9-]{1,80}$");
    return pattern;
}

// "weapon:12:world", "class:3:hat" and "tombstone" pass; "weapon:1234:world" fails on its fourth
// digit and "class:3:world" on its last part.
const std::regex& slot_pattern() {
    static const std::regex pattern(
        "^(weapon:[0-9]{1,3}:world|class:[0-9]{1,3}:(body|hat)|tombstone)$");
    return pattern;
}

// Form-style encoding of a query value, byte by byte: "a b/c" becomes "a+b%2Fc". The loop variable
// must stay unsigned, since a plain char may be negative from 0x80 up and `c >> 4` would then
// index before DIGITS.
std::string url_encode(std::string_view text) {
    static constexpr char DIGITS[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '_' || c == '.' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(DIGITS[c >> 4]);
            out.push_back(DIGITS[c & 0x0f]);
        }
    }
    return out;
}

// A failure that keeps the last verified outfits: the network or a malformed answer.
class FetchError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

}  // namespace

// False for a connection that has no player yet, so callers may pass one at any stage.
bool cosmetic_capable(const Connection& connection) {
    if (!connection.player) return false;
    const auto& caps = connection.player->client_capabilities;
    return std::find(caps.begin(), caps.end(), COSMETICS_CAPABILITY) != caps.end();
}

std::vector<std::uint8_t> appearance_packet(const nlohmann::json& player_id,
                                            const nlohmann::json& items) {
    // The type is tested first because get throws on a non-number. An unsigned value too large for
    // int64 converts to a negative one and is refused as well.
    if (!player_id.is_number_integer() || player_id.get<std::int64_t>() < 0 ||
        player_id.get<std::int64_t>() > 255) {
        throw std::invalid_argument("Invalid cosmetic player ID");
    }
    nlohmann::json chosen = nlohmann::json::object();
    if (items.is_array()) {
        // Bad entries are skipped rather than failing the packet, so one odd item costs a player
        // that slot and not the outfit. When a slot appears twice, the later entry wins.
        const std::size_t count = std::min(items.size(), MAX_ITEM_ENTRIES);
        for (std::size_t i = 0; i < count; ++i) {
            const nlohmann::json& entry = items[i];
            if (!entry.is_object()) continue;
            const auto slot = entry.find("slot");
            const auto item = entry.find("cosmetic_id");
            if (slot == entry.end() || item == entry.end() || !slot->is_string() ||
                !item->is_string()) {
                continue;
            }
            const std::string slot_text = slot->get<std::string>();
            const std::string item_text = item->get<std::string>();
            if (!std::regex_match(slot_text, slot_pattern()) ||
                !std::regex_match(item_text, item_pattern())) {
                continue;
            }
            chosen[slot_text] = item_text;
        }
    }
    // nlohmann's object keeps its keys sorted, which is the envelope's order.
    const nlohmann::json body = {{"items", chosen}, {"player_id", player_id}};
    // Compact, with non-ASCII escaped. Equal outfits must give equal bytes, because publish()
    // compares whole packets to decide whether to send; an empty outfit for player 7 is the magic
    // followed by {"items":{},"player_id":7}.
    const std::string text = body.dump(-1, ' ', true);
    const std::string wire = std::string(COSMETIC_MAGIC) + text;
    std::vector<std::uint8_t> packet(wire.begin(), wire.end());
    if (packet.size() > COSMETIC_MAX_PACKET_BYTES) {
        throw std::invalid_argument("Cosmetic appearance exceeds transport limit");
    }
    return packet;
}

// Blocking, so refresh() runs it on the pool. Either every batch succeeds or FetchError discards
// the whole result, including batches already read. An id the service leaves out is absent from
// the map, which refresh() treats differently from an empty item list. No ids means no request.
std::map<std::string, nlohmann::json> fetch_equipped(const std::string& base_url,
                                                     const std::vector<std::string>& ids) {
    std::map<std::string, nlohmann::json> result;
    // Were the batch size 50, 120 ids would go out as 0 to 49, 50 to 99 and 100 to 119; the min
    // keeps the last range inside the vector.
    for (std::size_t start = 0; start < ids.size(); start += COSMETIC_FETCH_BATCH) {
        const std::size_t end = std::min(ids.size(), start + COSMETIC_FETCH_BATCH);
        const std::set<std::string> batch(ids.begin() + static_cast<std::ptrdiff_t>(start),
                                          ids.begin() + static_cast<std::ptrdiff_t>(end));
        std::string query;
        for (std::size_t i = start; i < end; ++i) {
            if (!query.empty()) query += "&";
            query += "player_id=" + url_encode(ids[i]);
        }
        https::Exchange answer;
        try {
            // The transfer limit is one byte above the accepted size, so a body that is just too
            // long can arrive and be told apart by the size check below.
            answer = https::exchange(base_url + "/api/cosmetics/equipped?" + query,
                                     {"Accept: application/json", "User-Agent: Kelvarn/1.0"},
                                     std::nullopt, FETCH_TIMEOUT_SECONDS,
                                     COSMETIC_MAX_RESPONSE_BYTES + 1);
        } catch (const https::NetworkError& e) {
            if (std::string_view(e.what()) == "response body too large") {
                throw FetchError("Appearance response is too large");
            }
            throw FetchError(e.what());
        }
        if (answer.status < 200 || answer.status >= 300) {
            throw FetchError("HTTP status " + std::to_string(answer.status));
        }
        if (answer.body.size() > COSMETIC_MAX_RESPONSE_BYTES) {
            throw FetchError("Appearance response is too large");
        }
        nlohmann::json reply;
        try {
            reply = parse_bounded_or_throw(answer.body);
        } catch (const RefusedJson& e) {
            throw FetchError(e.what());
        }
        // find needs an object, hence the guard here and the repeated is_object test first in the
        // condition, which short-circuits before `version` is dereferenced.
        const auto version = reply.is_object() ? reply.find("schema_version") : reply.end();
        if (!reply.is_object() || version == reply.end() || !version->is_number_integer() ||
            version->get<std::int64_t>() != 1) {
            throw FetchError("Unsupported appearance response");
        }
        const auto players = reply.find("players");
        if (players == reply.end() || !players->is_array() ||
            players->size() > COSMETIC_FETCH_BATCH) {
            throw FetchError("Invalid appearance players");
        }
        for (const nlohmann::json& row : *players) {
            if (!row.is_object()) continue;
            const auto id = row.find("player_id");
            const auto items = row.find("items");
            if (id == row.end() || !id->is_string() || items == row.end() || !items->is_array()) {
                continue;
            }
            // Rows for ids this batch did not ask for are dropped, so an answer cannot set the
            // outfit of another account.
            if (!batch.contains(id->get<std::string>())) continue;
            result[id->get<std::string>()] = *items;
        }
    }
    return result;
}

CosmeticReplication::CosmeticReplication(VelmoraMasterService& bridge)
    : bridge_(bridge), tasks_(bridge.server().executor) {}

CosmeticReplication::~CosmeticReplication() = default;

void CosmeticReplication::start() {
    tasks_.spawn("kelvarn-cosmetics", _loop());
}

// Cancel first, then clear: a refresh still under way could otherwise fill both maps again.
asio::awaitable<void> CosmeticReplication::close() {
    co_await tasks_.cancel_all();
    cached_.clear();
    sent_.clear();
}

// One pass: fetch, merge, publish. An exception from the fetch leaves before `cached_` is touched.
asio::awaitable<void> CosmeticReplication::refresh() {
    KelvarnServer& server = bridge_.server();
    const bool anyone =
        std::any_of(server.connections.begin(), server.connections.end(),
                    [](const auto& c) { return c->in_game && cosmetic_capable(*c); });
    // With nobody to receive outfits, neither the request nor the publication is made.
    if (!anyone) co_return;
    std::set<std::string> unique;
    for (const auto& connection : server.connections) {
        // Accounts of all connected players count, capable or not, since others see their outfits.
        // The set merges an account that is connected twice.
        if (connection->player && connection->player->account_public_id) {
            unique.insert(*connection->player->account_public_id);
        }
    }
    const std::vector<std::string> ids(unique.begin(), unique.end());
    const std::string base = bridge_.base_url();
    // Captures copies, because the work runs on another thread while the event loop may change
    // connections.
    auto work = [base, ids] { return fetch_equipped(base, ids); };
    const auto executor = co_await asio::this_coro::executor;
    auto fetching = run_off_loop<std::map<std::string, nlohmann::json>>(bridge_.pool(), executor,
                                                                        std::move(work));
    const auto fetched = co_await std::move(fetching);
    std::map<std::string, nlohmann::json> next;
    // Built from the current ids alone, so accounts that left fall out of the cache. A fetched
    // list wins, even an empty one; an omitted id keeps its old outfit; an id never seen gets an
    // empty list.
    for (const std::string& id : ids) {
        if (const auto found = fetched.find(id); found != fetched.end()) {
            next[id] = found->second;
        } else if (const auto old = cached_.find(id); old != cached_.end()) {
            next[id] = old->second;
        } else {
            next[id] = nlohmann::json::array();
        }
    }
    cached_ = std::move(next);
    // Reads the connections afresh, as they may have changed during the await. A player who joined
    // meanwhile has no cache entry and is published with an empty outfit until a later pass.
    publish();
}

void CosmeticReplication::publish() {
    KelvarnServer& server = bridge_.server();
    std::vector<std::shared_ptr<Connection>> recipients;
    for (const auto& connection : server.connections) {
        if (connection->in_game && cosmetic_capable(*connection)) recipients.push_back(connection);
    }
    // Forgetting a recipient that is gone or no longer eligible means that, should it qualify
    // again, it is sent every outfit anew.
    std::erase_if(sent_, [&](const auto& entry) {
        const auto alive = entry.first.lock();
        return !alive || std::find(recipients.begin(), recipients.end(), alive) == recipients.end();
    });

    // All packets are built before the first send, so a player id that appearance_packet() refuses
    // aborts the pass with no recipient half updated.
    std::map<int, std::vector<std::uint8_t>> current;
    static const nlohmann::json none = nlohmann::json::array();
    for (const auto& connection : server.connections) {
        if (!connection->player) continue;
        const Player& player = *connection->player;
        const nlohmann::json* items = &none;
        if (player.account_public_id) {
            if (const auto found = cached_.find(*player.account_public_id);
                found != cached_.end()) {
                items = &found->second;
            }
        }
        current[player.id] = appearance_packet(player.id, *items);
    }
    // If a recipient was last sent players 1 and 2, and now 2 has changed and 3 is new, it gets an
    // empty outfit for 1 and full packets for 2 and 3. An unchanged player costs nothing.
    for (const auto& recipient : recipients) {
        auto& sent = sent_[recipient];
        for (const auto& [id, bytes] : sent) {
            if (!current.contains(id)) {
                recipient->send(appearance_packet(id, nlohmann::json::array()), true);
            }
        }
        for (const auto& [id, bytes] : current) {
            const auto before = sent.find(id);
            if (before == sent.end() || before->second != bytes) recipient->send(bytes, true);
        }
        // Recorded after the sends, as both loops above compare against the previous state.
        sent = current;
    }
}

asio::awaitable<void> CosmeticReplication::_loop() {
    for (;;) {
        try {
            co_await refresh();
        } catch (const FetchError& e) {
            log().log_with_trace(LogLevel::WARNING, e,
                                 "Appearance refresh unavailable; retaining last verified outfits");
        } catch (const std::invalid_argument& e) {
            log().log_with_trace(LogLevel::WARNING, e,
                                 "Appearance refresh unavailable; retaining last verified outfits");
        } catch (...) {
            // Cancellation must leave the loop, or close() would wait on a task that carries on;
            // other errors are logged and the next pass tries again.
            if (is_cancellation(std::current_exception())) throw;
            log().exception(std::current_exception(),
                            "Appearance publication failed; retrying next refresh");
        }
        // Reached after failures too, which keeps a broken service from being asked in a tight
        // loop. The pause starts when a pass ends, so passes never overlap.
        co_await sleep_seconds(COSMETIC_REFRESH_SECONDS);
    }
}

}  // namespace kelvarn
