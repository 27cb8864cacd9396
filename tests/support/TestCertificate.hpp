#pragma once

#include <string>

namespace Tovra::Bridge::Testing {

// A fresh self-signed certificate (P-256) for a TLS peer in tests, valid for one day.
struct TestCertificate {
    std::string CertificatePem;
    std::string PrivateKeyPem;

    // `dnsName` goes into the subject's common name and the subject alternative names.
    static TestCertificate SelfSigned(const std::string& dnsName);
};

} // namespace Tovra::Bridge::Testing
