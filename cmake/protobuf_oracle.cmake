# libprotobuf built from tests/data/qvx.proto: the independent reference that the
# codec's tests and benchmarks compare against. One target, whoever asks first.
include_guard(GLOBAL)

function(qvx_protobuf_oracle)
  if(TARGET qvx_proto_oracle)
    return()
  endif()
  find_package(Protobuf REQUIRED)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/oracle)
  file(MAKE_DIRECTORY ${dir})
  add_custom_command(
    OUTPUT ${dir}/qvx.pb.cc ${dir}/qvx.pb.h
    COMMAND protobuf::protoc --cpp_out=${dir}
            -I${PROJECT_SOURCE_DIR}/tests/data ${PROJECT_SOURCE_DIR}/tests/data/qvx.proto
    DEPENDS ${PROJECT_SOURCE_DIR}/tests/data/qvx.proto
    VERBATIM)
  add_library(qvx_proto_oracle STATIC ${dir}/qvx.pb.cc)
  target_include_directories(qvx_proto_oracle SYSTEM PUBLIC ${dir})
  target_link_libraries(qvx_proto_oracle PUBLIC protobuf::libprotobuf)
endfunction()
