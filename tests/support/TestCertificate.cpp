/*
 * Builds a throwaway TLS identity in memory with OpenSSL: a new EC key, an X.509 certificate
 * signed with that same key, and both returned as PEM text. Each OpenSSL object sits in an owning
 * pointer and each fallible step goes through one check that throws, so a failure midway frees
 * whatever was already made.
 */
#include "support/TestCertificate.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace Tovra::Bridge::Testing {

namespace {

// The free function is a template argument, so the deleter holds no state; unique_ptr skips it for
// null.
template <auto Free>
struct Deleter {
    template <class T>
    void operator()(T* p) const {
        Free(p);
    }
};
using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO_free>>;
using Ext = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

// Copies by length, because the data pointer belongs to the BIO and dies with it.
std::string drain(BIO* bio) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(size));
}

// The certificate is passed as both issuer and subject, as it signs itself. X509_add_ext stores a
// copy, so `ext` is still freed here.
void addExtension(X509* cert, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    Ext ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
    check(ext != nullptr, "extension");
    check(X509_add_ext(cert, ext.get(), -1) == 1, "add extension");
}

} // namespace

TestCertificate TestCertificate::SelfSigned(const std::string& dnsName) {
    PKey key(EVP_EC_gen("P-256"));
    check(key != nullptr, "key");

    Cert cert(X509_new());
    check(cert != nullptr, "certificate");
    // Versions count from zero: 2 means X.509 v3, which extensions require.
    check(X509_set_version(cert.get(), 2) == 1, "version");
    check(ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1) == 1, "serial");
    // Starting 3600 s in the past tolerates clocks slightly behind.
    check(X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr, "not before");
    check(X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400) != nullptr, "not after");
    X509_NAME* name = X509_get_subject_name(cert.get());
    check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(dnsName.c_str()),
                                     -1, -1, 0) == 1,
          "name");
    check(X509_set_issuer_name(cert.get(), name) == 1, "issuer");
    check(X509_set_pubkey(cert.get(), key.get()) == 1, "public key");
    addExtension(cert.get(), NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert.get(), NID_subject_alt_name, "DNS:" + dnsName);
    // Must follow every change above, since the signature covers them; success returns the
    // signature's size, hence > 0.
    check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "sign");

    Bio certBio(BIO_new(BIO_s_mem()));
    Bio keyBio(BIO_new(BIO_s_mem()));
    check(certBio && keyBio, "bio");
    check(PEM_write_bio_X509(certBio.get(), cert.get()) == 1, "write certificate");
    // No cipher is given, so the key is written unencrypted and loads without a passphrase.
    check(PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1, "write key");
    return TestCertificate{drain(certBio.get()), drain(keyBio.get())};
}

} // namespace Tovra::Bridge::Testing
