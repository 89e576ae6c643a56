// The signature block appended to a module file: a detached CMS (PKCS#7) SignedData over
// every byte before it, a 12-byte descriptor, and the closing magic text.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace finisher {

inline constexpr size_t signature_descriptor_size = 12;
inline constexpr uint8_t signature_identifier_pkcs7 = 2;

// Signs `content` (SHA-256, RSA) with the private key and certificate held in one PEM file.
// The signer is named by issuer and serial number; no certificate or attribute is included.
std::vector<uint8_t> cms_signature(const std::vector<uint8_t>& content,
                                   const std::string& key_and_certificate_pem);

// content, then the signature, its descriptor and the magic text.
std::vector<uint8_t> append_signature(const std::vector<uint8_t>& content,
                                      const std::vector<uint8_t>& signature);

} // namespace finisher
