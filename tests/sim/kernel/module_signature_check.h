// The host's check of a module file's appended signature: the trailer's form, then the CMS
// signature over every byte before it against the trusted certificate.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace simkernel {

struct signature_check {
    int error = 0;       // 0, or a negative error number
    std::string message; // why the file is refused
    size_t content_size = 0;
};

// `certificate_pem` holds the trusted certificate (other PEM blocks are skipped).
signature_check check_module_signature(const std::vector<uint8_t>& file,
                                       const std::string& certificate_pem);

} // namespace simkernel
