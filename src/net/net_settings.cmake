# Build-time network settings.
# STILLWEND_TEST_HOOKS: test-only network settings read from the environment (host mapping to loopback,
# a trusted test CA, the test catalog key). ON for development and test builds; release builds set it OFF.
option(STILLWEND_TEST_HOOKS "Compile the test-only network settings (OFF in release builds)" ON)
set(STILLWEND_RELEASE_HOST "releases.stillwend.app" CACHE STRING "Host name of the release host")
set(STILLWEND_MIRROR_HOST "huggingface.co" CACHE STRING "Host name of the public model mirror")
# Both are written into the program's sources and the front end's texts: plain DNS host names only.
foreach(host_setting STILLWEND_RELEASE_HOST STILLWEND_MIRROR_HOST)
  if(NOT "${${host_setting}}" MATCHES "^[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?([.][A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?)*$")
    message(FATAL_ERROR "${host_setting} must be a plain host name, not \"${${host_setting}}\"")
  endif()
endforeach()
# The switch is defined for the few files that hold test-only code (here test_hooks.cpp; the shell's
# and the chat's own), so every other object is the same in a test build and the user's build and
# ccache shares it between them. Everything else asks test_hooks at run time. The host names are read
# by the catalog (src/catalog/CMakeLists.txt).
if(STILLWEND_TEST_HOOKS)
  set_property(SOURCE test_hooks.cpp APPEND PROPERTY COMPILE_DEFINITIONS STILLWEND_TEST_HOOKS=1)
endif()
