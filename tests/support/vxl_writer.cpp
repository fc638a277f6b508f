/*
 * Builds a voxel map in memory and writes it as a stream of column spans. Each column holds its
 * explicit cells as pairs of z and color, sorted by z without duplicates; set() keeps that order,
 * and solid() and append_column() rely on it. z grows downwards: everything below a column's last
 * cell is solid without being stored, and an empty column is solid only in its bottom row.
 */
#include "vxl_writer.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <stdexcept>

namespace kelvarn::test {

namespace {

// Low byte first: 0xFF3C7A2E goes out as 2E 7A 3C FF.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(std::uint8_t(v >> (8 * i)));
}

}  // namespace

VxlWriter::VxlWriter(int size, int height)
    : size_(size), height_(height), columns_(std::make_unique<Columns>()) {
    // Each z goes out as a single byte, which allows at most 256 rows.
    if (size < 1 || size > 512 || height < 2 || height > 256) {
        throw std::invalid_argument("VxlWriter: size must be 1..512 and height 2..256");
    }
    columns_->cells.resize(std::size_t(size) * std::size_t(size));
}

VxlWriter::VxlWriter(const VxlWriter& other)
    : size_(other.size_), height_(other.height_), columns_(std::make_unique<Columns>()) {
    columns_->cells.assign(other.columns_->cells.begin(), other.columns_->cells.end());
}

VxlWriter& VxlWriter::operator=(const VxlWriter& other) {
    // The copy is complete before anything here changes, so a throw while copying leaves this
    // writer as it was.
    if (this != &other) *this = VxlWriter(other);
    return *this;
}

void VxlWriter::set(int x, int y, int z, std::uint32_t color) {
    if (x < 0 || y < 0 || x >= size_ || y >= size_ || z < 0 || z >= height_) return;
    auto& cells = column(x, y);
    auto it = std::lower_bound(cells.begin(), cells.end(), std::make_pair(z, std::uint32_t{0}),
                               [](const auto& a, const auto& b) { return a.first < b.first; });
    if (it != cells.end() && it->first == z) {
        it->second = color;
    } else {
        cells.insert(it, {z, color});
    }
}

// Removing the last cell makes the one before it the top of the solid ground: with cells 40 and
// 50, removing 50 makes 41 to 49 solid too.
void VxlWriter::remove(int x, int y, int z) {
    if (x < 0 || y < 0 || x >= size_ || y >= size_) return;
    std::erase_if(column(x, y), [z](const auto& c) { return c.first == z; });
}

// Cells above top_z stay; deeper ones go, so that top_z is the last cell and the ground under it
// is implied.
void VxlWriter::fill_column(int x, int y, int top_z, std::uint32_t color) {
    if (x < 0 || y < 0 || x >= size_ || y >= size_ || top_z < 0 || top_z >= height_) return;
    std::erase_if(column(x, y), [top_z](const auto& c) { return c.first > top_z; });
    set(x, y, top_z, color);
}

void VxlWriter::heightmap(const std::function<int(int, int)>& top_z, std::uint32_t color) {
    for (int y = 0; y < size_; ++y) {
        for (int x = 0; x < size_; ++x) fill_column(x, y, top_z(x, y), color);
    }
}

bool VxlWriter::solid(int x, int y, int z) const {
    if (x < 0 || y < 0 || x >= size_ || y >= size_ || z < 0 || z >= height_) return false;
    const auto& cells = column(x, y);
    if (cells.empty()) return z == height_ - 1;
    for (const auto& c : cells) {
        if (c.first == z) return true;
    }
    return z > cells.back().first;
}

// Gives 0 for air and for implied ground alike; solid() tells them apart.
std::uint32_t VxlWriter::color(int x, int y, int z) const {
    if (x < 0 || y < 0 || x >= size_ || y >= size_) return 0;
    if (column(x, y).empty()) return z == height_ - 1 ? WATER : 0;
    for (const auto& c : column(x, y)) {
        if (c.first == z) return c.second;
    }
    return 0;
}

// With height 64, cells 10, 11 and 40 give the header 3, 10, 11, 0 and two colors, then 0, 40, 40,
// 12 and one color.
void VxlWriter::append_column(const ColumnCells& cells, std::vector<std::uint8_t>& out) const {
    if (cells.empty()) {
        out.insert(out.end(), {0, std::uint8_t(height_ - 1), std::uint8_t(height_ - 1), 0});
        put_u32(out, WATER);
        return;
    }
    // Runs of consecutive explicit cells, each one span whose top run is the whole run; the
    // next span's air start ends it. The last span's underground reaches the water row.
    std::size_t i = 0;
    int air_start = 0;
    while (i < cells.size()) {
        std::size_t j = i;
        while (j + 1 < cells.size() && cells[j + 1].first == cells[j].first + 1) ++j;
        const bool last = j + 1 == cells.size();
        const int s = cells[i].first;
        const int e = cells[j].first;
        const int top = int(j - i + 1);
        // A run that is not the last has a gap and another cell below it, so it holds at most 254
        // cells and 1 + top fits in a byte.
        out.insert(out.end(), {std::uint8_t(last ? 0 : 1 + top), std::uint8_t(s), std::uint8_t(e),
                               std::uint8_t(air_start)});
        for (std::size_t k = i; k <= j; ++k) put_u32(out, cells[k].second);
        air_start = e + 1;
        i = j + 1;
    }
}

// Columns carry no coordinates, so their order, x fastest, is what places them.
std::vector<std::uint8_t> VxlWriter::bytes() const {
    std::vector<std::uint8_t> out;
    out.reserve(columns_->cells.size() * 8);
    for (int y = 0; y < size_; ++y) {
        for (int x = 0; x < size_; ++x) append_column(column(x, y), out);
    }
    return out;
}

std::filesystem::path VxlWriter::write(const std::filesystem::path& path) const {
    auto data = bytes();
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
    if (!out) throw std::runtime_error("VxlWriter: cannot write " + path.string());
    return path;
}

VxlWriter hill_map() {
    constexpr int SIZE = 512;
    constexpr int HEIGHT = 64;
    VxlWriter writer(SIZE, HEIGHT);
    const auto top = [](int x, int y) {
        const double hills = 10.0 * std::sin(x / 23.0) * std::cos(y / 31.0) +
                             5.0 * std::sin((x + y) / 11.0) + 3.0 * std::cos((x - 2 * y) / 7.0);
        // The waves add up to at most 18 either way, so tops lie within 22 to 58, inside the
        // clamp's bounds.
        return std::clamp(40 + static_cast<int>(std::lround(hills)), 8, HEIGHT - 4);
    };
    writer.heightmap(top, 0xFF3C7A2Eu);
    for (int y = 0; y < SIZE; ++y) {
        for (int x = 0; x < SIZE; ++x) {
            const int z = top(x, y);
            // shade is at most 47, so no color byte carries into the next. At 0, 0 the top is 43
            // and shade is 215 % 48 = 23, which gives 0xFF478733.
            const auto shade = static_cast<std::uint32_t>((x * 7 + y * 13 + z * 5) % 48);
            writer.set(x, y, z,
                       0xFF000000u | ((0x30u + shade) << 16) | ((0x70u + shade) << 8) |
                           (0x28u + shade / 2));
        }
    }
    return writer;
}

}  // namespace kelvarn::test
