# std::expected from libstdc++ 12 with clang 16 (the fuzz build).
#
# libstdc++ 12 offers <expected> only when __cpp_concepts is at least
# 202002, the level that brings conditionally trivial special members, which
# std::expected's destructor needs. Clang 16 has those but still reports
# 201907. When the library hides <expected> and the compiler is shown to
# have the feature, the macro is raised to the level the compiler meets.
#
# The other ways out are worse here: Debian's libFuzzer runtime is built
# against libstdc++, so clang's libc++ would put two C++ runtimes into each
# fuzz target and fuzz a standard library other than the one pelorn ships
# with; g++ has no coverage instrumentation that libFuzzer can use.
include(CheckCXXSourceCompiles)

check_cxx_source_compiles([[
#include <version>
#ifndef __cpp_lib_expected
#error no std::expected
#endif
int main() {}
]] PELORN_HAVE_EXPECTED)

if(NOT PELORN_HAVE_EXPECTED AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  check_cxx_source_compiles([[
#include <string>
#include <type_traits>
template <class T> struct holder {
  ~holder() requires std::is_trivially_destructible_v<T> = default;
  ~holder() {}
};
static_assert(std::is_trivially_destructible_v<holder<int>>);
static_assert(!std::is_trivially_destructible_v<holder<std::string>>);
int main() {}
]] PELORN_CONDITIONALLY_TRIVIAL)
  if(PELORN_CONDITIONALLY_TRIVIAL)
    add_compile_options(-Wno-builtin-macro-redefined -U__cpp_concepts -D__cpp_concepts=202002L)
  endif()
endif()
