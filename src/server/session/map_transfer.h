#pragma once

// Pieces of the map transfer that stand apart from a connection: the per-world map-sync lock
// (one chunk preparation at a time per world manager), the worker that builds a snapshot's
// chunks off the event loop, and the wire arithmetic. `Connection::send_map_data` uses them.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include "server/world/map_sync.h"

namespace kelvarn {

namespace world {
class WorldManager;
}

/// The `percent_complete` of chunk `index` of `count` (from 0): floor(index / count * 100) + 1.
int map_chunk_percent(std::size_t index, std::size_t count);

/// A map-file CRC-32 on the wire: the same 32 bits read as signed.
std::int32_t signed_map_crc(std::uint32_t crc);

/// Whether the client's CRC (any 32-bit form) equals a non-zero server CRC.
bool map_crcs_match(std::optional<std::int64_t> client_crc, std::uint32_t server_crc);

// An event-loop lock: one holder, later comers wait in arrival order. Event-loop thread only.
class MapSyncLock : public std::enable_shared_from_this<MapSyncLock> {
  public:
    class Hold;

    /// Waits until the lock is free and takes it; the hold releases it when destroyed.
    /// Cancellation while waiting leaves the queue and propagates.
    asio::awaitable<Hold> acquire(asio::any_io_executor executor);
    bool held() const { return held_; }
    std::size_t waiting() const { return waiters_.size(); }

    class Hold {
      public:
        Hold() = default;
        explicit Hold(std::shared_ptr<MapSyncLock> lock) : lock_(std::move(lock)) {}
        Hold(Hold&& other) noexcept = default;
        Hold& operator=(Hold&& other) noexcept;
        ~Hold();
        void release();

      private:
        std::shared_ptr<MapSyncLock> lock_;
    };

  private:
    struct Waiter;
    void release_one();

    bool held_ = false;
    std::deque<std::shared_ptr<Waiter>> waiters_;
};

/// The map-sync lock of one world manager, made on first use.
std::shared_ptr<MapSyncLock> map_sync_lock_for(const world::WorldManager& world);

/// Builds `snapshot`'s chunks on the map worker thread and resumes on `executor` once done. A
/// cancellation while the worker runs does not end the wait early: the result is read (and
/// dropped) and the cancellation then propagates, so a lock held around this call is released
/// only after the worker ended. A failure of the build reaches the caller.
asio::awaitable<std::optional<world::Chunks>> build_chunks_off_loop(
    asio::any_io_executor executor, world::MapSyncSnapshot snapshot);

/// The one map worker thread: chunk and stream builds, one at a time.
asio::thread_pool& map_worker();

/// How many chunk builds the worker has run (for tests of the cache path).
std::uint64_t map_worker_builds();

}  // namespace kelvarn
