# Libraries found through pkg-config; each becomes an imported target PkgConfig::<NAME>.
# A library is only required once a target links it, so later stages add theirs here.
set(QUORVI_PKG_MODULES
  # name        module
  ZIP           libzip
  OPENSSL       openssl
  XCB           xcb
  XCB_XTEST     xcb-xtest
  XCB_RANDR     xcb-randr
  XCB_SHM       xcb-shm
  XCB_XFIXES    xcb-xfixes
  XCB_DAMAGE    xcb-damage
  XCB_XKB       xcb-xkb
  XKBCOMMON     xkbcommon
  XKBCOMMON_X11 xkbcommon-x11
  PULSE         libpulse
  FDKAAC        fdk-aac
  SWRESAMPLE    libswresample
  AVUTIL        libavutil
  AVCODEC       libavcodec
  X264          x264
  SWSCALE       libswscale
  PLIST         libplist-2.0
  AVFORMAT      libavformat
  AVDEVICE      libavdevice
  CJSON         libcjson
  CURL          libcurl
  HTTPLIB       cpp-httplib
  AVAHI_CLIENT  avahi-client
  PIPEWIRE      libpipewire-0.3
)
list(LENGTH QUORVI_PKG_MODULES _n)
math(EXPR _last "${_n} - 1")
foreach(_i RANGE 0 ${_last} 2)
  math(EXPR _j "${_i} + 1")
  list(GET QUORVI_PKG_MODULES ${_i} _name)
  list(GET QUORVI_PKG_MODULES ${_j} _module)
  pkg_check_modules(${_name} IMPORTED_TARGET ${_module})
endforeach()

# libyuv ships no pkg-config file on Debian: found directly.
find_path(LIBYUV_INCLUDE_DIR libyuv.h)
find_library(LIBYUV_LIBRARY yuv)
if(LIBYUV_INCLUDE_DIR AND LIBYUV_LIBRARY AND NOT TARGET Quorvi::libyuv)
  add_library(Quorvi::libyuv UNKNOWN IMPORTED)
  set_target_properties(Quorvi::libyuv PROPERTIES
    IMPORTED_LOCATION "${LIBYUV_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${LIBYUV_INCLUDE_DIR}")
endif()
