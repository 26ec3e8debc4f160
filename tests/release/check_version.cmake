# The version lives in the project() line alone. Every file that has to
# spell it (the man pages, the changelog's top entry) must agree with it,
# and the READMEs write release file names with <version>.
#   cmake -DVERSION=<project version> -DSOURCE=<source dir> -P check_version.cmake
set(problems "")

foreach(page packaging/man/pelorn.1 packaging/man/de/pelorn.1)
  if(EXISTS ${SOURCE}/${page})
    file(STRINGS ${SOURCE}/${page} th REGEX "^\\.TH ")
    if(NOT th MATCHES "\"pelorn ${VERSION}\"")
      string(APPEND problems "${page}: .TH names another version: ${th}\n")
    endif()
  endif()
endforeach()

foreach(changelog packaging/changelog debian/changelog)
  if(EXISTS ${SOURCE}/${changelog})
    file(STRINGS ${SOURCE}/${changelog} top LIMIT_COUNT 1)
    # "pelorn (0.1.0) ..." or "pelorn (0.1.0-1~deb12u1) ...": the upstream part.
    if(NOT top MATCHES "^pelorn \\(([0-9.]+)[-)]")
      string(APPEND problems "${changelog}: unexpected first line: ${top}\n")
    elseif(NOT CMAKE_MATCH_1 STREQUAL VERSION)
      string(APPEND problems "${changelog}: top entry is ${CMAKE_MATCH_1}, the project is ${VERSION}\n")
    endif()
  endif()
endforeach()

foreach(readme README.md bench/README.md)
  file(STRINGS ${SOURCE}/${readme} lines REGEX "pelorn[-_][0-9]+\\.[0-9]+\\.[0-9]+")
  foreach(line IN LISTS lines)
    string(APPEND problems "${readme}: a file name with a literal version (write <version>): ${line}\n")
  endforeach()
endforeach()

if(problems)
  message(FATAL_ERROR "version ${VERSION} is not the one spelled here:\n${problems}")
endif()
message(STATUS "every file agrees on version ${VERSION}")
