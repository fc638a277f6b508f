// The ban list reader: any file text gives a list or a refusal, never a crash, and what it
// gives writes back into text the reader takes again.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "server/moderation/ban_manager.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto bans = kelvarn::parse_ban_file(text);
    if (bans) {
        const auto again = kelvarn::parse_ban_file(kelvarn::format_ban_file(*bans));
        if (!again || again->size() != bans->size()) std::abort();
    }
    kelvarn::parse_duration(text);
    kelvarn::address_key_from_text(text);
    return 0;
}
