/*
 * Wraps plain keys as RetailValue for map lookups and turns retail sequences into int vectors.
 */
#include "server/data/retail_read.h"

namespace kelvarn::data_read {

const retail::RetailValue* entry(const retail::RetailValue& map, std::int64_t key) {
    return map.find(retail::RetailValue(key));
}

const retail::RetailValue* entry(const retail::RetailValue& map, std::string_view key) {
    return map.find(retail::RetailValue(std::string(key)));
}

std::vector<int> int_list(const retail::RetailValue& value) {
    std::vector<int> out;
    if (!value.is_sequence()) return out;
    for (const auto& item : value.items()) {
        // Items that are not whole numbers are skipped, so the result can be shorter than the
        // sequence.
        if (item.is_whole()) out.push_back(static_cast<int>(item.as_int()));
    }
    return out;
}

}  // namespace kelvarn::data_read
