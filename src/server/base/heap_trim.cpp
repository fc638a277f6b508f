/*
 * Measures the process's resident memory and, in a quiet window, runs malloc_trim on a worker
 * thread. on_window starts the worker, which publishes its result through finished_; take_result
 * picks the result up and joins the worker.
 */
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
    // statm counts pages: 19200 resident pages of 4096 bytes are 75 MiB.
    return static_cast<std::size_t>(resident) * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

HeapTrimmer::~HeapTrimmer() {
    wait();
}

void HeapTrimmer::wait() {
    if (worker_.joinable()) worker_.join();
}

std::optional<std::size_t> HeapTrimmer::take_result() {
    // The acquire load pairs with the worker's release store, so released_ is complete once
    // finished_ reads true.
    if (!unreported_ || !finished_.load(std::memory_order_acquire)) return std::nullopt;
    wait();
    unreported_ = false;
    return released_;
}

bool HeapTrimmer::on_window(std::uint64_t connections_stamp) {
    const std::optional<std::uint64_t> last = last_stamp_;
    last_stamp_ = connections_stamp;
    if (!last) return false;
    if (connections_stamp != *last) {
        changed_ = true;
        return false;
    }
    // changed_ stays set while a trim runs, so a later quiet window can still start the next one.
    if (!changed_ || (worker_.joinable() && !finished_.load(std::memory_order_acquire)))
        return false;
    changed_ = false;
#if defined(__GLIBC__)
    const struct mallinfo2 heap = mallinfo2();
    if (heap.fordblks < HEAP_TRIM_MIN_FREE_BYTES) return false;
    // Assigning to a joinable std::thread ends the program, so the finished worker is joined
    // first.
    wait();
    finished_.store(false, std::memory_order_relaxed);
    unreported_ = true;
    worker_ = std::thread([this] {
        const std::size_t before = resident_bytes();
        malloc_trim(0);
        const std::size_t after = resident_bytes();
        released_ = before > after ? before - after : 0;
        finished_.store(true, std::memory_order_release);
    });
    return true;
#else
    return false;
#endif
}

}  // namespace kelvarn
