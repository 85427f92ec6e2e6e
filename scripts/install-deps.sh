#!/usr/bin/env bash
# Installs every Debian package the build, the application and the tests need.
# Idempotent: packages already present are skipped, so a second run does nothing.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential cmake ninja-build ccache mold pkg-config git clang-19 libclang-rt-19-dev llvm-19
  # core libraries
  libasio-dev libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libsqlite3-dev
  libsecret-1-dev libqpdf-dev libpoppler-cpp-dev poppler-data libzip-dev libseccomp-dev libidn2-dev zlib1g-dev libicu-dev
  # ggml's Vulkan backend (built when the headers and the shader compiler are present), the Vulkan loader,
  # and Mesa's Vulkan drivers, whose software device (lavapipe) the GPU tests run on
  libvulkan-dev glslc spirv-headers libvulkan1 mesa-vulkan-drivers
  # window and web view
  libgtk-3-dev libwebkit2gtk-4.1-dev libpango1.0-dev libfontconfig-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev gnome-keyring libsecret-tools dbus dbus-x11
  webkit2gtk-driver xvfb xauth minisign openssl curl python3 python3-cryptography python3-reportlab ca-certificates
  # speech made at test time and the independent Whisper reference (NumPy on OpenBLAS, which takes over
  # libblas.so.3 through the alternatives system; threadpoolctl lets the benchmark say which BLAS it runs)
  espeak-ng python3-numpy libopenblas0-pthread python3-threadpoolctl
  # a virtual microphone for the window tests: a private PulseAudio server whose null sink's monitor is
  # the web view's capture device (through GStreamer's PulseAudio elements and device provider), fed
  # with espeak-ng speech by paplay
  pulseaudio pulseaudio-utils gstreamer1.0-pulseaudio
  # the independent renderer of published chat templates
  python3-jinja2
  # front end
  nodejs npm
  # install layout and the Debian package (icons from the SVG source, desktop entry check, dpkg-shlibdeps,
  # the package checks: lintian, AppStream validation, objdump/readelf from binutils, file, and qemu-user,
  # which runs the packaged CPU code as older x86-64 processors would)
  librsvg2-common desktop-file-utils dpkg-dev lintian appstream binutils file qemu-user
)

missing=()
for p in "${PACKAGES[@]}"; do
  # nodejs/npm may come from elsewhere (a newer Node on PATH is fine)
  if [[ $p == nodejs || $p == npm ]] && command -v "${p/nodejs/node}" >/dev/null 2>&1; then continue; fi
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "[deps] installing: ${missing[*]}"
  SUDO=""; [[ $(id -u) -ne 0 ]] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "[deps] all packages present"
fi
