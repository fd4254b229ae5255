# What makes a build of this tree quicker without changing what it builds: a compiler cache shared
# by every build folder and root (scripts set CCACHE_DIR beside the OBS roots), the fastest linker
# Debian has here, and precompiled headers for the heavy Qt and standard headers. libobs stays out
# of them: its SIMD emulation defines the names of the compiler's own intrinsics, which breaks a
# file that includes those after it (GCC 16).

# TAVLO_CCACHE is looked up beside the options (CMakeLists.txt).
if(TAVLO_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  # Build folders at other paths (a fresh clone, a root) share hits: paths are made relative to
  # the source tree, the compile directory is left out of the hash, and a precompiled header is
  # recognised by its contents rather than its time stamps.
  set(launcher
      ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${PROJECT_SOURCE_DIR} CCACHE_NOHASHDIR=1
      "CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime"
      ${TAVLO_CCACHE})
  set(CMAKE_C_COMPILER_LAUNCHER ${launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${launcher})
endif()

foreach(linker mold lld)
  find_program(TAVLO_LINKER_${linker} ld.${linker})
  if(TAVLO_LINKER_${linker})
    add_link_options(-fuse-ld=${linker})
    break()
  endif()
endforeach()

# GCC reads a precompiled header only when it was built with the same options: a target builds its
# own, or reuses one of a target compiled alike. Headers after the target are added to the list.
function(tavlo_precompile_headers target)
  if(NOT TAVLO_PRECOMPILED_HEADERS)
    return()
  endif()
  target_precompile_headers(
    ${target}
    PRIVATE
    <QObject>
    <QString>
    <QJsonObject>
    <QJsonArray>
    <QJsonDocument>
    <QTimer>
    <QPointer>
    <QWidget>
    <functional>
    <memory>
    <string>
    <vector>
    ${ARGN})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND TAVLO_CCACHE)
    # ccache caches compilations that use a precompiled header only with this flag.
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-fpch-preprocess>)
  endif()
endfunction()

function(tavlo_reuse_precompiled_headers target from)
  if(TAVLO_PRECOMPILED_HEADERS)
    target_precompile_headers(${target} REUSE_FROM ${from})
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND TAVLO_CCACHE)
      target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-fpch-preprocess>)
    endif()
  endif()
endfunction()
