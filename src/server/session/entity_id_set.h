#pragma once

// The entity ids one client was told about. Every CreateEntity and DestroyEntity to every
// recipient asks, adds or removes one, so the registry's id space is a bit array grown to the
// highest id seen, not a tree with a node per id; an id outside that space still counts, in a
// small tree of its own. Event-loop thread only.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <set>
#include <vector>

namespace kelvarn {

class EntityIdSet {
  public:
    /// Ids in [0, SPACE) take a bit each.
    static constexpr int SPACE = 65536;

    bool contains(int id) const {
        if (!in_space(id)) return outside_.contains(id);
        const auto word = static_cast<std::size_t>(id) / 64;
        return word < words_.size() && (words_[word] & bit(id)) != 0;
    }
    /// False when `id` was there already.
    bool insert(int id) {
        if (!in_space(id)) return outside_.insert(id).second;
        const auto word = static_cast<std::size_t>(id) / 64;
        if (word >= words_.size()) words_.resize(word + 1, 0);
        if ((words_[word] & bit(id)) != 0) return false;
        words_[word] |= bit(id);
        ++in_space_;
        return true;
    }
    template <typename Iterator>
    void insert(Iterator first, Iterator last) {
        for (; first != last; ++first) insert(*first);
    }
    /// How many went: 0 or 1.
    std::size_t erase(int id) {
        if (!in_space(id)) return outside_.erase(id);
        const auto word = static_cast<std::size_t>(id) / 64;
        if (word >= words_.size() || (words_[word] & bit(id)) == 0) return 0;
        words_[word] &= ~bit(id);
        --in_space_;
        return 1;
    }
    void clear() {
        words_.clear();
        in_space_ = 0;
        outside_.clear();
    }
    std::size_t size() const { return in_space_ + outside_.size(); }
    bool empty() const { return size() == 0; }
    /// Every id, ascending.
    std::vector<int> ids() const {
        std::vector<int> all;
        all.reserve(size());
        auto outside = outside_.begin();
        for (; outside != outside_.end() && *outside < 0; ++outside) all.push_back(*outside);
        for (std::size_t word = 0; word < words_.size(); ++word) {
            for (std::uint64_t bits = words_[word]; bits != 0; bits &= bits - 1)
                all.push_back(static_cast<int>(word * 64) + std::countr_zero(bits));
        }
        for (; outside != outside_.end(); ++outside) all.push_back(*outside);
        return all;
    }

  private:
    static bool in_space(int id) { return id >= 0 && id < SPACE; }
    static std::uint64_t bit(int id) { return std::uint64_t{1} << (id % 64); }

    std::vector<std::uint64_t> words_;
    std::size_t in_space_ = 0;
    std::set<int> outside_;
};

}  // namespace kelvarn
