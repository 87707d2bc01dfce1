# Builds the Debian package from the build tree with CPack and checks its control fields
# (dependencies computed from the binary, ffmpeg recommended, a maintainer), its file
# list, its copyright file (machine-readable, the licence of LICENSE) and changelog, and
# lintian's verdict (no errors) when lintian is installed.
#
#   cmake -DBUILD_DIR=… -DWORK_DIR=… -DAPP_ID=… -DLICENSE=…/LICENSE -P deb_package.cmake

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
field(Maintainer maintainer)
field(Version version)
message(STATUS "Package: ${package} ${version}\nMaintainer: ${maintainer}\nDepends: ${depends}\nRecommends: ${recommends}")
if(NOT maintainer MATCHES "^[^<>]*[^ <>] <[^@<> ]+@[^@<> ]+\\.[^@<> ]+>$")
  fail("the maintainer field is not 'Name <address>': '${maintainer}'")
endif()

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
    # dpkg can give a version only where the library's package says one: a symbols file,
    # or a version in its shlibs line. Without either, the bare package name is all
    # dpkg-shlibdeps (or anyone) can write.
    foreach(pkg IN LISTS owner_pkgs)
      execute_process(COMMAND dpkg-query --control-show "${pkg}" symbols
                      RESULT_VARIABLE has_symbols OUTPUT_QUIET ERROR_QUIET)
      execute_process(COMMAND dpkg-query --control-show "${pkg}" shlibs
                      OUTPUT_VARIABLE shlibs ERROR_QUIET)
      string(REPLACE "+" "\\+" pkg_re "${pkg}")
      if(NOT has_symbols EQUAL 0 AND shlibs MATCHES "(^|\n)[^ \n]+ [^ \n]+ ${pkg_re}[ \t]*(\n|$)"
         AND depends MATCHES "(^|, )${pkg_re}(,|$)")
        set(found TRUE)
      endif()
    endforeach()
  endif()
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
    "./usr/share/icons/hicolor/256x256/apps/${APP_ID}.png"
    "./usr/share/doc/vostrel/copyright"
    "./usr/share/doc/vostrel/changelog.Debian.gz")
  string(FIND "${listing}" " ${path}\n" pos)
  if(pos EQUAL -1)
    fail("the package lacks ${path}")
  endif()
endforeach()

# --- copyright and changelog ----------------------------------------------------------
set(doc "${WORK_DIR}/root/usr/share/doc/vostrel")
if(EXISTS "${doc}/copyright")
  file(READ "${doc}/copyright" copyright)
  foreach(needed IN ITEMS
      "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
      "\nFiles: *\nCopyright: 2026 The Vostrel developers\nLicense: Expat\n"
      "\nLicense: Expat\n")
    string(FIND "${copyright}" "${needed}" pos)
    if(pos EQUAL -1)
      fail("the copyright file lacks '${needed}'")
    endif()
  endforeach()
  string(FIND "${copyright}" "Format: " format_pos)
  if(NOT format_pos EQUAL 0)
    fail("the copyright file does not begin with its Format line")
  endif()
  # The licence text is LICENSE's from "Permission" on, each line indented by one blank
  # and each empty line written " .".
  file(READ "${LICENSE}" license)
  string(FIND "${license}" "Permission is hereby granted" start)
  string(SUBSTRING "${license}" ${start} -1 grant)
  string(STRIP "${grant}" grant)
  string(REPLACE "\n\n" "\n.\n" grant "${grant}")
  string(REPLACE "\n" "\n " grant "${grant}")
  string(FIND "${copyright}" " ${grant}\n" pos)
  if(pos EQUAL -1)
    fail("the copyright file's licence text differs from ${LICENSE}")
  endif()
endif()
if(EXISTS "${doc}/changelog.Debian.gz")
  # gzip -n: no file name (flag bit 3) and no time stamp (bytes 4 to 7) in the header.
  file(READ "${doc}/changelog.Debian.gz" head LIMIT 8 HEX)
  string(SUBSTRING "${head}" 6 2 gzip_flags)
  string(SUBSTRING "${head}" 8 8 gzip_mtime)
  math(EXPR has_name "0x${gzip_flags} & 8")
  if(NOT has_name EQUAL 0 OR NOT gzip_mtime STREQUAL "00000000")
    fail("changelog.Debian.gz carries a file name or a time stamp (flags ${gzip_flags}, mtime ${gzip_mtime})")
  endif()
  execute_process(COMMAND gzip -dc "${doc}/changelog.Debian.gz" OUTPUT_FILE "${WORK_DIR}/changelog"
                  RESULT_VARIABLE rc)
  execute_process(COMMAND dpkg-parsechangelog -l "${WORK_DIR}/changelog" -S Version
                  RESULT_VARIABLE rc2 OUTPUT_VARIABLE changelog_version ERROR_VARIABLE err
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0 OR NOT rc2 EQUAL 0)
    fail("changelog.Debian.gz cannot be read as a Debian changelog: ${err}")
  elseif(NOT changelog_version STREQUAL version)
    fail("the changelog's newest entry is ${changelog_version}, the package is ${version}")
  endif()
endif()

# --- lintian ---------------------------------------------------------------------------
find_program(LINTIAN lintian)
if(LINTIAN)
  execute_process(COMMAND "${LINTIAN}" --tag-display-limit 0 "${debs}"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE verdict ERROR_VARIABLE lintian_err)
  message(STATUS "lintian (${rc}):\n${verdict}${lintian_err}")
  string(REGEX MATCHALL "(^|\n)E: [^\n]*" errors "${verdict}")
  if(errors)
    fail("lintian reports errors:${errors}")
  elseif(NOT rc EQUAL 0 AND NOT rc EQUAL 2)
    # 2 is "policy violations found" in lintian's own terms; only errors fail us.
    fail("lintian did not run (${rc}): ${lintian_err}")
  endif()
else()
  message(STATUS "lintian is not installed: the package's lintian check is skipped")
endif()

if(failures GREATER 0)
  message(FATAL_ERROR "${failures} problem(s) with ${debs}")
endif()
message(STATUS "package OK: ${debs}")
