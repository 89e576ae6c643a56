// The target kernel's export table: one line per exported symbol, as a kernel build writes
// it ("0x<checksum>\t<symbol>\t<module>\t<export kind>"). Modules are built against it.
#pragma once

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>

namespace finisher {

struct finish_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct exported_symbol {
    uint32_t checksum;
    std::string module; // "kernel" for the kernel itself
};

using export_table = std::map<std::string, exported_symbol, std::less<>>;

// Parses the table's text; a malformed line is an error naming its number.
export_table parse_export_table(const std::string& text, const std::string& source_name);
export_table load_export_table(const std::string& path);

inline constexpr char kernel_module_name[] = "kernel";

} // namespace finisher
