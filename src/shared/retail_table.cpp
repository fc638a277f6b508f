/*
 * Stores named values in definition order, with index_ mapping each name to its position in
 * entries_. Lookups go through that index; at() throws on a missing name, while the typed readers
 * return the caller's fallback if the name is absent or the value has the wrong kind.
 */
#include "shared/retail_table.h"

#include <algorithm>

#include "shared/errors.h"

namespace kelvarn::retail {

// Redefining a name replaces its value but keeps its original position, so index_of stays stable.
void RetailTable::define(std::string name, RetailValue value) {
    const auto it = index_.find(name);
    if (it != index_.end()) {
        entries_[it->second].second = std::move(value);
        return;
    }
    // The size before the append is the new entry's position. This must come first, because the
    // next line moves the name away.
    index_.emplace(name, entries_.size());
    entries_.emplace_back(std::move(name), std::move(value));
}

const RetailValue* RetailTable::find(std::string_view name) const {
    const auto it = index_.find(name);
    return it == index_.end() ? nullptr : &entries_[it->second].second;
}

const RetailValue& RetailTable::at(std::string_view name) const {
    const RetailValue* value = find(name);
    if (value == nullptr) throw KeyError(std::string(name));
    return *value;
}

std::int64_t RetailTable::index_of(std::string_view name) const {
    const auto it = index_.find(name);
    return it == index_.end() ? -1 : static_cast<std::int64_t>(it->second);
}

std::int64_t RetailTable::int_or(std::string_view name, std::int64_t fallback) const {
    const RetailValue* value = find(name);
    if (value == nullptr) return fallback;
    if (value->kind() == RetailValue::Kind::Int) return value->as_int();
    // Booleans read as 1 or 0; other kinds, including floating-point numbers, give the fallback
    // and are not truncated.
    if (value->kind() == RetailValue::Kind::Bool) return value->as_bool() ? 1 : 0;
    return fallback;
}

double RetailTable::double_or(std::string_view name, double fallback) const {
    const RetailValue* value = find(name);
    if (value == nullptr || !value->is_number()) return fallback;
    return value->as_double();
}

std::string RetailTable::text_or(std::string_view name, std::string_view fallback) const {
    const RetailValue* value = find(name);
    if (value == nullptr || value->kind() != RetailValue::Kind::Text) return std::string(fallback);
    return value->as_text();
}

std::int64_t RetailTable::enum_member_or(std::string_view type, std::string_view member,
                                         std::int64_t fallback) const {
    const RetailValue* value = find(type);
    if (value == nullptr || value->kind() != RetailValue::Kind::Enum) return fallback;
    const RetailValue* found = value->enum_type().find(member);
    if (found == nullptr || found->kind() != RetailValue::Kind::Int) return fallback;
    return found->as_int();
}

std::vector<std::pair<std::string, RetailValue>> RetailTable::enum_members(
    std::string_view type) const {
    const RetailValue* value = find(type);
    if (value == nullptr || value->kind() != RetailValue::Kind::Enum) return {};
    // Takes a copy, so sorting by name leaves the stored member order unchanged.
    auto members = value->enum_type().members;
    std::sort(members.begin(), members.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    return members;
}

std::vector<std::string> RetailTable::names_ending_with(std::string_view suffix) const {
    std::vector<std::string> names;
    for (const auto& [name, value] : entries_) {
        // The length check keeps the subtraction below from wrapping around. An empty suffix
        // matches every name.
        if (name.size() >= suffix.size() &&
            std::string_view(name).substr(name.size() - suffix.size()) == suffix) {
            names.push_back(name);
        }
    }
    return names;
}

}  // namespace kelvarn::retail
