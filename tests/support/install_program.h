#pragma once

#include <filesystem>
#include <system_error>

namespace kelvarn::test {

// Puts the built `program` at `to`, as an installation holds it. A hard link where the file
// system allows one: a sanitized program is 165 MB, and the suites install about a hundred. No
// test writes through `to`: one that changes the program there replaces the file.
inline void install_program(const std::filesystem::path& program, const std::filesystem::path& to) {
    std::error_code error;
    std::filesystem::create_hard_link(program, to, error);
    if (!error) return;
    std::filesystem::copy_file(program, to);
    std::filesystem::permissions(to, std::filesystem::perms::owner_all);
}

}  // namespace kelvarn::test
