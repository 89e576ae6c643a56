// Where tests find the module files of this build and the certificate that signed them.
#pragma once

#include <string>
#include <vector>

#include "tests/sim/kernel/module_loader.h"

namespace simkernel {

inline std::string module_path(const std::string& name) {
    return std::string(MODULE_FILE_DIR) + "/" + name + ".ko";
}

// The build's signing key file also holds its certificate.
inline std::string build_certificate() {
    const std::vector<uint8_t> pem = read_module_file(MODULE_SIGNING_KEY_FILE);
    return {pem.begin(), pem.end()};
}

} // namespace simkernel
