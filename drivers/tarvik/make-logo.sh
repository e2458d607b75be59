#!/usr/bin/env bash
# Draws the window's logo (144 x 208) with ImageMagick and writes it as the
# XPM that the program compiles in: TarvikLogo.xpm beside this script.
# Run by hand after changing the drawing; the build uses the committed file.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

# A strip of eight faders, a red rule, the name.
draw=""
knobs=(40 62 30 78 50 34 70 46)
for i in 0 1 2 3 4 5 6 7; do
  x=$((18 + i * 15))
  y=${knobs[$i]}
  draw+=" fill #08101c rectangle $((x - 2)),18 $((x + 2)),118"
  draw+=" fill #e8eef5 rectangle $((x - 6)),$y $((x + 6)),$((y + 9))"
  draw+=" fill #e63946 rectangle $((x - 6)),$((y + 4)) $((x + 6)),$((y + 5))"
done
convert -size 144x208 gradient:'#1d3557-#0b1626' -draw "$draw" \
  -fill '#e63946' -draw "rectangle 12,132 132,134" \
  -font DejaVu-Sans-Bold -pointsize 27 -fill '#f1faee' -gravity north -annotate +0+140 'TARVIK' \
  -font DejaVu-Sans -pointsize 11 -fill '#a8dadc' -gravity north -annotate +0+176 'console driver' \
  -colors 32 +dither "$tmp/logo.xpm"

# ImageMagick writes 16-bit colours; keep 8 bits a channel and name the array.
sed -E -e 's/#([0-9A-Fa-f]{2})[0-9A-Fa-f]{2}([0-9A-Fa-f]{2})[0-9A-Fa-f]{2}([0-9A-Fa-f]{2})[0-9A-Fa-f]{2}/#\1\2\3/' \
  -e 's/^static const char \*[a-z_]*\[\]/static const char* const tarvik_logo_xpm[]/' \
  "$tmp/logo.xpm" >"$here/TarvikLogo.xpm"
