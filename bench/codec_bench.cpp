// Encode + decode of the two messages that matter most, by our codec and by
// libprotobuf (generated from tests/data/qvx.proto), in the same run. Prints
// the ratio ours / libprotobuf per case: below 1 means ours is faster.
//
//   cmake --preset bench && cmake --build build/bench --target qvx_codec_bench
//   build/bench/bench/qvx_codec_bench

#include "common/protocol/codec.hpp"

#include "qvx.pb.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

namespace {

using namespace qvx::proto;
namespace o = qvx::oracle;

// Builds a 16384-byte data frame on channel 12345 whose bytes follow i*31 cut to 8 bits, so the
// payload is not one repeated value; for example, byte 9 is 279 mod 256 = 23.
message data_frame() {
  data_channel_data d;
  d.channel_id = 12345;
  d.data.resize(16384);
  for (std::size_t i = 0; i < d.data.size(); ++i) d.data[i] = static_cast<std::uint8_t>(i * 31);
  return d;
}

// Fills most fields of a client_endpoint and wraps it in an endpoint_ack, so one message carries
// strings, enums, lists of pairs, header pairs and two nested filter rules with different optional
// fields set.
message full_ack() {
  client_endpoint c;
  c.local_proto = protocol::https;
  c.local_addr = "192.168.10.20";
  c.local_port = 8443;
  c.local_path = "/portal/app";
  c.nodelay = true;
  c.description = "Internal portal of the accounting department";
  c.auth = auth::basic;
  c.acl = {{"alice@example.com", role::admin}, {"bob@example.com", role::reader}};
  c.username = "portal-user";
  c.password = "correct horse battery staple";
  c.headers = {{"X-Forwarded-Proto", "https"}, {"X-Real-IP", "$remote_addr"},
               {"Cache-Control", "no-store"}};
  filter_rule allow;
  allow.order = 1;
  allow.action_type = filter_action::filter_allow;
  allow.data = "10.0.0.0/8";
  allow.characteristics = {"ip", "country"};
  allow.id = 9001;
  filter_rule limit;
  limit.order = 2;
  limit.action_value = "429";
  limit.action_type = filter_action::filter_rate_limit;
  limit.data = "*";
  limit.characteristics = {"ip"};
  limit.period_seconds = 60;
  limit.requests_per_period = 600;
  limit.mitigation_timeout_seconds = 300;
  limit.max_concurrent = 32;
  limit.id = 9002;
  c.filter_rules = {allow, limit};
  c.proxy_protocol = proxy_protocol::v2;

  endpoint_ack a;
  a.status = "online";
  a.guid = "6f1c2a9e-3b7d-4c55-9e2f-0a1b2c3d4e5f";
  a.remote_proto = protocol::https;
  a.remote_addr = "portal-acme.tunnel.example.net";
  a.remote_port = 443;
  a.client = c;
  a.id = 77001234;
  a.bind_addr = "0.0.0.0";
  a.default_status = "offline";
  return a;
}

// Each iteration runs one full encode and one decode; DoNotOptimize on the decoded value and on
// the frame keeps the compiler from dropping either step. Bytes processed counts the encoded size
// once per iteration, even though both directions run.
void ours(benchmark::State& state, const message& m) {
  for (auto _ : state) {
    bytes frame = encode_message(m);
    auto back = decode_message(frame);
    benchmark::DoNotOptimize(back);
    benchmark::DoNotOptimize(frame.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(encoded_size(m)));
}

// Before timing, encodes the message with our codec and parses that into libprotobuf's Message, so
// both sides start from the same content; if that parse fails the case is marked as an error and
// gets no ratio.
void theirs(benchmark::State& state, const message& m) {
  o::Message reference;
  const bytes encoded = encode_message(m);
  if (!reference.ParseFromArray(encoded.data(), static_cast<int>(encoded.size()))) {
    state.SkipWithError("libprotobuf cannot read the message");
    return;
  }
  // Only libprotobuf's serialize and parse are timed, with a fresh string and Message each
  // iteration, as the loop in ours builds a fresh frame and result each time. The byte count uses
  // our encoded size, so throughput figures of the two cases compare on the same size.
  for (auto _ : state) {
    std::string frame;
    reference.SerializeToString(&frame);
    o::Message back;
    back.ParseFromString(frame);
    benchmark::DoNotOptimize(back);
    benchmark::DoNotOptimize(frame.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(encoded.size()));
}

// Collects the time per iteration of each run to print the ratios at the end.
class ratio_reporter : public benchmark::ConsoleReporter {
 public:
  // Keeps the adjusted real time per iteration of plain iteration runs, keyed by benchmark name;
  // aggregate rows and runs that ended with an error are left out, and a later run with the same
  // name overwrites an earlier one. The runs are then passed on unchanged for normal console
  // output.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type == Run::RT_Iteration && !r.error_occurred) {
        times[r.benchmark_name()] = r.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

}  // namespace

// Both messages are built once, outside any timing, and each is registered twice, once per codec,
// under names of the form case/ours and case/libprotobuf that the ratio loop looks up.
int main(int argc, char** argv) {
  const message data = data_frame();
  const message ack = full_ack();
  benchmark::RegisterBenchmark("data16k/ours", ours, data);
  benchmark::RegisterBenchmark("data16k/libprotobuf", theirs, data);
  benchmark::RegisterBenchmark("endpoint_ack/ours", ours, ack);
  benchmark::RegisterBenchmark("endpoint_ack/libprotobuf", theirs, ack);
  benchmark::Initialize(&argc, argv);
  ratio_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nencode+decode time, ours / libprotobuf (below 1: ours faster)\n");
  // Skips a case when either side did not run, for example because it was filtered out or failed,
  // or when the reference time is not positive, which keeps the division defined; for example,
  // 2000 ns against 4000 ns prints 0.50.
  for (const char* name : {"data16k", "endpoint_ack"}) {
    const auto a = reporter.times.find(std::string(name) + "/ours");
    const auto b = reporter.times.find(std::string(name) + "/libprotobuf");
    if (a == reporter.times.end() || b == reporter.times.end() || b->second <= 0) continue;
    std::printf("  %-14s %.2f  (%.0f ns vs %.0f ns)\n", name, a->second / b->second, a->second,
                b->second);
  }
  benchmark::Shutdown();
  return 0;
}
