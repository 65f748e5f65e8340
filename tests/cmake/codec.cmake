# libprotobuf as an independent oracle for the hand-made codec, linked into the
# common unit tests only.
include(${PROJECT_SOURCE_DIR}/cmake/protobuf_oracle.cmake)
qvx_protobuf_oracle()

if(TARGET qvx_common_tests)
  target_link_libraries(qvx_common_tests PRIVATE qvx_proto_oracle)
  # The decoder's fuzz corpus, replayed by the common unit tests.
  target_compile_definitions(qvx_common_tests PRIVATE
    QVX_FUZZ_CORPUS_DIR="${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/decode")
endif()

if(TARGET qvx_client_tests)
  # The progress-template parser's fuzz corpus, replayed by the client unit tests.
  target_compile_definitions(qvx_client_tests PRIVATE
    QVX_TEMPLATE_CORPUS_DIR="${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/template")
endif()
