#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <openssl/types.h>

namespace nz::test {

// A throw-away certificate authority made with OpenSSL at test time, and one server
// certificate it issued for the given names (IP addresses and DNS names, e.g. "127.0.0.1",
// "localhost"). The CA certificate is written as PEM into the given directory, for a client's
// trust store; the server's certificate and key stay in memory for the server.
class TestCertificateAuthority {
public:
    TestCertificateAuthority(const std::filesystem::path& directory, const std::vector<std::string>& serverNames);
    ~TestCertificateAuthority();
    TestCertificateAuthority(const TestCertificateAuthority&) = delete;
    TestCertificateAuthority& operator=(const TestCertificateAuthority&) = delete;

    // PEM file of the CA certificate.
    const std::filesystem::path& caFile() const { return caFile_; }
    X509* serverCertificate() const { return serverCertificate_; }
    EVP_PKEY* serverKey() const { return serverKey_; }

private:
    EVP_PKEY* caKey_ = nullptr;
    X509* caCertificate_ = nullptr;
    EVP_PKEY* serverKey_ = nullptr;
    X509* serverCertificate_ = nullptr;
    std::filesystem::path caFile_;
};

}  // namespace nz::test
