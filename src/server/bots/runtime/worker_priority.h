#pragma once

#include <pthread.h>
#include <sched.h>

namespace kelvarn::bots {

// Marks the calling thread as throughput work. Such a thread, woken by the gameplay thread,
// does not preempt it on the core it woke on: it waits for the loop's idle time or another core
// instead of stretching the running tick. Its share of the processor is unchanged. Best effort:
// where the policy is refused the thread runs as before.
inline void mark_background_worker_thread() {
#ifdef SCHED_BATCH
    sched_param param{};
    param.sched_priority = 0;
    (void)pthread_setschedparam(pthread_self(), SCHED_BATCH, &param);
#endif
}

}  // namespace kelvarn::bots
