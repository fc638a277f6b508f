#include "server/host/enet_memory.h"

#include <enet/enet.h>

#include <array>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace kelvarn::enet_memory {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool POOLED = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool POOLED = false;
#else
constexpr bool POOLED = true;
#endif
#else
constexpr bool POOLED = true;
#endif

// Keeps the block behind it aligned as malloc's are.
struct alignas(16) Header {
    std::uint32_t size_class;
};
static_assert(sizeof(Header) == 16);

// Classes of 64, 128, ... 2048 bytes, header included: ENet's packets, commands and
// acknowledgements, and the bytes of packets up to a datagram's size.
constexpr std::size_t CLASSES = 6;
constexpr std::size_t SMALLEST_CLASS_BITS = 6;
constexpr std::uint32_t UNPOOLED = 0xFFFFFFFFu;
// Each list holds at most this many bytes of spare blocks: a tick's volley to 64 players puts
// a few thousand packets, each with its release record, and as many commands in the 128-byte
// class at once.
constexpr std::size_t LIST_BYTES = 1024 * 1024;

constexpr std::size_t class_bytes(std::size_t size_class) {
    return std::size_t{1} << (size_class + SMALLEST_CLASS_BITS);
}
constexpr std::size_t class_limit(std::size_t size_class) {
    return LIST_BYTES / class_bytes(size_class);
}

// The class of a block of `total` bytes, header included; UNPOOLED beyond the largest.
constexpr std::uint32_t class_of(std::size_t total) {
    if (total > class_bytes(CLASSES - 1)) return UNPOOLED;
    const auto bits = static_cast<std::size_t>(std::bit_width(total - 1));
    return static_cast<std::uint32_t>(bits <= SMALLEST_CLASS_BITS ? 0 : bits - SMALLEST_CLASS_BITS);
}

struct FreeBlock {
    FreeBlock* next;
};

// Trivially destructible, so a release during the thread's own exit still finds it.
struct Lists {
    std::array<FreeBlock*, CLASSES> head;
    std::array<std::size_t, CLASSES> count;
    bool armed;
    bool closed;  // the thread is ending: blocks go straight back to the heap
};
constinit thread_local Lists lists{};

struct Drain {
    Drain() = default;
    Drain(const Drain&) = delete;
    Drain& operator=(const Drain&) = delete;
    ~Drain() {
        lists.closed = true;
        for (std::size_t c = 0; c < CLASSES; ++c) {
            while (lists.head[c] != nullptr) {
                FreeBlock* block = lists.head[c];
                lists.head[c] = block->next;
                std::free(block);
            }
            lists.count[c] = 0;
        }
    }
};

// Makes sure this thread's lists are emptied when it ends.
void arm() {
    static thread_local Drain drain;
    lists.armed = true;
}

// A block of `total` bytes, header included, from the list of `size_class` (the heap for
// UNPOOLED), with the header written.
void* take(std::uint32_t size_class, std::size_t total) {
    void* memory = nullptr;
    if (size_class == UNPOOLED) {
        memory = std::malloc(total);
    } else if (FreeBlock* spare = lists.head[size_class]; spare != nullptr) {
        lists.head[size_class] = spare->next;
        --lists.count[size_class];
        // A spare block has mostly left the cache by the time it is taken again; fetching the
        // next one now hides that miss behind the work until the next allocation.
        if (spare->next != nullptr) __builtin_prefetch(spare->next, 1);
        memory = spare;
    } else {
        memory = std::malloc(class_bytes(size_class));
    }
    if (memory == nullptr) return nullptr;
    auto* header = static_cast<Header*>(memory);
    header->size_class = size_class;
    return header + 1;
}

void* ENET_CALLBACK enet_allocate(std::size_t size) {
    return allocate(size);
}

void ENET_CALLBACK enet_release(void* block) {
    release(block);
}

bool install() {
    ENetCallbacks callbacks{};
    callbacks.malloc = &enet_allocate;
    callbacks.free = &enet_release;
    return enet_initialize_with_callbacks(ENET_VERSION, &callbacks) == 0;
}

const bool installed_at_start = install();

// The packet at the start of a block of create_packet() or wrap_packet(), rounded up so that
// what follows it is 16-byte aligned.
constexpr std::size_t round_up_16(std::size_t size) {
    return (size + 15) & ~std::size_t{15};
}
constexpr std::size_t PACKET_HEAD = round_up_16(sizeof(ENetPacket));

// A block that enet_free takes back: from these lists straight away once they are ENet's heap.
void* enet_block(std::size_t size) {
    return installed_at_start ? allocate(size) : enet_malloc(size);
}

}  // namespace

bool installed() {
    return installed_at_start;
}

void* allocate(std::size_t size) {
    if (size > SIZE_MAX - sizeof(Header)) return nullptr;
    const std::size_t total = size + sizeof(Header);
    return take(POOLED ? class_of(total) : UNPOOLED, total);
}

void release(void* block) {
    if (block == nullptr) return;
    Header* header = static_cast<Header*>(block) - 1;
    const std::uint32_t size_class = header->size_class;
    if (size_class == UNPOOLED || lists.closed ||
        lists.count[size_class] >= class_limit(size_class)) {
        std::free(header);
        return;
    }
    if (!lists.armed) arm();
    auto* spare = reinterpret_cast<FreeBlock*>(header);
    spare->next = lists.head[size_class];
    lists.head[size_class] = spare;
    ++lists.count[size_class];
}

std::size_t pooled_blocks() {
    std::size_t total = 0;
    for (const std::size_t count : lists.count) total += count;
    return total;
}

std::size_t list_limit(std::size_t size) {
    if (!POOLED || size > SIZE_MAX - sizeof(Header)) return 0;
    const std::uint32_t size_class = class_of(size + sizeof(Header));
    return size_class == UNPOOLED ? 0 : class_limit(size_class);
}

_ENetPacket* create_packet(const void* data, std::size_t size, std::uint32_t flags,
                           std::size_t extra) {
    // The bytes start 16-byte aligned, as a block of their own would.
    if (extra > SIZE_MAX - PACKET_HEAD - 15) return nullptr;
    const std::size_t head = PACKET_HEAD + round_up_16(extra);
    if (size > SIZE_MAX - head) return nullptr;
    void* block = enet_block(head + size);
    if (block == nullptr) return nullptr;
    auto* packet = new (block) ENetPacket{};
    packet->flags = flags | ENET_PACKET_FLAG_NO_ALLOCATE;
    packet->dataLength = size;
    if (size > 0) {
        packet->data = static_cast<enet_uint8*>(block) + head;
        if (data != nullptr) std::memcpy(packet->data, data, size);
    }
    return packet;
}

_ENetPacket* wrap_packet(const void* data, std::size_t size, std::uint32_t flags,
                         std::size_t extra) {
    if (extra > SIZE_MAX - PACKET_HEAD - sizeof(Header) - 15) return nullptr;
    // One per reliable send to each recipient: taken from its list without the trip through
    // allocate().
    const std::size_t bytes = PACKET_HEAD + round_up_16(extra);
    const std::size_t total = bytes + sizeof(Header);
    void* block =
        installed_at_start ? take(POOLED ? class_of(total) : UNPOOLED, total) : enet_malloc(bytes);
    if (block == nullptr) return nullptr;
    auto* packet = new (block) ENetPacket{};
    packet->flags = flags | ENET_PACKET_FLAG_NO_ALLOCATE;
    packet->data = static_cast<enet_uint8*>(const_cast<void*>(data));
    packet->dataLength = size;
    return packet;
}

void* packet_extra(_ENetPacket* packet) {
    return reinterpret_cast<unsigned char*>(packet) + PACKET_HEAD;
}

}  // namespace kelvarn::enet_memory
