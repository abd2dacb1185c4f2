# The whole compiler policy: standard, warnings as errors, sanitizers.
set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)

if(NOT CMAKE_BUILD_TYPE AND NOT CMAKE_CONFIGURATION_TYPES)
  set(CMAKE_BUILD_TYPE Release CACHE STRING "Build type" FORCE)
endif()

# Our own code builds with these; third-party code does not get them. Warnings are errors in our presets
# and CI (TINTWELL_WERROR=ON there); a plain configure, as a packager runs it, keeps them warnings, so a
# newer compiler's new warning never breaks a build from source.
option(TINTWELL_WERROR "Treat warnings in our own code as errors" OFF)
add_library(tintwell_warnings INTERFACE)
target_compile_options(tintwell_warnings INTERFACE -Wall -Wextra $<$<BOOL:${TINTWELL_WERROR}>:-Werror>)
# GCC 12 at -O2 and above reports overlapping copies inside libstdc++'s own std::string code wherever a
# string is built from a literal and another string (GCC bugs 105329 and 105651, fixed in GCC 13): a
# warning about library code, never about ours, so it is off for that compiler.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(tintwell_warnings INTERFACE -Wno-restrict)
endif()

set(TINTWELL_SANITIZE "" CACHE STRING "Sanitizers to build with: address,undefined | thread | empty")
if(TINTWELL_SANITIZE)
  add_compile_options(-fsanitize=${TINTWELL_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${TINTWELL_SANITIZE})
endif()
