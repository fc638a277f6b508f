/*
 * Emits the parser code for both document types; an extern template declaration in the header
 * without its match here leaves callers unresolved at link time.
 */
#include "server/base/bounded_json.h"

namespace kelvarn {

template nlohmann::json parse_bounded<nlohmann::json>(std::string_view, std::size_t,
                                                      std::set<std::string>*);
// This type compiles the add_ordered branch, which switches from scanning to an index once an
// object holds 16 members.
template nlohmann::ordered_json parse_bounded<nlohmann::ordered_json>(std::string_view, std::size_t,
                                                                      std::set<std::string>*);
// The throwing form passes no cut_members, so one member nested too deep refuses the whole
// document.
template nlohmann::json parse_bounded_or_throw<nlohmann::json>(std::string_view, std::size_t);
template nlohmann::ordered_json parse_bounded_or_throw<nlohmann::ordered_json>(std::string_view,
                                                                               std::size_t);

}  // namespace kelvarn
