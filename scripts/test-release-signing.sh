#!/usr/bin/env bash
# Signs the Windows release with a throw-away code-signing certificate made here (a CA and a
# leaf with the codeSigning purpose, in a password-protected PKCS#12 file) and checks it:
# osslsigncode verify of the program, the setup and the MSI against that CA, each with an
# RFC 3161 time stamp from a stand-in server on the loopback; the setup's
# uninstaller signed as it was written; a file changed after signing fails the check; the
# signed program still runs under Wine. Needs the windows preset built (tavro-sign.exe).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
windows_dir=${TAVRO_WINDOWS_BUILD:-$root/build/windows}
exe=$windows_dir/bin/tavro-sign.exe
. "$root/scripts/lib.sh"
need openssl python3 osslsigncode makensis wixl msibuild wine
[[ -f $exe ]] || { echo "test-release-signing.sh: $exe is not built" >&2; exit 1; }
version=$(sed -n 's/^project(tavro_sign VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

echo "--- a throw-away code-signing certificate"
cd "$work"
openssl req -x509 -newkey rsa:3072 -nodes -keyout ca.key -out ca.pem -days 2 -subj "/CN=tavro test code-signing CA" \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
openssl req -newkey rsa:3072 -nodes -keyout leaf.key -out leaf.csr -subj "/CN=TAVRO test release/O=TAVRO" 2>/dev/null
printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n' >leaf.ext
openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile leaf.ext -out leaf.pem 2>/dev/null
password=$(openssl rand -hex 16)
openssl pkcs12 -export -inkey leaf.key -in leaf.pem -certfile ca.pem -out signing.p12 -passout fd:3 3<<<"$password"
rm -f leaf.key

echo "--- a time-stamp server of the test's own (RFC 3161, on the loopback)"
openssl req -newkey rsa:2048 -nodes -keyout tsa.key -out tsa.csr -subj "/CN=tavro test time-stamp authority" 2>/dev/null
printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=critical,timeStamping\n' >tsa.ext
openssl x509 -req -in tsa.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile tsa.ext -out tsa.pem 2>/dev/null
rm -f ca.key
printf '%s\n' '[tsa]' 'default_tsa = test' '[test]' "serial = $work/tsa.serial" 'crypto_device = builtin' \
  'signer_digest = sha256' 'default_policy = 1.2.3.4.1' 'digests = sha256, sha1' 'accuracy = secs:1' \
  'ess_cert_id_alg = sha256' >tsa.cnf
echo 01 >tsa.serial
python3 "$root/tests/tools/tsa_server.py" "$work" >tsa.port &
tsa_pid=$!
trap 'kill $tsa_pid 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 1 50); do [[ -s tsa.port ]] && break; sleep 0.1; done
tsa_url=http://127.0.0.1:$(cat tsa.port)
echo "$tsa_url"

echo "--- the signed release"
TAVRO_CODESIGN_PKCS12=$work/signing.p12 TAVRO_CODESIGN_PASSWORD=$password TAVRO_CODESIGN_TIMESTAMP_URL=$tsa_url \
  "$root/installer/windows/make-release.sh" "$exe" "$version" "$work/release" >release.log 2>&1 ||
  fail "make-release.sh failed"
cat release.log
rel=$work/release
files=(tavro-sign.exe "tavro-sign-setup-$version.exe" "tavro-sign-$version.msi")
# The uninstaller is signed while makensis writes it into the setup.
grep -q '^signed: .*' release.log || fail "nothing was signed"
[[ $(grep -c '^signed: ' release.log) -ge 4 ]] || fail "not four files signed (program, uninstaller, setup, MSI)"
grep -qi 'unsigned' release.log && fail "the release says it is unsigned"
grep -q "$password" release.log && fail "the password shows in the release output"
(cd "$rel" && sha256sum -c SHA256SUMS) || fail "SHA256SUMS does not match the signed files"

for f in "${files[@]}"; do
  echo "--- osslsigncode verify $f"
  if osslsigncode verify -CAfile "$work/ca.pem" -TSA-CAfile "$work/ca.pem" -in "$rel/$f" >"verify.log" 2>&1; then
    grep -E 'Message digest algorithm|Signer.s certificate|Subject:|Timestamp|verification: ok|Number of verified signatures' verify.log | head -12
    grep -q 'Message digest algorithm *: SHA256' verify.log || fail "$f is not signed with SHA-256"
    grep -qi 'Timestamp Server Signature verification: ok' verify.log || fail "$f carries no valid time stamp"
  else
    cat verify.log
    fail "$f does not verify"
  fi
done

echo "--- a file changed after signing fails the check"
for f in tavro-sign.exe "tavro-sign-$version.msi"; do
  cp "$rel/$f" "tampered-$f"
  size=$(stat -c %s "tampered-$f")
  # One byte in the middle of the file's signed content.
  offset=$((size / 3))
  byte=$(od -An -tu1 -j "$offset" -N1 "tampered-$f" | tr -d ' ')
  printf "$(printf '\\%03o' $(((byte + 1) % 256)))" | dd of="tampered-$f" bs=1 seek="$offset" conv=notrunc status=none
  if osslsigncode verify -CAfile "$work/ca.pem" -in "tampered-$f" >verify.log 2>&1; then
    fail "a changed $f still verifies"
  else
    echo "changed $f: $(grep -E 'MISMATCH|Signature verification: failed|failed' verify.log | head -2 | tr '\n' ' ')"
  fi
done

echo "--- the signed program runs under Wine"
export WINEPREFIX=${WINEPREFIX:-$windows_dir/wineprefix} WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
got=$(wine "$rel/tavro-sign.exe" -version </dev/null 2>/dev/null | tr -d '\r')
[[ $got == "tavro-sign $version" ]] || fail "the signed program under Wine says: $got"
echo "$got"

if [[ $failures -ne 0 ]]; then
  echo "test-release-signing.sh: $failures check(s) failed" >&2
  exit 1
fi
echo "test-release-signing.sh: all checks passed"
