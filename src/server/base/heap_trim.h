#pragma once

// Gives freed heap back to the system at a quiet moment. glibc returns the pages of freed
// memory only from the top of each heap on its own, so after join-and-leave churn the process
// kept what its peak held: 460 joins in a minute, each leaving with packets queued, raised the
// resident set from 75.0 to 81.8 MiB and it stayed there, with 19.5 MiB free inside the heap
// (bench_churn); malloc_trim then gave back 13.4 MiB (68.4 MiB) in 1.2 ms.
//
// Event-loop thread only.

#include <cstddef>
#include <cstdint>
#include <optional>

namespace kelvarn {

// Free bytes the heap must hold before a trim is worth its walk of the heap.
inline constexpr std::size_t HEAP_TRIM_MIN_FREE_BYTES = std::size_t{8} << 20;

class HeapTrimmer {
  public:
    /// Once per health window with a stamp that changes whenever a connection comes or goes:
    /// the first window without a change after one with changes is quiet, and the heap is
    /// trimmed there when it holds at least HEAP_TRIM_MIN_FREE_BYTES free. The resident bytes
    /// given back, when it trimmed.
    std::optional<std::size_t> on_window(std::uint64_t connections_stamp);

  private:
    std::optional<std::uint64_t> last_stamp_;
    bool changed_ = false;
};

/// Bytes the process holds resident now (0 when unknown).
std::size_t resident_bytes();

}  // namespace kelvarn
