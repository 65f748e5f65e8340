if(QVX_SANITIZE)
  list(JOIN QVX_SANITIZE "," _qvx_san)
  add_compile_options(-fsanitize=${_qvx_san} -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=${_qvx_san})
  if("thread" IN_LIST QVX_SANITIZE)
    # Asio's atomic fences are fine under TSan but GCC warns on each of them.
    add_compile_options(-Wno-tsan)
  endif()
endif()
