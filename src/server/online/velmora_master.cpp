/*
 * Publishes server heartbeats, exchanges join tickets for player identities and delivers round
 * results to the Velmora master. Results start as the difference between a player's counters and
 * stored baselines, become one event in memory, are written to the outbox, posted, and then
 * acknowledged or set aside. Game state, baselines and the pending list are used on the event
 * loop, while blocking network and outbox work runs in a thread pool. Baselines are keyed by
 * player pointer, so a departing player has to be accumulated before its object goes away. A flag
 * shared by flushing and closing keeps their outbox writes from overlapping.
 */
#include "server/online/velmora_master.h"

#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <utility>

#include <asio/this_coro.hpp>

#include "modes/base_mode.h"
#include "server/base/async_tools.h"
#include "server/base/bounded_json.h"
#include "server/base/clock.h"
#include "server/base/https_client.h"
#include "server/base/logging.h"
#include "server/data/mode_data.h"
#include "server/host/kelvarn_server.h"
#include "server/online/cosmetic_replication.h"
#include "server/players/player.h"
#include "server/session/admission.h"
#include "server/world/world_manager.h"
#include "shared/text.h"

namespace kelvarn {
namespace {

const Logger& log() {
    static const Logger logger = get_logger("server.velmora_master");
    return logger;
}

constexpr std::size_t MAX_REPLY_BYTES = 1u << 20;
// A round of 30 seconds to 4 hours may carry a match record; outside that range the event is sent
// without match and participation data.
constexpr int MIN_MATCH_SECONDS = 30;
constexpr int MAX_MATCH_SECONDS = 14400;

std::string trim(std::string_view text) {
    const auto begin = text.find_first_not_of(" \t\r\n\f\v");
    if (begin == std::string_view::npos) return {};
    const auto end = text.find_last_not_of(" \t\r\n\f\v");
    return std::string(text.substr(begin, end - begin + 1));
}

std::optional<std::string> env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

std::string strip_slash(std::string url) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

// A port variable when set and not blank; VelmoraMasterError naming it when unusable.
std::optional<std::int64_t> port_variable(const char* name) {
    const auto raw = env(name);
    // A blank variable counts as unset, so callers fall back to their next source.
    if (!raw || trim(*raw).empty()) return std::nullopt;
    const std::string text = trim(*raw);
    std::int64_t value = 0;
    try {
        std::size_t used = 0;
        value = std::stoll(text, &used);
        // std::stoll stops at the first character it cannot use. For "27015x" it uses 5 of 6
        // characters, and the mismatch ends in the same error as text with no number at all.
        if (used != text.size()) throw std::invalid_argument(text);
    } catch (const std::exception&) {
        throw VelmoraMasterError(std::string(name) + " must be an integer UDP port");
    }
    if (value < 1 || value > 65535) {
        throw VelmoraMasterError(std::string(name) + " must be between 1 and 65535");
    }
    return value;
}

std::string text_field(const nlohmann::json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) return {};
    if (found->is_string()) return found->get<std::string>();
    // Other JSON values become their text, so an id sent as the number 42 is read as "42".
    return found->dump();
}

// The reason a refusal gives: `detail`, else `error`, else the fallback.
std::string refusal(const nlohmann::json& reply, const char* first, const char* second,
                    std::string fallback) {
    // The keys are tried in the order given, and an empty text counts as absent.
    for (const char* key : {first, second}) {
        const std::string value = text_field(reply, key);
        if (!value.empty()) return value;
    }
    return fallback;
}

// Only these answers say the event itself cannot be taken (too large, or content the service
// cannot process). A refused token (401, 403), a wrong address (404, 405) or any other refusal
// says nothing against the event, so it stays where it is.
bool blames_event_content(long status) {
    return status == 413 || status == 422;
}

bool accepted(long status, const nlohmann::json& reply) {
    const auto found = reply.find("accepted");
    // Only status 200 with a literal true counts; "accepted" given as 1 or as text is a refusal.
    return status == 200 && found != reply.end() && found->is_boolean() && found->get<bool>();
}

std::string random_uuid_hex() {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw VelmoraMasterError("no random bytes");
    // Marks the bytes as a version-4 UUID: the seventh byte begins with 4 and the ninth with
    // binary 10.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out.push_back(DIGITS[b >> 4]);
        out.push_back(DIGITS[b & 0x0f]);
    }
    return out;
}

double utc_now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// ISO 8601 in UTC with the offset written +00:00; fractional seconds only when not zero.
std::string iso_utc(double seconds) {
    // Floor leaves a fraction that is never negative. For 12.25 the whole part is 12 and the
    // fraction 250000 microseconds, written ".250000".
    const auto whole = static_cast<std::time_t>(std::floor(seconds));
    const auto micros = static_cast<long>(std::llround((seconds - std::floor(seconds)) * 1e6));
    std::tm tm{};
    gmtime_r(&whole, &tm);
    char buffer[64];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &tm);
    std::string out = buffer;
    if (micros > 0 && micros < 1000000) {
        char fraction[16];
        std::snprintf(fraction, sizeof fraction, ".%06ld", micros);
        out += fraction;
    }
    return out + "+00:00";
}

std::int64_t at_least_zero(std::int64_t value) {
    return std::max<std::int64_t>(0, value);
}

}  // namespace

std::optional<int> mode_total_stat(std::string_view mode_code) {
    // The transparent comparator lets a string_view be looked up without building a string. "ctf"
    // and "cctf" share 197; a mode not listed gets no total entry in the results.
    static const std::map<std::string, int, std::less<>> table = {
        {"tdm", 192}, {"vip", 193},  {"tc", 194},  {"oc", 195},  {"dia", 196},
        {"ctf", 197}, {"cctf", 197}, {"zom", 198}, {"dem", 199}, {"mh", 200}};
    const auto found = table.find(mode_code);
    if (found == table.end()) return std::nullopt;
    return found->second;
}

VelmoraIdentity VelmoraIdentity::from_payload(const nlohmann::json& record) {
    if (!record.is_object()) throw JoinTicketRejected("master returned an invalid player identity");
    VelmoraIdentity identity;
    identity.public_id = text_field(record, "public_id");
    identity.legacy_id = text_field(record, "legacy_id");
    identity.nickname = trim(text_field(record, "nickname"));
    identity.account_type = text_field(record, "account_type");
    identity.identity_type = text_field(record, "identity_type");
    // The legacy id later serves as the account key of round results, so it must be present and
    // made of ASCII digits only.
    const bool digits = !identity.legacy_id.empty() &&
                        std::all_of(identity.legacy_id.begin(), identity.legacy_id.end(),
                                    [](char c) { return c >= '0' && c <= '9'; });
    // rfind with position 0 tests for the prefix alone. A single field outside its permitted
    // values refuses the whole identity.
    if (identity.public_id.rfind("ply_", 0) != 0 || !digits || identity.nickname.empty() ||
        (identity.account_type != "guest" && identity.account_type != "registered") ||
        (identity.identity_type != "guest" && identity.identity_type != "steam" &&
         identity.identity_type != "password")) {
        throw JoinTicketRejected("master returned an invalid player identity");
    }
    if (const auto ranked = record.find("ranked_eligible"); ranked != record.end()) {
        const nlohmann::json& v = *ranked;
        // A value that is not a boolean is judged by content: non-zero numbers and non-empty
        // strings, arrays or objects count as true, null as false. A missing key leaves the
        // default.
        identity.ranked_eligible = v.is_boolean()                  ? v.get<bool>()
                                   : v.is_number()                 ? v.get<double>() != 0.0
                                   : v.is_string()                 ? !v.get<std::string>().empty()
                                   : v.is_array() || v.is_object() ? !v.empty()
                                                                   : false;
    }
    if (const auto caps = record.find("client_capabilities");
        caps != record.end() && caps->is_array()) {
        for (const auto& cap : *caps) {
            // Only the one capability this server knows is kept; unknown names are ignored and
            // repeats are not added twice.
            if (cap.is_string() && cap.get<std::string>() == COSMETICS_CAPABILITY) {
                identity.client_capabilities = {std::string(COSMETICS_CAPABILITY)};
                break;
            }
        }
    }
    if (const auto team = record.find("assigned_team");
        team != record.end() && team->is_number_integer()) {
        const auto value = team->get<std::int64_t>();
        // Any team other than 2 or 3 leaves the assignment unset without refusing the player.
        if (value == 2 || value == 3) identity.assigned_team = static_cast<int>(value);
    }
    if (const auto steam = record.find("steam_id"); steam != record.end() && !steam->is_null()) {
        identity.steam_id = steam->is_string() ? steam->get<std::string>() : steam->dump();
    }
    return identity;
}

VelmoraMasterService::VelmoraMasterService(KelvarnServer& server)
    : server_(server),
      settings_(server.config.velmora),
      tasks_(server.executor),
      result_tasks_(server.executor) {
    std::optional<std::filesystem::path> mirror;
    const std::string lobby = trim(env("VRN_RELAY_LOBBY_ID").value_or(""));
    const std::string folder = env("VRN_MATCH_RESULTS_DIRECTORY").value_or("");
    // Results are mirrored only when both the lobby id and the folder are set.
    if (!lobby.empty() && !folder.empty()) mirror = folder;
    outbox_ = std::make_unique<ResultOutbox>(settings_.results_path, mirror);
    cosmetics_ = std::make_unique<CosmeticReplication>(*this);
    // The start time and match id are set here too, so results captured before the first
    // begin_round already have both.
    round_started_at_ = utc_now();
    round_match_id_ = random_uuid_hex();
}

VelmoraMasterService::~VelmoraMasterService() {
    // Workers hold raw pointers to the outbox, so the pool has to finish before the members are
    // destroyed.
    pool_.join();
}

bool VelmoraMasterService::enabled() const {
    return settings_.enabled;
}

std::string VelmoraMasterService::write_token() {
    // The environment is read on every call, and a blank token counts as none, which turns master
    // traffic off.
    return trim(env("VRN_MASTER_WRITE_TOKEN").value_or(""));
}

std::string VelmoraMasterService::base_url() const {
    const auto configured = env("VRN_MASTER_URL");
    if (!configured || configured->empty()) return strip_slash(settings_.base_url);
    // The variable gets the check the setting gets at start-up: the write token must never
    // travel in the clear to another machine.
    std::string url = strip_slash(trim(*configured));
    if (!https::acceptable_origin(url))
        throw VelmoraMasterError(
            "VRN_MASTER_URL must be an HTTPS origin (localhost HTTP is allowed for development)");
    return url;
}

std::string VelmoraMasterService::public_host() const {
    const auto configured = env("VRN_PUBLIC_HOST");
    if (configured && !configured->empty()) return trim(*configured);
    return trim(settings_.public_host);
}

std::int64_t VelmoraMasterService::public_port() const {
    return port_variable("VRN_PUBLIC_PORT").value_or(server_.config.port);
}

std::int64_t VelmoraMasterService::public_query_port() const {
    // The query variable wins, then the public game port variable, then Steam's query port, then
    // the listening port. With VRN_PUBLIC_PORT at 30000 and no query variable, 30000 is reported
    // even when Steam is enabled.
    if (const auto query = port_variable("VRN_PUBLIC_QUERY_PORT")) return *query;
    if (const auto port = port_variable("VRN_PUBLIC_PORT")) return *port;
    if (server_.config.steam.enabled) {
        return server_.config.steam.effective_query_port(server_.config.port);
    }
    return public_port();
}

std::string VelmoraMasterService::mode_code() const {
    return mode_data::get(server_.config.default_mode).code;
}

std::string VelmoraMasterService::server_id() const {
    const std::string derived = public_host() + ":" + std::to_string(public_port());
    std::string configured = env("VRN_SERVER_ID").value_or("");
    if (configured.empty()) configured = settings_.server_id;
    configured = trim(configured);
    const std::string value = configured.empty() ? derived : configured;
    static const std::regex pattern("^[A-Za-z0-9._:-]{1,128}$");
    if (!std::regex_match(value, pattern)) {
        throw VelmoraMasterError(
            "velmora server_id must contain only letters, digits, ., _, :, or -");
    }
    // An explicit id can only restate the derived one: for public host "play" and port 27015,
    // nothing but "play:27015" passes.
    if (value != derived) {
        throw VelmoraMasterError("velmora server_id must equal public_host:public_port (" +
                                 derived + ")");
    }
    return value;
}

asio::awaitable<std::pair<long, nlohmann::json>> VelmoraMasterService::_post(
    std::string path, nlohmann::ordered_json body) {
    const std::string token = write_token();
    if (token.empty()) throw VelmoraMasterError("VRN_MASTER_WRITE_TOKEN is not configured");
    const std::string address = base_url() + path;
    const std::string payload = body.dump();
    // Keeps a request between 1 and 15 seconds whatever the setting says; 60 becomes 15.
    const double timeout = std::clamp(settings_.request_timeout_seconds, 1.0, 15.0);
    // The token crosses to the worker inside its header only; it is never logged.
    std::vector<std::string> headers = {
        "Accept: application/json", "Authorization: Bearer " + token,
        "Content-Type: application/json", "User-Agent: " + std::string(VELMORA_USER_AGENT)};
    // GCC 12 frees a lambda temporary of a co_await expression twice: the work is a named
    // local and the call is awaited on its own.
    auto work = [address, headers = std::move(headers), payload, timeout] {
        try {
            // The worker uses its own copies of the address, headers and body and touches no
            // member of the service.
            return https::exchange(address, headers, payload, timeout, MAX_REPLY_BYTES);
        } catch (const https::NetworkError& e) {
            // Network failures take the same type as the service's other errors, so callers need
            // one handler for "try again later".
            throw VelmoraMasterError(e.what());
        }
    };
    const auto executor = co_await asio::this_coro::executor;
    // The coroutine suspends while the pool does the exchange, so the game loop keeps running.
    // Members may have changed by the time it resumes.
    auto exchange = run_off_loop<https::Exchange>(pool_, executor, std::move(work));
    const https::Exchange answer = co_await std::move(exchange);
    nlohmann::json reply = nlohmann::json::object();
    // An empty body or a JSON value that is no object becomes an empty object, so callers can look
    // up fields without checking. Text that does not parse throws, and judging the status is left
    // to the caller.
    if (!answer.body.empty()) {
        reply = parse_bounded(answer.body);
        if (reply.is_discarded()) throw VelmoraMasterError("master returned invalid JSON");
        if (!reply.is_object()) reply = nlohmann::json::object();
    }
    co_return std::make_pair(answer.status, std::move(reply));
}

nlohmann::ordered_json VelmoraMasterService::heartbeat_payload() const {
    const ServerConfig& config = server_.config;
    const ServerPopulation population = server_population(server_);
    const std::string code = mode_code();
    // The configured map stands in until the world manager reports a map name.
    std::string map = config.default_map;
    if (server_.world_manager && !server_.world_manager->map_name().empty()) {
        map = server_.world_manager->map_name();
    }
    std::string upper = code;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    // Stays JSON null unless a skin is configured or the mode is "tc" or "vip", which default to
    // "mafia".
    nlohmann::ordered_json skin = nullptr;
    if (!config.steam.texture_skin.empty()) {
        skin = config.steam.texture_skin;
    } else if (code == "tc" || code == "vip") {
        skin = "mafia";
    }
    char mode_tag[16];
    // The mode id is padded to four digits, so 7 gives "mode=0007".
    std::snprintf(mode_tag, sizeof mode_tag, "mode=%04d", mode_data::get(code).mode_id);
    nlohmann::ordered_json tags = {"velmora", "protocol=168", "identity=ticket-v1", mode_tag};
    const std::int64_t port = public_port();
    // A public port that differs from the listening one is announced with both facts: public 30000
    // over local 27015 adds "public_port_mapped" and "listen_port=27015".
    if (port != config.port) {
        tags.push_back("public_port_mapped");
        tags.push_back("listen_port=" + std::to_string(config.port));
    }
    if (!config.join_password.empty()) tags.push_back("password");

    nlohmann::ordered_json payload;
    // Throws on an unusable server id, so a misconfigured server fails here before any request is
    // made.
    payload["identifier"] = server_id();
    payload["name"] = config.server_name();
    payload["ip"] = public_host();
    payload["port"] = port;
    payload["queryPort"] = public_query_port();
    payload["players"] = population.players;
    payload["human_players"] = population.humans;
    payload["bots"] = population.bots;
    payload["max_players"] = population.max_players;
    payload["map"] = map;
    payload["game_mode"] = upper;
    payload["mode_tla"] = code;
    payload["version"] = config.steam.game_version;
    payload["region"] = settings_.region.empty() ? std::string("europe") : settings_.region;
    payload["official"] = settings_.official;
    payload["playlist_id"] = config.steam.playlist_id;
    payload["texture_skin"] = skin;
    payload["classic"] = code == "cctf";
    payload["monitor"] = false;
    payload["beta"] = false;
    payload["tags"] = tags;
    return payload;
}

asio::awaitable<void> VelmoraMasterService::publish_heartbeat() {
    const nlohmann::ordered_json payload = heartbeat_payload();
    // Sampled before the request, because players may join or leave while it is under way. The
    // next poll compares with this value and notices such a change.
    const ServerPopulation population = server_population(server_);
    const auto [status, reply] = co_await _post("/api/master/servers/heartbeat", payload);
    if (!accepted(status, reply)) {
        throw VelmoraMasterError(refusal(reply, "detail", "error", "heartbeat rejected"));
    }
    // Stored only after acceptance; a refused heartbeat leaves the old value, so the difference
    // continues to count as unpublished.
    published_ = population;
    log().debug("Published Velmora heartbeat for %s", payload["identifier"].get<std::string>());
}

asio::awaitable<void> VelmoraMasterService::_heartbeat_loop() {
    // Starts at the present time because start has just tried a heartbeat of its own.
    double last_attempt = monotonic_seconds();
    while (!closing_) {
        co_await sleep_seconds(POPULATION_POLL_SECONDS);
        // Closing may have begun during the sleep, and no further heartbeat should follow it.
        if (closing_) break;
        co_await heartbeat_poll(last_attempt, monotonic_seconds());
    }
}

asio::awaitable<void> VelmoraMasterService::heartbeat_poll(double& last_attempt, double now) {
    const double interval = std::clamp(settings_.heartbeat_interval_seconds, 15.0, 60.0);
    const bool due = now - last_attempt >= interval;
    // A population change brings the next heartbeat forward, though not closer to the last attempt
    // than the minimum gap. Without any accepted heartbeat so far, this holds as well, so a failed
    // first one is retried early.
    const bool changed = (!published_ || *published_ != server_population(server_)) &&
                         now - last_attempt >= POPULATION_HEARTBEAT_MIN_GAP_SECONDS;
    if (!due && !changed) co_return;
    // Set before the request, so a failing master is not asked again on each poll.
    last_attempt = now;
    // The regular beat also retries results left in the outbox; heartbeats caused by a population
    // change alone do not.
    if (due) _start_flush();
    try {
        co_await publish_heartbeat();
    } catch (const VelmoraMasterError& e) {
        log().warning("Velmora heartbeat failed: %s", e.what());
    } catch (...) {
        // Cancellation must leave the function, otherwise the heartbeat loop would carry on while
        // close waits for it.
        if (is_cancellation(std::current_exception())) throw;
        log().exception(std::current_exception(), "Unexpected Velmora heartbeat failure");
    }
}

asio::awaitable<VelmoraIdentity> VelmoraMasterService::consume_join_ticket(std::string ticket) {
    // A malformed code is refused locally and costs no request.
    if (!is_join_code(ticket)) throw JoinTicketRejected("invalid join-code format");
    long status = 0;
    nlohmann::json reply;
    try {
        nlohmann::ordered_json body;
        body["ticket"] = ticket;
        body["server_id"] = server_id();
        std::tie(status, reply) = co_await _post("/api/master/auth/consume-ticket", body);
    } catch (const JoinTicketRejected&) {
        throw;
    } catch (const VelmoraMasterError& e) {
        // Configuration, network and JSON failures say nothing about the code itself, so they are
        // reported as an unavailable service and not as a rejected ticket.
        throw JoinTicketUnavailable(e.what());
    }
    // Of the statuses, only 401 blames the join code; other refusals become JoinTicketUnavailable.
    if (status == 401) {
        throw JoinTicketRejected(
            refusal(reply, "message", "message", "join code is expired or already used"));
    }
    const auto authenticated = reply.find("authenticated");
    const bool ok =
        authenticated != reply.end() && authenticated->is_boolean() && authenticated->get<bool>();
    if (status != 200 || !ok) {
        throw JoinTicketUnavailable(
            refusal(reply, "message", "error", "identity service rejected the join"));
    }
    const auto player = reply.find("player");
    if (player == reply.end() || !player->is_object()) {
        throw JoinTicketUnavailable("identity service omitted the player record");
    }
    co_return VelmoraIdentity::from_payload(*player);
}

void VelmoraMasterService::bind_player(Player& player, const VelmoraIdentity* identity) const {
    // Both branches write the same six fields, so binding a player again leaves nothing of an
    // earlier identity. A null identity means a legacy player, who is never eligible for ranking.
    if (identity != nullptr) {
        player.client_capabilities = identity->client_capabilities;
        player.account_public_id = identity->public_id;
        player.account_legacy_id = identity->legacy_id;
        player.account_nickname = identity->nickname;
        player.identity_type = identity->identity_type;
        player.ranked_eligible = identity->ranked_eligible;
        return;
    }
    player.client_capabilities.clear();
    player.account_public_id.reset();
    player.account_legacy_id.reset();
    player.account_nickname.reset();
    player.identity_type = "legacy";
    player.ranked_eligible = false;
}

asio::awaitable<void> VelmoraMasterService::start() {
    if (!enabled()) {
        log().info("Vrn Velmora master registration disabled");
        co_return;
    }
    if (write_token().empty()) {
        log().warning("Vrn Velmora master disabled: VRN_MASTER_WRITE_TOKEN is not set");
        co_return;
    }
    try {
        co_await publish_heartbeat();
    } catch (const VelmoraMasterError& e) {
        // A failed first heartbeat does not stop the start; the loop spawned below tries again.
        log().warning("Initial Velmora heartbeat failed: %s", e.what());
    }
    started_ = true;
    tasks_.spawn("vrn-velmora-heartbeat", _heartbeat_loop(), [](std::exception_ptr error) {
        log().exception(error, "Unexpected Velmora heartbeat failure");
    });
    // Sends results still waiting in the outbox without waiting for the first regular beat.
    _start_flush();
    cosmetics_->start();
}

asio::awaitable<void> VelmoraMasterService::close() {
    // Makes a second call return at once, even while the first is still waiting.
    if (closed_) co_return;
    closed_ = true;
    if (!round_completed_) {
        try {
            // Has to run before closing_ is set, because _capture does nothing once _writable
            // turns false. The scores so far go out as "unfinished".
            _capture(false, std::nullopt);
        } catch (...) {
            log().exception(std::current_exception(),
                            "Could not capture final Velmora results during shutdown");
        }
    }
    // From here on no new flush starts, and a flush under way stops after storing its events.
    closing_ = true;
    co_await cosmetics_->close();
    co_await tasks_.cancel_all();
    co_await result_tasks_.cancel_all();
    if (!pending_.empty()) {
        while (result_lock_) co_await sleep_seconds(0.01);
        result_lock_ = true;
        try {
            // Shutdown stores the remaining events without posting them; the flush at a later
            // start delivers them.
            co_await _persist_off_loop();
        } catch (...) {
            log().exception(std::current_exception(),
                            "Could not persist pending Velmora results during shutdown");
        }
        result_lock_ = false;
    }
}

// --- round results -----------------------------------------------------------------------

bool VelmoraMasterService::_isolated_host() const {
    const ServerConfig& config = server_.config;
    const std::string code = mode_code();
    std::string configured = config.default_mode;
    // Lower-cased so that "Tutorial" and "tutorial" are treated alike.
    std::transform(configured.begin(), configured.end(), configured.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return config.ugc_runtime || code == "tut" || code == "ugc" || configured == "tutorial";
}

bool VelmoraMasterService::_writable() const {
    return enabled() && !write_token().empty() && !closing_;
}

VelmoraMasterService::Counters VelmoraMasterService::_counters(const Player& player) const {
    return {at_least_zero(player.kills), at_least_zero(player.deaths),
            at_least_zero(player.captures), at_least_zero(player.score)};
}

VelmoraMasterService::Participation VelmoraMasterService::_participation(
    const Player& player) const {
    // A player without profile statistics contributes zero seconds.
    if (!player.profile_stats) return {};
    const auto& stats = *player.profile_stats;
    return {std::max(0.0, stats.connected_seconds), std::max(0.0, stats.active_seconds),
            std::max(0.0, stats.afk_seconds)};
}

// Adds the player's deltas since its baselines to the record.
void VelmoraMasterService::_merge(Record& record, const Player& player) const {
    const Counters now = _counters(player);
    // A player without a baseline is counted from zero, so everything on its counters belongs to
    // this record.
    Counters base;
    if (const auto found = player_baselines_.find(&player); found != player_baselines_.end()) {
        base = found->second;
    }
    // With 12 kills now and a baseline of 9, 3 are added. If the counter was reset to 2 meanwhile,
    // the difference of -7 becomes 0 and takes nothing away.
    record.counters.kills += at_least_zero(now.kills - base.kills);
    record.counters.deaths += at_least_zero(now.deaths - base.deaths);
    record.counters.captures += at_least_zero(now.captures - base.captures);
    record.counters.score += at_least_zero(now.score - base.score);

    const Participation part = _participation(player);
    Participation part_base;
    if (const auto found = participation_baselines_.find(&player);
        found != participation_baselines_.end()) {
        part_base = found->second;
    }
    record.participation.connected += std::max(0.0, part.connected - part_base.connected);
    record.participation.active += std::max(0.0, part.active - part_base.active);
    record.participation.afk += std::max(0.0, part.afk - part_base.afk);
    if (player.profile_stats) {
        // Opponent counts are peaks, so the larger value is kept where times and scores are
        // summed.
        record.human_opponents =
            std::max(record.human_opponents, player.profile_stats->human_opponents);
        record.bot_opponents = std::max(record.bot_opponents, player.profile_stats->bot_opponents);
        record.profile_managed = true;
    }

    const auto snapshot = profile_stats::snapshot(&player);
    const auto base_profile = profile_baselines_.find(&player);
    for (const auto& [stat, pair] : snapshot) {
        profile_stats::StatPair before;
        if (base_profile != profile_baselines_.end()) {
            if (const auto b = base_profile->second.find(stat); b != base_profile->second.end()) {
                before = b->second;
            }
        }
        const std::int64_t count = at_least_zero(pair.count - before.count);
        const std::int64_t score = at_least_zero(pair.score - before.score);
        // Unchanged statistics create no entry, so an empty profile really means "nothing
        // happened"; the tests that skip idle players rely on it.
        if (count == 0 && score == 0) continue;
        auto& into = record.profile[stat];
        into.count += count;
        into.score += score;
    }
}

void VelmoraMasterService::accumulate_departing_player(const Player& player) {
    if (player.is_bot || !player.account_legacy_id) return;
    Record delta;
    _merge(delta, player);
    // Someone who left without any score, statistic or connected time gets no record.
    const bool empty = delta.counters.kills == 0 && delta.counters.deaths == 0 &&
                       delta.counters.captures == 0 && delta.counters.score == 0 &&
                       delta.profile.empty() && delta.participation.connected == 0.0;
    if (!empty) {
        const std::string& account = *player.account_legacy_id;
        // Records are kept by account and not by player object, so someone who leaves twice in a
        // round ends up with one combined record.
        auto found = std::find_if(departed_.begin(), departed_.end(),
                                  [&](const auto& entry) { return entry.first == account; });
        if (found == departed_.end()) {
            Record fresh;
            fresh.name = player.account_nickname.value_or(player.name);
            // The team is that of the first departure; _capture overwrites it if the account is
            // present at the end.
            fresh.team = player.team;
            departed_.emplace_back(account, std::move(fresh));
            found = std::prev(departed_.end());
        }
        Record& record = found->second;
        record.counters.kills += delta.counters.kills;
        record.counters.deaths += delta.counters.deaths;
        record.counters.captures += delta.counters.captures;
        record.counters.score += delta.counters.score;
        record.participation.connected += delta.participation.connected;
        record.participation.active += delta.participation.active;
        record.participation.afk += delta.participation.afk;
        record.human_opponents = std::max(record.human_opponents, delta.human_opponents);
        record.bot_opponents = std::max(record.bot_opponents, delta.bot_opponents);
        record.profile_managed = record.profile_managed || delta.profile_managed;
        for (const auto& [stat, pair] : delta.profile) {
            record.profile[stat].count += pair.count;
            record.profile[stat].score += pair.score;
        }
    }
    // The keys are raw pointers: a new player object at the same address would otherwise start
    // from this player's baselines.
    player_baselines_.erase(&player);
    profile_baselines_.erase(&player);
    participation_baselines_.erase(&player);
}

void VelmoraMasterService::begin_round() {
    round_started_at_ = utc_now();
    round_match_id_ = random_uuid_hex();
    round_completed_ = false;
    // Shares of departed players not yet captured are discarded here, so the previous round must
    // be captured first.
    departed_.clear();
    participation_baselines_.clear();
    for (const PlayerPtr& player : server_.players) {
        // Time spent connected before this moment is thereby left out of the new round. Score
        // baselines are not touched; reset_scoreboard_baselines handles those.
        participation_baselines_[player.get()] = _participation(*player);
        if (player->profile_stats) {
            // Opponent counts are kept as maxima, so without this reset a crowded earlier round
            // would show up in this one.
            player->profile_stats->human_opponents = 0;
            player->profile_stats->bot_opponents = 0;
            player->profile_stats->opponent_sample_seconds = 0;
            player->profile_stats->activity_seen = false;
        }
    }
}

void VelmoraMasterService::reset_scoreboard_baselines() {
    player_baselines_.clear();
    for (const PlayerPtr& player : server_.players) {
        // The next difference starts from the counters as they stand now, whether or not they were
        // zeroed. Profile and participation baselines are left alone.
        player_baselines_[player.get()] = _counters(*player);
    }
}

void VelmoraMasterService::_capture(bool finished, std::optional<int> winner) {
    if (_isolated_host() || !_writable()) return;
    // Checked before anything is changed, so a full queue loses neither baselines nor departed
    // players' shares.
    if (pending_.size() >= MAX_PENDING_RESULTS) {
        throw VelmoraMasterError("round result memory queue is full; check the durable outbox");
    }
    // Can throw, so it is resolved before any state is altered.
    const std::string sid = server_id();

    // Works on a copy; departed_ itself is cleared only after the event has been queued.
    std::vector<std::pair<std::string, Record>> records = departed_;
    std::vector<const Player*> present;
    for (const PlayerPtr& player : server_.players) {
        if (player->is_bot || !player->account_legacy_id) continue;
        present.push_back(player.get());
        const std::string& account = *player->account_legacy_id;
        auto found = std::find_if(records.begin(), records.end(),
                                  [&](const auto& entry) { return entry.first == account; });
        if (found == records.end()) {
            Record fresh;
            fresh.name = player->account_nickname.value_or(player->name);
            records.emplace_back(account, std::move(fresh));
            found = std::prev(records.end());
        }
        // Adds the present share to what the same account earned before leaving: 3 kills earlier
        // and 2 since rejoining give one record with 5.
        _merge(found->second, *player);
        found->second.team = player->team;
        // Only players present at the capture get a win, loss or draw; a departed player's result
        // stays "unfinished".
        found->second.connected = true;
    }

    const std::string code = mode_code();
    nlohmann::ordered_json players = nlohmann::ordered_json::array();
    for (const auto& [account, record] : records) {
        const Counters& c = record.counters;
        if (c.kills == 0 && c.deaths == 0 && c.captures == 0 && c.score == 0 &&
            record.profile.empty() && record.participation.connected == 0.0) {
            continue;
        }
        nlohmann::ordered_json stats;
        // Each value is a pair of count and score, matching the pairs from the profile below.
        stats["1"] = {c.kills, c.kills};
        stats["220"] = {c.deaths, 0};
        stats["201"] = {1, c.score};
        if (c.captures != 0 && (code == "ctf" || code == "cctf")) {
            stats["49"] = {c.captures, c.captures};
        }
        if (record.profile_managed) {
            // The profile supplies its own figures for managed players, so the scoreboard versions
            // are blanked first and the loop below fills in what the profile has.
            stats["1"] = {0, 0};
            stats["220"] = {0, 0};
            stats.erase("49");
        }
        for (const auto& [stat, pair] : record.profile) {
            stats[std::to_string(stat)] = {pair.count, pair.score};
        }
        if (const auto total = mode_total_stat(code)) {
            // Written after the profile entries, so the mode total prevails if both use the same
            // number.
            stats[std::to_string(*total)] = {1, c.score};
        }
        std::string result = "unfinished";
        if (finished && record.connected) {
            // No winner in a finished round means a draw, which is why winner is optional and not
            // a special team number.
            if (!winner) {
                stats["161"] = {1, 0};
                result = "draw";
            } else if (record.team == *winner) {
                stats["159"] = {1, 0};
                result = "win";
            } else {
                stats["160"] = {1, 0};
                result = "loss";
            }
        }
        nlohmann::ordered_json entry;
        entry["steamid"] = account;
        entry["name"] = record.name;
        entry["total"] = {1, c.score};
        entry["stats"] = std::move(stats);
        // Times are cut to whole seconds, so 59.9 becomes 59, and opponent counts stop at 100.
        entry["participation"] = {
            {"connected_seconds", static_cast<std::int64_t>(record.participation.connected)},
            {"active_seconds", static_cast<std::int64_t>(record.participation.active)},
            {"afk_seconds", static_cast<std::int64_t>(record.participation.afk)},
            {"human_opponents", std::min(record.human_opponents, 100)},
            {"bot_opponents", std::min(record.bot_opponents, 100)},
            {"result", result}};
        players.push_back(std::move(entry));
    }
    // Set before the empty check, so that close does not capture a finished round again when
    // nobody had anything to report.
    if (finished) round_completed_ = true;
    if (players.empty()) return;

    const double ended = utc_now();
    const auto duration =
        static_cast<std::int64_t>(std::max(0.0, std::floor(ended - round_started_at_)));
    ResultEvent event;
    // Identifies this one submission in the outbox and is separate from the match id, which
    // begin_round draws.
    event["event_id"] = "round_" + random_uuid_hex();
    event["server_id"] = sid;
    event["recorded_at"] = iso_utc(ended);
    event["players"] = std::move(players);
    const std::string lobby = trim(env("VRN_RELAY_LOBBY_ID").value_or(""));
    if (!lobby.empty()) event["relay_lobby_id"] = lobby;
    const bool crc_known = server_.world_manager && server_.world_manager->map_file_crc() != 0;
    // A match record needs a plausible length and a known map; a CRC of 0 stands for unknown.
    if (duration >= MIN_MATCH_SECONDS && duration <= MAX_MATCH_SECONDS && crc_known) {
        char crc[16];
        // Padded to eight hexadecimal digits, so 0xAB12 becomes "0000ab12".
        std::snprintf(crc, sizeof crc, "%08x",
                      static_cast<unsigned>(server_.world_manager->map_file_crc()));
        nlohmann::ordered_json match;
        match["match_id"] = round_match_id_;
        match["playlist_id"] = std::to_string(server_.config.steam.playlist_id);
        match["mode_id"] = code;
        match["map_crc"] = crc;
        match["duration_seconds"] = duration;
        match["started_at"] = iso_utc(round_started_at_);
        match["ended_at"] = iso_utc(ended);
        event["match"] = std::move(match);
        for (auto& entry : event["players"]) {
            auto& part = entry["participation"];
            // Each limit builds on the one before, so active plus afk never exceeds connected, nor
            // connected the duration. For a duration of 100, the values 120, 90 and 30 become 100,
            // 90 and 10.
            const std::int64_t connected =
                std::min<std::int64_t>(duration, part["connected_seconds"].get<std::int64_t>());
            const std::int64_t active =
                std::min<std::int64_t>(connected, part["active_seconds"].get<std::int64_t>());
            const std::int64_t afk =
                std::min<std::int64_t>(connected - active, part["afk_seconds"].get<std::int64_t>());
            part["connected_seconds"] = connected;
            part["active_seconds"] = active;
            part["afk_seconds"] = afk;
        }
    } else {
        // Without a match record the participation data is left out for every player.
        for (auto& entry : event["players"]) entry.erase("participation");
    }
    pending_.push_back(std::move(event));

    // These shares are now part of the queued event; keeping them would report them a second time.
    departed_.clear();
    // Only present players keep baselines, so a departed player's never outlives its object.
    player_baselines_.clear();
    profile_baselines_.clear();
    participation_baselines_.clear();
    for (const Player* player : present) {
        // The reported totals become the new baselines: after a capture at 12 kills, the next
        // event counts only from the thirteenth.
        player_baselines_[player] = _counters(*player);
        profile_baselines_[player] = profile_stats::snapshot(player);
        participation_baselines_[player] = _participation(*player);
    }
}

asio::awaitable<void> VelmoraMasterService::_persist_off_loop() {
    if (pending_.empty()) co_return;
    // The events no longer change once captured, so the worker gets its own copy.
    std::vector<ResultEvent> batch = pending_;
    ResultOutbox* outbox = outbox_.get();
    auto work = [outbox, batch] {
        // If storing fails, the exception skips the erase below and the events stay in memory for
        // the next attempt.
        outbox->put_many(batch);
        return true;
    };
    const auto executor = co_await asio::this_coro::executor;
    auto stored = run_off_loop<bool>(pool_, executor, std::move(work));
    co_await std::move(stored);
    // Events captured during the wait were appended behind the batch, so only its own number is
    // removed from the front. With 2 stored and 1 added meanwhile, that 1 remains.
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(batch.size()));
}

asio::awaitable<void> VelmoraMasterService::flush_round_results() {
    if (!enabled() || write_token().empty()) co_return;
    while (result_lock_) co_await sleep_seconds(0.01);
    // A plain flag is enough on the event loop: nothing suspends between the end of the waiting
    // loop and this line.
    result_lock_ = true;
    struct Unlock {
        bool& lock;
        // Frees the flag on every way out, including exceptions and cancellation; otherwise later
        // flushes and close would wait forever.
        ~Unlock() { lock = false; }
    } unlock{result_lock_};
    ResultOutbox* outbox = outbox_.get();
    const auto executor = co_await asio::this_coro::executor;
    for (;;) {
        // Repeated on each pass, so results captured while earlier ones were being posted are
        // stored and sent as well.
        co_await _persist_off_loop();
        // Checked after storing, so a closing server still saves its events but starts no new
        // round of posting.
        if (closing_) co_return;
        const std::string sid = server_id();
        auto read = [outbox, sid] { return outbox->pending(sid, 64); };
        // Takes up to 64 events for this server id at a time; an empty answer ends the flush.
        auto reading = run_off_loop<std::vector<ResultEvent>>(pool_, executor, std::move(read));
        const auto events = co_await std::move(reading);
        if (events.empty()) co_return;
        for (const ResultEvent& event : events) {
            const std::string event_id = event.value("event_id", std::string{});
            const auto [status, reply] = co_await _post("/api/master/stats", event);
            if (!accepted(status, reply)) {
                const std::string reason =
                    refusal(reply, "detail", "error", "result submission rejected");
                // The throw ends the flush with this event and those behind it still in the outbox
                // for a later attempt.
                if (!blames_event_content(status)) throw VelmoraMasterError(reason);
                // An event the service cannot take as written would hold every later result
                // behind it forever; it alone steps aside, kept with the answer.
                const std::string answer = reply.dump();
                auto bury = [outbox, event_id, code = static_cast<int>(status), answer] {
                    outbox->dead_letter(event_id, code, answer);
                    return true;
                };
                auto burying = run_off_loop<bool>(pool_, executor, std::move(bury));
                co_await std::move(burying);
                log().warning("Velmora refused round results for good: event=%s status=%d: %s",
                              event_id, static_cast<int>(status), reason);
                continue;
            }
            auto ack = [outbox, event_id] {
                // Runs only after acceptance, so a failure before this point leaves the event
                // waiting, to be posted again under the same id.
                outbox->acknowledge(event_id);
                return true;
            };
            auto acking = run_off_loop<bool>(pool_, executor, std::move(ack));
            co_await std::move(acking);
            log().info("Velmora round results accepted: event=%s", event_id);
        }
    }
}

asio::awaitable<void> VelmoraMasterService::_flush_task() {
    try {
        co_await flush_round_results();
    } catch (const VelmoraMasterError& e) {
        log().warning("Velmora results retained for retry: %s", e.what());
    } catch (...) {
        if (is_cancellation(std::current_exception())) {
            // Must be cleared on this path too, since _start_flush refuses to start while the flag
            // is set.
            flush_running_ = false;
            throw;
        }
        log().exception(std::current_exception(),
                        "Velmora result outbox failure; pending results retained");
    }
    flush_running_ = false;
}

void VelmoraMasterService::_start_flush() {
    if (closing_ || flush_running_) return;
    // Set before the spawn, so a second call cannot start another task before the first has run.
    // Results from a refused call are left to the running flush or the next regular heartbeat.
    flush_running_ = true;
    result_tasks_.spawn("vrn-velmora-round-results", _flush_task());
}

void VelmoraMasterService::schedule_round_results(std::optional<int> winner) {
    if (!_writable()) return;
    try {
        // Captures at once, while the scoreboard still holds the round; delivery follows in a
        // background task. Errors are logged here, so the end of a round is not interrupted.
        _capture(true, winner);
    } catch (...) {
        log().exception(std::current_exception(), "Could not capture Velmora round results");
        return;
    }
    _start_flush();
}

asio::awaitable<void> VelmoraMasterService::submit_round_results(std::optional<int> winner) {
    // Unlike schedule_round_results, this waits for delivery and lets capture and submission
    // errors reach the caller.
    _capture(true, winner);
    co_await flush_round_results();
}

}  // namespace kelvarn
