#!/bin/bash
# Makes what the real-driver checks boot: Debian's own kernel, uncompressed
# (its PVH entry skips the decompression, which is slow under emulation), and
# an initramfs of busybox, the USB-serial modules, the build tree's relayctl,
# mosquitto and its clients, each with the shared libraries it needs.
#
# usage: make-image.sh RELAYCTL GUEST_DIR OUT_DIR [RELAYPANEL]
#   RELAYCTL   the relayctl program to check
#   GUEST_DIR  the guest's own scripts (init, checks.sh)
#   OUT_DIR    gets kernel/vmlinux (kept between runs, with the modules) and
#              initramfs.cpio (made anew each time)
#   RELAYPANEL the panel, with Qt's offscreen platform (no display in there)
# The kernel comes from Debian's archive (apt-get download); without it the
# script fails with the reason.
set -euo pipefail

relayctl=$(realpath "$1")
guest=$(realpath "$2")
out=$(realpath -m "$3")
mkdir -p "$out/kernel"

fail() {
  echo "make-image: $*" >&2
  exit 1
}

# Kernel: linux-image-amd64 names the current image package.
kernel_dir=$out/kernel
if [[ ! -f $kernel_dir/vmlinux || ! -d $kernel_dir/modules ]]; then
  (
    cd "$kernel_dir"
    rm -f ./*.deb
    # apt as root warns that its sandbox user cannot write here; harmless.
    apt-get download -qq linux-image-amd64 2>/dev/null ||
      fail "cannot fetch linux-image-amd64 from Debian's archive (apt-get update first?)"
    image=$(dpkg-deb -f linux-image-amd64_*.deb Depends | sed -n 's/^\(linux-image-[^ ,]*\).*/\1/p')
    [[ -n $image ]] || fail "linux-image-amd64 names no kernel package"
    apt-get download -qq "$image" 2>/dev/null || fail "cannot fetch $image from Debian's archive"
    rm -rf unpacked && mkdir unpacked
    dpkg-deb -x "$image"_*.deb unpacked
    vmlinuz=$(echo unpacked/boot/vmlinuz-*)
    # The compressed kernel is one xz stream inside the boot image.
    offset=$(LC_ALL=C grep -obUaP '\xfd7zXZ\x00' "$vmlinuz" | head -n1 | cut -d: -f1)
    [[ -n $offset ]] || fail "no xz stream in $vmlinuz"
    tail -c +"$((offset + 1))" "$vmlinuz" | xz -dc --single-stream >vmlinux.part 2>/dev/null || true
    [[ $(head -c 4 vmlinux.part | od -An -tx1 | tr -d ' ') == 7f454c46 ]] ||
      fail "the kernel in $vmlinuz did not unpack to an ELF image"
    mv vmlinux.part vmlinux
    rm -rf modules && mkdir modules
    release=$(ls unpacked/lib/modules)
    for module in common/usb-common core/usbcore host/xhci-hcd host/xhci-pci \
                  serial/usbserial serial/ftdi_sio; do
      cp "unpacked/lib/modules/$release/kernel/drivers/usb/$module.ko" modules/
    done
    echo "$release" >modules/release
    rm -rf unpacked ./*.deb
  )
fi

root=$out/root
rm -rf "$root"
mkdir -p "$root"/{bin,sbin,etc,proc,sys,dev,tmp,root,lib/modules,lib64,usr/bin,usr/sbin,var/run}
chmod 1777 "$root/tmp"

# Busybox makes its own links at boot; the shell must exist before that.
cp /bin/busybox "$root/bin/busybox"
ln -s busybox "$root/bin/sh"
cp "$kernel_dir"/modules/*.ko "$root/lib/modules/"

# A program and every library ldd finds for it, at the same paths.
add_program() {
  local program=$1 target=$2
  [[ -f $program ]] || fail "missing $program"
  cp "$program" "$root/$target"
  local library
  for library in $(ldd "$program" | grep -o '/[^ ]*'); do
    [[ -e $root$library ]] && continue
    mkdir -p "$root$(dirname "$library")"
    cp -L "$library" "$root$library"
  done
}
add_program "$relayctl" usr/bin/relayctl
add_program /usr/sbin/mosquitto usr/sbin/mosquitto
add_program /usr/bin/mosquitto_sub usr/bin/mosquitto_sub
add_program /usr/bin/mosquitto_pub usr/bin/mosquitto_pub
if [[ -n ${4:-} ]]; then
  add_program "$(realpath "$4")" usr/bin/relaypanel
  offscreen=$(qtpaths6 --query QT_INSTALL_PLUGINS 2>/dev/null ||
              echo /usr/lib/x86_64-linux-gnu/qt6/plugins)/platforms/libqoffscreen.so
  mkdir -p "$root$(dirname "$offscreen")"
  add_program "$offscreen" "$offscreen"
fi

cat >"$root/etc/passwd" <<'EOF'
root:x:0:0:root:/root:/bin/sh
owner:x:1000:1000:board owner:/tmp:/bin/sh
stranger:x:1001:1001:not in dialout:/tmp:/bin/sh
EOF
cat >"$root/etc/group" <<'EOF'
root:x:0:
dialout:x:20:owner
owner:x:1000:
stranger:x:1001:
EOF
echo "hosts: files" >"$root/etc/nsswitch.conf"
echo "127.0.0.1 localhost" >"$root/etc/hosts"

install -m 755 "$guest/init" "$root/init"
install -m 755 "$guest/checks.sh" "$root/checks.sh"
install -m 644 "$guest/check-lib.sh" "$root/check-lib.sh"

# systemd, for relayctl serve as the package's unit runs it: the manager,
# its journal, the targets every service's default dependencies name, and
# the unit itself. Without systemd on this machine the guest goes without
# (init powers off after the checks above).
if [[ -x /lib/systemd/systemd ]]; then
  mkdir -p "$root/etc/systemd/system" "$root/lib/systemd/system" "$root/var/lib" "$root/var/log" "$root/run"
  add_program /lib/systemd/systemd lib/systemd/systemd
  add_program /lib/systemd/systemd-journald lib/systemd/systemd-journald
  add_program /bin/systemctl bin/systemctl
  add_program /bin/journalctl bin/journalctl
  cp /lib/systemd/system/*.target \
     /lib/systemd/system/systemd-journald.service /lib/systemd/system/systemd-journald*.socket \
     "$root/lib/systemd/system/"
  cp "$guest"/units/* "$root/etc/systemd/system/"
  cp "$(dirname "$0")/../../data/relayctl-serve.service" "$root/etc/systemd/system/"
  install -m 755 "$guest/service-checks.sh" "$root/service-checks.sh"
  mkdir -p "$root/etc/default"
  echo "ID=debian" >"$root/etc/os-release"
fi

# Uncompressed: the kernel unpacks it faster than any compression saves.
(cd "$root" && find . -print0 | LC_ALL=C sort -z | cpio --null -o -H newc --quiet) >"$out/initramfs.cpio"
rm -rf "$root"
