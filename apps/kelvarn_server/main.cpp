/*
 * Passes the command line to the desktop entry and returns its result.
 */
#include "desktop/window/qt_leak_suppressions.h"
#include "desktop/window/startup.h"

int main(int argc, char** argv) {
    return kelvarn::desktop::main_entry(argc, argv);
}
