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

# An idle agent's resident memory is mostly its own code, which the kernel maps in
# 64 KiB runs around each page it runs: the smaller the code, the fewer runs. With
# this option the build optimises for size everywhere but on the data path
# (framing, TLS, the session loop, the channels), which keeps -O2: about 0.5 MiB
# less resident in an idle agent, 0.5 MB less code.
option(QVX_SIZE_OFF_DATA_PATH "Optimise all but the data path for size" OFF)
if(QVX_SIZE_OFF_DATA_PATH)
  # Nothing formats a long double; fmt's path for it calls ceil(), which -Os leaves
  # to the maths library: one more library loaded by every command.
  add_compile_definitions(FMT_USE_LONG_DOUBLE=0)
endif()
# For `target` (made in the calling directory): -Os, except the sources matching the
# globs that follow.
function(qvx_size_off_data_path target)
  if(NOT QVX_SIZE_OFF_DATA_PATH)
    return()
  endif()
  target_compile_options(${target} PRIVATE -Os)
  if(ARGN)
    file(GLOB hot CONFIGURE_DEPENDS ${ARGN})
    set_source_files_properties(${hot} PROPERTIES COMPILE_OPTIONS -O2)
  endif()
endfunction()
