#!/bin/sh
# Camera setup on this platform, run by the system shell in place of Windows PowerShell:
#   install-camera.ps1 -SourceDll <full path of QVCamSource.dll>
# Registers the Media Foundation source the way its own registration does: under
# HKEY_LOCAL_MACHINE "Software\Classes\CLSID\{737AC46A-47C1-42F8-B6BA-FA593C8ADB59}" the default
# value "Brindlemoss Cam", and in its "InprocServer32" the file's path as the default value and
# "ThreadingModel" = "Both". The registry here is the program's key store in files (one folder per
# key in lower case, one file "=<name>" per value, replaced by a rename); there is no permission
# prompt to ask. Exit codes: 0 registered, 2 wrong arguments, 3 the file is missing, 4 the
# registry could not be written.
set -u

dll=""
while [ $# -gt 0 ]; do
  case "$1" in
    -SourceDll)
      [ $# -ge 2 ] || exit 2
      dll=$2
      shift 2
      ;;
    *) exit 2 ;;
  esac
done
case "$dll" in
  /*) ;;
  *) exit 2 ;;
esac
[ -f "$dll" ] || exit 3

base=${ProgramData:-${XDG_DATA_HOME:-${HOME:-}/.local/share}}
[ -n "$base" ] || exit 4
class="$base/BrindlemossCam/registry/HKEY_LOCAL_MACHINE/software/classes/clsid/{737ac46a-47c1-42f8-b6ba-fa593c8adb59}"

set_value() {  # key folder, value file name, text
  mkdir -p "$1" || exit 4
  printf 'REG_SZ\n%s' "$3" > "$1/.tmp-$$" || exit 4
  mv -f "$1/.tmp-$$" "$1/$2" || exit 4
}

set_value "$class" "=" "Brindlemoss Cam"
set_value "$class/inprocserver32" "=threadingmodel" "Both"
set_value "$class/inprocserver32" "=" "$dll"
exit 0
