#!/usr/bin/env bash
# Draws the program's pictures with ImageMagick; the PNG files are committed beside it.
set -euo pipefail
cd "$(dirname "$0")"

# Application icon: a USB key in white on a blue tile.
icon() {
    local size=$1 out=$2
    convert -size 64x64 xc:none \
        -fill '#1f5fa8' -draw 'roundrectangle 2,2 61,61 12,12' \
        -fill white -draw 'roundrectangle 10,22 40,42 5,5' \
        -fill white -draw 'rectangle 38,26 56,38' \
        -fill '#1f5fa8' -draw 'rectangle 44,29 47,32' -draw 'rectangle 50,29 53,32' \
        -fill '#f2b632' -draw 'circle 20,32 20,27' \
        -resize "${size}x${size}" "PNG32:$out"
}
icon 32 usbkey-admin-32.png
icon 64 usbkey-admin-64.png
icon 128 usbkey-admin-128.png

# Banner across the top of the main window: a quiet gradient with the key on the left.
convert -size 674x85 gradient:'#16487f'-'#3d86c6' \
    \( usbkey-admin-64.png \) -geometry +18+10 -composite \
    -fill '#ffffff30' -draw 'circle 600,-40 600,90' \
    -fill '#ffffff18' -draw 'circle 520,120 520,40' \
    "PNG24:banner.png"
