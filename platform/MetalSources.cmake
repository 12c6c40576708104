# ondrel_metal_sources(TARGET SOURCE...): embeds each shader source in TARGET
# as the text `ondrel_msl_<stem>` (with `ondrel_msl_<stem>_length`) and, on
# this host, also compiles the same text as C++ against the host prelude with
# generated argument adapters, so that the host device can run its kernels.
set(ONDREL_MSL_PRELUDE_DIR ${CMAKE_CURRENT_LIST_DIR}/include/platform/metal/msl CACHE INTERNAL "")
set(ONDREL_MSL_GENERATOR ${CMAKE_CURRENT_LIST_DIR}/tools/msl_host.py CACHE INTERNAL "")
# The host's copies of the kernels compile at ONDREL_MSL_HOST_OPT in an
# optimised tree (a debug tree keeps its own level).
set(ONDREL_MSL_HOST_OPT "-O1" CACHE STRING "Optimisation flag of the host's copies of the Metal kernels in an optimised tree")

function(ondrel_metal_sources target)
  foreach(src IN LISTS ARGN)
    get_filename_component(abs ${src} ABSOLUTE)
    get_filename_component(stem ${src} NAME_WE)
    set(pre ${CMAKE_CURRENT_BINARY_DIR}/msl/${stem}.ii)
    set(out ${CMAKE_CURRENT_BINARY_DIR}/msl/${stem}.cpp)
    add_custom_command(
      OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/msl
      COMMAND ${CMAKE_CXX_COMPILER} -E -P -x c++ -DONDREL_MSL_SCAN -I${ONDREL_MSL_PRELUDE_DIR} ${abs} -o ${pre}
      COMMAND ${ONDREL_PYTHON} ${ONDREL_MSL_GENERATOR} ${abs} ${pre} ${out} ondrel_msl_${stem}
      DEPENDS ${abs} ${ONDREL_MSL_GENERATOR}
      VERBATIM)
    target_sources(${target} PRIVATE ${out})
    set_source_files_properties(${out} TARGET_DIRECTORY ${target} PROPERTIES
      COMPILE_OPTIONS "$<$<CXX_COMPILER_ID:GNU>:-Wno-attributes>;$<$<CXX_COMPILER_ID:Clang,AppleClang>:-Wno-unknown-attributes>;-Wno-unused-function;-fsigned-char;-fwrapv;$<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:${ONDREL_MSL_HOST_OPT}>")
  endforeach()
  target_include_directories(${target} PRIVATE ${ONDREL_MSL_PRELUDE_DIR})
endfunction()
