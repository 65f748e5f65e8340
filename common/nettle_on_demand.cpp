// nettle's functions as the agent calls them (common/digest.cpp), each forwarding
// to the library opened on first use (common/lazy_library.hpp): a command that
// never connects or checks a download does not load it. Linked into the
// executable in place of libnettle; a function the agent starts to use needs its
// line here (the link fails without). The names are the library's own: its header
// maps the short names onto them.

#include "common/lazy_library.hpp"

#include <nettle/base64.h>
#include <nettle/hmac.h>
#include <nettle/sha1.h>
#include <nettle/sha2.h>

namespace {
constinit qvx::lazy_library libnettle{"libnettle.so.8"};
}  // namespace

// clang-format off
QVX_LAZY_FUNCTION(libnettle, void, nettle_sha1_init, (struct sha1_ctx* ctx), (ctx))
QVX_LAZY_FUNCTION(libnettle, void, nettle_sha1_update, (struct sha1_ctx* ctx, size_t length, const uint8_t* data), (ctx, length, data))
QVX_LAZY_FUNCTION(libnettle, void, nettle_sha1_digest, (struct sha1_ctx* ctx, size_t length, uint8_t* digest), (ctx, length, digest))
QVX_LAZY_FUNCTION(libnettle, void, nettle_sha256_init, (struct sha256_ctx* ctx), (ctx))
QVX_LAZY_FUNCTION(libnettle, void, nettle_sha256_update, (struct sha256_ctx* ctx, size_t length, const uint8_t* data), (ctx, length, data))
QVX_LAZY_FUNCTION(libnettle, void, nettle_sha256_digest, (struct sha256_ctx* ctx, size_t length, uint8_t* digest), (ctx, length, digest))
QVX_LAZY_FUNCTION(libnettle, void, nettle_hmac_sha256_set_key, (struct hmac_sha256_ctx* ctx, size_t key_length, const uint8_t* key), (ctx, key_length, key))
QVX_LAZY_FUNCTION(libnettle, void, nettle_hmac_sha256_update, (struct hmac_sha256_ctx* ctx, size_t length, const uint8_t* data), (ctx, length, data))
QVX_LAZY_FUNCTION(libnettle, void, nettle_hmac_sha256_digest, (struct hmac_sha256_ctx* ctx, size_t length, uint8_t* digest), (ctx, length, digest))
QVX_LAZY_FUNCTION(libnettle, void, nettle_base64_encode_raw, (char* dst, size_t length, const uint8_t* src), (dst, length, src))
// clang-format on
