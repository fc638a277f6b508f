#pragma once

// Shorthands for the retail table builders (not for readers).

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "shared/retail_table.h"
#include "shared/retail_value.h"

namespace kelvarn::retail::build {

using V = RetailValue;

inline V list(std::initializer_list<V> items) {
    return V::list(V::Items(items));
}
inline V tuple(std::initializer_list<V> items) {
    return V::tuple(V::Items(items));
}
inline V map(std::initializer_list<std::pair<V, V>> entries) {
    return V::map(V::Entries(entries));
}

// The value standing under a name at this point of the build (derived values read it).
inline const V& standing(const RetailTable& table, std::string_view name) {
    return table.at(name);
}

// Copies every entry of one table into another in its order (the mode and audio copies).
inline void copy_into(RetailTable& target, const RetailTable& source) {
    for (const auto& [name, value] : source.entries()) target.define(name, value);
}

}  // namespace kelvarn::retail::build
