// The command-line splitter: words never empty, the name lower-cased, the raw arguments a tail
// of the input.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "server/commands/command_registry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto line = kelvarn::commands::split_command_line(text);
    if (!line) return 0;
    if (line->name.empty()) std::abort();
    for (const char c : line->name)
        if (c >= 'A' && c <= 'Z') std::abort();
    if (!text.ends_with(line->raw_args)) std::abort();
    for (const auto& word : line->args)
        if (word.empty()) std::abort();
    return 0;
}
