#include "common/idle_memory.hpp"

#include <link.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qvx {
namespace {

// A debugger's breakpoints and uprobes are private copies of code pages; letting
// the pages go would put the original bytes back under them.
bool traced() noexcept {
  std::FILE* f = std::fopen("/proc/self/status", "re");
  if (!f) return true;
  char line[256];
  bool yes = true;
  while (std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, "TracerPid:", 10) == 0) {
      yes = std::strtol(line + 10, nullptr, 10) != 0;
      break;
    }
  }
  std::fclose(f);
  return yes;
}

int release_object(dl_phdr_info* info, std::size_t, void* total) noexcept {
  // The vDSO is the kernel's, not a file mapping.
  if (info->dlpi_name && std::strstr(info->dlpi_name, "linux-vdso")) return 0;
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    // Only segments mapped read-only from the start (code, constants, symbol
    // tables): their pages are never written, so dropping them loses nothing.
    // Writable segments, the relocated read-only part included, hold private data.
    if (ph.p_type != PT_LOAD || (ph.p_flags & PF_W)) continue;
    const std::uintptr_t begin = (info->dlpi_addr + ph.p_vaddr) & ~(page - 1);
    const std::uintptr_t end = (info->dlpi_addr + ph.p_vaddr + ph.p_memsz + page - 1) & ~(page - 1);
    if (::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED) == 0)
      *static_cast<std::size_t*>(total) += end - begin;
  }
  return 0;
}

}  // namespace

std::size_t release_read_only_pages() noexcept {
  if (traced()) return 0;
  std::size_t total = 0;
  // The walk sees only objects the loader has finished mapping, and the agent never
  // unloads one, so no range here can be reused by another mapping meanwhile.
  ::dl_iterate_phdr(release_object, &total);
  return total;
}

void release_idle_memory() noexcept {
  ::malloc_trim(0);
  release_read_only_pages();
}

}  // namespace qvx
