# Warnings for our own targets only; third-party headers come in as SYSTEM.
function(qvx_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-missing-field-initializers)
  if(QVX_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
