// The data path's allocation budget: encoding a 16 KiB data frame allocates its
// output buffer and nothing else; decoding allocates the payload once.
#include "common/protocol/codec.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

namespace {
thread_local bool counting = false;
thread_local int allocations = 0;
}  // namespace

// Counts allocations of this thread while `counting` is on; otherwise plain malloc.
void* operator new(std::size_t n) {
  if (counting) ++allocations;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
// The nothrow forms too (Asio uses them), so every allocation and release of the
// process meets its own pair; a sanitizer's allocator would otherwise see a mismatch.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  if (counting) ++allocations;
  return std::malloc(n == 0 ? 1 : n);
}
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace qvx::proto {
namespace {

template <class F>
int allocations_of(F&& f) {
  allocations = 0;
  counting = true;
  f();
  counting = false;
  return allocations;
}

TEST(CodecAllocations, DataFramesStayOnBudget) {
  for (const bool udp : {false, true}) {
    SCOPED_TRACE(udp ? "udp" : "tcp");
    message m;
    if (udp) {
      data_channel_data_udp d;
      d.channel_id = 3;
      d.data.assign(16384, 0xab);
      d.socket_addr = socket_addr{socket_addr_v4{0x0a000001, 5353}};
      m = d;
    } else {
      data_channel_data d;
      d.channel_id = 3;
      d.data.assign(16384, 0xab);
      m = d;
    }
    bytes frame;
    EXPECT_EQ(allocations_of([&] { frame = encode_message(m); }), 1);
    result<message> back = message{};
    EXPECT_EQ(allocations_of([&] { back = decode_message(frame); }), 1);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, m);
  }
}

}  // namespace
}  // namespace qvx::proto
