# CPython's stable ABI: one abi3 module for Python 3.12 and later.
#
# CORVANE_STABLE_ABI asks nanobind for a stable-ABI build (CORVANE_NB_ABI goes
# into nanobind_add_module) and FindPython for the SABIModule component it
# links against. nanobind ignores the request below Python 3.12, so a 3.11
# build stays version-specific either way.
#
# The wheel's tag is scikit-build-core's business (wheel.py-api in
# pyproject.toml); the two must agree. A wheel tagged abi3 around a module
# built for one Python version would install on every later Python and fail to
# import there, so that combination stops the build.

set(CORVANE_NB_ABI "")
set(CORVANE_SABI_COMPONENT "")
if(CORVANE_STABLE_ABI)
  set(CORVANE_NB_ABI STABLE_ABI)
  set(CORVANE_SABI_COMPONENT Development.SABIModule)
endif()

if(SKBUILD_SABI_COMPONENT AND NOT CORVANE_STABLE_ABI)
  message(FATAL_ERROR
    "The wheel is to be tagged abi3 (wheel.py-api) but CORVANE_STABLE_ABI is OFF: "
    "turn both on together (see pyproject.toml).")
endif()
