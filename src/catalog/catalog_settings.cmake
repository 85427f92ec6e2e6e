# Build-time catalog settings.
# STILLWEND_CATALOG_PUBLIC_KEY: the pinned minisign public key (standard base64 of the two-line public-key
#   file). Empty: no remote catalog verifies, the built-in catalog stays in force.
# The published digests of the built-in and voice files: published_digests.cmake.
set(STILLWEND_CATALOG_PUBLIC_KEY "" CACHE STRING "Pinned minisign public key of catalogs and updates")
target_compile_definitions(stillwend_catalog PRIVATE STILLWEND_CATALOG_PUBLIC_KEY="${STILLWEND_CATALOG_PUBLIC_KEY}")
include(${CMAKE_CURRENT_LIST_DIR}/published_digests.cmake)
stillwend_published_digests(stillwend_catalog)
