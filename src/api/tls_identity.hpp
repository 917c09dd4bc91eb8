// The server's TLS identity: an OpenSSL context with the certificate chain,
// the private key and the protocol settings every connection shares.
#pragma once

#include <openssl/ssl.h>

#include <memory>

namespace kivo::api {

struct TlsIdentity {
  struct Free {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
  };
  std::unique_ptr<SSL_CTX, Free> ctx;
};

}  // namespace kivo::api
