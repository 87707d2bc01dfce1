# Fills in the macOS bundle's Info.plist template the way CMake does for a MACOSX_BUNDLE
# target and checks the result: every placeholder is one CMake knows, and the camera and
# microphone usage texts are there (without them macOS refuses access without asking).
#
#   cmake -DTEMPLATE=…/Info.plist.in -DOUT=… -P macos_plist.cmake

cmake_minimum_required(VERSION 3.25)

set(known MACOSX_BUNDLE_EXECUTABLE_NAME MACOSX_BUNDLE_GUI_IDENTIFIER MACOSX_BUNDLE_BUNDLE_NAME
          MACOSX_BUNDLE_SHORT_VERSION_STRING MACOSX_BUNDLE_BUNDLE_VERSION MACOSX_BUNDLE_COPYRIGHT
          MACOSX_BUNDLE_ICON_FILE MACOSX_BUNDLE_INFO_STRING MACOSX_BUNDLE_LONG_VERSION_STRING)
set(failures 0)
file(READ "${TEMPLATE}" template)
string(REGEX MATCHALL "\\$\\{[^}]*\\}|@[A-Za-z_]+@" placeholders "${template}")
foreach(p IN LISTS placeholders)
  string(REGEX REPLACE "^[$]\\{|\\}$|@" "" name "${p}")
  if(NOT name IN_LIST known)
    message(SEND_ERROR "placeholder ${p} is not one CMake fills for a bundle")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()

foreach(v IN LISTS known)
  set(${v} "filled-${v}")
endforeach()
configure_file("${TEMPLATE}" "${OUT}")
file(READ "${OUT}" plist)
foreach(pair IN ITEMS
    "NSCameraUsageDescription|Used for video calls."
    "NSMicrophoneUsageDescription|Used for voice calls."
    "CFBundleExecutable|filled-MACOSX_BUNDLE_EXECUTABLE_NAME"
    "CFBundleIdentifier|filled-MACOSX_BUNDLE_GUI_IDENTIFIER")
  string(REPLACE "|" ";" pair "${pair}")
  list(GET pair 0 key)
  list(GET pair 1 value)
  string(REPLACE "." "\\." value_re "${value}")
  if(NOT plist MATCHES "<key>${key}</key>[ \t\r\n]*<string>${value_re}</string>")
    message(SEND_ERROR "Info.plist lacks ${key} = \"${value}\"")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} problem(s) in ${TEMPLATE}")
endif()
