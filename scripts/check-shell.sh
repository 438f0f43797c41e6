#!/usr/bin/env bash
# check-shell.sh: shellcheck over every shell script of scripts/ and tests/e2e/, following
# what they source. Fails on any finding, notes included (CTest kpx_shellcheck).
set -euo pipefail
cd "$(dirname "$0")/.."
if ! command -v shellcheck >/dev/null; then
  echo "shellcheck is missing: scripts/deps.sh installs it"
  exit 1
fi
mapfile -t files < <(find scripts tests/e2e -name '*.sh' -type f | sort)
shellcheck --external-sources --source-path=SCRIPTDIR "${files[@]}"
echo "shellcheck: ${#files[@]} scripts clean"
