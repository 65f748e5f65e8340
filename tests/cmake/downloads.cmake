# The unzip tests build their archives with libzip; the zip-name fuzz corpus is
# replayed by the client unit tests.
if(TARGET qvx_integration_tests)
  target_link_libraries(qvx_integration_tests PRIVATE PkgConfig::LIBZIP)
endif()
if(TARGET qvx_client_tests)
  target_compile_definitions(qvx_client_tests PRIVATE
    QVX_ZIP_NAME_CORPUS_DIR="${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/zip_names")
endif()
