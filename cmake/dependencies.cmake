# Finds every library the build links. A library that is missing is named
# with the package that provides it, and the missing libraries are reported
# together.

set(worktree_runtime_missing_libraries "")

# Records a library that was not found: $1 its name, $2 Debian's and
# Ubuntu's package, $3 Fedora's.
function(worktree_runtime_note_missing library debian_package fedora_package)
  list(APPEND worktree_runtime_missing_libraries
       "${library} (Debian/Ubuntu: ${debian_package}, Fedora: ${fedora_package})")
  set(worktree_runtime_missing_libraries "${worktree_runtime_missing_libraries}" PARENT_SCOPE)
endfunction()

# A library with a CMake package: $1 the package, $2 the name to report,
# $3 and $4 the system packages, then the arguments of find_package.
macro(worktree_runtime_find_package package library debian_package fedora_package)
  find_package(${package} ${ARGN} QUIET)
  if(NOT ${package}_FOUND)
    worktree_runtime_note_missing("${library}" ${debian_package} ${fedora_package})
  endif()
endmacro()

# A library found through pkg-config: $1 the prefix of its imported target
# PkgConfig::<prefix>, $2 its pkg-config module, $3 the name to report, $4
# and $5 the system packages.
macro(worktree_runtime_find_module prefix module library debian_package fedora_package)
  pkg_check_modules(${prefix} QUIET IMPORTED_TARGET ${module})
  if(NOT ${prefix}_FOUND)
    worktree_runtime_note_missing("${library}" ${debian_package} ${fedora_package})
  endif()
endmacro()

find_package(PkgConfig QUIET)
if(NOT PkgConfig_FOUND)
  message(FATAL_ERROR "pkg-config is missing (Debian/Ubuntu: pkg-config, Fedora: pkgconf-pkg-config)")
endif()

worktree_runtime_find_package(tomlplusplus "toml++" libtomlplusplus-dev tomlplusplus-devel)
worktree_runtime_find_package(nlohmann_json "nlohmann/json 3.10 or newer" nlohmann-json3-dev json-devel 3.10)
worktree_runtime_find_package(simdjson "simdjson" libsimdjson-dev simdjson-devel)
worktree_runtime_find_module(YAML yaml-0.1 "libyaml" libyaml-dev libyaml-devel)
worktree_runtime_find_module(UTF8PROC libutf8proc "utf8proc" libutf8proc-dev utf8proc-devel)
# Windows computes SHA-1 with its own BCrypt.
if(NOT WIN32)
  worktree_runtime_find_module(MD libmd "libmd" libmd-dev libmd-devel)
endif()
if(WORKTREE_RUNTIME_CORE_TESTS)
  worktree_runtime_find_package(GTest "GoogleTest (only for the core tests)" libgtest-dev gtest-devel)
endif()

if(worktree_runtime_missing_libraries)
  list(JOIN worktree_runtime_missing_libraries "\n  " missing)
  message(FATAL_ERROR "These libraries are missing; install their development packages:\n  ${missing}")
endif()
