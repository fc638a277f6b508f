#include "hosts/common/host_entry.h"
#include "hosts/map_creator/map_creator_launcher.h"

// run_map_creator: the whole program is the Map Creator launcher.
int main(int argc, char** argv) {
    return kelvarn::hosts::run_host_main(
        argc, argv, [](const std::vector<std::string>& args) { return kelvarn::ugc::run(args); });
}
