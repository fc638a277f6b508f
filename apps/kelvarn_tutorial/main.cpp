#include "hosts/common/host_entry.h"
#include "hosts/tutorial/tutorial_launcher.h"

// run_tutorial: the whole program is the tutorial launcher.
int main(int argc, char** argv) {
    return kelvarn::hosts::run_host_main(argc, argv, [](const std::vector<std::string>& args) {
        return kelvarn::tutorial::run(args);
    });
}
