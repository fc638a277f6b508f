#pragma once

#include <pthread.h>

#include <string>
#include <string_view>

namespace kelvarn {

// Names the calling thread for debuggers and process listings. The system keeps at most 15
// characters, so a longer name is cut rather than refused.
inline void set_current_thread_name(std::string_view name) {
    const std::string shortened(name.substr(0, 15));
    pthread_setname_np(pthread_self(), shortened.c_str());
}

}  // namespace kelvarn
