#include "server/session/map_transfer.h"

#include <enet/enet.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <exception>
#include <map>
#include <mutex>
#include <numeric>

#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include "modes/base_mode.h"
#include "server/base/async_tools.h"
#include "server/base/logging.h"
#include "server/host/kelvarn_server.h"
#include "server/session/connection.h"
#include "server/session/map_feed.h"
#include "server/session/map_stream.h"
#include "server/world/world_manager.h"
#include "shared/packets/join_packets.h"

namespace kelvarn {

namespace {

const Logger& log() {
    static const Logger logger = get_logger("server.map_transfer");
    return logger;
}

constexpr auto VALIDATION_PAUSE = std::chrono::milliseconds(100);
// How often a transfer looks again whether its stream still stands, should the pump not end
// its feed (no host to service).
constexpr auto MAP_FEED_CHECK = std::chrono::milliseconds(50);

std::atomic<std::uint64_t> worker_builds{0};

}  // namespace

asio::thread_pool& map_worker() {
    // One thread: builds are serialised per world anyway, and joins must not starve the loop.
    static asio::thread_pool pool(1);
    return pool;
}

int map_chunk_percent(std::size_t index, std::size_t count) {
    if (count == 0) return 1;
    const double share = static_cast<double>(index) / static_cast<double>(count) * 100.0;
    return static_cast<int>(std::floor(share)) + 1;
}

std::int32_t signed_map_crc(std::uint32_t crc) {
    return static_cast<std::int32_t>(crc);
}

bool map_crcs_match(std::optional<std::int64_t> client_crc, std::uint32_t server_crc) {
    if (!client_crc || server_crc == 0) return false;
    return static_cast<std::uint32_t>(*client_crc & 0xFFFFFFFF) == server_crc;
}

// --- lock -----------------------------------------------------------------------------------

struct MapSyncLock::Waiter {
    explicit Waiter(asio::any_io_executor executor) : timer(std::move(executor)) {}
    asio::steady_timer timer;
    bool granted = false;
};

asio::awaitable<MapSyncLock::Hold> MapSyncLock::acquire(asio::any_io_executor executor) {
    // The registry keeps the lock alive; `self` keeps it alive across this wait.
    auto self = shared_from_this();
    if (!held_) {
        held_ = true;
        co_return Hold(self);
    }
    auto waiter = std::make_shared<Waiter>(executor);
    waiters_.push_back(waiter);
    waiter->timer.expires_at(asio::steady_timer::time_point::max());
    std::exception_ptr failure;
    try {
        while (!waiter->granted) co_await waiter->timer.async_wait(asio::use_awaitable);
    } catch (const std::system_error& error) {
        if (!waiter->granted) failure = std::current_exception();
    }
    if (failure) {
        std::erase(waiters_, waiter);
        std::rethrow_exception(failure);
    }
    co_return Hold(self);
}

void MapSyncLock::release_one() {
    while (!waiters_.empty()) {
        auto next = waiters_.front();
        waiters_.pop_front();
        // The lock passes straight to the next waiter, so nobody can overtake it.
        next->granted = true;
        next->timer.cancel();
        return;
    }
    held_ = false;
}

MapSyncLock::Hold& MapSyncLock::Hold::operator=(Hold&& other) noexcept {
    if (this != &other) {
        release();
        lock_ = std::move(other.lock_);
    }
    return *this;
}

MapSyncLock::Hold::~Hold() {
    release();
}

void MapSyncLock::Hold::release() {
    if (!lock_) return;
    const auto lock = std::move(lock_);
    lock_.reset();
    lock->release_one();
}

std::shared_ptr<MapSyncLock> map_sync_lock_for(const world::WorldManager& world) {
    // Event-loop thread only. Entries die with their last holder or waiter; a fresh lock is
    // then as good as the old one.
    static std::map<const world::WorldManager*, std::weak_ptr<MapSyncLock>> locks;
    std::erase_if(locks, [](const auto& entry) { return entry.second.expired(); });
    auto& slot = locks[&world];
    auto lock = slot.lock();
    if (!lock) {
        lock = std::make_shared<MapSyncLock>();
        slot = lock;
    }
    return lock;
}

// --- worker ---------------------------------------------------------------------------------

asio::awaitable<std::optional<world::Chunks>> build_chunks_off_loop(
    asio::any_io_executor executor, world::MapSyncSnapshot snapshot) {
    ++worker_builds;
    // The worker touches only its own snapshot copy.
    // Started outside the co_await expression, so no temporary spans the suspension.
    auto build = run_off_loop<std::optional<world::Chunks>>(
        map_worker(), std::move(executor),
        [snapshot = std::move(snapshot)]() mutable { return snapshot.build_chunks(); });
    co_return co_await std::move(build);
}

std::uint64_t map_worker_builds() {
    return worker_builds.load();
}

// --- the transfer ---------------------------------------------------------------------------

asio::awaitable<bool> Connection::send_map_data(bool require_validation) {
    log().debug("Sending map data to %s", address_);
    const std::uint64_t epoch = ++_map_sync_generation;
    world::WorldManager* const manager = server_->world_manager.get();
    const auto* const map = manager != nullptr ? manager->map() : nullptr;
    const auto current = [&] {
        return _map_sync_generation == epoch && !server_->_stopping &&
               server_->world_manager.get() == manager &&
               (manager == nullptr || manager->map() == map);
    };

    std::optional<std::int64_t> client_crc;
    const auto validation = co_await wait_for<packets::MapDataValidation>();
    if (validation) {
        client_crc = validation->crc;
        log().info("Client sent map CRC: %d", validation->crc);
    } else if (peer_ == nullptr) {
        co_return false;
    } else {
        log().warning("Client %s timed out sending MapDataValidation", address_);
        if (require_validation) co_return false;
    }
    const std::uint32_t server_crc = manager != nullptr ? manager->map_file_crc() : 0;
    packets::MapDataValidation reply;
    reply.crc = signed_map_crc(server_crc);
    send(reply.generate(), true, PACKET_PREFIX_LZF);

    asio::steady_timer pause(server_->executor);
    pause.expires_after(VALIDATION_PAUSE);
    co_await pause.async_wait(asio::use_awaitable);
    if (!current() || manager == nullptr) co_return false;

    const bool crc_match = map_crcs_match(client_crc, server_crc);
    // A mode that ships its own source map always gets the full stream.
    const bool own_map = server_->mode && server_->mode->has_pre_validation_map_data();
    const bool full = own_map || !(server_->config.map_sync_mode == "auto" && crc_match);

    // A full transfer is served the shared stream; the journal covers what changed since.
    if (full && server_->map_stream) {
        auto& streams = *server_->map_stream;
        // One wait at most: where terrain changes outrun the journal before any build ends,
        // the joiner gets a capture of its own below instead of waiting on and on.
        if (!streams.ready()) {
            co_await streams.wait_for_build();
            if (!current()) co_return false;
        }
        if (const auto served = streams.ready()) {
            const auto* pin = server_->map_journal_pin(served->pin);
            server_->mark_map_snapshot_complete(*this, pin);
            co_return co_await send_map_stream(served->stream, server_crc, "full", current);
        }
    }

    std::optional<world::Chunks> chunks;
    {
        auto lock = map_sync_lock_for(*manager);
        auto hold = co_await lock->acquire(server_->executor);
        if (!current()) co_return false;
        world::MapSyncSnapshot snapshot =
            manager->capture_map_sync(world::SyncColumns::changed, full);
        // Bound to the capture in the same loop turn: every later terrain change is journalled
        // for this joiner.
        server_->mark_map_snapshot_complete(*this);
        if (snapshot.cached_chunks) {
            chunks = *snapshot.cached_chunks;
        } else if (!snapshot.full && snapshot.overlay.empty()) {
            chunks = world::Chunks{};
        } else {
            chunks = co_await build_chunks_off_loop(server_->executor, snapshot);
        }
        if (!current()) co_return false;
        if (chunks) manager->cache_map_sync(snapshot, *chunks);
    }

    if (!chunks) {
        if (!full) {
            const auto stream = manager->serialize_dirty_columns_compressed();
            chunks = world::split_chunks(stream);
            log().info("Map CRC match for %s (crc=%s): delta sync, %s dirty columns, %s bytes",
                       address_, server_crc, manager->dirty_columns().size(), stream.size());
        } else {
            chunks = manager->iter_full_sync_chunks(world::SyncColumns::changed);
            if (!chunks) {
                if (auto chunker = manager->get_chunker()) {
                    chunks = world::Chunks{};
                    for (const auto& piece : chunker->iter())
                        chunks->emplace_back(piece.begin(), piece.end());
                }
            }
            if (!chunks) {
                log().warning("No map chunker available for %s", address_);
                co_return false;
            }
            if (client_crc && !crc_match)
                log().warning(
                    "Client/server map file CRC mismatch for %s: client=%s server=%s — "
                    "streaming full world state",
                    address_, static_cast<std::uint32_t>(*client_crc & 0xFFFFFFFF), server_crc);
        }
        // These chunks hold the terrain as it is now, not as captured above: the joiner's
        // catch-up starts here, since what changed while the build ran is in them already.
        server_->mark_map_snapshot_complete(*this);
    }

    co_return co_await send_map_stream(frame_map_stream(*chunks), server_crc,
                                       full ? "full" : "delta", current);
}

asio::awaitable<bool> Connection::send_map_stream(std::shared_ptr<const MapStream> shared,
                                                  std::uint32_t server_crc, const char* mode,
                                                  std::function<bool()> current) {
    const MapStream& stream = *shared;
    const std::size_t count = stream.packets.size();
    log().info("Prepared map sync for %s: chunks=%s size=%s server_file_crc=%s mode=%s", address_,
               count, stream.chunk_bytes, server_crc, mode);
    packets::MapSyncStart start;
    start.size = packets::wire_cast<std::uint32_t>(static_cast<std::int64_t>(stream.chunk_bytes),
                                                   "MapSyncStart.size");
    send(start.generate(), true, PACKET_PREFIX_MAP_SYNC_START);
    // The network pump hands the chunks over as the loop's time allows (map_feed.h). The
    // handshake sends this joiner nothing of its own until the end went out.
    const auto feed =
        std::make_shared<MapFeed>(server_->executor, *this, std::move(shared), current);
    server_->map_feeds.add(feed);
    server_->_wake_network_loop();
    while (!feed->ended) {
        // A replaced transfer sends nothing more: the newer one streams from its own start.
        if (!current() || peer_ == nullptr) co_return false;
        feed->done.expires_after(MAP_FEED_CHECK);
        std::error_code ended;
        co_await feed->done.async_wait(asio::redirect_error(asio::use_awaitable, ended));
    }
    if (!current() || peer_ == nullptr) co_return false;
    send(packets::MapSyncEnd{}.generate(), true, PACKET_PREFIX_LZF);
    map_sent = true;
    log().info("Map data sent to %s (%d chunks)", address_, count);
    co_return true;
}

}  // namespace kelvarn
