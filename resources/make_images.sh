#!/usr/bin/env bash
# Draws the program's pictures with ImageMagick; the PNG files are committed beside it.
# Shapes only, no fonts, so the result is the same on every machine.
set -euo pipefail
cd "$(dirname "$0")"

# PNG writes creation and modification dates by default; leave them out so that
# running the script again gives byte-identical files.
NODATE=(-define png:exclude-chunks=date,time)

# Application icon: a USB key in white on a blue tile.
icon() {
    local size=$1 out=$2
    convert -size 64x64 xc:none \
        -fill '#1f5fa8' -draw 'roundrectangle 2,2 61,61 12,12' \
        -fill white -draw 'roundrectangle 10,22 40,42 5,5' \
        -fill white -draw 'rectangle 38,26 56,38' \
        -fill '#1f5fa8' -draw 'rectangle 44,29 47,32' -draw 'rectangle 50,29 53,32' \
        -fill '#f2b632' -draw 'circle 20,32 20,27' \
        -resize "${size}x${size}" "${NODATE[@]}" "PNG32:$out"
}
icon 32 usbkey-admin-32.png
icon 64 usbkey-admin-64.png
icon 128 usbkey-admin-128.png

# Banner across the top of the main window: a quiet gradient with the key on the left.
convert -size 674x85 gradient:'#16487f'-'#3d86c6' \
    \( usbkey-admin-64.png \) -geometry +18+10 -composite \
    -fill '#ffffff30' -draw 'circle 600,-40 600,90' \
    -fill '#ffffff18' -draw 'circle 520,120 520,40' \
    "${NODATE[@]}" "PNG24:banner.png"

# ---------------------------------------------------------------------------
# Small pictures are built from layers. Each layer is a silhouette drawn from
# ImageMagick primitives (a primitive written "hole ..." cuts the silhouette),
# filled with one colour and given an inner outline in another, so every shape
# gets the same crisp edge without hand-placed outline pixels.
# Layers are stacked in the order they are made.

# One palette for everything: the blue of the application icon, its gold,
# greys, and a green and a red accent; each with a darker shade for outlines.
BLUE='#1f5fa8' BLUE_D='#123a66' BLUE_L='#7eaee6'
GOLD='#f2b632' GOLD_D='#8a620e' GOLD_M='#d99a1c' GOLD_L='#fbe3a0'
GREY_1='#333333' GREY_2='#6e6e6e' GREY_3='#a6a6a6' GREY_4='#d2d2d2' GREY_5='#f5f5f5'
GREEN='#3a9d3f' GREEN_D='#1d5c22'
RED='#cf3b30' RED_D='#7a1d17'
SKIN='#f6d9b0'
WHITE='#ffffff'

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

SIZE=16      # size of the finished picture
SCALE=1      # silhouettes are drawn this many times larger, then reduced
OUTLINE=Diamond:1   # one pixel, following the four-neighbour edge
AA=+antialias       # whole pixels only: at 16 x 16 blended edges look blurred
LAYERS=()

# layer FILL EDGE PRIMITIVE...
layer() {
    local fill=$1 edge=$2 px=$((SIZE * SCALE))
    shift 2
    local draw=()
    for p in "$@"; do
        case $p in
        hole\ *) draw+=(-fill black -draw "scale $SCALE,$SCALE ${p#hole }") ;;
        *) draw+=(-fill white -draw "scale $SCALE,$SCALE $p") ;;
        esac
    done
    local out=$WORK/layer${#LAYERS[@]}.png
    convert -size "${px}x${px}" xc:black "$AA" "${draw[@]}" -write mpr:mask +delete \
        \( mpr:mask -background "$fill" -alpha shape \) \
        \( mpr:mask -virtual-pixel black -morphology EdgeIn "$OUTLINE" \
           -background "$edge" -alpha shape \) \
        -composite "PNG32:$out"
    LAYERS+=("$out")
}

# A layer of one colour with no outline, for small details.
flat() {
    local colour=$1
    shift
    layer "$colour" "$colour" "$@"
}

# picture FILE: stacks the layers made since the last picture into FILE.
picture() {
    local px=$((SIZE * SCALE)) stack=()
    for l in "${LAYERS[@]}"; do stack+=("$l" -composite); done
    convert -size "${px}x${px}" xc:none "${stack[@]}" \
        -filter box -resize "${SIZE}x${SIZE}" "${NODATE[@]}" "PNG32:$1"
    LAYERS=()
}

# ---------------------------------------------------------------------------
# Navigation tree pictures, 16 x 16, in image-list order.
mkdir -p tree

# 0: a USB key, body to the left, plug to the right.
layer "$BLUE" "$BLUE_D" 'rectangle 0,4 9,11'
flat "$BLUE_L" 'rectangle 1,5 8,5'
flat "$GOLD" 'rectangle 3,7 4,8'
layer "$GREY_4" "$GREY_1" 'rectangle 9,5 15,10'
flat "$GREY_1" 'rectangle 11,7 11,8' 'rectangle 13,7 13,8'
picture tree/00.png

# 1: closed folder.
layer "$GOLD" "$GOLD_D" 'rectangle 1,2 6,5'
layer "$GOLD" "$GOLD_D" 'rectangle 1,4 14,13'
flat "$GOLD_L" 'rectangle 2,5 13,5'
picture tree/01.png

# 2: open folder: the back in a darker gold, the front flap tipped forward.
layer "$GOLD_M" "$GOLD_D" 'rectangle 1,2 6,5'
layer "$GOLD_M" "$GOLD_D" 'rectangle 1,4 13,13'
flat "$GREY_5" 'rectangle 3,5 11,7'
layer "$GOLD" "$GOLD_D" 'polygon 4,7 15,7 12,13 1,13'
picture tree/02.png

# 3: certificate: a sheet with lines and a sealed ribbon.
layer "$GREY_5" "$GREY_2" 'rectangle 0,1 15,12'
flat "$BLUE" 'rectangle 2,3 13,3'
flat "$GREY_3" 'rectangle 2,5 10,5' 'rectangle 2,7 7,7' 'rectangle 2,9 6,9'
layer "$RED" "$RED_D" 'rectangle 8,11 10,15' 'rectangle 12,11 14,15'
layer "$GOLD" "$GOLD_D" 'circle 11.5,9.5 11.5,6'
picture tree/03.png

# Keys: a ring with a hole, a shaft and teeth.
# key_small X Y FILL EDGE draws a 14 x 6 key with its top left corner at X,Y.
key_small() {
    local x=$1 y=$2 fill=$3 edge=$4
    layer "$fill" "$edge" \
        "rectangle $((x + 4)),$((y + 1)) $((x + 13)),$((y + 3))" \
        "rectangle $((x + 9)),$((y + 3)) $((x + 10)),$((y + 5))" \
        "rectangle $((x + 12)),$((y + 3)) $((x + 13)),$((y + 4))"
    layer "$fill" "$edge" "circle $((x + 2)),$((y + 2)) $((x + 2)),$((y + 5))" \
        "hole point $((x + 2)),$((y + 2))"
}

# 4: key pair.
key_small 0 1 "$GOLD" "$GOLD_D"
key_small 2 9 "$BLUE_L" "$BLUE_D"
picture tree/04.png

# 5: single key.
layer "$GOLD" "$GOLD_D" 'rectangle 6,6 15,9' 'rectangle 8,9 10,12' 'rectangle 12,9 14,11'
layer "$GOLD" "$GOLD_D" 'circle 3.5,7.5 3.5,3' 'hole rectangle 3,7 4,8'
picture tree/05.png

# Padlocks share the body; the shackle is raised and free on one side when open.
padlock_body() {
    layer "$GOLD" "$GOLD_D" 'rectangle 2,7 13,14'
    flat "$GOLD_L" 'rectangle 3,8 12,8'
    flat "$GREY_1" 'rectangle 7,10 8,12'
}

# 6: closed padlock.
flat "$GREY_2" 'rectangle 6,1 9,2' 'rectangle 5,2 10,3' 'rectangle 4,3 5,7' 'rectangle 10,3 11,7'
padlock_body
picture tree/06.png

# 7: information.
layer "$BLUE" "$BLUE_D" 'circle 7.5,7.5 7.5,0'
flat "$WHITE" 'rectangle 7,3 8,4' 'rectangle 6,6 8,6' 'rectangle 7,6 8,11' 'rectangle 6,12 9,12'
picture tree/07.png

# 8: disc with two wedges of reflected light and a hub.
layer "$GREY_4" "$GREY_2" 'circle 7.5,7.5 7.5,0' 'hole rectangle 7,7 8,8'
flat "$BLUE_L" 'polygon 7.5,7.5 1,4.8 2.5,2.5 4.8,1' 'hole circle 7.5,7.5 7.5,5'
flat "$GOLD_L" 'polygon 7.5,7.5 14,10.2 12.5,12.5 10.2,14' 'hole circle 7.5,7.5 7.5,5'
layer "$GREY_5" "$GREY_2" 'circle 7.5,7.5 7.5,5' 'hole rectangle 7,7 8,8'
picture tree/08.png

# 9: key list: three USB keys stacked.
for row in 0 1 2; do
    x=$row y=$((row * 5))
    layer "$BLUE" "$BLUE_D" "rectangle $x,$y $((x + 8)),$((y + 4))"
    layer "$GREY_4" "$GREY_1" "rectangle $((x + 8)),$((y + 1)) $((x + 13)),$((y + 3))"
done
picture tree/09.png

# 10: computer monitor on a stand.
layer "$GREY_3" "$GREY_1" 'rectangle 0,1 15,11'
layer "$BLUE" "$BLUE" 'rectangle 2,3 13,9'
flat "$BLUE_L" 'rectangle 3,4 7,4' 'rectangle 3,5 4,5'
flat "$GREY_2" 'rectangle 6,12 9,12'
layer "$GREY_3" "$GREY_1" 'rectangle 3,13 12,15'
picture tree/10.png

# 11: pencil, point at the bottom left.
layer "$GOLD" "$GOLD_D" 'polygon 3,9 7,5 10,8 6,12'
layer "$GREY_4" "$GREY_2" 'polygon 7,5 9,3 12,6 10,8'
layer "$RED" "$RED_D" 'polygon 9,3 11,1 14,4 12,6'
layer "$SKIN" "$GOLD_D" 'polygon 3,9 6,12 1,14'
flat "$GREY_1" 'polygon 1,12 3,14 0,15'
picture tree/11.png

# 12: administrator: a person in a suit and tie.
layer "$SKIN" "$GOLD_D" 'circle 7.5,4 7.5,0'
layer "$BLUE" "$BLUE_D" 'roundrectangle 1,9 14,19 4,4'
flat "$WHITE" 'polygon 5,10 10,10 7.5,13'
flat "$RED" 'rectangle 7,11 8,14'
flat "$RED_D" 'rectangle 7,10 8,10'
picture tree/12.png

# 13: gear.
layer "$GREY_3" "$GREY_1" 'circle 7.5,7.5 7.5,2' \
    'rectangle 6,0 9,15' 'rectangle 0,6 15,9' \
    'polygon 1.5,3.5 3.5,1.5 13.5,11.5 11.5,13.5' 'polygon 11.5,1.5 13.5,3.5 3.5,13.5 1.5,11.5' \
    'hole circle 7.5,7.5 7.5,5.5'
picture tree/13.png

# 14: open padlock.
flat "$GREY_2" 'rectangle 6,0 9,1' 'rectangle 5,1 10,2' 'rectangle 4,2 5,7' 'rectangle 10,2 11,4'
padlock_body
picture tree/14.png

# 15: two arrows chasing each other round a circle: each is half a ring,
# shortened at its tail to leave room for the other's head.
layer "$GREEN" "$GREEN_D" 'circle 7.5,7.5 7.5,1.5' 'hole circle 7.5,7.5 7.5,4.5' \
    'hole rectangle 0,8 15,15' 'hole rectangle 0,0 6,7' 'polygon 8.5,7 15.5,7 12,11'
layer "$GREEN" "$GREEN_D" 'circle 7.5,7.5 7.5,1.5' 'hole circle 7.5,7.5 7.5,4.5' \
    'hole rectangle 0,0 15,7' 'hole rectangle 9,8 15,15' 'polygon 6.5,8 -0.5,8 3,4'
picture tree/15.png

# Trays for export and import.
tray() {
    layer "$GREY_3" "$GREY_1" 'rectangle 0,8 3,15' 'rectangle 12,8 15,15' 'rectangle 0,12 15,15'
}
# arrow_up / arrow_down FILL EDGE TOP: a broad arrow, nine pixels tall, from TOP.
arrow_up() {
    local t=$3
    layer "$1" "$2" "polygon 7.5,$t 13,$((t + 5)) 2,$((t + 5))" \
        "rectangle 5,$((t + 5)) 10,$((t + 9))"
}
arrow_down() {
    local t=$3
    layer "$1" "$2" "rectangle 5,$t 10,$((t + 4))" \
        "polygon 2,$((t + 4)) 13,$((t + 4)) 7.5,$((t + 9))"
}

# 16: export, an arrow rising out of a tray.
tray
arrow_up "$BLUE" "$BLUE_D" 0
picture tree/16.png

# 17: import, an arrow dropping into a tray.
tray
arrow_down "$GREEN" "$GREEN_D" 2
picture tree/17.png

# ---------------------------------------------------------------------------
# Login page picture, 48 x 48: a padlock with a USB key in front of it. Drawn
# four times larger with smooth edges and reduced, so curves stay soft.
SIZE=48 SCALE=4 OUTLINE=Disk:6 AA=-antialias

layer "$GREY_3" "$GREY_1" 'roundrectangle 7,1 31,30 12,12' 'hole roundrectangle 13,7 25,30 6,6'
layer "$GOLD" "$GOLD_D" 'roundrectangle 1,18 37,44 4,4'
flat "$GOLD_L" 'rectangle 4,21 34,23'
flat "$GREY_1" 'circle 14,28 14,24.5' 'polygon 12,29 16,29 17,37 11,37'
layer "$BLUE" "$BLUE_D" 'roundrectangle 19,30 35,46 3,3'
flat "$BLUE_L" 'rectangle 22,33 32,34'
flat "$GOLD" 'circle 25,39.5 25,37'
layer "$GREY_4" "$GREY_1" 'rectangle 34,33.5 47,42.5'
flat "$GREY_1" 'rectangle 37,36 39.5,38.5' 'rectangle 41.5,36 44,38.5'
picture login.png
