#include <string>
#include <vector>

#include "server/bots/runtime/worker_process.h"
#include "server/host/server_entry.h"

int main(int argc, char** argv) {
    // A bot worker child is a fresh start of this program: it must never become a server.
    if (const auto worker = kelvarn::bots::run_worker_child_if_requested(argc, argv))
        return *worker;
    return kelvarn::run(std::vector<std::string>(argv + 1, argv + argc));
}
