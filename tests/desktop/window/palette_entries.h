#pragma once

#include <stdexcept>
#include <string>

#include "desktop/window/console_model.h"

namespace kelvarn::desktop {

// The quick command of PALETTE with this label.
inline const PaletteEntry& entry_named(const std::string& label) {
    for (const auto& item : PALETTE()) {
        if (item.label == label) return item;
    }
    throw std::runtime_error("no palette entry " + label);
}

}  // namespace kelvarn::desktop
