#include "http/tls_identity.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "http/https.hpp"
#include "util/read_file.hpp"

namespace kivo::http {

namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// TLS 1.2 suites with forward secrecy and an AEAD cipher only: no static RSA
// key exchange, no CBC. TLS 1.3 keeps OpenSSL's default suites, which are
// all of that kind.
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
constexpr const char* kGroups = "X25519:P-256:P-384";

// Keys are never encrypted on the appliance; without this OpenSSL would ask
// for a pass phrase on the terminal.
int noPassphrase(char*, int, int, void*) {
  return -1;
}

// True when the last OpenSSL failure only says that no more PEM block of the
// wanted kind was found. Clears the error queue either way.
bool noMorePem() {
  const unsigned long e = ERR_peek_last_error();
  const bool none =
      e == 0 || (ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE);
  ERR_clear_error();
  return none;
}

// Whether the text holds a PEM block whose label ends in `labelEnd`
// ("CERTIFICATE", "PRIVATE KEY"). Decided here rather than from OpenSSL's
// errors, whose reasons differ between its decoders.
bool hasPemBlock(std::string_view pem, std::string_view labelEnd) {
  for (std::size_t at = pem.find("-----BEGIN "); at != std::string_view::npos;
       at = pem.find("-----BEGIN ", at + 1)) {
    const std::size_t end = pem.find("-----", at + 11);
    if (end == std::string_view::npos) return false;
    if (pem.substr(at + 11, end - at - 11).ends_with(labelEnd)) return true;
  }
  return false;
}

std::string opensslReason() {
  const unsigned long e = ERR_peek_last_error();
  const char* reason = e ? ERR_reason_error_string(e) : nullptr;
  ERR_clear_error();
  return reason ? reason : "malformed PEM data";
}

int selectHttp11(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                 unsigned int inlen, void*) {
  // Only HTTP/1.1 is spoken; a client offering nothing else gets no ALPN.
  for (unsigned int i = 0; i < inlen;) {
    const unsigned len = in[i];
    if (i + 1 + len > inlen) break;
    if (len == 8 && std::memcmp(in + i + 1, "http/1.1", 8) == 0) {
      *out = in + i + 1;
      *outlen = static_cast<unsigned char>(len);
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + len;
  }
  return SSL_TLSEXT_ERR_NOACK;
}

util::Result<std::shared_ptr<TlsIdentity>> makeIdentity(const std::string& certPem,
                                                        const std::string& keyPem) {
  auto id = std::make_shared<TlsIdentity>();
  id->ctx.reset(SSL_CTX_new(TLS_server_method()));
  SSL_CTX* ctx = id->ctx.get();
  if (!ctx) return util::Error("tls: " + opensslReason());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  if (SSL_CTX_set_cipher_list(ctx, kTls12Ciphers) != 1 ||
      SSL_CTX_set1_groups_list(ctx, kGroups) != 1)
    return util::Error("tls: " + opensslReason());
  // OpenSSL's read and write buffers are given back while a connection has
  // nothing in flight: idle connections then cost a few KiB, not 34.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  // A record's header and body in one read instead of two.
  SSL_CTX_set_read_ahead(ctx, 1);
  static const unsigned char kSessionContext[] = "kivo";
  SSL_CTX_set_session_id_context(ctx, kSessionContext, sizeof kSessionContext - 1);
  SSL_CTX_set_num_tickets(ctx, 1);
  SSL_CTX_set_alpn_select_cb(ctx, selectHttp11, nullptr);

  ERR_clear_error();
  if (!hasPemBlock(certPem, "CERTIFICATE"))
    return util::Error("tls: failed to find any PEM data in certificate input");
  BioPtr certBio(BIO_new_mem_buf(certPem.data(), static_cast<int>(certPem.size())));
  X509Ptr leaf(PEM_read_bio_X509(certBio.get(), nullptr, noPassphrase, nullptr));
  if (!leaf) return util::Error("tls: failed to parse certificate: " + opensslReason());
  if (SSL_CTX_use_certificate(ctx, leaf.get()) != 1)
    return util::Error("tls: failed to use certificate: " + opensslReason());
  for (;;) {
    X509Ptr extra(PEM_read_bio_X509(certBio.get(), nullptr, noPassphrase, nullptr));
    if (!extra) {
      if (noMorePem()) break;
      return util::Error("tls: failed to parse certificate: " + opensslReason());
    }
    if (SSL_CTX_add1_chain_cert(ctx, extra.get()) != 1)
      return util::Error("tls: failed to use certificate chain: " + opensslReason());
  }

  if (!hasPemBlock(keyPem, "PRIVATE KEY"))
    return util::Error("tls: failed to find any PEM data in key input");
  BioPtr keyBio(BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size())));
  PkeyPtr key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, noPassphrase, nullptr));
  if (!key) return util::Error("tls: failed to parse private key: " + opensslReason());
  if (X509_check_private_key(leaf.get(), key.get()) != 1) {
    ERR_clear_error();
    return util::Error("tls: private key does not match public key");
  }
  if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1)
    return util::Error("tls: failed to use private key: " + opensslReason());
  return id;
}

}  // namespace

util::Result<std::shared_ptr<TlsIdentity>> getCertificate(const std::string& certPath,
                                                          const std::string& keyPath) {
  auto cert = util::readFile(certPath);
  if (!cert) return cert.error();
  struct stat keyInfo {};
  auto key = util::readFile(keyPath, &keyInfo);
  if (!key) return key.error();
  if (keyInfo.st_mode & (S_IRWXG | S_IRWXO)) {
    std::printf("warning: TLS key %s is readable by others than its owner\n", keyPath.c_str());
    std::fflush(stdout);
  }
  return makeIdentity(*cert, *key);
}

}  // namespace kivo::http
