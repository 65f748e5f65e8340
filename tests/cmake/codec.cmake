# libprotobuf as an independent oracle for the hand-made codec: the message set is
# compiled from tests/data/qvx.proto into the common unit tests only.
find_package(Protobuf REQUIRED)

set(QVX_ORACLE_DIR ${CMAKE_CURRENT_BINARY_DIR}/oracle)
file(MAKE_DIRECTORY ${QVX_ORACLE_DIR})
add_custom_command(
  OUTPUT ${QVX_ORACLE_DIR}/qvx.pb.cc ${QVX_ORACLE_DIR}/qvx.pb.h
  COMMAND protobuf::protoc --cpp_out=${QVX_ORACLE_DIR}
          -I${CMAKE_CURRENT_SOURCE_DIR}/data ${CMAKE_CURRENT_SOURCE_DIR}/data/qvx.proto
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/data/qvx.proto
  VERBATIM)
add_library(qvx_proto_oracle STATIC ${QVX_ORACLE_DIR}/qvx.pb.cc)
target_include_directories(qvx_proto_oracle SYSTEM PUBLIC ${QVX_ORACLE_DIR})
target_link_libraries(qvx_proto_oracle PUBLIC protobuf::libprotobuf)

if(TARGET qvx_common_tests)
  target_link_libraries(qvx_common_tests PRIVATE qvx_proto_oracle)
  # The decoder's fuzz corpus, replayed by the common unit tests.
  target_compile_definitions(qvx_common_tests PRIVATE
    QVX_FUZZ_CORPUS_DIR="${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/decode")
endif()
