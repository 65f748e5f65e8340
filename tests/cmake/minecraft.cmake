# Stand-ins for the Minecraft plugin's tests, built once per build: a server jar
# that echoes on its configured port, a jar that fails at start, and a runtime
# archive whose bin/java runs the machine's own Java.
find_program(QVX_JAVAC javac)
find_program(QVX_JAR jar)
if(TARGET qvx_integration_tests)
  if(NOT QVX_JAVAC OR NOT QVX_JAR)
    message(FATAL_ERROR "javac and jar are needed by the tests (scripts/install-deps.sh installs them)")
  endif()
  set(src ${CMAKE_CURRENT_SOURCE_DIR}/data/minecraft)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/minecraft-standins)
  add_custom_command(
    OUTPUT ${out}/server.jar ${out}/failing.jar ${out}/jdk-stand-in.tar.gz
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${out}/classes ${out}/runtime/jdk-stand-in/bin
    COMMAND ${QVX_JAVAC} --release 17 -d ${out}/classes ${src}/StandInServer.java ${src}/FailingServer.java
    COMMAND ${QVX_JAR} cfe ${out}/server.jar StandInServer -C ${out}/classes StandInServer.class
    COMMAND ${QVX_JAR} cfe ${out}/failing.jar FailingServer -C ${out}/classes FailingServer.class
    COMMAND ${CMAKE_COMMAND} -E copy ${src}/java ${out}/runtime/jdk-stand-in/bin/java
    COMMAND ${CMAKE_COMMAND} -E copy ${src}/StandInServer.java ${out}/runtime/jdk-stand-in/release
    COMMAND tar czf ${out}/jdk-stand-in.tar.gz -C ${out}/runtime jdk-stand-in
    DEPENDS ${src}/StandInServer.java ${src}/FailingServer.java ${src}/java
    COMMENT "Building the Minecraft stand-ins"
    VERBATIM)
  add_custom_target(qvx_minecraft_standins
    DEPENDS ${out}/server.jar ${out}/failing.jar ${out}/jdk-stand-in.tar.gz)
  add_dependencies(qvx_integration_tests qvx_minecraft_standins)
  target_compile_definitions(qvx_integration_tests PRIVATE QVX_MINECRAFT_STANDINS="${out}")
endif()
