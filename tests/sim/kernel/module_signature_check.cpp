#include "tests/sim/kernel/module_signature_check.h"

#include <cstring>
#include <memory>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "modules/host/target_build.h"

namespace simkernel {
namespace {

constexpr size_t magic_size = sizeof module_signature_magic - 1;
constexpr size_t descriptor_size = 12;

template <typename T, void (*Free)(T*)> struct deleter {
    void operator()(T* p) const { Free(p); }
};
void free_certificates(STACK_OF(X509) * stack) {
    sk_X509_pop_free(stack, X509_free);
}

signature_check refuse(int error, std::string message) {
    return {error, std::move(message), 0};
}

} // namespace

signature_check check_module_signature(const std::vector<uint8_t>& file,
                                       const std::string& certificate_pem) {
    if (file.size() < magic_size + descriptor_size ||
        std::memcmp(file.data() + file.size() - magic_size, module_signature_magic, magic_size) !=
            0)
        return refuse(-126, "module has no signature");
    const uint8_t* descriptor = file.data() + file.size() - magic_size - descriptor_size;
    const uint32_t length = (uint32_t{descriptor[8]} << 24) | (uint32_t{descriptor[9]} << 16) |
                            (uint32_t{descriptor[10]} << 8) | descriptor[11];
    const size_t signed_end = file.size() - magic_size - descriptor_size;
    if (descriptor[2] != 2 || descriptor[0] != 0 || descriptor[1] != 0 || descriptor[3] != 0 ||
        descriptor[4] != 0 || length == 0 || length > signed_end)
        return refuse(-74, "malformed module signature descriptor");
    const size_t content_size = signed_end - length;

    std::unique_ptr<BIO, deleter<BIO, BIO_free_all>> pem(
        BIO_new_mem_buf(certificate_pem.data(), static_cast<int>(certificate_pem.size())));
    std::unique_ptr<X509, deleter<X509, X509_free>> certificate(
        PEM_read_bio_X509(pem.get(), nullptr, nullptr, nullptr));
    if (!certificate)
        return refuse(-126, "no trusted certificate");
    const unsigned char* der = file.data() + content_size;
    std::unique_ptr<CMS_ContentInfo, deleter<CMS_ContentInfo, CMS_ContentInfo_free>> cms(
        d2i_CMS_ContentInfo(nullptr, &der, length));
    if (!cms || der != file.data() + signed_end)
        return refuse(-74, "the module signature is not one CMS structure");
    std::unique_ptr<STACK_OF(X509), deleter<STACK_OF(X509), free_certificates>> trusted(
        sk_X509_new_null());
    sk_X509_push(trusted.get(), X509_dup(certificate.get()));
    std::unique_ptr<BIO, deleter<BIO, BIO_free_all>> content(
        BIO_new_mem_buf(file.data(), static_cast<int>(content_size)));
    if (CMS_verify(cms.get(), trusted.get(), nullptr, content.get(), nullptr,
                   CMS_BINARY | CMS_DETACHED | CMS_NOINTERN | CMS_NO_SIGNER_CERT_VERIFY) != 1)
        return refuse(-129, "module signature rejected");
    return {0, "", content_size};
}

} // namespace simkernel
