#!/usr/bin/env bash
# Fails, naming each file, where a C++ source or header of ours differs from what the
# repository's .clang-format makes of it. Ours: the files git tracks or would track, so the
# lz4 source and build trees (both ignored) stay out.
# Usage: check_format.sh <repository> <clang-format> <git>
set -euo pipefail
repository=$1
clang_format=$2
git=$3
cd "$repository"
mapfile -t sources < <("$git" ls-files --cached --others --exclude-standard -- \
    '*.cpp' '*.h' ':!:third_party/')
[ ${#sources[@]} -gt 0 ] || { echo "check_format: no C++ sources found in $repository" >&2; exit 1; }
existing=()
for source in "${sources[@]}"; do
    [ -f "$source" ] && existing+=("$source") # not one deleted from the work tree only
done
if "$clang_format" --dry-run -Werror "${existing[@]}" >/dev/null 2>&1; then
    echo "${#existing[@]} C++ files formatted as .clang-format says"
    exit 0
fi
differing=()
for source in "${existing[@]}"; do
    "$clang_format" --dry-run -Werror "$source" >/dev/null 2>&1 || differing+=("$source")
done
if [ ${#differing[@]} -gt 0 ]; then
    echo "Not formatted as .clang-format says (clang-format -i FILE mends them):"
    printf '  %s\n' "${differing[@]}"
else
    echo "clang-format failed over the whole set, though each file passes alone" >&2
fi
exit 1
