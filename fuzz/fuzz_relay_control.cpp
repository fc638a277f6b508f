// The relay helper's control lines: any bytes are split and checked without a crash, every
// accepted field keeps to its bounds, and a row either parses whole or is refused.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "server/online/relay_controller.h"
#include "shared/errors.h"
#include "shared/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    kelvarn::relay::Event fields;
    try {
        fields = kelvarn::relay::split_line(line);
    } catch (const kelvarn::ValueError&) {
        return 0;
    }
    if (fields.empty() || fields.size() > kelvarn::relay::MAX_FIELDS) __builtin_trap();
    for (const auto& field : fields) {
        try {
            const std::string text = kelvarn::relay::decode(field);
            if (text.size() > 160 || !kelvarn::utf8::is_valid(text)) __builtin_trap();
            if (kelvarn::relay::encode(text).size() != field.size()) __builtin_trap();
        } catch (const kelvarn::ValueError&) {
        }
        try {
            const std::string id = kelvarn::relay::steam_id(field);
            if (id.empty() || id.size() > 20) __builtin_trap();
        } catch (const kelvarn::ValueError&) {
        }
    }
    try {
        const kelvarn::relay::Row row = kelvarn::relay::parse_row(fields);
        if (row.players > row.maximum || row.name.empty() || row.key.empty()) __builtin_trap();
    } catch (const kelvarn::ValueError&) {
    }
    return 0;
}
