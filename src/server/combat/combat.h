#pragma once

// The combat service under the name its callers use.

#include "server/combat/combat_system.h"
