# What the installed agent is built with and how it is packaged. The agent starts
# for every command a user types and runs for days, so the release build aims at
# few relocations, few loaded libraries and a small resident set as much as at
# speed.

# The agent's version is the one it reports (`qvx -V`): one place, read from there.
file(STRINGS ${PROJECT_SOURCE_DIR}/client/build_info.cpp QVX_VERSION_LINE
     REGEX "^const char\\* const version = \"[^\"]+\";")
string(REGEX REPLACE ".*\"([^\"]+)\".*" "\\1" QVX_VERSION "${QVX_VERSION_LINE}")
if(NOT QVX_VERSION)
  message(FATAL_ERROR "No version found in client/build_info.cpp")
endif()

# The package's architecture name, as the upgrade asks for it.
string(TOLOWER "${CMAKE_SYSTEM_PROCESSOR}" qvx_cpu)
if(qvx_cpu MATCHES "^(x86_64|amd64)$")
  set(QVX_ARCH x86_64)
elseif(qvx_cpu MATCHES "^i[3-6]86$")
  set(QVX_ARCH i686)
elseif(qvx_cpu MATCHES "^(aarch64|arm64)$")
  set(QVX_ARCH aarch64)
elseif(qvx_cpu MATCHES "^arm")
  set(QVX_ARCH arm)
else()
  set(QVX_ARCH ${qvx_cpu})
endif()

if(QVX_STATIC_CXX)
  target_link_options(qvx PRIVATE -static-libstdc++ -static-libgcc)
  # A shared C++ library would load the shared C++ runtime beside the static one.
  if(TARGET PkgConfig::RE2)
    find_library(QVX_RE2_STATIC NAMES libre2.a REQUIRED)
    set_property(TARGET PkgConfig::RE2 PROPERTY INTERFACE_LINK_LIBRARIES ${QVX_RE2_STATIC} Threads::Threads)
  endif()
endif()

include(GNUInstallDirs)
install(TARGETS qvx RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT system)
# The upgrade unpacks the archive in place and expects the bare executable at its
# root.
install(TARGETS qvx RUNTIME DESTINATION . COMPONENT bare EXCLUDE_FROM_ALL)

set(CPACK_PACKAGE_NAME quorvex)
set(CPACK_PACKAGE_VERSION ${QVX_VERSION})
set(CPACK_PACKAGE_VENDOR "Quorvex")
set(CPACK_PACKAGE_CONTACT "Quorvex support <support@${QVX_DEFAULT_DOMAIN}>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Quorvex CLI client for secure tunnel and service publishing")
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR "TGZ;DEB")
set(CPACK_QVX_PACKAGE_STEM "${QVX_VERSION}-stable-linux-${QVX_ARCH}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Opened when first needed (a transfer, an international domain name, a
# connection, a digest, an archive), so dpkg-shlibdeps cannot see them; libcurl in
# the OpenSSL flavour the build uses. LZMA entries need liblzma's decoder for a
# stream whose size is known (5.4).
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libcurl4 (>= 7.56.1), libidn2-0 (>= 2.0.0), libnettle8 (>= 3.6), libssl3 (>= 3.0.0), libzip4 (>= 1.6.0), \
libzstd1 (>= 1.5.2), liblzma5 (>= 5.4.0)")
set(CPACK_DEBIAN_FILE_NAME "quorvex-${CPACK_QVX_PACKAGE_STEM}.deb")
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/cpack_per_generator.cmake)
include(CPack)
