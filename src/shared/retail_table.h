#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "shared/retail_value.h"

namespace kelvarn::retail {

// A flat namespace of named retail values in first-definition order. Defining a name again
// replaces its value in place (the last definition wins). Built once, then read-only; reads
// are safe from any thread.
class RetailTable {
  public:
    using Entry = std::pair<std::string, RetailValue>;

    // Defines or redefines a name (build time only).
    void define(std::string name, RetailValue value);

    // The value under the name, or null when the table has no such name.
    const RetailValue* find(std::string_view name) const;
    // The value under the name; throws KeyError carrying the name when absent.
    const RetailValue& at(std::string_view name) const;
    bool contains(std::string_view name) const { return find(name) != nullptr; }
    // Index of the name in entries(), or -1 when absent.
    std::int64_t index_of(std::string_view name) const;

    // Lookups by text with the reader's own fallback, used when the name is absent or holds a
    // value that is not a number (or not a text).
    std::int64_t int_or(std::string_view name, std::int64_t fallback) const;
    double double_or(std::string_view name, double fallback) const;
    std::string text_or(std::string_view name, std::string_view fallback) const;

    // The member of an enumeration type by its (or an alias's) name; the fallback when the type
    // or the member is absent, never an error.
    std::int64_t enum_member_or(std::string_view type, std::string_view member,
                                std::int64_t fallback) const;
    // Every member of an enumeration type, sorted by name (aliases excluded); empty when the
    // name does not hold an enumeration type.
    std::vector<std::pair<std::string, RetailValue>> enum_members(std::string_view type) const;

    // Every name with the given ending, in definition order.
    std::vector<std::string> names_ending_with(std::string_view suffix) const;

    // Every (name, value) in first-definition order.
    const std::vector<Entry>& entries() const { return entries_; }
    std::size_t size() const { return entries_.size(); }

  private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const {
            return std::hash<std::string_view>{}(s);
        }
    };
    std::vector<Entry> entries_;
    std::unordered_map<std::string, std::size_t, Hash, std::equal_to<>> index_;
};

}  // namespace kelvarn::retail
