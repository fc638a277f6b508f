#include "server/handlers/handler_modules.h"

#include <mutex>

namespace kelvarn {

void install_packet_handlers() {
    static std::once_flag once;
    std::call_once(once, [] {});
}

}  // namespace kelvarn
