#pragma once
// The few digests and encodings the agent computes itself (the WebSocket keys, the
// machine identifier, download checks, proxy credentials). They come from nettle,
// a small library, rather than OpenSSL: a plain connection then never loads
// libcrypto, whose start alone costs an idle agent megabytes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace qvx {

using sha1_hash = std::array<std::uint8_t, 20>;
using sha256_hash = std::array<std::uint8_t, 32>;

sha1_hash sha1(std::string_view data) noexcept;
sha256_hash hmac_sha256(std::span<const std::uint8_t> key, std::string_view data) noexcept;

// SHA-256 over data that comes in pieces (a file, a download).
class sha256_hasher {
 public:
  sha256_hasher();
  ~sha256_hasher();
  sha256_hasher(const sha256_hasher&) = delete;
  sha256_hasher& operator=(const sha256_hasher&) = delete;

  void update(const void* data, std::size_t n) noexcept;
  // The digest of everything given so far; the hasher starts again afterwards.
  sha256_hash finish() noexcept;

 private:
  struct state;
  std::unique_ptr<state> state_;
};

// Standard Base64 with padding, no line breaks.
std::string base64_encode(std::span<const std::uint8_t> data);
inline std::string base64_encode(std::string_view data) {
  return base64_encode({reinterpret_cast<const std::uint8_t*>(data.data()), data.size()});
}

// Lower-case hexadecimal.
std::string hex_lower(std::span<const std::uint8_t> data);

}  // namespace qvx
