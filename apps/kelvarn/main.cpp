#include <cstdio>

int main() {
    std::fputs("Kelvarn: the server run is not built yet.\n", stderr);
    return 1;
}
