// Test certificates: a fresh self-signed certificate and key, written with
// OpenSSL's own API, in each private-key form the server accepts.
#pragma once

#include <string>

namespace kivo::test {

enum class KeyForm {
  RsaPkcs1,  // "RSA PRIVATE KEY"
  RsaPkcs8,  // "PRIVATE KEY"
  EcSec1,    // "EC PRIVATE KEY"
};

struct PemPair {
  std::string cert;  // one "CERTIFICATE" block, for CN=localhost and 127.0.0.1/::1
  std::string key;
};

PemPair makeSelfSigned(KeyForm form = KeyForm::EcSec1);

// Writes <dir>/kivo.crt and <dir>/kivo.key, creating `dir` as needed.
void writeSelfSignedCert(const std::string& dir, KeyForm form = KeyForm::EcSec1);

}  // namespace kivo::test
