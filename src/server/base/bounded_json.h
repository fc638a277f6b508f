#pragma once

// JSON from outside (operator files, map files, downloaded manifests) may nest without end.
// Parsing it is iterative, but printing, comparing and copying a value recurse once per level:
// these helpers bound what is printed and what is kept.

#include <cstddef>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace kelvarn {

// The deepest structure a bounded parse keeps, and that dump_bounded prints in full.
inline constexpr std::size_t MAX_JSON_DEPTH = 64;

// Whether `value` nests arrays and objects more than `limit` levels deep (a scalar is level 0,
// `[]` level 1). Walks without recursion.
template <typename Json>
bool deeper_than(const Json& value, std::size_t limit) {
    std::vector<std::pair<const Json*, std::size_t>> stack{{&value, 1}};
    while (!stack.empty()) {
        const auto [node, depth] = stack.back();
        stack.pop_back();
        if (!node->is_structured()) continue;
        if (depth > limit) return true;
        for (const auto& child : *node) stack.emplace_back(&child, depth + 1);
    }
    return false;
}

// The compact JSON text of `value` (bytes that are not UTF-8 become U+FFFD); a structure deeper
// than MAX_JSON_DEPTH is shown by its brackets alone, "[...]" or "{...}".
template <typename Json>
std::string dump_bounded(const Json& value) {
    if (value.is_structured() && deeper_than(value, MAX_JSON_DEPTH))
        return value.is_array() ? "[...]" : "{...}";
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

namespace bounded_json_detail {

// The parse behind parse_bounded and parse_bounded_or_throw; `too_deep` tells a refusal for depth.
template <typename Json>
Json parse(std::string_view text, std::size_t max_depth, std::set<std::string>* cut_members,
           bool allow_exceptions, bool& too_deep) {
    using Event = nlohmann::json::parse_event_t;
    std::string member;
    // The callback sees each structure's depth as it opens; refusing it keeps the parser from
    // building anything below.
    auto keep = [&](int depth, Event event, Json& parsed) {
        if (event == Event::key && depth == 1 && parsed.is_string())
            member = parsed.template get<std::string>();
        const bool opens = event == Event::object_start || event == Event::array_start;
        if (!opens || static_cast<std::size_t>(depth) < max_depth) return cut_members || !too_deep;
        if (cut_members != nullptr && depth > 1) {
            cut_members->insert(member);
        } else {
            too_deep = true;
        }
        return false;
    };
    return Json::parse(text, keep, allow_exceptions);
}

}  // namespace bounded_json_detail

// The JSON document of `text`, or a discarded value when it is not JSON or nests deeper than
// `max_depth`: what it returns may be copied, compared and printed freely (an ordered_json
// object copies its members whenever it grows, so even parsing one recurses). With `cut_members`
// a document that is an object is kept instead: a member that nests too deep keeps only its
// first `max_depth` levels and its name is added to `cut_members`.
template <typename Json = nlohmann::json>
Json parse_bounded(std::string_view text, std::size_t max_depth = MAX_JSON_DEPTH,
                   std::set<std::string>* cut_members = nullptr) {
    bool too_deep = false;
    Json document = bounded_json_detail::parse<Json>(text, max_depth, cut_members, false, too_deep);
    if (too_deep) return Json(nlohmann::json::value_t::discarded);
    return document;
}

// Why a document was refused: the parser's message, or "nested deeper than N levels".
class RefusedJson : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// As parse_bounded, but a refusal throws RefusedJson saying why.
template <typename Json = nlohmann::json>
Json parse_bounded_or_throw(std::string_view text, std::size_t max_depth = MAX_JSON_DEPTH) {
    bool too_deep = false;
    Json document;
    try {
        document = bounded_json_detail::parse<Json>(text, max_depth, nullptr, true, too_deep);
    } catch (const nlohmann::json::exception& error) {
        if (!too_deep) throw RefusedJson(error.what());
    }
    if (too_deep) {
        throw RefusedJson("nested deeper than " + std::to_string(max_depth) + " levels");
    }
    return document;
}

}  // namespace kelvarn
