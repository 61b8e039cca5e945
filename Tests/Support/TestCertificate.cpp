/*
 * Generates a fresh CA and a server certificate signed by it, and hands them out as PEM text and
 * files. make builds the self-signed CA with newCertificate, addExtension and sign. It then builds
 * the server certificate with the CA's subject as issuer, adds its subjectAltName, and signs it
 * with the CA key. Only the PEM strings are kept; both keys are freed when make returns. OpenSSL
 * failures throw std::runtime_error through fail, and file failures throw std::system_error.
 */
#include "TestCertificate.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <system_error>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace nz::test {

namespace {

// One deleter type with an overload per OpenSSL type, so the three unique_ptr aliases below each
// free through the matching *_free call.
struct OpenSSLFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
    void operator()(X509* certificate) const { X509_free(certificate); }
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using Key = std::unique_ptr<EVP_PKEY, OpenSSLFree>;
using Certificate = std::unique_ptr<X509, OpenSSLFree>;
using Bio = std::unique_ptr<BIO, OpenSSLFree>;

[[noreturn]] void fail(const std::string& what) {
    char reason[256] = "unknown error";
    // Formats the earliest error code in OpenSSL's queue, truncated to fit the 256-byte buffer.
    ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
    throw std::runtime_error("TestCertificate: " + what + ": " + reason);
}

Key newKey() {
    Key key(EVP_EC_gen("P-256"));
    if (!key) {
        fail("key generation");
    }
    return key;
}

// issuer may be the certificate itself (a self-signed CA).
void addExtension(X509* certificate, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // The issuer is what a keyid authority key identifier reads, so the CA's 'hash' subject key
    // identifier must be added before the server's authority key identifier.
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    if (!extension) {
        fail("extension " + value);
    }
    // The certificate keeps its own copy, so the local extension is freed whether or not adding
    // worked.
    const int added = X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
    if (!added) {
        fail("adding extension " + value);
    }
}

Certificate newCertificate(EVP_PKEY* key, const std::string& commonName, long serial, X509_NAME* issuerName) {
    // Version value 2 is X.509 v3, which extensions need. Validity runs from an hour before now to
    // one day after.
    Certificate certificate(X509_new());
    if (!certificate || !X509_set_version(certificate.get(), 2) ||
        !ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), serial) ||
        !X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600) ||
        !X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 86400) ||
        !X509_set_pubkey(certificate.get(), key)) {
        fail("certificate fields");
    }
    X509_NAME* subject = X509_get_subject_name(certificate.get());
    // With no issuer name, the certificate names itself, which makes the CA self-issued. The CN is
    // added first so that it is part of that copied name.
    if (!X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                    reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0) ||
        !X509_set_issuer_name(certificate.get(), issuerName ? issuerName : subject)) {
        fail("certificate names");
    }
    return certificate;
}

void sign(X509* certificate, EVP_PKEY* key) {
    // Must come after every name and extension is set, since the signature covers them.
    if (!X509_sign(certificate, key, EVP_sha256())) {
        fail("signing");
    }
}

std::string pem(X509* certificate) {
    Bio bio(BIO_new(BIO_s_mem()));
    if (!bio || !PEM_write_bio_X509(bio.get(), certificate)) {
        fail("certificate PEM");
    }
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    // data points into the BIO's buffer, so it is copied into the string before bio is freed.
    return std::string(data, static_cast<std::size_t>(length));
}

std::string pem(EVP_PKEY* key) {
    Bio bio(BIO_new(BIO_s_mem()));
    // A null cipher and password write the key unencrypted.
    if (!bio || !PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr)) {
        fail("key PEM");
    }
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(length));
}

void writeFile(const std::filesystem::path& path, const std::string& contents) {
    // O_NOFOLLOW refuses a symlink at path, and mode 0600 applies only when the file is created.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        throw std::system_error(errno, std::generic_category(), "TestCertificate: open " + path.string());
    }
    std::size_t written = 0;
    // Loops over partial writes and retries a write interrupted by a signal.
    while (written < contents.size()) {
        const ssize_t n = ::write(fd, contents.data() + written, contents.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            // errno is saved before close, which may change it.
            const int error = errno;
            ::close(fd);
            throw std::system_error(error, std::generic_category(), "TestCertificate: write " + path.string());
        }
        written += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

}  // namespace

TestCertificate TestCertificate::make(const std::vector<std::string>& dnsNames,
                                      const std::vector<std::string>& ipAddresses) {
    const Key caKey = newKey();
    const Certificate ca = newCertificate(caKey.get(), "Nuvra Ziro Test CA", 1, nullptr);
    addExtension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
    addExtension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    addExtension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
    sign(ca.get(), caKey.get());

    std::string alternativeNames;
    for (const auto& name : dnsNames) {
        alternativeNames += (alternativeNames.empty() ? "" : ",") + std::string("DNS:") + name;
    }
    for (const auto& address : ipAddresses) {
        alternativeNames += (alternativeNames.empty() ? "" : ",") + std::string("IP:") + address;
    }
    const Key serverKey = newKey();
    // The first DNS name becomes the common name, or localhost when none is given.
    const std::string commonName = dnsNames.empty() ? "localhost" : dnsNames.front();
    const Certificate server =
        newCertificate(serverKey.get(), commonName, 2, X509_get_subject_name(ca.get()));
    addExtension(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
    addExtension(server.get(), ca.get(), NID_key_usage, "critical,digitalSignature");
    addExtension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
    // With always, this fails instead of leaving the identifier out when the CA has none.
    addExtension(server.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
    if (!alternativeNames.empty()) {
        addExtension(server.get(), ca.get(), NID_subject_alt_name, alternativeNames);
    }
    // Signed with the CA key, so a client that trusts the CA certificate accepts it.
    sign(server.get(), caKey.get());

    TestCertificate result;
    result.caCertificatePEM_ = pem(ca.get());
    result.certificatePEM_ = pem(server.get());
    result.privateKeyPEM_ = pem(serverKey.get());
    return result;
}

TestCertificateFiles TestCertificate::writeFiles(const std::filesystem::path& directory) const {
    // The directory must already exist; any files with these names are truncated and rewritten.
    TestCertificateFiles files{directory / "ca.pem", directory / "server.pem", directory / "server-key.pem"};
    writeFile(files.caCertificate, caCertificatePEM_);
    writeFile(files.certificate, certificatePEM_);
    writeFile(files.privateKey, privateKeyPEM_);
    return files;
}

}  // namespace nz::test
