#pragma once

// JSON from outside (operator files, map files, downloaded manifests) may nest without end.
// Parsing it is iterative, but printing, comparing and copying a value recurse once per level:
// these helpers bound what is printed and what is kept.

#include <cstddef>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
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

// Builds the document from the parser's events, without recursion and in time linear in the text
// (nlohmann's callback parser scans an ordered object for every key and its parent for every
// nested object). Each open structure has a frame of its own and moves into its parent when it
// closes. A structure that opens with `max_depth` already open is refused: with `cut_members`
// and below the top level's members it is skipped whole and never reaches its parent (an earlier
// member of the same name stays).
template <typename Json>
class BoundedBuilder {
  public:
    using string_t = typename Json::string_t;

    BoundedBuilder(std::size_t max_depth, std::set<std::string>* cut_members)
        : max_depth_(max_depth), cut_members_(cut_members) {}

    bool null() { return put(Json(nullptr)); }
    bool boolean(bool value) { return put(Json(value)); }
    bool number_integer(typename Json::number_integer_t value) { return put(Json(value)); }
    bool number_unsigned(typename Json::number_unsigned_t value) { return put(Json(value)); }
    bool number_float(typename Json::number_float_t value, const string_t&) {
        return put(Json(value));
    }
    bool string(string_t& value) { return put(Json(value)); }
    bool binary(typename Json::binary_t& value) { return put(Json(std::move(value))); }
    bool start_object(std::size_t) { return open(Json::value_t::object); }
    bool start_array(std::size_t) { return open(Json::value_t::array); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(string_t& name) {
        if (skipped_ > 0) return true;
        if (frames_.size() == 1) member_ = name;
        frames_.back().key = name;
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const typename Json::exception& error) {
        error_ = error.what();
        return false;
    }

    bool too_deep() const { return too_deep_; }
    // The parser's message when the text is not JSON, else empty.
    const std::string& error() const { return error_; }
    Json take() { return std::move(root_); }

  private:
    using object_t = typename Json::object_t;
    // ordered_json keeps its members in a vector that its own lookups scan.
    static constexpr bool ORDERED = requires { typename object_t::Container; };
    // Up to this many members a scan is cheaper than an index.
    static constexpr std::size_t SCAN_LIMIT = 16;

    struct Frame {
        Json value;
        string_t key;  // in an object, the name of the member being read
        std::unordered_map<string_t, std::size_t> index;  // member positions, for ORDERED only
    };

    bool open(typename Json::value_t type) {
        if (skipped_ > 0) {
            ++skipped_;
            return true;
        }
        if (frames_.size() >= max_depth_) {
            if (cut_members_ == nullptr || frames_.size() <= 1) {
                too_deep_ = true;
                return false;
            }
            cut_members_->insert(member_);
            skipped_ = 1;
            return true;
        }
        frames_.push_back(Frame{Json(type), {}, {}});
        return true;
    }

    bool close() {
        if (skipped_ > 0) {
            --skipped_;
            return true;
        }
        Json done = std::move(frames_.back().value);
        frames_.pop_back();
        return put(std::move(done));
    }

    bool put(Json value) {
        if (skipped_ > 0) return true;
        if (frames_.empty()) {
            root_ = std::move(value);
            return true;
        }
        Frame& parent = frames_.back();
        if (parent.value.is_array()) {
            parent.value.template get_ref<typename Json::array_t&>().push_back(std::move(value));
        } else if constexpr (ORDERED) {
            add_ordered(parent, std::move(value));
        } else {
            // A repeated name keeps its last value, as std::map's operator[] would.
            parent.value.template get_ref<object_t&>().insert_or_assign(std::move(parent.key),
                                                                        std::move(value));
        }
        return true;
    }

    // A repeated name keeps its first place and its last value, as ordered_json's operator[].
    static void add_ordered(Frame& parent, Json value) {
        auto& members =
            static_cast<typename object_t::Container&>(parent.value.template get_ref<object_t&>());
        std::size_t place = members.size();
        if (members.size() < SCAN_LIMIT) {
            for (std::size_t i = 0; i < members.size() && place == members.size(); ++i) {
                if (members[i].first == parent.key) place = i;
            }
        } else {
            if (parent.index.empty()) {
                for (std::size_t i = 0; i < members.size(); ++i)
                    parent.index.emplace(members[i].first, i);
            }
            place = parent.index.try_emplace(parent.key, members.size()).first->second;
        }
        if (place < members.size()) {
            members[place].second = std::move(value);
        } else {
            members.emplace_back(std::move(parent.key), std::move(value));
        }
    }

    std::size_t max_depth_;
    std::set<std::string>* cut_members_;
    std::vector<Frame> frames_;
    std::size_t skipped_ = 0;  // levels open inside a refused structure
    std::string member_;       // the top-level member being read
    bool too_deep_ = false;
    std::string error_;
    Json root_;
};

// The parse behind parse_bounded and parse_bounded_or_throw: the document, or a discarded value
// with `builder` telling why.
template <typename Json>
Json parse(std::string_view text, BoundedBuilder<Json>& builder) {
    if (!Json::sax_parse(text, &builder)) return Json(nlohmann::json::value_t::discarded);
    return builder.take();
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
    bounded_json_detail::BoundedBuilder<Json> builder(max_depth, cut_members);
    return bounded_json_detail::parse(text, builder);
}

// Why a document was refused: the parser's message, or "nested deeper than N levels".
class RefusedJson : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// As parse_bounded, but a refusal throws RefusedJson saying why.
template <typename Json = nlohmann::json>
Json parse_bounded_or_throw(std::string_view text, std::size_t max_depth = MAX_JSON_DEPTH) {
    bounded_json_detail::BoundedBuilder<Json> builder(max_depth, nullptr);
    Json document = bounded_json_detail::parse(text, builder);
    if (builder.too_deep()) {
        throw RefusedJson("nested deeper than " + std::to_string(max_depth) + " levels");
    }
    if (!builder.error().empty()) throw RefusedJson(builder.error());
    return document;
}

// The parser behind these is compiled once, in bounded_json.cpp, for the two document types the
// tree uses: instantiated in every file that parses, it cost each about 4 s of optimised compile
// (ban_manager.cpp took 8.9 s instead of 4.2 s).
extern template nlohmann::json parse_bounded<nlohmann::json>(std::string_view, std::size_t,
                                                             std::set<std::string>*);
extern template nlohmann::ordered_json parse_bounded<nlohmann::ordered_json>(
    std::string_view, std::size_t, std::set<std::string>*);
extern template nlohmann::json parse_bounded_or_throw<nlohmann::json>(std::string_view,
                                                                      std::size_t);
extern template nlohmann::ordered_json parse_bounded_or_throw<nlohmann::ordered_json>(
    std::string_view, std::size_t);

}  // namespace kelvarn
