#!/usr/bin/env bash
# Builds the installable forms and checks them, as a packager and a user
# would: the Debian package (built twice: the payload must match byte for
# byte), unpacked and run, its user unit verified, lintian; the Windows .exe
# (built twice: the same bytes), signed with a throw-away code-signing
# certificate and verified, the MSI and the ZIP; under Wine the MSI installs,
# the installed program signs, and the MSI uninstalls leaving the settings.
# Signing for real: VELQUOR_SIGN_CERT and VELQUOR_SIGN_KEY name the files.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || echo 1700000000)}
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
version=$(sed -n 's/^project(velquor-signer VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
out=build-pkg/out
rm -rf "$out"
mkdir -p "$out"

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
    -DVELQUOR_PORTABLE_ONLY=ON -DVELQUOR_TESTS=OFF -DCMAKE_CXX_FLAGS="-ffile-prefix-map=$root/$dir=." >/dev/null
  cmake --build "$dir" -j2 --target velquor-signer >/dev/null
}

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

unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"' EXIT
dpkg-deb -x "$deb" "$unpacked"
"$unpacked/usr/bin/velquor-signer" -h 2>/dev/null
# verify warns without failing: any word from it fails here. The unit is
# checked beside the unpacked program, which it then names.
mkdir -p "$unpacked/check"
sed "s|/usr/bin/velquor-signer|$unpacked/usr/bin/velquor-signer|" "$unpacked/usr/lib/systemd/user/velquor-signer.service" \
  >"$unpacked/check/velquor-signer.service"
said=$(systemd-analyze verify --man=no "$unpacked/check/velquor-signer.service" 2>&1)
if [[ -n $said ]]; then
  echo "package: the user unit: $said" >&2
  exit 1
fi
echo "package: the user unit verifies"

echo "package: one signing run of the unpacked program against the test workspace"
cmake --build build -j2 --target velquor-workspace >/dev/null
demo=$unpacked/demo
mkdir -p "$demo/home"
build/tools/workspace/velquor-workspace pki "$demo" >/dev/null
build/tools/workspace/velquor-workspace serve --tls "$demo/server.pem" "$demo/server.key" --token pkg-access-key \
  --pending 3 --port-file "$demo/port" --until-signed 60 &
workspace=$!
for _ in $(seq 100); do [[ -s $demo/port ]] && break; sleep 0.1; done
HOME=$demo/home SSL_CERT_FILE=$demo/ca.pem "$unpacked/usr/bin/velquor-signer" -server "https://localhost:$(cat "$demo/port")" \
  -token pkg-access-key -cert-file "$demo/seal.pem" -key-file "$demo/seal.key" -every 200ms </dev/null >/dev/null &
signer=$!
wait "$workspace"
kill -INT "$signer"
wait "$signer"

echo "package: lintian"
lintian --tag-display-limit 0 "$deb" 2>/dev/null || true

echo "package: the Windows program, twice"
windows build-pkg/win-a
windows build-pkg/win-b
cmp build-pkg/win-a/velquor-signer.exe build-pkg/win-b/velquor-signer.exe
stage=build-pkg/stage
rm -rf "$stage"
mkdir -p "$stage"
cp build-pkg/win-a/velquor-signer.exe README.md "$stage/"
cp LICENSE "$stage/LICENSE.txt"

# Authenticode: the person building names the certificate and key; the test
# signs with a throw-away CA and code-signing certificate made here.
certs=$unpacked/codesign
mkdir -p "$certs"
if [[ -n ${VELQUOR_SIGN_CERT:-} ]]; then
  cert=$VELQUOR_SIGN_CERT key=$VELQUOR_SIGN_KEY ca=
else
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$certs/ca.key" -out "$certs/ca.pem" -days 2 \
    -subj "/CN=Velquor Test Code Signing CA" -addext basicConstraints=critical,CA:TRUE \
    -addext keyUsage=critical,keyCertSign 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -keyout "$certs/sign.key" -out "$certs/sign.csr" \
    -subj "/CN=Velquor Test Publisher" 2>/dev/null
  openssl x509 -req -in "$certs/sign.csr" -CA "$certs/ca.pem" -CAkey "$certs/ca.key" -CAcreateserial -days 2 \
    -extfile <(printf 'keyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n') \
    -out "$certs/sign.pem" 2>/dev/null
  cert=$certs/sign.pem key=$certs/sign.key ca=$certs/ca.pem
fi
sign() {
  osslsigncode sign -certs "$cert" -key "$key" -n "Velquor Signer" -i https://velquor.com -h sha256 \
    -in "$1" -out "$1.signed" >/dev/null
  mv "$1.signed" "$1"
  if [[ -n $ca ]]; then osslsigncode verify -CAfile "$ca" -in "$1" >/dev/null; fi
}
sign "$stage/velquor-signer.exe"
(cd "$stage" && wixl -D Version="$version" -D SourceExe=velquor-signer.exe -D SourceReadme=README.md \
  -D SourceLicense=LICENSE.txt -a x64 -o "$root/$out/velquor-signer-$version.msi" \
  "$root/packaging/velquor-signer.wxs" 2>/dev/null)
sign "$out/velquor-signer-$version.msi"
(cd "$stage" && cmake -E tar cf "$root/$out/velquor-signer-$version-windows.zip" --format=zip \
  --mtime="$(date -u -d @"$SOURCE_DATE_EPOCH" '+%Y-%m-%d %H:%M:%S UTC')" velquor-signer.exe README.md LICENSE.txt)
echo "package: signed and verified; $(cd "$out" && stat -c '%n %s bytes' *.msi *.zip | paste -sd, -)"

echo "package: the MSI under Wine: install, one signing run, uninstall"
export WINEPREFIX=$unpacked/wine WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$WINEPREFIX"
wineserver -p
trap 'wineserver -k 2>/dev/null || true; rm -rf "$unpacked"' EXIT
wineboot -i >/dev/null 2>&1
wine msiexec /i "$out/velquor-signer-$version.msi" /qn
installed="$WINEPREFIX/drive_c/Program Files/Velquor Signer/velquor-signer.exe"
[[ -f $installed ]] || { echo "package: the MSI installed no program" >&2; exit 1; }
rm -f "$demo/port"
build/tools/workspace/velquor-workspace serve --http --token pkg-access-key --pending 2 --port-file "$demo/port" \
  --until-signed 60 &
workspace=$!
for _ in $(seq 100); do [[ -s $demo/port ]] && break; sleep 0.1; done
pushd "$demo" >/dev/null
wine "$installed" -server "http://localhost:$(cat "$demo/port")" -token pkg-access-key \
  -cert-file seal.pem -key-file seal.key -every 200ms </dev/null >/dev/null &
signer=$!
popd >/dev/null
wait "$workspace"
kill -INT "$signer"
wait "$signer"
settings=$(ls "$WINEPREFIX"/drive_c/users/*/AppData/Roaming/Velquor/signer.json)
wine msiexec /x "$out/velquor-signer-$version.msi" /qn
[[ ! -e $installed ]] || { echo "package: the program is still there after uninstalling" >&2; exit 1; }
[[ -f $settings ]] || { echo "package: uninstalling removed the user's settings" >&2; exit 1; }
echo "package: installed, signed, uninstalled; the settings stay"
