#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <memory_resource>
#include <utility>
#include <vector>

namespace kelvarn::test {

// Writes small fixture maps in the VXL column format, independently of the map library.
// The map is a size x size square of columns of `height` rows (z grows downward); row
// height - 1 is the water row. A column holds explicit cells, each with a colour word written as
// given (0xRRGGBB in the low 24 bits, a fourth byte in the high 8); it is solid at its explicit
// cells and at every cell below its deepest explicit cell (the format's implicit underground,
// uncoloured). Runs of explicit cells above the deepest run float with air between them. A
// column without explicit cells is written as water: one coloured cell on the water row.
class VxlWriter {
  public:
    static constexpr std::uint32_t WATER = 0x800A3C78u;

    explicit VxlWriter(int size = 512, int height = 240);
    VxlWriter(const VxlWriter& other);
    VxlWriter(VxlWriter&&) = default;
    VxlWriter& operator=(const VxlWriter& other);
    VxlWriter& operator=(VxlWriter&&) = default;

    int size() const { return size_; }
    int height() const { return height_; }

    // Makes (x, y, z) solid with an explicit colour. Out-of-range cells are ignored.
    void set(int x, int y, int z, std::uint32_t color);
    // Removes the explicit cell (x, y, z), if any.
    void remove(int x, int y, int z);
    // Solid from top_z to the water row: top_z coloured, explicit cells below it dropped.
    void fill_column(int x, int y, int top_z, std::uint32_t color);
    // fill_column for every column from a height function (top z of column x, y).
    void heightmap(const std::function<int(int, int)>& top_z, std::uint32_t color);

    // Whether (x, y, z) is solid in the map as written.
    bool solid(int x, int y, int z) const;
    // The explicit colour of (x, y, z) (WATER on a water column's water row), or 0 for none.
    std::uint32_t color(int x, int y, int z) const;

    // The file bytes: columns row-major (x fastest).
    std::vector<std::uint8_t> bytes() const;
    // Writes bytes() to the path and returns it.
    std::filesystem::path write(const std::filesystem::path& path) const;

  private:
    // Explicit cells, sorted by z.
    using ColumnCells = std::pmr::vector<std::pair<int, std::uint32_t>>;
    // Every column's cells come from one arena, released with the writer: a whole map's
    // 262,144 columns allocated and freed their cells one by one, 2.5% of the sanitized suites'
    // processor. The columns and their arena move together.
    struct Columns {
        std::pmr::monotonic_buffer_resource arena;
        std::pmr::vector<ColumnCells> cells{&arena};
    };
    ColumnCells& column(int x, int y) { return columns_->cells[std::size_t(y) * size_ + x]; }
    const ColumnCells& column(int x, int y) const {
        return columns_->cells[std::size_t(y) * size_ + x];
    }
    void append_column(const ColumnCells& cells, std::vector<std::uint8_t>& out) const;

    int size_;
    int height_;
    std::unique_ptr<Columns> columns_;
};

/// A 512 x 512 x 64 map of rolling hills with a colour per column, compressing like a real
/// map; the load tool's generated map.
VxlWriter hill_map();

}  // namespace kelvarn::test
