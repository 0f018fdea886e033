#!/usr/bin/env bash
# Builds seed corpora for the preview-extraction fuzz targets from the shared
# samples plus a few small generated pictures.
# Usage: make_corpus.sh OUT_DIR [SAMPLES_DIR]
set -euo pipefail
out=${1:?output folder}
samples=${2:-${NORVELLE_SAMPLES:-$(cd "$(dirname "$0")/../../../.." && pwd)/shared/samples}}
[ -d "$samples" ] || { echo "sample folder missing: $samples" >&2; exit 1; }
mkdir -p "$out"/{raw,jpeg,exif,attach,heif}

# Small real files as they are (the 6.5 MB full-size JPEG is left out).
find "$samples" -type f ! -name README.md -size -1000k | while read -r f; do
  name=$(basename "$f")
  cp "$f" "$out/raw/$name"; cp "$f" "$out/exif/$name"
  case "$name" in *.jpg|*.JPG) cp "$f" "$out/jpeg/$name" ;; esac
done

# Small JPEGs in every orientation, colour and grey, baseline and progressive.
tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
convert -size 40x24 gradient:red-blue -quality 80 "$tmp/colour.jpg"
convert -size 40x24 gradient: -colorspace Gray -quality 80 "$tmp/grey.jpg"
convert -size 40x24 gradient:green-yellow -interlace JPEG -quality 80 "$tmp/progressive.jpg"
for kind in colour grey progressive; do
  for o in 1 3 6 8; do
    cp "$tmp/$kind.jpg" "$out/jpeg/$kind-$o.jpg"
    exiftool -q -overwrite_original -Make=Maker -Copyright=Someone -GPSLatitude=35 -Orientation=$o -n "$out/jpeg/$kind-$o.jpg"
  done
done
for f in "$out"/jpeg/*-6.jpg; do
  # The same pictures inside a RAW-like file and as attach targets.
  { head -c 300 /dev/urandom | tr -d '\377'; cat "$f"; head -c 300 /dev/urandom | tr -d '\377'; } > "$out/raw/wrapped-$(basename "$f").bin"
  { printf '\000\100\000'; cat "$f"; } > "$out/attach/$(basename "$f").bin"
done
cp "$out"/jpeg/colour-1.jpg "$out/exif/"

# The EXIF reader: the first 64 KiB of every sample (the EXIF comes first),
# the Canon CR2 with the magic numbers of RW2 and ORF, and small PNG and WebP
# files with EXIF (the HEIF ones are added below).
find "$samples" -type f ! -name README.md | while read -r f; do
  head -c 65536 "$f" >"$out/exif/cut-$(basename "$f")"
done
cr2="$samples/raw/cr2/exiftool_CanonRaw.cr2"
for pair in 'rw2 U\000' 'orf RO' 'ors RS'; do
  read -r name magic <<<"$pair"
  { head -c 2 "$cr2"; printf "$magic"; tail -c +5 "$cr2"; } >"$out/exif/magic.$name"
done
for kind in png webp; do
  convert -size 16x8 gradient: "$out/exif/small.$kind"
  exiftool -q -overwrite_original -Make=Maker -ExposureTime=0.004 -Orientation=6 -n "$out/exif/small.$kind"
done

# Small HEIF files from Debian's heif-enc: 8 bits with EXIF and a thumbnail
# item, 10 bits from a 16-bit PNG, a grey one.
heif-enc -q 50 -t 16 -o "$out/heif/colour.heic" "$out/jpeg/colour-6.jpg" >/dev/null
heif-enc -q 50 -o "$out/heif/grey.heic" "$out/jpeg/grey-1.jpg" >/dev/null
convert -size 40x24 gradient:red-blue -depth 16 "PNG48:$tmp/deep.png"
heif-enc -q 50 -b 10 -o "$out/heif/deep.heic" "$tmp/deep.png" >/dev/null
cp "$out/heif/colour.heic" "$out/exif/"
echo "corpora in $out"
