/*
 * Generates a key, builds a certificate around it, signs it with that same key and turns both into
 * PEM text through in-memory BIOs; the file writer then stores that text on disk. OpenSSL objects
 * sit in owning pointers, so a failed check() can throw midway and they are still freed.
 */
#include "support/tls.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace kivo::test {

namespace {

// F has to return void, which BIO_free_all does and BIO_free does not.
template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

std::string drain(BIO* bio) {
  char* data = nullptr;
  // data points into the BIO's own buffer, hence the copy before the BIO is freed.
  const long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace

PemPair makeSelfSigned(KeyForm form) {
  PkeyPtr key(form == KeyForm::EcSec1 ? EVP_EC_gen("P-256") : EVP_RSA_gen(2048));
  check(key != nullptr, "key generation");

  X509Ptr cert(X509_new());
  check(cert != nullptr, "X509_new");
  // Versions count from zero: 2 means X.509 v3, the one that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600L * 24 * 365);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  // Issuer equals subject, as a self-signed certificate needs. The call copies name, which still
  // belongs to cert.
  X509_set_issuer_name(cert.get(), name);
  ExtPtr san(X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name,
                                 "DNS:localhost,IP:127.0.0.1,IP:::1"));
  check(san != nullptr, "subjectAltName");
  X509_add_ext(cert.get(), san.get(), -1);
  // Signed last, since the signature covers the fields set above. X509_sign returns the
  // signature's size, or 0 on failure.
  check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "signing");

  PemPair out;
  BioPtr certBio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_X509(certBio.get(), cert.get()) == 1, "writing the certificate");
  out.cert = drain(certBio.get());

  BioPtr keyBio(BIO_new(BIO_s_mem()));
  // The two RSA forms use the same kind of key and part only here; the traditional writer takes
  // its PEM label from the key type. No cipher is given, so the key is written unencrypted.
  const int written = form == KeyForm::RsaPkcs8
                          ? PEM_write_bio_PKCS8PrivateKey(keyBio.get(), key.get(), nullptr, nullptr,
                                                          0, nullptr, nullptr)
                          : PEM_write_bio_PrivateKey_traditional(keyBio.get(), key.get(), nullptr,
                                                                 nullptr, 0, nullptr, nullptr);
  check(written == 1, "writing the key");
  out.key = drain(keyBio.get());
  return out;
}

void writeSelfSignedCert(const std::string& dir, KeyForm form) {
  const PemPair pair = makeSelfSigned(form);
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/kivo.crt", std::ios::binary) << pair.cert;
  std::ofstream(dir + "/kivo.key", std::ios::binary) << pair.key;
}

}  // namespace kivo::test
