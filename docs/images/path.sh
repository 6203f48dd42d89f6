#!/bin/sh
# Draws docs/images/path.png: a box moved along a path of three keyframes over
# a ring and down its hole, too near its side, in the page of korviz view,
# which opens at the first contact; headless Chromium takes the screenshot.
# Needs korviz on PATH, its viewer built (the korviz_viewer target) and
# chromium. Run: sh docs/images/path.sh (writes path.png beside this script).
set -eu
out="$(cd "$(dirname "$0")" && pwd)/path.png"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work"

korviz make torus ring.voxtree --depth 6
korviz make box box.voxtree --depth 4 --half-size 0.3
cat >down.csv <<'EOF'
# over the ring turning an eighth of a turn, then down its hole, too near its side
1,0,0,0,1,0,0,0,1,1,0.8,0.9
0.7071068,0.7071068,0,-0.7071068,0.7071068,0,0,0,1,0.22,-0.22,0.8
0.7071068,0.7071068,0,-0.7071068,0.7071068,0,0,0,1,0.22,-0.22,-0.8
EOF
korviz path box.voxtree ring.voxtree --path down.csv --clearance 0.02
korviz view box.voxtree ring.voxtree --path down.csv --contacts --clearance 0.02 -o down.html
# Chromium refuses to run as root without --no-sandbox.
sandbox=""
if [ "$(id -u)" = 0 ]; then sandbox="--no-sandbox"; fi
chromium --headless $sandbox --window-size=900,800 --virtual-time-budget=8000 \
  --screenshot="$work/down.png" down.html 2>/dev/null
cp down.png "$out"
echo "$out: $(wc -c <"$out") bytes"
