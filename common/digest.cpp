/*
 * Wraps nettle: one-shot SHA-1 and HMAC-SHA-256, an incremental SHA-256 whose nettle context is
 * hidden behind a unique_ptr to a private struct, padded Base64 and lower-case hex.
 */
#include "common/digest.hpp"

#include <nettle/base64.h>
#include <nettle/hmac.h>
#include <nettle/sha1.h>
#include <nettle/sha2.h>

namespace qvx {

namespace {
const std::uint8_t* bytes(std::string_view s) noexcept { return reinterpret_cast<const std::uint8_t*>(s.data()); }
}  // namespace

sha1_hash sha1(std::string_view data) noexcept {
  sha1_ctx ctx;
  sha1_init(&ctx);
  sha1_update(&ctx, data.size(), bytes(data));
  sha1_hash out;
  // The output size passed in equals the array size, so nettle fills the whole 20-byte digest.
  sha1_digest(&ctx, out.size(), out.data());
  return out;
}

sha256_hash hmac_sha256(std::span<const std::uint8_t> key, std::string_view data) noexcept {
  hmac_sha256_ctx ctx;
  hmac_sha256_set_key(&ctx, key.size(), key.data());
  hmac_sha256_update(&ctx, data.size(), bytes(data));
  sha256_hash out;
  hmac_sha256_digest(&ctx, out.size(), out.data());
  return out;
}

struct sha256_hasher::state {
  sha256_ctx ctx;
};

// The context is initialised at construction, so update may be called straight away.
sha256_hasher::sha256_hasher() : state_(std::make_unique<state>()) { sha256_init(&state_->ctx); }
sha256_hasher::~sha256_hasher() = default;

void sha256_hasher::update(const void* data, std::size_t n) noexcept {
  sha256_update(&state_->ctx, n, static_cast<const std::uint8_t*>(data));
}

sha256_hash sha256_hasher::finish() noexcept {
  sha256_hash out;
  sha256_digest(&state_->ctx, out.size(), out.data());  // also resets the context
  return out;
}

std::string base64_encode(std::span<const std::uint8_t> data) {
  // The raw length already includes padding. For example, 5 input bytes give 8 characters.
  std::string out(BASE64_ENCODE_RAW_LENGTH(data.size()), '\0');
  base64_encode_raw(out.data(), data.size(), data.data());
  return out;
}

std::string hex_lower(std::span<const std::uint8_t> data) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * data.size());
  for (const auto b : data) {
    // High nibble first, so the byte 0xA7 becomes "a7".
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

}  // namespace qvx
