// libzip's functions as the agent calls them, and those of libzstd and liblzma
// for the entries libzip leaves raw, each forwarding to the library opened on first
// use (common/lazy_library.hpp): only unpacking a package and the bug report need
// zip archives, and libzip brings libcrypto, bzip2 and zlib along to every start.
// Linked into the executable in place of the libraries; a function the agent
// starts to use needs its line here (the link fails without).

#include "common/lazy_library.hpp"

#include <lzma.h>
#include <zip.h>
#include <zstd.h>

namespace {
// constinit makes each lazy_library constant-initialized, so it is already in place before any
// dynamic initializer that might call a forwarded function runs. Each name is a versioned soname,
// so the library that is found must have this major version, not whatever an unversioned
// development link points to.
constinit qvx::lazy_library libzip{"libzip.so.4"};
// This one is first needed when a zstd entry's decoder is started, because its ZSTD_createDCtx
// call is the first of these forwarded functions that zip_methods.cpp reaches for such an entry.
constinit qvx::lazy_library libzstd{"libzstd.so.1"};
// This covers both the XZ stream decoder and the raw LZMA1 decoder. lzma_crc32 also lives here,
// and checked_decoder computes the CRC-32 of every decoded entry with it, so decoding a zstd entry
// opens this library too.
constinit qvx::lazy_library liblzma{"liblzma.so.5"};
}  // namespace

// clang-format off
QVX_LAZY_FUNCTION(libzip, zip_t*, zip_fdopen, (int fd, int flags, int* errorp), (fd, flags, errorp))
QVX_LAZY_FUNCTION(libzip, zip_t*, zip_open_from_source, (zip_source_t* src, int flags, zip_error_t* error), (src, flags, error))
QVX_LAZY_FUNCTION(libzip, int, zip_close, (zip_t* archive), (archive))
QVX_LAZY_FUNCTION(libzip, void, zip_discard, (zip_t* archive), (archive))
QVX_LAZY_FUNCTION(libzip, zip_error_t*, zip_get_error, (zip_t* archive), (archive))
QVX_LAZY_FUNCTION(libzip, int, zip_error_code_zip, (const zip_error_t* error), (error))
QVX_LAZY_FUNCTION(libzip, const char*, zip_strerror, (zip_t* archive), (archive))
QVX_LAZY_FUNCTION(libzip, void, zip_error_init, (zip_error_t* error), (error))
QVX_LAZY_FUNCTION(libzip, void, zip_error_init_with_code, (zip_error_t* error, int ze), (error, ze))
QVX_LAZY_FUNCTION(libzip, void, zip_error_fini, (zip_error_t* error), (error))
QVX_LAZY_FUNCTION(libzip, const char*, zip_error_strerror, (zip_error_t* error), (error))
QVX_LAZY_FUNCTION(libzip, zip_int64_t, zip_get_num_entries, (zip_t* archive, zip_flags_t flags), (archive, flags))
QVX_LAZY_FUNCTION(libzip, const char*, zip_get_name, (zip_t* archive, zip_uint64_t index, zip_flags_t flags), (archive, index, flags))
QVX_LAZY_FUNCTION(libzip, void, zip_stat_init, (zip_stat_t* st), (st))
QVX_LAZY_FUNCTION(libzip, int, zip_stat_index, (zip_t* archive, zip_uint64_t index, zip_flags_t flags, zip_stat_t* st), (archive, index, flags, st))
QVX_LAZY_FUNCTION(libzip, zip_file_t*, zip_fopen_index, (zip_t* archive, zip_uint64_t index, zip_flags_t flags), (archive, index, flags))
QVX_LAZY_FUNCTION(libzip, zip_int64_t, zip_fread, (zip_file_t* file, void* buf, zip_uint64_t n), (file, buf, n))
QVX_LAZY_FUNCTION(libzip, int, zip_fclose, (zip_file_t* file), (file))
QVX_LAZY_FUNCTION(libzip, const char*, zip_file_strerror, (zip_file_t* file), (file))
QVX_LAZY_FUNCTION(libzip, zip_int64_t, zip_file_add, (zip_t* archive, const char* name, zip_source_t* source, zip_flags_t flags), (archive, name, source, flags))
QVX_LAZY_FUNCTION(libzip, int, zip_file_set_dostime, (zip_t* archive, zip_uint64_t index, zip_uint16_t time, zip_uint16_t date, zip_flags_t flags), (archive, index, time, date, flags))
QVX_LAZY_FUNCTION(libzip, int, zip_set_file_compression, (zip_t* archive, zip_uint64_t index, zip_int32_t method, zip_uint32_t level), (archive, index, method, level))
QVX_LAZY_FUNCTION(libzip, zip_source_t*, zip_source_buffer, (zip_t* archive, const void* data, zip_uint64_t len, int freep), (archive, data, len, freep))
QVX_LAZY_FUNCTION(libzip, zip_source_t*, zip_source_buffer_create, (const void* data, zip_uint64_t len, int freep, zip_error_t* error), (data, len, freep, error))
QVX_LAZY_FUNCTION(libzip, int, zip_source_open, (zip_source_t* source), (source))
QVX_LAZY_FUNCTION(libzip, zip_int64_t, zip_source_read, (zip_source_t* source, void* data, zip_uint64_t len), (source, data, len))
QVX_LAZY_FUNCTION(libzip, int, zip_source_close, (zip_source_t* source), (source))
QVX_LAZY_FUNCTION(libzip, zip_error_t*, zip_source_error, (zip_source_t* source), (source))
QVX_LAZY_FUNCTION(libzip, void, zip_source_keep, (zip_source_t* source), (source))
QVX_LAZY_FUNCTION(libzip, void, zip_source_free, (zip_source_t* source), (source))
QVX_LAZY_FUNCTION(libzstd, ZSTD_DCtx*, ZSTD_createDCtx, (void), ())
QVX_LAZY_FUNCTION(libzstd, size_t, ZSTD_freeDCtx, (ZSTD_DCtx* dctx), (dctx))
QVX_LAZY_FUNCTION(libzstd, size_t, ZSTD_decompressStream, (ZSTD_DCtx* zds, ZSTD_outBuffer* output, ZSTD_inBuffer* input), (zds, output, input))
QVX_LAZY_FUNCTION(libzstd, unsigned, ZSTD_isError, (size_t code), (code))
QVX_LAZY_FUNCTION(libzstd, const char*, ZSTD_getErrorName, (size_t code), (code))
QVX_LAZY_FUNCTION(liblzma, lzma_ret, lzma_stream_decoder, (lzma_stream* strm, uint64_t memlimit, uint32_t flags), (strm, memlimit, flags))
QVX_LAZY_FUNCTION(liblzma, lzma_ret, lzma_raw_decoder, (lzma_stream* strm, const lzma_filter* filters), (strm, filters))
QVX_LAZY_FUNCTION(liblzma, lzma_ret, lzma_code, (lzma_stream* strm, lzma_action action), (strm, action))
QVX_LAZY_FUNCTION(liblzma, void, lzma_end, (lzma_stream* strm), (strm))
QVX_LAZY_FUNCTION(liblzma, uint64_t, lzma_memusage, (const lzma_stream* strm), (strm))
QVX_LAZY_FUNCTION(liblzma, uint64_t, lzma_raw_decoder_memusage, (const lzma_filter* filters), (filters))
QVX_LAZY_FUNCTION(liblzma, uint32_t, lzma_crc32, (const uint8_t* buf, size_t size, uint32_t crc), (buf, size, crc))
// clang-format on
