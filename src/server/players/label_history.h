#pragma once

// Label-keyed containers of the input side, written for every ClientData frame and every
// simulated label, so neither allocates once warm. Labels are the client's frame clock: they
// nearly always rise by one, but may repeat, arrive late, skip or jump anywhere.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

namespace kelvarn {

// A label-keyed map bounded by `Limit` that evicts the entry inserted first; rewriting a label
// keeps its place. The entries live in a fixed ring in insertion order. While the labels held
// rise in insertion order and span fewer than INDEX_SIZE, no two share their low bits, so a
// table by those bits finds a label's slot with one look at the ring; every insertion writes
// it. Labels that fall back or spread wider are found through an open-addressed index of ring
// slots instead, built when that starts and dropped once the stragglers have been evicted, but
// kept for at least `Limit` puts, so a client's labels cannot make it rebuild more often.
template <typename V, std::size_t Limit>
class LabelHistory {
    static_assert(Limit > 0 && Limit < 0xFFFF, "ring slots are 16-bit");

  public:
    /// Stores the value of `label`, evicting the oldest insertion beyond the limit.
    void put(std::int64_t label, V value) {
        if (const V* held = find(label)) {
            *const_cast<V*>(held) = std::move(value);
            return;
        }
        if (size_ == Limit) _evict_oldest();
        const bool falls = size_ > 0 && label <= newest_;
        if (size_ == 0) oldest_ = label;
        newest_ = label;
        const std::size_t slot = _slot(size_);
        ring_[slot] = Entry{label, std::move(value)};
        ++size_;
        window_[_low_bits(label)] = static_cast<std::uint16_t>(slot);
        if (falls) ++falls_;
        if (_windowed() && (!indexed_ || indexed_puts_ >= Limit)) {
            indexed_ = false;
        } else if (indexed_) {
            index_[_probe(label)] = static_cast<std::uint16_t>(slot);
            ++indexed_puts_;
        } else {
            _rebuild_index();
        }
    }
    /// The value of `label`, or null; valid until the next put or clear.
    const V* find(std::int64_t label) const {
        if (size_ == 0) return nullptr;
        if (!indexed_) {  // then the labels are windowed
            if (label < oldest_ || label > newest_) return nullptr;
            const std::size_t slot = window_[_low_bits(label)];
            // A label between the held ones that was lost or evicted finds a slot of another.
            const bool live = (slot + Limit - head_) % Limit < size_;
            return live && ring_[slot].label == label ? &ring_[slot].value : nullptr;
        }
        const std::uint16_t slot = index_[_probe(label)];
        return slot == EMPTY ? nullptr : &ring_[slot].value;
    }
    /// Whether `label` has a value.
    bool contains(std::int64_t label) const { return find(label) != nullptr; }
    /// Number of labels held.
    std::size_t size() const { return size_; }
    /// Whether no label is held.
    bool empty() const { return size_ == 0; }
    /// Forgets every label.
    void clear() {
        head_ = 0;
        size_ = 0;
        falls_ = 0;
        indexed_ = false;
    }

  private:
    struct Entry {
        std::int64_t label = 0;
        V value{};
    };
    // At most half full, so a probe ends after a slot or two.
    static constexpr std::size_t INDEX_SIZE = std::bit_ceil(2 * Limit);
    static constexpr std::uint16_t EMPTY = 0xFFFF;

    static std::size_t _low_bits(std::int64_t label) {
        return static_cast<std::size_t>(static_cast<std::uint64_t>(label) & (INDEX_SIZE - 1));
    }
    // Rising labels over a narrow span: while held, each owns its window entry.
    bool _windowed() const {
        return falls_ == 0 &&
               static_cast<std::uint64_t>(newest_) - static_cast<std::uint64_t>(oldest_) <
                   INDEX_SIZE;
    }
    // Ring slot of the `age`-th oldest entry.
    std::size_t _slot(std::size_t age) const { return (head_ + age) % Limit; }
    const Entry& _entry(std::size_t age) const { return ring_[_slot(age)]; }

    void _evict_oldest() {
        if (indexed_) _unindex(_entry(0).label);
        if (size_ > 1) {
            const std::int64_t next = _entry(1).label;
            if (next <= _entry(0).label) --falls_;
            oldest_ = next;
        }
        head_ = (head_ + 1) % Limit;
        --size_;
    }
    void _rebuild_index() {
        index_.fill(EMPTY);
        for (std::size_t age = 0; age < size_; ++age)
            index_[_probe(_entry(age).label)] = static_cast<std::uint16_t>(_slot(age));
        indexed_ = true;
        indexed_puts_ = 0;
    }
    // Fibonacci hashing spreads runs of consecutive labels over the whole index.
    static std::size_t _home(std::int64_t label) {
        constexpr int shift = 64 - std::countr_zero(INDEX_SIZE);
        return static_cast<std::size_t>(
            (static_cast<std::uint64_t>(label) * 0x9E3779B97F4A7C15ull) >> shift);
    }
    // The index position holding `label`, or the empty one where it would go.
    std::size_t _probe(std::int64_t label) const {
        std::size_t at = _home(label);
        while (index_[at] != EMPTY && ring_[index_[at]].label != label)
            at = (at + 1) & (INDEX_SIZE - 1);
        return at;
    }
    // Removes a held label, shifting back the entries its position displaced.
    void _unindex(std::int64_t label) {
        std::size_t hole = _probe(label);
        std::size_t next = hole;
        for (;;) {
            next = (next + 1) & (INDEX_SIZE - 1);
            if (index_[next] == EMPTY) break;
            const std::size_t home = _home(ring_[index_[next]].label);
            // The entry stays unless the hole lies between its home and where it sits.
            const bool stays =
                hole < next ? (home > hole && home <= next) : (home > hole || home <= next);
            if (stays) continue;
            index_[hole] = index_[next];
            hole = next;
        }
        index_[hole] = EMPTY;
    }

    // Every put and find reads these: first, in one cache line, ahead of the arrays.
    std::size_t head_ = 0;
    std::size_t size_ = 0;
    std::size_t falls_ = 0;    // neighbours in insertion order whose labels do not rise
    std::int64_t oldest_ = 0;  // labels of the oldest and newest entries while any is held
    std::int64_t newest_ = 0;
    bool indexed_ = false;
    std::size_t indexed_puts_ = 0;                    // puts since the index was built
    std::array<std::uint16_t, INDEX_SIZE> window_{};  // ring slot by a label's low bits
    std::array<std::uint16_t, INDEX_SIZE> index_{};   // valid while indexed_
    std::array<Entry, Limit> ring_{};                 // oldest at head_
};

// A map from label to `V` in ascending label order, for the buffer of frames waiting to be
// simulated: frames arrive nearly always above the highest held and leave from the lowest, so
// they sit in a ring that grows by doubling and never shrinks; an insert below the highest
// shifts the entries above it by one. Iterators and references are invalidated by every
// insert and erase.
template <typename V>
class LabelBuffer {
    static_assert(std::is_trivially_copyable_v<V>, "entries are moved around as plain values");

  public:
    using value_type = std::pair<std::int64_t, V>;

    template <bool Const>
    class Iterator {
        using Owner = std::conditional_t<Const, const LabelBuffer, LabelBuffer>;

      public:
        using iterator_category = std::random_access_iterator_tag;
        using value_type = LabelBuffer::value_type;
        using difference_type = std::ptrdiff_t;
        using pointer = std::conditional_t<Const, const value_type*, value_type*>;
        using reference = std::conditional_t<Const, const value_type&, value_type&>;

        Iterator() = default;
        Iterator(Owner* owner, std::size_t age) : owner_(owner), age_(age) {}
        operator Iterator<true>() const { return {owner_, age_}; }

        reference operator*() const { return owner_->_at(age_); }
        pointer operator->() const { return &owner_->_at(age_); }
        reference operator[](difference_type n) const { return *(*this + n); }
        Iterator& operator++() { return *this += 1; }
        Iterator operator++(int) {
            Iterator was = *this;
            ++*this;
            return was;
        }
        Iterator& operator--() { return *this -= 1; }
        Iterator operator--(int) {
            Iterator was = *this;
            --*this;
            return was;
        }
        Iterator& operator+=(difference_type n) {
            age_ = static_cast<std::size_t>(static_cast<difference_type>(age_) + n);
            return *this;
        }
        Iterator& operator-=(difference_type n) { return *this += -n; }
        friend Iterator operator+(Iterator it, difference_type n) { return it += n; }
        friend Iterator operator+(difference_type n, Iterator it) { return it += n; }
        friend Iterator operator-(Iterator it, difference_type n) { return it -= n; }
        friend difference_type operator-(const Iterator& a, const Iterator& b) {
            return static_cast<difference_type>(a.age_) - static_cast<difference_type>(b.age_);
        }
        friend bool operator==(const Iterator& a, const Iterator& b) { return a.age_ == b.age_; }
        friend auto operator<=>(const Iterator& a, const Iterator& b) { return a.age_ <=> b.age_; }

      private:
        friend class LabelBuffer;
        Owner* owner_ = nullptr;
        std::size_t age_ = 0;  // position in label order
    };
    using iterator = Iterator<false>;
    using const_iterator = Iterator<true>;
    using reverse_iterator = std::reverse_iterator<iterator>;
    using const_reverse_iterator = std::reverse_iterator<const_iterator>;

    iterator begin() { return {this, 0}; }
    iterator end() { return {this, size_}; }
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, size_}; }
    reverse_iterator rbegin() { return reverse_iterator(end()); }
    reverse_iterator rend() { return reverse_iterator(begin()); }
    const_reverse_iterator rbegin() const { return const_reverse_iterator(end()); }
    const_reverse_iterator rend() const { return const_reverse_iterator(begin()); }

    /// Number of labels held.
    std::size_t size() const { return size_; }
    /// Whether no label is held.
    bool empty() const { return size_ == 0; }
    /// Forgets every label; keeps the storage.
    void clear() {
        head_ = 0;
        size_ = 0;
    }

    /// The first entry whose label is not below `label`.
    const_iterator lower_bound(std::int64_t label) const { return {this, _lower(label)}; }
    iterator lower_bound(std::int64_t label) { return {this, _lower(label)}; }
    /// The first entry whose label is above `label`.
    iterator upper_bound(std::int64_t label) {
        const std::size_t at = _lower(label);
        return {this, at < size_ && _at(at).first == label ? at + 1 : at};
    }
    /// The entry of `label`, or end().
    const_iterator find(std::int64_t label) const { return {this, _find(label)}; }
    iterator find(std::int64_t label) { return {this, _find(label)}; }
    /// Whether `label` is held.
    bool contains(std::int64_t label) const { return _find(label) != size_; }
    /// The value of `label`; throws std::out_of_range when it is not held.
    const V& at(std::int64_t label) const {
        const std::size_t age = _find(label);
        if (age == size_) throw std::out_of_range("LabelBuffer::at");
        return _at(age).second;
    }
    V& at(std::int64_t label) { return const_cast<V&>(std::as_const(*this).at(label)); }
    /// The value of `label`, inserted value-initialised when not held.
    V& operator[](std::int64_t label) { return emplace(label, V{}).first->second; }

    /// Inserts `value` under `label` unless the label is held; the entry and whether it was new.
    std::pair<iterator, bool> emplace(std::int64_t label, const V& value) {
        const std::size_t age = _lower(label);
        if (age < size_ && _at(age).first == label) return {{this, age}, false};
        if (size_ == slots_.size()) _grow();
        for (std::size_t i = size_; i > age; --i) _at(i) = _at(i - 1);
        _at(age) = value_type{label, value};
        ++size_;
        return {{this, age}, true};
    }
    /// Removes one entry; the entry after it.
    iterator erase(const_iterator it) { return erase(it, std::next(it)); }
    /// Removes the entries of [first, last); the entry after them.
    iterator erase(const_iterator first, const_iterator last) {
        const std::size_t from = first.age_, count = last.age_ - first.age_;
        if (from == 0) {
            head_ = (head_ + count) & (slots_.size() - 1);
        } else {
            for (std::size_t i = from; i + count < size_; ++i) _at(i) = _at(i + count);
        }
        size_ -= count;
        return {this, from};
    }

  private:
    value_type& _at(std::size_t age) { return slots_[(head_ + age) & (slots_.size() - 1)]; }
    const value_type& _at(std::size_t age) const {
        return slots_[(head_ + age) & (slots_.size() - 1)];
    }
    // Position of the first label not below `label`; a new frame usually belongs at the end,
    // so that is tried before the binary search.
    std::size_t _lower(std::int64_t label) const {
        if (size_ == 0 || _at(size_ - 1).first < label) return size_;
        std::size_t low = 0, high = size_ - 1;
        while (low < high) {
            const std::size_t mid = low + (high - low) / 2;
            if (_at(mid).first < label) {
                low = mid + 1;
            } else {
                high = mid;
            }
        }
        return low;
    }
    std::size_t _find(std::int64_t label) const {
        const std::size_t at = _lower(label);
        return at < size_ && _at(at).first == label ? at : size_;
    }
    void _grow() {
        std::vector<value_type> wider(slots_.empty() ? 8 : 2 * slots_.size());
        for (std::size_t i = 0; i < size_; ++i) wider[i] = _at(i);
        slots_ = std::move(wider);
        head_ = 0;
    }

    std::vector<value_type> slots_;  // a power of two long, or empty
    std::size_t head_ = 0;           // slot of the lowest label
    std::size_t size_ = 0;
};

}  // namespace kelvarn
