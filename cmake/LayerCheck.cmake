# Run by the build (target qba_layer_check): the include roots keep a file from naming a layer it
# may not use, but a file's own folder is searched first, so "../ui/ControlSet.h" would slip past
# them. Includes are spelled from the top of the tree; this refuses any that climb with "..".
# Usage: cmake -DROOT=<source folder> -P LayerCheck.cmake
# The source folders only: build folders (and a Wine prefix inside them) are not looked at.
file(GLOB top RELATIVE ${ROOT} LIST_DIRECTORIES true ${ROOT}/*)
set(sources "")
foreach(folder ${top})
  if(IS_DIRECTORY ${ROOT}/${folder} AND NOT folder MATCHES "^(build.*|\\..*)$")
    file(GLOB_RECURSE some RELATIVE ${ROOT} ${ROOT}/${folder}/*.h ${ROOT}/${folder}/*.cpp ${ROOT}/${folder}/*.rc)
    list(APPEND sources ${some})
  endif()
endforeach()
set(found "")
foreach(source ${sources})
  file(STRINGS ${ROOT}/${source} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<][^\">]*\\.\\.[/\\\\]")
  foreach(line ${lines})
    string(APPEND found "\n  ${source}: ${line}")
  endforeach()
endforeach()
if(found)
  message(FATAL_ERROR "includes are spelled from the top of the tree, never with \"..\":${found}")
endif()
