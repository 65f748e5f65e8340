// The agent's side of bench/downloads_bench.sh: one download, one extraction or one
// report, timed inside the process. Prints "seconds <s>" and "maxrss_kib <n>".
//
//   downloads_tool download URL PATH [TRUSTED_ROOT_PEM]
//   downloads_tool unzip ZIP DIR
//   downloads_tool report SERVER_URL CONFIG_PATH    (logs from $XDG_CACHE_HOME/quorvex)

#include "client/config.hpp"
#include "client/download/download.hpp"
#include "client/download/unzip.hpp"
#include "client/report.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>

namespace asio = boost::asio;
using namespace qvx;
using namespace qvx::client;

namespace {

// Drains progress as a dispatcher would, counting reports.
asio::awaitable<void> consume(progress_receiver rx, std::size_t* count) {
  while (auto m = co_await rx.recv()) ++*count;
}

// The progress channel is drained by a detached consumer on the same executor, so download_file's
// progress sends keep moving through the bounded queue. The command sender stays in this frame and
// never sends anything.
asio::awaitable<void> run_download(std::string url, std::string path, shared_config_ptr config, result<void>* out) {
  auto [ptx, prx] = async::make_bounded_channel<proto::message>(progress_queue_capacity);
  auto [ctx, crx] = async::make_bounded_channel<proto::message>(plugin_command_queue_capacity);
  // Static, so the pointer handed to the detached consumer stays valid even after this coroutine's
  // frame is gone. The count printed after the download is whatever the consumer has taken by
  // then.
  static std::size_t reports = 0;
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, consume(std::move(prx), &reports), asio::detached);
  std::string message = "bench";
  auto op = download_file(std::move(url), std::move(path), std::move(message), std::move(config), crx, std::move(ptx));
  *out = co_await std::move(op);
  std::fprintf(stderr, "progress reports sent: %zu\n", reports);
}

// Same setup as the download case without a command channel; reports are counted but never
// printed.
asio::awaitable<void> run_unzip(std::string zip, std::string dir, result<void>* out) {
  auto [ptx, prx] = async::make_bounded_channel<proto::message>(progress_queue_capacity);
  static std::size_t reports = 0;
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, consume(std::move(prx), &reports), asio::detached);
  std::string message = "bench";
  auto op = unzip_file(std::move(zip), std::move(dir), std::move(message), std::move(ptx));
  *out = co_await std::move(op);
}

}  // namespace

// Needs a mode and two operands. The timed span covers the whole mode, including config setup and
// the run of the io_context. The report mode calls send_report directly, without any coroutine.
int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: see the head of downloads_tool.cpp\n");
    return 2;
  }
  const std::string mode = argv[1];
  asio::io_context io;
  result<void> r;
  const auto start = std::chrono::steady_clock::now();
  if (mode == "download") {
    auto c = default_client_config();
    if (argc > 4) c->transport.tls->trusted_root = argv[4];
    auto config = std::make_shared<shared_config>(std::move(*c));
    asio::co_spawn(io, run_download(argv[2], argv[3], config, &r), asio::detached);
    io.run();
  } else if (mode == "unzip") {
    asio::co_spawn(io, run_unzip(argv[2], argv[3], &r), asio::detached);
    io.run();
  } else if (mode == "report") {
    auto c = default_client_config();
    c->server = *url::parse(argv[2]);
    c->token = "bench-token";
    c->config_path = argv[3];
    shared_config config(std::move(*c));
    r = send_report(std::nullopt, config);
  } else {
    return 2;
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!r) {
    std::fprintf(stderr, "failed: %s\n", r.error().joined().c_str());
    return 1;
  }
  // On Linux, ru_maxrss is the peak resident size in kilobytes, hence the maxrss_kib label. It is
  // printed only when the operation succeeded.
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("seconds %.3f\nmaxrss_kib %ld\n", secs, ru.ru_maxrss);
  return 0;
}
