# Warnings for our own targets only; third-party headers come in as SYSTEM.
function(qvx_warnings target)
  # GCC 12 misreads the frame allocator of Asio's coroutines (and replaced global
  # allocation functions) as a new/delete mismatch; the warning is noise here.
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-missing-field-initializers
                         -Wno-mismatched-new-delete)
  # The sanitizers' instrumentation makes GCC report moved-from coroutine results
  # as "maybe uninitialized"; the plain -Werror build keeps that warning honest.
  if(QVX_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-maybe-uninitialized)
  endif()
  if(QVX_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
