#pragma once

// A read of a FIFO must come back at once with a refusal; a reader that opens the FIFO blocks
// until a writer comes. These run the read on another thread and unblock it when it hangs.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>

namespace kelvarn::test {

// What `read` returns, or "blocked" when it is still blocked after five seconds (a writer then
// opens the FIFO and closes it again, which ends both the reader's open and its read).
inline std::string outcome_unless_blocked(const std::function<std::string()>& read,
                                          const std::filesystem::path& fifo) {
    auto outcome = std::async(std::launch::async, read);
    if (outcome.wait_for(std::chrono::seconds(5)) == std::future_status::ready)
        return outcome.get();
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0) ::close(writer);
    outcome.wait();
    return "blocked";
}

}  // namespace kelvarn::test
