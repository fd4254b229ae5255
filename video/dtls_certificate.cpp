/*
 * Makes a self-signed certificate with its private key as one PEM text in memory, and computes the
 * fingerprint by which a peer can recognise it. The text is made on the first call of
 * dtlsCertificatePem and shared from then on. A failing OpenSSL step yields an empty array instead
 * of an exception, so callers check for that.
 */
#include "video/dtls_certificate.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <memory>

namespace tavlo {

namespace {

template <typename T, void (*Free)(T *)> struct Deleter {
    void operator()(T *p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

constexpr long validitySeconds = 365L * 24 * 3600;

QByteArray bioText(BIO *bio)
{
    char *data = nullptr;
    // The BIO keeps ownership of the bytes; the returned array copies them, so it outlives the
    // BIO.
    const long size = BIO_get_mem_data(bio, &data);
    return size > 0 ? QByteArray(data, int(size)) : QByteArray();
}

QByteArray makeCertificatePem()
{
    KeyPtr key(EVP_EC_gen("P-256"));
    CertPtr cert(X509_new());
    BioPtr out(BIO_new(BIO_s_mem()));
    if (!key || !cert || !out)
        return {};

    unsigned char serial[8];
    if (RAND_bytes(serial, sizeof serial) != 1)
        return {};
    serial[0] &= 0x7f; // a positive serial number
    std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>> number(
        BN_bin2bn(serial, sizeof serial, nullptr));
    X509_NAME *name = X509_get_subject_name(cert.get());
    // The chain stops at the first failure. Version 2 means X.509 v3, as the field counts from
    // zero. Signing comes after every field is set, because the signature covers them all.
    const bool made =
        number && X509_set_version(cert.get(), 2) == 1 &&
        BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(cert.get())) &&
        // A day of slack for a peer whose clock is behind.
        X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24 * 3600) &&
        X509_gmtime_adj(X509_getm_notAfter(cert.get()), validitySeconds) &&
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char *>("tavlo"), -1, -1,
                                   0) == 1 &&
        X509_set_issuer_name(cert.get(), name) == 1 &&
        X509_set_pubkey(cert.get(), key.get()) == 1 &&
        X509_sign(cert.get(), key.get(), EVP_sha256()) > 0 &&
        PEM_write_bio_X509(out.get(), cert.get()) == 1 &&
        PEM_write_bio_PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
    return made ? bioText(out.get()) : QByteArray();
}

} // namespace

const QByteArray &dtlsCertificatePem()
{
    // One per process, like a browser's per-origin certificate: the key never leaves memory.
    static const QByteArray pem = makeCertificatePem();
    // An empty result is kept as well, so a failed attempt is not repeated in this process.
    return pem;
}

QByteArray certificateFingerprint(const QByteArray &pem)
{
    // The BIO reads the array's own memory without a copy, so `pem` must stay unchanged while `in`
    // is used.
    BioPtr in(BIO_new_mem_buf(pem.constData(), int(pem.size())));
    CertPtr cert(in ? PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr) : nullptr);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!cert || X509_digest(cert.get(), EVP_sha256(), digest, &length) != 1)
        return {};
    // 32 digest bytes become 64 hex digits and 31 colons, 95 characters in all.
    return QByteArray(reinterpret_cast<const char *>(digest), int(length)).toHex(':').toUpper();
}

} // namespace tavlo
