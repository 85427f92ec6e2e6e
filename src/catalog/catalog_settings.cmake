# Build-time catalog settings.
# STILLWEND_CATALOG_PUBLIC_KEY: the pinned minisign public key (standard base64 of the two-line public-key
#   file). Empty: no remote catalog verifies, the built-in catalog stays in force.
# STILLWEND_BUILTIN_SHA256: published digests of the built-in files, "id=hex;id=hex". A file without one
#   never passes the integrity check (fail closed).
set(STILLWEND_CATALOG_PUBLIC_KEY "" CACHE STRING "Pinned minisign public key of catalogs and updates")
set(STILLWEND_BUILTIN_SHA256 "" CACHE STRING "Published SHA-256 digests of the built-in catalog files (id=hex;...)")
target_compile_definitions(stillwend_catalog PRIVATE
  STILLWEND_CATALOG_PUBLIC_KEY="${STILLWEND_CATALOG_PUBLIC_KEY}" STILLWEND_BUILTIN_SHA256="${STILLWEND_BUILTIN_SHA256}")
