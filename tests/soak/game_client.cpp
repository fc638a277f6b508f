/*
 * Plays one simulated client against a server: it connects, goes through loading and admission,
 * then moves, builds, shoots and chats at the given rates. The caller either blocks in start() or
 * calls begin(), and then drives everything through step(), passing the current time. step() first
 * receives, where handle() advances the phase and records the player id, position and server loop,
 * and then lets play() send one frame from that state. Packets of one frame share the label_ set
 * at its start, and random choices come from one seeded generator.
 */
#include "soak/game_client.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "server/data/weapons.h"
#include "shared/packets/action_packets.h"
#include "shared/packets/admission_packets.h"
#include "shared/packets/client_packets.h"
#include "shared/packets/join_packets.h"
#include "shared/packets/player_packets.h"
#include "shared/packets/server_packets.h"
#include "shared/packets/state_packets.h"
#include "shared/packets/tool_packets.h"
#include "shared/packets/world_update_packets.h"
#include "shared/retail_enums.h"

namespace kelvarn::test {

namespace {

// A standing body's position is this far above the top of the cell it stands on.
constexpr double STANDING_HEIGHT = 2.25;
// Events one step takes from the transport at most, so a flood cannot stall the caller.
constexpr int MAX_EVENTS_PER_STEP = 512;
// A client this many frames behind its schedule skips them rather than sending a burst.
constexpr int MAX_LATE_FRAMES = 6;
// Frames the block tool stays out around one line.
constexpr int BLOCK_TOOL_FRAMES = 30;
// The CRC the client answers InitialInfo with: 0 never matches, so the whole map streams.
constexpr std::int32_t FOREIGN_CRC = 0;
// The server's fixed step rate, which its loop counter follows.
constexpr double SERVER_TICK_HZ = 60.0;

// Negative lengths become zero, so a computed delay can never put a timer in the past.
SteadyClock::duration seconds(double value) {
    return std::chrono::duration_cast<SteadyClock::duration>(
        std::chrono::duration<double>(std::max(0.0, value)));
}

// The first hit-scan gun of a loadout, the rifle when it holds none.
int weapon_of(const std::vector<int>& loadout) {
    for (const int tool : loadout) {
        const weapons::WeaponProfile* profile = weapons::find_weapon_profile(tool);
        // Tools without a profile are skipped. The result is dereferenced through
        // find_weapon_profile() elsewhere without a null check, so the rifle returned as a last
        // resort must have a profile too.
        if (profile != nullptr && weapons::is_hitscan_category(profile->category)) return tool;
    }
    return retail::RIFLE_TOOL;
}

}  // namespace

GameClient::GameClient(std::string name, std::uint64_t seed, PlayRates rates)
    : name_(std::move(name)), rng_(seed), rates_(rates), weapon_(retail::RIFLE_TOOL) {}

GameClient::~GameClient() = default;

// Draws evenly around the mean: 10 with a spread of 0.5 gives 5 to 15. A mean of 0 gives 0, and a
// negative one would put the bounds in the wrong order.
double GameClient::jitter(double mean, double spread) {
    std::uniform_real_distribution<double> pick(mean * (1.0 - spread), mean * (1.0 + spread));
    return pick(rng_);
}

double GameClient::seconds_since_start(SteadyClock::time_point now) const {
    return std::chrono::duration<double>(now - started_).count();
}

// The blocking way in: it waits in connect() and sends the ticket at once, so step() first sees
// the loading phase. On failure the reason is kept and the phase is gone.
bool GameClient::start(std::uint16_t port, std::chrono::milliseconds timeout) {
    client_ = std::make_unique<TestClient>(true, local_address_);
    started_ = SteadyClock::now();
    if (!client_->connect(port, 168, timeout)) {
        disconnect_reason_ = client_->disconnect_reason();
        phase_ = Phase::gone;
        return false;
    }
    send_ticket();
    return true;
}

// Returns without waiting for the connection; step() polls it and sends the ticket once it is up.
// A frame length of zero leaves the transport's pace unset.
void GameClient::begin(std::uint16_t port, std::chrono::milliseconds frame) {
    client_ = std::make_unique<TestClient>(true, local_address_);
    started_ = SteadyClock::now();
    if (frame.count() > 0) client_->pace(frame);
    client_->start_connect(port);
    phase_ = Phase::connecting;
}

void GameClient::send_ticket() {
    // The range starts at 1, so no ticket byte is zero. It draws int because the standard
    // distribution does not accept 8-bit types.
    std::uniform_int_distribution<int> byte(1, 255);
    std::vector<std::uint8_t> ticket(8);
    for (auto& b : ticket) b = static_cast<std::uint8_t>(byte(rng_));
    client_->send_ticket(ticket);
    // The ticket does not pass through send(), so its size is added by hand: 1 + 5 + 8 = 14 bytes.
    traffic_.bytes_sent += 1 + 5 + ticket.size();
    packets::ClockSync sync;
    sync.client_time = 0;
    send(sync.generate());
    phase_ = Phase::loading;
}

void GameClient::send(std::span<const std::uint8_t> body, bool reliable) {
    // Without a connection the body is dropped silently and not counted, so callers need not check
    // first.
    if (!client_ || !client_->connected()) return;
    SendOptions options;
    options.reliable = reliable;
    client_->send_body(body, options);
    traffic_.bytes_sent += 1 + body.size();
}

// Asks for a disconnect and keeps the client object, whereas drop() destroys the object without
// that call. Either way step() does nothing afterwards.
void GameClient::leave() {
    if (client_) client_->disconnect();
    phase_ = Phase::gone;
}

void GameClient::drop() {
    client_.reset();
    phase_ = Phase::gone;
}

std::int32_t GameClient::estimated_server_loop(SteadyClock::time_point now) const {
    // Until a ClockSync answer has set the anchor, the newest loop seen in a world update has to
    // do. With an anchor of 120 taken half a second ago the estimate is 120 + 0.5 * 60 = 150.
    if (!loop_anchor_) return newest_update_loop_;
    const double elapsed = std::chrono::duration<double>(now - loop_anchor_->first).count();
    return static_cast<std::int32_t>(loop_anchor_->second + elapsed * SERVER_TICK_HZ);
}

void GameClient::step(SteadyClock::time_point now) {
    if (phase_ == Phase::idle || phase_ == Phase::gone || !client_) return;
    // While connecting, each step makes one transport call and returns, so packets are first
    // handled on a later step. The attempt ends when the peer is lost or ten seconds have passed
    // since begin().
    if (phase_ == Phase::connecting) {
        client_->pump(std::chrono::milliseconds(0));
        if (client_->connected()) {
            send_ticket();
        } else if (!client_->enet_peer() || now - started_ > std::chrono::seconds(10)) {
            disconnect_reason_ = client_->disconnect_reason();
            phase_ = Phase::gone;
        }
        return;
    }
    // A playing client services its connection once a frame, as the game does.
    const bool frame_due = phase_ != Phase::playing || now >= next_frame_;
    // With receive_every_step_ set, packets are also taken between frames, but play() below still
    // waits for the frame to be due.
    if (!frame_due && !receive_every_step_) return;
    receive(now);
    // Checked after receiving, because receiving is what notices a closed connection; packets that
    // came before the close have been handled by then.
    if (!client_->connected()) {
        disconnect_reason_ = client_->disconnect_reason();
        phase_ = Phase::gone;
        return;
    }
    if (phase_ == Phase::playing && frame_due) play(now);
}

void GameClient::receive(SteadyClock::time_point now) {
    // One transport call takes one event; stop once a call brings nothing new.
    for (int i = 0; i < MAX_EVENTS_PER_STEP && client_->connected(); ++i) {
        const std::size_t before = client_->packets().size();
        client_->pump(std::chrono::milliseconds(0));
        if (client_->packets().size() == before) break;
    }
    // Handling starts only after the transport is drained, so answers to what handle() sends are
    // not read before a later step.
    for (const ServerPacket& packet : client_->take_packets()) {
        ++traffic_.packets_received;
        traffic_.bytes_received += packet.datagram.size();
        // The observer sees the packet before handle() does, with the client's state still
        // unchanged by it.
        if (on_packet) on_packet(packet);
        handle(packet, now);
    }
}

void GameClient::handle(const ServerPacket& packet, SteadyClock::time_point now) {
    // The first byte is the packet id, already used for the switch, so reading starts after it. An
    // empty body gets offset 0, since an offset past its end would be invalid.
    packets::ByteReader reader(
        std::span<const std::uint8_t>(packet.body).subspan(packet.body.empty() ? 0 : 1));
    try {
        switch (packet.id()) {
            case packets::ClockSync::id: {
                const auto sync = packets::read_packet<packets::ClockSync>(reader);
                // Half the round trip has passed on the server since it answered.
                const double round_trip =
                    std::max(0.0, seconds_since_start(now) - sync.client_time / 1000.0);
                // For example, a client_time of 2000 handled 2.1 seconds after the start means a
                // round trip of 0.1 s, so 0.05 * 60 = 3 loops are added to the server's count.
                loop_anchor_ = {now, sync.server_loop_count + round_trip / 2.0 * SERVER_TICK_HZ};
                break;
            }
            case packets::InitialInfo::id:
                // A second InitialInfo is a map change taking the connection back through
                // loading: the client validates the new map and announces itself again.
                if (validation_sent_ && request_sent_) {
                    validation_sent_ = false;
                    request_sent_ = false;
                    // Back to unknown, so that the next CreatePlayer with this name is read again
                    // and world updates are ignored until then.
                    player_id_ = -1;
                    phase_ = Phase::loading;
                    ++reloads_;
                }
                if (!validation_sent_) {
                    packets::MapDataValidation validation;
                    validation.crc = FOREIGN_CRC;
                    send(validation.generate());
                    validation_sent_ = true;
                }
                break;
            case packets::SkyboxData::id:
                // Asks to join once per map load; the flag is cleared only by the map change
                // above.
                if (!request_sent_) {
                    packets::NewPlayerConnection request;
                    request.team = 2;
                    request.name = name_;
                    send(request.generate());
                    request_sent_ = true;
                    phase_ = Phase::admitting;
                }
                break;
            case packets::BlockLine::id:
                ++traffic_.lines_echoed;
                break;
            case packets::CreatePlayer::id:
                // The client recognises itself by name alone, so clients on one server need
                // different names. Once the id is known, later CreatePlayer packets are ignored
                // and the weapon stays as chosen.
                if (player_id_ < 0) {
                    const auto create = packets::read_packet<packets::CreatePlayer>(reader);
                    if (create.name == name_) {
                        player_id_ = create.player_id;
                        weapon_ = weapon_of(create.loadout);
                    }
                }
                break;
            case packets::Restock::id:
                // Play begins with the first Restock for this player, which must follow its
                // CreatePlayer, as the id is unknown before that. Later ones do not reset the
                // timers or the rounds.
                if (phase_ == Phase::admitting && player_id_ >= 0 &&
                    packets::read_packet<packets::Restock>(reader).player_id == player_id_) {
                    // Set once, so after a map change it still holds the time of the first join.
                    if (!join_time_) join_time_ = now - started_;
                    phase_ = Phase::playing;
                    // Due at once: the step that handles this packet goes on to play its first
                    // frame.
                    next_frame_ = now;
                    next_clock_sync_ = now + seconds(rates_.clock_sync_seconds);
                    next_build_ = now + seconds(jitter(rates_.build_seconds, 0.5));
                    next_chat_ = now + seconds(jitter(rates_.chat_seconds, 0.2));
                    next_fire_window_ = now + seconds(jitter(rates_.fire_pause_seconds, 0.5));
                    rounds_ = weapons::find_weapon_profile(weapon_)->clip_size;
                }
                break;
            default:
                if (packet.id() == packets::WorldUpdate::id && player_id_ >= 0) {
                    const auto view = packets::parse_world_update(packet.body);
                    if (!view) break;
                    // Taking the maximum keeps an update that arrives late from moving the loop
                    // number back.
                    newest_update_loop_ = std::max(newest_update_loop_, view->loop_count);
                    // An update without a row for this player leaves the last known position in
                    // place.
                    if (const auto* row = view->find(player_id_)) {
                        packets::ByteReader row_reader(row->bytes);
                        packets::WorldUpdatePlayerRow own;
                        own.read(row_reader);
                        position_ = own.position;
                    }
                }
                break;
        }
    } catch (const std::exception&) {
        // A packet this client cannot read changes nothing it tracks.
    }
}

void GameClient::play(SteadyClock::time_point now) {
    const auto frame = seconds(1.0 / rates_.frame_hz);
    // At 60 frames a second, for example, more than 100 ms of delay restarts the schedule from
    // now. A smaller delay is made up one frame per step.
    if (now - next_frame_ > frame * MAX_LATE_FRAMES) next_frame_ = now;
    next_frame_ += frame;
    ++frames_;
    const std::int32_t estimate = estimated_server_loop(now) + 1;
    // The label rises with every frame even if the estimate falls back: after 100, an estimate of
    // 98 gives 101, while 105 gives 105.
    label_ = std::max(label_ + 1, estimate);

    if (rates_.clock_sync_seconds > 0 && now >= next_clock_sync_) {
        packets::ClockSync sync;
        sync.client_time = static_cast<std::int32_t>(seconds_since_start(now) * 1000.0);
        send(sync.generate());
        next_clock_sync_ = now + seconds(rates_.clock_sync_seconds);
    }
    // The order matters: maybe_build() picks up the block tool and marks a line, send_frame()
    // reports that tool, and only then does the line go out.
    maybe_build(now);
    send_frame(now);
    if (line_pending_) {
        line_pending_ = false;
        if (position_) {
            // Three cells across the facing axis, three cells ahead, on the floor under the body.
            const int x = static_cast<int>(std::floor((*position_)[0]));
            const int y = static_cast<int>(std::floor((*position_)[1]));
            // z grows downward, so adding the height gives the feet: 60.75 + 2.25 = 63. The
            // floor's top is at 63, and the cell resting on it is 62.
            const int z = static_cast<int>(std::lround((*position_)[2] + STANDING_HEIGHT)) - 1;
            // Uses the axis the body faces most. At yaw 0 the line lies at x + 3 and runs from y -
            // 1 to y + 1.
            const bool along_x = std::abs(std::cos(yaw_)) >= std::abs(std::sin(yaw_));
            const int ahead =
                along_x ? (std::cos(yaw_) >= 0 ? 3 : -3) : (std::sin(yaw_) >= 0 ? 3 : -3);
            packets::BlockLine line;
            line.loop_count = label_;
            line.player_id = player_id_;
            if (along_x) {
                line.x1 = line.x2 = x + ahead;
                line.y1 = y - 1;
                line.y2 = y + 1;
            } else {
                line.y1 = line.y2 = y + ahead;
                line.x1 = x - 1;
                line.x2 = x + 1;
            }
            line.z1 = line.z2 = z;
            // At the map's low edge the line would leave it, and its cells cannot be written.
            if (std::min({line.x1, line.x2, line.y1, line.y2, line.z1}) >= 0) {
                send(line.generate());
                ++traffic_.lines_sent;
            }
        }
    }
    maybe_shoot(now);
    // The test for a positive rate comes first, as the remainder by zero is undefined.
    if (rates_.position_every_frames > 0 && frames_ % rates_.position_every_frames == 0 &&
        position_) {
        packets::PositionData report;
        report.x = (*position_)[0];
        report.y = (*position_)[1];
        report.z = (*position_)[2];
        send(report.generate(), false);
    }
    if (rates_.chat_seconds > 0 && now >= next_chat_) {
        packets::ChatMessage line;
        line.player_id = player_id_;
        line.chat_type = packets::CHAT_ALL;
        line.value = name_ + " frame " + std::to_string(frames_);
        send(line.generate());
        ++traffic_.chats_sent;
        next_chat_ = now + seconds(jitter(rates_.chat_seconds, 0.2));
    }
}

void GameClient::maybe_build(SteadyClock::time_point now) {
    // Counts down the frames with the block tool, and no new line starts meanwhile. Set to 30, it
    // reaches 0 thirty frames later, so the tool shows in 30 frames.
    if (block_frames_ > 0) {
        --block_frames_;
        return;
    }
    if (rates_.build_seconds <= 0 || now < next_build_ || !position_) return;
    // Only from the ground: the floor under an airborne body is not where it seems.
    const double feet = (*position_)[2] + STANDING_HEIGHT;
    // Feet at 63.02 count as standing and 63.4 as airborne. The build time is left as it is on
    // this return, so the next frame tries again.
    if (std::abs(feet - std::round(feet)) > 0.05) return;
    block_frames_ = BLOCK_TOOL_FRAMES;
    line_pending_ = true;
    next_build_ = now + seconds(jitter(rates_.build_seconds, 0.5));
}

void GameClient::send_frame(SteadyClock::time_point now) {
    // Walk forward and back in turns, strafe now and then, and turn slowly.
    const double t = seconds_since_start(now);
    // Half a radian a second makes a full turn in about 12.6 seconds; adding the player id makes
    // clients face different ways.
    yaw_ = std::fmod(0.5 * t + static_cast<double>(player_id_), 2.0 * std::numbers::pi);
    const bool building = block_frames_ > 0;
    // maybe_shoot() runs after this in a frame, so a fire window it opens shows in the primary
    // flag from the next frame on.
    const bool firing = !building && now < fire_until_;
    packets::ClientData frame;
    frame.loop_count = label_;
    frame.player_id = player_id_;
    frame.tool_id = building ? retail::BLOCK_TOOL : weapon_;
    const double pitch = rates_.aim_pitch;
    // The pitch is a slope, not an angle, and dividing by this length makes the direction a unit
    // vector: a pitch of 0.75 gives a length of 1.25 and o_z = 0.6.
    const double length = std::sqrt(1.0 + pitch * pitch);
    frame.o_x = static_cast<float>(std::cos(yaw_) / length);
    frame.o_y = static_cast<float>(std::sin(yaw_) / length);
    frame.o_z = static_cast<float>(pitch / length);
    if (!building) {
        // One beat lasts a second: forward, left, back, right, with strafing only in every other
        // round of four. At t = 9 the beat is 1 in round 2, so it moves left; at t = 12 it sprints
        // forward, as 12 / 8 is odd.
        const int beat = static_cast<int>(t) % 4;
        frame.up = beat == 0;
        frame.down = beat == 2;
        frame.left = beat == 1 && static_cast<int>(t / 4.0) % 2 == 0;
        frame.right = beat == 3 && static_cast<int>(t / 4.0) % 2 == 0;
        frame.sprint = frame.up && static_cast<int>(t / 8.0) % 2 == 1;
    }
    frame.primary = firing;
    frame.can_display_weapon = true;
    // Sent unreliably, since the next frame brings fresh input and a lost one need not be
    // repeated.
    send(frame.generate(), false);
}

void GameClient::maybe_shoot(SteadyClock::time_point now) {
    if (rates_.fire_window_seconds <= 0 || !position_ || block_frames_ > 0) return;
    if (now >= fire_until_ && now >= next_fire_window_) {
        fire_until_ = now + seconds(rates_.fire_window_seconds);
        // The pause is counted from the end of this window, so two windows never overlap.
        next_fire_window_ = fire_until_ + seconds(jitter(rates_.fire_pause_seconds, 0.5));
    }
    if (now >= fire_until_ || now < next_shot_ || now < reload_done_) return;
    const weapons::WeaponProfile& profile = *weapons::find_weapon_profile(weapon_);
    // An empty clip costs this call its shot. The rounds are refilled here at once, but
    // reload_done_ holds fire until the reload time and 0.2 seconds more have passed.
    if (rounds_ <= 0) {
        packets::WeaponReload reload;
        reload.player_id = player_id_;
        reload.tool_id = weapon_;
        reload.is_done = 0;
        send(reload.generate());
        reload_done_ = now + seconds(profile.reload_time + 0.2);
        rounds_ = profile.clip_size;
        return;
    }
    const double pitch = rates_.aim_pitch;
    const double length = std::sqrt(1.0 + pitch * pitch);
    packets::ShootPacket shot;
    shot.loop_count = label_;
    shot.shooter_id = player_id_;
    // Two clocks go into a shot: loop_count is this client's own frame label, while this is the
    // newest world update it had seen.
    shot.shot_on_world_update = newest_update_loop_;
    shot.x = (*position_)[0];
    shot.y = (*position_)[1];
    shot.z = (*position_)[2];
    // Built from the same yaw and pitch as the frame just sent, so the shot agrees with the facing
    // reported there.
    shot.ori_x = static_cast<float>(std::cos(yaw_) / length);
    shot.ori_y = static_cast<float>(std::sin(yaw_) / length);
    shot.ori_z = static_cast<float>(pitch / length);
    // Keeps the low eight bits, so the seed lies between 0 and 255.
    shot.seed = static_cast<int>(rng_() & 0xFF);
    send(shot.generate());
    ++traffic_.shots_sent;
    --rounds_;
    // A little over the interval, so that arrival jitter never makes a shot early.
    next_shot_ = now + seconds(profile.fire_interval * 1.05);
}

}  // namespace kelvarn::test
