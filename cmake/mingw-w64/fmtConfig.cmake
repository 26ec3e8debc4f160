# fmt for the cross build, header-only: the build machine's headers, nothing else.
include(${CMAKE_CURRENT_LIST_DIR}/header-view.cmake)
if(NOT TARGET fmt::fmt-header-only)
  pelorn_header_view(view fmt)
  add_library(fmt::fmt-header-only INTERFACE IMPORTED)
  set_target_properties(fmt::fmt-header-only PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES ${view}
    INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY=1)
endif()
