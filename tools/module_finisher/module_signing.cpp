#include "tools/module_finisher/module_signing.h"

#include <memory>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "modules/host/target_build.h"
#include "tools/module_finisher/export_table.h"

namespace finisher {
namespace {

template <typename T, void (*Free)(T*)> struct openssl_deleter {
    void operator()(T* p) const { Free(p); }
};
using bio_ptr = std::unique_ptr<BIO, openssl_deleter<BIO, BIO_free_all>>;
using key_ptr = std::unique_ptr<EVP_PKEY, openssl_deleter<EVP_PKEY, EVP_PKEY_free>>;
using certificate_ptr = std::unique_ptr<X509, openssl_deleter<X509, X509_free>>;
using cms_ptr =
    std::unique_ptr<CMS_ContentInfo, openssl_deleter<CMS_ContentInfo, CMS_ContentInfo_free>>;

[[noreturn]] void fail(const std::string& what) {
    char detail[256] = "";
    ERR_error_string_n(ERR_get_error(), detail, sizeof detail);
    throw finish_error(what + " (" + detail + ")");
}

} // namespace

std::vector<uint8_t> cms_signature(const std::vector<uint8_t>& content,
                                   const std::string& key_and_certificate_pem) {
    bio_ptr file(BIO_new_file(key_and_certificate_pem.c_str(), "r"));
    if (!file)
        fail("cannot open the signing key " + key_and_certificate_pem);
    key_ptr key(PEM_read_bio_PrivateKey(file.get(), nullptr, nullptr, nullptr));
    if (!key)
        fail("no private key in " + key_and_certificate_pem);
    BIO_reset(file.get());
    certificate_ptr certificate(PEM_read_bio_X509(file.get(), nullptr, nullptr, nullptr));
    if (!certificate)
        fail("no certificate in " + key_and_certificate_pem);

    const unsigned flags = CMS_NOCERTS | CMS_BINARY | CMS_DETACHED | CMS_NOSMIMECAP | CMS_NOATTR;
    cms_ptr cms(CMS_sign(nullptr, nullptr, nullptr, nullptr, flags | CMS_PARTIAL | CMS_STREAM));
    if (!cms)
        fail("cannot start the module signature");
    if (!CMS_add1_signer(cms.get(), certificate.get(), key.get(), EVP_sha256(), flags))
        fail("cannot add the signer");
    bio_ptr data(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
    if (!data || !CMS_final(cms.get(), data.get(), nullptr, flags))
        fail("cannot sign the module");
    const int length = i2d_CMS_ContentInfo(cms.get(), nullptr);
    if (length <= 0)
        fail("cannot encode the module signature");
    std::vector<uint8_t> der(static_cast<size_t>(length));
    unsigned char* at = der.data();
    i2d_CMS_ContentInfo(cms.get(), &at);
    return der;
}

std::vector<uint8_t> append_signature(const std::vector<uint8_t>& content,
                                      const std::vector<uint8_t>& signature) {
    std::vector<uint8_t> file = content;
    file.insert(file.end(), signature.begin(), signature.end());
    const auto length = static_cast<uint32_t>(signature.size());
    const uint8_t descriptor[signature_descriptor_size] = {0,
                                                           0,
                                                           signature_identifier_pkcs7,
                                                           0,
                                                           0,
                                                           0,
                                                           0,
                                                           0,
                                                           static_cast<uint8_t>(length >> 24),
                                                           static_cast<uint8_t>(length >> 16),
                                                           static_cast<uint8_t>(length >> 8),
                                                           static_cast<uint8_t>(length)};
    file.insert(file.end(), descriptor, descriptor + sizeof descriptor);
    file.insert(file.end(), module_signature_magic,
                module_signature_magic + sizeof module_signature_magic - 1);
    return file;
}

} // namespace finisher
