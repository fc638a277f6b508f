#pragma once

// Sparse bot chat: a bot's name fixes once how likely it is to speak, most events yield no
// line, every line waits a typing delay, and hard limits (one line every 6 s server-wide, at
// most 3 waiting, each bot at most once every 25 to 55 s) keep chat from flooding. Times are
// monotonic seconds from the caller. Gameplay thread only.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/bots/runtime/bot_random.h"

namespace kelvarn::bots {

class BotBanter {
  public:
    /// The shared stream is seeded with `seed` XOR 24301.
    explicit BotBanter(std::int64_t seed = 0);

    /// A new voice for the bot, replacing an earlier one of that id.
    void register_bot(int player_id, const std::string& name);
    /// Drops the bot's voice and its waiting lines.
    void forget(int player_id);
    /// Empties the queue and clears every nemesis.
    void reset();
    /// One kill; a suicide has equal ids.
    void on_kill(double now, int killer_id, int victim_id, const std::string& killer_name,
                 const std::string& victim_name, int streak, double distance, bool melee,
                 bool explosive);
    /// "start" or "end": two speaking bots greet or sign off.
    void on_phase(double now, std::string_view kind);
    /// At most one (player id, text) line due at `now`; `busy` bots hold back their
    /// while-alive lines.
    std::vector<std::pair<int, std::string>> due(double now, const std::set<int>& busy = {});

    /// How likely a bot of that name is to speak at all: 0, or 0.1 to 0.4.
    static double chance_for(const std::string& name);
    std::size_t queued() const { return queue_.size(); }
    /// The registered bot's chance to speak; none for an unknown id.
    std::optional<double> chance_of(int player_id) const {
        const auto found = voices_.find(player_id);
        if (found == voices_.end()) return std::nullopt;
        return found->second.chance;
    }

  private:
    struct Voice {
        double chance = 0.0;
        double next_at = 0.0;
        int nemesis = -1;
        int nemesis_count = 0;
        std::string last_line;
    };
    struct Queued {
        double due_at = 0.0;
        int player_id = 0;
        std::string text;
        bool while_alive = false;
    };

    void _say(int player_id, std::string_view kind, double now, const std::string& victim,
              const std::string& killer, int count, double boost, bool while_alive);

    std::map<int, Voice> voices_;
    std::vector<int> voice_order_;  // registration order
    std::vector<Queued> queue_;
    double gap_until_ = 0.0;
    BotRandom random_;
};

}  // namespace kelvarn::bots
