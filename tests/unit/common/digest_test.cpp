#include "common/digest.hpp"
#include "common/random_bytes.hpp"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <random>
#include <set>
#include <string>
#include <vector>

namespace qvx {
namespace {

std::string unhex(std::string_view h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
  return out;
}

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// RFC 4231's HMAC-SHA-256 cases (the truncated case 5 left out): short and long
// keys and data, keys longer than a block.
TEST(Digest, HmacSha256Rfc4231) {
  struct row {
    std::string key, data, mac;
  };
  const std::vector<row> rows = {
      {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {unhex("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::string(50, '\xcd'),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {std::string(131, '\xaa'),
       "This is a test using a larger than block-size key and a larger than block-size data. The key needs "
       "to be hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const auto& r : rows) EXPECT_EQ(hex_lower(hmac_sha256(bytes_of(r.key), r.data)), r.mac) << r.data;
}

TEST(Digest, KnownAnswers) {
  EXPECT_EQ(hex_lower(sha1("")), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(hex_lower(sha1("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
  // RFC 6455's example: the accept key for the nonce "dGhlIHNhbXBsZSBub25jZQ==".
  EXPECT_EQ(base64_encode(sha1("dGhlIHNhbXBsZSBub25jZQ==258EAFA5-E914-47DA-95CA-C5AB0DC85B11")),
            "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  // RFC 4648's Base64 vectors: every padding case.
  const std::vector<std::pair<std::string, std::string>> b64 = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}, {"\xff\xfe\xfd", "//79"},
  };
  for (const auto& [in, out] : b64) EXPECT_EQ(base64_encode(in), out) << in;

  sha256_hasher h;
  h.update("ab", 2);
  h.update("c", 1);
  EXPECT_EQ(hex_lower(h.finish()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // A finished hasher starts again.
  EXPECT_EQ(hex_lower(h.finish()), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// OpenSSL as the oracle over many lengths: block boundaries, keys past a block,
// data fed to the hasher in uneven pieces.
TEST(Digest, AgreesWithOpenssl) {
  std::mt19937 gen(7);
  std::uniform_int_distribution<int> byte(0, 255);
  for (std::size_t n = 0; n <= 300; n += (n < 140 ? 1 : 17)) {
    std::string data(n, '\0');
    for (auto& c : data) c = static_cast<char>(byte(gen));
    const auto* p = reinterpret_cast<const unsigned char*>(data.data());
    std::string key = data.substr(0, n % 150);

    unsigned char want[EVP_MAX_MD_SIZE];
    ::SHA1(p, n, want);
    EXPECT_EQ(hex_lower(sha1(data)), hex_lower({want, 20})) << n;

    unsigned len = 0;
    ::HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), p, n, want, &len);
    EXPECT_EQ(hex_lower(hmac_sha256(bytes_of(key), data)), hex_lower({want, len})) << n;

    ::SHA256(p, n, want);
    sha256_hasher h;
    for (std::size_t at = 0, step = 1; at < n; at += step, step = step * 2 + 1)
      h.update(p + at, std::min(step, n - at));
    EXPECT_EQ(hex_lower(h.finish()), hex_lower({want, 32})) << n;

    std::string b64(4 * ((n + 2) / 3) + 1, '\0');
    const int b64_len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), p, static_cast<int>(n));
    b64.resize(static_cast<std::size_t>(b64_len));
    EXPECT_EQ(base64_encode(data), b64) << n;
  }
}

TEST(RandomBytes, FreshBytesEveryCall) {
  // Larger than any one batch the WebSocket keys draw, so a short read would show.
  std::vector<std::uint8_t> a(70000), b(70000);
  ASSERT_TRUE(fill_random(a));
  ASSERT_TRUE(fill_random(b));
  EXPECT_NE(a, b);
  // Every byte value turns up in 70 000 random bytes; a buffer left partly unfilled
  // (zeros) or a repeating pattern would not look like this.
  EXPECT_EQ(std::set<std::uint8_t>(a.begin(), a.end()).size(), 256u);
  EXPECT_GT(std::count(a.begin(), a.end(), 0), 0);
  EXPECT_LT(std::count(a.begin(), a.end(), 0), 600);
  std::vector<std::uint8_t> none;
  EXPECT_TRUE(fill_random(none));
}

}  // namespace
}  // namespace qvx
