#include "server/base/heap_trim.h"

#include <unistd.h>

#include <cstdio>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace kelvarn {

std::size_t resident_bytes() {
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    if (statm == nullptr) return 0;
    unsigned long size = 0;
    unsigned long resident = 0;
    const int read = std::fscanf(statm, "%lu %lu", &size, &resident);
    std::fclose(statm);
    if (read != 2) return 0;
    return static_cast<std::size_t>(resident) * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

std::optional<std::size_t> HeapTrimmer::on_window(std::uint64_t connections_stamp) {
    const std::optional<std::uint64_t> last = last_stamp_;
    last_stamp_ = connections_stamp;
    if (!last) return std::nullopt;
    if (connections_stamp != *last) {
        changed_ = true;
        return std::nullopt;
    }
    if (!changed_) return std::nullopt;
    changed_ = false;
#if defined(__GLIBC__)
    const struct mallinfo2 heap = mallinfo2();
    if (heap.fordblks < HEAP_TRIM_MIN_FREE_BYTES) return std::nullopt;
    const std::size_t before = resident_bytes();
    malloc_trim(0);
    const std::size_t after = resident_bytes();
    return before > after ? before - after : 0;
#else
    return std::nullopt;
#endif
}

}  // namespace kelvarn
