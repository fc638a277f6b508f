#include "server/host/datagram_compression.h"

#include <enet/enet.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <mutex>
#include <thread>
#include <vector>

namespace kelvarn {
namespace {

std::uintptr_t address(const void* data) {
    return reinterpret_cast<std::uintptr_t>(data);
}

// The marks of live raw packets, by the start of their bytes: an open-addressed table with
// linear probing that keeps its capacity, so a mark costs no allocation once the table has
// grown to the most raw packets alive at once; after a burst (a join wave) it halves again
// once it stayed mostly empty for as many ended marks as it has slots. A key may repeat
// (packets sharing bytes).
class PacketMarks {
  public:
    // Below this many slots the table never shrinks: steady play neither grows nor shrinks it.
    static constexpr std::size_t KEPT_SLOTS = 16384;

    struct Entry {
        std::uintptr_t data = 0;  // 0: empty slot
        ENetPacket* packet = nullptr;
        ENetPacketFreeCallback previous = nullptr;
    };

    void add(const Entry& entry) {
        if (2 * (size_ + 1) > slots_.size()) rehash(slots_.empty() ? 256 : 2 * slots_.size());
        if (8 * size_ >= slots_.size()) quiet_takes_ = 0;
        std::size_t at = home(entry.data);
        while (slots_[at].data != 0) at = (at + 1) & mask();
        slots_[at] = entry;
        ++size_;
    }

    // The mark of `packet` at `data`, removed; an empty entry when there is none.
    Entry take(std::uintptr_t data, const ENetPacket* packet) {
        if (size_ == 0) return {};
        for (std::size_t at = home(data); slots_[at].data != 0; at = (at + 1) & mask()) {
            if (slots_[at].data != data || slots_[at].packet != packet) continue;
            const Entry found = slots_[at];
            erase_slot(at);
            // Halving at once rebuilt the table each time a wave's reveals passed the growth
            // point and drained again, a few hundred instructions a mark; waiting until as many
            // marks ended at this load as the table has slots spreads the move over them.
            if (slots_.size() > KEPT_SLOTS && 8 * size_ < slots_.size() &&
                ++quiet_takes_ >= slots_.size())
                rehash(slots_.size() / 2);
            return found;
        }
        return {};
    }

    bool contains(std::uintptr_t data) const {
        if (size_ == 0) return false;
        for (std::size_t at = home(data); slots_[at].data != 0; at = (at + 1) & mask())
            if (slots_[at].data == data) return true;
        return false;
    }

    bool empty() const { return size_ == 0; }

  private:
    std::size_t mask() const { return slots_.size() - 1; }
    std::size_t home(std::uintptr_t data) const {
        // Blocks are 16-byte aligned; Fibonacci hashing spreads the rest over the table.
        return static_cast<std::size_t>(((data >> 4) * 0x9E3779B97F4A7C15ull) >> shift_);
    }

    // Moves every entry into a table of `slots` slots, a power of two above twice the entries.
    void rehash(std::size_t slots) {
        std::vector<Entry> old(slots);
        old.swap(slots_);
        shift_ = 64 - static_cast<unsigned>(std::countr_zero(slots_.size()));
        size_ = 0;
        quiet_takes_ = 0;
        for (const Entry& entry : old)
            if (entry.data != 0) add(entry);
    }

    // Backward-shift deletion: later entries of the probe run move up, so no tombstones pile up.
    void erase_slot(std::size_t hole) {
        for (std::size_t next = (hole + 1) & mask(); slots_[next].data != 0;
             next = (next + 1) & mask()) {
            const std::size_t want = home(slots_[next].data);
            // Moves the entry into the hole unless its home lies cyclically in (hole, next].
            if (((next - want) & mask()) >= ((next - hole) & mask())) {
                slots_[hole] = slots_[next];
                hole = next;
            }
        }
        slots_[hole] = {};
        --size_;
    }

    std::vector<Entry> slots_;
    unsigned shift_ = 64;
    std::size_t size_ = 0;
    // Marks ended since the table was last an eighth full or more.
    std::size_t quiet_takes_ = 0;
};

// A marked byte range that packets point into.
struct Region {
    std::uintptr_t start = 0;
    std::uintptr_t end = 0;
};

// The registry's lock. Every hold is a few table steps and the loop thread takes it twice per
// raw packet, where a mutex's lock and unlock cost more than the mark itself; worker threads
// (map streams' regions) take it rarely, so a waiter mostly finds it free at once.
class SpinLock {
  public:
    void lock() {
        while (locked_.exchange(true, std::memory_order_acquire))
            while (locked_.load(std::memory_order_relaxed)) std::this_thread::yield();
    }
    void unlock() { locked_.store(false, std::memory_order_release); }

  private:
    std::atomic<bool> locked_{false};
};

struct Registry {
    SpinLock guard;
    PacketMarks packets;
    std::vector<Region> regions;  // few: one per map stream alive
};

// Never destroyed: a worker thread that ends during the process's exit may still end a mark.
Registry& registry() {
    static Registry* const instance = new Registry;
    return *instance;
}

void ENET_CALLBACK raw_packet_freed(ENetPacket* packet) {
    PacketMarks::Entry mark;
    {
        auto& reg = registry();
        const std::lock_guard lock(reg.guard);
        mark = reg.packets.take(address(packet->data), packet);
    }
    packet->freeCallback = mark.previous;
    if (packet->freeCallback != nullptr) packet->freeCallback(packet);
}

struct Context {
    void* range_coder = nullptr;
    const ENetHost* host = nullptr;
    DatagramCompressionStats stats;
};

std::size_t ENET_CALLBACK compress(void* context, const ENetBuffer* in, std::size_t count,
                                   std::size_t limit, enet_uint8* out, std::size_t out_limit) {
    auto& self = *static_cast<Context*>(context);
    if (datagram_is_raw(self.host, in, count)) {
        ++self.stats.raw;
        return 0;  // ENet sends a datagram raw when its compressor gives nothing
    }
    ++self.stats.compressed;
    return enet_range_coder_compress(self.range_coder, in, count, limit, out, out_limit);
}

std::size_t ENET_CALLBACK decompress(void* context, const enet_uint8* in, std::size_t limit,
                                     enet_uint8* out, std::size_t out_limit) {
    auto& self = *static_cast<Context*>(context);
    return enet_range_coder_decompress(self.range_coder, in, limit, out, out_limit);
}

void ENET_CALLBACK destroy(void* context) {
    auto* self = static_cast<Context*>(context);
    enet_range_coder_destroy(self->range_coder);
    delete self;
}

}  // namespace

bool install_datagram_compression(ENetHost* host) {
    void* coder = enet_range_coder_create();
    if (coder == nullptr) {
        enet_host_compress(host, nullptr);
        return false;
    }
    ENetCompressor compressor{};
    compressor.context = new Context{coder, host, {}};
    compressor.compress = &compress;
    compressor.decompress = &decompress;
    compressor.destroy = &destroy;
    // ENet copies the compressor and destroys the context with the host.
    enet_host_compress(host, &compressor);
    return true;
}

void mark_raw(ENetPacket* packet) {
    if (packet == nullptr || packet->data == nullptr || packet->dataLength == 0) return;
    {
        auto& reg = registry();
        const std::lock_guard lock(reg.guard);
        reg.packets.add({address(packet->data), packet, packet->freeCallback});
    }
    packet->freeCallback = &raw_packet_freed;
}

RawRegion::RawRegion(const void* data, std::size_t size) : data_(data) {
    if (data == nullptr || size == 0) return;
    auto& reg = registry();
    const std::lock_guard lock(reg.guard);
    reg.regions.push_back({address(data), address(data) + size});
}

RawRegion::~RawRegion() {
    auto& reg = registry();
    const std::lock_guard lock(reg.guard);
    const auto found = std::find_if(reg.regions.begin(), reg.regions.end(),
                                    [this](const Region& r) { return r.start == address(data_); });
    if (found != reg.regions.end()) reg.regions.erase(found);
}

RawBytes::RawBytes(const void* data) : data_(data) {
    if (data == nullptr) return;
    auto& reg = registry();
    const std::lock_guard lock(reg.guard);
    reg.packets.add({address(data), nullptr, nullptr});
}

RawBytes::~RawBytes() {
    if (data_ == nullptr) return;
    auto& reg = registry();
    const std::lock_guard lock(reg.guard);
    reg.packets.take(address(data_), nullptr);
}

bool datagram_is_raw(const ENetHost* host, const ENetBuffer* buffers, std::size_t count) {
    // ENet lays a datagram out as command headers from the host's own array, each send command
    // followed by a buffer of its packet's bytes from its fragment's offset on.
    const std::uintptr_t commands = address(host->commands);
    const std::uintptr_t commands_end = commands + sizeof host->commands;
    auto& reg = registry();
    const std::lock_guard lock(reg.guard);
    if (reg.packets.empty() && reg.regions.empty()) return false;
    std::uintptr_t offset = 0;  // of the fragment whose bytes the next buffer holds
    for (std::size_t i = 0; i < count; ++i) {
        const std::uintptr_t at = address(buffers[i].data);
        if (at >= commands && at < commands_end) {
            const auto* command = static_cast<const ENetProtocol*>(buffers[i].data);
            const auto kind = command->header.command & ENET_PROTOCOL_COMMAND_MASK;
            offset = kind == ENET_PROTOCOL_COMMAND_SEND_FRAGMENT ||
                             kind == ENET_PROTOCOL_COMMAND_SEND_UNRELIABLE_FRAGMENT
                         ? ENET_NET_TO_HOST_32(command->sendFragment.fragmentOffset)
                         : 0;
            continue;
        }
        for (const Region& region : reg.regions)
            if (at >= region.start && at < region.end) return true;
        if (at >= offset && reg.packets.contains(at - offset)) return true;
        offset = 0;
    }
    return false;
}

DatagramCompressionStats datagram_compression_stats(const ENetHost* host) {
    if (host == nullptr || host->compressor.compress != &compress ||
        host->compressor.context == nullptr)
        return {};
    return static_cast<const Context*>(host->compressor.context)->stats;
}

}  // namespace kelvarn
