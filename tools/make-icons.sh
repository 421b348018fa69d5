#!/usr/bin/env bash
# Renders icons/icon.svg into the application icons that are committed beside it:
# 32x32.png, 128x128.png, 128x128@2x.png (256 px), icon.ico (16-256 px) and icon.icns (PNG entries).
# Needs rsvg-convert (librsvg2-bin), ImageMagick and python3; run it after changing the drawing.
set -euo pipefail
cd "$(dirname "$0")/../icons"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
for size in 16 32 48 64 128 256 512 1024; do
  rsvg-convert -w "$size" -h "$size" icon.svg -o "$tmp/$size.png"
done
# Strip times and text chunks so that the files only change when the drawing does.
strip() { /usr/bin/convert "$1" -strip -define png:exclude-chunks=date,time "PNG32:$2"; }
strip "$tmp/32.png" 32x32.png
strip "$tmp/128.png" 128x128.png
strip "$tmp/256.png" 128x128@2x.png
/usr/bin/convert "$tmp"/{16,32,48,64,128,256}.png -strip icon.ico
# icns: the 'icns' header, then one (type, length, PNG) entry per size; lengths include the 8-byte headers.
python3 - "$tmp" <<'PY'
import struct, sys
entries = [(b"icp4", 16), (b"icp5", 32), (b"ic07", 128), (b"ic08", 256), (b"ic09", 512), (b"ic10", 1024)]
body = b""
for kind, size in entries:
    png = open(f"{sys.argv[1]}/{size}.png", "rb").read()
    body += kind + struct.pack(">I", 8 + len(png)) + png
open("icon.icns", "wb").write(b"icns" + struct.pack(">I", 8 + len(body)) + body)
PY
