# The release facts (the suites with their Debian versions, the version, the
# cache root, the mirror) are written in scripts/lib.sh alone; the scripts,
# the Makefile, CI, the tests and the packaging take them from there.
#   cmake -DSOURCE=<source dir> -P check_facts.cmake
set(problems "")
file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${SOURCE}
  ${SOURCE}/scripts/* ${SOURCE}/.ci/* ${SOURCE}/cmake/* ${SOURCE}/tests/* ${SOURCE}/bench/*
  ${SOURCE}/packaging/* ${SOURCE}/debian/*)
list(APPEND files Makefile CMakePresets.json)
list(FILTER files EXCLUDE REGEX "(^scripts/lib\\.sh|^tests/release/check_facts\\.cmake|__pycache__/.*|\\.pyc)$")

set(bound "([^0-9A-Za-z]|$)")
set(facts
  "/var/cache/pelorn" "deb\\.debian\\.org" "project\\(pelorn VERSION" "CMAKE_PROJECT_VERSION"
  "(bookworm|trixie).*[^0-9A-Za-z.]1[23]${bound}" "(^|[^0-9A-Za-z.])1[23][^0-9A-Za-z.].*(bookworm|trixie)")
foreach(f IN LISTS files)
  file(STRINGS ${SOURCE}/${f} lines ENCODING UTF-8)
  foreach(fact IN LISTS facts)
    foreach(line IN LISTS lines)
      if(line MATCHES "${fact}")
        string(APPEND problems "${f}: ${line}\n")
      endif()
    endforeach()
  endforeach()
endforeach()

if(problems)
  message(FATAL_ERROR "a release fact spelled outside scripts/lib.sh:\n${problems}")
endif()
list(LENGTH files count)
message(STATUS "${count} files take the release facts from scripts/lib.sh")
