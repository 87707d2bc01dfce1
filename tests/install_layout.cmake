# Installs the build into a scratch prefix and checks what a desktop needs from it:
# the program, its splash image where the program looks for it, the .desktop entry, the
# hicolor icons, the AppStream metainfo and the manual page, their references to each
# other, and the verdicts of desktop-file-validate, appstreamcli and man.
#
#   cmake -DBUILD_DIR=… -DWORK_DIR=… -DPROBE=… -DBINDIR=bin -DDATADIR=share
#         -DMANDIR=share/man -DDATA_SUBDIR=share/vostrel -DAPP_ID=… -P install_layout.cmake

cmake_minimum_required(VERSION 3.25)

set(failures "")
macro(fail msg)
  list(APPEND failures "${msg}")
  message(SEND_ERROR "${msg}")
endmacro()

file(REMOVE_RECURSE "${WORK_DIR}")
# A root with <root>/usr as prefix: the layout appstreamcli validate-tree reads.
set(root "${WORK_DIR}/root")
set(prefix "${root}/usr")

execute_process(
  COMMAND ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${prefix}"
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${rc}):\n${out}")
endif()

set(exe "${prefix}/${BINDIR}/vostrel")
set(splash "${prefix}/${DATA_SUBDIR}/splash.png")
set(desktop "${prefix}/${DATADIR}/applications/${APP_ID}.desktop")
set(metainfo "${prefix}/${DATADIR}/metainfo/${APP_ID}.metainfo.xml")
set(manpage "${prefix}/${MANDIR}/man1/vostrel.1.gz")
set(copyright "${prefix}/${DATADIR}/doc/vostrel/copyright")
set(changelog "${prefix}/${DATADIR}/doc/vostrel/changelog.Debian.gz")

# --- the files ---------------------------------------------------------------------
foreach(f IN ITEMS "${exe}" "${splash}" "${desktop}" "${metainfo}" "${manpage}" "${copyright}" "${changelog}")
  if(NOT EXISTS "${f}")
    fail("not installed: ${f}")
  endif()
endforeach()
execute_process(COMMAND test -x "${exe}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  fail("${exe} is not executable")
endif()

# Each icon is a PNG whose size is the one its hicolor directory names.
set(icon_sizes "")
file(GLOB icon_dirs LIST_DIRECTORIES true "${prefix}/${DATADIR}/icons/hicolor/*")
foreach(dir IN LISTS icon_dirs)
  get_filename_component(size_name "${dir}" NAME)
  set(icon "${dir}/apps/${APP_ID}.png")
  if(NOT size_name MATCHES "^([0-9]+)x([0-9]+)$" OR NOT EXISTS "${icon}")
    fail("unexpected icon directory ${dir} (want <N>x<N>/apps/${APP_ID}.png)")
    continue()
  endif()
  set(want_w ${CMAKE_MATCH_1})
  set(want_h ${CMAKE_MATCH_2})
  file(READ "${icon}" head LIMIT 24 HEX)
  string(SUBSTRING "${head}" 0 16 signature)
  string(SUBSTRING "${head}" 32 8 w_hex)
  string(SUBSTRING "${head}" 40 8 h_hex)
  math(EXPR w "0x${w_hex}")
  math(EXPR h "0x${h_hex}")
  if(NOT signature STREQUAL "89504e470d0a1a0a")
    fail("${icon} is not a PNG")
  elseif(NOT w EQUAL want_w OR NOT h EQUAL want_h)
    fail("${icon} is ${w}x${h}, its directory says ${size_name}")
  endif()
  list(APPEND icon_sizes ${want_w})
endforeach()
foreach(needed IN ITEMS 64 256)
  if(NOT needed IN_LIST icon_sizes)
    fail("no ${needed}x${needed} icon in the hicolor theme (have: ${icon_sizes})")
  endif()
endforeach()

# --- references between the files ----------------------------------------------------
if(EXISTS "${desktop}")
  file(STRINGS "${desktop}" exec_line REGEX "^Exec=")
  file(STRINGS "${desktop}" icon_line REGEX "^Icon=")
  string(REGEX REPLACE "^Exec=([^ ]+).*" "\\1" exec_name "${exec_line}")
  string(REGEX REPLACE "^Icon=" "" icon_name "${icon_line}")
  if(NOT EXISTS "${prefix}/${BINDIR}/${exec_name}")
    fail("the .desktop entry starts '${exec_name}', which is not in ${BINDIR}/")
  endif()
  if(NOT icon_name STREQUAL APP_ID)
    fail("the .desktop entry names icon '${icon_name}', the installed icons are '${APP_ID}'")
  endif()
endif()
if(EXISTS "${metainfo}")
  file(READ "${metainfo}" xml)
  foreach(pair IN ITEMS "<id>${APP_ID}</id>"
                        "<launchable type=\"desktop-id\">${APP_ID}.desktop</launchable>"
                        "<binary>vostrel</binary>"
                        "<project_license>MIT</project_license>"
                        "<metadata_license>CC0-1.0</metadata_license>")
    string(FIND "${xml}" "${pair}" pos)
    if(pos EQUAL -1)
      fail("the metainfo lacks ${pair}")
    endif()
  endforeach()
endif()

# --- validators ----------------------------------------------------------------------
find_program(DESKTOP_FILE_VALIDATE desktop-file-validate)
find_program(APPSTREAMCLI appstreamcli)
find_program(MAN man)
if(NOT DESKTOP_FILE_VALIDATE OR NOT APPSTREAMCLI OR NOT MAN)
  fail("desktop-file-validate, appstreamcli and man are needed: scripts/deps.sh test installs them")
else()
  execute_process(COMMAND "${DESKTOP_FILE_VALIDATE}" "${desktop}"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  # It exits 0 with warnings too; a clean entry prints nothing.
  if(NOT rc EQUAL 0 OR NOT out STREQUAL "")
    fail("desktop-file-validate (${rc}):\n${out}")
  endif()
  # man reports roff mistakes on stderr.
  execute_process(COMMAND "${MAN}" --warnings -E UTF-8 -l "${manpage}"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE page ERROR_VARIABLE out)
  if(NOT rc EQUAL 0 OR NOT out STREQUAL "" OR NOT page MATCHES "vostrel")
    fail("man -l ${manpage} (${rc}):\n${out}")
  endif()
  # validate-tree checks the metainfo and that its launchable .desktop entry is installed.
  execute_process(COMMAND "${APPSTREAMCLI}" validate-tree --no-net --no-color "${root}"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    fail("appstreamcli validate-tree (${rc}):\n${out}")
  endif()
endif()

# --- where a program in each layout looks for its images -----------------------------
# The probe prints resource_path("splash.png") as the program computes it. A copy of it
# placed in the installed bin/ must find the installed splash; elsewhere it must use the
# working directory.
set(elsewhere "${WORK_DIR}/cwd")
file(MAKE_DIRECTORY "${elsewhere}" "${WORK_DIR}/plain" "${WORK_DIR}/lonely/bin"
     "${WORK_DIR}/Vostrel.app/Contents/MacOS" "${WORK_DIR}/Vostrel.app/Contents/Resources")
set(cases
    "${prefix}/${BINDIR}|${splash}"
    "${WORK_DIR}/plain|${elsewhere}/splash.png"
    "${WORK_DIR}/lonely/bin|${elsewhere}/splash.png"
    "${WORK_DIR}/Vostrel.app/Contents/MacOS|${WORK_DIR}/Vostrel.app/Contents/Resources/splash.png")
foreach(c IN LISTS cases)
  string(REPLACE "|" ";" c "${c}")
  list(GET c 0 dir)
  list(GET c 1 want)
  file(COPY "${PROBE}" DESTINATION "${dir}")
  get_filename_component(probe_name "${PROBE}" NAME)
  execute_process(COMMAND "${dir}/${probe_name}" WORKING_DIRECTORY "${elsewhere}"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE got ERROR_VARIABLE err
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  # The program reports canonical paths (/proc/self/exe, getcwd).
  get_filename_component(want_dir "${want}" DIRECTORY)
  get_filename_component(want_name "${want}" NAME)
  file(REAL_PATH "${want_dir}" want_dir)
  set(want "${want_dir}/${want_name}")
  if(NOT rc EQUAL 0)
    fail("probe in ${dir} failed (${rc}): ${err}")
  elseif(NOT got STREQUAL want)
    fail("a program in ${dir} looks for splash.png at\n  ${got}\nexpected\n  ${want}")
  endif()
endforeach()

list(LENGTH failures n)
if(n GREATER 0)
  message(FATAL_ERROR "${n} problem(s) with the installed layout")
endif()
message(STATUS "installed layout OK: ${prefix}")
