// 100 000 Progress reports drawn on a pseudo-terminal by the renderer, against
// writing one line per report with plain fwrite to the same kind of terminal.
// Prints both times, their ratio and the renderer's redraw count and rate.

#include "client/dispatch/render.hpp"
#include "client/l10n/l10n.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;
constexpr std::uint32_t reports = 100000;

// A terminal whose screen side is drained by a thread, as a terminal emulator would.
struct terminal {
  int master = -1, slave = -1;
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> bytes{0};
  std::thread reader;
  terminal() {
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
    reader = std::thread([this] {
      char buf[65536];
      while (!stop.load()) {
        pollfd p{master, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        const auto n = ::read(master, buf, sizeof buf);
        if (n > 0) bytes += static_cast<std::uint64_t>(n);
      }
    });
  }
  ~terminal() {
    stop = true;
    reader.join();
    ::close(slave);
    ::close(master);
  }
};

qvx::proto::progress_info report(std::uint32_t current, const std::string& tpl) {
  return {"downloading", tpl, current, reports, "guid-1"};
}

}  // namespace

int main() {
  const std::string tpl = qvx::client::l10n::localize_plain(qvx::client::l10n::key::progress_bytes);
  auto parsed = qvx::client::parse_progress_template(tpl).value();

  // The lines the reference writes: one rendered bar per report.
  std::vector<std::string> lines;
  lines.reserve(reports);
  for (std::uint32_t i = 0; i < reports; ++i) {
    qvx::client::progress_values v{"downloading", "", i, reports, std::chrono::seconds(i / 1000)};
    lines.push_back(qvx::client::render_progress(parsed, v, true, 120) + "\n");
  }

  double plain_s = 0;
  {
    terminal t;
    std::FILE* f = ::fdopen(::dup(t.slave), "w");
    const auto start = clock_type::now();
    for (const auto& l : lines) std::fwrite(l.data(), 1, l.size(), f);
    std::fflush(f);
    plain_s = std::chrono::duration<double>(clock_type::now() - start).count();
    std::fclose(f);
  }

  double render_s = 0;
  std::uint64_t redraws = 0;
  {
    terminal t;
    qvx::client::console_options o;
    o.out_fd = t.slave;
    o.err_fd = t.slave;
    o.draw = true;
    qvx::client::console con(o);
    const auto start = clock_type::now();
    for (std::uint32_t i = 0; i < reports; ++i) (void)con.progress(report(i, tpl));
    con.flush();
    render_s = std::chrono::duration<double>(clock_type::now() - start).count();
    redraws = con.redraws();
  }

  // The same reports spread over about two seconds, to see the steady pace.
  double spread_s = 0;
  std::uint64_t spread_redraws = 0;
  {
    terminal t;
    qvx::client::console_options o;
    o.out_fd = t.slave;
    o.err_fd = t.slave;
    o.draw = true;
    qvx::client::console con(o);
    const auto start = clock_type::now();
    for (std::uint32_t i = 0; i < reports; ++i) {
      (void)con.progress(report(i, tpl));
      if (i % 1000 == 999) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    spread_s = std::chrono::duration<double>(clock_type::now() - start).count();
    spread_redraws = con.redraws();
  }

  std::printf("render_bench: %u Progress reports on a pseudo-terminal\n", reports);
  std::printf("  plain fwrite of one line per report: %.3f ms\n", plain_s * 1e3);
  std::printf("  renderer:                            %.3f ms\n", render_s * 1e3);
  std::printf("  ratio renderer / plain:              %.2f (goal < 2)\n", render_s / plain_s);
  std::printf("  redraws at full speed: %llu in %.3f s (a burst of at most 20 first)\n",
              static_cast<unsigned long long>(redraws), render_s);
  std::printf("  spread over %.2f s: %llu redraws, %.1f per second after the burst (limit 20)\n", spread_s,
              static_cast<unsigned long long>(spread_redraws),
              spread_redraws > 20 ? static_cast<double>(spread_redraws - 20) / spread_s : 0.0);
  return 0;
}
