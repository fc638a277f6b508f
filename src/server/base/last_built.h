#pragma once

// The last value a process built, by the digest of what it was built from: a build of the same
// input again (the next match on the same map, every server a test program starts) takes a copy
// instead of building anew. One entry, shared by every thread.

#include <memory>
#include <mutex>
#include <utility>

namespace kelvarn {

template <class Digest, class Value>
class LastBuilt {
  public:
    /// The value kept for `digest`, or `build()` kept in its place. Builds run outside the lock,
    /// so two threads may build one input at once; the later is kept.
    template <class Build>
    std::shared_ptr<const Value> find_or_build(const Digest& digest, Build&& build) {
        {
            const std::lock_guard hold(lock_);
            if (value_ && digest_ == digest) return value_;
        }
        auto value = std::make_shared<const Value>(std::forward<Build>(build)());
        const std::lock_guard hold(lock_);
        digest_ = digest;
        value_ = value;
        return value;
    }

  private:
    std::mutex lock_;
    Digest digest_{};
    std::shared_ptr<const Value> value_;
};

}  // namespace kelvarn
