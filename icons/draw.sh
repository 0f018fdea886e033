#!/usr/bin/env bash
# Draws the program icon, a cube in outline, at 48, 128 and 256 pixels (ImageMagick).
# jp.quorlis.norvelle.svg is the same geometry by hand, for the scalable size.
# No time is written into the files, so drawing again gives the same bytes.
set -euo pipefail
cd "$(dirname "$0")"
draw() {  # size output
    local s=$1 k
    k=$(python3 -c "print($s/128)")
    p() { python3 -c "import sys; k=$k; print(' '.join(f'{x*k:.1f},{y*k:.1f}' for x,y in zip(*[iter(map(float,sys.argv[1:]))]*2)))" "$@"; }
    convert -size "${s}x${s}" xc:none \
        -fill '#1f2a37' -stroke none -draw "roundrectangle $(p 4 4 124 124) $(python3 -c "print(24*$k)"),$(python3 -c "print(24*$k)")" \
        -fill none -stroke '#4fb3ff' -strokewidth "$(python3 -c "print(7*$k)")" \
        -draw "stroke-linejoin round" -draw "stroke-linecap round" \
        -draw "polygon $(p 64 20 102 42 102 86 64 108 26 86 26 42)" \
        -draw "line $(p 26 42 64 64)" -draw "line $(p 64 64 102 42)" \
        -draw "line $(p 64 64 64 108)" \
        -define png:exclude-chunks=date,time -depth 8 "PNG32:$2"
}
draw 48 48x48.png
draw 128 128x128.png
draw 256 128x128@2x.png
