/*
 * Builds a directory of TLS certificates and keys for tests by running the openssl command-line
 * tool. make writes SAN extension files, creates two CAs with the same subject name, signs leaves
 * with the first CA, makes a self-signed leaf, issues an expired leaf through `openssl ca`, and
 * creates an Ed25519 CA with its own leaf, storing each path in the returned tls_fixtures.
 * get_tls_fixtures keeps the directory and the result in function statics, so the commands run on
 * the first call and later calls reuse the files. Any failing command throws.
 */
#include "tests/support/tls_fixtures.hpp"

#include "tests/support/child_process.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace qvx::test {

namespace {

// Output is discarded, so a failure is reported only by the command text in the exception.
void must(const std::string& command) {
  if (!run_command(command + " >/dev/null 2>&1"))
    throw std::runtime_error("fixture command failed: " + command);
}

// Every path is inside d and built by the lambda p. Each step needs files from earlier ones (a key
// before its request, a CA before its leaves), so the order matters.
tls_fixtures make(const std::string& d) {
  tls_fixtures f;
  f.dir = d;
  auto p = [&](std::string_view name) { return d + "/" + std::string(name); };
  // Ends in a space because the output path is appended directly; every key except the Ed25519
  // ones is P-256.
  const std::string ec_key = "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ";
  // san_local names localhost and both loopback addresses; the good, expired and Ed25519 leaves
  // carry it.
  write_file(p("san_local.ext"), "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\n");
  write_file(p("san_other.ext"), "subjectAltName=DNS:other.example\n");
  write_file(p("ca.ext"), "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n");

  // CA
  f.ca_cert = p("ca.pem");
  must(ec_key + p("ca.key"));
  must(fmt::format("openssl req -x509 -new -key {} -out {} -days 30 -subj /CN=qvx-test-ca -sha256",
                   p("ca.key"), f.ca_cert));
  // Same subject as ca_cert but a different key, so it matches by name only and cannot verify
  // leaves signed with ca.key.
  f.ca_twin_cert = p("ca-twin.pem");
  must(ec_key + p("ca-twin.key"));
  must(fmt::format("openssl req -x509 -new -key {} -out {} -days 30 -subj /CN=qvx-test-ca -sha256",
                   p("ca-twin.key"), f.ca_twin_cert));

  // Creates a key, a CSR with CN set to `name`, and a certificate signed by the given CA with the
  // extension file; the paths are written into the caller's cert and key fields.
  auto leaf = [&](std::string name, const std::string& ext, const std::string& ca_cert,
                  const std::string& ca_key, std::string& cert, std::string& key) {
    key = p(name + ".key");
    cert = p(name + ".pem");
    must(ec_key + key);
    must(fmt::format("openssl req -new -key {} -out {} -subj /CN={}", key, p(name + ".csr"), name));
    must(fmt::format("openssl x509 -req -in {} -CA {} -CAkey {} -CAcreateserial -days 30 "
                     "-extfile {} -out {}",
                     p(name + ".csr"), ca_cert, ca_key, ext, cert));
  };
  leaf("good", p("san_local.ext"), f.ca_cert, p("ca.key"), f.good_cert, f.good_key);
  // Signed by the real CA but valid only for other.example, so only a hostname check rejects it.
  leaf("wrong-name", p("san_other.ext"), f.ca_cert, p("ca.key"), f.wrong_name_cert,
       f.wrong_name_key);

  // Self-signed leaf.
  f.self_signed_key = p("self.key");
  f.self_signed_cert = p("self.pem");
  must(ec_key + f.self_signed_key);
  // With no CA to sign a request, -addext puts the SAN straight into the self-signed certificate;
  // it lists no ::1.
  must(fmt::format("openssl req -x509 -new -key {} -out {} -days 30 -subj /CN=localhost "
                   "-addext subjectAltName=DNS:localhost,IP:127.0.0.1",
                   f.self_signed_key, f.self_signed_cert));

  // Expired leaf: `openssl ca` is the tool that takes explicit dates.
  f.expired_key = p("expired.key");
  f.expired_cert = p("expired.pem");
  must(ec_key + f.expired_key);
  must(fmt::format("openssl req -new -key {} -out {} -subj /CN=localhost", f.expired_key,
                   p("expired.csr")));
  // `openssl ca` needs an empty index database and a serial file; ca.cnf points at them, drops its
  // copies of issued certificates into d, and its policy only requires a commonName.
  write_file(p("index.txt"), "");
  write_file(p("serial"), "1000\n");
  write_file(p("ca.cnf"), fmt::format("[ca]\ndefault_ca=d\n[d]\ndatabase={}\nnew_certs_dir={}\n"
                                      "serial={}\ndefault_md=sha256\npolicy=p\n"
                                      "unique_subject=no\n[p]\ncommonName=supplied\n",
                                      p("index.txt"), d, p("serial")));
  // The explicit -startdate and -enddate set the whole validity window, which -days cannot place
  // in the past.
  must(fmt::format("openssl ca -batch -notext -config {} -cert {} -keyfile {} -in {} -out {} "
                   "-startdate 20200101000000Z -enddate 20210101000000Z -extfile {}",
                   p("ca.cnf"), f.ca_cert, p("ca.key"), p("expired.csr"), f.expired_cert,
                   p("san_local.ext")));

  // Ed25519 CA and leaf.
  f.ed25519_ca_cert = p("ed-ca.pem");
  // Ed25519 takes no curve option, so the EC command prefix is not used here.
  must("openssl genpkey -algorithm ed25519 -out " + p("ed-ca.key"));
  must(fmt::format("openssl req -x509 -new -key {} -out {} -days 30 -subj /CN=qvx-test-ed-ca",
                   p("ed-ca.key"), f.ed25519_ca_cert));
  f.ed25519_key = p("ed.key");
  f.ed25519_cert = p("ed.pem");
  must("openssl genpkey -algorithm ed25519 -out " + f.ed25519_key);
  must(fmt::format("openssl req -new -key {} -out {} -subj /CN=localhost", f.ed25519_key, p("ed.csr")));
  must(fmt::format("openssl x509 -req -in {} -CA {} -CAkey {} -CAcreateserial -days 30 "
                   "-extfile {} -out {}",
                   p("ed.csr"), f.ed25519_ca_cert, p("ed-ca.key"), p("san_local.ext"), f.ed25519_cert));
  return f;
}

}  // namespace

// Function statics are initialized once and thread-safely. dir is constructed first and destroyed
// last, so the files outlive every use of the reference. If make throws, fixtures stays
// uninitialized and the next call tries again in the same directory.
const tls_fixtures& get_tls_fixtures() {
  // Lives for the whole test process; removed at exit.
  static temp_dir dir;
  static const tls_fixtures fixtures = make(dir.path.string());
  return fixtures;
}

}  // namespace qvx::test
