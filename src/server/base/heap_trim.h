#pragma once

// Gives freed heap back to the system at a quiet moment. glibc returns the pages of freed
// memory only from the top of each heap on its own, so after join-and-leave churn the process
// kept what its peak held: 460 joins in a minute, each leaving with packets queued, raised the
// resident set from 75.0 to 81.8 MiB and it stayed there, with 19.5 MiB free inside the heap
// (bench_churn); malloc_trim then gave back 13.4 MiB (68.4 MiB) in 1.2 ms.
// Its time grows with what it gives back, so it runs on a thread of its own: with 2 GiB free in
// the heap an inline trim held the loop thread 307 ms (18 steps' budget), and beside a trim on
// its own thread (419 ms) the loop thread's allocations waited 0.75 ms at most
// (BM_TrimOfALargeHeap).
//
// Event-loop thread only (the trim itself runs on the trimmer's thread).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <thread>

namespace kelvarn {

// Free bytes the heap must hold before a trim is worth its walk of the heap.
inline constexpr std::size_t HEAP_TRIM_MIN_FREE_BYTES = std::size_t{8} << 20;

class HeapTrimmer {
  public:
    HeapTrimmer() = default;
    HeapTrimmer(const HeapTrimmer&) = delete;
    HeapTrimmer& operator=(const HeapTrimmer&) = delete;
    /// Waits for a trim under way.
    ~HeapTrimmer();

    /// Once per health window with a stamp that changes whenever a connection comes or goes:
    /// the first window without a change after one with changes is quiet, and a trim starts
    /// there when the heap holds at least HEAP_TRIM_MIN_FREE_BYTES free and no trim is under
    /// way. Whether one started.
    bool on_window(std::uint64_t connections_stamp);
    /// The resident bytes the last trim gave back, once it has finished (once per trim).
    std::optional<std::size_t> take_result();
    /// Waits until no trim is under way.
    void wait();

  private:
    std::optional<std::uint64_t> last_stamp_;
    bool changed_ = false;
    std::thread worker_;
    std::atomic<bool> finished_{false};
    std::size_t released_ = 0;  // written by the worker before `finished_`
    bool unreported_ = false;
};

/// Bytes the process holds resident now (0 when unknown).
std::size_t resident_bytes();

}  // namespace kelvarn
