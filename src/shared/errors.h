#pragma once

#include <stdexcept>
#include <string>

namespace kelvarn {

// A value that breaks its rule (a configuration value, a game rule, a version text).
// Callers that treat invalid values as failures catch this one type.
class ValueError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A lookup by a name outside a fixed catalogue; the message is the name looked up.
class KeyError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace kelvarn
