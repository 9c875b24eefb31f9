#!/usr/bin/env bash
# The README and the man page name the options each command's --help names, and
# no option that none of them has.
#   docs_agree.sh BOOK_BINDER SOURCE_DIR
set -euo pipefail
BINDER="$1"
SOURCE="$2"
fail() { echo "FAIL: $*" >&2; exit 1; }

options_of() { grep -oE -- '(^|[ [,])(--[a-z][a-z-]*|-[a-zA-Z])\b' | grep -oE -- '-+[a-zA-Z-]+' | sort -u; }
# The man page's text as it reads (roff's "\-" is "-").
man_text="$(sed -e 's/\\-/-/g' -e 's/\\f[BIRP]//g' "$SOURCE/packaging/book-binder.1")"
readme="$(cat "$SOURCE/README.md")"

all_help=""
for command in bind pack list verify extract info desktop read; do
  help="$("$BINDER" "$command" --help)"
  all_help+="$help"$'\n'
  # The man page describes every command's options in its own section.
  section="$(awk -v c="$command" '/^\.SS /{on = ($2 == c)} on' <<<"$man_text")"
  for option in $(options_of <<<"$help"); do
    case "$option" in -h|--help) continue ;; esac
    grep -qE -- "(^|[ ,\"])$option([ ,\"=]|$)" <<<"$section" || fail "man page, section $command, lacks $option"
    # The README shows bind's and pack's options.
    case "$command" in bind|pack)
      grep -qE -- "(^|[[ \`])$option([] \`=]|$)" <<<"$readme" || fail "README lacks $command's $option" ;;
    esac
  done
done
all_help+="$("$BINDER" --help)"
# Nothing documented that --help does not know.
for option in $(options_of <<<"$man_text") $(grep -oE -- '`[^`]*`' <<<"$readme" | options_of); do
  case "$option" in -h|--help|-V|--version|--name=value|--name) continue ;; esac
  grep -qE -- "(^|[ [,])$option\b" <<<"$all_help" || fail "$option is documented but no --help names it"
done
"$BINDER" --help | grep -q -- "--version" || fail "--help does not name --version"
grep -qF -- '-V ", " --version' <<<"$man_text" || fail "man page lacks -V, --version"
echo "PASS: README and man page agree with --help"
