#pragma once

// Small helpers the online tests share.

#include <exception>
#include <functional>
#include <string>

namespace kelvarn::test {

// The message `f` throws, or "(accepted)".
inline std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(accepted)";
}

}  // namespace kelvarn::test
