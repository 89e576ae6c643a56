// module_finisher: turns a compiled module object into a signed module file for the target
// kernel.
//   module_finisher --object dummy.o --name dummy --release TEXT --exports TABLE
//                   [--signing-key KEY.pem] --output dummy.ko
#include <cstdio>
#include <map>
#include <string>

#include "tools/module_finisher/finish.h"

int main(int argc, char** argv) {
    std::map<std::string, std::string> arguments;
    for (int i = 1; i + 1 < argc; i += 2)
        arguments[argv[i]] = argv[i + 1];
    for (const char* needed : {"--object", "--name", "--release", "--exports", "--output"})
        if (!arguments.count(needed) || argc % 2 == 0) {
            std::fprintf(stderr, "usage: module_finisher --object FILE --name NAME --release TEXT "
                                 "--exports TABLE [--signing-key PEM] --output FILE\n");
            return 2;
        }
    try {
        finisher::finish_options options{arguments["--name"], arguments["--release"],
                                         finisher::load_export_table(arguments["--exports"]),
                                         arguments["--signing-key"]};
        const auto object = tools::elf64_file::load(arguments["--object"]);
        tools::write_file(arguments["--output"], finisher::finish_module(object, options));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "module_finisher: %s: %s\n", arguments["--name"].c_str(),
                     error.what());
        std::remove(arguments["--output"].c_str());
        return 1;
    }
    return 0;
}
