// The simulated kernel's module loader: loads a real module file into the test process as
// the host would. It checks the signature, the ELF structure (every field against the
// file's bounds), .modinfo, "depends" and __versions; places the sections below 2 GiB;
// resolves imports against the simulated exports; applies the relocations of the kernel code
// model; sets the parameters; calls init, retires the init sections, and later calls exit.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "modules/host/module_record.h"
#include "tests/sim/kernel/low_memory.h"
#include "tests/sim/kernel/sim_kernel.h"

namespace simkernel {

struct loaded_module {
    std::string name;
    std::map<std::string, std::string> modinfo; // last value of each key
    std::map<std::string, uint8_t*> sections;   // placed sections by name
    std::map<std::string, uint8_t*> symbols;    // defined symbols by name
    module_record* record = nullptr;
    bool init_retired = false;
    std::unique_ptr<low_pages> core, init;

    template <typename T> T* symbol(const std::string& symbol_name) const {
        const auto found = symbols.find(symbol_name);
        return found == symbols.end() ? nullptr : reinterpret_cast<T*>(found->second);
    }
};

struct load_result {
    int error = 0;
    std::string message;
    loaded_module* module = nullptr;
};

class module_loader {
  public:
    module_loader(kernel& host, std::string trusted_certificate_pem);
    ~module_loader();

    // `parameters`: blank-separated name=value settings.
    load_result load(const std::vector<uint8_t>& file, const std::string& parameters = "");
    // Calls exit and frees the module; false when no such module is loaded.
    bool unload(const std::string& name);
    loaded_module* find(const std::string& name) const;
    const std::vector<std::string>& messages() const { return messages_; }

  private:
    kernel& host_;
    std::string certificate_;
    std::map<std::string, std::unique_ptr<loaded_module>> modules_;
    std::map<const void*, void*> stubs_;
    std::vector<std::string> messages_;
};

std::vector<uint8_t> read_module_file(const std::string& path);

} // namespace simkernel
