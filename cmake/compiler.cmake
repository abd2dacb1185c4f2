# The whole compiler policy: standard, warnings as errors, sanitizers.
set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)

if(NOT CMAKE_BUILD_TYPE AND NOT CMAKE_CONFIGURATION_TYPES)
  set(CMAKE_BUILD_TYPE Release CACHE STRING "Build type" FORCE)
endif()

# Our own code builds with these; third-party code does not get them.
add_library(tintwell_warnings INTERFACE)
target_compile_options(tintwell_warnings INTERFACE -Wall -Wextra -Werror)

set(TINTWELL_SANITIZE "" CACHE STRING "Sanitizers to build with: address,undefined | thread | empty")
if(TINTWELL_SANITIZE)
  add_compile_options(-fsanitize=${TINTWELL_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${TINTWELL_SANITIZE})
endif()
