#!/usr/bin/env bash
# make-boot-option: the load option's bytes field by field, and the
# arguments it refuses (exit 2, naming the argument).
#   make_boot_option_test.sh TOOL
set -uo pipefail
tool=$1 work=$(mktemp -d) fails=0
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }

esp='VenHw(5241564F-0000-4000-8000-0000000000E5)/HD(1,GPT,5241564F-0000-4000-8000-0000000000E5,0x800,0xf000)'
"$tool" --path "$esp/\\Tarnboot.efi" --options '-o \t.txt' --description 'Tarn' --number 1A \
  --out "$work/o.bin" --order-out "$work/order.bin" >"$work/out" || fail "a good request failed"
grep -qF 'setenv -e -nv -bs -rt -i ${loadaddr}:${filesize} Boot001A' "$work/out" || fail "no setenv line: $(cat "$work/out")"
python3 - "$work/o.bin" "$work/order.bin" <<'PY' || fails=$((fails + 1))
import struct, sys
data = open(sys.argv[1], "rb").read()
attributes, length = struct.unpack_from("<IH", data)
description_end = 6
while struct.unpack_from("<H", data, description_end)[0] != 0:
    description_end += 2
description = data[6:description_end].decode("utf-16-le")
description_end += 2
path = data[description_end:description_end + length]
optional = data[description_end + length:]
problems = []
if attributes != 1: problems.append("attributes %#x" % attributes)
if description != "Tarn": problems.append("description %r" % description)
# Vendor node, HD node, file node, end node, in that order.
nodes, at = [], 0
while at < len(path):
    kind, sub, size = struct.unpack_from("<BBH", path, at)
    nodes.append((kind, sub)); at += size
if nodes != [(1, 4), (4, 1), (4, 4), (0x7F, 0xFF)]: problems.append("nodes %r" % nodes)
if optional != "-o \\t.txt\0".encode("utf-16-le"): problems.append("optional data %r" % optional)
if open(sys.argv[2], "rb").read() != b"\x1a\x00": problems.append("BootOrder")
if problems: print("FAIL: " + "; ".join(problems))
sys.exit(1 if problems else 0)
PY

refuse() {  # expected message, then the arguments
  local want=$1; shift
  "$tool" "$@" --out "$work/x" --order-out "$work/y" >/dev/null 2>"$work/err"
  local rc=$?
  ((rc == 2)) || fail "exit $rc for $*"
  grep -qF -- "$want" "$work/err" || fail "no \"$want\" for $*: $(head -1 "$work/err")"
}
refuse "names no file" --path "$esp"
refuse "not a device path in text form" --path 'VenHw(1234)/\x'
refuse "--path is required" --options x
refuse "not a hexadecimal number" --path '\x' --number 10000
refuse "unknown argument --bogus" --bogus 1 --path '\x'
((fails == 0)) && echo PASS
exit $((fails != 0))
