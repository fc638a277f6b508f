/*
 * Builds, reads, compares and prints the retail value type. Each value carries a kind tag, and the
 * constructors and factories set that tag together with the one field it selects; compound kinds
 * keep their payload behind a shared pointer to const data. The typed reads check the tag first
 * and go through wrong_kind on a mismatch, while find and at answer null instead. Equality and
 * repr both recurse through nested lists, tuples and maps.
 */
#include "shared/retail_value.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "shared/errors.h"

namespace kelvarn::retail {

namespace {

// Int and UInt share one wording because callers see both as whole numbers; the split only records
// which field holds the value.
const char* kind_name(RetailValue::Kind kind) {
    switch (kind) {
        case RetailValue::Kind::Null:
            return "null";
        case RetailValue::Kind::Bool:
            return "truth value";
        case RetailValue::Kind::Int:
        case RetailValue::Kind::UInt:
            return "whole number";
        case RetailValue::Kind::Float:
            return "floating-point number";
        case RetailValue::Kind::Text:
            return "text";
        case RetailValue::Kind::List:
            return "list";
        case RetailValue::Kind::Tuple:
            return "tuple";
        case RetailValue::Kind::Map:
            return "map";
        case RetailValue::Kind::Enum:
            return "enumeration type";
    }
    return "value";
}

// Being noreturn lets as_uint64 and as_double end in this call without a return value.
[[noreturn]] void wrong_kind(RetailValue::Kind have, const char* want) {
    throw ValueError(std::string("retail value is a ") + kind_name(have) + ", not a " + want);
}

// The shortest round-trip form, laid out as the retail client prints floats: fixed notation
// with at least one decimal for exponents -4 to 15, else d.ddde+XX.
std::string float_text(double value) {
    // These forms carry no exponent, so they must leave before the search for 'e' below.
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    char buffer[64];
    // Without a precision argument, to_chars gives the fewest digits that read back as the same
    // double.
    auto result =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    std::string sci(buffer, result.ptr);
    std::string sign;
    if (!sci.empty() && sci[0] == '-') {
        sign = "-";
        sci.erase(0, 1);
    }
    // Splits the text into bare digits and a power of ten: 12.5 arrives as 1.25e+01 and becomes
    // "125" with exponent 1.
    const auto e = sci.find('e');
    std::string digits;
    for (std::size_t i = 0; i < e; ++i) {
        if (sci[i] != '.') digits += sci[i];
    }
    const int exponent = std::stoi(sci.substr(e + 1));
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    std::string out;
    if (exponent >= -4 && exponent < 16) {
        if (exponent >= 0) {
            // The first exponent + 1 digits form the whole part, padded with zeros when there are
            // too few. "125" with exponent 1 gives 12.5; "1" with exponent 3 gives 1000.0.
            std::string whole =
                digits.substr(0, std::min<std::size_t>(digits.size(), exponent + 1));
            whole.append(static_cast<std::size_t>(exponent + 1) - whole.size(), '0');
            std::string fraction = digits.size() > static_cast<std::size_t>(exponent + 1)
                                       ? digits.substr(exponent + 1)
                                       : "0";
            out = whole + "." + fraction;
        } else {
            // The first digit stands at decimal place -exponent, so one zero fewer goes before it:
            // "15" with exponent -3 gives 0.0015.
            out = "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
        }
    } else {
        // A lone digit gets no decimal point here, so 0.00001 prints as 1e-05.
        out = digits.substr(0, 1);
        if (digits.size() > 1) out += "." + digits.substr(1);
        const int magnitude = exponent < 0 ? -exponent : exponent;
        out += exponent < 0 ? "e-" : "e+";
        // The exponent has at least two digits.
        if (magnitude < 10) out += "0";
        out += std::to_string(magnitude);
    }
    return sign + out;
}

std::string quoted(const std::string& text) {
    // Double quotes are used only when they save escaping: it's becomes "it's", but a text holding
    // both quote characters stays in single quotes with its single quotes escaped.
    const bool use_double =
        text.find('\'') != std::string::npos && text.find('"') == std::string::npos;
    const char quote = use_double ? '"' : '\'';
    std::string out(1, quote);
    for (char c : text) {
        if (c == '\\' || c == quote) {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else {
            out += c;
        }
    }
    out += quote;
    return out;
}

// Numbers (and truth values, which count as 0 and 1) compare by value.
bool numeric(const RetailValue& v) {
    return v.is_number() || v.kind() == RetailValue::Kind::Bool;
}

}  // namespace

// Real members are searched first, so an alias spelled like a member never hides it. An alias
// whose index lies outside members is passed over. The pointer refers into members and lasts only
// as long as that vector is unchanged.
const RetailValue* RetailEnum::find(std::string_view member) const {
    for (const auto& [name, value] : members) {
        if (name == member) return &value;
    }
    for (const auto& [name, index] : aliases) {
        if (name == member && index < members.size()) return &members[index].second;
    }
    return nullptr;
}

RetailValue::RetailValue(bool value) : kind_(Kind::Bool), bool_(value) {}
RetailValue::RetailValue(int value) : kind_(Kind::Int), int_(value) {}
RetailValue::RetailValue(std::int64_t value) : kind_(Kind::Int), int_(value) {}
RetailValue::RetailValue(std::uint64_t value) {
    // Keeps one representation per number: UInt always means a value above the signed maximum.
    // 9223372036854775807 becomes Int and 9223372036854775808 becomes UInt.
    if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        kind_ = Kind::Int;
        int_ = static_cast<std::int64_t>(value);
    } else {
        kind_ = Kind::UInt;
        uint_ = value;
    }
}
RetailValue::RetailValue(double value) : kind_(Kind::Float), float_(value) {}
// Without this overload a string literal would convert to bool rather than to std::string.
RetailValue::RetailValue(const char* value) : RetailValue(std::string(value)) {}
RetailValue::RetailValue(std::string value)
    : kind_(Kind::Text), text_(std::make_shared<const std::string>(std::move(value))) {}

// Kind and payload are set together, so a List or Tuple always has a non-null items_, which the
// readers dereference unchecked.
RetailValue RetailValue::list(Items items) {
    RetailValue v;
    v.kind_ = Kind::List;
    v.items_ = std::make_shared<const Items>(std::move(items));
    return v;
}

// Shares the list storage; only the tag differs, and that is enough to make [1] and (1,) unequal.
RetailValue RetailValue::tuple(Items items) {
    RetailValue v = list(std::move(items));
    v.kind_ = Kind::Tuple;
    return v;
}

// Entries keep the given order and duplicate keys are not merged; find returns the first match.
RetailValue RetailValue::map(Entries entries) {
    RetailValue v;
    v.kind_ = Kind::Map;
    v.entries_ = std::make_shared<const Entries>(std::move(entries));
    return v;
}

// Every call creates a new type object, and equality goes by that object, so only copies of one
// result compare equal.
RetailValue RetailValue::enumeration(RetailEnum type) {
    RetailValue v;
    v.kind_ = Kind::Enum;
    v.enum_ = std::make_shared<const RetailEnum>(std::move(type));
    return v;
}

bool RetailValue::as_bool() const {
    if (kind_ != Kind::Bool) wrong_kind(kind_, "truth value");
    return bool_;
}

std::int64_t RetailValue::as_int() const {
    // UInt is refused as well, since its values never fit the signed range.
    if (kind_ != Kind::Int) wrong_kind(kind_, "whole number");
    return int_;
}

std::uint64_t RetailValue::as_uint64() const {
    if (kind_ == Kind::UInt) return uint_;
    // A negative Int falls through to the error instead of wrapping to a huge value.
    if (kind_ == Kind::Int && int_ >= 0) return static_cast<std::uint64_t>(int_);
    wrong_kind(kind_, "non-negative whole number");
}

// Truth values are refused here although equality counts them as numbers. Whole numbers beyond
// 2^53 may be rounded.
double RetailValue::as_double() const {
    switch (kind_) {
        case Kind::Float:
            return float_;
        case Kind::Int:
            return static_cast<double>(int_);
        case Kind::UInt:
            return static_cast<double>(uint_);
        default:
            wrong_kind(kind_, "number");
    }
}

// The reference points into the shared payload and stays valid while any copy of this value still
// holds it.
const std::string& RetailValue::as_text() const {
    if (kind_ != Kind::Text) wrong_kind(kind_, "text");
    return *text_;
}

const RetailValue::Items& RetailValue::items() const {
    if (!is_sequence()) wrong_kind(kind_, "list");
    return *items_;
}

const RetailValue::Entries& RetailValue::entries() const {
    if (kind_ != Kind::Map) wrong_kind(kind_, "map");
    return *entries_;
}

const RetailEnum& RetailValue::enum_type() const {
    if (kind_ != Kind::Enum) wrong_kind(kind_, "enumeration type");
    return *enum_;
}

const RetailValue* RetailValue::find(const RetailValue& key) const {
    if (kind_ != Kind::Map) return nullptr;
    // A linear scan using value equality, so the key 1 is also found by 1.0 or by true.
    for (const auto& [k, v] : *entries_) {
        if (k == key) return &v;
    }
    return nullptr;
}

const RetailValue* RetailValue::at(std::size_t index) const {
    if (!is_sequence() || index >= items_->size()) return nullptr;
    return &(*items_)[index];
}

bool operator==(const RetailValue& a, const RetailValue& b) {
    using Kind = RetailValue::Kind;
    // Numbers are settled before the kinds are compared, because 1, 1.0 and true must be equal
    // across kinds.
    if (numeric(a) && numeric(b)) {
        auto whole = [](const RetailValue& v, bool& is_whole) -> long double {
            is_whole = v.kind() != Kind::Float;
            if (v.kind() == Kind::Bool) return v.bool_ ? 1 : 0;
            if (v.kind() == Kind::Int) return static_cast<long double>(v.int_);
            if (v.kind() == Kind::UInt) return static_cast<long double>(v.uint_);
            return static_cast<long double>(v.float_);
        };
        bool wa = false;
        bool wb = false;
        const long double x = whole(a, wa);
        const long double y = whole(b, wb);
        if (wa && wb) {
            // Compare whole numbers exactly, including the UInt range.
            const bool na = a.kind() == Kind::Int && a.int_ < 0;
            // Signs are compared first, since the unsigned cast below turns -1 into
            // 18446744073709551615, which a UInt can really hold.
            const bool nb = b.kind() == Kind::Int && b.int_ < 0;
            if (na != nb) return false;
            auto magnitude = [](const RetailValue& v) -> std::uint64_t {
                if (v.kind() == Kind::Bool) return v.bool_ ? 1 : 0;
                if (v.kind() == Kind::UInt) return v.uint_;
                return static_cast<std::uint64_t>(v.int_);
            };
            return magnitude(a) == magnitude(b);
        }
        // At least one side is a Float here; a NaN is therefore unequal to everything, itself
        // included.
        return x == y;
    }
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
        case Kind::Null:
            return true;
        case Kind::Text:
            return *a.text_ == *b.text_;
        case Kind::List:
        case Kind::Tuple:
            return *a.items_ == *b.items_;
        case Kind::Map:
            // Entries are compared pairwise in order, so maps with the same pairs in a different
            // order are unequal.
            return *a.entries_ == *b.entries_;
        case Kind::Enum:
            // Compares identity, not content: two separately built types with the same name and
            // members differ.
            return a.enum_ == b.enum_;
        default:
            return false;
    }
}

std::string RetailValue::plain_text() const {
    // Only a text at the top level goes without quotes; inside a container repr quotes it, so a
    // stays a but a list of it prints ['a'].
    if (kind_ == Kind::Text) return *text_;
    return repr();
}

std::string RetailValue::repr() const {
    switch (kind_) {
        case Kind::Null:
            return "None";
        case Kind::Bool:
            return bool_ ? "True" : "False";
        case Kind::Int:
            return std::to_string(int_);
        case Kind::UInt:
            return std::to_string(uint_);
        case Kind::Float:
            return float_text(float_);
        case Kind::Text:
            return quoted(*text_);
        case Kind::List:
        case Kind::Tuple: {
            const bool list = kind_ == Kind::List;
            std::string out = list ? "[" : "(";
            for (std::size_t i = 0; i < items_->size(); ++i) {
                if (i > 0) out += ", ";
                out += (*items_)[i].repr();
            }
            // The trailing comma marks a one-element tuple, (1,), while an empty one prints as ().
            if (!list && items_->size() == 1) out += ",";
            out += list ? "]" : ")";
            return out;
        }
        case Kind::Map: {
            std::string out = "{";
            bool first = true;
            for (const auto& [k, v] : *entries_) {
                if (!first) out += ", ";
                first = false;
                out += k.repr() + ": " + v.repr();
            }
            return out + "}";
        }
        case Kind::Enum:
            return "<enum '" + enum_->name + "'>";
    }
    return "";
}

}  // namespace kelvarn::retail
