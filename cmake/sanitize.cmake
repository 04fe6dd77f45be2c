# QUORIN_SANITIZE: a comma-separated list passed to -fsanitize= on the compile
# and link lines of every target (core library, extension module, tests, fuzz
# target). Undefined-behaviour reports end the process like address errors do,
# so that a test run cannot pass over one.
if(QUORIN_SANITIZE)
  set(QUORIN_SANITIZE_FLAGS -fsanitize=${QUORIN_SANITIZE} -fno-omit-frame-pointer)
  if(QUORIN_SANITIZE MATCHES "(^|,)undefined(,|$)")
    list(APPEND QUORIN_SANITIZE_FLAGS -fno-sanitize-recover=undefined)
  endif()
  # The instrumentation makes g++ see "maybe uninitialized" members inside
  # std::variant and std::expected moves, many more than the plain build does:
  # pages of false positives that would hide a real warning.
  add_compile_options(${QUORIN_SANITIZE_FLAGS} -Wno-maybe-uninitialized)
  add_link_options(${QUORIN_SANITIZE_FLAGS})
  message(STATUS "quorin: sanitizers ${QUORIN_SANITIZE}")
endif()
