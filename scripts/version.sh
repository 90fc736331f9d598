#!/bin/sh
# Prints wrenfold's version: the project's own (CMakeLists.txt) and, in a
# git checkout, "+git<commit date>.<commit count>.<short hash>", so that
# each later commit's package sorts after the one before it and an upgrade
# upgrades. Without git (an image's build context, a tarball): the plain
# project version. $WRENFOLD_VERSION, when set, is used as it stands (the
# image's build gets it as a build argument).
#   --tag          the same with '-' for '+', which image tags can't hold
#   --write FILE   writes it to FILE, leaving FILE untouched when unchanged
#                  (the build runs this every time)
set -eu
cd "$(dirname "$0")/.."

version=${WRENFOLD_VERSION:-}
if [ -z "$version" ]; then
  version=$(sed -n 's/^project(wrenfold VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
  # safe.directory: a root building in someone else's clone is refused by
  # git otherwise, and would silently get the plain version.
  g() { git -c safe.directory="$PWD" "$@" 2>/dev/null; }
  # Only this tree's own history: sources unpacked inside another git
  # checkout are no commit of it.
  if [ "$(g rev-parse --show-toplevel)" = "$(pwd -P)" ] && count=$(g rev-list --count HEAD); then
    date=$(TZ=UTC0 g log -1 --format=%cd --date=format-local:%Y%m%d HEAD)
    version="$version+git$date.$count.$(g rev-parse --short=7 HEAD)"
  fi
fi

case ${1:-} in
  --tag) echo "$version" | tr + - ;;
  --write)
    if [ "$(cat "$2" 2>/dev/null)" != "$version" ]; then
      echo "$version" >"$2.new" && mv "$2.new" "$2"
    fi ;;
  *) echo "$version" ;;
esac
