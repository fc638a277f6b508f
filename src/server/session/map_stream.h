#pragma once

// The current world's full map stream, built once and shared by every joiner of that world:
// built off the loop when a map is installed (at a map change while the old scene ends, so the
// carried players need not wait for it) and served whatever revision it has, the terrain
// journal catching each joiner up from the stream's place in it. A new build starts only when
// the journal can no longer cover the stream's gap with room for the joiners still loading;
// builds run one at a time in the background, later requests folding into the next one. The
// chunk packets are framed once per build and every joiner's packets point into those bytes.
//
// Event-loop thread only, except the build itself, which runs on the map worker over its own
// snapshot.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include "server/host/datagram_compression.h"
#include "server/world/map_sync.h"

namespace kelvarn {

namespace world {
class WorldManager;
}

class KelvarnServer;

// One built stream: immutable once built, shared by joiners and their packets still in ENet.
struct MapStream {
    std::shared_ptr<const world::Bytes> raw;  // the map bytes it was built from
    std::uint64_t revision = 0;               // topology version at capture
    std::size_t chunk_bytes = 0;              // total of the chunks, for MapSyncStart
    std::string framed;                       // every MapSyncChunk packet framed, back to back
    std::vector<std::pair<std::size_t, std::size_t>> packets;  // (offset, size) in `framed`
    // Chunk datagrams skip the range coder: the chunks are zlib streams already.
    std::unique_ptr<RawRegion> raw_mark;
};

/// The MapSyncChunk packets of `chunks`, framed for the wire, with their marks. Pure: any thread.
std::shared_ptr<MapStream> frame_map_stream(const world::Chunks& chunks);

/// The stream of `snapshot`, or null (after a logged line) when its chunks cannot be built.
/// Any thread.
std::shared_ptr<MapStream> build_map_stream(const world::MapSyncSnapshot& snapshot);

class MapStreamService {
  public:
    explicit MapStreamService(KelvarnServer& server);
    ~MapStreamService();
    MapStreamService(const MapStreamService&) = delete;
    MapStreamService& operator=(const MapStreamService&) = delete;

    // A stream a joiner may be served now, with its place in the journals.
    struct Served {
        std::shared_ptr<const MapStream> stream;
        std::uint64_t pin = 0;
    };

    /// Starts building, on the map worker, the stream of a world not yet installed (a map
    /// change's candidate, which nothing changes until then), so that it builds while the old
    /// scene ends. `world_installed` serves it when it holds that world as installed.
    void prebuild(world::WorldManager& candidate);
    /// Waits until the last `prebuild` ended.
    asio::awaitable<void> wait_for_prebuild();
    /// A new world (or the old one back): the stream is dropped and the world's is built, or
    /// the one built ahead for it is served.
    void world_installed();
    /// After each journalled change: starts a build when the stream's gap nears the bound.
    void journal_advanced();
    /// The stream of the current world, when it exists and the journal still covers it.
    std::optional<Served> ready() const;
    /// Waits until a build in progress ends (at once when none runs; one is started when no
    /// stream is ready). False when there is no map to build from or the last build failed.
    asio::awaitable<bool> wait_for_build();
    /// Builds started since the server was made (tests and benchmarks).
    std::uint64_t builds() const { return builds_; }
    bool building() const { return building_; }

  private:
    void start_build();
    void finish_build(std::uint64_t generation, std::uint64_t pin,
                      std::shared_ptr<MapStream> stream);
    // Builds `snapshot`'s stream on the map worker and hands it to `built` on the loop, while
    // the service lives.
    using Built = std::function<void(MapStreamService&, std::shared_ptr<MapStream>)>;
    void build_on_worker(world::MapSyncSnapshot snapshot, Built built);
    using Waiters = std::vector<std::shared_ptr<asio::steady_timer>>;
    // Waits until `waiters` are woken, one of them.
    asio::awaitable<void> wait_on(Waiters& waiters);
    static void wake_all(Waiters& waiters);
    void drop_stream();
    void end_prebuild();
    void wake_waiters();

    KelvarnServer& server_;
    std::shared_ptr<const MapStream> stream_;
    std::optional<std::uint64_t> stream_pin_;
    // The stream built ahead for the next world, and whether its build still runs.
    std::shared_ptr<MapStream> prebuilt_;
    bool prebuilding_ = false;
    std::uint64_t prebuild_generation_ = 0;
    Waiters prebuild_waiters_;
    bool building_ = false;
    bool rebuild_wanted_ = false;
    bool failed_ = false;
    std::uint64_t generation_ = 0;
    std::uint64_t builds_ = 0;
    Waiters waiters_;
    // The worker posts a finished build to the loop only while the service lives: the loop's
    // context may be gone once the service is, so the post happens under this lock.
    struct Life {
        std::mutex mutex;
        MapStreamService* service = nullptr;
    };
    std::shared_ptr<Life> life_;
};

}  // namespace kelvarn
