#pragma once

// The host's datagram compressor: ENet's range coder, except for datagrams that carry bytes
// already compressed (map stream chunks), which go out raw. The range coder saves almost nothing
// on such bytes and costs the loop and every client most of a join's CPU. ENet flags compression
// per datagram, so a client with the range coder reads both kinds and nothing else on the wire
// changes.
//
// A packet's mark is kept by the start of its bytes in a table that keeps its capacity, so
// marking costs no allocation per packet; the compressor finds a fragment's packet from the
// fragment offset in the command ENet puts before its bytes.
//
// Thread rules: the marks are a process-wide registry behind a lock, so a mark may be made or
// end on any thread; the compressor runs wherever its host is serviced (the event loop).

#include <enet/enet.h>

#include <cstddef>
#include <cstdint>

namespace kelvarn {

/// Installs the compressor on `host` (replacing any other); false when the range coder cannot
/// be created, in which case the host sends everything raw.
bool install_datagram_compression(ENetHost* host);

/// Marks `packet`'s bytes as not to be compressed, until ENet frees the packet (the mark's free
/// callback then runs the packet's own earlier one). Call after any free callback was set.
void mark_raw(ENetPacket* packet);

/// A byte range marked not to be compressed for as long as this object lives: a buffer that
/// several packets point into (ENET_PACKET_FLAG_NO_ALLOCATE).
class RawRegion {
  public:
    RawRegion(const void* data, std::size_t size);
    ~RawRegion();
    RawRegion(const RawRegion&) = delete;
    RawRegion& operator=(const RawRegion&) = delete;

  private:
    const void* data_;
};

/// The bytes from `data` on, which packets point into from their first byte
/// (ENET_PACKET_FLAG_NO_ALLOCATE), marked not to be compressed for as long as this object lives.
/// Unlike a region it costs a datagram's check one table look-up, however many are alive.
class RawBytes {
  public:
    explicit RawBytes(const void* data);
    ~RawBytes();
    RawBytes(const RawBytes&) = delete;
    RawBytes& operator=(const RawBytes&) = delete;

  private:
    const void* data_;
};

/// Whether a datagram that `host` lays out in `buffers` (its header left out, as its compressor
/// gets them) carries bytes of a marked packet or bytes starting inside a raw region.
bool datagram_is_raw(const ENetHost* host, const ENetBuffer* buffers, std::size_t count);

// What the compressor of one host did, for tests and benchmarks.
struct DatagramCompressionStats {
    std::uint64_t compressed = 0;  // handed to the range coder
    std::uint64_t raw = 0;         // sent raw because of a mark
};

/// The counters of `host`'s compressor; zeros when it has none of ours.
DatagramCompressionStats datagram_compression_stats(const ENetHost* host);

}  // namespace kelvarn
