# The README's list of the layers ("    extract     -> names, paths, ..."), held to the layer table
# (cmake/Layers.cmake): the same folders in the same order, each with the same items. On a
# difference it prints the list as the table gives it, to paste into the README.
# Usage: cmake -DREADME=<README.md> -P LayerReadme.cmake
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/Layers.cmake)

set(expected "")
foreach(line ${QBA_LAYERS})
  string(REGEX MATCH "^[^:]+" folder "${line}")
  qba_layer_uses(${folder} uses)
  string(REPLACE ";" ", " items "${uses}")
  if(items STREQUAL "")
    set(items "(no other layer)")
  endif()
  string(LENGTH "${folder}" length)
  math(EXPR pad "12 - ${length}")
  string(REPEAT " " ${pad} spaces)
  string(APPEND expected "    ${folder}${spaces}-> ${items}\n")
endforeach()

file(STRINGS ${README} lines REGEX "^    [a-z]+ +-> ")
set(actual "")
foreach(line ${lines})
  string(APPEND actual "${line}\n")
endforeach()
if(NOT actual STREQUAL expected)
  message(FATAL_ERROR "The README's list of the layers differs from cmake/Layers.cmake; as the table has it:\n${expected}")
endif()
