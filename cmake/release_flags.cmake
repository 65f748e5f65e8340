# Code generation and linking of the release; included before the targets are
# made, since these settings are taken from the directory where a target is made.
option(QVX_RELEASE_LINK "Link for the release: unused sections and libraries dropped" OFF)
set(QVX_LTO_JOBS 3 CACHE STRING "Parallel jobs of the link-time optimiser")
if(CMAKE_INTERPROCEDURAL_OPTIMIZATION)
  # CMake's default lets GCC use every processor for the link; the machines that
  # build this are shared.
  # GCC 12 reports each coroutine's frame type, built anew in every unit that
  # instantiates it, as a One Definition Rule violation at link time.
  set(CMAKE_CXX_LINK_OPTIONS_IPO -flto=${QVX_LTO_JOBS} -fno-fat-lto-objects -Wno-odr)
endif()
if(QVX_RELEASE_LINK)
  add_compile_options(-ffunction-sections -fdata-sections)
  # Packed relative relocations (glibc 2.36): a PIE with less to read and patch at start.
  add_link_options(-Wl,--gc-sections -Wl,--as-needed -Wl,-O1 -Wl,-z,pack-relative-relocs)
endif()
