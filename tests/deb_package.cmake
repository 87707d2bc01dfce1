# Builds the Debian package from the build tree with CPack and checks its control fields
# (dependencies computed from the binary, ffmpeg recommended) and its file list.
#
#   cmake -DBUILD_DIR=… -DWORK_DIR=… -DAPP_ID=… -P deb_package.cmake

cmake_minimum_required(VERSION 3.25)

file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")

find_program(CPACK cpack HINTS "${CMAKE_COMMAND}/..")
find_program(DPKG_DEB dpkg-deb)
find_program(DPKG_SHLIBDEPS dpkg-shlibdeps)
if(NOT CPACK OR NOT DPKG_DEB OR NOT DPKG_SHLIBDEPS)
  message(FATAL_ERROR "cpack, dpkg-deb and dpkg-shlibdeps (dpkg-dev) are needed: scripts/deps.sh test installs them")
endif()

execute_process(
  COMMAND "${CPACK}" -G DEB --config "${BUILD_DIR}/CPackConfig.cmake" -B "${WORK_DIR}"
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cpack -G DEB failed (${rc}):\n${out}")
endif()
file(GLOB debs "${WORK_DIR}/*.deb")
list(LENGTH debs n)
if(NOT n EQUAL 1)
  message(FATAL_ERROR "expected one .deb in ${WORK_DIR}, found ${n}:\n${out}")
endif()

set(failures 0)
macro(fail msg)
  math(EXPR failures "${failures} + 1")
  message(SEND_ERROR "${msg}")
endmacro()

macro(field name var)
  execute_process(COMMAND "${DPKG_DEB}" --field "${debs}" ${name}
                  OUTPUT_VARIABLE ${var} OUTPUT_STRIP_TRAILING_WHITESPACE)
endmacro()
field(Package package)
field(Depends depends)
field(Recommends recommends)
message(STATUS "Package: ${package}\nDepends: ${depends}\nRecommends: ${recommends}")

if(NOT package STREQUAL "vostrel")
  fail("package name is '${package}'")
endif()
# Computed from the binary: the package of every shared library the packaged program
# links (its NEEDED entries, as this machine's dpkg knows them) is a versioned dependency.
execute_process(COMMAND "${DPKG_DEB}" --extract "${debs}" "${WORK_DIR}/root")
execute_process(COMMAND objdump -p "${WORK_DIR}/root/usr/bin/vostrel"
                RESULT_VARIABLE rc OUTPUT_VARIABLE dynamic ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "objdump -p of the packaged binary failed: ${err}")
endif()
string(REGEX MATCHALL "NEEDED +[^\n]+" needed "${dynamic}")
list(LENGTH needed n_needed)
if(n_needed LESS 3)
  fail("the packaged binary names only ${n_needed} shared libraries: ${needed}")
endif()
foreach(entry IN LISTS needed)
  string(REGEX REPLACE "NEEDED +" "" soname "${entry}")
  string(STRIP "${soname}" soname)
  execute_process(COMMAND dpkg -S "*/${soname}" OUTPUT_VARIABLE owners ERROR_QUIET)
  # Lines "pkg:arch[, pkg:arch…]: /path/to/<soname>".
  string(REPLACE "\n" ";" owners "${owners}")
  set(owner_pkgs "")
  foreach(line IN LISTS owners)
    string(FIND "${line}" ": " colon)
    if(colon EQUAL -1)
      continue()
    endif()
    string(SUBSTRING "${line}" 0 ${colon} pkgs)
    math(EXPR path_at "${colon} + 2")
    string(SUBSTRING "${line}" ${path_at} -1 path)
    get_filename_component(file_name "${path}" NAME)
    if(NOT file_name STREQUAL soname)
      continue()
    endif()
    string(REPLACE ", " ";" pkgs "${pkgs}")
    foreach(pkg IN LISTS pkgs)
      string(REGEX REPLACE ":.*" "" pkg "${pkg}")
      list(APPEND owner_pkgs "${pkg}")
    endforeach()
  endforeach()
  if(NOT owner_pkgs)
    fail("no installed package holds ${soname}, which the packaged binary links")
  endif()
  set(found FALSE)
  foreach(pkg IN LISTS owner_pkgs)
    string(REPLACE "+" "\\+" pkg_re "${pkg}")
    if(depends MATCHES "(^|, )${pkg_re} \\(>= [^)]+\\)")
      set(found TRUE)
    endif()
  endforeach()
  if(NOT found)
    fail("${soname} (from ${owner_pkgs}) is not a versioned dependency")
  endif()
endforeach()
if(NOT recommends MATCHES "(^|, )ffmpeg(,|$| )")
  fail("Recommends lacks ffmpeg: '${recommends}'")
endif()
if(depends MATCHES "ffmpeg")
  fail("ffmpeg is optional and must not be a dependency")
endif()

execute_process(COMMAND "${DPKG_DEB}" --contents "${debs}" OUTPUT_VARIABLE listing)
foreach(path IN ITEMS
    "./usr/bin/vostrel"
    "./usr/share/vostrel/splash.png"
    "./usr/share/applications/${APP_ID}.desktop"
    "./usr/share/metainfo/${APP_ID}.metainfo.xml"
    "./usr/share/man/man1/vostrel.1.gz"
    "./usr/share/icons/hicolor/64x64/apps/${APP_ID}.png"
    "./usr/share/icons/hicolor/256x256/apps/${APP_ID}.png")
  string(FIND "${listing}" " ${path}\n" pos)
  if(pos EQUAL -1)
    fail("the package lacks ${path}")
  endif()
endforeach()

if(failures GREATER 0)
  message(FATAL_ERROR "${failures} problem(s) with ${debs}")
endif()
message(STATUS "package OK: ${debs}")
