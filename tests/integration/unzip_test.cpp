// Extraction of archives built here with libzip: progress, refusals, missing
// parents, encrypted and damaged entries, and links already in the target.

#include "client/download/unzip.hpp"
#include "common/log.hpp"
#include "tests/support/asio_run.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/temp_dir.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>
#include <zip.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace qvx::client {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// A name ending in '/' makes a directory. `stored` turns compression off, and a non-zero mode is
// written as Unix external attributes.
struct entry {
  std::string name;
  std::string data;  // ignored for directories
  bool stored = false;
  std::uint32_t mode = 0;  // Unix mode in the external attributes, 0: none
};

// libzip reads each buffer source only at zip_close, so the entries' data must live until then.
// That holds because `entries` outlives the call.
void make_zip(const fs::path& path, const std::vector<entry>& entries) {
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(za, nullptr);
  for (const auto& e : entries) {
    zip_int64_t idx;
    if (!e.name.empty() && e.name.back() == '/') {
      // The directory is added under its name without the trailing slash.
      idx = zip_dir_add(za, e.name.substr(0, e.name.size() - 1).c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      zip_source_t* s = zip_source_buffer(za, e.data.data(), e.data.size(), 0);
      idx = zip_file_add(za, e.name.c_str(), s, ZIP_FL_ENC_UTF_8);
    }
    ASSERT_GE(idx, 0) << e.name << ": " << zip_strerror(za);
    if (e.stored) zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_STORE, 0);
    if (e.mode)
      zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX, e.mode << 16);
  }
  ASSERT_EQ(zip_close(za), 0);
}

// Flips bytes of the archive in place: the first occurrence of `marker`.
void patch(const fs::path& path, const std::string& marker, const std::string& with) {
  // Overwrites with.size() bytes at the first match. Used with a replacement of the marker's
  // length on a stored entry, it keeps the archive's size but breaks the entry's CRC-32.
  std::string bytes = test::slurp(path);
  const auto at = bytes.find(marker);
  ASSERT_NE(at, std::string::npos);
  bytes.replace(at, with.size(), with);
  test::write_file(path.string(), bytes);
}

// Sets the "encrypted" flag of every entry in the local and central headers.
void mark_encrypted(const fs::path& path) {
  std::string bytes = test::slurp(path);
  // Offsets 6 (local header) and 8 (central header) are the ZIP general-purpose flag fields, and
  // bit 0 marks an entry as encrypted. The search resumes 4 bytes past each signature found.
  for (const auto& [sig, off] : {std::pair<std::string, std::size_t>{"PK\x03\x04", 6}, {"PK\x01\x02", 8}})
    for (auto at = bytes.find(sig); at != std::string::npos; at = bytes.find(sig, at + 4)) bytes[at + off] |= 1;
  test::write_file(path.string(), bytes);
}

struct outcome {
  result<void> r;
  // Each pair is (current, total), in the order the reports were queued.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> progress;
};

outcome unzip(const fs::path& zip, const fs::path& target, std::size_t strip = 0) {
  asio::io_context io;
  // A bounded progress channel with the same capacity unzip_file is given in production code.
  auto [tx, rx] = async::make_bounded_channel<proto::message>(progress_queue_capacity);
  outcome o;
  o.r = test::run_io(io, unzip_file(zip, target, "unpacking", tx, strip));
  // Dropping the sender ends the channel, so try_recv returns only what was queued during the run.
  // Only progress messages are kept.
  tx = {};
  while (auto m = rx.try_recv())
    if (auto* p = m->get_if<proto::progress>()) o.progress.emplace_back(p->current, p->total);
  test::drain_io(io);
  return o;
}

class Unzip : public ::testing::Test {
 protected:
  test::temp_dir dir{"qvx-unzip"};
  fs::path zip = dir.path / "a.zip";
  // Neither directory exists beforehand, so extraction has to create the target with its parents.
  fs::path target = dir.path / "out" / "deeper";  // created with its parents
};

TEST_F(Unzip, StripsTheTopFolderAndReportsEveryHundredEntries) {
  // There are 2 directories plus files f2 to f249, making 250 entries. With strip 1, top/sub/f249
  // lands at target/sub/f249.
  std::vector<entry> entries{{"top/", ""}, {"top/sub/", ""}};
  for (int i = 2; i < 250; ++i) entries.push_back({"top/sub/f" + std::to_string(i), "data " + std::to_string(i)});
  make_zip(zip, entries);
  auto o = unzip(zip, target, 1);
  ASSERT_TRUE(o.r) << o.r.error().joined();
  // The reports are the initial one at 0, one after each hundred entries, and a final one at the
  // total.
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> want{{0, 250}, {100, 250}, {200, 250}, {250, 250}};
  EXPECT_EQ(o.progress, want);
  EXPECT_EQ(test::slurp(target / "sub" / "f249"), "data 249");
  EXPECT_FALSE(fs::exists(target / "top"));
}

TEST_F(Unzip, RefusesEntriesOutsideTheTargetAndGoesOn) {
  log::capture_guard logs;
  std::vector<entry> entries;
  // f0 to f98 are 99 entries, so ../escaped is the 100th. The archive holds 104 entries in all.
  for (int i = 0; i < 99; ++i) entries.push_back({"f" + std::to_string(i), "x"});
  entries.push_back({"../escaped", "evil"});  // position 100
  entries.push_back({"/abs", "evil"});
  entries.push_back({"d/", ""});
  entries.push_back({"d/../../up", "evil"});
  entries.push_back({"./d/ok", "fine"});
  make_zip(zip, entries);
  auto o = unzip(zip, target);
  // Refused entries are logged as warnings and skipped. The extraction as a whole still succeeds.
  ASSERT_TRUE(o.r) << o.r.error().joined();
  // Because the 100th entry is refused, no report is given at 100. Only the first and last reports
  // remain.
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> want{{0, 104}, {104, 104}};
  EXPECT_EQ(o.progress, want) << "the refused 100th entry gives no report";
  // ../escaped would land next to the target. d/../../up would climb out through the target's
  // parent.
  EXPECT_FALSE(fs::exists(target.parent_path() / "escaped"));
  EXPECT_FALSE(fs::exists(dir.path / "out" / "up"));
  // A leading ./ stays inside the target and is extracted as d/ok.
  EXPECT_EQ(test::slurp(target / "d" / "ok"), "fine");
  const auto text = logs.sink().text();
  EXPECT_NE(text.find("WARN quorvex_client::shell: Refusing archive entry outside the extraction directory: ../escaped"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Refusing archive entry outside the extraction directory: /abs"), std::string::npos);
  EXPECT_NE(text.find("Refusing archive entry outside the extraction directory: d/../../up"), std::string::npos);
}

TEST_F(Unzip, ErrorTable) {
  struct row {
    std::string name;
    std::function<void()> build;
    std::string error;  // outermost
  };
  const auto dest = [&](const std::string& rel) { return (target / rel).string(); };
  const std::vector<row> rows{
      {"missing parent", [&] { make_zip(zip, {{"a", "1"}, {"nodir/file", "x"}}); },
       "unzip failed to create file '" + dest("nodir/file") + "'"},
      {"encrypted entry", [&] {
         // The entry is stored uncompressed before its flag is set. The error comes from opening
         // an encrypted entry, not from decompressing it.
         make_zip(zip, {{"secret", "hidden", true}});
         mark_encrypted(zip);
       }, "Failed to get file from archive"},
      {"damaged data", [&] {
         // The marker lies in stored data, so patching it changes the bytes and leaves the
         // recorded CRC-32 stale.
         make_zip(zip, {{"crc", std::string(20000, 'A') + "CORRUPTME" + std::string(20000, 'B'), true}});
         patch(zip, "CORRUPTME", "corruptme");
       }, "unzip failed to copy file"},
      {"not a zip", [&] { test::write_file(zip.string(), "this is not an archive"); }, "Not a zip archive"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Each row starts without the output tree left by the previous row.
    fs::remove_all(dir.path / "out");
    r.build();
    auto o = unzip(zip, target);
    ASSERT_FALSE(o.r);
    // message() is the outermost context. The joined chain is printed only to explain a failure.
    EXPECT_EQ(o.r.error().message(), r.error) << o.r.error().joined();
  }
  auto missing = unzip(dir.path / "absent.zip", target);
  ASSERT_FALSE(missing.r);
  // A missing archive reports the OS error text as its outermost message.
  EXPECT_EQ(missing.r.error().message(), "No such file or directory (os error 2)");
}

TEST_F(Unzip, DamagedEntryLeavesItsPartialFile) {
  make_zip(zip, {{"crc", std::string(20000, 'A') + "CORRUPTME" + std::string(20000, 'B'), true}});
  patch(zip, "CORRUPTME", "corruptme");
  auto o = unzip(zip, target);
  ASSERT_FALSE(o.r);
  EXPECT_EQ(o.r.error().message(), "unzip failed to copy file");
  // A failing entry's partly written file stays in the target.
  EXPECT_TRUE(fs::exists(target / "crc"));
  EXPECT_GT(fs::file_size(target / "crc"), 0u);
}

TEST_F(Unzip, LinksAlreadyInTheTargetAreNeverFollowed) {
  const fs::path outside = dir.path / "outside";
  fs::create_directories(outside);
  test::write_file((outside / "victim").string(), "untouched");
  fs::create_directories(target);
  // Both links point outside the target. A directory link and a file link already stand where the
  // entries would go.
  fs::create_directory_symlink(outside, target / "linkdir");
  fs::create_symlink(outside / "victim", target / "linkfile");
  struct row {
    std::string entry;
    std::string error;
  };
  // Writing through a file link, descending into a directory link, and creating a directory over a
  // link are all refused. The file outside keeps its content.
  const std::vector<row> rows{
      {"linkfile", "unzip failed to create file '" + (target / "linkfile").string() + "'"},
      {"linkdir/victim", "unzip failed to create file '" + (target / "linkdir/victim").string() + "'"},
      {"linkdir/", "unzip failed to create dir '" + (target / "linkdir").string() + "'"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.entry);
    make_zip(zip, {{r.entry, "overwritten"}});
    auto o = unzip(zip, target);
    ASSERT_FALSE(o.r);
    EXPECT_EQ(o.r.error().message(), r.error);
    EXPECT_EQ(test::slurp(outside / "victim"), "untouched");
  }
}

TEST_F(Unzip, ModesFromTheArchiveAreNotApplied) {
  make_zip(zip, {{"tool", "#!/bin/sh\n", false, 0100755}});
  ::umask(022);
  auto o = unzip(zip, target);
  ASSERT_TRUE(o.r) << o.r.error().joined();
  const auto perms = fs::status(target / "tool").permissions();
  EXPECT_EQ(perms & fs::perms::owner_exec, fs::perms::none);
  EXPECT_EQ(perms & fs::perms::owner_read, fs::perms::owner_read);
}

}  // namespace
}  // namespace qvx::client

namespace qvx::client {
namespace {

// Rewrites the uncompressed size of the only entry, in its local and its central
// header.
void declare_size(const fs::path& path, std::uint32_t size) {
  // Offsets 22 (local header) and 24 (central header) are the uncompressed-size fields. Only the
  // first header of each kind is patched, which is enough for a single entry.
  std::string bytes = test::slurp(path);
  for (const auto& [sig, off] : {std::pair<std::string, std::size_t>{"PK\x03\x04", 22}, {"PK\x01\x02", 24}}) {
    const auto at = bytes.find(sig);
    ASSERT_NE(at, std::string::npos);
    // Little-endian, lowest byte first: a size of 10 becomes the bytes 0x0a, 0, 0, 0.
    for (int k = 0; k < 4; ++k) bytes[at + off + k] = static_cast<char>((size >> (8 * k)) & 0xff);
  }
  test::write_file(path.string(), bytes);
}

TEST_F(Unzip, EntryLongerThanItDeclaresIsRefusedByName) {
  // One MiB is stored while the headers claim 10 bytes after patching.
  make_zip(zip, {{"liar", std::string(1 << 20, 'a')}});
  declare_size(zip, 10);
  auto o = unzip(zip, target);
  ASSERT_FALSE(o.r);
  EXPECT_EQ(o.r.error().message(), "unzip failed to copy file");
  ASSERT_EQ(o.r.error().chain().size(), 2u);
  EXPECT_EQ(o.r.error().chain()[1], "the archive entry 'liar' holds more than the 10 bytes it declares");
  // The copy stops at the declared size, so at most 10 bytes reach the file.
  EXPECT_LE(fs::file_size(target / "liar"), 10u);
}

// Break while one large entry is being written: the entry's file is a FIFO whose
// reader sends the Break once the first bytes arrive, then reads on to the end.
TEST_F(Unzip, BreakDuringOneLargeEntryStopsIt) {
  // 64 MiB of zeros, deflated at level 1, takes long enough to write that a Break can arrive in
  // the middle.
  constexpr std::size_t size = 64u << 20;
  {
    int err = 0;
    zip_t* za = zip_open(zip.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    ASSERT_NE(za, nullptr);
    std::string zeros(size, '\0');
    zip_source_t* s = zip_source_buffer(za, zeros.data(), zeros.size(), 0);
    const auto idx = zip_file_add(za, "big", s, 0);
    ASSERT_GE(idx, 0);
    zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 1);
    ASSERT_EQ(zip_close(za), 0);
  }
  fs::create_directories(target);
  // The entry's output path already exists as a FIFO, so every byte the extraction writes passes
  // through the reader thread.
  ASSERT_EQ(::mkfifo((target / "big").c_str(), 0600), 0);
  // Opened non-blocking, because a blocking read-only open of a FIFO waits for a writer.
  const int fifo = ::open((target / "big").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fifo, 0);

  asio::io_context io;
  auto [ptx, prx] = async::make_bounded_channel<proto::message>(progress_queue_capacity);
  auto [ctx, crx] = async::make_bounded_channel<proto::message>(plugin_command_queue_capacity);
  std::size_t read_total = 0;
  std::chrono::steady_clock::time_point break_sent{};
  // The structured binding is captured through an init-capture, so the thread and the posted
  // handler use the same sender.
  std::thread reader([&, &ctx = ctx] {
    pollfd p{fifo, POLLIN, 0};
    // Waits up to 20 seconds for the first bytes. If none arrive, the thread exits and the
    // assertions below fail.
    if (::poll(&p, 1, 20000) != 1) return;
    ::fcntl(fifo, F_SETFL, 0);
    std::vector<char> buf(1 << 16);
    const ssize_t first = ::read(fifo, buf.data(), buf.size());
    if (first <= 0) return;
    read_total += static_cast<std::size_t>(first);
    break_sent = std::chrono::steady_clock::now();
    // The Break is sent from a handler on the io_context, so the command channel is touched only
    // from the thread that runs the extraction.
    asio::post(io, [&ctx] {
      proto::message m(proto::break_{});
      EXPECT_EQ(ctx.try_send(std::move(m)), async::try_send_status::sent);
    });
    for (;;) {
      const ssize_t n = ::read(fifo, buf.data(), buf.size());
      // Zero means the writer closed the FIFO. The loop keeps reading so the writer is never stuck
      // on a full pipe.
      if (n <= 0) break;
      read_total += static_cast<std::size_t>(n);
    }
  });
  auto r = test::run_io(io, unzip_file(zip, target, "unpacking", ptx, 0, &crx));
  const auto ended = std::chrono::steady_clock::now();
  // The reader must finish before the FIFO descriptor is closed, since it is still reading from
  // it.
  reader.join();
  ::close(fifo);
  test::drain_io(io);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Unpacking cancelled");
  // Stopping early means fewer than 64 MiB reached the FIFO.
  EXPECT_LT(read_total, size) << "the entry was not written to its end";
  // The extraction must end within one second of the Break being sent.
  EXPECT_LT(ended - break_sent, std::chrono::seconds(1));
}

}  // namespace
}  // namespace qvx::client

namespace qvx::client {
namespace {

// Writes a zip archive whose entries carry data compressed elsewhere, under any
// method number: one line per entry of `listing`, tab-separated: name, method, file
// of compressed data, file of the original data, a value XORed into the CRC-32
// and one added to the declared size (both 0 for an honest entry). A file ending
// in ".lzma" (the xz tool's LZMA-alone form) becomes a zip LZMA entry: the zip
// header (version, properties length) and the properties, then the raw stream,
// which ends with its end marker (flag bit 1).
constexpr std::string_view zip_writer = R"(import struct, sys, zlib
out, listing = sys.argv[1], sys.argv[2]
body, central, count = bytearray(), bytearray(), 0
for line in open(listing).read().splitlines():
    name, method, comp_path, raw_path, crc_xor, size_delta = line.split('\t')
    method, crc_xor, size_delta = int(method), int(crc_xor), int(size_delta)
    comp = open(comp_path, 'rb').read() if comp_path else b''
    raw = open(raw_path, 'rb').read() if raw_path else b''
    flags = 0
    if comp_path.endswith('.lzma'):
        comp = b'\x09\x14\x05\x00' + comp[0:5] + comp[13:]
        flags |= 2
    crc = zlib.crc32(raw) ^ crc_xor
    size = len(raw) + size_delta
    n = name.encode()
    offset = len(body)
    body += struct.pack('<IHHHHHIIIHH', 0x04034b50, 63, flags, method, 0, 0x21, crc, len(comp), size, len(n), 0)
    body += n + comp
    central += struct.pack('<IHHHHHHIIIHHHHHII', 0x02014b50, 63, 63, flags, method, 0, 0x21, crc, len(comp), size,
                           len(n), 0, 0, 0, 0, 0, offset) + n
    count += 1
end = struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, count, count, len(central), len(body), 0)
open(out, 'wb').write(bytes(body + central + end))
)";

// Data files and their zstd, XZ and LZMA forms, made by the reference tools.
class ZipMethods : public ::testing::Test {
 protected:
  // zstd and xz must be installed. The script is written once per fixture.
  void SetUp() override {
    for (const char* tool : {"/usr/bin/zstd", "/usr/bin/xz"})
      ASSERT_TRUE(fs::exists(tool)) << tool << " is needed (scripts/install-deps.sh)";
    test::write_file(test::file_in(dir, "zip_writer.py"), std::string(zip_writer));
    const auto log = test::file_in(dir, "make.log");
    // Text and noise (several raw pieces per entry), 1 MiB of zeros (one raw piece
    // expands into many output pieces) and nothing at all.
    ASSERT_TRUE(test::run_command(
        "cd " + dir.path.string() +
        " && /usr/bin/python3 -c 'import random; open(\"mixed.bin\", \"wb\").write(random.Random(7).randbytes(200000)"
        " + b\"qvx line\\n\" * 20000)' && head -c 1048576 /dev/zero > zeros.bin && : > empty.bin"
        " && for f in mixed zeros empty; do zstd -q -c $f.bin > $f.zst && xz -c $f.bin > $f.xz"
        " && xz --format=lzma -c $f.bin > $f.lzma || exit 1; done > " + log + " 2>&1"))
        << test::slurp(log);
  }

  struct zip_entry {
    std::string name;
    int method;
    // The file name is turned into a path in `dir`. An empty name stays empty, so the script uses
    // no data for it.
    std::string compressed;  // file name in `dir`, or empty
    std::string original;    // file name in `dir`, or empty
    long crc_xor = 0;
    long size_delta = 0;
  };

  // Each entry becomes one tab-separated listing line in the order the script splits it. The
  // script output is logged, and the log is shown on failure.
  void write_zip(const std::vector<zip_entry>& entries) {
    std::string listing;
    for (const auto& e : entries) {
      const auto path = [&](const std::string& f) { return f.empty() ? std::string() : (dir.path / f).string(); };
      listing += e.name + "\t" + std::to_string(e.method) + "\t" + path(e.compressed) + "\t" + path(e.original) + "\t" +
              std::to_string(e.crc_xor) + "\t" + std::to_string(e.size_delta) + "\n";
    }
    test::write_file(test::file_in(dir, "listing"), listing);
    const auto log = test::file_in(dir, "zip.log");
    ASSERT_TRUE(test::run_command("/usr/bin/python3 " + test::file_in(dir, "zip_writer.py") + " " + zip.string() +
                                  " " + test::file_in(dir, "listing") + " > " + log + " 2>&1"))
        << test::slurp(log);
  }

  test::temp_dir dir{"qvx-zip-methods"};
  fs::path zip = dir.path / "methods.zip";
  fs::path target = dir.path / "out";
};

TEST_F(ZipMethods, ZstdLzmaAndXzEntriesUnpackByteExact) {
  std::vector<zip_entry> entries;
  // Directories too may name a method; an LZMA one without any data is not read.
  entries.push_back({"zstd/", 93, "", ""});
  entries.push_back({"xz/", 0, "", ""});
  entries.push_back({"lzma/", 14, "", ""});
  // Each of the three files is written under method 93 (zstd), 95 (XZ) and 14 (LZMA), giving nine
  // data entries and three directories.
  for (const std::string f : {"mixed", "zeros", "empty"}) {
    entries.push_back({"zstd/" + f, 93, f + ".zst", f + ".bin"});
    entries.push_back({"xz/" + f, 95, f + ".xz", f + ".bin"});
    entries.push_back({"lzma/" + f, 14, f + ".lzma", f + ".bin"});
  }
  write_zip(entries);
  auto o = unzip(zip, target);
  ASSERT_TRUE(o.r) << o.r.error().joined();
  for (const char* m : {"zstd", "xz", "lzma"}) {
    for (const std::string f : {"mixed", "zeros", "empty"}) {
      SCOPED_TRACE(std::string(m) + "/" + f);
      const auto want = test::slurp(dir.path / (f + ".bin"));
      const auto got = test::slurp(target / m / f);
      // Sizes are compared first. The full comparison under EXPECT_TRUE keeps a failure from
      // printing the whole files.
      EXPECT_EQ(got.size(), want.size());
      EXPECT_TRUE(got == want);
    }
  }

  // Python's own zip writer, for the LZMA entries of other archivers.
  const auto log = test::file_in(dir, "py.log");
  // Python's zipfile writes its own LZMA entries, so a second archive checks that the reader is
  // not tied to this script's framing.
  ASSERT_TRUE(test::run_command("cd " + dir.path.string() +
                                " && /usr/bin/python3 -c 'import zipfile; zipfile.ZipFile(\"py.zip\", \"w\", "
                                "zipfile.ZIP_LZMA).write(\"mixed.bin\")' > " + log + " 2>&1"))
      << test::slurp(log);
  o = unzip(dir.path / "py.zip", dir.path / "py");
  ASSERT_TRUE(o.r) << o.r.error().joined();
  EXPECT_TRUE(test::slurp(dir.path / "py" / "mixed.bin") == test::slurp(dir.path / "mixed.bin"));
}

TEST_F(ZipMethods, WhatCannotBeReadOrDoesNotMatchFailsNamingIt) {
  // The corrupt stream: the XZ form of the noise with a byte in its middle flipped.
  {
    std::string xz = test::slurp(dir.path / "mixed.xz");
    // Flipping one byte in the middle leaves a valid XZ header but a corrupt stream.
    xz[xz.size() / 2] = static_cast<char>(xz[xz.size() / 2] ^ 0x55);
    test::write_file(test::file_in(dir, "corrupt.xz"), xz);
    const std::string zst = test::slurp(dir.path / "mixed.zst");
    // Keeping the first half cuts the zstd stream before its end.
    test::write_file(test::file_in(dir, "cut.zst"), zst.substr(0, zst.size() / 2));
  }
  struct row {
    std::string name;
    zip_entry entry;
    std::string outer;
    std::string cause;  // the whole cause, or its beginning when it ends in "..."
  };
  // Methods 9 and 98 are refused when the entry is opened, whatever data they carry. Size rows
  // work out as 380000 + 10 = 380010 and 380000 − 10 = 379990. For zeros, 1048576 − 1048000 = 576,
  // and the overflow is reported as soon as output passes 576 bytes.
  const std::vector<row> rows{
      {"deflate64", {"old.bin", 9, "mixed.zst", "mixed.bin"}, "Failed to get file from archive",
       "the archive entry 'old.bin' is compressed with deflate64 (method 9), which cannot be read"},
      {"PPMd", {"text.bin", 98, "mixed.zst", "mixed.bin"}, "Failed to get file from archive",
       "the archive entry 'text.bin' is compressed with PPMd (method 98), which cannot be read"},
      {"zstd, wrong CRC", {"crc.bin", 93, "mixed.zst", "mixed.bin", 1}, "unzip failed to copy file",
       "the archive entry 'crc.bin' does not match its CRC-32"},
      {"zstd, shorter than declared", {"short.bin", 93, "mixed.zst", "mixed.bin", 0, 10}, "unzip failed to copy file",
       "the archive entry 'short.bin' holds 380000 bytes, not the 380010 it declares"},
      // The declared size ends an LZMA stream; its end marker may come only there.
      {"LZMA, shorter than declared", {"short.bin", 14, "mixed.lzma", "mixed.bin", 0, 10}, "unzip failed to copy file",
       "LZMA error: compressed data is corrupt"},
      {"XZ, longer than declared", {"long.bin", 95, "mixed.xz", "mixed.bin", 0, -10}, "unzip failed to copy file",
       "the archive entry 'long.bin' holds 380000 bytes, not the 379990 it declares"},
      {"zstd, far longer than declared", {"liar.bin", 93, "zeros.zst", "zeros.bin", 0, -1048000},
       "unzip failed to copy file", "the archive entry 'liar.bin' holds more than the 576 bytes it declares"},
      {"XZ, corrupt", {"bad.bin", 95, "corrupt.xz", "mixed.bin"}, "unzip failed to copy file", "LZMA error: ..."},
      {"zstd, cut short", {"cut.bin", 93, "cut.zst", "mixed.bin"}, "unzip failed to copy file",
       "the compressed data of the archive entry 'cut.bin' ends before its stream does"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Each row starts without the previous row's output.
    fs::remove_all(target);
    write_zip({r.entry});
    auto o = unzip(zip, target);
    ASSERT_FALSE(o.r);
    EXPECT_EQ(o.r.error().message(), r.outer);
    // Every failure has exactly two links: the outer context and one cause that names the entry or
    // the decoder.
    ASSERT_EQ(o.r.error().chain().size(), 2u) << o.r.error().joined();
    if (r.cause.ends_with("...")) {
      // A cause ending in "..." is matched only on the part before the dots.
      EXPECT_TRUE(o.r.error().chain()[1].starts_with(r.cause.substr(0, r.cause.size() - 3))) << o.r.error().joined();
    } else {
      EXPECT_EQ(o.r.error().chain()[1], r.cause);
    }
  }
}

// A few header bytes decide how much an LZMA or XZ decoder reserves: its
// dictionary. Claims up to what the largest presets use are decoded; a claim of
// gigabytes is refused before anything is reserved, naming the limit.
constexpr std::string_view dictionary_claim = R"(import struct, sys, zlib
kind, src, out, claim = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
data = bytearray(open(src, 'rb').read())
if kind == 'lzma':
    data[1:5] = struct.pack('<I', claim)
else:
    # The first block header after the 12-byte stream header: the LZMA2 filter's
    # one property byte is the dictionary size; the header's CRC-32 follows it.
    at, size = 12, (data[12] + 1) * 4
    flags, pos = data[at + 1], at + 2
    def vli():
        global pos
        value, shift = 0, 0
        while True:
            b = data[pos]; pos += 1
            value |= (b & 0x7f) << shift; shift += 7
            if b < 0x80: return value
    if flags & 0x40: vli()
    if flags & 0x80: vli()
    for _ in range((flags & 3) + 1):
        fid, nprops = vli(), vli()
        if fid == 0x21: data[pos] = claim
        pos += nprops
    data[at + size - 4:at + size] = struct.pack('<I', zlib.crc32(bytes(data[at:at + size - 4])))
open(out, 'wb').write(bytes(data))
)";

TEST_F(ZipMethods, DictionariesBeyondTheMemoryLimitAreRefused) {
  test::write_file(test::file_in(dir, "claim.py"), std::string(dictionary_claim));
  struct row {
    std::string name;
    int method;
    // For XZ, the row names give the size each property byte stands for: 28 is 64 MiB, 32 is 256
    // MiB and 40 is 4 GiB.
    std::uint64_t claim;  // LZMA: the dictionary size; XZ: LZMA2's dictionary byte
    bool refused;
  };
  // The limit is 128 MiB, so the 64 MiB claims decode in full and the 256 MiB and 4 GiB claims are
  // refused.
  const std::vector<row> rows{
      {"LZMA, 64 MiB", 14, std::uint64_t{64} << 20, false},
      {"XZ, 64 MiB", 95, 28, false},
      {"LZMA, 256 MiB", 14, std::uint64_t{256} << 20, true},
      {"XZ, 256 MiB", 95, 32, true},
      {"LZMA, 4 GiB", 14, 0xffffffff, true},
      {"XZ, 4 GiB", 95, 40, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Method 14 selects the LZMA-alone file. Any other method here is XZ.
    const std::string kind = r.method == 14 ? "lzma" : "xz";
    const std::string crafted = "claim." + kind;
    const auto log = test::file_in(dir, "claim.log");
    // The script rewrites the chosen file's dictionary claim into claim.lzma or claim.xz.
    ASSERT_TRUE(test::run_command("/usr/bin/python3 " + test::file_in(dir, "claim.py") + " " + kind + " " +
                                  test::file_in(dir, "mixed." + kind) + " " + test::file_in(dir, crafted) + " " +
                                  std::to_string(r.claim) + " > " + log + " 2>&1"))
        << test::slurp(log);
    fs::remove_all(target);
    // The entry's compressed data is the crafted file. Its CRC-32 and size still come from
    // mixed.bin, so an accepted claim must unpack byte for byte.
    write_zip({{"big.bin", r.method, crafted, "mixed.bin"}});
    auto o = unzip(zip, target);
    if (!r.refused) {
      ASSERT_TRUE(o.r) << o.r.error().joined();
      EXPECT_TRUE(test::slurp(target / "big.bin") == test::slurp(dir.path / "mixed.bin"));
      continue;
    }
    ASSERT_FALSE(o.r);
    // LZMA's dictionary is known when the entry is opened; XZ's with its first block.
    EXPECT_EQ(o.r.error().message(), r.method == 14 ? "Failed to get file from archive" : "unzip failed to copy file");
    ASSERT_EQ(o.r.error().chain().size(), 2u) << o.r.error().joined();
    const std::string cause = o.r.error().chain()[1];
    // The cause names the entry and the memory needed, and ends with the limit.
    EXPECT_TRUE(cause.starts_with("the archive entry 'big.bin' needs ") &&
                cause.ends_with(" MiB of memory to decompress, more than the limit of 128 MiB"))
        << cause;
  }
}

}  // namespace
}  // namespace qvx::client
