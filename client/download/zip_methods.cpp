#include "client/download/zip_methods.hpp"

#include "client/terminal_text.hpp"

#include <fmt/format.h>
#include <lzma.h>
#include <zip.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <utility>

namespace qvx::client {
namespace {

// The raw bytes of one entry, read through libzip in pieces.
class raw_input {
 public:
  explicit raw_input(zip_file_t* raw) : raw_(raw) {}

  const std::uint8_t* data() const noexcept { return buf_.data() + pos_; }
  std::size_t available() const noexcept { return len_ - pos_; }
  bool ended() const noexcept { return ended_; }
  void consume(std::size_t n) noexcept { pos_ += n; }

  // Reads the next piece once the current one is used up; at the end of the raw
  // data, ended() becomes true.
  result<void> refill() {
    if (available() > 0 || ended_) return {};
    const zip_int64_t n = zip_fread(raw_, buf_.data(), buf_.size());
    if (n < 0) return error(std::string(zip_file_strerror(raw_)));
    pos_ = 0;
    len_ = static_cast<std::size_t>(n);
    ended_ = n == 0;
    return {};
  }

 private:
  zip_file_t* raw_;
  std::array<std::uint8_t, 8192> buf_{};
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  bool ended_ = false;
};

std::string lzma_error_text(lzma_ret r) {
  switch (r) {
    case LZMA_MEM_ERROR: return "LZMA error: cannot allocate memory";
    case LZMA_MEMLIMIT_ERROR: return "LZMA error: memory usage limit reached";
    case LZMA_FORMAT_ERROR: return "LZMA error: file format not recognized";
    case LZMA_OPTIONS_ERROR: return "LZMA error: unsupported options";
    case LZMA_DATA_ERROR: return "LZMA error: compressed data is corrupt";
    case LZMA_BUF_ERROR: return "LZMA error: unexpected end of input";
    default: return fmt::format("LZMA error: code {}", static_cast<int>(r));
  }
}

// What the decoder of one entry may reserve: its dictionary comes from the
// archive, and a few bytes of header can claim gigabytes.
constexpr std::uint64_t decoder_memory_max = std::uint64_t{128} << 20;

std::string too_much_memory_text(std::string_view entry, std::uint64_t needed) {
  const std::uint64_t mib = needed / (1u << 20) + (needed % (1u << 20) != 0 ? 1 : 0);
  return fmt::format("the archive entry '{}' needs {} MiB of memory to decompress, more than the limit of {} MiB",
                     terminal_safe(entry), mib, decoder_memory_max >> 20);
}

// Shared by every method: the counting, the checksum and the final comparison
// with what the archive declares.
class checked_decoder : public entry_decoder {
 public:
  checked_decoder(zip_file_t* raw, std::string name, std::uint64_t size, std::uint32_t crc)
      : in_(raw), name_(std::move(name)), size_(size), crc_(crc) {}

  result<std::size_t> read(char* out, std::size_t n) final {
    if (done_ || n == 0) return std::size_t{0};
    for (;;) {
      if (auto filled = in_.refill(); !filled) return std::move(filled.error());
      bool stream_end = false;
      auto produced = step(reinterpret_cast<std::uint8_t*>(out), n, stream_end);
      if (!produced) return std::move(produced.error());
      if (*produced > 0) {
        total_ += *produced;
        actual_crc_ = lzma_crc32(reinterpret_cast<const std::uint8_t*>(out), *produced, actual_crc_);
      }
      if (stream_end) {
        if (auto checked = finish(); !checked) return std::move(checked.error());
        return *produced;
      }
      if (*produced > 0) return *produced;
      if (in_.ended() && in_.available() == 0)
        return error(fmt::format("the compressed data of the archive entry '{}' ends before its stream does",
                                 terminal_safe(name_)));
    }
  }

 protected:
  // Decompresses from in_ into `out`; sets `stream_end` when the compressed
  // stream has ended. Called with input available unless in_ has ended.
  virtual result<std::size_t> step(std::uint8_t* out, std::size_t n, bool& stream_end) = 0;

  raw_input in_;
  const std::string& name() const noexcept { return name_; }

 private:
  result<void> finish() {
    done_ = true;
    if (total_ != size_)
      return error(fmt::format("the archive entry '{}' holds {} bytes, not the {} it declares", terminal_safe(name_),
                               total_, size_));
    if (actual_crc_ != crc_)
      return error(fmt::format("the archive entry '{}' does not match its CRC-32", terminal_safe(name_)));
    return {};
  }

  std::string name_;
  std::uint64_t size_;
  std::uint32_t crc_;
  std::uint64_t total_ = 0;
  std::uint32_t actual_crc_ = 0;
  bool done_ = false;
};

class zstd_decoder final : public checked_decoder {
 public:
  using checked_decoder::checked_decoder;
  ~zstd_decoder() override { ZSTD_freeDCtx(ctx_); }
  zstd_decoder(const zstd_decoder&) = delete;
  zstd_decoder& operator=(const zstd_decoder&) = delete;

  result<void> start() {
    ctx_ = ZSTD_createDCtx();
    if (!ctx_) return error(std::string("zstd error: cannot allocate memory"));
    return {};
  }

 private:
  // An entry may hold several frames one after the other; it ends with the raw
  // data, which must end at a frame's end.
  result<std::size_t> step(std::uint8_t* out, std::size_t n, bool& stream_end) override {
    if (in_.available() == 0 && frame_ended_) {
      stream_end = true;
      return std::size_t{0};
    }
    // Without input left, a call still flushes what an earlier full output held back.
    ZSTD_inBuffer input{in_.data(), in_.available(), 0};
    ZSTD_outBuffer output{out, n, 0};
    const std::size_t r = ZSTD_decompressStream(ctx_, &output, &input);
    in_.consume(input.pos);
    if (ZSTD_isError(r)) return error(fmt::format("zstd error: {}", ZSTD_getErrorName(r)));
    frame_ended_ = r == 0;
    stream_end = frame_ended_ && in_.ended() && in_.available() == 0;
    return output.pos;
  }

  ZSTD_DCtx* ctx_ = nullptr;
  bool frame_ended_ = false;
};

class lzma_decoder final : public checked_decoder {
 public:
  using checked_decoder::checked_decoder;
  ~lzma_decoder() override { lzma_end(&stream_); }
  lzma_decoder(const lzma_decoder&) = delete;
  lzma_decoder& operator=(const lzma_decoder&) = delete;

  // XZ: one .xz stream, its own checks verified by liblzma as well.
  result<void> start_xz() {
    const lzma_ret r = lzma_stream_decoder(&stream_, decoder_memory_max, 0);
    if (r != LZMA_OK) return error(lzma_error_text(r));
    return {};
  }

  // LZMA: a 4-byte header (the encoder's version, the length of the properties),
  // the 5 bytes of LZMA properties, then the raw LZMA stream. Whether an end
  // marker follows the data or not, the declared size ends it.
  result<void> start_lzma(std::uint64_t size) {
    std::array<std::uint8_t, 9> header{};
    for (std::size_t got = 0; got < header.size();) {
      if (auto filled = in_.refill(); !filled) return std::move(filled.error());
      if (in_.available() == 0) return error(std::string("LZMA error: the entry's LZMA header is cut short"));
      const std::size_t take = std::min(header.size() - got, in_.available());
      std::copy_n(in_.data(), take, header.begin() + static_cast<std::ptrdiff_t>(got));
      in_.consume(take);
      got += take;
    }
    const unsigned props_length = header[2] | (unsigned{header[3]} << 8);
    unsigned d = header[4];
    if (props_length != 5 || d >= 9 * 5 * 5) return error(lzma_error_text(LZMA_OPTIONS_ERROR));
    options_.lc = d % 9;
    d /= 9;
    options_.lp = d % 5;
    options_.pb = d / 5;
    options_.dict_size = header[5] | (std::uint32_t{header[6]} << 8) | (std::uint32_t{header[7]} << 16) |
                         (std::uint32_t{header[8]} << 24);
    options_.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
    options_.ext_size_low = static_cast<std::uint32_t>(size);
    options_.ext_size_high = static_cast<std::uint32_t>(size >> 32);
    const std::array<lzma_filter, 2> filters{{{LZMA_FILTER_LZMA1EXT, &options_}, {LZMA_VLI_UNKNOWN, nullptr}}};
    // The raw decoder has no limit of its own: it reserves the whole dictionary.
    if (const std::uint64_t needed = lzma_raw_decoder_memusage(filters.data()); needed > decoder_memory_max)
      return error(needed == UINT64_MAX ? lzma_error_text(LZMA_OPTIONS_ERROR) : too_much_memory_text(name(), needed));
    const lzma_ret r = lzma_raw_decoder(&stream_, filters.data());
    if (r != LZMA_OK) return error(lzma_error_text(r));
    return {};
  }

 private:
  result<std::size_t> step(std::uint8_t* out, std::size_t n, bool& stream_end) override {
    stream_.next_in = in_.data();
    stream_.avail_in = in_.available();
    stream_.next_out = out;
    stream_.avail_out = n;
    const lzma_ret r = lzma_code(&stream_, in_.ended() ? LZMA_FINISH : LZMA_RUN);
    in_.consume(in_.available() - stream_.avail_in);
    const std::size_t produced = n - stream_.avail_out;
    if (r == LZMA_STREAM_END) {
      stream_end = true;
      return produced;
    }
    if (r == LZMA_MEMLIMIT_ERROR) return error(too_much_memory_text(name(), lzma_memusage(&stream_)));
    if (r != LZMA_OK) return error(lzma_error_text(r));
    return produced;
  }

  lzma_stream stream_ = LZMA_STREAM_INIT;
  lzma_options_lzma options_{};
};

}  // namespace

bool decoded_here(std::int32_t method) noexcept {
  return method == zip_method_lzma || method == zip_method_zstd || method == zip_method_xz;
}

std::string zip_method_name(std::int32_t method) {
  switch (method) {
    case 0: return "stored";
    case 1: return "shrink";
    case 2:
    case 3:
    case 4:
    case 5: return fmt::format("reduce (factor {})", method - 1);
    case 6: return "implode";
    case 8: return "deflate";
    case 9: return "deflate64";
    case 10: return "PKWARE DCL implode";
    case 12: return "bzip2";
    case 14: return "LZMA";
    case 16: return "IBM z/OS CMPSC";
    case 18: return "IBM TERSE";
    case 19: return "IBM LZ77";
    case 20:
    case 93: return "zstd";
    case 94: return "MP3";
    case 95: return "XZ";
    case 96: return "JPEG";
    case 97: return "WavPack";
    case 98: return "PPMd";
    default: return fmt::format("method {}", method);
  }
}

result<std::unique_ptr<entry_decoder>> entry_decoder::open(std::int32_t method, zip_file* raw, std::string name,
                                                           std::uint64_t size, std::uint32_t crc) {
  if (method == zip_method_zstd) {
    auto d = std::make_unique<zstd_decoder>(raw, std::move(name), size, crc);
    if (auto started = d->start(); !started) return std::move(started.error());
    return std::unique_ptr<entry_decoder>(std::move(d));
  }
  if (method == zip_method_xz || method == zip_method_lzma) {
    auto d = std::make_unique<lzma_decoder>(raw, std::move(name), size, crc);
    auto started = method == zip_method_xz ? d->start_xz() : d->start_lzma(size);
    if (!started) return std::move(started.error());
    return std::unique_ptr<entry_decoder>(std::move(d));
  }
  return error(fmt::format("{} entries are read by the zip library", zip_method_name(method)));
}

}  // namespace qvx::client
