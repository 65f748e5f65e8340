# libprotobuf as an independent oracle for the hand-made codec: the message set is
# compiled from tests/data/qvx.proto into the common unit tests only.
find_package(Protobuf REQUIRED)

set(QVX_ORACLE_DIR ${CMAKE_CURRENT_BINARY_DIR}/oracle)
file(MAKE_DIRECTORY ${QVX_ORACLE_DIR})
add_library(qvx_proto_oracle STATIC)
protobuf_generate(TARGET qvx_proto_oracle LANGUAGE cpp
                  PROTOS ${CMAKE_CURRENT_SOURCE_DIR}/data/qvx.proto
                  IMPORT_DIRS ${CMAKE_CURRENT_SOURCE_DIR}/data
                  PROTOC_OUT_DIR ${QVX_ORACLE_DIR})
target_include_directories(qvx_proto_oracle SYSTEM PUBLIC ${QVX_ORACLE_DIR} ${QVX_ORACLE_DIR}/data)
target_link_libraries(qvx_proto_oracle PUBLIC protobuf::libprotobuf)

if(TARGET qvx_common_tests)
  target_link_libraries(qvx_common_tests PRIVATE qvx_proto_oracle)
  target_compile_definitions(qvx_common_tests PRIVATE
    QVX_FUZZ_CORPUS_DIR="${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/decode")
endif()
