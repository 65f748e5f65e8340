#pragma once
// Zip compression methods that the system's libzip does not decompress (Debian 12's
// reads only stored, deflate and bzip2): zstd, LZMA and XZ entries are read raw
// through libzip and decompressed here with libzstd and liblzma, their size and
// checksum checked at the end as libzip checks its own.

#include "common/error.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

struct zip_file;

namespace qvx::client {

inline constexpr std::uint16_t zip_method_lzma = 14;
inline constexpr std::uint16_t zip_method_zstd = 93;
inline constexpr std::uint16_t zip_method_xz = 95;

// True for the methods entry_decoder reads.
bool decoded_here(std::int32_t method) noexcept;

// The name of a compression method for messages: "deflate64", "PPMd", ..., or
// "method <n>" for a number without a name.
std::string zip_method_name(std::int32_t method);

// One entry's data, decompressed from its raw bytes (a libzip file opened with
// ZIP_FL_COMPRESSED, which stays the caller's). `name` is the entry's name for
// messages; `size` and `crc` are what the archive declares.
class entry_decoder {
 public:
  // Fails on a method that decoded_here refuses, and on an LZMA entry whose
  // dictionary would make its decoder reserve more than 128 MiB.
  static result<std::unique_ptr<entry_decoder>> open(std::int32_t method, zip_file* raw, std::string name,
                                                     std::uint64_t size, std::uint32_t crc);
  virtual ~entry_decoder() = default;

  // Up to `n` bytes of data; 0 once the data has ended and matched the declared
  // size and checksum. Errors: the raw read's (libzip's text), the decompressor's
  // ("zstd error: ...", "LZMA error: ..."; an XZ entry that needs more than 128
  // MiB to decompress names the limit), data that ends before its stream does,
  // and a size or checksum that differs from the declared one (naming the entry).
  virtual result<std::size_t> read(char* out, std::size_t n) = 0;
};

}  // namespace qvx::client
