#!/usr/bin/env bash
# Fails when a C++ file of the project differs from .clang-format; prints the files that do.
set -uo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files -- 'src/*.[ch]pp' 'tests/*.[ch]pp' 'tools/*.[ch]pp' 'bench/*.[ch]pp' 'fuzz/*.[ch]pp')
clang-format --dry-run --Werror "${files[@]}"
