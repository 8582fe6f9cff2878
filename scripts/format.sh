#!/usr/bin/env bash
# Formats the C++ lines changed since the style was introduced (the commit that
# added .clang-format), or a given base, with Debian's clang-format. Old lines
# nobody touches keep their form: there is no mass reformat.
#
#   bash scripts/format.sh            formats the changed lines in place
#   bash scripts/format.sh --check    fails, showing the diff, when a changed line is not formatted
#   FORMAT_BASE=<commit> bash scripts/format.sh [--check]
set -euo pipefail
cd "$(dirname "$0")/.."

check=0
if [ "${1:-}" = "--check" ]; then check=1; fi

if ! command -v git-clang-format >/dev/null 2>&1; then
  echo "git-clang-format não encontrado (pacote clang-format)" >&2
  exit 1
fi
base="${FORMAT_BASE:-$(git log --diff-filter=A --format=%H -- .clang-format 2>/dev/null | tail -1)}"
if [ -z "$base" ] || ! git cat-file -e "$base^{commit}" 2>/dev/null; then
  echo "format: the commit that introduced .clang-format is not in this clone's history; nothing checked"
  exit 0
fi

paths=(src tests bench main.cpp tools)
if [ "$check" -eq 1 ]; then
  out="$(git clang-format --diff --extensions cpp,hpp,h,cc "$base" -- "${paths[@]}" || true)"
  case "$out" in
    "" | "no modified files to format" | "clang-format did not modify any files")
      echo "format: the changed lines follow .clang-format"
      ;;
    *)
      echo "$out"
      echo "format: lines changed since ${base:0:10} are not formatted; run bash scripts/format.sh" >&2
      exit 1
      ;;
  esac
else
  # --force: the lines changed in the working tree are the ones to format.
  git clang-format --force --extensions cpp,hpp,h,cc "$base" -- "${paths[@]}" || true
fi
