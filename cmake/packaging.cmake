# Desktop integration files and the Debian package.
#
#   cmake --install build --prefix /usr/local     install into a prefix
#   (cd build && cpack -G DEB)                    build vostrel_<version>-<release>_<arch>.deb

set(VOSTREL_APP_ID "io.github.quorvane.Vostrel")

if(UNIX AND NOT APPLE)
  install(FILES resources/linux/${VOSTREL_APP_ID}.desktop
          DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(FILES resources/linux/${VOSTREL_APP_ID}.metainfo.xml
          DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
  # resources/icons/hicolor/<N>x<N>/apps/<app id>.png, made by scripts/make_icons.py.
  install(DIRECTORY resources/icons/hicolor
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons
          FILES_MATCHING PATTERN "*.png")

  # Manual pages are installed compressed.
  find_program(VOSTREL_GZIP gzip)
  if(VOSTREL_GZIP)
    set(manpage ${CMAKE_CURRENT_BINARY_DIR}/vostrel.1.gz)
    add_custom_command(OUTPUT ${manpage}
      COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_CURRENT_SOURCE_DIR}/resources/linux/vostrel.1
              ${CMAKE_CURRENT_BINARY_DIR}/vostrel.1
      COMMAND ${VOSTREL_GZIP} -9nf ${CMAKE_CURRENT_BINARY_DIR}/vostrel.1
      DEPENDS resources/linux/vostrel.1
      VERBATIM)
    add_custom_target(vostrel_manpage ALL DEPENDS ${manpage})
  else()
    set(manpage resources/linux/vostrel.1)
  endif()
  install(FILES ${manpage} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

  # What Debian wants beside every package: the licence in its machine-readable copyright
  # format and the package's changelog, compressed reproducibly (no name, no time stamp).
  install(FILES resources/linux/copyright DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/vostrel)
  if(VOSTREL_GZIP)
    set(changelog ${CMAKE_CURRENT_BINARY_DIR}/changelog.Debian.gz)
    add_custom_command(OUTPUT ${changelog}
      COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_CURRENT_SOURCE_DIR}/resources/linux/changelog
              ${CMAKE_CURRENT_BINARY_DIR}/changelog.Debian
      COMMAND ${VOSTREL_GZIP} -9nf ${CMAKE_CURRENT_BINARY_DIR}/changelog.Debian
      DEPENDS resources/linux/changelog
      VERBATIM)
    add_custom_target(vostrel_changelog ALL DEPENDS ${changelog})
    install(FILES ${changelog} DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/vostrel)
  endif()
endif()

set(CPACK_PACKAGE_NAME "vostrel")
set(CPACK_PACKAGE_VENDOR "Quorvane")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Direct peer-to-peer video and voice calls with text chat")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "Vostrel makes video and voice calls, with text chat, between two computers\n"
    "that can already reach each other (one LAN, a ZeroTier network or a Tailscale\n"
    "tailnet), over one TCP connection, without a server or an account.")
# The maintainer field; the same name and address sign resources/linux/changelog.
set(CPACK_PACKAGE_CONTACT "The Vostrel developers <vostrel@example.org>")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_RESOURCE_FILE_LICENSE "${CMAKE_CURRENT_SOURCE_DIR}/LICENSE")
set(CPACK_STRIP_FILES ON)  # crash reports still name functions: -rdynamic keeps .dynsym

if(NOT CPACK_GENERATOR AND UNIX AND NOT APPLE)
  set(CPACK_GENERATOR "DEB")
endif()
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Version 1.0-1: the first packaging of upstream 1.0, as the changelog's top entry says.
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION "net")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
# The shared libraries the binary links (Qt, OpenCV, PortAudio, libc++) become Depends.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# ffmpeg merges recordings into one MP4; the ALSA PulseAudio plugin lets PortAudio reach
# the desktop's sound server; the tab titles and buttons begin with pictographs, which
# need a colour emoji font. The program works without any of them.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "ffmpeg, libasound2-plugins, fonts-noto-color-emoji")

include(CPack)
