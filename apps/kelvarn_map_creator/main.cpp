#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "hosts/map_creator/map_creator_launcher.h"

int main(int argc, char** argv) {
    try {
        return kelvarn::ugc::run(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::exception& error) {
        std::cerr << error.what() << "\n";
        return 1;
    }
}
