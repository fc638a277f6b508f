/*
 * Turns loosely typed JSON values into integers, reals and points, and formats them for log lines.
 * The converters branch on the JSON type, and text goes to one of two private parsers that must
 * accept the whole trimmed string. to_point builds on to_float and adds the finite check that
 * to_float leaves to its callers. No state is kept between calls.
 */
#include "server/world/sidecar_values.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "shared/text.h"

namespace kelvarn::world::sidecar {
namespace {

// Decimal digits with single underscores between them, after an optional sign.
std::optional<long long> parse_int_text(std::string_view raw) {
    std::string_view t = text::strip(raw);
    bool negative = false;
    if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
        negative = t.front() == '-';
        t.remove_prefix(1);
    }
    // An underscore may only stand between digits: 1_000 reads as 1000, while _1, 1_ and 1__0 are
    // refused. A lone sign leaves t empty and is refused too.
    if (t.empty() || t.front() == '_' || t.back() == '_') return std::nullopt;
    unsigned long long value = 0;
    const unsigned long long limit =
        static_cast<unsigned long long>(std::numeric_limits<long long>::max());
    char previous = 0;
    for (char c : t) {
        if (c == '_') {
            if (previous == '_') return std::nullopt;
        } else if (c >= '0' && c <= '9') {
            const auto d = static_cast<unsigned long long>(c - '0');
            // Tested before multiplying, so value never passes limit. With 922337203685477580 read
            // so far, a 7 is accepted and an 8 refused. Negative text has the same limit, so the
            // negation at the end cannot overflow.
            if (value > (limit - d) / 10) return std::nullopt;
            value = value * 10 + d;
        } else {
            return std::nullopt;
        }
        previous = c;
    }
    const auto v = static_cast<long long>(value);
    return negative ? -v : v;
}

std::optional<double> parse_float_text(std::string_view raw) {
    std::string t = text::to_lower(text::strip(raw));
    if (t.empty()) return std::nullopt;
    std::string body = t;
    double sign = 1.0;
    if (body.front() == '+' || body.front() == '-') {
        sign = body.front() == '-' ? -1.0 : 1.0;
        body.erase(0, 1);
    }
    if (body == "inf" || body == "infinity") return sign * std::numeric_limits<double>::infinity();
    if (body == "nan") return std::numeric_limits<double>::quiet_NaN();
    // Only plain decimal forms; strtod alone would also take hexadecimal and "infinite".
    for (char c : body) {
        if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == '+' || c == '-' || c == '_')) {
            return std::nullopt;
        }
    }
    std::string digits;
    for (char c : t) {
        if (c != '_') digits += c;
    }
    errno = 0;
    char* end = nullptr;
    const double v = std::strtod(digits.c_str(), &end);
    // Both tests are needed: 1.5e leaves the e unread, while a lone underscore leaves digits
    // empty, where *end is already the terminator.
    if (end == digits.c_str() || *end != '\0') return std::nullopt;
    return v;
}

}  // namespace

std::optional<long long> to_int(const nlohmann::json& value) {
    if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
    // Must come before the is_number_integer branch, which is also true for unsigned numbers:
    // there 9223372036854775808 would wrap to a negative value.
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<long long>::max())) {
            return std::nullopt;
        }
        return static_cast<long long>(u);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    if (value.is_number_float()) {
        // Rounds towards zero, so 2.9 gives 2 and -2.9 gives -2. The 9.2e18 bound lies just inside
        // the long long range, which keeps the cast below defined.
        const double d = std::trunc(value.get<double>());
        // Reals beyond the 64-bit range are refused rather than wrapped.
        if (!std::isfinite(d) || d < -9.2e18 || d > 9.2e18) return std::nullopt;
        return static_cast<long long>(d);
    }
    if (value.is_string()) return parse_int_text(value.get_ref<const std::string&>());
    return std::nullopt;
}

std::optional<double> to_float(const nlohmann::json& value) {
    if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
    if (value.is_number()) return value.get<double>();
    if (value.is_string()) return parse_float_text(value.get_ref<const std::string&>());
    return std::nullopt;
}

std::optional<Vec3> to_point(const nlohmann::json& value) {
    if (!value.is_array() || value.size() < 3) return std::nullopt;
    Vec3 out{};
    for (std::size_t i = 0; i < 3; ++i) {
        const auto v = to_float(value[i]);
        if (!v || !std::isfinite(*v)) return std::nullopt;
        out[i] = *v;
    }
    return out;
}

std::string repr(const nlohmann::json& value) {
    if (value.is_string()) return text::quoted(value.get_ref<const std::string&>());
    if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
    if (value.is_null()) return "None";
    if (value.is_array()) {
        std::string out = "[";
        bool first = true;
        for (const auto& item : value) {
            if (!first) out += ", ";
            // Nested items go through repr again, so [true, null] comes out as [True, None].
            out += repr(item);
            first = false;
        }
        return out + "]";
    }
    if (value.is_object()) {
        std::string out = "{";
        bool first = true;
        for (const auto& [key, item] : value.items()) {
            if (!first) out += ", ";
            out += text::quoted(key) + ": " + repr(item);
            first = false;
        }
        return out + "}";
    }
    return value.dump();
}

}  // namespace kelvarn::world::sidecar
