#include <string>
#include <vector>

#include "server/host/server_entry.h"

int main(int argc, char** argv) {
    return kelvarn::run(std::vector<std::string>(argv + 1, argv + argc));
}
