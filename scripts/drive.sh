#!/usr/bin/env bash
# Inserts or removes a drive of a running (or stopped) r8126 root.
#   scripts/drive.sh ROOT insert|remove|unplug|replug sd|int|ext
#   scripts/drive.sh ROOT freecount sd|int|ext BYTES|-
# sd is the SD card (dev/mmcblk0p1), int the internal USB drive (dev/sda1 on
# hub port 3), ext the external one (dev/sdb1 on hub port 2).  remove deletes
# the drive and its files; unplug keeps them aside for replug.  freecount
# makes the drive's FSInfo claim BYTES free (- for the truth), which a mount
# with "usefree" believes.  r8126 notices the change within a second.
set -euo pipefail
[ $# -eq 3 ] || { [ $# -eq 4 ] && [ "$2" = freecount ]; } || { sed -n '2,10p' "$0"; exit 2; }
root=$1 action=$2 which=$3
case $which in
  sd) dev=mmcblk0p1 block= port= ;;
  int) dev=sda1 block=sda port=3 ;;
  ext) dev=sdb1 block=sdb port=2 ;;
  *) echo "unknown drive '$which' (sd, int or ext)" >&2; exit 2 ;;
esac
link() {
  [ -n "$block" ] || return 0
  mkdir -p "$root/sys/block"
  ln -sfn "../devices/platform/musb_hdrc/usb1/1-1/1-1.$port/1-1.$port:1.0/host0/target0:0:0/0:0:0:0/block/$block" \
    "$root/sys/block/$block"
}
case $action in
  insert) mkdir -p "$root/dev/$dev"; link ;;
  remove) rm -rf "$root/dev/$dev"; [ -z "$block" ] || rm -f "$root/sys/block/$block" ;;
  unplug) mv "$root/dev/$dev" "$root/dev/$dev.unplugged"; [ -z "$block" ] || rm -f "$root/sys/block/$block" ;;
  replug) mv "$root/dev/$dev.unplugged" "$root/dev/$dev"; link ;;
  freecount)
    if [ "$4" = - ]; then rm -f "$root/dev/$dev.fsinfo"
    elif [[ $4 =~ ^[0-9]+$ ]]; then echo "$4" >"$root/dev/$dev.fsinfo"
    else echo "freecount wants a number of bytes or -" >&2; exit 2; fi ;;
  *) echo "unknown action '$action'" >&2; exit 2 ;;
esac
