// The server under 32 real clients for a fixed time, with a seeded schedule of abrupt departures
// and returns, truncated and garbage packets, malformed and oversized LZF bodies, packets for the
// wrong join state and floods over the rate limits, while the ordinary clients keep walking,
// building and firing. Afterwards nothing may be lost: every slot is free, the terrain equals
// the initial map plus exactly the changes the server told an observer about, the log holds no
// error but those the bad input provokes, and a fresh client still joins.
//
// Beside them the ENet layer is attacked too: players send disconnects ENet cannot acknowledge,
// datagrams of another session are aimed at playing victims, peers send fragment bombs and
// reliable sends past a sequence gap, spoofed CONNECTs leave half-open peers, and spoofed
// server-browser requests from rotating sources flood the game port while fresh browsers ask.
// A LAN wave of 24 joins at once from the players' address, and a frame-paced joiner connects
// inside each spoofed CONNECT round; every one of them joins. Then too the victims stay and keep
// their clock syncs answered, the bombers are dropped, the server's memory stays flat, every
// browser is answered, and no ghost and no ENet peer is left.
//
// KELVARN_SOAK_SECONDS sets how long the faults run (20 under ctest), KELVARN_SOAK_SEED the
// schedule; KELVARN_SOAK_PEER_ATTACKS=0 leaves the ENet attacks out (for figures without them).

#include <enet/enet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server/base/heap_trim.h"
#include "server/base/logging.h"
#include "server/base/metrics.h"
#include "server/handlers/packet_handler.h"
#include "server/host/kelvarn_server.h"
#include "server/host/peer_guard.h"
#include "server/world/world_manager.h"
#include "server/world/world_mutations.h"
#include "shared/packets/action_packets.h"
#include "shared/packets/admission_packets.h"
#include "shared/packets/client_packets.h"
#include "shared/packets/join_packets.h"
#include "shared/packets/presentation_packets.h"
#include "shared/packets/server_packets.h"
#include "shared/packets/state_packets.h"
#include "shared/packets/terrain_packets.h"
#include "shared/packets/tool_packets.h"
#include "shared/packets/world_update_packets.h"
#include "shared/retail_enums.h"
#include "soak/game_client.h"
#include "support/build_paths.h"
#include "support/live_server.h"
#include "support/query_flood.h"
#include "support/raw_datagrams.h"
#include "support/temp_dir.h"
#include "support/test_client.h"

namespace kelvarn {
namespace {

using std::chrono::milliseconds;
using test::Bytes;
using test::GameClient;
using test::SteadyClock;
using Cell = std::array<int, 3>;

constexpr int PLAYERS = 31;  // and the observer: 32 clients
constexpr milliseconds STEP_PERIOD{2};
// A watched victim asks for a clock sync every 2 s; this long without an answer is a lost one
// (a slowed server answers late, never this late).
constexpr milliseconds CLOCK_SYNC_SILENCE{6000};
// A wait this long between the observer's WorldUpdates is the server (or this process) not
// running at all: a victim's silence counts from when the observer was served again.
constexpr milliseconds SERVER_STALL{1000};
// The spoofed query flood: more sources than the query handler keeps track of, at a pace that
// leaves the soak's processors to its players.
constexpr int QUERY_SOURCES = 40000;
constexpr double QUERY_RATE = 10000.0;
// What the process's resident memory may rise by within MEMORY_WINDOW while the faults run.
// Without the bound of what ENet holds for a peer, the bombers added 552 MiB within a few
// seconds. The process (server and clients) grows slowly all the same: 0.23 MiB a second over
// 90 s without the ENet attacks, 0.28 with them; its peak heap in use was 15.4 MiB higher at
// 75 s than at 15 s, over half of it map-stream buffers in flight at that peak. A bound on the
// whole run's growth would fail a long run by hand.
// Under the sanitizers freed memory waits in the runtime's quarantine (up to 256 MiB) while
// still resident: the sanitized soak rose 75 MiB within 10 s once, on a machine running 45
// sanitized suites at a time.
constexpr double MEMORY_RISE_LIMIT_MIB = 64.0;
constexpr double SANITIZED_MEMORY_RISE_LIMIT_MIB = 192.0;
constexpr std::chrono::seconds MEMORY_WINDOW{10};

int env_int(const char* name, int fallback, int low, int high) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return fallback;
    return std::clamp(std::atoi(text), low, high);
}

SteadyClock::duration secs(double value) {
    return std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(value));
}

// Keeps every WARNING, ERROR and CRITICAL record of the server (bounded) and counts the rest.
class SevereRecords : public LogSink {
  public:
    static constexpr std::size_t LIMIT = 200000;
    void write(std::string_view line) override {
        const bool severe = line.find("[WARNING]") != std::string_view::npos ||
                            line.find("[ERROR]") != std::string_view::npos ||
                            line.find("[CRITICAL]") != std::string_view::npos;
        const std::lock_guard lock(mutex_);
        ++records_;
        if (!severe) return;
        if (kept_.size() < LIMIT)
            kept_.emplace_back(line);
        else
            ++overflow_;
    }
    std::vector<std::string> kept() const {
        const std::lock_guard lock(mutex_);
        return kept_;
    }
    std::size_t overflow() const {
        const std::lock_guard lock(mutex_);
        return overflow_;
    }

  private:
    mutable std::mutex mutex_;
    std::size_t records_ = 0;
    std::size_t overflow_ = 0;
    std::vector<std::string> kept_;
};

// What a client that applies every terrain packet to its copy of the initial map holds: a build
// on a solid cell is ignored, a paint recolours a solid cell, an exact removal clears one cell.
// Anything else that changes terrain on a client is counted as unmodelled.
class TerrainCopy {
  public:
    explicit TerrainCopy(const world::WorldManager& initial) : initial_(initial) {}

    void apply(const test::ServerPacket& packet) {
        const int id = packet.id();
        if (id == packets::BlockBuildColored::id) {
            const auto built = test::decode<packets::BlockBuildColored>(packet);
            const Cell cell{built.x, built.y, built.z};
            if (!solid(cell)) changes_[cell] = built.color & 0xFFFFFFu;
            ++builds_;
        } else if (id == packets::PaintBlockPacket::id) {
            const auto paint = test::decode<packets::PaintBlockPacket>(packet);
            const Cell cell{paint.x, paint.y, paint.z};
            if (solid(cell)) {
                changes_[cell] = static_cast<std::uint32_t>((paint.color[0] << 16) |
                                                            (paint.color[1] << 8) | paint.color[2]);
            }
        } else if (id == packets::Damage::id) {
            const auto damage = test::decode<packets::Damage>(packet);
            if (damage.chunk_check == 0) {
                changes_[{static_cast<int>(damage.position[0]),
                          static_cast<int>(damage.position[1]),
                          static_cast<int>(damage.position[2])}] = std::nullopt;
            } else {
                ++unmodelled_;
            }
        } else if (id == packets::BlockBuild::id || id == packets::BlockLine::id ||
                   id == packets::BlockLiberate::id) {
            ++unmodelled_;
        }
    }

    bool solid(const Cell& cell) const {
        const auto found = changes_.find(cell);
        if (found != changes_.end()) return found->second.has_value();
        return initial_.get_solid(cell[0], cell[1], cell[2]);
    }
    const std::map<Cell, std::optional<std::uint32_t>>& changes() const { return changes_; }
    std::size_t builds() const { return builds_; }
    std::size_t unmodelled() const { return unmodelled_; }

  private:
    const world::WorldManager& initial_;
    std::map<Cell, std::optional<std::uint32_t>> changes_;
    std::size_t builds_ = 0;
    std::size_t unmodelled_ = 0;
};

// One of the 31 players: whoever holds the slot now, and when it comes back after leaving.
struct Slot {
    int index = 0;
    int generation = 0;
    std::unique_ptr<GameClient> client;
    std::optional<SteadyClock::time_point> return_at;
    // The departure of the current client was looked at.
    bool settled = false;
    // The reason the server is expected to end this session with after a fault we sent.
    std::optional<std::uint32_t> expected_reason;
    // A flood past the peer's packet burst was sent: the session may end with the
    // malformed-data reason, as the retransmissions of a reliable one keep the peer over its
    // rate.
    bool may_end_over_rate = false;
    // Datagrams aimed at this player's session that the server must not act on: a disconnect
    // ENet cannot acknowledge (a ghost attempt), or datagrams of another session. Until `until`
    // the player must stay and hear its clock syncs answered.
    struct Watch {
        std::string what;
        SteadyClock::time_point until{};
        SteadyClock::time_point last_answer{};
        // Datagrams of another session go out meanwhile: flat out, or one every 200 ms.
        bool spoofing = false;
        bool flat_out = false;
        SteadyClock::time_point next_spoof{};
    };
    std::optional<Watch> watch;
};

// A connection that never becomes an ordinary player: it speaks out of turn and is dropped.
struct Rogue {
    std::unique_ptr<test::TestClient> client;
    SteadyClock::time_point drop_at{};
    bool validate = false;  // answer InitialInfo, so the map streams
    bool admit = false;     // ask to be admitted once the roster came
    std::string name;
    bool validated = false;
    bool asked = false;
};

// What the schedule did, for the checks and the report.
struct Tally {
    std::map<std::string, int> events;
    std::vector<std::string> problems;
    int returns = 0;
    int refused_returns = 0;
};

// Clients that never play: they attack the game port before their ticket (LZF bombs, idle
// slots, undecodable packets, repeated tickets, refused connects) or, with `peer_attacks`, after
// it with memory bombs for ENet (each of test::RAW_BOMBS, which must get the sender dropped), and
// come back whenever the server drops them. Stepped with the players, never blocking long.
class Attackers {
  public:
    Attackers(std::uint16_t port, bool peer_attacks)
        : port_(port), count_(peer_attacks ? kinds : first_raw_bomb) {
        const Bytes stream = test::lzf_pack(Bytes(999000, 0));
        bomb_.push_back(49);
        bomb_.insert(bomb_.end(), stream.begin(), stream.end());
        for (auto& attacker : attackers_) attacker.kind = static_cast<Kind>(&attacker - attackers_);
    }

    void step(SteadyClock::time_point now, Tally& tally) {
        bool connected_one = false;
        // The first to connect goes round, so that attackers dropped at once do not keep the
        // others from their turn.
        first_ = (first_ + 1) % count_;
        for (std::size_t i = 0; i < count_; ++i) {
            Attacker& attacker = attackers_[(first_ + i) % count_];
            if (!attacker.client || !attacker.client->connected()) {
                if (attacker.bombing_since) settle_bomber(attacker, tally);
                // One connect a step: a connect waits, and the players are not serviced meanwhile.
                if (connected_one) continue;
                connected_one = true;
                attacker.client = std::make_unique<test::TestClient>();
                const std::uint32_t protocol = attacker.kind == Kind::refused ? 167 : 168;
                if (attacker.client->connect(port_, protocol, milliseconds(200))) {
                    ++tally.events[std::string("attacker_") + NAMES[attacker.kind]];
                    if (attacker.kind >= first_raw_bomb) {
                        attacker.client->send_ticket(Bytes{0x21, 0x42, 0x63, 0x84});
                        attacker.bombing_since = now;
                        attacker.sent = 0;
                    }
                } else if (attacker.kind == Kind::refused) {
                    ++tally.events["attacker_refused"];
                }
                attacker.next_at = now;
                continue;
            }
            if (now >= attacker.next_at) {
                test::TestClient& client = *attacker.client;
                switch (attacker.kind) {
                    case Kind::bomber:
                        for (int i = 0; i < 16; ++i) client.send_datagram(bomb_);
                        attacker.next_at = now + milliseconds(250);
                        break;
                    case Kind::idler:
                        attacker.next_at = now + std::chrono::seconds(3600);
                        break;
                    case Kind::malformed:
                        for (int i = 0; i < 50; ++i)
                            client.send_body(Bytes{11}, {.reliable = false});
                        attacker.next_at = now + milliseconds(20);
                        break;
                    case Kind::tickets:
                        client.send_ticket(Bytes{0x21, 0x42, 0x63});
                        attacker.next_at = now + milliseconds(5);
                        break;
                    case Kind::fragment_bomb:
                    case Kind::fragment_heads:
                    case Kind::gap_sends:
                        bombard(attacker, now, tally);
                        break;
                    case Kind::refused:
                    case Kind::kinds:
                        break;
                }
            }
            if (!attacker.client) continue;  // given up
            // The idler never services its link; the rest do, briefly.
            if (attacker.kind != Kind::idler) attacker.client->pump(milliseconds(0));
            if (attacker.kind != Kind::tickets)
                attacker.client->take_packets();
            else if (attacker.client->packets().size() > 4096)
                attacker.client->take_packets();
        }
    }
    // Whether a raw bomber's session still goes on: each ends only when the server drops it.
    bool bombing() const {
        return std::any_of(attackers_, attackers_ + count_, [](const Attacker& attacker) {
            return attacker.bombing_since.has_value();
        });
    }
    // Steps only the raw bombers whose session goes on, connecting no other: a bomber that
    // connected late in the faults, on a slow machine, has not sent enough yet to be dropped.
    void finish(SteadyClock::time_point now, Tally& tally) {
        for (std::size_t i = 0; i < count_; ++i) {
            Attacker& attacker = attackers_[i];
            if (!attacker.bombing_since) continue;
            if (!attacker.client) {
                attacker.bombing_since.reset();
                continue;
            }
            if (!attacker.client->connected()) {
                settle_bomber(attacker, tally);
                continue;
            }
            if (now >= attacker.next_at) bombard(attacker, now, tally);
            if (!attacker.client) continue;  // given up
            attacker.client->pump(milliseconds(0));
            attacker.client->take_packets();
        }
    }
    void clear() {
        for (auto& attacker : attackers_) attacker.client.reset();
    }
    // What the server holds of a client's peer, for the report of a bomber never dropped.
    std::function<std::string(const test::TestClient&)> describe;

  private:
    enum Kind {
        bomber,
        idler,
        malformed,
        tickets,
        refused,
        fragment_bomb,  // the kinds from here on are test::RAW_BOMBS in order
        fragment_heads,
        gap_sends,
        kinds
    };
    static constexpr Kind first_raw_bomb = fragment_bomb;
    static_assert(kinds - first_raw_bomb == std::size(test::RAW_BOMBS));
    static constexpr const char* NAMES[kinds] = {"bomber",         "idler",    "malformed",
                                                 "tickets",        "refused",  "fragment_bomb",
                                                 "fragment_heads", "gap_sends"};
    // Datagrams a raw bomber sends at most: far more than its bound of held packets needs.
    static constexpr int RAW_BOMB_DATAGRAMS = 400;
    struct Attacker {
        Kind kind = bomber;
        std::unique_ptr<test::TestClient> client;
        SteadyClock::time_point next_at{};
        // A raw bomber's session, from its connect; its datagrams so far, and when the last went.
        std::optional<SteadyClock::time_point> bombing_since;
        int sent = 0;
        SteadyClock::time_point last_sent{};
    };

    // One datagram every 10 ms, under the server's command rate: only the bound of the packets
    // ENet holds for a peer can stop it, and must, well before RAW_BOMB_DATAGRAMS.
    void bombard(Attacker& attacker, SteadyClock::time_point now, Tally& tally) {
        test::TestClient& client = *attacker.client;
        attacker.next_at = now + milliseconds(10);
        if (attacker.sent < RAW_BOMB_DATAGRAMS) {
            client.send_raw(test::RAW_BOMBS[attacker.kind - first_raw_bomb].datagram(
                *client.enet_peer(), attacker.sent++));
            attacker.last_sent = now;
        } else if (now - attacker.last_sent > std::chrono::seconds(10)) {
            tally.problems.push_back(std::string(NAMES[attacker.kind]) + " was never dropped" +
                                     (describe ? describe(client) : std::string()));
            attacker.bombing_since.reset();
            attacker.client.reset();
        }
    }
    // A raw bomber's session ends by the server's refusal of what it sent, and by nothing else.
    void settle_bomber(Attacker& attacker, Tally& tally) {
        attacker.bombing_since.reset();
        const auto reason = attacker.client->disconnect_reason();
        if (reason == retail::ERROR_DATA) {
            ++tally.events[std::string(NAMES[attacker.kind]) + "_dropped"];
        } else {
            tally.problems.push_back(std::string(NAMES[attacker.kind]) + " ended with reason " +
                                     (reason ? std::to_string(*reason) : "none") + " after " +
                                     std::to_string(attacker.sent) + " datagrams");
        }
    }

    std::uint16_t port_;
    std::size_t count_;
    std::size_t first_ = 0;
    Bytes bomb_;
    Attacker attackers_[kinds];
};

// Spoofed CONNECT datagrams, a round every quarter second in turn: six from the players' address
// (127.0.0.1), sixty from one other loopback address, one from each of 64 others. ENet answers
// each with a half-open peer whose handshake never completes. A frame-paced joiner connects just
// before each round (see Joiners), so the round lands inside its handshake, after the server's
// reply left and before the acknowledgement the joiner sends at its next frame.
class SpoofedConnects {
  public:
    explicit SpoofedConnects(std::uint16_t port) : port_(port) {}

    bool due(SteadyClock::time_point now) const { return now >= next_at_; }
    void step(SteadyClock::time_point now, Tally& tally) {
        if (now < next_at_) return;
        next_at_ = now + milliseconds(250);
        static constexpr struct {
            int connects;
            bool players_address;
            bool one_address;
        } ROUNDS[] = {{6, true, true}, {60, false, true}, {64, false, false}};
        const auto& round = ROUNDS[rounds_ % std::size(ROUNDS)];
        for (int i = 0; i < round.connects; ++i) {
            const int source = round.one_address ? rounds_ : rounds_ * 64 + i;
            const std::string address = round.players_address
                                            ? "127.0.0.1"
                                            : "127.4." + std::to_string(source / 254 % 256) + "." +
                                                  std::to_string(source % 254 + 1);
            if (test::send_from(address, port_, test::raw_connect(random_(), 168)))
                ++tally.events["spoofed_connect"];
        }
        ++rounds_;
    }

  private:
    std::uint16_t port_;
    std::mt19937 random_{86};
    int rounds_ = 0;
    SteadyClock::time_point next_at_{};
};

// Joiners beside the players that leave once they play: a LAN wave of 24 connecting at once from
// the players' address, and the frame-paced joiners of the spoofed CONNECT rounds. Every one must
// join: none of them does anything a real client would not.
class Joiners {
  public:
    explicit Joiners(std::uint16_t port) : port_(port) {}

    void start(const std::string& name, std::uint64_t seed, milliseconds frame = {}) {
        auto& joiner = joiners_.emplace_back();
        joiner.client = std::make_unique<GameClient>(name, seed);
        joiner.client->begin(port_, frame);
    }
    void step(SteadyClock::time_point now) {
        for (Joiner& joiner : joiners_) {
            if (joiner.settled) continue;
            joiner.client->step(now);
            if (joiner.client->playing()) {
                joiner.joined = true;
                joiner.client->leave();
            }
            if (joiner.client->phase() == GameClient::Phase::gone) joiner.settled = true;
        }
    }
    bool settled() const {
        return std::all_of(joiners_.begin(), joiners_.end(),
                           [](const Joiner& joiner) { return joiner.settled; });
    }
    // The joiners that did not join, with their end.
    std::vector<std::string> lost() const {
        std::vector<std::string> out;
        for (const Joiner& joiner : joiners_) {
            if (joiner.joined) continue;
            const auto reason = joiner.client->disconnect_reason();
            out.push_back(joiner.client->name() + (joiner.settled ? " ended, reason " : " hangs") +
                          (reason ? std::to_string(*reason) : std::string(" none")));
        }
        return out;
    }
    std::size_t started() const { return joiners_.size(); }

  private:
    struct Joiner {
        std::unique_ptr<GameClient> client;
        bool joined = false;
        bool settled = false;
    };
    std::uint16_t port_;
    std::deque<Joiner> joiners_;
};

class SoakTest : public ::testing::Test {
  protected:
    void SetUp() override {
        LoggingSettings settings;
        settings.log_console = false;
        settings.log_level = "INFO";
        settings.log_file = "soak.log";
        records_ = std::make_shared<SevereRecords>();
        logging_.emplace(configure_logging(settings, dir_.path() / "logs", {records_}));

        config_.default_map = "no-such-map";  // the generated flat map
        config_.max_players = 128;  // room for the LAN wave and the peers still timing out
        config_.max_connections = 128;
        config_.max_connections_per_address = 128;  // every client is on loopback
        config_.max_joining_per_address = 128;
        config_.ticket_timeout_seconds = 3.0;
        config_.match_length_minutes = 60;
        config_.log_console = false;
        initial_ = std::make_unique<world::WorldManager>(config_);
        initial_->load_map("no-such-map");
        live_ = std::make_unique<test::LiveServer>(config_);
        live_->start();
        port_ = static_cast<std::uint16_t>(live_->port());
        for (int id = 0; id < 256; ++id)
            if (find_handler(id) == nullptr) unhandled_ids_.push_back(id);
    }

    void TearDown() override {
        rogues_.clear();
        for (auto& slot : slots_) slot.client.reset();
        observer_.reset();
        if (live_) live_->stop();
        live_.reset();
        if (logging_) logging_->stop();
    }

    // --- the schedule -------------------------------------------------------------------

    static test::PlayRates player_rates() {
        test::PlayRates rates;
        rates.build_seconds = 3.0;
        // Straight up: a shot never reaches terrain, so every terrain change is a build.
        rates.aim_pitch = -8.0;
        return rates;
    }

    void start_slot(Slot& slot, std::uint64_t seed) {
        const std::string name =
            "s" + std::to_string(slot.index) + "g" + std::to_string(slot.generation++);
        slot.client = std::make_unique<GameClient>(name, seed, player_rates());
        slot.expected_reason.reset();
        slot.may_end_over_rate = false;
        slot.return_at.reset();
        slot.settled = false;
        if (!slot.client->start(port_)) {
            ++tally_.refused_returns;
            slot.settled = true;
            slot.return_at = SteadyClock::now() + secs(1.0);
        }
    }

    // The playing slot the schedule picks, or null when none plays. A player whose flood may
    // still end its session is left out: on a slow server that drop lands seconds later, where
    // it would read as the fault of the next event aimed at it.
    Slot* pick_playing(std::mt19937_64& rng) {
        std::vector<Slot*> playing;
        for (auto& slot : slots_)
            if (slot.client && slot.client->playing() && !slot.expected_reason && !slot.watch &&
                !slot.may_end_over_rate)
                playing.push_back(&slot);
        if (playing.empty()) return nullptr;
        return playing[std::uniform_int_distribution<std::size_t>(0, playing.size() - 1)(rng)];
    }

    // Notes a player that left without us asking, and schedules every slot's return.
    void settle_departures(SteadyClock::time_point now, std::mt19937_64& rng, bool returning) {
        for (auto& slot : slots_) {
            if (!slot.client || slot.client->phase() != GameClient::Phase::gone || slot.settled)
                continue;
            slot.settled = true;
            const auto reason = slot.client->disconnect_reason();
            if (slot.expected_reason && reason != slot.expected_reason) {
                tally_.problems.push_back(slot.client->name() + " ended with reason " +
                                          (reason ? std::to_string(*reason) : "none") +
                                          ", expected " + std::to_string(*slot.expected_reason));
            } else if (!slot.expected_reason && reason &&
                       !(slot.may_end_over_rate && *reason == retail::ERROR_DATA)) {
                tally_.problems.push_back(slot.client->name() + " was disconnected with reason " +
                                          std::to_string(*reason));
            }
            slot.expected_reason.reset();
            slot.may_end_over_rate = false;
            if (returning)
                slot.return_at = now + secs(std::uniform_real_distribution<double>(0.5, 2.5)(rng));
        }
    }

    void run_event(std::mt19937_64& rng, SteadyClock::time_point now) {
        // Weights of: drop, leave, truncated, garbage, bad lzf, oversized lzf, big lzf, rogue,
        // flood, violation, ghost attempts, datagrams of another session. Without the peer
        // attacks the last two are never drawn and the schedule is the same as with them.
        const double peer = peer_attacks_ ? 2 : 0;
        const std::array<double, 12> weights{3, 1, 3, 2, 1, 1, 1, 2, 8, 1, peer, peer};
        std::discrete_distribution<int> pick(weights.begin(), weights.end());
        const int kind = pick(rng);
        if (kind == 7) {
            start_rogue(rng, now);
            return;
        }
        if (kind == 10) {
            // Four players at once send ENet's disconnect in a datagram without a sent time.
            for (int i = 0; i < 4; ++i) {
                Slot* slot = pick_playing(rng);
                if (slot == nullptr) break;
                ++tally_.events["ghost_attempt"];
                test::TestClient& transport = *slot->client->transport();
                transport.send_raw(test::raw_peer_disconnect(*transport.enet_peer(), false));
                watch(*slot, "ghost_attempt", now, secs(8.0));
            }
            return;
        }
        Slot* slot = pick_playing(rng);
        if (slot == nullptr) return;
        GameClient& client = *slot->client;
        test::TestClient& transport = *client.transport();
        switch (kind) {
            case 0:
                ++tally_.events["drop"];
                client.drop();
                break;
            case 1:
                ++tally_.events["leave"];
                client.leave();
                break;
            case 2:
                ++tally_.events["truncated"];
                transport.send_body(truncated_body(client, rng));
                break;
            case 3: {
                ++tally_.events["garbage"];
                transport.send_body(garbage_body(rng));
                // A datagram too short to carry a body, and one behind an unknown framing byte.
                transport.send_datagram(Bytes{48});
                // Masked like any body, so the server reads the unhandled id it carries.
                Bytes odd = garbage_body(rng);
                const Bytes& key = transport.session_key();
                for (std::size_t i = 0; i < odd.size() && !key.empty(); ++i)
                    odd[i] ^= key[i % key.size()];
                odd.insert(odd.begin(), static_cast<std::uint8_t>(
                                            std::uniform_int_distribution<int>(50, 255)(rng)));
                transport.send_datagram(odd);
                break;
            }
            case 4: {
                ++tally_.events["bad_lzf"];
                // A back-reference before any output, or a literal run cut short.
                const bool early = std::bernoulli_distribution(0.5)(rng);
                transport.send_datagram(early ? Bytes{49, 0x20, 0x00} : Bytes{49, 0x05, 'a'});
                slot->expected_reason = retail::ERROR_DATA;
                break;
            }
            case 5: {
                ++tally_.events["oversized_lzf"];
                // One literal, then back-references of 264 bytes until past the decoder's limit.
                Bytes stream{49, 0x00, 'x'};
                for (int i = 0; i < 3800; ++i) stream.insert(stream.end(), {0xE0, 0xFF, 0x00});
                transport.send_datagram(stream);
                slot->expected_reason = retail::ERROR_DATA;
                break;
            }
            case 6: {
                ++tally_.events["big_lzf"];
                Bytes body(300000, 0x5A);
                body[0] = static_cast<std::uint8_t>(unhandled_id(rng));
                test::SendOptions options;
                options.compress = true;
                transport.send_body(body, options);
                break;
            }
            case 8: {
                const std::string kind =
                    flood(client, transport, std::uniform_int_distribution<int>(0, 11)(rng));
                if (kind.starts_with("flood_short")) slot->may_end_over_rate = true;
                ++tally_.events[kind];
                break;
            }
            case 11: {
                // A spoofer of the player's address, port and peer id, in another session.
                const bool flat_out = std::bernoulli_distribution(0.5)(rng);
                const std::string what = flat_out ? "wrong_session_flat_out" : "wrong_session";
                ++tally_.events[what];
                watch(*slot, what, now, secs(5.0));
                slot->watch->spoofing = true;
                slot->watch->flat_out = flat_out;
                break;
            }
            case 9: {
                ++tally_.events["violation"];
                // The stock client never removes a block so: a protocol violation and a kick.
                packets::BlockLiberate removal;
                removal.loop_count = client.label();
                removal.player_id = client.player_id();
                removal.x = 100;
                removal.y = 100;
                removal.z = world::FLAT_MAP_GROUND_Z;
                transport.send_packet(removal);
                slot->expected_reason = retail::ERROR_KICK_HACKING;
                break;
            }
            default:
                break;
        }
    }

    void watch(Slot& slot, const std::string& what, SteadyClock::time_point now,
               SteadyClock::duration length) {
        slot.watch = Slot::Watch{.what = what, .until = now + length, .last_answer = now};
        slot.client->on_packet = [&slot](const test::ServerPacket& packet) {
            if (slot.watch && packet.id() == packets::ClockSync::id)
                slot.watch->last_answer = SteadyClock::now();
        };
    }

    // Sends the spoofed datagrams due, and checks that every watched player still plays and
    // hears its clock syncs answered.
    void step_watches(SteadyClock::time_point now) {
        for (auto& slot : slots_) {
            if (!slot.watch) continue;
            Slot::Watch& watch = *slot.watch;
            // Silence while nobody was served is the machine's, not the victim's: a sanitized
            // soak on two busy cores once had a 7.2 s turn, and every victim waited it out.
            const auto silence = now - std::max(watch.last_answer, served_again_at_);
            longest_sync_silence_ = std::max(longest_sync_silence_, silence);
            std::string fault;
            if (!slot.client || !slot.client->playing()) {
                const auto reason = slot.client ? slot.client->disconnect_reason() : std::nullopt;
                fault = reason ? "left with reason " + std::to_string(*reason) : "left";
            } else if (silence > CLOCK_SYNC_SILENCE) {
                fault = "heard no clock sync answered for " +
                        std::to_string(std::chrono::duration_cast<milliseconds>(silence).count()) +
                        " ms";
            }
            if (!fault.empty()) {
                tally_.problems.push_back((slot.client ? slot.client->name() : "a player") +
                                          " under " + watch.what + ": " + fault);
                slot.watch.reset();
                continue;
            }
            if (watch.spoofing && now >= watch.next_spoof) {
                test::TestClient& transport = *slot.client->transport();
                const test::RawBytes spoof = test::raw_wrong_session(*transport.enet_peer());
                for (int i = 0; i < (watch.flat_out ? 4 : 1); ++i) transport.send_raw(spoof);
                watch.next_spoof = now + (watch.flat_out ? milliseconds(0) : milliseconds(200));
            }
            if (now >= watch.until) {
                ++tally_.events[watch.what + "_held"];
                slot.watch.reset();
            }
        }
    }

    int unhandled_id(std::mt19937_64& rng) const {
        return unhandled_ids_[std::uniform_int_distribution<std::size_t>(
            0, unhandled_ids_.size() - 1)(rng)];
    }

    Bytes garbage_body(std::mt19937_64& rng) const {
        std::uniform_int_distribution<int> byte(0, 255);
        Bytes body(std::uniform_int_distribution<std::size_t>(1, 64)(rng));
        for (auto& b : body) b = static_cast<std::uint8_t>(byte(rng));
        body[0] = static_cast<std::uint8_t>(unhandled_id(rng));
        return body;
    }

    // One of the packets a playing client sends, cut short.
    static Bytes truncated_body(const GameClient& client, std::mt19937_64& rng) {
        Bytes whole;
        switch (std::uniform_int_distribution<int>(0, 5)(rng)) {
            case 0: {
                packets::ClientData frame;
                frame.loop_count = client.label();
                frame.player_id = client.player_id();
                whole = frame.generate();
                break;
            }
            case 1: {
                packets::BlockLine line;
                line.loop_count = client.label();
                line.player_id = client.player_id();
                whole = line.generate();
                break;
            }
            case 2: {
                packets::ShootPacket shot;
                shot.loop_count = client.label();
                shot.shooter_id = client.player_id();
                shot.ori_z = -1.0f;
                whole = shot.generate();
                break;
            }
            case 3: {
                packets::ChatMessage line;
                line.player_id = client.player_id();
                line.value = "cut short";
                whole = line.generate();
                break;
            }
            case 4: {
                packets::WeaponReload reload;
                reload.player_id = client.player_id();
                whole = reload.generate();
                break;
            }
            default:
                whole = packets::ClockSync{}.generate();
                break;
        }
        whole.resize(std::uniform_int_distribution<std::size_t>(1, whole.size() - 1)(rng));
        return whole;
    }

    // A burst far above one bucket: input frames, position reports, clock syncs, chat lines,
    // kick requests, vote casts, loadout requests, out-of-reach builds, lines and paints,
    // over-long commands; each stays below the share of the packet queue one connection may
    // hold, so the bucket rather than the queue refuses it. Or short packets far past a peer's
    // packet burst, which the intercept refuses.
    static std::string flood(const GameClient& client, test::TestClient& transport, int kind) {
        constexpr int BURST = 200;
        test::SendOptions unreliable;
        unreliable.reliable = false;
        switch (kind) {
            case 0:
                for (int i = 0; i < BURST; ++i) {
                    packets::ClientData frame;
                    frame.loop_count = client.label() + i % 4;
                    frame.player_id = client.player_id();
                    frame.tool_id = retail::RIFLE_TOOL;
                    frame.o_z = -1.0f;
                    transport.send_packet(frame, unreliable);
                }
                return "flood_client_data";
            case 1:
                for (int i = 0; i < BURST; ++i) {
                    packets::PositionData report;
                    if (const auto at = client.position()) {
                        report.x = (*at)[0];
                        report.y = (*at)[1];
                        report.z = (*at)[2];
                    }
                    transport.send_packet(report, unreliable);
                }
                return "flood_position_data";
            case 2:
                for (int i = 0; i < 40; ++i) transport.send_packet(packets::ClockSync{});
                return "flood_clock_sync";
            case 3:
                for (int i = 0; i < 12; ++i) {
                    packets::ChatMessage line;
                    line.player_id = client.player_id();
                    line.value = "flood " + std::to_string(i);
                    transport.send_packet(line);
                }
                return "flood_chat";
            case 4:
                for (int i = 0; i < 40; ++i) {
                    packets::InitiateKickMessage kick;
                    kick.player_id = client.player_id();
                    kick.target_id = client.player_id();
                    transport.send_packet(kick);
                }
                return "flood_kick";
            case 5:
                for (int i = 0; i < 40; ++i) {
                    packets::GenericVoteMessage cast;
                    cast.player_id = client.player_id();
                    cast.message_type = 1;  // a cast, with no ballot open
                    cast.candidates.push_back({"('nowhere', ())", 0});
                    transport.send_packet(cast);
                }
                return "flood_vote";
            case 6:
                for (int i = 0; i < 40; ++i) {
                    packets::SetClassLoadout loadout;
                    loadout.player_id = client.player_id();
                    loadout.class_id = 250;  // no class: the current one stays
                    transport.send_packet(loadout);
                }
                return "flood_loadout";
            case 7:
            case 8:
            case 9:
                // Out of every builder's reach: nothing is built, painted or repaired.
                for (int i = 0; i < 60; ++i) {
                    if (kind == 7) {
                        packets::BlockBuild build;
                        build.player_id = client.player_id();
                        build.x = build.y = 2 + i % 4;
                        build.z = 100;
                        transport.send_packet(build);
                    } else if (kind == 8) {
                        packets::BlockLine line;
                        line.player_id = client.player_id();
                        line.x1 = line.x2 = line.y1 = 2;
                        line.y2 = 2 + i % 4;
                        line.z1 = line.z2 = 100;
                        transport.send_packet(line);
                    } else {
                        packets::PaintBlockPacket paint;
                        paint.x = paint.y = 2 + i % 4;
                        paint.z = 100;
                        paint.color = {i, i, i};
                        transport.send_packet(paint);
                    }
                }
                return kind == 7   ? "flood_block_build"
                       : kind == 8 ? "flood_block_line"
                                   : "flood_paint";
            case 11: {
                // Short packets of an id without a handler, many to a datagram and three times
                // a peer's packet burst: the intercept refuses what the burst does not cover.
                test::SendOptions batched;
                batched.reliable = client.label() % 2 == 0;
                batched.unsequenced = !batched.reliable;
                batched.flush = false;
                const Bytes body = {200, 1, 2, 3};
                for (int i = 0; i < 3000; ++i) transport.send_body(body, batched);
                transport.flush();
                return batched.reliable ? "flood_short_reliable" : "flood_short_unsequenced";
            }
            default:
                for (int i = 0; i < 8; ++i) {
                    packets::ChatMessage line;
                    line.player_id = client.player_id();
                    line.value = "/score " + std::string(20000, 'x');
                    transport.send_packet(line);
                }
                return "flood_command";
        }
    }

    // A connection that sends in-game packets before its ticket and before its admission, then
    // goes without a goodbye: at once, during the map stream or during its admission.
    void start_rogue(std::mt19937_64& rng, SteadyClock::time_point now) {
        ++tally_.events["rogue"];
        Rogue rogue;
        rogue.client = std::make_unique<test::TestClient>();
        if (!rogue.client->connect(port_)) return;
        test::TestClient& c = *rogue.client;
        const auto in_game_packets = [&] {
            packets::ClientData frame;
            frame.tool_id = retail::RIFLE_TOOL;
            c.send_packet(frame);
            packets::BlockLine line;
            line.x1 = line.x2 = 200;
            line.y1 = 200;
            line.y2 = 202;
            line.z1 = line.z2 = world::FLAT_MAP_GROUND_Z - 1;
            c.send_packet(line);
            packets::ShootPacket shot;
            shot.ori_z = -1.0f;
            c.send_packet(shot);
            packets::BlockLiberate removal;
            removal.x = removal.y = 150;
            removal.z = world::FLAT_MAP_GROUND_Z;
            c.send_packet(removal);
            packets::ChatMessage chat;
            chat.value = "too early";
            c.send_packet(chat);
            packets::NewPlayerConnection early;
            early.name = "early";
            c.send_packet(early);
        };
        in_game_packets();
        // Pre-join packets the pre-join dispatcher decodes, cut short.
        c.send_body(Bytes{packets::SetColor::id, 0x01});
        c.send_body(Bytes{packets::ClockSync::id, 0x02, 0x03});
        if (std::bernoulli_distribution(0.25)(rng)) {
            // A ticket whose length runs past the body: the join goes on without a key.
            c.send_body(Bytes{packets::SteamSessionTicket::id, 0xFF, 0xFF, 0x00, 0x00, 0x01});
        } else {
            c.send_ticket(Bytes{0x31, 0x41, 0x59, 0x26});
        }
        in_game_packets();
        const double stay = std::uniform_real_distribution<double>(0.0, 1.5)(rng);
        rogue.drop_at = now + secs(stay);
        rogue.validate = std::bernoulli_distribution(0.7)(rng);
        rogue.admit = rogue.validate && std::bernoulli_distribution(0.5)(rng);
        rogue.name = "r" + std::to_string(rogue_names_++);
        rogues_.push_back(std::move(rogue));
    }

    void step_rogues(SteadyClock::time_point now) {
        for (auto& rogue : rogues_) {
            if (!rogue.client) continue;
            if (now >= rogue.drop_at || !rogue.client->connected()) {
                rogue.client.reset();
                continue;
            }
            for (int i = 0; i < 64; ++i) {
                const std::size_t before = rogue.client->packets().size();
                rogue.client->pump(milliseconds(0));
                if (rogue.client->packets().size() == before) break;
            }
            for (const auto& packet : rogue.client->take_packets()) {
                if (!rogue.client->connected()) break;
                if (packet.id() == packets::InitialInfo::id && rogue.validate && !rogue.validated) {
                    rogue.client->send_packet(packets::MapDataValidation{});
                    rogue.validated = true;
                }
                if (packet.id() == packets::SkyboxData::id && rogue.admit && !rogue.asked) {
                    packets::NewPlayerConnection request;
                    request.name = rogue.name;
                    rogue.client->send_packet(request);
                    rogue.asked = true;
                }
            }
        }
        std::erase_if(rogues_, [](const Rogue& rogue) { return !rogue.client; });
    }

    // --- server probes --------------------------------------------------------------------

    // Players, connections and reserved ids the server still holds.
    std::string occupancy() {
        return live_->call([&] {
            const KelvarnServer& server = live_->server();
            std::size_t team_members = 0;
            for (const auto& [id, team] : server.teams) team_members += team.player_count();
            std::ostringstream text;
            text << "players=" << server.players.size()
                 << " connections=" << server.connections.size()
                 << " reserved=" << server.reserved_player_ids.size()
                 << " team_members=" << team_members
                 << " pending_packets=" << server._pending_ingame_packets.size()
                 << " next_id=" << server.get_next_player_id();
            // ENet's peers too: a ghost, a half-open peer or a peer in any other state holds a
            // slot of the host.
            std::size_t peers = 0;
            for (std::size_t i = 0; i < server.host->peerCount; ++i)
                peers += server.host->peers[i].state != ENET_PEER_STATE_DISCONNECTED;
            text << " enet_peers=" << peers;
            return text.str();
        });
    }
    bool empty_server() {
        return occupancy() ==
               "players=0 connections=0 reserved=0 team_members=0 pending_packets=0 next_id=0 "
               "enet_peers=0";
    }
    bool wait_empty(std::chrono::seconds bound) {
        const auto deadline = SteadyClock::now() + bound;
        while (SteadyClock::now() < deadline) {
            if (empty_server()) return true;
            std::this_thread::sleep_for(milliseconds(100));
        }
        return empty_server();
    }
    std::uint64_t check_count(const std::string& kind) {
        return live_->call([&]() -> std::uint64_t {
            const auto& counts = live_->server().metrics->client_check_failures;
            const auto found = counts.find(kind);
            return found == counts.end() ? 0 : found->second;
        });
    }

    // Steps `clients` until `done` holds or `bound` passes.
    bool step_until(const std::vector<GameClient*>& clients, const std::function<bool()>& done,
                    std::chrono::seconds bound) {
        const auto deadline = SteadyClock::now() + bound;
        while (!done()) {
            if (SteadyClock::now() >= deadline) return done();
            for (GameClient* client : clients) client->step(SteadyClock::now());
            std::this_thread::sleep_for(STEP_PERIOD);
        }
        return true;
    }

    test::TempDir dir_;
    std::shared_ptr<SevereRecords> records_;
    std::optional<LoggingRuntime> logging_;
    ServerConfig config_;
    std::unique_ptr<world::WorldManager> initial_;
    std::unique_ptr<test::LiveServer> live_;
    std::uint16_t port_ = 0;
    std::vector<int> unhandled_ids_;
    std::unique_ptr<GameClient> observer_;
    std::vector<Slot> slots_;
    std::vector<Rogue> rogues_;
    int rogue_names_ = 0;
    Tally tally_;
    bool peer_attacks_ = env_int("KELVARN_SOAK_PEER_ATTACKS", 1, 0, 1) == 1;
    SteadyClock::duration longest_sync_silence_{};
    // When the observer last heard a WorldUpdate after a SERVER_STALL without one.
    SteadyClock::time_point served_again_at_{};
};

// Error records the faults provoke on purpose: a handler's decode failure (logged at most once
// per 10 s per id), a pre-join body that does not decode, and a ticket that does not decode.
bool provoked_error(const std::string& line) {
    return line.find("Error handling packet") != std::string::npos ||
           line.find("Error in net_update") != std::string::npos ||
           line.find("Error parsing SteamSessionTicket") != std::string::npos;
}

TEST_F(SoakTest, ThirtyTwoClientsUnderFaultsLoseNothing) {
    const int seconds = env_int("KELVARN_SOAK_SECONDS", 20, 5, 3600);
    const auto seed = static_cast<std::uint64_t>(env_int("KELVARN_SOAK_SEED", 15, 0, 1 << 30));
    std::mt19937_64 rng(seed);

    // The observer joins first and stays: it hears every terrain change anyone makes.
    TerrainCopy terrain(*initial_);
    bool marker_seen = false;
    test::PlayRates watching;
    watching.build_seconds = 0;
    watching.chat_seconds = 0;
    watching.fire_window_seconds = 0;
    observer_ = std::make_unique<GameClient>("watcher", rng(), watching);
    // While the faults run, the observer's waits between WorldUpdates as it services its link
    // once a frame.
    bool measuring = false;
    std::optional<SteadyClock::time_point> last_update;
    std::vector<double> update_gaps_ms;
    observer_->on_packet = [&](const test::ServerPacket& packet) {
        if (packet.id() == packets::MapEnded::id) marker_seen = true;
        if (measuring && packet.id() == packets::WorldUpdate::id) {
            const auto now = SteadyClock::now();
            if (last_update) {
                update_gaps_ms.push_back(
                    std::chrono::duration<double, std::milli>(now - *last_update).count());
                if (now - *last_update >= SERVER_STALL) served_again_at_ = now;
            }
            last_update = now;
        }
        terrain.apply(packet);
    };
    ASSERT_TRUE(observer_->start(port_));
    ASSERT_TRUE(step_until(
        {observer_.get()}, [&] { return observer_->playing(); }, std::chrono::seconds(60)))
        << "the observer never joined";
    // A few frames, so the first ClientData reveals the world to it before anyone builds.
    step_until(
        {observer_.get()}, [] { return false; }, std::chrono::seconds(1));

    slots_.resize(PLAYERS);
    for (int i = 0; i < PLAYERS; ++i) slots_[static_cast<std::size_t>(i)].index = i;
    Attackers attackers(port_, peer_attacks_);
    attackers.describe = [&](const test::TestClient& client) {
        const _ENetPeer& mine = *client.enet_peer();
        return live_->call([&]() -> std::string {
            const ENetHost& host = *live_->server().host;
            if (mine.outgoingPeerID >= host.peerCount) return " (no server peer in its slot)";
            const ENetPeer& peer = host.peers[mine.outgoingPeerID];
            std::ostringstream out;
            out << " (the server's peer in its slot: "
                << (peer.connectID == mine.connectID ? "its own" : "another connection's")
                << ", state " << peer.state << ", "
                << held_packets(peer, MAX_HELD_PACKETS + 1).packets << " packets held)";
            return out.str();
        });
    };
    SpoofedConnects spoofed(port_);
    Joiners joiners(port_);
    constexpr int LAN_WAVE = 24;
    constexpr int PACED_JOINERS = 12;
    bool lan_wave_started = false;
    int paced_started = 0;
    // Spoofed server-browser requests from rotating sources while the faults run, paced to the
    // server's receive buffer (see QueryFlood::pace_to); a fresh browser asks every quarter
    // second and tries the exchange up to eight times, as one does that hears nothing.
    std::optional<test::QueryFlood> queries;
    if (peer_attacks_) {
        queries.emplace(port_, QUERY_SOURCES, QUERY_RATE);
        queries->pace_to(live_->call([&] { return live_->server().host->socket; }));
    }
    const auto turn_times = [&] {
        return live_->call([&] {
            const auto& series = live_->server().metrics->subsystem_samples_ms;
            const auto found = series.find(SimulationRuntime::TURN_SERIES);
            return found == series.end() ? std::vector<double>{} : found->second.values();
        });
    };
    const auto begin = SteadyClock::now();
    // Joins start 50 ms apart; faults begin once the first joins had time to finish.
    int started = 0;
    const auto faults_from = begin + secs(3.0);
    const auto faults_until = faults_from + secs(seconds);
    auto next_event = faults_from;
    // The process's resident memory (the server's with the clients') from the start of the
    // faults on, sampled every quarter second: its highest so far at each sample of the last
    // MEMORY_WINDOW, the largest rise of that highest within one window, and the whole growth.
    // The highest, because memory given back to the system is taken again by the next churn:
    // under the sanitizers the set rose 61 MiB from such a dip within 10 s, yet never passed its
    // start by more than 12.5 MiB.
    std::deque<std::pair<SteadyClock::time_point, std::size_t>> resident;
    std::size_t resident_rise = 0;
    std::size_t resident_before = 0;
    std::size_t resident_peak = 0;
    auto next_resident = faults_from;
    std::size_t turns_before = 0;
    for (auto now = SteadyClock::now(); now < faults_until; now = SteadyClock::now()) {
        while (started < PLAYERS && now - begin >= milliseconds(50) * started)
            start_slot(slots_[static_cast<std::size_t>(started++)], rng());
        if (now >= faults_from && !measuring) {
            measuring = true;
            turns_before = turn_times().size();
            resident_before = resident_peak = resident_bytes();
            // A sanitized server on two busy cores stood still for up to a second at a time,
            // past all eight of a browser's quarter-second waits: there it waits a second.
            if (queries)
                queries->start(true, 8,
                               test::sanitized_build() ? milliseconds(1000) : milliseconds(250));
        }
        if (measuring && now >= next_resident) {
            resident_peak = std::max(resident_peak, resident_bytes());
            while (!resident.empty() && now - resident.front().first > MEMORY_WINDOW)
                resident.pop_front();
            resident.emplace_back(now, resident_peak);
            resident_rise = std::max(resident_rise, resident_peak - resident.front().second);
            next_resident = now + milliseconds(250);
        }
        observer_->step(now);
        for (auto& slot : slots_)
            if (slot.client) slot.client->step(now);
        step_rogues(now);
        attackers.step(now, tally_);
        if (measuring && !lan_wave_started && now >= faults_from + secs(seconds / 3.0)) {
            lan_wave_started = true;
            for (int i = 0; i < LAN_WAVE; ++i) joiners.start("lan" + std::to_string(i), rng());
        }
        if (measuring && peer_attacks_ && spoofed.due(now) && paced_started < PACED_JOINERS)
            joiners.start("paced" + std::to_string(paced_started++), rng(), milliseconds(16));
        if (measuring && peer_attacks_) spoofed.step(now, tally_);
        joiners.step(now);
        step_watches(now);
        settle_departures(now, rng, true);
        // One return a turn: a connect waits, and the others are not serviced meanwhile.
        for (auto& slot : slots_) {
            if (slot.return_at && now >= *slot.return_at) {
                ++tally_.returns;
                start_slot(slot, rng());
                break;
            }
        }
        if (now >= next_event) {
            run_event(rng, now);
            next_event = now + secs(std::uniform_real_distribution<double>(0.15, 0.45)(rng));
        }
        ASSERT_TRUE(observer_->playing()) << "the observer lost its session";
        std::this_thread::sleep_for(STEP_PERIOD);
    }
    measuring = false;
    const std::vector<double> turns = [&] {
        std::vector<double> all = turn_times();
        all.erase(all.begin(),
                  all.begin() + static_cast<std::ptrdiff_t>(std::min(turns_before, all.size())));
        std::sort(all.begin(), all.end());
        return all;
    }();
    std::sort(update_gaps_ms.begin(), update_gaps_ms.end());
    if (queries) queries->stop();
    for (auto& slot : slots_) slot.watch.reset();

    // Calm: the returns already under way finish, everyone plays a little, then leaves.
    for (auto& slot : slots_) slot.return_at.reset();
    std::vector<GameClient*> everyone{observer_.get()};
    for (auto& slot : slots_)
        if (slot.client) everyone.push_back(slot.client.get());
    step_until(
        everyone, [] { return false; }, std::chrono::seconds(3));
    // The extra joiners all joined (and left), and the raw bombers still bombing were dropped.
    const auto joiners_deadline = SteadyClock::now() + std::chrono::seconds(30);
    while ((!joiners.settled() || attackers.bombing()) && SteadyClock::now() < joiners_deadline) {
        const auto now = SteadyClock::now();
        observer_->step(now);
        for (auto& slot : slots_)
            if (slot.client) slot.client->step(now);
        joiners.step(now);
        attackers.finish(now, tally_);
        std::this_thread::sleep_for(STEP_PERIOD);
    }
    EXPECT_TRUE(lan_wave_started);
    EXPECT_EQ(joiners.started(), static_cast<std::size_t>(LAN_WAVE + paced_started));
    EXPECT_TRUE(joiners.lost().empty())
        << joiners.lost().size() << " of " << joiners.started()
        << " joiners lost: " << ::testing::PrintToString(joiners.lost());
    rogues_.clear();
    attackers.clear();
    const auto calm_now = SteadyClock::now();
    settle_departures(calm_now, rng, false);
    int played_to_the_end = 0;
    for (auto& slot : slots_) {
        // A body that must end the session but did not is a missed refusal.
        if (slot.client && slot.expected_reason &&
            slot.client->phase() != GameClient::Phase::gone) {
            tally_.problems.push_back(slot.client->name() + " was never disconnected (expected " +
                                      std::to_string(*slot.expected_reason) + ")");
        }
        if (slot.client && slot.client->playing()) ++played_to_the_end;
        if (slot.client) slot.client->leave();
    }
    EXPECT_GT(played_to_the_end, PLAYERS / 2) << "most players should be playing at the end";

    // Every queued build is committed or cancelled before the marker goes out behind it.
    ASSERT_TRUE(step_until(
        {observer_.get()},
        [&] {
            return live_->call([&] { return live_->server().world_mutations->pending_count(); }) ==
                   0;
        },
        std::chrono::seconds(30)));
    step_until(
        {observer_.get()}, [] { return false; }, std::chrono::seconds(1));
    const int watcher_id = observer_->player_id();
    live_->call([&] {
        for (const auto& connection : live_->server().connections)
            if (connection->player && connection->player->id == watcher_id)
                connection->send(packets::MapEnded{}.generate());
    });
    ASSERT_TRUE(step_until(
        {observer_.get()}, [&] { return marker_seen; }, std::chrono::seconds(30)));

    // The server's terrain equals the initial map plus what the observer was told, cell by cell.
    EXPECT_EQ(terrain.unmodelled(), 0u) << "terrain packets the copy cannot follow";
    EXPECT_GT(terrain.builds(), 0u) << "nobody built anything";
    struct Difference {
        std::size_t count = 0;
        std::vector<std::string> first;
    };
    const Difference difference = live_->call([&] {
        Difference found;
        const world::WorldManager& world = *live_->server().world_manager;
        const auto note = [&](const Cell& c, const std::string& what) {
            if (found.count++ < 10)
                found.first.push_back(std::to_string(c[0]) + "," + std::to_string(c[1]) + "," +
                                      std::to_string(c[2]) + " " + what);
        };
        // Where the server differs from the initial map, the copy must hold that change.
        for (int x = 0; x < world::MAP_X; ++x) {
            for (int y = 0; y < world::MAP_Y; ++y) {
                for (int z = 0; z < world::MAP_Z; ++z) {
                    const bool solid = world.get_solid(x, y, z);
                    const bool was_solid = initial_->get_solid(x, y, z);
                    if (solid == was_solid &&
                        (!solid || ((world.get_color(x, y, z) ^ initial_->get_color(x, y, z)) &
                                    0xFFFFFFu) == 0))
                        continue;
                    if (!terrain.changes().contains({x, y, z}))
                        note({x, y, z}, solid == was_solid ? "recoloured on the server only"
                                        : solid            ? "built on the server only"
                                                           : "removed on the server only");
                }
            }
        }
        // And every change the copy holds, the server holds too, in the same colour.
        for (const auto& [cell, colour] : terrain.changes()) {
            const bool solid = world.get_solid(cell[0], cell[1], cell[2]);
            if (solid != colour.has_value()) {
                note(cell, solid ? "solid on the server, air in the copy"
                                 : "air on the server, solid in the copy");
            } else if (colour &&
                       (world.get_color(cell[0], cell[1], cell[2]) & 0xFFFFFFu) != *colour) {
                note(cell, "colour differs");
            }
        }
        return found;
    });
    EXPECT_EQ(difference.count, 0u) << ::testing::PrintToString(difference.first);

    // Every slot comes free once the last client left and the dropped peers timed out.
    observer_->leave();
    EXPECT_TRUE(wait_empty(std::chrono::seconds(120))) << occupancy();

    // The faults that land are counted as they should be.
    const auto events = [&](const std::string& kind) {
        const auto found = tally_.events.find(kind);
        return found == tally_.events.end() ? 0 : found->second;
    };
    EXPECT_EQ(check_count("protocol:block_liberate"),
              static_cast<std::uint64_t>(events("violation")));
    // A clock-sync flood (40 against a burst of 16 at 4 a second) is refused whatever the pace.
    // The input buckets refill at 240 a second, so a burst that a slowed server (sanitizers, a
    // loaded machine) drains over more than about half a second may pass whole; those floods
    // only have to leave the server standing.
    if (events("flood_clock_sync") > 0) {
        EXPECT_GT(check_count("rate:clock_sync"), 0u);
    }
    // So are kick requests, vote casts and loadout requests (40 against a burst of 5, 10 and 8).
    for (const auto& [flood, check] :
         {std::pair{"flood_kick", "rate:kick_ballot"}, std::pair{"flood_vote", "rate:vote_cast"},
          std::pair{"flood_loadout", "rate:class_loadout"}}) {
        if (events(flood) > 0) {
            EXPECT_GT(check_count(check), 0u) << flood;
        }
    }
    EXPECT_TRUE(tally_.problems.empty()) << ::testing::PrintToString(tally_.problems);

    // Every return got its connection: no peers ENet holds (half-open ones among them) kept a
    // real client out.
    EXPECT_EQ(tally_.refused_returns, 0);
    // The ENet attacks held: each bomber was dropped again and again (any other end is a
    // problem above), the memory stayed flat, and every fresh browser got its INFO.
    const auto mib = [](std::size_t bytes) { return static_cast<double>(bytes) / 1048576.0; };
    EXPECT_LT(mib(resident_rise),
              test::sanitized_build() ? SANITIZED_MEMORY_RISE_LIMIT_MIB : MEMORY_RISE_LIMIT_MIB);
    if (peer_attacks_) {
        for (const char* dropped : {"fragment_bomb_dropped", "fragment_heads_dropped",
                                    "gap_sends_dropped", "spoofed_connect"})
            EXPECT_GT(events(dropped), 0) << dropped;
        EXPECT_GT(queries->asked(), 0);
        EXPECT_EQ(queries->answered(), queries->asked()) << "fresh browsers answered";
    }

    const auto checks = live_->call([&] { return live_->server().metrics->client_check_failures; });

    // The server still takes a fresh join after all of it.
    GameClient fresh("fresh", rng());
    ASSERT_TRUE(fresh.start(port_));
    EXPECT_TRUE(step_until(
        {&fresh}, [&] { return fresh.playing(); }, std::chrono::seconds(60)))
        << "a fresh client could not join";
    fresh.leave();
    EXPECT_TRUE(wait_empty(std::chrono::seconds(30))) << occupancy();

    // No error but the provoked ones, and malformed LZF bodies were answered.
    live_->stop();
    logging_->stop();
    const auto severe = records_->kept();
    EXPECT_EQ(records_->overflow(), 0u);
    std::vector<std::string> unexpected;
    std::map<std::string, int> severe_kinds;
    std::size_t lzf_rejections = 0;
    std::size_t kicks = 0;
    for (const auto& line : severe) {
        if (line.find("Rejected malformed LZF packet") != std::string::npos) ++lzf_rejections;
        if (line.find("anticheat kick") != std::string::npos) ++kicks;
        const bool error = line.find("[ERROR]") != std::string::npos ||
                           line.find("[CRITICAL]") != std::string::npos;
        if (error && !provoked_error(line) && unexpected.size() < 10)
            unexpected.push_back(line.substr(0, 400));
        // The record's kind: its level and logger and the start of its text, without numbers.
        const auto level = line.find(" [");
        std::string kind = line.substr(level == std::string::npos ? 0 : level + 1, 64);
        kind = kind.substr(0, kind.find('\n'));
        std::replace_if(
            kind.begin(), kind.end(), [](char c) { return c >= '0' && c <= '9'; }, '#');
        ++severe_kinds[kind];
    }
    EXPECT_TRUE(unexpected.empty()) << ::testing::PrintToString(unexpected);
    // Each malformed body ended its session (the slot checks above); one that also overdrew its
    // sender's decode budget is logged as that instead, and the lines are rate-limited.
    const auto malformed = static_cast<std::size_t>(events("bad_lzf") + events("oversized_lzf"));
    EXPECT_LE(lzf_rejections, malformed);
    if (malformed > 0) {
        EXPECT_GT(lzf_rejections, 0u);
    }
    EXPECT_EQ(kicks, static_cast<std::size_t>(events("violation")));

    const auto ms = [](double value) { return std::to_string(static_cast<int>(value + 0.5)); };
    std::ostringstream figures;
    figures << "soak figures" << (peer_attacks_ ? " with" : " without")
            << " the peer attacks: turn p50 " << percentile(turns, 0.5) << " ms, p99 "
            << percentile(turns, 0.99) << " ms, max " << (turns.empty() ? 0.0 : turns.back())
            << " ms over " << turns.size() << " turns; the observer's WorldUpdate gaps p99 "
            << ms(percentile(update_gaps_ms, 0.99)) << " ms, max "
            << ms(update_gaps_ms.empty() ? 0.0 : update_gaps_ms.back())
            << " ms; resident memory's highest rose at most " << mib(resident_rise) << " MiB in "
            << MEMORY_WINDOW.count() << " s, "
            << mib(resident_peak - std::min(resident_peak, resident_before))
            << " MiB over the faults";
    if (peer_attacks_) {
        figures << "; a watched victim's longest wait for a clock sync answer "
                << std::chrono::duration_cast<milliseconds>(longest_sync_silence_).count()
                << " ms; fresh browsers answered " << queries->answered() << " of "
                << queries->asked() << " beside " << queries->sent() << " spoofed queries";
    }
    std::cout << figures.str() << std::endl;

    std::ostringstream summary;
    summary << "soak: " << seconds << " s of faults, seed " << seed << ", returns "
            << tally_.returns << " (refused " << tally_.refused_returns << "), playing at the end "
            << played_to_the_end << ", builds seen " << terrain.builds() << ", cells changed "
            << terrain.changes().size() << ";";
    for (const auto& [kind, count] : tally_.events) summary << " " << kind << "=" << count;
    summary << "; counted:";
    for (const auto& [kind, count] : checks) summary << " " << kind << "=" << count;
    std::cout << summary.str() << std::endl;
    for (const auto& [kind, count] : severe_kinds)
        std::cout << "  " << count << " x " << kind << "\n";
}

}  // namespace
}  // namespace kelvarn
