# Libraries found through pkg-config; each becomes an imported target PkgConfig::<NAME>.
# A library is only required once a target links it, so later stages add theirs here.
set(QUORVI_PKG_MODULES
  # name        module
  ZIP           libzip
  OPENSSL       openssl
  XCB           xcb
  XCB_XTEST     xcb-xtest
  XCB_RANDR     xcb-randr
  XCB_XKB       xcb-xkb
  XKBCOMMON     xkbcommon
  XKBCOMMON_X11 xkbcommon-x11
  PULSE         libpulse
  FDKAAC        fdk-aac
  SWRESAMPLE    libswresample
  AVUTIL        libavutil
  AVCODEC       libavcodec
)
list(LENGTH QUORVI_PKG_MODULES _n)
math(EXPR _last "${_n} - 1")
foreach(_i RANGE 0 ${_last} 2)
  math(EXPR _j "${_i} + 1")
  list(GET QUORVI_PKG_MODULES ${_i} _name)
  list(GET QUORVI_PKG_MODULES ${_j} _module)
  pkg_check_modules(${_name} IMPORTED_TARGET ${_module})
endforeach()
