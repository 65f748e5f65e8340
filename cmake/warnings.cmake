# Warnings for our own targets only; third-party headers come in as SYSTEM.
function(qvx_warnings target)
  # GCC 12 misreads the frame allocator of Asio's coroutines (and replaced global
  # allocation functions) as a new/delete mismatch; the warning is noise here.
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-missing-field-initializers
                         -Wno-mismatched-new-delete)
  if(QVX_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
