#!/usr/bin/env bash
# Builds the two workbook templates in plantillas/ from their readable sources in plantillas/src/
# with LibreOffice headless, then checks each result: the file type by its first bytes, and the
# cells, by reading the built file back to CSV and comparing with the source read the same way.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
src="$root/plantillas/src"
out="$root/plantillas"

command -v soffice >/dev/null || { echo "soffice not found: run scripts/install-deps.sh" >&2; exit 1; }

# A private profile and work folder, so a LibreOffice already running on the machine
# (or another build) neither takes over the conversion nor shares its profile.
work="$(mktemp -d /tmp/tarvelo-templates.XXXXXX)"
trap 'rm -rf "$work"' EXIT
profile="file://$work/profile"

convert() { # <filter> <output folder> <source>
  soffice "-env:UserInstallation=$profile" --headless --norestore --nolockcheck \
    --convert-to "$1" --outdir "$2" "$3" >"$work/soffice.log" 2>&1 || {
    cat "$work/soffice.log" >&2; return 1; }
}

# UTF-8 CSV, comma separated, text quoted: enough to see every label where it must be.
csv_filter='csv:Text - txt - csv (StarCalc):44,34,76'

build() { # <name> <extension> <filter> <first bytes in hex>
  local name="$1" ext="$2" filter="$3" magic="$4"
  mkdir -p "$work/built" "$work/csv-src" "$work/csv-built"
  convert "$ext:$filter" "$work/built" "$src/$name.fods"
  local built="$work/built/$name.$ext"
  [ -s "$built" ] || { echo "$name.$ext: conversion produced nothing" >&2; cat "$work/soffice.log" >&2; exit 1; }

  local head
  head="$(head -c $(( ${#magic} / 2 )) "$built" | od -An -tx1 | tr -d ' \n')"
  [ "$head" = "$magic" ] || { echo "$name.$ext: unexpected file type (starts with $head)" >&2; exit 1; }

  convert "$csv_filter" "$work/csv-src" "$src/$name.fods"
  convert "$csv_filter" "$work/csv-built" "$built"
  if ! cmp -s "$work/csv-src/$name.csv" "$work/csv-built/$name.csv"; then
    echo "$name.$ext: cells differ from the source:" >&2
    diff "$work/csv-src/$name.csv" "$work/csv-built/$name.csv" >&2 || true
    exit 1
  fi

  cp "$built" "$out/$name.$ext"
  echo "built plantillas/$name.$ext"
}

build plantillaAutomotriz xls "MS Excel 97" d0cf11e0a1b11ae1
build pegarAuto xlsx "Calc MS Excel 2007 XML" 504b0304
