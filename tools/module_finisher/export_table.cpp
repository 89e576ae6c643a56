#include "tools/module_finisher/export_table.h"

#include <fstream>
#include <sstream>

namespace finisher {

export_table parse_export_table(const std::string& text, const std::string& source_name) {
    export_table table;
    std::istringstream lines(text);
    std::string line;
    for (unsigned number = 1; std::getline(lines, line); ++number) {
        if (line.empty())
            continue;
        std::istringstream fields(line);
        std::string checksum, symbol, module;
        fields >> checksum >> symbol >> module;
        const auto bad = [&](const std::string& why) {
            return finish_error(source_name + ":" + std::to_string(number) + ": " + why);
        };
        if (checksum.size() < 3 || checksum.compare(0, 2, "0x") != 0 || symbol.empty() ||
            module.empty())
            throw bad("expected \"0x<checksum> <symbol> <module>\"");
        size_t used = 0;
        unsigned long value = 0;
        try {
            value = std::stoul(checksum.substr(2), &used, 16);
        } catch (const std::exception&) {
            used = 0;
        }
        if (used != checksum.size() - 2 || value > 0xffffffffu)
            throw bad("the checksum is not a 32-bit hexadecimal number");
        if (!table.emplace(symbol, exported_symbol{static_cast<uint32_t>(value), module}).second)
            throw bad("symbol " + symbol + " is listed twice");
    }
    return table;
}

export_table load_export_table(const std::string& path) {
    std::ifstream in(path);
    if (!in)
        throw finish_error("cannot open the export table " + path);
    std::stringstream text;
    text << in.rdbuf();
    return parse_export_table(text.str(), path);
}

} // namespace finisher
