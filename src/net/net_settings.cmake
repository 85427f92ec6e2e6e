# Build-time network settings.
# STILLWEND_TEST_HOOKS: test-only network settings read from the environment (host mapping to loopback,
# a trusted test CA, the test catalog key). ON for development and test builds; release builds set it OFF.
option(STILLWEND_TEST_HOOKS "Compile the test-only network settings (OFF in release builds)" ON)
set(STILLWEND_RELEASE_HOST "releases.stillwend.app" CACHE STRING "Host name of the release host")
set(STILLWEND_MIRROR_HOST "huggingface.co" CACHE STRING "Host name of the public model mirror")
# The switch reaches every library above the network layer (and the tests); the host names are read by
# the catalog (src/catalog/CMakeLists.txt).
if(STILLWEND_TEST_HOOKS)
  target_compile_definitions(stillwend_net PUBLIC STILLWEND_TEST_HOOKS=1)
endif()
