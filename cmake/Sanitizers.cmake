# Sanitizer builds. TAVREL_SANITIZE picks one set for everything built here:
#   ""         none
#   "address"  AddressSanitizer with UndefinedBehaviorSanitizer (and LeakSanitizer);
#              undefined behaviour stops the process like a memory error does
#   "thread"   ThreadSanitizer
# The libraries we link against (wxWidgets, GTK, SQLite, OpenSSL) stay
# uninstrumented; suppressions for what they leak or race on are in sanitizers/.
set(TAVREL_SANITIZE "" CACHE STRING "Sanitizers to build with: empty, address (with undefined) or thread")
set_property(CACHE TAVREL_SANITIZE PROPERTY STRINGS "" address thread)

if(TAVREL_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(TAVREL_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT TAVREL_SANITIZE STREQUAL "")
  message(FATAL_ERROR "TAVREL_SANITIZE must be empty, \"address\" or \"thread\", not \"${TAVREL_SANITIZE}\"")
endif()

# Fuzz targets (fuzz/) need clang's libFuzzer. Everything is then compiled
# with its coverage hooks, so the fuzzer sees the paths taken in our code.
option(TAVREL_FUZZ "Build the libFuzzer targets in fuzz/ (needs clang)" OFF)
if(TAVREL_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "TAVREL_FUZZ needs clang (configure with -DCMAKE_CXX_COMPILER=clang++)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
