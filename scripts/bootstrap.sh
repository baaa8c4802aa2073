#!/usr/bin/env bash
# Installs every Debian package the build and the tests need. Run as root on Debian 12.
set -euo pipefail

if [ "$(id -u)" -ne 0 ]; then
  echo "bootstrap: run as root (it installs Debian packages)" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive

# fdk-aac lives in Debian's non-free component.
add_non_free() {
  local changed=0
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    if grep -q '^Components:' /etc/apt/sources.list.d/debian.sources &&
       ! grep -q '^Components:.*non-free\b' /etc/apt/sources.list.d/debian.sources; then
      sed -i -E '/^Components:/ { /non-free/! s/$/ contrib non-free/ }' /etc/apt/sources.list.d/debian.sources
      changed=1
    fi
  fi
  if [ -f /etc/apt/sources.list ] && grep -qE '^deb .* main' /etc/apt/sources.list &&
     ! grep -qE '^deb .* non-free' /etc/apt/sources.list; then
    sed -i -E '/^deb / { /non-free/! s/ main/ main contrib non-free/ }' /etc/apt/sources.list
    changed=1
  fi
  return 0
}
add_non_free

PACKAGES=(
  # build
  cmake ninja-build ccache pkg-config g++ git
  # lld links the sanitizer builds' programs in less than half GNU ld's CPU time
  lld
  # Qt 6
  qt6-base-dev qt6-base-dev-tools libqt6sql6-sqlite qt6-svg-dev libqt6svg6 qt6-qpa-plugins
  # Qt's own texts (the file chooser's, the standard buttons') in the interface language
  qt6-translations-l10n
  libgl-dev
  # the preview windows' OpenGL picture view (Qt OpenGL widgets)
  libqt6opengl6-dev
  # logging
  libspdlog-dev libfmt-dev
  # persistence, archives, crypto
  libzip-dev libssl-dev zip unzip
  # media (later stages of the pipeline link against these)
  libx264-dev libavcodec-dev libavutil-dev libswresample-dev libswscale-dev libavdevice-dev libavformat-dev libyuv-dev libfdk-aac-dev
  libplist-dev libcjson-dev
  # X11 capture and input
  libxcb1-dev libxcb-shm0-dev libxcb-xtest0-dev libxcb-randr0-dev libxcb-xfixes0-dev libxcb-damage0-dev libxkbcommon-dev libxkbcommon-x11-dev libxcb-xkb-dev
  # audio, service publishing
  libpulse-dev pulseaudio libavahi-client-dev
  # tests
  googletest libgtest-dev libgmock-dev xvfb xauth x11-xkb-utils dbus iproute2 python3 locales
  # the window managers people run, for the road that checks where the keyboard goes
  icewm openbox xfwm4
  # independent checks of the stream receiver's wire: RTSP clients and the openssl tool
  curl libcurl4-openssl-dev openssl
  # Wayland capture through the desktop portal and PipeWire
  libpipewire-0.3-dev
  # tests of the PipeWire stream consumer: a private PipeWire with its session manager
  pipewire pipewire-bin wireplumber
  # the Wayland capture test's headless desktop: sway, the desktop portal with its wlroots backend, Qt's Wayland platform for the painter client
  sway xdg-desktop-portal xdg-desktop-portal-wlr qt6-wayland
  # benchmarks (bench/, built with -DQUORVI_BUILD_BENCH=ON); the still-cast benchmark's desktop:
  # a window manager with its taskbar clock
  libbenchmark-dev icewm
  # self-update: update images are squashfs, attached with squashfuse (fusermount3 detaches)
  squashfs-tools squashfuse fuse3
  # HTTP server library (file sharing, the update tests' HTTPS server), and nginx as the
  # file-server benchmark's reference
  libcpp-httplib-dev nginx-light
  # glyphs the interface languages need beyond DejaVu's Latin, Greek, Cyrillic and Arabic:
  # Thai (Loma and its fontconfig rule), Bengali, Urdu's own letters, Chinese/Japanese/Korean
  fonts-tlwg-loma fonts-lohit-beng-bengali fonts-nafees fonts-noto-cjk
)

apt-get update -qq
apt-get install -y -qq --no-install-recommends "${PACKAGES[@]}" >/dev/null
echo "bootstrap: packages installed"

# A test checks that numbers on the wire ignore the user's locale: it runs under a German one.
if ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$'; then
  sed -i -E 's/^# *(de_DE\.UTF-8 UTF-8)/\1/' /etc/locale.gen
  grep -q '^de_DE.UTF-8 UTF-8' /etc/locale.gen || echo 'de_DE.UTF-8 UTF-8' >> /etc/locale.gen
  locale-gen >/dev/null
  echo "bootstrap: German locale generated"
fi
