#!/bin/sh

# SPDX-FileCopyrightText: 2026 morvane maintainers
#
# SPDX-License-Identifier: MIT

# survey_seeds.sh SURVEY OUT: seeds for the survey's fuzz targets. OUT/archive
# gets a small dump in each form (tar, tar.gz, zip, cpio, tar.zst, xz),
# every fixture dump and every hostile archive of the tests, and the
# archives the oracle of their reading found (tests/golden/archives);
# OUT/line gets each line that SURVEY writes for them, one a file.
set -eu
survey=$1
out=$2
src=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out/archive" "$out/line" "$work/tree/etc/dynamic"
printf '[StreamProfile.S0]\nName = Quality\n[StreamProfile.S1]\nName = Quality\n' > "$work/tree/etc/dynamic/streamprofile.conf"
ln -s streamprofile.conf "$work/tree/etc/dynamic/link"
ln "$work/tree/etc/dynamic/streamprofile.conf" "$work/tree/etc/dynamic/hard"
a=$out/archive
bsdtar -C "$work/tree" -cf "$a/seed.tar" etc
bsdtar -C "$work/tree" -czf "$a/seed.tar.gz" etc
bsdtar -C "$work/tree" --format=zip -cf "$a/seed.zip" etc
bsdtar -C "$work/tree" --format=cpio -cf "$a/seed.cpio" etc
bsdtar -C "$work/tree" --zstd -cf "$a/seed.tar.zst" etc
bsdtar -C "$work/tree" -cJf "$a/seed.tar.xz" etc
python3 -c 'import lzma, sys; sys.stdout.buffer.write(lzma.compress(open(sys.argv[1], "rb").read()))' \
    "$work/tree/etc/dynamic/streamprofile.conf" > "$a/seed.xz"
# A support case's archive around a device's dump.
cp "$a/seed.tar.gz" "$work/SN1.tar.gz"
bsdtar -C "$work" --format=zip -cf "$a/nested.zip" SN1.tar.gz
sh "$src/tests/survey_fixtures.sh" "$work/fixtures" > "$work/fixtures.list"
python3 "$src/tests/hostile_dumps.py" "$work/hostile"
python3 "$src/tests/budget_dumps.py" "$work/budget"
for f in "$work"/fixtures/* "$work"/hostile/* "$work"/budget/* "$src"/tests/golden/archives/*; do
    [ "$(basename "$f")" != expected.tsv ] || continue
    [ -f "$f" ] && cp "$f" "$a/$(basename "$(dirname "$f")")-$(basename "$f")"
done
# xz writes a dictionary of 8 MiB into each stream, which the decoder
# allocates whatever the stream holds, and a fuzzer's mutants of a seed keep
# it: each sound xz seed of up to 1 MiB of data is written again with the
# least dictionary, its data and check kept, so that its mutants are read in
# what they hold. The budgets' seeds stay as they are.
python3 - "$a"/*.xz <<'PY'
import lzma, sys
for name in sys.argv[1:]:
    with open(name, "rb") as f:
        data = f.read()
    d = lzma.LZMADecompressor(lzma.FORMAT_XZ)
    try:
        plain = d.decompress(data, 1 << 20)
    except lzma.LZMAError:
        continue
    if not d.eof or d.unused_data:
        continue
    with open(name, "wb") as f:
        f.write(lzma.compress(plain, lzma.FORMAT_XZ, d.check, filters=[{"id": lzma.FILTER_LZMA2, "dict_size": 4096}]))
PY
find "$a" -type f | sort > "$work/all.list"
"$survey" --jobs 4 --key=path --from "$work/all.list" --jsonl "$work/lines.jsonl" > /dev/null || [ $? -eq 3 ]
split -l 1 -a 3 "$work/lines.jsonl" "$out/line/line-"
