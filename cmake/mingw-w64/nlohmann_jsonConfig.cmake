# nlohmann/json for the cross build: the build machine's headers, nothing else.
include(${CMAKE_CURRENT_LIST_DIR}/header-view.cmake)
if(NOT TARGET nlohmann_json::nlohmann_json)
  pelorn_header_view(view nlohmann)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES ${view})
endif()
