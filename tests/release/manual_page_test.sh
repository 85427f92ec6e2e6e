#!/usr/bin/env bash
# The manual page as man shows it: it renders without a warning from groff and says where certified
# builds come from and what stays after the package is removed, and how to remove that too.
set -euo pipefail
page=$1
warnings=$(groff -man -Tutf8 -ww -z "$page" 2>&1 || true)
[[ -z $warnings ]] || { echo "groff warns about $page: $warnings" >&2; exit 1; }
text=$(MANWIDTH=200 man --nj --nh -l "$page" 2>/dev/null | col -b | tr -s ' \n' ' ')
expect() {
  grep -qF -- "$1" <<<"$text" || { echo "the manual page does not say: $1" >&2; echo "$text" >&2; exit 1; }
}
expect "CERTIFIED BUILDS"
expect "Certified builds come from the publisher of Stillwend"
expect "section “Certifying a release”"
expect "REMOVAL"
expect "removes the program only"
expect "\$XDG_DATA_HOME/com.tavimoor.desktop"
expect "com.tavimoor.desktop.vault"
expect "com.tavimoor.desktop.spark"
expect "Delete all local data"
expect "Delete Everything Permanently"
expect "secret-tool clear service com.tavimoor.desktop.vault"
