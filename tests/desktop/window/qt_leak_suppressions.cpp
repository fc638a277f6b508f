// Compiled by each build for its own window test program (never shared with another build), so
// the suppressions are there exactly when the sanitizers' runtime is.
#include "desktop/window/qt_leak_suppressions.h"
