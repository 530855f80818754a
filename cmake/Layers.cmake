# The layers: what the sources of each folder may include, besides their own folder. An item is a
# folder ("archive": any header in it) or one header ("interfaces/Threads.h"). This table is the
# one statement of the arrows: the build links each library of the core by it (qba_layer_links in
# the top-level CMakeLists.txt), cmake/LayerCheck.cmake refuses every include it does not allow,
# and a test compares the README's list with it. Read by the build and by LayerCheck.cmake.
#
# Each folder with sources must have its line; includes are spelled from the top of the tree.
set(QBA_LAYERS
  "names:"
  "interfaces: names"
  "archive: names interfaces/FileSystem.h interfaces/Digest.h interfaces/Threads.h"
  "paths: names interfaces/FileSystem.h"
  "extract: names paths archive interfaces/FileSystem.h interfaces/Threads.h"
  "pack: names paths archive interfaces/FileSystem.h interfaces/Digest.h interfaces/Threads.h"
  "batch: names paths extract archive interfaces/FileSystem.h interfaces/WindowOps.h"
  "pickers:"
  "platform: names paths interfaces"
  "mount: names paths archive pack interfaces/FileSystem.h"
  "res:"
  "cli: names paths extract pack mount archive interfaces platform res"
  "include:"
  "lib: include names paths extract pack mount archive interfaces platform res cli"
  "ui: names paths batch extract pickers archive interfaces platform res"
  "bench: names paths extract pack archive interfaces platform"
  "tests: names paths batch extract pack mount pickers archive interfaces platform res ui cli include")

# The library that each folder of the core builds (a folder without one: nothing to link).
# A header of interfaces/ is an interface library of its own, so that a layer sees only the
# interfaces it names.
function(qba_layer_target item out)
  string(REGEX REPLACE "\\.h$" "" name "${item}")
  string(REPLACE "/" "_" name "${name}")
  string(TOLOWER "${name}" name)
  set(${out} qba_${name} PARENT_SCOPE)
endfunction()

# The items that `folder` may include, as a list; FATAL_ERROR when the table has no line for it.
function(qba_layer_uses folder out)
  foreach(line ${QBA_LAYERS})
    string(REGEX MATCH "^([^:]+):(.*)$" matched "${line}")
    if(CMAKE_MATCH_1 STREQUAL folder)
      string(STRIP "${CMAKE_MATCH_2}" uses)
      if(uses STREQUAL "")
        set(${out} "" PARENT_SCOPE)
      else()
        string(REGEX REPLACE "[ \t]+" ";" uses "${uses}")
        set(${out} "${uses}" PARENT_SCOPE)
      endif()
      return()
    endif()
  endforeach()
  message(FATAL_ERROR "the folder ${folder}/ has no line in the layer table (cmake/Layers.cmake)")
endfunction()
