# The stand-in for the 1C web-server extension module, built once per build with
# Apache's apxs: it serves a publication's descriptor file.
find_program(QVX_APXS NAMES apxs apxs2)
if(TARGET qvx_integration_tests)
  if(NOT QVX_APXS)
    message(FATAL_ERROR "apxs is needed by the tests (scripts/install-deps.sh installs apache2-dev)")
  endif()
  set(src ${CMAKE_CURRENT_SOURCE_DIR}/data/onec/mod_stand_in_1cws.c)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/onec-standin)
  file(MAKE_DIRECTORY ${out})
  add_custom_command(
    OUTPUT ${out}/wsap24.so
    COMMAND ${CMAKE_COMMAND} -E copy ${src} ${out}/mod_stand_in_1cws.c
    COMMAND ${QVX_APXS} -c -o mod_stand_in_1cws.so mod_stand_in_1cws.c
    COMMAND ${CMAKE_COMMAND} -E copy ${out}/.libs/mod_stand_in_1cws.so ${out}/wsap24.so
    WORKING_DIRECTORY ${out}
    DEPENDS ${src}
    COMMENT "Building the 1C module stand-in"
    VERBATIM)
  add_custom_target(qvx_onec_standin DEPENDS ${out}/wsap24.so)
  add_dependencies(qvx_integration_tests qvx_onec_standin)
  target_compile_definitions(qvx_integration_tests PRIVATE QVX_ONEC_MODULE="${out}/wsap24.so")
endif()
