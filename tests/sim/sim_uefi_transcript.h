// What a test reads back from the simulated firmware: a levelled stub message as the console
// shows it, and the names of the calls made.
#pragma once

#include <string>
#include <vector>

#include "tests/sim/sim_uefi.h"

namespace sim_uefi {

// How a levelled message reaches the console: the prefix, then the text with a carriage return
// before every line feed.
inline std::u16string shown(const std::string& text) {
    std::u16string out = u"EFI stub: ";
    for (char c : text) {
        if (c == '\n')
            out += u'\r';
        out += static_cast<char16_t>(static_cast<unsigned char>(c));
    }
    return out;
}

// The names of the firmware's calls so far, in order.
inline std::vector<std::string> call_names(const firmware& fw) {
    std::vector<std::string> names;
    for (const auto& c : fw.calls())
        names.push_back(c.name);
    return names;
}

} // namespace sim_uefi
