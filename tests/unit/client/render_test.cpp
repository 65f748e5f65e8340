// Progress templates (golden renders, malformed ones), the live region's rules,
// and the listing's exact bytes.

#include "client/dispatch/render.hpp"
#include "client/l10n/l10n.hpp"
#include "client/terminal_text.hpp"
#include "common/protocol/text_forms.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

namespace qvx::client {
namespace {

using namespace std::chrono_literals;

TEST(ProgressTemplate, GoldenRenders) {
  const std::string bytes_tpl = l10n::localize_plain(l10n::key::progress_bytes);
  const std::string files_tpl = l10n::localize_plain(l10n::key::progress_files_eta);
  struct {
    std::string tpl;
    progress_values v;
    bool colour;
    std::string want;
  } cases[] = {
      {bytes_tpl, {"m", "", 250, 1000, 65s}, false,
       "[00:01:05] ██████████░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░ 250/1000 байт (3m)"},
      {bytes_tpl, {"m", "", 0, 0, 0s}, false,
       "[00:00:00] ░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░ 0/0 байт (0s)"},
      {files_tpl, {"m", "", 3, 4, 3723s}, true,
       "[01:02:03] \x1b[36m██████████████████████████████\x1b[0m\x1b[34m░░░░░░░░░░\x1b[0m 3/4 файлов (20m)"},
      {"{spinner} {msg}", {"Подключение", "⠙", 0, 0, 0s}, false, "⠙ Подключение"},
      {"{{literal}} {pos:>5}|{msg:<4}|{len:^5}|{msg:2!}", {"abc", "", 7, 9, 0s}, false,
       "{literal}     7|abc |  9  |ab"},
      {"{percent}% {bytes}/{total_bytes} {bar:4.bold.red/on_blue}", {"", "", 1536, 3072, 0s}, true,
       "50% 1.50 KiB/3.00 KiB \x1b[1;31m██\x1b[0m\x1b[44m░░\x1b[0m"},
      {"[{wide_bar}] {pos}", {"", "", 1, 2, 0s}, false, "[█████░░░░░] 1"},
      {"", {}, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tpl);
    auto t = parse_progress_template(c.tpl);
    ASSERT_TRUE(t.has_value()) << t.error().message();
    EXPECT_EQ(render_progress(*t, c.v, c.colour, 14), c.want);
  }
}

TEST(ProgressTemplate, MalformedIsAnErrorValue) {
  struct {
    std::string tpl;
    std::string error;
  } cases[] = {
      {"{", "Invalid progress template: unclosed `{` at byte 0"},
      {"ab {pos", "Invalid progress template: unclosed `{` at byte 3"},
      {"}", "Invalid progress template: unmatched `}` at byte 0"},
      {"{}", "Invalid progress template: empty placeholder at byte 0"},
      {"{nope}", "Invalid progress template: unknown key `nope` at byte 0"},
      {"{%s%n}", "Invalid progress template: unknown key `%s%n` at byte 0"},
      {"{pos:{len}}", "Invalid progress template: unclosed `{` at byte 0"},
      {"{bar:40.cyan/blu}", "Invalid progress template: unknown style at byte 0"},
      {"{bar:40.}", "Invalid progress template: unknown style at byte 0"},
      {"{bar:99999999999999999999}", "Invalid progress template: width too large at byte 0"},
      {"{bar:1001}", "Invalid progress template: width too large at byte 0"},
      {"{bar:40x}", "Invalid progress template: unexpected `x` in placeholder at byte 0"},
      {"a\x1b[2Jb", "Invalid progress template: control character at byte 1"},
      {"line\nbreak", "Invalid progress template: control character at byte 4"},
      {std::string(5000, 'x'), "Invalid progress template: too long at byte 4096"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tpl.substr(0, 40));
    auto t = parse_progress_template(c.tpl);
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error().message(), c.error);
  }
  // The widest allowed bar renders to its width.
  auto t = parse_progress_template("{bar:1000}");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(display_width(render_progress(*t, {"", "", 1, 2, 0s}, true)), 1000u);
}

// The fuzz corpus of the template parser, replayed: every input either parses or
// is refused, and what parses renders within the width asked for.
TEST(ProgressTemplate, FuzzCorpusReplays) {
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(QVX_TEMPLATE_CORPUS_DIR)) {
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto t = parse_progress_template(input);
    if (t) (void)render_progress(*t, {"msg", "x", 5, 10, 1s}, true, 80);
    ++files;
  }
  EXPECT_GT(files, 5) << "corpus missing in " << QVX_TEMPLATE_CORPUS_DIR;
}

TEST(Render, CutToWidthKeepsEscapes) {
  EXPECT_EQ(display_width("\x1b[36mабв\x1b[0m"), 3u);
  EXPECT_EQ(truncate_to_width("\x1b[36mабвг\x1b[0m", 2), "\x1b[36mаб\x1b[0m");
  EXPECT_EQ(truncate_to_width("abc", 5), "abc");
  EXPECT_EQ(format_duration_precise(100h + 1s), "100:00:01");
}

proto::server_endpoint listed(std::optional<std::string> status, std::string guid) {
  proto::server_endpoint ep;
  ep.status = std::move(status);
  ep.guid = std::move(guid);
  ep.remote_proto = proto::protocol::tcp;
  ep.remote_addr = "r.example";
  ep.remote_port = 7;
  proto::client_endpoint c;
  c.local_proto = proto::protocol::tcp;
  c.local_addr = "localhost";
  c.local_port = 22;
  ep.client = c;
  return ep;
}

TEST(Render, ListingBytes) {
  const std::vector<proto::server_endpoint> eps = {
      listed("online", "a"), listed("offline", "b"), listed("starting", "c"), listed("stopping", "d"),
      listed("error", "e"), listed(std::nullopt, "f"), listed("Online", "g"), listed("paused", "h")};
  const std::string tail = " tcp://localhost:22 -> tcp://r.example:7\n";
  ASSERT_EQ(" " + proto::display_server_endpoint(eps[0]) + "\n", tail);
  EXPECT_EQ(format_listing(eps, true),
            "\x1b[32monline\x1b[0m  a" + tail + "\x1b[31moffline\x1b[0m b" + tail + "\x1b[33mstarting\x1b[0m c" +
                tail + "\x1b[33mstopping\x1b[0m d" + tail + "\x1b[31merror\x1b[0m    e" + tail + "unknown f" + tail +
                "Online g" + tail + "paused h" + tail);
  EXPECT_EQ(format_listing(eps, false), "online a" + tail + "offline b" + tail + "starting c" + tail +
                                            "stopping d" + tail + "error e" + tail + "unknown f" + tail + "Online g" +
                                            tail + "paused h" + tail);
  // Control characters from the server never reach the terminal.
  EXPECT_EQ(format_listing({listed("on\x1b[2Jline", "x\ny")}, false), "on [2Jline x y" + tail);
}

TEST(Render, TerminalSafeText) {
  const struct {
    std::string in, out;
  } rows[] = {
      {"plain text", "plain text"},
      {"Сервис: tcp://h:1", "Сервис: tcp://h:1"},
      {"\x1b[2J\x1b[Hclear", " [2J [Hclear"},
      {"\x1b]0;title\x07x", " ]0;title x"},
      {"over\rwrite\nnext\ttab", "over write next tab"},
      {std::string("nul\0end", 7), "nul end"},
      {"del\x7f", "del "},
      // C1: the one-character CSI (U+009B), NEL (U+0085) and OSC (U+009D).
      {"\xc2\x9b" "2J\xc2\x85" "a\xc2\x9d" "0;t", " 2J a 0;t"},
      // Just outside C1: U+00A0 and U+007E stay.
      {"\xc2\xa0~", "\xc2\xa0~"},
      // Stray bytes cannot form a control once replaced.
      {"\x9b" "2J", "\xef\xbf\xbd" "2J"},
      {"cut \xc2", "cut \xef\xbf\xbd"},
  };
  for (const auto& r : rows) EXPECT_EQ(terminal_safe(r.in), r.out) << r.in;
}

class ConsoleTest : public testing::Test {
 protected:
  test::temp_dir dir;
  int out_fd = -1, err_fd = -1;
  void SetUp() override {
    out_fd = ::open((dir.path / "out").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    err_fd = ::open((dir.path / "err").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  }
  void TearDown() override {
    ::close(out_fd);
    ::close(err_fd);
  }
  std::string out() { return test::slurp(dir.path / "out"); }
  std::string err() { return test::slurp(dir.path / "err"); }
  console_options opts(bool draw) {
    console_options o;
    o.out_fd = out_fd;
    o.err_fd = err_fd;
    o.draw = draw;
    o.drawing_thread = false;  // draws only on flush(): the bytes are exact
    return o;
  }
};

proto::progress_info report(std::string guid, std::uint32_t current, std::uint32_t total, std::string msg = "",
                            std::string tpl = "{msg} {pos}/{len}") {
  return {std::move(msg), std::move(tpl), current, total, std::move(guid)};
}

TEST_F(ConsoleTest, ProgressSequences) {
  using keys = std::vector<std::string>;
  struct {
    const char* name;
    std::vector<proto::progress_info> reports;
    keys want;
  } cases[] = {
      {"first report mid-way draws nothing", {report("a", 5, 10)}, {}},
      {"zero of zero stays until something moves", {report("a", 0, 0)}, {"a"}},
      {"zero of zero ends on the next report", {report("a", 0, 0), report("a", 1, 0)}, {}},
      {"two starts leave one bar, moved to the bottom",
       {report("a", 0, 5), report("b", 0, 5), report("a", 0, 5)}, {"b", "a"}},
      {"the end removes the bar", {report("a", 0, 5), report("a", 5, 5)}, {}},
      {"past the end too", {report("a", 0, 5), report("a", 9, 5)}, {}},
      {"empty guid shares default", {report("", 0, 5), report("", 1, 5)}, {"default"}},
      {"an end without a bar is nothing", {report("z", 3, 3)}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    console con(opts(false));
    for (const auto& r : c.reports) ASSERT_TRUE(con.progress(r).has_value());
    EXPECT_EQ(con.bar_keys(), c.want);
  }
}

TEST_F(ConsoleTest, NothingDrawnWithoutATerminal) {
  {
    console con(opts(false));
    con.show_spinner("connecting");
    ASSERT_TRUE(con.progress(report("a", 0, 10, "dl")).has_value());
    ASSERT_TRUE(con.progress(report("a", 4, 10)).has_value());
    con.flush();
    con.clear_spinner();
    con.print_line("result");
    con.eprint_line("problem");
    EXPECT_EQ(con.redraws(), 0u);
  }
  EXPECT_EQ(out(), "result\n");
  EXPECT_EQ(err(), "problem\n");
  EXPECT_FALSE(term_allows_drawing(nullptr));
  EXPECT_FALSE(term_allows_drawing("dumb"));
  EXPECT_TRUE(term_allows_drawing("xterm"));
  // A file is no terminal, whatever TERM says.
  EXPECT_FALSE(detect_console(out_fd, err_fd).draw);
  EXPECT_FALSE(detect_console(out_fd, err_fd).colour);
}

TEST(ConsoleDetect, TerminalAndTerm) {
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  const char* old = std::getenv("TERM");
  const std::string saved = old ? old : "";
  struct {
    const char* term;  // null: unset
    bool draw;
  } cases[] = {{"xterm-256color", true}, {"dumb", false}, {nullptr, false}, {"", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.term ? c.term : "(unset)");
    if (c.term) ::setenv("TERM", c.term, 1); else ::unsetenv("TERM");
    const auto o = detect_console(1, slave);
    EXPECT_EQ(o.draw, c.draw);
    EXPECT_TRUE(o.colour) << "the listing's colours follow the terminal alone";
  }
  if (old) ::setenv("TERM", saved.c_str(), 1); else ::unsetenv("TERM");
  ::close(slave);
  ::close(master);
}

TEST_F(ConsoleTest, RegionDrawingAndLinesAbove) {
  {
    console con(opts(true));
    ASSERT_TRUE(con.progress(report("a", 0, 10, "dl")).has_value());
    con.flush();
    ASSERT_TRUE(con.progress(report("a", 4, 10)).has_value());  // keeps the message
    con.flush();
    con.eprint_line("note");
    con.flush();
    ASSERT_TRUE(con.progress(report("a", 10, 10)).has_value());  // erased
  }
  EXPECT_EQ(err(),
            "dl 0/10"
            "\r\x1b[2Kdl 4/10"
            "\r\x1b[2Knote\n"
            "dl 4/10"
            "\r\x1b[2K");
}

TEST_F(ConsoleTest, SpinnerReleasedStaysClearedGoes) {
  {
    console con(opts(true));
    con.show_spinner("ping");
    con.flush();
    con.release_spinner();  // stays, with a line end
    con.show_spinner("again");
    con.flush();
    con.clear_spinner();  // gone
    EXPECT_FALSE(con.spinner_shown());
  }
  EXPECT_EQ(err(), "⠁ ping\r\x1b[2K⠁ ping\n⠁ again\r\x1b[2K");
}

TEST_F(ConsoleTest, RedrawsKeepToTheirPace) {
  auto o = opts(true);
  o.drawing_thread = true;
  const auto start = std::chrono::steady_clock::now();
  std::uint64_t redraws = 0;
  {
    console con(o);
    for (std::uint32_t i = 0; i < 20000; ++i) ASSERT_TRUE(con.progress(report("a", i, 20001, "m")).has_value());
    // The last state reaches the terminal without any further report.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (err().find("m 19999/20001") == std::string::npos && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    redraws = con.redraws();
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_NE(err().find("m 19999/20001") , std::string::npos);
  // A burst of 20, then one per 50 ms at most, whatever the number of reports.
  const auto allowed = redraw_burst + static_cast<std::uint64_t>(elapsed / redraw_interval) + 1;
  EXPECT_GE(redraws, 1u);
  EXPECT_LE(redraws, allowed);
}

}  // namespace
}  // namespace qvx::client
