/*
 * Builds a self-signed CA and one server certificate signed by it. Both keys and both certificates
 * are raw OpenSSL pointers owned by the object and freed in the destructor. The constructor writes
 * only the CA certificate to disk, as PEM. The accessors return borrowed server pointers that stay
 * valid until the object is destroyed. Each given name goes into the server's subjectAltName as an
 * IP or a DNS entry, depending on whether inet_pton parses it.
 */
#include "TestCertificateAuthority.hpp"

#include <cstdio>
#include <stdexcept>

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace nz::test {
namespace {

void require(bool condition, const char* what) {
    if (!condition) throw std::runtime_error(std::string("test certificate: ") + what);
}

EVP_PKEY* newKey() {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    require(key != nullptr, "key generation failed");
    return key;
}

void addExtension(X509* certificate, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    require(extension != nullptr, "bad extension");
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
}

// Sets the subject CN but no issuer name; each caller sets that itself.
X509* newCertificate(const std::string& commonName, EVP_PKEY* key, long serial) {
    X509* certificate = X509_new();
    require(certificate != nullptr, "X509_new failed");
    X509_set_version(certificate, X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), serial);
    X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
    // Valid from an hour before now until one day after.
    X509_gmtime_adj(X509_getm_notAfter(certificate), 24 * 3600);
    X509_set_pubkey(certificate, key);
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                               -1, 0);
    return certificate;
}

bool isIPAddress(const std::string& name) {
    unsigned char buffer[16];
    return inet_pton(AF_INET, name.c_str(), buffer) == 1 || inet_pton(AF_INET6, name.c_str(), buffer) == 1;
}

}  // namespace

TestCertificateAuthority::TestCertificateAuthority(const std::filesystem::path& directory,
                                                   const std::vector<std::string>& serverNames) {
    caKey_ = newKey();
    caCertificate_ = newCertificate("Nuvra Ziro Test CA", caKey_, 1);
    // The CA names itself as issuer, so it is self-signed once signed with its own key below.
    X509_set_issuer_name(caCertificate_, X509_get_subject_name(caCertificate_));
    addExtension(caCertificate_, caCertificate_, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(caCertificate_, caCertificate_, NID_key_usage, "critical,keyCertSign,cRLSign");
    // The server's authority key identifier reads its keyid from this subject key identifier, so
    // it must be added first.
    addExtension(caCertificate_, caCertificate_, NID_subject_key_identifier, "hash");
    require(X509_sign(caCertificate_, caKey_, EVP_sha256()) > 0, "CA signing failed");

    serverKey_ = newKey();
    // The first name is the common name, or localhost when the list is empty.
    serverCertificate_ = newCertificate(serverNames.empty() ? "localhost" : serverNames.front(), serverKey_, 2);
    X509_set_issuer_name(serverCertificate_, X509_get_subject_name(caCertificate_));
    std::string alternativeNames;
    for (const auto& name : serverNames) {
        if (!alternativeNames.empty()) alternativeNames += ",";
        alternativeNames += (isIPAddress(name) ? "IP:" : "DNS:") + name;
    }
    addExtension(serverCertificate_, caCertificate_, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(serverCertificate_, caCertificate_, NID_key_usage, "critical,digitalSignature");
    addExtension(serverCertificate_, caCertificate_, NID_ext_key_usage, "serverAuth");
    addExtension(serverCertificate_, caCertificate_, NID_authority_key_identifier, "keyid");
    if (!alternativeNames.empty())
        addExtension(serverCertificate_, caCertificate_, NID_subject_alt_name, alternativeNames);
    require(X509_sign(serverCertificate_, caKey_, EVP_sha256()) > 0, "server certificate signing failed");

    caFile_ = directory / "test-ca.pem";
    // Opened with "w", so an existing test-ca.pem is overwritten.
    FILE* file = std::fopen(caFile_.c_str(), "w");
    require(file != nullptr, "cannot write the CA file");
    const bool written = PEM_write_X509(file, caCertificate_) == 1;
    // The file is closed before the write result is checked, so a failed write doesn't leave it
    // open.
    std::fclose(file);
    require(written, "cannot write the CA certificate");
}

TestCertificateAuthority::~TestCertificateAuthority() {
    X509_free(serverCertificate_);
    EVP_PKEY_free(serverKey_);
    X509_free(caCertificate_);
    EVP_PKEY_free(caKey_);
}

}  // namespace nz::test
