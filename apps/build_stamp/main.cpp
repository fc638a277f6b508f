// Build step: writes build_info.json beside the programs so the release label carries the day
// of the build rather than the day the file was copied.
#include <exception>
#include <iostream>

#include "server/base/build_info.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: kelvarn_build_stamp OUTPUT\n";
        return 2;
    }
    try {
        kelvarn::write_build_info(argv[1]);
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "kelvarn_build_stamp: " << e.what() << "\n";
        return 1;
    }
}
