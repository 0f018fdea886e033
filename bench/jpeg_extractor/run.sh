#!/usr/bin/env bash
# Preview-extraction benchmarks, every figure against a peer measured in the
# same run:
#  1. 20 CR2 files of about 6.5 MB with a 6000x4000 preview through our
#     extract_preview in one process, against `exiv2 -f -ep` and
#     `exiftool -b -PreviewImage -w` over the same 20 files, and against a
#     plain read of the files;
#  2. turning a 6000x4000 JPEG with orientation 6 upright, against
#     ImageMagick `convert -auto-orient -quality 90` on one thread;
#  3. the candidate scan over 100 MB without any JPEG, in GB/s, against a
#     plain read of the same buffer.
# Usage: bench/jpeg_extractor/run.sh [RELEASE_BUILD_DIR]   (default build/bench-jpeg)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/bench-jpeg}
samples=${NORVELLE_SAMPLES:-$(cd "$root/.." && pwd)/shared/samples}
[ -d "$samples" ] || { echo "sample folder missing: $samples (set NORVELLE_SAMPLES)" >&2; exit 1; }
for tool in exiv2 exiftool; do command -v $tool >/dev/null || { echo "$tool is not installed" >&2; exit 1; }; done
[ -x /usr/bin/convert ] || { echo "ImageMagick is not installed (/usr/bin/convert)" >&2; exit 1; }

if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DNORVELLE_TESTS=OFF -DNORVELLE_BENCH=ON >/dev/null
fi
cmake --build "$build" --target jpeg_extract_batch jpeg_extractor_scan_bench -j2 >/dev/null
batch=$(find "$build" -name jpeg_extract_batch -type f -perm -u+x | head -1)
scan=$(find "$build" -name jpeg_extractor_scan_bench -type f -perm -u+x | head -1)

work=$build/jpeg_extractor_bench_work
rm -rf "$work"; mkdir -p "$work/raw" "$work/out"
camera_jpeg=$samples/jpeg/fullsize/exif_sony-alpha-6000.jpg

# The batch: a real CR2 container with the real 6000x4000 camera JPEG as its preview.
cp "$samples/raw/cr2/exiftool_CanonRaw.cr2" "$work/base.cr2"; chmod u+w "$work/base.cr2"
exiftool -q -overwrite_original "-PreviewImage<=$camera_jpeg" "$work/base.cr2"
for i in $(seq -w 1 20); do cp "$work/base.cr2" "$work/raw/IMG_00$i.CR2"; done
files=("$work"/raw/*.CR2)

# Best of five wall-clock runs, in milliseconds; the output folder is emptied before each.
best_ms() {
  local best=""
  for _ in 1 2 3 4 5; do
    rm -rf "$work/out"; mkdir -p "$work/out"
    local start end
    start=$(date +%s%N)
    "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; exit 1; }
    end=$(date +%s%N)
    local ms=$(( (end - start) / 1000000 ))
    if [ -z "$best" ] || [ "$ms" -lt "$best" ]; then best=$ms; fi
  done
  echo "$best"
}

"$batch" --read-only "$work/out" "${files[@]}" >/dev/null   # warm the page cache
n=${#files[@]}
ours=$(best_ms "$batch" "$work/out" "${files[@]}")
read_only=$(best_ms "$batch" --read-only "$work/out" "${files[@]}")
exiv2_ms=$(best_ms exiv2 -f -ep -l "$work/out" "${files[@]}")
exiftool_ms=$(best_ms exiftool -q -b -PreviewImage -w "$work/out/%f.jpg" "${files[@]}")

awk -v n="$n" -v ours="$ours" -v rd="$read_only" -v e2="$exiv2_ms" -v et="$exiftool_ms" 'BEGIN {
  best = e2 < et ? e2 : et; peer = e2 < et ? "exiv2" : "exiftool";
  printf "RAW batch, %d CR2 files of 6.6 MB with a 6000x4000 preview, one process each (best of 5):\n", n;
  printf "  ours (read + extract + EXIF + write) %7.2f ms/file\n", ours / n;
  printf "  plain read of the same files         %7.2f ms/file\n", rd / n;
  printf "  exiv2 -f -ep                         %7.2f ms/file\n", e2 / n;
  printf "  exiftool -b -PreviewImage -w         %7.2f ms/file\n", et / n;
  printf "  ours is %.1fx faster than %s (goal: 3x); ours takes %.1fx a plain read\n", best / (ours > 0 ? ours : 1), peer, ours / (rd > 0 ? rd : 1);
}'

# Turning upright: our JPEG path (decode, rotate, encode, new EXIF) against ImageMagick.
cp "$camera_jpeg" "$work/sideways.jpg"; chmod u+w "$work/sideways.jpg"
exiftool -q -overwrite_original -Orientation=6 -n "$work/sideways.jpg"
ours_rot=$(best_ms "$batch" "$work/out" "$work/sideways.jpg")
im_rot=$(best_ms env MAGICK_THREAD_LIMIT=1 /usr/bin/convert -limit thread 1 "$work/sideways.jpg" -auto-orient -quality 90 "$work/out/im.jpg")
awk -v ours="$ours_rot" -v im="$im_rot" 'BEGIN {
  printf "Orientation 6 on a 6000x4000 JPEG (whole process, best of 5):\n";
  printf "  ours %d ms; ImageMagick convert -auto-orient -quality 90 (1 thread) %d ms; ours is %.2fx faster (goal: 2x)\n", ours, im, im / (ours > 0 ? ours : 1);
}'

# Scan speed, in-process.
"$scan" --benchmark_min_time=2 2>/dev/null | tail -n 1
