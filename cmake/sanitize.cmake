# QUORIN_SANITIZE: a comma-separated list passed to -fsanitize= on the compile
# and link lines of every target (core library, extension module, tests, fuzz
# target). Undefined-behaviour reports end the process like address errors do,
# so that a test run cannot pass over one.
if(QUORIN_SANITIZE)
  set(QUORIN_SANITIZE_FLAGS -fsanitize=${QUORIN_SANITIZE} -fno-omit-frame-pointer)
  if(QUORIN_SANITIZE MATCHES "(^|,)undefined(,|$)")
    list(APPEND QUORIN_SANITIZE_FLAGS -fno-sanitize-recover=undefined)
  endif()
  add_compile_options(${QUORIN_SANITIZE_FLAGS})
  add_link_options(${QUORIN_SANITIZE_FLAGS})
  message(STATUS "quorin: sanitizers ${QUORIN_SANITIZE}")
endif()
