/*
 * Turns kills and game phases into short chat lines for bots and releases them one at a time.
 * on_kill and on_phase choose a kind of line and a boost; _say then rolls against the bot's
 * chance, fills a template and puts it in queue_ with a due time. The caller polls due on the same
 * clock to collect what is ready. A bot needs register_bot first, since events for an id without a
 * voice yield nothing. Random draws share one stream, so an added or moved draw changes the
 * choices after it.
 */
#include "server/bots/runtime/bot_banter.h"

#include <zlib.h>

#include <algorithm>
#include <array>

#include "server/base/config_text.h"

namespace kelvarn::bots {

namespace {

constexpr double GLOBAL_GAP = 6.0;
constexpr std::size_t MAX_QUEUE = 3;
// Lines due within one gap compete. With three due at 10, 10.5 and 10.6 and steady polling, the
// first goes out at 10 and the second at 16; the third is dropped, being more than 7 s late before
// 22.
constexpr double STALE_AFTER = 7.0;
constexpr std::size_t LINE_LIMIT = 60;

// Templates may hold {victim}, {killer} and {count}. The views point at string literals, so they
// stay valid for the whole run.
struct Kind {
    std::string_view name;
    std::vector<std::string_view> lines;
};

const std::vector<Kind>& kinds() {
    static const std::vector<Kind> all = {
        {"kill",
         {"gotcha", "boom", "got one", "too slow", "sit down", "nice try {victim}", "there we go",
          "one down", "lol", "ez", "saw you coming {victim}"}},
        {"kill_long",
         {"what a shot", "did you see that", "long range special", "{victim} never saw it",
          "sniped"}},
        {"kill_melee", {"spaded", "get dug", "shovel time", "up close and personal"}},
        {"kill_explosive",
         {"kaboom", "fire in the hole", "special delivery {victim}", "watch your feet"}},
        {"streak",
         {"on fire", "{count} in a row", "cant stop wont stop", "anyone going to stop me?",
          "{count} streak lets go"}},
        {"revenge",
         {"payback {victim}", "got you back {victim}", "we're even {victim}",
          "remember me {victim}?"}},
        {"death",
         {"ouch", "nice shot", "ok that was clean", "how", "wow", "ns {killer}", "lag", "i blinked",
          "where was he", "aaand dead", "oof"}},
        {"death_repeat",
         {"{killer} again?!", "ok {killer} i see you", "{killer} chill",
          "im coming for you {killer}"}},
        {"death_explosive", {"who threw that", "didnt even hear it", "nice nade {killer}"}},
        {"suicide", {"oops", "that was on purpose", "dont look at me", "gravity wins again"}},
        {"start", {"glhf", "gl all", "lets go", "hf", "good luck have fun"}},
        {"end", {"gg", "gg wp", "ggs", "good game all", "close one"}},
    };
    return all;
}

const std::vector<std::string_view>* lines_of(std::string_view kind) {
    for (const Kind& k : kinds())
        if (k.name == kind) return &k.lines;
    return nullptr;
}

// The search resumes behind the inserted value, so a name that itself contains the key cannot loop
// forever.
void replace_all(std::string& text, std::string_view key, const std::string& value) {
    for (std::size_t at = text.find(key); at != std::string::npos;
         at = text.find(key, at + value.size()))
        text.replace(at, key.size(), value);
}

}  // namespace

BotBanter::BotBanter(std::int64_t seed) : random_(seed ^ 24301) {}

double BotBanter::chance_for(const std::string& name) {
    const uLong crc =
        crc32(0L, reinterpret_cast<const Bytef*>(name.data()), static_cast<uInt>(name.size()));
    // The low 16 bits of the checksum give a roll from 0 to 1, the same on each run for the same
    // name. Rolls below 0.35 make a silent bot; the rest map linearly, so 0.675 gives 0.1 + 0.3 *
    // 0.325 / 0.65 = 0.25.
    const double roll = static_cast<double>(crc & 0xFFFFu) / 65535.0;
    if (roll < 0.35) return 0.0;
    return 0.1 + 0.3 * (roll - 0.35) / 0.65;
}

void BotBanter::register_bot(int player_id, const std::string& name) {
    // A bot registered again keeps its place; a second entry would let on_phase pick it twice.
    if (!voices_.contains(player_id)) voice_order_.push_back(player_id);
    voices_[player_id] = Voice{chance_for(name), 0.0, -1, 0, ""};
}

void BotBanter::forget(int player_id) {
    voices_.erase(player_id);
    std::erase(voice_order_, player_id);
    std::erase_if(queue_, [&](const Queued& q) { return q.player_id == player_id; });
}

void BotBanter::reset() {
    queue_.clear();
    for (auto& [id, voice] : voices_) {
        voice.nemesis = -1;
        voice.nemesis_count = 0;
    }
}

void BotBanter::_say(int player_id, std::string_view kind, double now, const std::string& victim,
                     const std::string& killer, int count, double boost, bool while_alive) {
    auto found = voices_.find(player_id);
    if (found == voices_.end()) return;
    Voice& voice = found->second;
    // Checked before the roll, so a silent or cooling bot takes no draw from the stream. A full
    // queue drops the new line, not an older one.
    if (voice.chance <= 0.0 || now < voice.next_at || queue_.size() >= MAX_QUEUE) return;
    // A boost can lift the product past 1: chance 0.4 with boost 3.0 gives 1.2, while chance 0.1
    // gives 0.3. A failed roll leaves the cooldown untouched.
    if (random_.random() > voice.chance * boost) return;
    const std::vector<std::string_view>* lines = lines_of(kind);
    if (!lines) return;
    std::vector<std::string_view> candidates;
    for (std::string_view line : *lines)
        if (line != voice.last_line) candidates.push_back(line);
    if (candidates.empty()) return;
    std::string text(candidates[random_.index(candidates.size())]);
    replace_all(text, "{victim}", victim);
    replace_all(text, "{killer}", killer);
    replace_all(text, "{count}", std::to_string(count));
    text = config_text::char_prefix(text, LINE_LIMIT);
    voice.last_line = text;
    voice.next_at = now + random_.uniform(25.0, 55.0);
    // A 10-character line is due 2.3 to 3.8 s after the event. The length must be read before text
    // is moved into the queue.
    const double due_at = now + 1.2 + 0.11 * static_cast<double>(config_text::char_length(text)) +
                          random_.uniform(0.0, 1.5);
    queue_.push_back(Queued{due_at, player_id, std::move(text), while_alive});
}

void BotBanter::on_kill(double now, int killer_id, int victim_id, const std::string& killer_name,
                        const std::string& victim_name, int streak, double distance, bool melee,
                        bool explosive) {
    // Handled first, so a suicide neither sets nor settles a nemesis.
    if (killer_id == victim_id) {
        _say(victim_id, "suicide", now, victim_name, killer_name, streak, 1.5, false);
        return;
    }
    if (auto killer = voices_.find(killer_id); killer != voices_.end()) {
        const bool revenge = killer->second.nemesis == victim_id;
        if (revenge) {
            killer->second.nemesis = -1;
            killer->second.nemesis_count = 0;
        }
        std::string_view kind = "kill";
        // The first match wins, so revenge outranks a streak and a streak outranks the weapon.
        // Streak lines come at 3, 5, 7 and so on.
        if (revenge)
            kind = "revenge";
        else if (streak >= 3 && streak % 2 == 1)
            kind = "streak";
        else if (melee)
            kind = "kill_melee";
        else if (explosive)
            kind = "kill_explosive";
        else if (distance >= 70.0)
            kind = "kill_long";
        const double boost =
            kind == "streak" || kind == "revenge" || kind == "kill_long" ? 2.0 : 1.0;
        _say(killer_id, kind, now, victim_name, killer_name, streak, boost, true);
    }
    if (auto victim = voices_.find(victim_id); victim != voices_.end()) {
        Voice& voice = victim->second;
        // Counts deaths in a row to one killer: A, A reaches 2 and gives death_repeat, while A, B,
        // A restarts at 1 each time.
        voice.nemesis_count = voice.nemesis == killer_id ? voice.nemesis_count + 1 : 1;
        voice.nemesis = killer_id;
        const std::string_view kind = voice.nemesis_count >= 2 ? "death_repeat"
                                      : explosive              ? "death_explosive"
                                                               : "death";
        _say(victim_id, kind, now, victim_name, killer_name, streak,
             kind == "death_repeat" ? 2.0 : 1.2, false);
    }
}

void BotBanter::on_phase(double now, std::string_view kind) {
    std::vector<int> speakers;
    // at() relies on voice_order_ and voices_ holding the same ids, which register_bot and forget
    // keep true.
    for (int id : voice_order_)
        if (voices_.at(id).chance > 0.0) speakers.push_back(id);
    // A Fisher-Yates shuffle on the shared stream.
    for (std::size_t i = speakers.size(); i > 1; --i)
        std::swap(speakers[i - 1], speakers[random_.index(i)]);
    for (std::size_t i = 0; i < speakers.size() && i < 2; ++i)
        _say(speakers[i], kind, now, "", "", 0, 3.0, true);
}

std::vector<std::pair<int, std::string>> BotBanter::due(double now, const std::set<int>& busy) {
    // Runs before the gap check, so late lines free their queue slots even while nothing may be
    // sent.
    std::erase_if(queue_, [&](const Queued& q) { return q.due_at < now - STALE_AFTER; });
    if (now < gap_until_) return {};
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
        if (it->due_at > now) continue;
        // A held line stays queued until its bot is no longer busy or the line goes stale; lines
        // behind it may overtake it.
        if (it->while_alive && busy.contains(it->player_id)) continue;
        std::pair<int, std::string> line{it->player_id, std::move(it->text)};
        queue_.erase(it);
        gap_until_ = now + GLOBAL_GAP;
        return {std::move(line)};
    }
    return {};
}

}  // namespace kelvarn::bots
