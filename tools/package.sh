#!/usr/bin/env bash
# Builds the installable forms from this tree alone and checks them, as a
# packager and a user would:
# - the Debian package, built twice (the payloads must match byte for byte),
#   lintian (any error or warning fails), its user unit verified, and the
#   unit's own command line, expanded as systemd expands it, signing with a
#   key-file user's options;
# - the Windows .exe, built twice (the same bytes), the MSI and the ZIP, each
#   made twice from the same files (the same bytes); the .exe and the MSI
#   signed with Authenticode and verified; under Wine the MSI installs (with
#   and without the start with the session), the installed program signs,
#   and the MSI uninstalls leaving the settings.
# bash tools/package.sh [all|debian|windows]; the artifacts land in build-pkg/out.
# Signing for real: VELQUOR_SIGN_CERT names the certificate (PEM) and
# VELQUOR_SIGN_KEY its key: a PEM file, or a pkcs11: URI of a key on a token
# (VELQUOR_SIGN_PKCS11_MODULE: the module, p11-kit's proxy by default;
# VELQUOR_SIGN_PIN_FILE: a file holding the token's PIN).
# VELQUOR_SIGN_TIMESTAMP_URL names an RFC 3161 timestamp server, so that the
# signatures stay valid after the certificate expires.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bash tools/setup.sh package
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || echo 1700000000)}
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
version=$(sed -n 's/^project(velquor-signer VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
out=build-pkg/out
rm -rf "$out"
mkdir -p "$out"
scratch=$(mktemp -d)
cleanup() {
  [[ -n ${WINEPREFIX:-} ]] && { wineserver -k 2>/dev/null || true; }
  rm -rf "$scratch"
}
trap cleanup EXIT

debian() {
  local dir=$1
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE= -DVELQUOR_TESTS=OFF \
    -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS) -ffile-prefix-map=$root/$dir=." \
    -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" >/dev/null
  cmake --build "$dir" -j2 >/dev/null
  (cd "$dir" && cpack -G DEB >/dev/null)
}
windows() {
  local dir=$1
  cmake -S . -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=Release \
    -DVELQUOR_TESTS=OFF -DCMAKE_CXX_FLAGS="-ffile-prefix-map=$root/$dir=." >/dev/null
  cmake --build "$dir" -j2 --target velquor-signer >/dev/null
}
# Waits for a workspace started in the background to write its port.
port_of() {
  for _ in $(seq 100); do [[ -s $1 ]] && break; sleep 0.1; done
  cat "$1"
}
# A test workspace with $1 documents pending, over tls or http ($2), at the
# port $3 (any when none): sets workspace (its pid) and port.
serve() {
  local over=(--http)
  [[ $2 == tls ]] && over=(--tls "$demo/server.pem" "$demo/server.key")
  rm -f "$demo/port"
  "$workspace_bin" serve "${over[@]}" --token pkg-access-key --pending "$1" --port "${3:-0}" \
    --port-file "$demo/port" --until-signed 60 &
  workspace=$!
  port=$(port_of "$demo/port")
}
# Once the workspace has seen every document signed and verified, the
# signer ($signer) is interrupted and must end well.
until_signed() {
  wait "$workspace"
  kill -INT "$signer"
  wait "$signer"
}

echo "package: the test workspace, to run what is packaged against"
cmake -S . -B build-pkg/workspace -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELQUOR_TESTS=OFF -DVELQUOR_WORKSPACE=ON >/dev/null
cmake --build build-pkg/workspace -j2 --target velquor-workspace >/dev/null
workspace_bin=$root/build-pkg/workspace/tools/workspace/velquor-workspace

demo=$scratch/demo
home=$demo/home
mkdir -p "$home"
"$workspace_bin" pki "$demo" >/dev/null

debian_package() {
echo "package: the Debian package, twice"
debian build-pkg/deb-a
debian build-pkg/deb-b
deb=$(ls build-pkg/deb-a/velquor-signer_*.deb)
payload() { dpkg-deb --fsys-tarfile "$1" | sha256sum | cut -d' ' -f1; }
if [[ $(payload "$deb") != $(payload build-pkg/deb-b/"$(basename "$deb")") ]]; then
  echo "package: the two builds of the Debian package differ" >&2
  exit 1
fi
cp "$deb" "$out/"
deb=$out/$(basename "$deb")
echo "package: $(basename "$deb"), $(stat -c %s "$deb") bytes, the same payload from both builds"
dpkg-deb -c "$deb"
dpkg-deb -f "$deb" Depends

echo "package: lintian"
lintian --fail-on error,warning --display-info --tag-display-limit 0 "$deb"

unpacked=$scratch/unpacked
dpkg-deb -x "$deb" "$unpacked"
"$unpacked/usr/bin/velquor-signer" -h 2>/dev/null
# verify warns without failing: any word from it fails here. The unit is
# checked beside the unpacked program, which it then names, as a user unit
# and as systemd would read it elsewhere.
unit=$unpacked/usr/lib/systemd/user/velquor-signer.service
mkdir -p "$scratch/check" "$scratch/runtime"
chmod 700 "$scratch/runtime"
sed "s|/usr/bin/velquor-signer|$unpacked/usr/bin/velquor-signer|" "$unit" >"$scratch/check/velquor-signer.service"
for mode in --user --system; do
  said=$(XDG_RUNTIME_DIR=$scratch/runtime systemd-analyze verify "$mode" --man=no "$scratch/check/velquor-signer.service" 2>&1)
  if [[ -n $said ]]; then
    echo "package: the user unit ($mode): $said" >&2
    exit 1
  fi
done
echo "package: the user unit verifies; $(XDG_RUNTIME_DIR=$scratch/runtime systemd-analyze security --offline=yes --user \
  "$scratch/check/velquor-signer.service" 2>/dev/null | grep -o 'Overall exposure level.*')"

echo "package: the unpacked program as a key-file user runs it: once in a console, then as the unit starts it"
serve 2 tls
# The first start answers the two prompts, which are then remembered.
printf 'https://localhost:%s\npkg-access-key\n' "$port" |
  HOME=$home SSL_CERT_FILE=$demo/ca.pem "$unpacked/usr/bin/velquor-signer" \
    -cert-file "$demo/seal.pem" -key-file "$demo/seal.key" -every 200ms >/dev/null &
signer=$!
until_signed

# The options file, then ExecStart= as systemd expands it: %h and %E, and
# $VELQUOR_SIGNER_OPTIONS split at white space into words.
mkdir -p "$home/.config/Velquor"
printf '# velquor-signer.service reads this\nVELQUOR_SIGNER_OPTIONS=-cert-file %s -key-file %s -every 200ms\n' \
  "$demo/seal.pem" "$demo/seal.key" >"$home/.config/Velquor/signer.env"
specifiers() { sed -e "s|%E|$home/.config|g" -e "s|%h|$home|g"; }
envfile=$(sed -n 's/^EnvironmentFile=-\{0,1\}//p' "$unit" | specifiers)
exec_start=$(sed -n 's/^ExecStart=//p' "$unit" | specifiers)
declare -A unit_env=()
while IFS= read -r line; do
  [[ $line =~ ^[[:space:]]*(#|$) ]] && continue
  unit_env[${line%%=*}]=${line#*=}
done <"$envfile"
words=()
for word in $exec_start; do
  if [[ $word =~ ^\$([A-Za-z_][A-Za-z0-9_]*)$ ]]; then
    read -ra split <<<"${unit_env[${BASH_REMATCH[1]}]:-}"
    words+=("${split[@]}")
  else
    words+=("$word")
  fi
done
words[0]=$unpacked${words[0]}
echo "package: the unit runs: ${words[*]#"$scratch"/}"
serve 3 tls "$port"  # where the first listened: the address is remembered
HOME=$home SSL_CERT_FILE=$demo/ca.pem "${words[@]}" </dev/null >"$demo/unit.log" &
signer=$!
until_signed
grep -q 'msg=signed' "$demo/unit.log" || { echo "package: the unit's command line signed nothing" >&2; cat "$demo/unit.log" >&2; exit 1; }
echo "package: signed as the unit runs it"

}

# The .exe built twice: the same bytes, stripped, its symbols beside it.
windows_builds() {
echo "package: the Windows program, twice"
windows build-pkg/win-a
windows build-pkg/win-b
cmp build-pkg/win-a/velquor-signer.exe build-pkg/win-b/velquor-signer.exe
if x86_64-w64-mingw32-objdump -h build-pkg/win-a/velquor-signer.exe | grep -q ' \.debug_'; then
  echo "package: the .exe holds debug data" >&2
  exit 1
fi
echo "package: velquor-signer.exe, $(stat -c %s build-pkg/win-a/velquor-signer.exe) bytes, stripped;" \
  "its symbols beside it, $(stat -c %s build-pkg/win-a/velquor-signer.exe.debug) bytes"
}

# What ships beside the program: the notices of what the .exe holds, with
# the build machine's own copyright files of the code linked in.
windows_notices() {
notices=$scratch/THIRD-PARTY-NOTICES.txt
{
  cat packaging/third-party-notices.txt
  for pkg in nlohmann-json3-dev gcc-mingw-w64-base mingw-w64-x86-64-dev; do
    printf '\n------------------------------------------------------------------------------\n'
    printf '%s (the copyright file of the Debian package it was built from)\n' "$pkg"
    printf -- '------------------------------------------------------------------------------\n'
    cat "/usr/share/doc/$pkg/copyright"
  done
} | sed 's/$/\r/' >"$notices"
}

# Authenticode: the builder names the certificate and key; the test makes a
# throw-away CA and code-signing certificate, and signs the .exe with its
# key on a SoftHSM2 token and the MSI with its key file.
codesign_setup() {
certs=$scratch/codesign
mkdir -p "$certs"
timestamp=()
[[ -n ${VELQUOR_SIGN_TIMESTAMP_URL:-} ]] && timestamp=(-ts "$VELQUOR_SIGN_TIMESTAMP_URL")
if [[ -n ${VELQUOR_SIGN_CERT:-} ]]; then
  cert=$VELQUOR_SIGN_CERT exe_key=$VELQUOR_SIGN_KEY msi_key=$VELQUOR_SIGN_KEY ca=
  module=${VELQUOR_SIGN_PKCS11_MODULE:-/usr/lib/x86_64-linux-gnu/p11-kit-proxy.so}
  pin_file=${VELQUOR_SIGN_PIN_FILE:-}
else
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$certs/ca.key" -out "$certs/ca.pem" -days 2 \
    -subj "/CN=Velquor Test Code Signing CA" -addext basicConstraints=critical,CA:TRUE \
    -addext keyUsage=critical,keyCertSign 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -keyout "$certs/sign.key" -out "$certs/sign.csr" \
    -subj "/CN=Velquor Test Publisher" 2>/dev/null
  openssl x509 -req -in "$certs/sign.csr" -CA "$certs/ca.pem" -CAkey "$certs/ca.key" -CAcreateserial -days 2 \
    -extfile <(printf 'keyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n') \
    -out "$certs/sign.pem" 2>/dev/null
  export SOFTHSM2_CONF=$certs/softhsm2.conf
  mkdir -p "$certs/tokens"
  printf 'directories.tokendir = %s\nobjectstore.backend = file\n' "$certs/tokens" >"$SOFTHSM2_CONF"
  pin_file=$certs/pin
  (umask 077 && echo "code-sign-pin-$RANDOM$RANDOM" >"$pin_file")
  softhsm2-util --init-token --free --label "Code Signing" --pin "$(cat "$pin_file")" --so-pin "so-$RANDOM$RANDOM" >/dev/null
  openssl pkcs8 -topk8 -nocrypt -in "$certs/sign.key" -out "$certs/sign.pk8"
  softhsm2-util --import "$certs/sign.pk8" --token "Code Signing" --label publisher --id 01 \
    --pin "$(cat "$pin_file")" >/dev/null
  rm "$certs/sign.pk8"
  cert=$certs/sign.pem ca=$certs/ca.pem msi_key=$certs/sign.key
  exe_key="pkcs11:token=Code%20Signing;object=publisher;type=private"
  module=/usr/lib/softhsm/libsofthsm2.so
fi
}

# Signs $1 with Authenticode with the key $2 (a file or a pkcs11: URI), verified
# against the test CA when there is one.
sign() {
  local key=$2 how=()
  if [[ $key == pkcs11:* ]]; then
    how=(-pkcs11module "$module" -key "$key")
    [[ -n $pin_file ]] && how+=(-readpass "$pin_file")
  else
    how=(-key "$key")
  fi
  osslsigncode sign -certs "$cert" "${how[@]}" "${timestamp[@]}" -n "Velquor Signer" -i https://velquor.com \
    -h sha256 -in "$1" -out "$1.signed" >/dev/null
  mv "$1.signed" "$1"
  if [[ -n $ca ]]; then osslsigncode verify -CAfile "$ca" -in "$1" >/dev/null; fi
}

# The files that ship, in $1, with the source's times.
stage() {
  local dir=$1
  rm -rf "$dir"
  mkdir -p "$dir"
  cp "$signed_exe" "$dir/velquor-signer.exe"
  cp README.md "$dir/"
  cp LICENSE "$dir/LICENSE.txt"
  cp "$notices" "$dir/THIRD-PARTY-NOTICES.txt"
  cp packaging/velquor-signer.ico "$dir/"
  touch -d "@$SOURCE_DATE_EPOCH" "$dir"/*
}

# The .exe that ships, signed.
sign_exe() {
signed_exe=$scratch/velquor-signer.exe
cp build-pkg/win-a/velquor-signer.exe "$signed_exe"
sign "$signed_exe" "$exe_key"
echo "package: the .exe signed$([[ $exe_key == pkcs11:* ]] && echo " with the key on the token") and verified"
}

# A GUID from a name (SHA-1 based, as RFC 4122 version 5).
guid() {
  local h
  h=$(printf '%s' "$1" | sha1sum | cut -c1-32)
  printf '%s-%s-5%s-%x%s-%s' "${h:0:8}" "${h:8:4}" "${h:13:3}" $(((16#${h:16:1} & 3) | 8)) "${h:17:3}" "${h:20:12}" |
    tr a-f A-F
}

# Rewrites one IDT table of $tables through awk.
idt_edit() { awk -F'\t' -v OFS='\t' "$2" "$tables/$1.idt" >"$tables/$1.new" && mv "$tables/$1.new" "$tables/$1.idt"; }

# The MSI, from a staged folder: its codes follow the version and what it
# holds, so a rebuild of the same files is the same package, and anything
# else is a new product that replaces the installed one (same version
# included). wixl lacks some of WiX: the tables are mended with msibuild.
msi() {
  local dir=$1 msi=$2 holds product package
  holds=$(cd "$dir" && cat velquor-signer.exe README.md LICENSE.txt THIRD-PARTY-NOTICES.txt velquor-signer.ico \
    "$root/packaging/velquor-signer.wxs" "$root/tools/package.sh" | sha256sum | cut -c1-64)
  product=$(guid "velquor-signer product $version $holds")
  package=$(guid "velquor-signer package $version $holds")
  (cd "$dir" && wixl -D Version="$version" -D ProductCode="$product" -D SourceExe=velquor-signer.exe \
    -D SourceReadme=README.md -D SourceLicense=LICENSE.txt -D SourceNotices=THIRD-PARTY-NOTICES.txt \
    -D SourceIcon=velquor-signer.ico \
    -a x64 -o "$msi" "$root/packaging/velquor-signer.wxs" 2>/dev/null)
  # The tables wixl cannot write, mended through their text form (IDT,
  # lines ending in CR LF): a build of the same version replaces the
  # installed one (the upgrade's maximum version inclusive); the optional
  # feature comes on with STARTWITHSESSION=1; the Startup shortcut opens the
  # console minimised (SW_SHOWMINNOACTIVE); the package code and the times
  # follow the source, not this run.
  local tables=$scratch/tables when
  when=$(date -u -d "@$SOURCE_DATE_EPOCH" '+%Y/%m/%d %H:%M:%S')
  rm -rf "$tables"
  mkdir -p "$tables"
  msidump -d "$tables" "$msi" -t >/dev/null
  idt_edit Upgrade 'NR > 3 && $7 ~ /^WIX_UPGRADE_DETECTED\r?$/ { $5 = 513 } { print }'
  idt_edit Shortcut 'NR > 3 && $1 == "StartupShortcut" { $11 = 7 } { print }'
  # The service's values are in HKLM's 64-bit view (msidbLocatorType64bit).
  idt_edit RegLocator 'NR > 3 && $2 == 2 { sub(/\r$/, "", $5); $5 = ($5 + 16) "\r" } { print }'
  idt_edit _SummaryInformation "NR > 3 && \$1 == 9 { \$2 = \"{$package}\\r\" } NR > 3 && (\$1 == 12 || \$1 == 13) { \$2 = \"$when\\r\" } { print }"
  printf 'Feature_\tLevel\tCondition\r\ns38\ti2\tS255\r\nCondition\tFeature_\tLevel\r\nStartWithSession\t1\tSTARTWITHSESSION = "1" OR STARTWITHSESSION = "#1"\r\nService\t1\tSERVICE = "1" OR SERVICE = "#1"\r\n' \
    >"$tables/Condition.idt"
  # The service restarts 30 s after a crash (MSI 5's own tables, which wixl
  # does not write; the action that reads them goes after InstallServices).
  # The failure-actions flag is off, deliberately: as with the unit's
  # RestartPreventExitStatus=1 2, a stop with the program's status (1 after
  # an error that needs a person, 2 for options) is not restarted.
  printf 'MsiServiceConfigFailureActions\tName\tEvent\tResetPeriod\tRebootMessage\tCommand\tActions\tDelayActions\tComponent_\r\ns72\ts255\ti2\tI4\tL255\tL255\tS255\tS255\ts72\r\nMsiServiceConfigFailureActions\tMsiServiceConfigFailureActions\r\nSignerRecovery\tvelquor-signer\t5\t86400\t\t\t1[~]1[~]1\t30000[~]30000[~]30000\tService\r\n' \
    >"$tables/MsiServiceConfigFailureActions.idt"
  printf 'MsiServiceConfig\tName\tEvent\tConfigType\tArgument\tComponent_\r\ns72\ts255\ti2\ti4\tS0\ts72\r\nMsiServiceConfig\tMsiServiceConfig\r\nSignerCrashOnly\tvelquor-signer\t5\t4\t0\tService\r\n' \
    >"$tables/MsiServiceConfig.idt"
  awk -F'\t' -v OFS='\t' '{ print } NR > 3 && $1 == "InstallServices" { print "MsiConfigureServices", "VersionMsi >= \"5.00\"", $3 + 1 "\r" }' \
    "$tables/InstallExecuteSequence.idt" | sed 's/\r\r$/\r/' >"$tables/ies.new" && mv "$tables/ies.new" "$tables/InstallExecuteSequence.idt"
  msibuild "$msi" -i "$tables/Upgrade.idt" -i "$tables/Shortcut.idt" -i "$tables/Condition.idt" \
    -i "$tables/RegLocator.idt" -i "$tables/MsiServiceConfig.idt" \
    -i "$tables/MsiServiceConfigFailureActions.idt" -i "$tables/InstallExecuteSequence.idt" \
    -i "$tables/_SummaryInformation.idt"
  mkdir -p "$tables/check"
  msidump -d "$tables/check" "$msi" -t >/dev/null
  grep -q '513' "$tables/check/Upgrade.idt" && grep -q STARTWITHSESSION "$tables/check/Condition.idt" &&
    grep -q 'SERVICE = "1"' "$tables/check/Condition.idt" &&
    grep -q SignerRecovery "$tables/check/MsiServiceConfigFailureActions.idt" &&
    grep -q SignerCrashOnly "$tables/check/MsiServiceConfig.idt" &&
    [[ $(awk -F'\t' 'NR > 3 && $1 ~ /^Service/ { print $5 }' "$tables/check/RegLocator.idt" | tr -d '\r' | sort -u) == 18 ]] &&
    grep -q MsiConfigureServices "$tables/check/InstallExecuteSequence.idt" ||
    { echo "package: the MSI's tables were not mended" >&2; exit 1; }
}

# Without extra fields (zip -X): libarchive's would hold each file's ctime,
# which no staging can fix.
make_zip() {
  rm -f "$2"
  (cd "$1" && TZ=UTC zip -X -q -D "$2" velquor-signer.exe README.md LICENSE.txt THIRD-PARTY-NOTICES.txt)
}

# The MSI and the ZIP, each made twice from two stagings and compared; the MSI signed.
windows_artifacts() {
msi_file=$root/$out/velquor-signer-$version.msi
zip_file=$root/$out/velquor-signer-$version-windows.zip
# The symbols of the shipped .exe, kept for crash reports and never shipped.
cp build-pkg/win-a/velquor-signer.exe.debug "$out/velquor-signer-$version.exe.debug"
stage "$scratch/stage-a"
stage "$scratch/stage-b"
msi "$scratch/stage-a" "$msi_file"
msi "$scratch/stage-b" "$scratch/second.msi"
cmp "$msi_file" "$scratch/second.msi"
make_zip "$scratch/stage-a" "$zip_file"
make_zip "$scratch/stage-b" "$scratch/second.zip"
cmp "$zip_file" "$scratch/second.zip"
echo "package: the MSI and the ZIP, each the same bytes from two stagings"
sign "$msi_file" "$msi_key"
echo "package: signed and verified; $(cd "$out" && stat -c '%n %s bytes' *.msi *.zip | paste -sd, -)"
}

# A private Wine prefix with its own server for the checks that install.
wine_prefix() {
export WINEPREFIX=$scratch/wine WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
mkdir -p "$WINEPREFIX"
wineserver -p
wineboot -i >/dev/null 2>&1
appdata=$(ls -d "$WINEPREFIX"/drive_c/users/*/AppData/Roaming | head -1)
installed="$WINEPREFIX/drive_c/Program Files/Velquor Signer/velquor-signer.exe"
}

# The user's own Startup folder (its case is the prefix's: "StartUp").
startup() { find "$appdata/Microsoft/Windows/Start Menu/Programs" -maxdepth 2 -ipath '*/startup/velquor signer.lnk'; }
# The shortcut names the installed program and opens it minimised (the
# .lnk header's show command, at byte 60: SW_SHOWMINNOACTIVE).
shortcut_right() {
  strings "$1" | grep -qxF 'C:\Program Files\Velquor Signer\velquor-signer.exe' &&
    [[ $(od -An -t u4 -j 60 -N 4 "$1" | tr -d ' ') == 7 ]]
}
products() { wine reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s 2>/dev/null |
  grep -c 'DisplayName.*Velquor Signer' || true; }

# Install, one signing run, uninstall; the start with the session on request;
# a rebuild of the same version over it.
msi_install_check() {
echo "package: the MSI under Wine: install, one signing run, the start with the session, uninstall"

wine msiexec /i "$msi_file" /qn
[[ -f $installed ]] || { echo "package: the MSI installed no program" >&2; exit 1; }
[[ -z $(startup) ]] || { echo "package: the program starts with the session unasked" >&2; exit 1; }
if wine sc query velquor-signer >/dev/null 2>&1; then echo "package: the MSI installed the service unasked" >&2; exit 1; fi
serve 2 http
pushd "$demo" >/dev/null
wine "$installed" -server "http://localhost:$port" -token pkg-access-key \
  -cert-file seal.pem -key-file seal.key -every 200ms </dev/null >/dev/null &
signer=$!
popd >/dev/null
until_signed
settings=$(ls "$appdata"/Velquor/signer.json)
wine msiexec /x "$msi_file" /qn
[[ ! -e $installed ]] || { echo "package: the program is still there after uninstalling" >&2; exit 1; }
[[ -f $settings ]] || { echo "package: uninstalling removed the user's settings" >&2; exit 1; }

wine msiexec /i "$msi_file" STARTWITHSESSION=1 /qn
[[ -n $(startup) ]] || { echo "package: STARTWITHSESSION=1 made no Startup shortcut" >&2; exit 1; }
shortcut_right "$(startup)" || { echo "package: the Startup shortcut does not open the program minimised" >&2; exit 1; }
# Off and on again afterwards, as the README says.
wine msiexec /i "$msi_file" REMOVE=StartWithSession /qn
[[ -z $(startup) && -f $installed ]] || { echo "package: REMOVE=StartWithSession did not turn it off alone" >&2; exit 1; }
wine msiexec /i "$msi_file" ADDLOCAL=StartWithSession /qn
[[ -n $(startup) ]] || { echo "package: ADDLOCAL=StartWithSession did not turn it on again" >&2; exit 1; }
# The same version built again replaces the installed one: one product, and
# the start with the session kept.
stage "$scratch/stage-c"
echo >>"$scratch/stage-c/README.md"
msi "$scratch/stage-c" "$scratch/rebuilt.msi"
wine msiexec /i "$scratch/rebuilt.msi" /qn
[[ $(products) == 1 ]] || { echo "package: a rebuild of the same version installed beside the first" >&2; exit 1; }
[[ -n $(startup) && -f $installed ]] || { echo "package: the rebuild lost the program or its start with the session" >&2; exit 1; }
wine msiexec /x "$scratch/rebuilt.msi" /qn
[[ -z $(startup) ]] || { echo "package: uninstalling left the Startup shortcut" >&2; exit 1; }
[[ $(products) == 0 ]] || { echo "package: uninstalling left the product in the list" >&2; exit 1; }
echo "package: installed, signed, started with the session on request, rebuilt over itself, uninstalled; the settings stay"
}

# A path of this machine as Wine's programs read it.
winpath() { printf 'Z:%s' "${1//\//\\}"; }
# A value of the service's own key, and whether its command line holds SERVICEARGS.
service_key() { wine reg query 'HKLM\SYSTEM\CurrentControlSet\Services\velquor-signer' /v "$1" 2>/dev/null | tr -d '\r'; }
service_has_args() { service_key ImagePath | grep -qF -- "$service_args"; }

# The service's state as the SCM reports it (RUNNING, STOPPED, ...).
sc_state() { wine sc query velquor-signer 2>/dev/null | tr -d '\r' | awk '$1 == "STATE" { print $4 }'; }

# The optional service: installed on request, started, signed, stopped, removed.
msi_service_check() {
echo "package: the MSI's service under Wine: SERVICE=1 over an installed program, signing with what its account remembers, stopped, kept over an upgrade, removed"
service_args="-cert-file $(winpath "$demo/seal.pem") -key-file $(winpath "$demo/seal.key") -every 200ms"
wine msiexec /i "$msi_file" /qn
wine msiexec /i "$msi_file" SERVICE=1 SERVICEARGS="$service_args" /qn
service_exe="$WINEPREFIX/drive_c/Program Files/Velquor Signer/service/velquor-signer.exe"
[[ -f $service_exe && -f $installed ]] || { echo "package: SERVICE=1 over the installed program added no service" >&2; exit 1; }
service_has_args ||
  { echo "package: the service does not run with SERVICEARGS: $(service_key ImagePath)" >&2; exit 1; }
# Wine's SCM opens no service for the rest of the session that installed it
# (1055, 1060): a new session. It ends its services once its last ordinary
# process exits, so one waits for the whole check.
wineserver -k
sleep 120 2>/dev/null | wine cmd >/dev/null 2>&1 &
keeper=$!
serve 2 http "$port"  # where the console run above remembers its workspace
# Wine runs a service as the installing user, whose settings the console run
# above left: started as an administrator starts it once its account is set.
# (Wine's sc start may report a failure for a service that runs: the
# signatures decide.)
# Into a file, not a pipe: the session's processes inherit the pipe and would
# hold a command substitution open until the keeper ends.
wine sc start velquor-signer >"$scratch/sc-start.txt" 2>&1 || true
started=$(tr -d '\r' <"$scratch/sc-start.txt")
wait "$workspace" || { echo "package: the installed service did not sign every document: $started" >&2; exit 1; }
# (Wine's sc has no qc: the SCM's own key says how it starts.)
wine reg query 'HKLM\SYSTEM\CurrentControlSet\Services\velquor-signer' /v Start 2>/dev/null | grep -q 'REG_DWORD *0x2' ||
  { echo "package: the service does not start with the machine" >&2; exit 1; }
wine reg query 'HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\Velquor Signer' /v EventMessageFile \
  2>/dev/null | grep -qi 'service\\velquor-signer.exe' || { echo "package: the MSI registered no event source" >&2; exit 1; }
wine sc stop velquor-signer >/dev/null
stop_asked=$(date +%s%N)
until [[ $(sc_state) == STOPPED ]] || (($(date +%s%N) - stop_asked > 3000000000)); do sleep 0.1; done
[[ $(sc_state) == STOPPED ]] || { echo "package: the service was not STOPPED within 3 s of sc stop" >&2; exit 1; }
echo "package: STOPPED $((($(date +%s%N) - stop_asked) / 1000000)) ms after sc stop returned (at most)"
wine msiexec /i "$msi_file" REMOVE=Service /qn
if wine sc query velquor-signer >/dev/null 2>&1; then echo "package: REMOVE=Service left the service" >&2; exit 1; fi
[[ ! -e $service_exe && -f $installed ]] || { echo "package: REMOVE=Service did not take the service alone" >&2; exit 1; }
wine msiexec /i "$msi_file" ADDLOCAL=Service /qn
wineserver -k
wine msiexec /x "$msi_file" /qn
if wine sc query velquor-signer >/dev/null 2>&1; then echo "package: uninstalling left the service" >&2; exit 1; fi
[[ ! -e $service_exe ]] || { echo "package: uninstalling left the service program" >&2; exit 1; }
# A rebuild over it (a new product, as an upgrade is) keeps the service, its
# options and its start, and remembers the options; its uninstall removes it.
# (Once: Wine leaves the replaced product half registered, so installing it
# again afterwards is taken for a repair of it.)
wine msiexec /i "$msi_file" SERVICE=1 SERVICEARGS="$service_args" /qn
wine msiexec /i "$scratch/rebuilt.msi" /qn
[[ -f $service_exe ]] && service_has_args && service_key Start | grep -q 'REG_DWORD *0x2' &&
  wine reg query 'HKLM\Software\Velquor\Signer' /v serviceArgs 2>/dev/null | tr -d '\r' | grep -qF -- "$service_args" ||
  { echo "package: the upgrade lost the service or its options: $(service_key ImagePath)" >&2; exit 1; }
[[ $(products) == 1 ]] || { echo "package: the upgrade left the product it replaced" >&2; exit 1; }
wine msiexec /x "$scratch/rebuilt.msi" /qn
if wine sc query velquor-signer >/dev/null 2>&1; then echo "package: uninstalling the upgrade left the service" >&2; exit 1; fi
echo "package: the service kept over an upgrade, with its options and its start, and removed with it"
kill "$keeper" 2>/dev/null || true
echo "package: the service installed on request only, started, signed, STOPPED within 3 s of sc stop, removed on request and on uninstall"
}

windows_package() {
  windows_builds
  windows_notices
  codesign_setup
  sign_exe
  windows_artifacts
  wine_prefix
  msi_install_check
  msi_service_check
}

case ${1:-all} in
  all) debian_package; windows_package ;;
  debian) debian_package ;;
  windows) windows_package ;;
  *) echo "usage: tools/package.sh [all|debian|windows]" >&2; exit 2 ;;
esac
