#pragma once

// Synthetic PE images for the Steam runtime checks: the DOS header with the PE header offset at
// 60, the "PE\0\0" signature and the machine number; nothing else of a real library.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace kelvarn::test {

inline constexpr std::uint16_t MACHINE_X86 = 0x014C;
inline constexpr std::uint16_t MACHINE_X64 = 0x8664;

inline std::string pe_image(std::uint16_t machine) {
    std::string image(64, '\0');
    image[0] = 'M';
    image[1] = 'Z';
    image[60] = 64;
    image += std::string("PE\0\0", 4);
    image += static_cast<char>(machine & 0xFF);
    image += static_cast<char>(machine >> 8);
    image += std::string(32, '\0');
    return image;
}

inline void write_file(const std::filesystem::path& path, const std::string& data) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << data;
}

// A runtime folder with an x86 (or other) steam_api.dll.
inline void write_runtime(const std::filesystem::path& folder,
                          std::uint16_t machine = MACHINE_X86) {
    write_file(folder / "steam_api.dll", pe_image(machine));
}

// A Steam client runtime folder of the three files.
inline void write_client(const std::filesystem::path& folder, std::uint16_t machine = MACHINE_X86) {
    write_file(folder / "steamclient.dll", pe_image(machine));
    write_file(folder / "tier0_s.dll", pe_image(MACHINE_X86));
    write_file(folder / "vstdlib_s.dll", pe_image(MACHINE_X86));
}

}  // namespace kelvarn::test
