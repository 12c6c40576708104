# Each floor calls only the one below: bootstrap -> module (torch_c/src) ->
# engine (ondrel-core) -> Metal runtime (ondrel-metal-kernels) -> platform.
# Run as `cmake -DROOT=<source dir> -P tools/check_floors.cmake` (ctest
# `floors`): fails naming every source file that includes a header of a floor
# it must not reach.
if(NOT ROOT)
  message(FATAL_ERROR "check_floors: pass -DROOT=<source dir>")
endif()

set(violations "")

# check(<floor dir> <forbidden include regex> <why>)
function(check dir pattern why)
  file(GLOB_RECURSE files ${ROOT}/${dir}/*.cpp ${ROOT}/${dir}/*.hpp ${ROOT}/${dir}/*.h
       ${ROOT}/${dir}/*.inc ${ROOT}/${dir}/*.mm ${ROOT}/${dir}/*.metal)
  foreach(f IN LISTS files)
    file(STRINGS ${f} hits REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"](${pattern})")
    if(hits)
      file(RELATIVE_PATH rel ${ROOT} ${f})
      foreach(h IN LISTS hits)
        string(STRIP "${h}" h)
        list(APPEND violations "${rel}: ${h}  (${why})")
      endforeach()
    endif()
  endforeach()
  set(violations "${violations}" PARENT_SCOPE)
endfunction()

check(torch_c/src "platform/|ondrel_metal/"
      "the module reaches the platform and the Metal runtime through the engine")
check(ondrel-core "Python\\.h|python/|aten/|autograd/|objects/|flash/|vulkan/"
      "the engine does not call the module")
check(ondrel-metal-kernels "ondrel/|Python\\.h"
      "the Metal runtime does not call the engine or the module")
check(platform "ondrel/|ondrel_metal/|Python\\.h"
      "the platform does not call the floors above it")

if(violations)
  list(JOIN violations "\n  " text)
  message(FATAL_ERROR "includes across floors:\n  ${text}")
endif()
message(STATUS "floors: every include stays on its floor or the one below")
