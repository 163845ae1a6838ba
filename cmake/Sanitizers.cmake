if(LARKSPUR_SANITIZE)
  # No vptr check: WebKit's libraries are built without RTTI, and the check
  # misreads the libstdc++ shared_ptr code they share with our objects when
  # JavaScriptCore releases its VM, ending the launcher for nothing.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize=vptr
                      -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined -fno-sanitize=vptr)
endif()
