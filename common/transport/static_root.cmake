# Embeds static_root.pem into qvx_common as a byte array generated at configure time.
set(_pem ${CMAKE_CURRENT_LIST_DIR}/static_root.pem)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_pem})
file(READ ${_pem} _hex HEX)
file(SIZE ${_pem} _size)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," _bytes "${_hex}")
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/static_root_data.cpp.in
"// Generated from common/transport/static_root.pem; do not edit.
#include <cstddef>
namespace qvx::detail {
extern const char static_root_pem_data[];
extern const std::size_t static_root_pem_size;
const char static_root_pem_data[] = {${_bytes} '\\0'};
const std::size_t static_root_pem_size = ${_size};
}  // namespace qvx::detail
")
configure_file(${CMAKE_CURRENT_BINARY_DIR}/static_root_data.cpp.in
               ${CMAKE_CURRENT_BINARY_DIR}/static_root_data.cpp COPYONLY)
target_sources(qvx_common PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/static_root_data.cpp)
