#!/bin/sh
# Writes the package's changelog.gz: one entry for the version the build
# took (scripts/version.sh --write), dated with the commit's date (the
# build's time where there is no git), in Debian's changelog form, which
# dpkg and lintian read. Leaves OUT untouched when unchanged, as the build
# runs this every time.
#   scripts/changelog.sh VERSION-FILE MAINTAINER OUT
set -eu
version_file=$1 maintainer=$2 out=$3
cd "$(dirname "$0")/.."
version=$(cat "$version_file")
g() { git -c safe.directory="$PWD" "$@" 2>/dev/null; }
# As scripts/version.sh: only this tree's own history.
if [ "$(g rev-parse --show-toplevel)" = "$(pwd -P)" ] && commit=$(g rev-parse --short=7 HEAD); then
  date=$(LC_ALL=C TZ=UTC0 g log -1 --format=%cd --date=format-local:'%a, %d %b %Y %H:%M:%S +0000' HEAD)
  what="built from commit $commit"
else
  date=$(LC_ALL=C date -u '+%a, %d %b %Y %H:%M:%S +0000')
  what="built from a tree without git history"
fi
printf '%s\n' "wrenfold ($version) unstable; urgency=medium" "" \
  "  * wrenfold $version, $what." "" " -- $maintainer  $date" >"$out.text"
# -n: no name or time stamp in the gzip header, so the same entry gives
# the same bytes.
gzip -9nc "$out.text" >"$out.new"
rm -f "$out.text"
if cmp -s "$out.new" "$out"; then rm -f "$out.new"; else mv "$out.new" "$out"; fi
