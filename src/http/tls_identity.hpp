// The server's TLS identity: an OpenSSL context with the certificate chain,
// the private key and the protocol settings every connection shares.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>

#include "util/result.hpp"

namespace kivo::http {

struct TlsIdentity {
  struct Free {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
  };
  std::unique_ptr<SSL_CTX, Free> ctx;
};

// Reads the certificate file and then the key file. The certificate file
// holds one or more PEM certificates (the first one is the server's, the
// rest its chain, sent as they stand); the key file a PEM private key in
// PKCS #1, PKCS #8 or SEC 1 form that belongs to the first certificate.
util::Result<std::shared_ptr<TlsIdentity>> getCertificate(const std::string& certPath,
                                                          const std::string& keyPath);

}  // namespace kivo::http
