#pragma once

// Which classes may be chosen now, asked by the class handlers, the admission of a joiner and
// the bot director. Event-loop thread only.

#include <optional>

namespace kelvarn {

class KelvarnServer;

/// Whether `class_id` may be chosen now: never when the game rules switch it off; always on
/// the Map Creator runtime; otherwise when the configured mode allows every class or lists it.
bool is_class_selectable(const KelvarnServer& server, int class_id);

/// The first class a joiner may legally take: the configured mode's allowed classes in order,
/// then the default class, then every class id ascending; none when no class qualifies.
std::optional<int> fallback_class_id(const KelvarnServer& server);

}  // namespace kelvarn
