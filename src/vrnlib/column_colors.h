#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

namespace kelvarn::vrnlib {

// The explicit colours of one map column, in ascending z. A column holds few (the surface, and
// the sides and undersides that show), so up to INLINE of them sit in the column itself; only a
// column with more takes heap. A map has 262,144 columns, and a heap block for each made every
// map load as many allocations (under the sanitizers, most of a load's time). The same 24 bytes
// as a std::vector.
class ColumnColors {
  public:
    static constexpr std::uint32_t INLINE = 4;

    ColumnColors() = default;
    ColumnColors(const ColumnColors& other) { assign(other); }
    ColumnColors(ColumnColors&& other) noexcept { take(other); }
    ColumnColors& operator=(const ColumnColors& other) {
        if (this != &other) {
            clear();
            assign(other);
        }
        return *this;
    }
    ColumnColors& operator=(ColumnColors&& other) noexcept {
        if (this != &other) {
            free_heap();
            take(other);
        }
        return *this;
    }
    ~ColumnColors() { free_heap(); }

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::uint32_t& operator[](std::size_t index) { return data()[index]; }
    std::uint32_t operator[](std::size_t index) const { return data()[index]; }

    /// Empties the column and gives back its heap.
    void clear() {
        free_heap();
        size_ = 0;
    }
    void reserve(std::size_t wanted) {
        if (wanted > capacity_) grow(wanted);
    }
    void push_back(std::uint32_t color) { insert(size_, color); }
    /// Inserts `color` before the colour at `index` (at the end when `index` is the size).
    void insert(std::size_t index, std::uint32_t color) {
        if (size_ == capacity_) grow(std::size_t(capacity_) * 2);
        std::uint32_t* at = data();
        std::memmove(at + index + 1, at + index, (size_ - index) * sizeof(std::uint32_t));
        at[index] = color;
        ++size_;
    }
    void erase(std::size_t index) {
        std::uint32_t* at = data();
        std::memmove(at + index, at + index + 1, (size_ - index - 1) * sizeof(std::uint32_t));
        --size_;
    }

  private:
    bool on_heap() const { return capacity_ > INLINE; }
    std::uint32_t* data() { return on_heap() ? storage_.heap : storage_.local; }
    const std::uint32_t* data() const { return on_heap() ? storage_.heap : storage_.local; }

    void grow(std::size_t wanted) {
        const std::size_t capacity = std::max<std::size_t>(wanted, INLINE + 1);
        auto* heap = new std::uint32_t[capacity];
        std::memcpy(heap, data(), size_ * sizeof(std::uint32_t));
        free_heap();
        storage_.heap = heap;
        capacity_ = static_cast<std::uint32_t>(capacity);
    }
    void free_heap() {
        if (!on_heap()) return;
        delete[] storage_.heap;
        capacity_ = INLINE;
    }
    void assign(const ColumnColors& other) {
        reserve(other.size_);
        std::memcpy(data(), other.data(), other.size_ * sizeof(std::uint32_t));
        size_ = other.size_;
    }
    void take(ColumnColors& other) {
        storage_ = other.storage_;
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, INLINE);
    }

    union Storage {
        std::uint32_t local[INLINE];
        std::uint32_t* heap;
    } storage_{};
    std::uint32_t size_ = 0;
    std::uint32_t capacity_ = INLINE;
};

}  // namespace kelvarn::vrnlib
