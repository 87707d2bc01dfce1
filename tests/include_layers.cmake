# Checks the program's folders against the order they are built in: each folder includes
# only itself and the folders below it, so that no arrow runs back up (the media workers
# know nothing of the device catalogue, the platform layer nothing of the network), and no
# header takes in the Windows system headers, which every file that includes it would
# then get with their macros.
#
#   cmake -DSOURCE_DIR=… -P include_layers.cmake

cmake_minimum_required(VERSION 3.25)

# What each folder may include besides itself, lowest first.
set(allowed_platform "")
set(allowed_trust platform)
set(allowed_net trust platform)
set(allowed_media net trust platform)
set(allowed_devices media net trust platform)
set(allowed_diagnostics net trust platform)
set(allowed_call devices media net trust platform)
set(allowed_app call devices diagnostics media net trust platform)
set(layers platform trust net media devices diagnostics call app)

set(windows_headers winsock2.h winsock.h ws2tcpip.h mstcpip.h windows.h shellapi.h shobjidl.h)

set(failures 0)
set(files_seen 0)
foreach(layer IN LISTS layers)
  file(GLOB_RECURSE sources RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/${layer}/*.h" "${SOURCE_DIR}/${layer}/*.cpp"
       "${SOURCE_DIR}/${layer}/*.mm")
  foreach(source IN LISTS sources)
    math(EXPR files_seen "${files_seen} + 1")
    file(STRINGS "${SOURCE_DIR}/${source}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
    foreach(line IN LISTS includes)
      if(line MATCHES "#[ \t]*include[ \t]*\"([a-z_]+)/")
        set(target "${CMAKE_MATCH_1}")
        if(NOT target STREQUAL layer AND target IN_LIST layers AND NOT target IN_LIST allowed_${layer})
          message(SEND_ERROR "${source}: ${layer}/ must not include ${target}/ (${line})")
          math(EXPR failures "${failures} + 1")
        endif()
      elseif(source MATCHES "\\.h$" AND line MATCHES "#[ \t]*include[ \t]*<([A-Za-z0-9_]+\\.h)>")
        string(TOLOWER "${CMAKE_MATCH_1}" header)
        if(header IN_LIST windows_headers)
          message(SEND_ERROR "${source}: a header must not include <${header}>; keep it in the .cpp")
          math(EXPR failures "${failures} + 1")
        endif()
      endif()
    endforeach()
  endforeach()
endforeach()

# A wrong SOURCE_DIR would pass with nothing to look at.
if(files_seen LESS 50)
  message(FATAL_ERROR "only ${files_seen} source files under ${SOURCE_DIR}: not the program's tree")
endif()
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} include(s) against the layers")
endif()
message(STATUS "${files_seen} files follow the layers")
