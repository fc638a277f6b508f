#include "server/session/map_stream.h"

#include <algorithm>
#include <chrono>
#include <exception>

#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "server/base/logging.h"
#include "server/host/kelvarn_server.h"
#include "server/session/lzf.h"
#include "server/session/map_transfer.h"
#include "server/session/terrain_journal.h"
#include "server/world/world_manager.h"
#include "shared/packets/join_packets.h"

namespace kelvarn {

namespace {

const Logger& log() {
    static const Logger logger = get_logger("Kelvarn");
    return logger;
}

// A rebuild starts once the stream is this share of the journal bound behind, so the joiners
// served it meanwhile still have the other half for the changes made while they load.
constexpr std::int64_t REBUILD_GAP_DIVISOR = 2;
// And once it is this many changes behind, within one turn's reveal budget: every joiner
// served the stream owes the changes since, and all reveals together send at most a turn's
// budget a tick, so a build flood would otherwise have each later joiner wait out thousands of
// cells.
constexpr std::int64_t REBUILD_GAP = 1280;
static_assert(REBUILD_GAP <= REVEAL_PACKETS_PER_TURN);

}  // namespace

std::shared_ptr<MapStream> frame_map_stream(const world::Chunks& chunks) {
    auto stream = std::make_shared<MapStream>();
    std::size_t estimate = 0;
    for (const auto& chunk : chunks) {
        stream->chunk_bytes += chunk.size();
        estimate +=
            static_cast<std::size_t>(framed_wire_size(static_cast<std::int64_t>(chunk.size() + 2)));
    }
    stream->framed.reserve(estimate);
    for (std::size_t k = 0; k < chunks.size(); ++k) {
        packets::MapSyncChunk packet;
        packet.percent_complete = map_chunk_percent(k, chunks.size());
        packet.data.assign(chunks[k].begin(), chunks[k].end());
        const auto body = packet.generate();
        const auto runs = lzf_compress(body);
        const std::size_t at = stream->framed.size();
        stream->framed += static_cast<char>(PACKET_PREFIX_LZF);
        stream->framed.append(reinterpret_cast<const char*>(runs.data()), runs.size());
        stream->packets.emplace_back(at, stream->framed.size() - at);
    }
    // The string is never resized again, so the marked range stays where the packets point.
    stream->raw_mark = std::make_unique<RawRegion>(stream->framed.data(), stream->framed.size());
    return stream;
}

std::shared_ptr<MapStream> build_map_stream(const world::MapSyncSnapshot& snapshot) {
    const auto started = std::chrono::steady_clock::now();
    std::shared_ptr<MapStream> stream;
    try {
        if (auto chunks = snapshot.build_chunks()) {
            stream = frame_map_stream(*chunks);
            stream->raw = snapshot.raw;
            stream->revision = snapshot.revision;
        }
    } catch (const std::exception& error) {
        log().exception(error, "Map stream build failed for %s", snapshot.map_name);
    }
    if (stream) {
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
                .count();
        log().info("Map stream built for %s: %d chunks, %d bytes, revision %d, %.0f ms",
                   snapshot.map_name, stream->packets.size(), stream->chunk_bytes,
                   snapshot.revision, ms);
    }
    return stream;
}

MapStreamService::MapStreamService(KelvarnServer& server)
    : server_(server), life_(std::make_shared<Life>()) {
    life_->service = this;
}

MapStreamService::~MapStreamService() {
    {
        const std::lock_guard lock(life_->mutex);
        life_->service = nullptr;
    }
    wake_all(waiters_);
    wake_all(prebuild_waiters_);
}

void MapStreamService::drop_stream() {
    stream_.reset();
    if (stream_pin_) server_.unpin_map_journals(*stream_pin_);
    stream_pin_.reset();
}

void MapStreamService::wake_waiters() {
    wake_all(waiters_);
}

void MapStreamService::prebuild(world::WorldManager& candidate) {
    prebuilt_.reset();
    prebuilding_ = true;
    const std::uint64_t generation = ++prebuild_generation_;
    build_on_worker(candidate.capture_map_sync(world::SyncColumns::changed, true),
                    [generation](MapStreamService& service, std::shared_ptr<MapStream> stream) {
                        if (generation != service.prebuild_generation_) return;
                        service.prebuilt_ = std::move(stream);
                        service.end_prebuild();
                    });
}

void MapStreamService::end_prebuild() {
    prebuilding_ = false;
    wake_all(prebuild_waiters_);
}

asio::awaitable<void> MapStreamService::wait_on(Waiters& waiters) {
    auto waiter = std::make_shared<asio::steady_timer>(server_.executor);
    waiter->expires_at(asio::steady_timer::time_point::max());
    waiters.push_back(waiter);
    std::error_code ignored;
    co_await waiter->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    std::erase(waiters, waiter);
}

void MapStreamService::wake_all(Waiters& waiters) {
    const Waiters woken = std::move(waiters);
    waiters.clear();
    for (const auto& waiter : woken) waiter->cancel();
}

asio::awaitable<void> MapStreamService::wait_for_prebuild() {
    while (prebuilding_) co_await wait_on(prebuild_waiters_);
}

void MapStreamService::world_installed() {
    ++generation_;
    drop_stream();
    failed_ = false;
    // Built ahead or not, a stream for another world is of no use any more.
    const std::shared_ptr<MapStream> ahead = std::move(prebuilt_);
    prebuilt_.reset();
    if (prebuilding_) {
        ++prebuild_generation_;
        end_prebuild();
    }
    const world::WorldManager* const manager = server_.world_manager.get();
    if (ahead && manager != nullptr && ahead->raw == manager->map_raw_bytes() &&
        ahead->revision == manager->topology_version()) {
        // The journals start here, as a build's capture would pin them.
        stream_ = ahead;
        stream_pin_ = server_.pin_map_journals();
        if (!building_) wake_waiters();
        return;
    }
    if (building_) {
        // The build under way belongs to the old world; the new one follows it.
        rebuild_wanted_ = true;
        return;
    }
    start_build();
}

void MapStreamService::journal_advanced() {
    if (building_ || !stream_pin_) return;
    const auto* pin = server_.map_journal_pin(*stream_pin_);
    const auto bound = static_cast<std::int64_t>(server_._map_mutation_journal_bound());
    if (pin == nullptr || pin->lost ||
        server_.map_journal_pin_gap(*pin) >= std::min(REBUILD_GAP, bound / REBUILD_GAP_DIVISOR))
        start_build();
}

std::optional<MapStreamService::Served> MapStreamService::ready() const {
    if (!stream_ || !stream_pin_ || server_.world_manager == nullptr) return std::nullopt;
    if (stream_->raw != server_.world_manager->map_raw_bytes()) return std::nullopt;
    const auto* pin = server_.map_journal_pin(*stream_pin_);
    if (pin == nullptr || pin->lost) return std::nullopt;
    return Served{stream_, *stream_pin_};
}

asio::awaitable<bool> MapStreamService::wait_for_build() {
    if (!building_ && !ready()) {
        failed_ = false;
        start_build();
    }
    if (!building_) co_return !failed_ && ready().has_value();
    co_await wait_on(waiters_);
    co_return !failed_;
}

void MapStreamService::start_build() {
    world::WorldManager* const manager = server_.world_manager.get();
    if (manager == nullptr || manager->map() == nullptr || !manager->map_raw_bytes()) return;
    // The capture and the pin share this loop turn: every later change is in the journal.
    world::MapSyncSnapshot snapshot = manager->capture_map_sync(world::SyncColumns::changed, true);
    const std::uint64_t pin = server_.pin_map_journals();
    building_ = true;
    ++builds_;
    const std::uint64_t generation = generation_;
    build_on_worker(std::move(snapshot), [generation, pin](MapStreamService& service,
                                                           std::shared_ptr<MapStream> stream) {
        service.finish_build(generation, pin, std::move(stream));
    });
}

void MapStreamService::build_on_worker(world::MapSyncSnapshot snapshot, Built built) {
    asio::post(map_worker(), [life = life_, executor = server_.executor, built = std::move(built),
                              snapshot = std::move(snapshot)]() mutable {
        std::shared_ptr<MapStream> stream = build_map_stream(snapshot);
        const std::lock_guard lock(life->mutex);
        if (life->service == nullptr) return;
        asio::post(executor,
                   [life, built = std::move(built), stream = std::move(stream)]() mutable {
                       // The loop thread: the service cannot go away while this runs.
                       if (life->service != nullptr) built(*life->service, std::move(stream));
                   });
    });
}

void MapStreamService::finish_build(std::uint64_t generation, std::uint64_t pin,
                                    std::shared_ptr<MapStream> stream) {
    building_ = false;
    const bool current = generation == generation_ && server_.world_manager != nullptr && stream &&
                         stream->raw == server_.world_manager->map_raw_bytes();
    if (current) {
        drop_stream();
        stream_ = std::move(stream);
        stream_pin_ = pin;
        failed_ = false;
    } else {
        server_.unpin_map_journals(pin);
        if (generation == generation_) failed_ = true;
    }
    if (rebuild_wanted_) {
        rebuild_wanted_ = false;
        start_build();
    } else if (current) {
        // What changed while it was built may already be a rebuild's worth.
        journal_advanced();
    }
    // Waiters of a replaced world wait on for its build.
    if (!building_) wake_waiters();
}

}  // namespace kelvarn
