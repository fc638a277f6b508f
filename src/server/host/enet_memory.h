#pragma once

// ENet's heap for the whole process. Small blocks come from a free list per thread and size
// class rather than from the general allocator: every reliable packet to every recipient costs
// ENet a packet and a command, made in bursts during a tick and freed in bursts at the
// acknowledgements, thousands a second on the loop thread. Each block carries its class in a
// header, so it may be freed on any thread (it then joins that thread's list); every list is
// bounded, and a thread's lists go back to the heap when the thread ends. The sanitizer build
// keeps every block on the heap, so a use after free stays visible.

#include <cstddef>
#include <cstdint>

struct _ENetPacket;

namespace kelvarn::enet_memory {

/// Whether ENet allocates through these lists. A program that links this file makes them ENet's
/// allocator while it starts, before anything can allocate with ENet: a block from another
/// allocator must never reach them.
bool installed();
/// A block of at least `size` bytes, 16-byte aligned; null when the heap has no room.
void* allocate(std::size_t size);
/// Takes back a block of allocate(), from any thread; null is ignored.
void release(void* block);
/// Blocks this thread's lists hold.
std::size_t pooled_blocks();
/// The most blocks of `size` bytes this thread's list keeps; 0 for a size never pooled.
std::size_t list_limit(std::size_t size);

/// What enet_packet_create(data, size, flags) makes, with the packet and a copy of its bytes in
/// one block of ENet's heap: half the allocations. The packet carries
/// ENET_PACKET_FLAG_NO_ALLOCATE besides `flags`, so ENet frees the block with the packet; ENet
/// sends nothing of that flag. Null `data` leaves the bytes for the caller to write. `extra`
/// bytes of the sender's own (see packet_extra) go in the same block. Null when the heap has no
/// room.
_ENetPacket* create_packet(const void* data, std::size_t size, std::uint32_t flags,
                           std::size_t extra = 0);
/// What enet_packet_create(data, size, flags | ENET_PACKET_FLAG_NO_ALLOCATE) makes, without the
/// trip through ENet: a packet in ENet's heap pointing into bytes that the caller keeps alive
/// until ENet frees the packet, with `extra` bytes as create_packet() has them. Null when the
/// heap has no room.
_ENetPacket* wrap_packet(const void* data, std::size_t size, std::uint32_t flags,
                         std::size_t extra = 0);
/// The `extra` bytes of a packet that create_packet() or wrap_packet() made with them: 16-byte
/// aligned, uninitialised, freed with the packet (after its free callback ran), so a record that
/// lives exactly as long as the packet costs no allocation of its own.
void* packet_extra(_ENetPacket* packet);

}  // namespace kelvarn::enet_memory
