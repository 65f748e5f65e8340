// The data path's allocation budget: encoding a 16 KiB data frame allocates its
// output buffer and nothing else; decoding allocates the payload once. And the
// memory budget of one decode, which a hostile frame must not get past.
#include "common/protocol/codec.hpp"

#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <new>
#include <optional>
#include <string>

namespace {
thread_local bool counting = false;
thread_local int allocations = 0;
// Heap bytes of this thread while counting: now and at the highest point.
thread_local std::int64_t live_bytes = 0;
thread_local std::int64_t peak_bytes = 0;

void* counted(void* p) {
  if (counting && p) {
    ++allocations;
    live_bytes += static_cast<std::int64_t>(malloc_usable_size(p));
    peak_bytes = std::max(peak_bytes, live_bytes);
  }
  return p;
}
void release(void* p) {
  if (counting && p) live_bytes -= static_cast<std::int64_t>(malloc_usable_size(p));
  std::free(p);
}
}  // namespace

// Counts allocations of this thread while `counting` is on; otherwise plain malloc.
void* operator new(std::size_t n) {
  if (void* p = counted(std::malloc(n == 0 ? 1 : n))) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
// The nothrow forms too (Asio uses them), so every allocation and release of the
// process meets its own pair; a sanitizer's allocator would otherwise see a mismatch.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return counted(std::malloc(n == 0 ? 1 : n));
}
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }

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

// The most heap the call held at once, in bytes.
template <class F>
std::int64_t peak_heap_of(F&& f) {
  live_bytes = peak_bytes = 0;
  counting = true;
  f();
  counting = false;
  return peak_bytes;
}

// A /proc/self/status field in bytes ("VmHWM", "VmRSS").
std::optional<std::int64_t> status_bytes(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0) return std::stoll(line.substr(field.size() + 1)) * 1024;
  return std::nullopt;
}

// Resets the process's peak RSS to its current RSS ("5" to clear_refs, Linux 4.0+).
bool reset_peak_rss() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool under_asan = true;  // shadow memory and quarantine make RSS meaningless
#else
constexpr bool under_asan = false;
#endif

void put_varint(bytes& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

// An EndpointListAck whose body is `count` copies of `element` (field 1 with its
// length prefix already in it).
bytes endpoint_list_frame(const bytes& element, std::size_t count) {
  bytes out{0xA2, 0x01};  // field 20, length-delimited
  put_varint(out, element.size() * count);
  out.reserve(out.size() + element.size() * count);
  for (std::size_t i = 0; i < count; ++i) out.insert(out.end(), element.begin(), element.end());
  return out;
}

// Two bytes on the wire, a whole record in memory: an 8 MB frame of empty
// ServerEndpoints once asked for some 2 GB.
TEST(CodecMemoryBudget, FrameOfEmptyListElementsIsRefusedCheaply) {
  const bytes frame = endpoint_list_frame({0x0A, 0x00}, 4'000'000);
  ASSERT_GT(frame.size(), 8'000'000u);
  const bool rss_known = !under_asan && reset_peak_rss();
  const auto rss_before = status_bytes("VmRSS");
  std::optional<result<message>> got;
  const auto peak_heap = peak_heap_of([&] { got.emplace(decode_message(frame)); });
  const auto rss_peak = status_bytes("VmHWM");

  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error().message(),
            "failed to decode Protobuf message: EndpointListAck.endpoints: Message.message: "
            "the decoded message would take more than " +
                std::to_string(decode_memory_budget(frame.size())) +
                " bytes of memory for a frame of " + std::to_string(frame.size()) + " bytes");
  EXPECT_LT(peak_heap, 100'000'000);
  EXPECT_LE(peak_heap, static_cast<std::int64_t>(decode_memory_budget(frame.size()) * 3 / 2));
  if (rss_known && rss_before && rss_peak) {
    EXPECT_LT(*rss_peak - *rss_before, 100'000'000);
  }
}

// Frames a real server sends stay within the budget: a small list of empty
// elements and a long list of real endpoints.
TEST(CodecMemoryBudget, RealFramesDecode) {
  server_endpoint real;
  real.guid = "0b5f2d4c-7a7e-4a51-9c44-2f1d0e6a9b31";
  real.status = "online";
  real.remote_addr = "tcp-42.example.quorvex.net";
  real.remote_port = 40123;
  client_endpoint c;
  c.local_addr = "127.0.0.1";
  c.local_port = 8080;
  real.client = c;
  endpoint_list_ack many;
  many.endpoints.assign(4000, real);
  const bytes many_frame = encode_message(message{many});

  struct row {
    const char* name;
    bytes frame;
    std::size_t endpoints;
  } rows[] = {
      {"1000 empty elements", endpoint_list_frame({0x0A, 0x00}, 1000), 1000},
      {"4000 real endpoints", many_frame, 4000},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto got = decode_message(r.frame);
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_TRUE(got->is<endpoint_list_ack>());
    EXPECT_EQ(got->get_if<endpoint_list_ack>()->endpoints.size(), r.endpoints);
  }
  EXPECT_EQ(decode_message(many_frame).value(), message{many});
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
