#pragma once

// Small typed reads of retail-table values (maps and lists) for the data modules.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "shared/retail_value.h"

namespace kelvarn::data_read {

/// The value of a map under a whole-number key, or null when absent.
const retail::RetailValue* entry(const retail::RetailValue& map, std::int64_t key);

/// The value of a map under a text key, or null when absent.
const retail::RetailValue* entry(const retail::RetailValue& map, std::string_view key);

/// A list or tuple of whole numbers; an empty list for any other value.
std::vector<int> int_list(const retail::RetailValue& value);

}  // namespace kelvarn::data_read
