#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace nz::test {

struct TestCertificateFiles {
    std::filesystem::path caCertificate;  // trust this one in the client (HTTPClientOptions::caFile)
    std::filesystem::path certificate;    // the server's
    std::filesystem::path privateKey;     // the server's, mode 0600
};

// A throwaway certificate authority and a server certificate it signed, made with OpenSSL at
// run time (P-256 keys, one day of validity), so no key material lives in the repository.
class TestCertificate {
public:
    // The server certificate names these hosts in its subjectAltName.
    static TestCertificate make(const std::vector<std::string>& dnsNames = {"localhost"},
                                const std::vector<std::string>& ipAddresses = {"127.0.0.1", "::1"});

    const std::string& caCertificatePEM() const { return caCertificatePEM_; }
    const std::string& certificatePEM() const { return certificatePEM_; }
    const std::string& privateKeyPEM() const { return privateKeyPEM_; }

    // Writes ca.pem, server.pem and server-key.pem into an existing directory.
    TestCertificateFiles writeFiles(const std::filesystem::path& directory) const;

private:
    std::string caCertificatePEM_;
    std::string certificatePEM_;
    std::string privateKeyPEM_;
};

}  // namespace nz::test
