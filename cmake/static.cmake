# The fully static build (PELORN_STATIC): every program of the build is
# linked with -static, against a libcurl built by scripts/static-curl
# (PELORN_CURL_PREFIX) and the static libraries of Debian's -dev packages,
# either installed (multiarch for a cross build) or unpacked into a folder
# by scripts/static-sysroot (PELORN_STATIC_SYSROOT). Names are resolved by
# c-ares inside libcurl, so the static C library's getaddrinfo, which would
# load the host's NSS modules, is never called.
set(PELORN_CURL_PREFIX "" CACHE PATH "Folder of the static libcurl (scripts/static-curl)")
set(PELORN_STATIC_SYSROOT "" CACHE PATH "Folder of the target's unpacked libraries (scripts/static-sysroot)")
if(NOT EXISTS "${PELORN_CURL_PREFIX}/usr/lib/libcurl.a")
  message(FATAL_ERROR "PELORN_STATIC needs PELORN_CURL_PREFIX, the output of scripts/static-curl "
    "(make static does it all)")
endif()

set(PELORN_STATIC_INCLUDES ${PELORN_CURL_PREFIX}/usr/include)
if(PELORN_STATIC_SYSROOT)
  set(ENV{PKG_CONFIG_SYSROOT_DIR} ${PELORN_STATIC_SYSROOT})
  set(ENV{PKG_CONFIG_LIBDIR}
    ${PELORN_STATIC_SYSROOT}/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/pkgconfig:${PELORN_STATIC_SYSROOT}/usr/share/pkgconfig)
  # fmt's CMake files, and the architecture's own headers (opensslconf.h),
  # which the compiler looks for only below its own multiarch folder.
  list(APPEND CMAKE_PREFIX_PATH ${PELORN_STATIC_SYSROOT}/usr)
  list(APPEND PELORN_STATIC_INCLUDES ${PELORN_STATIC_SYSROOT}/usr/include/${CMAKE_LIBRARY_ARCHITECTURE})
endif()

# What libcurl was built with; --static adds the libraries these need in
# turn (libunistring under libidn2).
pkg_check_modules(PELORN_CURL_DEPS REQUIRED libnghttp2 libidn2 libcares zlib libssl libcrypto)
add_library(pelorn_static_curl INTERFACE)
target_include_directories(pelorn_static_curl SYSTEM INTERFACE
  ${PELORN_STATIC_INCLUDES} ${PELORN_CURL_DEPS_STATIC_INCLUDE_DIRS})
target_compile_definitions(pelorn_static_curl INTERFACE CURL_STATICLIB)
target_link_libraries(pelorn_static_curl INTERFACE
  ${PELORN_CURL_PREFIX}/usr/lib/libcurl.a ${PELORN_CURL_DEPS_STATIC_LDFLAGS})
set(PELORN_HTTP_LIBRARIES pelorn_static_curl)
add_link_options(-static)
