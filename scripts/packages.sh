# The Debian packages the project needs to build, test and run, and a function
# that installs the missing ones (as root) or says which apt-get line to run.
RELAYPANEL_PACKAGES=(
  cmake ninja-build g++ pkg-config
  libgtest-dev libgmock-dev
  qt6-base-dev qt6-qpa-plugins libgl-dev libxcb1-dev fonts-dejavu-core
  xvfb xauth xdotool imagemagick x11-utils libx11-dev
  util-linux iproute2 ccache
  clang libclang-rt-14-dev
  desktop-file-utils appstream lintian dpkg-dev
  libmosquitto-dev mosquitto mosquitto-clients openssl nlohmann-json3-dev libsystemd-dev libtomlplusplus-dev
  libmicrohttpd-dev libgnutls28-dev libcrypt-dev libcurl4-openssl-dev chromium chromium-driver python3-selenium python3-jsonschema
  libsqlite3-dev sqlite3 prometheus systemd
  libhowardhinnant-date-dev tzdata faketime
  qemu-system-x86 busybox-static cpio xz-utils python3
  g++-mingw-w64-x86-64-posix wine64 groff-base unzip file
)

ensure_packages() {
  local missing=()
  local package
  for package in "${RELAYPANEL_PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$package")
    fi
  done
  if ((${#missing[@]} == 0)); then
    return 0
  fi
  if [[ $(id -u) -ne 0 ]]; then
    echo "Missing Debian packages. Run as root:" >&2
    echo "  apt-get update && apt-get install -y ${missing[*]}" >&2
    return 1
  fi
  echo "Installing: ${missing[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
}
