#!/usr/bin/env bash
# usbstack.sh - the real-kernel USB stage: the library's libftdi1 backend
# against emulated FTDI chips through a Linux kernel's own USB stack.
#
#   bash tools/usbstack.sh [BUILD_DIR] [CASE...]
#
# A QEMU guest (TCG, no KVM needed) boots Debian's own kernel (package
# linux-image-amd64, fetched with apt-get download and unpacked here, never
# installed) from an initramfs built here: Debian's busybox-static, the
# kernel's USB modules (dummy_hcd, libcomposite, usb_f_fs, ftdi_sio...),
# Debian's udevd (package udev, unpacked), and the stage's two programs from
# BUILD_DIR (default build: the plain build) with the shared libraries they
# need. In the guest, dummy_hcd joins a host and a gadget controller, each chip
# is a FunctionFS gadget (tests/usbstack/ftdi_gadget.cpp), and
# tests/usbstack/usb_client.cpp runs each case and prints its result. The
# guest's console comes back as BUILD_DIR/usbstack/console.log.
#
# Packages are fetched once into BUILD_DIR/usbstack/debs (only Debian's
# archive is reached). Exits non-zero when a case fails or the guest does not
# finish within its time.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
shift || true
CASES="$*"
[ -d "$BUILD" ] || { echo "usbstack: no build directory $BUILD" >&2; exit 1; }
WORK=$(cd "$BUILD" && pwd)/usbstack
DEBS=$WORK/debs
ROOT=$WORK/root
LOG=$WORK/console.log
GUEST_LIMIT=${KX_USBSTACK_TIMEOUT:-600}   # seconds for the whole guest run

die() { echo "usbstack: $*" >&2; exit 1; }

# The stage's own packages (installed when missing, as tools/test.sh does for
# the build's); the kernel, udev and busybox are fetched below, not installed.
. tools/deps.sh
KX_PACKAGES="qemu-system-x86 xz-utils" kx_install_deps

[ -x "$BUILD/tests/usbstack/kx_usb_client" ] && [ -x "$BUILD/tests/usbstack/kx_ftdi_gadget" ] ||
  die "build $BUILD first (its tests/usbstack programs are missing)"
command -v qemu-system-x86_64 >/dev/null || die "qemu-system-x86_64 is missing (package qemu-system-x86)"
mkdir -p "$DEBS"

# ---- Packages: fetched once, unpacked (not installed) -------------------------
fetch() { # package name -> its .deb in $DEBS (empty when it can't be had)
  local pkg=$1
  if ! ls "$DEBS"/"${pkg}"_*.deb >/dev/null 2>&1; then
    (cd "$DEBS" && apt-get download "$pkg" >/dev/null 2>&1) || true
  fi
  ls "$DEBS"/"${pkg}"_*.deb 2>/dev/null | head -n1 || true
}
kernel_name() { apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-/{print $2; exit}'; }
# With package lists that are missing or out of date (a kernel the archive no
# longer has), the lists are brought up to date once and the look-up retried.
updated=""
kdeb=""
for _ in 1 2; do
  kernel_pkg=$(kernel_name)
  [ -n "$kernel_pkg" ] && kdeb=$(fetch "$kernel_pkg")
  udeb=$(fetch udev)
  bdeb=$(fetch busybox-static)
  [ -n "$kdeb" ] && [ -n "$udeb" ] && [ -n "$bdeb" ] && break
  [ -z "$updated" ] || break
  apt-get update >/dev/null || true
  updated=1
done
[ -n "$kdeb" ] || die "can't fetch Debian's kernel (linux-image-amd64: ${kernel_pkg:-unknown})"
[ -n "$udeb" ] || die "can't fetch the Debian package udev"
[ -n "$bdeb" ] || die "can't fetch the Debian package busybox-static"

unpack() { # deb dir
  if [ ! -e "$2/.done" ] || [ "$2/.done" -ot "$1" ]; then
    rm -rf "$2"
    mkdir -p "$2"
    dpkg-deb -x "$1" "$2"
    touch "$2/.done"
  fi
}
unpack "$kdeb" "$WORK/kernel"
unpack "$udeb" "$WORK/udev"
unpack "$bdeb" "$WORK/busybox"
kver=$(ls "$WORK/kernel/lib/modules" | head -n1)
kmods=$WORK/kernel/lib/modules/$kver/kernel

# ---- The kernel's uncompressed ELF, booted directly through its PVH note -------
vmlinux=$WORK/vmlinux
if [ ! -s "$vmlinux" ] || [ "$vmlinux" -ot "$kdeb" ]; then
  bz=$WORK/kernel/boot/vmlinuz-$kver
  # The payload's compression magic (xz in Debian's kernel; the others as a
  # fallback), then decompress from there until a valid ELF comes out.
  found=""
  for m in "xz:\xfd7zXZ\x00" "zstd:\x28\xb5\x2f\xfd" "gzip:\x1f\x8b\x08"; do
    tool=${m%%:*}
    magic=${m#*:}
    for off in $(LC_ALL=C grep -obUaP "$magic" "$bz" 2>/dev/null | cut -d: -f1 | head -n 5); do
      tail -c +$((off + 1)) "$bz" | $tool -dc 2>/dev/null >"$vmlinux.tmp" || true
      if [ "$(head -c 4 "$vmlinux.tmp" | od -An -tx1 | tr -d ' \n')" = "7f454c46" ]; then
        found=$tool
        break 2
      fi
    done
  done
  [ -n "$found" ] || die "can't find the kernel's ELF inside $bz"
  mv "$vmlinux.tmp" "$vmlinux"
fi

# ---- Initramfs ------------------------------------------------------------------
rm -rf "$ROOT"
mkdir -p "$ROOT"/{bin,sbin,dev,proc,sys,run,tmp,etc,lib/modules,lib/x86_64-linux-gnu,lib64,kx,lib/udev,lib/systemd}
cp "$WORK/busybox/bin/busybox" "$ROOT/bin/busybox"

# Modules in load order: each after the modules it depends on (the "depends="
# field of its .modinfo; the package has no modules.dep).
declare -A modpath=() loaded=()
while IFS= read -r f; do
  n=$(basename "$f" .ko)
  modpath[$n]=$f
  modpath[${n//-/_}]=$f
done < <(find "$kmods" -name '*.ko')
order=()
add_module() {
  local n=$1 d
  [ -n "${loaded[$n]:-}" ] && return 0
  [ -n "${modpath[$n]:-}" ] || die "kernel module $n is missing"
  loaded[$n]=1
  for d in $(tr '\0' '\n' <"${modpath[$n]}" | sed -n 's/^depends=//p' | tr ',' ' '); do
    add_module "$d"
  done
  order+=("$n")
}
for m in dummy_hcd libcomposite usb_f_fs usbserial ftdi_sio; do add_module "$m"; done
: >"$ROOT/lib/modules/order"
for n in "${order[@]}"; do
  cp "${modpath[$n]}" "$ROOT/lib/modules/$n.ko"
  echo "$n" >>"$ROOT/lib/modules/order"
done

# Programs and every shared library they load.
copy_libs() { # binary...
  local lib
  for lib in $(ldd "$@" 2>/dev/null | awk '/=> \//{print $3} /^\t\/lib64/{print $1}' | sort -u); do
    [ -e "$ROOT/lib/x86_64-linux-gnu/$(basename "$lib")" ] || cp -L "$lib" "$ROOT/lib/x86_64-linux-gnu/"
  done
  if ldd "$@" 2>/dev/null | grep -q "not found"; then
    die "missing shared libraries: $(ldd "$@" | grep 'not found' | sort -u | tr '\n' ' ')"
  fi
}
cp "$BUILD/tests/usbstack/kx_usb_client" "$BUILD/tests/usbstack/kx_ftdi_gadget" "$ROOT/kx/"
udevadm=$WORK/udev/bin/udevadm
cp "$udevadm" "$ROOT/bin/udevadm"
ln -s /bin/udevadm "$ROOT/lib/systemd/systemd-udevd"
cp -r "$WORK/udev/lib/udev/rules.d" "$ROOT/lib/udev/"
copy_libs "$BUILD/tests/usbstack/kx_usb_client" "$BUILD/tests/usbstack/kx_ftdi_gadget" "$udevadm"
cp -L /lib64/ld-linux-x86-64.so.2 "$ROOT/lib64/"

cat >"$ROOT/init" <<'EOF'
#!/bin/busybox sh
# The guest's first process: loads the USB modules, runs each case of the
# client with a time limit, prints the results on the console, powers off.
/bin/busybox --install -s /bin
export PATH=/bin:/sbin:/kx LD_LIBRARY_PATH=/lib/x86_64-linux-gnu HOME=/run KINETRAX_FTDI=libftdi
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs tmpfs /run
mount -t tmpfs tmpfs /tmp
for n in $(cat /lib/modules/order); do
  case $n in
    dummy_hcd) insmod /lib/modules/$n.ko num=4 is_high_speed=0 ;;
    *) insmod /lib/modules/$n.ko ;;
  esac || echo "KXSTAGE module $n did not load"
done
mount -t configfs configfs /sys/kernel/config
echo "KXSTAGE booted $(cut -d' ' -f1 /proc/uptime) s"
cases=$(sed -n 's/.*kx.cases=\([^ ]*\).*/\1/p' /proc/cmdline | tr ',' ' ')
[ -n "$cases" ] || cases=$(kx_usb_client list)
for c in $cases; do
  timeout -s KILL 240 kx_usb_client "$c"
  rc=$?
  # A client that crashed or was killed printed no result of its own.
  [ $rc -le 1 ] || echo "KXRESULT $c FAIL the client ended with status $rc (137: killed after 240 s)"
  # What a case left behind (it was killed, or failed half-way).
  pkill -TERM kx_ftdi_gadget 2>/dev/null; pkill -TERM systemd-udevd 2>/dev/null; sleep 0.2
  for g in /sys/kernel/config/usb_gadget/*; do
    [ -d "$g" ] || continue
    n=${g##*/}
    echo "" >"$g/UDC" 2>/dev/null
    umount /dev/ffs-$n 2>/dev/null
    rm -f "$g"/configs/c.1/ffs.* 2>/dev/null
    rmdir "$g"/configs/c.1 "$g"/functions/* "$g"/strings/0x409 "$g" 2>/dev/null
  done
done
echo "KXSTAGE dmesg (last lines)"
dmesg | tail -n 25
echo "KXSTAGE done $(cut -d' ' -f1 /proc/uptime) s"
poweroff -f
EOF
chmod +x "$ROOT/init"

initrd=$WORK/initrd.cpio
(cd "$ROOT" && find . | sort | "$WORK/busybox/bin/busybox" cpio -o -H newc >"$initrd" 2>/dev/null)

# ---- The guest ------------------------------------------------------------------
append="console=ttyS0 rdinit=/init panic=-1 quiet loglevel=3"
[ -n "$CASES" ] && append="$append kx.cases=$(echo $CASES | tr ' ' ',')"
echo "usbstack: kernel $kver, initramfs $(du -m "$initrd" | cut -f1) MB, guest limit ${GUEST_LIMIT}s"
start=$(date +%s)
set +e
timeout -k 10 "$GUEST_LIMIT" qemu-system-x86_64 -accel tcg -M pc -cpu max -smp 4 -m 2048 \
  -nodefaults -no-user-config -display none -no-reboot \
  -kernel "$vmlinux" -initrd "$initrd" -append "$append" \
  -serial "file:$LOG" </dev/null
qrc=$?
set -e
elapsed=$(($(date +%s) - start))
tr -d '\r' <"$LOG" | grep -aE "^(KXRESULT|KXSTAGE|kinetrax: |  [a-z-]+: )" || true
pass=$(grep -c "^KXRESULT .* PASS" "$LOG" || true)
fail=$(grep -c "^KXRESULT .* FAIL" "$LOG" || true)
if ! grep -q "^KXSTAGE done" "$LOG" 2>/dev/null; then
  echo "usbstack: the console's last lines:" >&2
  tail -n 30 "$LOG" >&2 2>/dev/null || true
fi
if [ "$qrc" -eq 124 ] || [ "$qrc" -eq 137 ]; then
  die "the guest did not finish within ${GUEST_LIMIT}s (killed); console: $LOG"
fi
grep -q "^KXSTAGE done" "$LOG" || die "the guest stopped before the end (qemu exit $qrc); console: $LOG"
echo "usbstack: the guest ran ${elapsed}s"
echo "usbstack: ${pass} passed, ${fail} failed"
[ "$fail" -eq 0 ] && [ "$pass" -gt 0 ]
