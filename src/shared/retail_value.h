#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvarn::retail {

class RetailValue;

// A named enumeration type of the retail client (`KILL`, `TEAM`, ...). Members keep their
// definition order; aliases are extra names for existing members and are not listed as members.
struct RetailEnum {
    std::string name;
    std::vector<std::pair<std::string, RetailValue>> members;
    std::vector<std::pair<std::string, std::size_t>> aliases;  // alias name, index into members

    // The member (or alias) of that name, or null when the type has none.
    const RetailValue* find(std::string_view member) const;
};

// One value of a retail table: null, truth value, whole number, floating-point number, text,
// list, tuple, map (ordered, keys of any kind) or enumeration type. Immutable once built;
// compound payloads are shared, so copies are cheap.
class RetailValue {
  public:
    enum class Kind { Null, Bool, Int, UInt, Float, Text, List, Tuple, Map, Enum };
    using Items = std::vector<RetailValue>;
    using Entries = std::vector<std::pair<RetailValue, RetailValue>>;

    RetailValue() = default;
    RetailValue(bool value);
    RetailValue(int value);
    RetailValue(std::int64_t value);
    // Whole numbers above the signed 64-bit range keep the UInt kind; smaller ones become Int.
    RetailValue(std::uint64_t value);
    RetailValue(double value);
    RetailValue(const char* value);
    RetailValue(std::string value);

    static RetailValue list(Items items);
    static RetailValue tuple(Items items);
    static RetailValue map(Entries entries);
    static RetailValue enumeration(RetailEnum type);

    Kind kind() const { return kind_; }
    bool is_null() const { return kind_ == Kind::Null; }
    // True for Int and UInt: the override mode's "whole number" (booleans are not numbers here).
    bool is_whole() const { return kind_ == Kind::Int || kind_ == Kind::UInt; }
    bool is_number() const { return is_whole() || kind_ == Kind::Float; }
    bool is_sequence() const { return kind_ == Kind::List || kind_ == Kind::Tuple; }

    // Typed reads; each throws ValueError when the value is of another kind.
    bool as_bool() const;
    std::int64_t as_int() const;          // Int only
    std::uint64_t as_uint64() const;      // UInt, or a non-negative Int
    double as_double() const;             // any number
    const std::string& as_text() const;   // Text only
    const Items& items() const;           // List or Tuple
    const Entries& entries() const;       // Map
    const RetailEnum& enum_type() const;  // Enum

    // Map lookup by key equality (numbers compare by value, texts by bytes); null when absent
    // or when this value is not a map.
    const RetailValue* find(const RetailValue& key) const;
    // Element of a list or tuple; null when out of range or not a sequence.
    const RetailValue* at(std::size_t index) const;

    // The retail client's plain text form (used in the override messages): 31, 0.5, True,
    // 'text' inside containers, [1, 2], (1, 2), {0: 'a'}, None.
    std::string plain_text() const;

    friend bool operator==(const RetailValue& a, const RetailValue& b);

  private:
    Kind kind_ = Kind::Null;
    bool bool_ = false;
    std::int64_t int_ = 0;
    std::uint64_t uint_ = 0;
    double float_ = 0.0;
    std::shared_ptr<const std::string> text_;
    std::shared_ptr<const Items> items_;
    std::shared_ptr<const Entries> entries_;
    std::shared_ptr<const RetailEnum> enum_;

    std::string repr() const;
};

}  // namespace kelvarn::retail
