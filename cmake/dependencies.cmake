# Every dependency is a Debian package; scripts/setup installs them when missing.
set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)
find_package(Boost 1.74 REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(LCMS2 REQUIRED IMPORTED_TARGET lcms2)
add_library(lcms2::lcms2 ALIAS PkgConfig::LCMS2)
# Image files: OpenImageIO reads and writes them; OpenEXR's thread pool runs on the job's threads.
# (by pkg-config: Debian's CMake package of it names OpenCV headers it does not depend on)
pkg_check_modules(OPENIMAGEIO REQUIRED IMPORTED_TARGET OpenImageIO>=2.4)
add_library(OpenImageIO::OpenImageIO ALIAS PkgConfig::OPENIMAGEIO)
find_package(OpenEXR 3 REQUIRED)
# TIFF and PNG files are read and written directly with libtiff and libpng (zlib deflates TIFF strips).
find_package(TIFF REQUIRED)
find_package(PNG REQUIRED)
find_package(ZLIB REQUIRED)
# HEIF files are read and written directly with libheif (HEVC through x265 and libde265, AV1 through
# libaom and dav1d), in a library of their own that tintwell loads on first use.
pkg_check_modules(LIBHEIF REQUIRED IMPORTED_TARGET libheif>=1.15)
find_package(CLI11 REQUIRED)
# OpenColorIO: tintwell lut writes CLF files and configs with it and applies LUTs with it. Debian
# installs its CMake package files outside CMake's search path, so it is found by pkg-config.
pkg_check_modules(OPENCOLORIO REQUIRED IMPORTED_TARGET OpenColorIO>=2.1)
add_library(OpenColorIO::OpenColorIO ALIAS PkgConfig::OPENCOLORIO)
if(TINTWELL_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(TINTWELL_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
# The Python module: pybind11 for Debian's /usr/bin/python3 (python3-pybind11; NumPy from python3-numpy
# at run time).
option(TINTWELL_BUILD_PYTHON "Build the Python module (import tintwell)" ON)
if(TINTWELL_BUILD_PYTHON)
  set(Python_EXECUTABLE /usr/bin/python3 CACHE FILEPATH "The Python the module is built for")
  set(PYBIND11_FINDPYTHON ON)
  find_package(Python 3 REQUIRED COMPONENTS Interpreter Development.Module)
  find_package(pybind11 2.6 CONFIG REQUIRED)
endif()
