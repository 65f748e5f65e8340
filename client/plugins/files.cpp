/*
 * Whole-file helpers built on raw POSIX calls, with every failure reported as errno turned into a
 * system error code. write_all carries on after short writes and retries on EINTR, and the
 * creating, truncating and replacing writers all use it. replace_text_file writes a temporary file
 * beside the target, gives it the target's permission bits, syncs it and renames it over the
 * target, removing the temporary file when any step fails.
 */
#include "client/plugins/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace qvx::client {

namespace {

// Must be called right after the failing call, before anything else can change errno.
boost::system::error_code last_error() { return {errno, boost::system::system_category()}; }

result<void> write_all(int fd, std::string_view text) {
  // A short write moves done forward and the rest is written again; EINTR retries without
  // progress.
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return error(last_error());
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

result<void> write_text_file(const std::filesystem::path& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return error(last_error());
  auto written = write_all(fd, text);
  // A failed close is reported only when the write succeeded; otherwise the write's error is
  // returned.
  if (::close(fd) != 0 && written) return error(last_error());
  return written;
}

result<bool> create_new_text_file(const std::filesystem::path& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  // EEXIST is the expected outcome here, not an error: O_EXCL refuses any existing entry.
  if (fd < 0 && errno == EEXIST) return false;
  if (fd < 0) return error(last_error());
  auto written = write_all(fd, text);
  if (::close(fd) != 0 && written) return error(last_error());
  if (!written) return std::move(written.error());
  return true;
}

result<void> replace_text_file(const std::filesystem::path& path, std::string_view text) {
  struct stat st {};
  // A link stays a link: the user may keep the file elsewhere. It is written in place.
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return write_text_file(path, text);
  mode_t mode = 0666;
  // stat follows links. The existing file's permission bits are kept, and a new file gets 0666.
  if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
  std::filesystem::path temp = path;
  temp += ".qvx-tmp";
  // The temporary file starts at 0600 and only gets the final mode from fchmod once its content is
  // written.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return error(last_error());
  auto written = write_all(fd, text);
  if (written && ::fchmod(fd, mode) != 0) written = error(last_error());
  // fsync before the rename, so the renamed file has its content on disk and not only its new
  // name.
  if (written && ::fsync(fd) != 0) written = error(last_error());
  if (::close(fd) != 0 && written) written = error(last_error());
  // rename replaces the target in one step, so readers see either the old content or the new.
  if (written && ::rename(temp.c_str(), path.c_str()) != 0) written = error(last_error());
  if (!written) ::unlink(temp.c_str());
  return written;
}

result<std::string> read_text_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return error(last_error());
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal is simply tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const auto e = last_error();
      ::close(fd);
      return error(e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return result<std::string>(boost::system::in_place_value, std::move(out));
}

bool path_exists(const std::filesystem::path& path) noexcept {
  struct stat st {};
  // stat follows links, so a dangling link counts as absent here.
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace qvx::client
