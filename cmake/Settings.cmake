# Build-time settings of the edition. config/edition.json holds the defaults; each of the
# five deployment settings can be overridden with a cache variable of the same meaning:
#   cmake -DQUILLET_PLATFORM_ORIGIN=https://play.example.org -DQUILLET_PLATFORM_DOMAIN=example.org ...
# Everything derived from them (panel address, access-list patterns, sign-in calls, the page
# script's platform domain) is generated from these values; no host is written anywhere else.
set(QUILLET_EDITION_JSON "${CMAKE_SOURCE_DIR}/config/edition.json")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${QUILLET_EDITION_JSON}")
file(READ "${QUILLET_EDITION_JSON}" _edition)

function(_edition_get out key)
  string(JSON _v GET "${_edition}" "${key}")
  set(${out} "${_v}" PARENT_SCOPE)
endfunction()

foreach(key product_name product_word panel version shell_version title_en title_fa
            window_title_default authors description frontend_dist)
  string(TOUPPER "${key}" _up)
  _edition_get(EDITION_${_up} ${key})
endforeach()

_edition_get(_origin platform_origin)
_edition_get(_domain platform_domain)
_edition_get(_sibling sibling_origin)
_edition_get(_service secret_service)
_edition_get(_bundle bundle_identifier)
set(QUILLET_PLATFORM_ORIGIN "${_origin}" CACHE STRING "The platform's https origin, without a trailing slash")
set(QUILLET_PLATFORM_DOMAIN "${_domain}" CACHE STRING "The domain under which the platform's hosts lie")
set(QUILLET_SIBLING_ORIGIN "${_sibling}" CACHE STRING "The https origin of the sibling product")
set(QUILLET_SECRET_SERVICE "${_service}" CACHE STRING "Secret-store service name shared by all shells")
set(QUILLET_BUNDLE_IDENTIFIER "${_bundle}" CACHE STRING "The edition's bundle identifier")

function(_origin_host out origin what)
  if(NOT origin MATCHES "^https://([A-Za-z0-9.-]+)$")
    message(FATAL_ERROR "${what} must be an https origin without path or trailing slash: '${origin}'")
  endif()
  set(${out} "${CMAKE_MATCH_1}" PARENT_SCOPE)
endfunction()
_origin_host(QUILLET_PLATFORM_HOST "${QUILLET_PLATFORM_ORIGIN}" QUILLET_PLATFORM_ORIGIN)
_origin_host(QUILLET_SIBLING_HOST "${QUILLET_SIBLING_ORIGIN}" QUILLET_SIBLING_ORIGIN)
if(NOT QUILLET_PLATFORM_DOMAIN MATCHES "^[A-Za-z0-9-]+(\\.[A-Za-z0-9-]+)*$")
  message(FATAL_ERROR "QUILLET_PLATFORM_DOMAIN is not a domain: '${QUILLET_PLATFORM_DOMAIN}'")
endif()
foreach(_h QUILLET_PLATFORM_HOST QUILLET_SIBLING_HOST)
  if(NOT ${_h} MATCHES "\\.${QUILLET_PLATFORM_DOMAIN}$")
    message(FATAL_ERROR "${_h} (${${_h}}) must lie under QUILLET_PLATFORM_DOMAIN (${QUILLET_PLATFORM_DOMAIN})")
  endif()
endforeach()

set(QUILLET_PANEL_PATH "/app/${EDITION_PANEL}?standalone=1&sv=${EDITION_SHELL_VERSION}")
set(QUILLET_PANEL_ADDRESS "${QUILLET_PLATFORM_ORIGIN}${QUILLET_PANEL_PATH}")
set(QUILLET_REMOTE_PATTERNS
  "${QUILLET_PLATFORM_ORIGIN}" "${QUILLET_SIBLING_ORIGIN}" "https://*.${QUILLET_PLATFORM_DOMAIN}")

set(QUILLET_GENERATED_DIR "${CMAKE_BINARY_DIR}/generated")
# The icon files of the build, in a folder named after the product word and the panel.
set(QUILLET_ICON_DIR "${QUILLET_GENERATED_DIR}/${EDITION_PRODUCT_WORD}-${EDITION_PANEL}-icons")
string(TOLOWER "${EDITION_PRODUCT_NAME}" EDITION_BUILD_NAME)
string(REPLACE "-" "_" EDITION_BUILD_NAME "${EDITION_BUILD_NAME}")
# Each layer's generated headers have an include folder of their own, so that the sign-in
# library's include path holds none of the edition's.
set(QUILLET_EDITION_GENERATED_DIR "${QUILLET_GENERATED_DIR}/edition")
set(QUILLET_SIGNIN_GENERATED_INCLUDE "${QUILLET_GENERATED_DIR}/shared-signin/include")
configure_file(cmake/edition_settings.hpp.in
  "${QUILLET_EDITION_GENERATED_DIR}/include/edition/edition_settings.hpp" @ONLY)
configure_file(cmake/signin_settings.hpp.in
  "${QUILLET_SIGNIN_GENERATED_INCLUDE}/shared_signin/settings.hpp" @ONLY)
configure_file(cmake/settings.py.in "${QUILLET_GENERATED_DIR}/settings.py" @ONLY)

message(STATUS "Platform origin: ${QUILLET_PLATFORM_ORIGIN} (domain ${QUILLET_PLATFORM_DOMAIN})")
