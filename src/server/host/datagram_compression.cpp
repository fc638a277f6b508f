#include "server/host/datagram_compression.h"

#include <enet/enet.h>

#include <map>
#include <mutex>

namespace kelvarn {
namespace {

// One marked range; `packet` and `previous` are set for a packet's mark only.
struct Mark {
    std::uintptr_t end = 0;
    ENetPacket* packet = nullptr;
    ENetPacketFreeCallback previous = nullptr;
};

struct Registry {
    std::mutex mutex;
    std::map<std::uintptr_t, Mark> marks;  // by start address; ranges never overlap
};

Registry& registry() {
    static Registry instance;
    return instance;
}

std::uintptr_t address(const void* data) {
    return reinterpret_cast<std::uintptr_t>(data);
}

void add_mark(const void* data, std::size_t size, Mark mark) {
    if (data == nullptr || size == 0) return;
    mark.end = address(data) + size;
    auto& reg = registry();
    const std::lock_guard lock(reg.mutex);
    reg.marks.insert_or_assign(address(data), mark);
}

// The mark starting at `data`, removed; an empty mark when there is none.
Mark take_mark(const void* data) {
    auto& reg = registry();
    const std::lock_guard lock(reg.mutex);
    const auto found = reg.marks.find(address(data));
    if (found == reg.marks.end()) return {};
    const Mark mark = found->second;
    reg.marks.erase(found);
    return mark;
}

void ENET_CALLBACK raw_packet_freed(ENetPacket* packet) {
    const Mark mark = take_mark(packet->data);
    packet->freeCallback = mark.packet == packet ? mark.previous : nullptr;
    if (packet->freeCallback != nullptr) packet->freeCallback(packet);
}

struct Context {
    void* range_coder = nullptr;
    DatagramCompressionStats stats;
};

std::size_t ENET_CALLBACK compress(void* context, const ENetBuffer* in, std::size_t count,
                                   std::size_t limit, enet_uint8* out, std::size_t out_limit) {
    auto& self = *static_cast<Context*>(context);
    if (datagram_is_raw(in, count)) {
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
    compressor.context = new Context{coder, {}};
    compressor.compress = &compress;
    compressor.decompress = &decompress;
    compressor.destroy = &destroy;
    // ENet copies the compressor and destroys the context with the host.
    enet_host_compress(host, &compressor);
    return true;
}

void mark_raw(ENetPacket* packet) {
    if (packet == nullptr || packet->data == nullptr || packet->dataLength == 0) return;
    add_mark(packet->data, packet->dataLength, Mark{0, packet, packet->freeCallback});
    packet->freeCallback = &raw_packet_freed;
}

RawRegion::RawRegion(const void* data, std::size_t size) : data_(data) {
    add_mark(data, size, Mark{});
}

RawRegion::~RawRegion() {
    take_mark(data_);
}

bool datagram_is_raw(const ENetBuffer* buffers, std::size_t count) {
    auto& reg = registry();
    const std::lock_guard lock(reg.mutex);
    if (reg.marks.empty()) return false;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uintptr_t at = address(buffers[i].data);
        auto next = reg.marks.upper_bound(at);
        if (next == reg.marks.begin()) continue;
        --next;
        if (at < next->second.end) return true;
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
