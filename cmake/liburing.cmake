# Finds liburing and defines the imported target corvane::liburing.
#
# The static archive is preferred: the module then needs nothing of liburing
# at run time, which is what lets one wheel work on any distribution. Where a
# distribution ships only the shared library (Fedora's liburing-devel leaves
# the archive out), the module links that instead and needs the distribution's
# liburing package at run time.
#
# A build without liburing stops here with the packages to install rather
# than building a module that could never use io_uring: the thread engine is
# chosen at run time already, where the kernel refuses io_uring, so a silent
# thread-only build would only hide a missing package.
#
# LIBURING_ROOT (a CMake variable or environment variable) points at a
# liburing installed elsewhere, e.g. built from source with --prefix.

set(_corvane_liburing_hints ${LIBURING_ROOT} $ENV{LIBURING_ROOT})

find_path(LIBURING_INCLUDE_DIR liburing.h
  HINTS ${_corvane_liburing_hints} PATH_SUFFIXES include)
find_library(LIBURING_STATIC_LIBRARY NAMES liburing.a
  HINTS ${_corvane_liburing_hints} PATH_SUFFIXES lib lib64)
find_library(LIBURING_SHARED_LIBRARY NAMES uring
  HINTS ${_corvane_liburing_hints} PATH_SUFFIXES lib lib64)

# Lines that start with spaces are kept as written by message(); the rest
# is rewrapped.
set(_corvane_liburing_help [=[
  corvane needs liburing 2.2 or newer (headers and library) to build.
  Install it with the distribution's package manager:
      Debian, Ubuntu:  apt-get install liburing-dev
      Fedora:          dnf install liburing-devel
  or, where the distribution's liburing is missing or older than 2.2
  (Debian 11, Ubuntu 22.04 and older), build it from source:
      git clone --depth 1 --branch liburing-2.9 https://github.com/axboe/liburing
      cd liburing && ./configure --prefix=/usr/local && make -C src install
  A prefix other than /usr or /usr/local goes in LIBURING_ROOT.
  A prebuilt wheel, where one fits the machine, needs none of this.]=])

if(NOT LIBURING_INCLUDE_DIR)
  message(FATAL_ERROR "liburing not found: no liburing.h.\n${_corvane_liburing_help}")
endif()
if(NOT LIBURING_STATIC_LIBRARY AND NOT LIBURING_SHARED_LIBRARY)
  message(FATAL_ERROR
    "liburing not found: liburing.h is in ${LIBURING_INCLUDE_DIR}, but neither "
    "liburing.a nor liburing.so is anywhere.\n${_corvane_liburing_help}")
endif()

# io_uring_prep_cancel64, IORING_ASYNC_CANCEL_ANY and the 64-bit user-data
# helpers arrived in liburing 2.2; older headers would fail much later with
# compiler errors that name neither liburing nor the version needed.
include(CheckCXXSourceCompiles)
set(CMAKE_REQUIRED_INCLUDES ${LIBURING_INCLUDE_DIR})
set(CMAKE_REQUIRED_QUIET ON)
check_cxx_source_compiles([=[
#include <liburing.h>
int main() {
    io_uring_sqe sqe{};
    io_uring_prep_cancel64(&sqe, 0, IORING_ASYNC_CANCEL_ANY);
    io_uring_sqe_set_data64(&sqe, 1);
    return 0;
}
]=] CORVANE_LIBURING_RECENT)
unset(CMAKE_REQUIRED_INCLUDES)
unset(CMAKE_REQUIRED_QUIET)
if(NOT CORVANE_LIBURING_RECENT)
  unset(CORVANE_LIBURING_RECENT CACHE)  # look again once a newer one is installed
  message(FATAL_ERROR
    "liburing too old: the headers below predate liburing 2.2.\n"
    "  ${LIBURING_INCLUDE_DIR}/liburing.h\n${_corvane_liburing_help}")
endif()

add_library(corvane::liburing INTERFACE IMPORTED)
target_include_directories(corvane::liburing INTERFACE ${LIBURING_INCLUDE_DIR})
if(LIBURING_STATIC_LIBRARY)
  target_link_libraries(corvane::liburing INTERFACE ${LIBURING_STATIC_LIBRARY})
  message(STATUS "liburing: ${LIBURING_STATIC_LIBRARY} (static)")
else()
  target_link_libraries(corvane::liburing INTERFACE ${LIBURING_SHARED_LIBRARY})
  message(WARNING
    "liburing: no static archive (liburing.a), so the module links the shared "
    "library and will need liburing at run time:\n"
    "  ${LIBURING_SHARED_LIBRARY}")
endif()
