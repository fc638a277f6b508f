#pragma once

// loadgen's flood options: joined clients that repeat one packet far past what the retail
// client sends (kick ballots, vote casts, loadout requests, over-long commands, builds, lines
// and paints), a sender of server-browser queries from thousands of loopback source
// addresses, or clients that send LZF bombs before their ticket; and the watcher's figures
// beside them: the round trip of its clock syncs and the gaps between the WorldUpdates it
// receives. Single-threaded apart from the query sender's and the bombers' own threads; every
// flood is bounded in rate and ends with the run.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server/moderation/vote_text.h"
#include "server/session/connection.h"
#include "server/session/lzf.h"
#include "shared/packets/action_packets.h"
#include "shared/packets/admission_packets.h"
#include "shared/packets/client_packets.h"
#include "shared/packets/server_packets.h"
#include "shared/packets/state_packets.h"
#include "shared/packets/team_packets.h"
#include "shared/packets/world_update_packets.h"
#include "shared/retail_enums.h"
#include "soak/game_client.h"
#include "support/query_flood.h"
#include "support/raw_datagrams.h"

namespace kelvarn::flood {

using test::GameClient;
using test::SteadyClock;

inline const std::vector<std::string>& kinds() {
    static const std::vector<std::string> names = {
        "kick-self", "kick-open", "kick-cancel", "vote",       "vote-idle", "loadout",  "command",
        "build",     "query",     "id200",       "clock",      "team",      "spectate", "use",
        "prefab",    "held",      "ping",        "held-sends", "bomb"};
    return names;
}

// The watcher's round trips (clock sync sent to answer) and the gaps between the WorldUpdate
// broadcasts it takes in play, in milliseconds.
class Watcher {
  public:
    static constexpr std::chrono::milliseconds PROBE_PERIOD{300};
    static constexpr std::int32_t PROBE_MARK = 0x40000000;
    // Packets closer than this belong to one broadcast (its packets may straddle two of the
    // watcher's 2 ms steps): broadcasts are a tick (16.7 ms) or more apart.
    static constexpr std::chrono::milliseconds SAME_BROADCAST{8};

    explicit Watcher(GameClient& client) : client_(client) {
        client_.on_packet = [this](const test::ServerPacket& packet) { seen(packet); };
        client_.receive_every_step(true);
    }

    /// Starts counting from now: earlier figures are dropped.
    void begin(SteadyClock::time_point now) {
        round_trips_.clear();
        gaps_.clear();
        last_update_.reset();
        reloads_ = client_.reloads();
        next_probe_ = now;
        measuring_ = true;
    }
    void step(SteadyClock::time_point now) {
        if (!measuring_ || !client_.playing() || now < next_probe_) return;
        next_probe_ = now + PROBE_PERIOD;
        packets::ClockSync sync;
        sync.client_time = PROBE_MARK + static_cast<std::int32_t>(sent_.size());
        sent_.push_back(now);
        client_.transport()->send_packet(sync);
    }
    std::vector<double> round_trips() const { return sorted(round_trips_); }
    std::vector<double> gaps() const { return sorted(gaps_); }

  private:
    static std::vector<double> sorted(std::vector<double> values) {
        std::sort(values.begin(), values.end());
        return values;
    }
    static double ms(SteadyClock::duration d) {
        return std::chrono::duration<double, std::milli>(d).count();
    }
    void seen(const test::ServerPacket& packet) {
        if (!measuring_) return;
        const auto now = SteadyClock::now();
        if (packet.id() == packets::WorldUpdate::id) {
            // One broadcast may come as several packets, taken at one step; and a map change's
            // reload is no gap in play.
            if (client_.reloads() != reloads_) last_update_.reset();
            reloads_ = client_.reloads();
            if (last_update_ && now - *last_update_ < SAME_BROADCAST) return;
            if (last_update_) gaps_.push_back(ms(now - *last_update_));
            last_update_ = now;
        } else if (packet.id() == packets::ClockSync::id) {
            const auto sync = test::decode<packets::ClockSync>(packet);
            const std::int64_t index = static_cast<std::int64_t>(sync.client_time) - PROBE_MARK;
            if (index >= 0 && index < static_cast<std::int64_t>(sent_.size()))
                round_trips_.push_back(ms(now - sent_[static_cast<std::size_t>(index)]));
        }
    }

    GameClient& client_;
    bool measuring_ = false;
    SteadyClock::time_point next_probe_{};
    std::vector<SteadyClock::time_point> sent_;
    std::vector<double> round_trips_;
    std::vector<double> gaps_;
    std::optional<SteadyClock::time_point> last_update_;
    int reloads_ = 0;
};

// Whether `kind` is sent by joined clients (the query and bomb floods come from elsewhere).
inline bool in_game(const std::string& kind) {
    return !kind.empty() && kind != "query" && kind != "bomb";
}

// Kinds of small packets sent many to a datagram, as fast as the client's ENet takes them.
inline bool batched(const std::string& kind) {
    return kind == "id200" || kind == "clock" || kind == "team" || kind == "spectate" ||
           kind == "use" || kind == "prefab";
}

// One joined client's flood: `rate` packets a second of `kind` once it plays; `unsequenced`
// sends the short kinds unreliable and unsequenced instead of reliable.
class Flooder {
  public:
    Flooder(GameClient& client, std::string kind, double rate, bool first, bool unsequenced = false)
        : client_(client),
          kind_(std::move(kind)),
          rate_(rate),
          first_(first),
          unsequenced_(unsequenced) {
        // Over-long commands of 60 KB: six a second stay well within the decode budget.
        if (kind_ == "command") rate_ = std::min(rate_, 6.0);
    }

    /// `watcher` is the player kicks aim at; `victim` the target of the flipped kick ballot.
    void step(SteadyClock::time_point now, int watcher, int victim) {
        if (!client_.playing()) return;
        if (kind_ == "held" || kind_ == "ping" || kind_ == "held-sends") {
            ping(now);
            return;
        }
        if (!started_) {
            started_ = true;
            next_ = now;
            // One ballot for the others to run against, or to flip votes in.
            if (first_ && kind_ == "kick-open") kick(watcher, 0);
            if (first_ && kind_ == "vote") kick(victim, 0);
        }
        test::TestClient* transport = client_.transport();
        while (next_ <= now) {
            // As fast as ENet takes them: a backlog the server does not take is not piled up
            // without end, which would cost this process, and so the watcher's figures, its
            // walks of the queue.
            if (batched(kind_) && transport != nullptr &&
                transport->backlog(MAX_BACKLOG) >= MAX_BACKLOG) {
                next_ = now;
                break;
            }
            send_one(watcher);
            ++sent;
            next_ += std::chrono::duration_cast<SteadyClock::duration>(
                std::chrono::duration<double>(1.0 / rate_));
        }
        if (batched(kind_) && transport != nullptr) transport->flush();
    }
    std::uint64_t sent = 0;
    // Packets a batched flooder lets wait in its ENet queue.
    static constexpr std::size_t MAX_BACKLOG = 2048;

    // Reliable sends the "held" flood leaves behind a sequence gap before it pings.
    static constexpr int PARKED = 1000;
    static constexpr int PARKED_NEAR_LIMIT = 1016;

  private:
    // "held": PARKED reliable sends far past the next sequence number, which never comes (the
    // client's own reliable packets stay short of them), paced within the server's command
    // rate; then, as "ping" does from the start, ENet pings alone, one a datagram, at the rate.
    // "held-sends" parks PARKED_NEAR_LIMIT and then sends one empty unsequenced send a datagram.
    void ping(SteadyClock::time_point now) {
        test::TestClient* transport = client_.transport();
        const _ENetPeer* peer = transport != nullptr ? transport->enet_peer() : nullptr;
        if (peer == nullptr) return;
        if (!started_) {
            started_ = true;
            next_ = now;
            gap_ = static_cast<std::uint16_t>(peer->channels[0].outgoingReliableSequenceNumber +
                                              PARK_AHEAD);
        }
        constexpr int PER_DATAGRAM = 8;
        constexpr auto PARK_SPACING = std::chrono::milliseconds(10);
        const bool parks = kind_ != "ping";
        // "held-sends" stays a few packets short of the server's held bound.
        const int parked_goal = kind_ == "held-sends" ? PARKED_NEAR_LIMIT : PARKED;
        if (parks && parked_ < parked_goal) {
            if (now < next_) return;
            test::RawBytes datagram =
                test::raw_header(peer->outgoingPeerID, peer->outgoingSessionID, true);
            for (int k = 0; k < PER_DATAGRAM && parked_ < parked_goal; ++k, ++parked_) {
                const test::RawBytes one =
                    test::raw_reliable(static_cast<std::uint16_t>(gap_ + parked_), 1);
                datagram.insert(datagram.end(), one.begin(), one.end());
            }
            transport->send_raw(datagram);
            next_ = now + PARK_SPACING;
            return;
        }
        while (next_ <= now) {
            if (kind_ == "held-sends") {
                // One send ENet delivers at once, so what it holds stays put.
                transport->send_raw(test::raw_join(
                    {test::raw_header(peer->outgoingPeerID, peer->outgoingSessionID, true,
                                      static_cast<std::uint16_t>(peer->host->serviceTime)),
                     test::raw_empty_unsequenced(static_cast<std::uint16_t>(sent))}));
            } else {
                transport->send_raw(test::raw_ping(*peer));
            }
            ++sent;
            next_ += std::chrono::duration_cast<SteadyClock::duration>(
                std::chrono::duration<double>(1.0 / rate_));
        }
    }
    // Ahead of the client's next reliable sequence number by more than it sends in a run, and
    // within the windows ENet takes.
    static constexpr std::uint16_t PARK_AHEAD = 16000;

    void kick(int target, int reason) {
        packets::InitiateKickMessage packet;
        packet.player_id = client_.player_id();
        packet.target_id = target;
        packet.reason = reason;
        client_.transport()->send_packet(packet);
    }
    void send_one(int watcher) {
        test::TestClient& transport = *client_.transport();
        const std::uint64_t i = sent;
        if (kind_ == "kick-self") {
            kick(client_.player_id(), 0);
        } else if (kind_ == "kick-open") {
            kick(watcher, 1);
        } else if (kind_ == "kick-cancel") {
            kick(watcher, i % 2 == 0 ? 0 : 3);
        } else if (kind_ == "vote" || kind_ == "vote-idle") {
            static const std::string wire[] = {votes::_retail_localised_text("KICK_YES"),
                                               votes::_retail_localised_text("KICK_NO")};
            packets::GenericVoteMessage cast;
            cast.player_id = client_.player_id();
            cast.message_type = 1;
            cast.candidates.push_back({wire[i % 2], 0});
            transport.send_packet(cast);
        } else if (kind_ == "loadout") {
            packets::SetClassLoadout packet;
            packet.player_id = client_.player_id();
            packet.class_id = i % 2 == 0 ? retail::CLASS_SCOUT : retail::CLASS_MINER;
            transport.send_packet(packet);
        } else if (kind_ == "command") {
            packets::ChatMessage line;
            line.player_id = client_.player_id();
            line.value = "/score " + std::string(60000, 'x');
            transport.send_packet(line);
        } else if (batched(kind_)) {
            const test::SendOptions options{
                .reliable = !unsequenced_, .unsequenced = unsequenced_, .flush = false};
            if (kind_ == "id200") {
                // An id with no handler, and a short body.
                const std::uint8_t body[] = {200, 1, 2, 3};
                transport.send_body(body, options);
            } else if (kind_ == "clock") {
                packets::ClockSync sync;
                sync.client_time = static_cast<std::int32_t>(i);
                transport.send_packet(sync, options);
            } else if (kind_ == "team") {
                // Flipping sides: every request is judged, most refused for balance.
                packets::ChangeTeam change;
                change.player_id = client_.player_id();
                change.team = i % 2 == 0 ? 0 : 1;
                transport.send_packet(change, options);
            } else if (kind_ == "spectate") {
                packets::NewPlayerConnection again;
                again.team = 0;
                again.name = "flood";
                transport.send_packet(again, options);
            } else if (kind_ == "use") {
                packets::UseCommand use;
                use.player_id = client_.player_id();
                transport.send_packet(use, options);
            } else {
                packets::BuildPrefabAction prefab;
                prefab.player_id = client_.player_id();
                prefab.loop_count = client_.label();
                prefab.prefab_name = "flood";
                const auto at = client_.position().value_or(std::array<float, 3>{256, 256, 60});
                prefab.position = {at[0] + 3.0f, at[1], at[2]};
                transport.send_packet(prefab, options);
            }
        } else if (kind_ == "build") {
            // Cells beside the flooder, so every request runs the whole validation.
            const auto at = client_.position().value_or(std::array<float, 3>{256, 256, 60});
            const int x = static_cast<int>(at[0]) + 2 + static_cast<int>(i % 3);
            const int y = static_cast<int>(at[1]);
            const int z = static_cast<int>(at[2] + 2.25f);
            if (i % 3 == 0) {
                packets::BlockBuild build;
                build.loop_count = client_.label();
                build.player_id = client_.player_id();
                build.x = x;
                build.y = y;
                build.z = z;
                transport.send_packet(build);
            } else if (i % 3 == 1) {
                packets::BlockLine line;
                line.loop_count = client_.label();
                line.player_id = client_.player_id();
                line.x1 = x;
                line.x2 = x + 8;
                line.y1 = line.y2 = y;
                line.z1 = line.z2 = z;
                transport.send_packet(line);
            } else {
                packets::PaintBlockPacket paint;
                paint.loop_count = client_.label();
                paint.x = x;
                paint.y = y;
                paint.z = z + 1;
                paint.color = {static_cast<int>(i % 256), 40, 80};
                transport.send_packet(paint);
            }
        }
    }

    GameClient& client_;
    std::string kind_;
    double rate_;
    bool first_;
    bool unsequenced_;
    bool started_ = false;
    SteadyClock::time_point next_{};
    std::uint16_t gap_ = 0;
    int parked_ = 0;
};

// "bomb": `clients` clients that never send their ticket and send LZF bombs (about 11 KB that
// decode to just under the framing limit), `rate` a second of all of them, each connecting again
// once the server drops it; on a thread of its own, bounded by the run.
class BombFlood {
  public:
    BombFlood(std::uint16_t port, int clients, double rate)
        : port_(port), clients_(std::max(1, clients)), rate_(rate) {}
    ~BombFlood() { stop(); }
    BombFlood(const BombFlood&) = delete;
    BombFlood& operator=(const BombFlood&) = delete;

    void start() {
        running_ = true;
        thread_ = std::thread([this] { run(); });
    }
    void stop() {
        running_ = false;
        if (thread_.joinable()) thread_.join();
    }
    std::uint64_t sent() const { return sent_; }
    std::uint64_t connections() const { return connections_; }

  private:
    static const test::Bytes& bomb() {
        static const test::Bytes datagram = [] {
            test::Bytes out{PACKET_PREFIX_LZF};
            const test::Bytes stream = test::lzf_pack(test::Bytes(LZF_MAX_OUTPUT_SIZE - 64, 0));
            out.insert(out.end(), stream.begin(), stream.end());
            return out;
        }();
        return datagram;
    }
    void run() {
        std::vector<std::unique_ptr<test::TestClient>> clients(static_cast<std::size_t>(clients_));
        auto next = SteadyClock::now();
        std::size_t turn = 0;
        while (running_) {
            const auto now = SteadyClock::now();
            for (auto& client : clients)
                if (client) client->pump(std::chrono::milliseconds(0));
            while (next <= now && running_) {
                auto& client = clients[turn++ % clients.size()];
                if (!client || !client->connected()) {
                    client = std::make_unique<test::TestClient>();
                    if (!client->connect(port_, 168, std::chrono::milliseconds(500))) continue;
                    ++connections_;
                }
                client->send_datagram(bomb());
                ++sent_;
                next += std::chrono::duration_cast<SteadyClock::duration>(
                    std::chrono::duration<double>(1.0 / rate_));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    std::uint16_t port_;
    int clients_;
    double rate_;
    std::atomic<bool> running_{false};
    std::atomic<std::uint64_t> sent_{0};
    std::atomic<std::uint64_t> connections_{0};
    std::thread thread_;
};

using test::QueryFlood;

}  // namespace kelvarn::flood
