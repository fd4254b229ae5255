# Where `cmake --install` puts the module, and the Debian package made from that (cpack).
#
# By default (and in the package, which installs under /usr) the module goes where Debian's OBS
# loads system plug-ins from, under the install prefix: lib/<multiarch>/obs-plugins/tavlo.so (OBS
# looks in obs-plugins beside its libobs) and share/obs/obs-plugins/tavlo/.
# The component "user-plugin", installed only when named (`cmake --install BUILD --component
# user-plugin --prefix ~/.config`), lays out obs-studio/plugins/tavlo/{bin/64bit,data} instead: a
# user plug-in of any OBS whose configuration lives under that prefix (XDG_CONFIG_HOME).
if(CMAKE_LIBRARY_ARCHITECTURE)
  set(tavlo_module_destination lib/${CMAKE_LIBRARY_ARCHITECTURE}/obs-plugins)
else()
  set(tavlo_module_destination lib/obs-plugins)
endif()
install(TARGETS tavlo LIBRARY DESTINATION ${tavlo_module_destination} COMPONENT obs-plugin)
install(DIRECTORY data/ DESTINATION share/obs/obs-plugins/tavlo COMPONENT obs-plugin)
install(TARGETS tavlo LIBRARY DESTINATION obs-studio/plugins/tavlo/bin/64bit COMPONENT user-plugin
        EXCLUDE_FROM_ALL)
install(DIRECTORY data/ DESTINATION obs-studio/plugins/tavlo/data COMPONENT user-plugin
        EXCLUDE_FROM_ALL)

# The package: one per Debian release, since each release's OBS is built with its own libobs and
# Qt major. Its version names the release it was built on (1.3.0-1~bookworm), so the packages of
# two releases never pass for each other.
set(tavlo_debian_codename "")
if(EXISTS /etc/os-release)
  file(STRINGS /etc/os-release tavlo_os_codename REGEX "^VERSION_CODENAME=")
  string(REGEX REPLACE "^VERSION_CODENAME=\"?([^\"]*)\"?$" "\\1" tavlo_debian_codename
                       "${tavlo_os_codename}")
endif()
if(NOT tavlo_debian_codename)
  # Debian's testing and unstable name no codename of their own in every image.
  set(tavlo_debian_codename unknown)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME obs-tavlo)
set(CPACK_PACKAGE_VENDOR Tavlo)
set(TAVLO_PACKAGE_MAINTAINER "Tavlo developers" CACHE STRING "The package's Maintainer field")
set(CPACK_PACKAGE_CONTACT ${TAVLO_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "OBS Studio plug-in for the Tavlo tablet app")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Turns a running OBS Studio into a service for the Tavlo tablet app on the same network.\n\
Tablets find the computer, read OBS's state, switch scenes, drive transitions and\n\
the T-bar, watch the program and sources, and set up streaming.")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE "1~${tavlo_debian_codename}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The libraries the module links (libobs, Qt, GStreamer, OpenSSL, qrcodegen) as dpkg-shlibdeps
# finds them, plus the OBS it loads into: one at least as new as the libobs it was built against
# (OBS refuses a module built against a newer libobs), and for Qt 5 one older than OBS 30, the
# first OBS built with Qt 6 only.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# (libobs's CMake version may carry a fourth number, which Debian's version order puts after
# 29.0.2+dfsg.)
set(tavlo_obs_depends
    "obs-studio (>= ${libobs_VERSION_MAJOR}.${libobs_VERSION_MINOR}.${libobs_VERSION_PATCH})")
if(TAVLO_QT_MAJOR STREQUAL "5")
  string(APPEND tavlo_obs_depends ", obs-studio (<< 30~)")
endif()
# GStreamer's elements the video sessions create are loaded at run time, not linked.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "${tavlo_obs_depends}, gstreamer1.0-plugins-base, gstreamer1.0-plugins-good, \
gstreamer1.0-plugins-bad, gstreamer1.0-nice")
# The module ships stripped; its debug information goes into obs-tavlo-dbgsym beside it, which
# the tests install too, so that a crash's stack names the plug-in's functions.
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
include(CPack)
