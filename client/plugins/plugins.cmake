# Build settings of the application plugins, the regular-expression library and
# the templates they write.

# The two downloads from outside the network: a Java runtime (a gzip tar archive
# with one top folder) and the default Minecraft server jar. Each is checked against
# its SHA-256 before use.
set(JDK_ARCHIVE_URL
    "https://download.java.net/java/GA/jdk23/3c5b90190c68498b986a97f276efd28a/37/GPL/openjdk-23_linux-x64_bin.tar.gz"
    CACHE STRING "Java runtime archive for Minecraft servers (HTTPS)")
set(JDK_ARCHIVE_SHA256 "08fea92724127c6fa0f2e5ea0b07ff4951ccb1e2f22db3c21eebbd7347152a67"
    CACHE STRING "SHA-256 of the Java runtime archive")
set(MINECRAFT_SERVER_JAR_URL
    "https://piston-data.mojang.com/v1/objects/59353fb40c36d304f2035d51e7d6e6baa98dc05c/server.jar"
    CACHE STRING "Default Minecraft server jar (HTTPS)")
set(MINECRAFT_SERVER_JAR_SHA256 "e3bc55693e93cda0188f2e60aea28113fc647c5e85a15fa3d1b347349231b4bb"
    CACHE STRING "SHA-256 of the default Minecraft server jar")
foreach(setting JDK_ARCHIVE_URL MINECRAFT_SERVER_JAR_URL)
  if(NOT ${setting} MATCHES "^https://")
    message(FATAL_ERROR "${setting} must be an https:// address")
  endif()
endforeach()
foreach(setting JDK_ARCHIVE_SHA256 MINECRAFT_SERVER_JAR_SHA256)
  if(NOT ${setting} MATCHES "^[0-9a-fA-F]+$")
    message(FATAL_ERROR "${setting} must be a SHA-256 in hex")
  else()
    string(LENGTH "${${setting}}" digest_length)
    if(NOT digest_length EQUAL 64)
      message(FATAL_ERROR "${setting} must be a SHA-256 in hex")
    endif()
  endif()
endforeach()
# Only the one source that uses them is rebuilt when they change.
set_property(SOURCE ${CMAKE_CURRENT_LIST_DIR}/minecraft.cpp APPEND PROPERTY COMPILE_DEFINITIONS
  QVX_JDK_ARCHIVE_URL="${JDK_ARCHIVE_URL}"
  QVX_JDK_ARCHIVE_SHA256="${JDK_ARCHIVE_SHA256}"
  QVX_MINECRAFT_SERVER_JAR_URL="${MINECRAFT_SERVER_JAR_URL}"
  QVX_MINECRAFT_SERVER_JAR_SHA256="${MINECRAFT_SERVER_JAR_SHA256}")

pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET GLOBAL re2)
target_link_libraries(qvx_client PRIVATE PkgConfig::RE2)

qvx_embed_file(qvx_client ${PROJECT_SOURCE_DIR}/resources/templates/server.properties
               qvx_embedded_server_properties)
qvx_embed_file(qvx_client ${PROJECT_SOURCE_DIR}/resources/templates/default.vrd qvx_embedded_default_vrd)
