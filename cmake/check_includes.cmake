# Include rules, run as the ctest test "include_rules" (cmake -DROOT=<source dir> -P this file).
#
# A library is a top-level folder of the source tree (morvane-common, morvane, halv, yelto-state…).
# 1. Code of one library includes another library's headers only through that library's facade: a
#    header whose first line is exactly "// kel:facade". Everything else in a library is internal.
#    Code inside a library (its sources, tests and fuzz targets) includes its own headers freely;
#    the engine's modules under morvane/src/ are one library.
# 2. A library has one facade, except morvane-common, whose top-level headers are each public
#    (runtime support, byte views, JSON: one header each would drag everything into every file).
# 3. Headers hold no namespace-level using-declaration or using-directive (an alias `using X = Y;`
#    is fine; so is a using inside a class or function, which is indented).
# Benchmarks (bench/) measure internals and may include any header.
cmake_minimum_required(VERSION 3.25)

if(NOT ROOT)
  message(FATAL_ERROR "usage: cmake -DROOT=<source dir> -P check_includes.cmake")
endif()

set(exempt_includers bench)
set(many_facades morvane-common)

file(GLOB top RELATIVE ${ROOT} ${ROOT}/*)
set(libraries "")
foreach(entry IN LISTS top)
  if(IS_DIRECTORY ${ROOT}/${entry} AND NOT entry MATCHES "^(\\.|build)")
    list(APPEND libraries ${entry})
  endif()
endforeach()

set(errors "")
set(sources "")
foreach(lib IN LISTS libraries)
  file(GLOB_RECURSE found RELATIVE ${ROOT}
    ${ROOT}/${lib}/*.h ${ROOT}/${lib}/*.hpp ${ROOT}/${lib}/*.cc ${ROOT}/${lib}/*.cpp ${ROOT}/${lib}/*.inc)
  list(APPEND sources ${found})
endforeach()

# Facades: the marker on the first line.
set(facades "")
foreach(file IN LISTS sources)
  if(file MATCHES "\\.(h|hpp)$")
    file(STRINGS ${ROOT}/${file} first LIMIT_COUNT 1)
    if(first STREQUAL "// kel:facade")
      list(APPEND facades ${file})
      string(REGEX REPLACE "/.*" "" lib ${file})
      if(NOT lib IN_LIST many_facades)
        if(DEFINED facade_of_${lib})
          list(APPEND errors "${lib} has two facades: ${facade_of_${lib}} and ${file}")
        endif()
        set(facade_of_${lib} ${file})
      endif()
    endif()
  endif()
endforeach()

foreach(file IN LISTS sources)
  string(REGEX REPLACE "/.*" "" from ${file})
  file(STRINGS ${ROOT}/${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<][^\">]+[\">]")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[\"<]([^\">]+)[\">].*" "\\1" path "${line}")
    string(REGEX REPLACE "/.*" "" to "${path}")
    if(NOT path MATCHES "/" OR NOT to IN_LIST libraries OR to STREQUAL from OR from IN_LIST exempt_includers)
      continue()
    endif()
    if(NOT path IN_LIST facades)
      if(DEFINED facade_of_${to})
        list(APPEND errors "${file} includes ${path}, internal to ${to}: include ${facade_of_${to}}")
      else()
        list(APPEND errors "${file} includes ${path}, which is not a facade of ${to}")
      endif()
    endif()
  endforeach()

  if(file MATCHES "\\.(h|hpp)$")
    file(STRINGS ${ROOT}/${file} usings REGEX "^(using[ \t]|[ \t]*using[ \t]+namespace[ \t])")
    foreach(line IN LISTS usings)
      if(line STREQUAL "")
        continue()
      endif()
      if(NOT line MATCHES "^using[ \t]+[A-Za-z_][A-Za-z_0-9]*[ \t]*=")
        string(REPLACE ";" "" line "${line}")
        string(STRIP "${line}" line)
        list(APPEND errors "${file}: namespace-level using in a header: ${line}")
      endif()
    endforeach()
  endif()
endforeach()

if(errors)
  list(LENGTH errors n)
  list(JOIN errors "\n  " text)
  message(FATAL_ERROR "${n} include rule violation(s):\n  ${text}\n(see /README.md, \"Library facades\")")
endif()
list(LENGTH sources n)
message(STATUS "include rules hold over ${n} files")
