#pragma once
// Certificates for TLS tests, made once per test process with the `openssl`
// command: a CA with a leaf for localhost/127.0.0.1 (and a CA that only shares its
// name), a self-signed leaf, an
// expired leaf, a leaf for another name, and an Ed25519 CA with its own leaf.

#include <string>

namespace qvx::test {

struct tls_fixtures {
  std::string dir;
  std::string ca_cert;                 // PEM; signs good, expired and wrong_name
  std::string ca_twin_cert;            // another CA by ca_cert's name, with its own key
  std::string good_cert, good_key;     // localhost, 127.0.0.1, ::1
  std::string self_signed_cert, self_signed_key;
  std::string expired_cert, expired_key;
  std::string wrong_name_cert, wrong_name_key;  // other.example only
  std::string ed25519_ca_cert;
  std::string ed25519_cert, ed25519_key;        // localhost, signed by the Ed25519 CA
};

// Made on first use; aborts the test run if openssl fails.
const tls_fixtures& get_tls_fixtures();

}  // namespace qvx::test
