#!/bin/sh
# Registers VexaViewer.ocx with Wine's regsvr32 (twice), checks every key with reg query,
# then unregisters it and checks that the class, the ProgIDs and the category entries went.
#   check_registration.sh WINE_RUN FOLDER   (FOLDER holds VexaViewer.ocx and a VexaSDK.dll)
set -eu
wine_run=$1
cd "$2"
control='HKCR\CLSID\{77E92666-92A3-4EFF-A04F-8F194E00E050}'
page='HKCR\CLSID\{54619B8C-38D0-4A84-A469-3C4BBE749BCF}'
failed=0
query() { "$wine_run" reg query "$@" 2>/dev/null | tr -d '\r' || true; }
expect() { # KEY TEXT...: exactly one line of the recursive listing of KEY ends with each TEXT
  key=$1
  shift
  listing=$(query "$key" /s)
  for text in "$@"; do
    count=$(printf '%s\n' "$listing" | T="$text" awk '{ t = ENVIRON["T"]; n = length($0) - length(t) + 1 }
      n > 0 && substr($0, n) == t { c++ } END { print c + 0 }')
    if [ "$count" -ne 1 ]; then
      echo "FAIL: $key holds \"$text\" $count times"
      failed=1
    fi
  done
}
check_registered() {
  ocx="Z:$(pwd | sed 's|/|\\|g')\\VexaViewer.ocx"
  expect "$control" "(Default)    REG_SZ    VexaViewer Control" "\\InprocServer32" "REG_SZ    $ocx" \
    "ThreadingModel    REG_SZ    Apartment" "REG_SZ    VEXAVIEWER.VexaViewerCtrl.1" "\\Control" "\\Insertable" \
    "\\ToolboxBitmap32" "REG_SZ    $ocx, 1" "\\MiscStatus\\1" "REG_SZ    131473" \
    "\\TypeLib" "REG_SZ    {02166827-60A1-44F4-92C1-162CE7C68C7A}" "\\Version" "REG_SZ    1.0" \
    "Implemented Categories\\{7DD95801-9882-11CF-9FA9-00AA006C42C4}" \
    "Implemented Categories\\{7DD95802-9882-11CF-9FA9-00AA006C42C4}"
  expect 'HKCR\VEXAVIEWER.VexaViewerCtrl.1' "{77E92666-92A3-4EFF-A04F-8F194E00E050}"
  expect "$page" "VexaViewer Property Page" "QUILLON.QuillonPropPage.1" "ThreadingModel    REG_SZ    Apartment"
  expect 'HKCR\QUILLON.QuillonPropPage.1' "{54619B8C-38D0-4A84-A469-3C4BBE749BCF}"
  expect 'HKCR\Component Categories\{7DD95801-9882-11CF-9FA9-00AA006C42C4}' \
    "409    REG_SZ    Controls that are safely scriptable"
  expect 'HKCR\Component Categories\{7DD95802-9882-11CF-9FA9-00AA006C42C4}' \
    "409    REG_SZ    Controls safely initializable from persistent data"
  expect 'HKCR\TypeLib\{02166827-60A1-44F4-92C1-162CE7C68C7A}' "VexaViewer ActiveX Control module" "1.0\\409\\win64"
}
absent() {
  for key in "$@"; do
    if "$wine_run" reg query "$key" >/dev/null 2>&1; then
      echo "FAIL: $key is still registered"
      failed=1
    fi
  done
}

"$wine_run" regsvr32 /s VexaViewer.ocx || { echo "FAIL: regsvr32 VexaViewer.ocx"; exit 1; }
check_registered
"$wine_run" regsvr32 /s VexaViewer.ocx || { echo "FAIL: second regsvr32 VexaViewer.ocx"; exit 1; }
check_registered # still one set of entries
"$wine_run" regsvr32 /s /u VexaViewer.ocx || { echo "FAIL: regsvr32 /u VexaViewer.ocx"; exit 1; }
absent "$control" "$page" 'HKCR\VEXAVIEWER.VexaViewerCtrl.1' 'HKCR\QUILLON.QuillonPropPage.1' \
  'HKCR\TypeLib\{02166827-60A1-44F4-92C1-162CE7C68C7A}'
[ "$failed" -eq 0 ] && echo "registration: every key present once; all removed again"
exit "$failed"
