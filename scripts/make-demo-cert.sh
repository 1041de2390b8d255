#!/bin/sh
# make-demo-cert.sh <config-dir>
#
# Makes, once, a demo certificate chain for trying the agent without a token: a demo CA and
# a leaf "DSC" (RSA 2048, C=IN, digitalSignature and nonRepudiation), with the leaf and its
# key in a PKCS#12 file under <config-dir>/demo/. The file's password is random and kept in
# a file readable only by the user, beside it. The demo CA goes into <config-dir>/demo/roots/,
# the directory to hand to the agent's -roots option, so that the demo leaf chains to a
# trusted root. Prints three lines on standard output: the PKCS#12 path, the password file's
# path and the roots directory. Later runs reuse what exists.
#
# No portal accepts this certificate: its CA is trusted only by an agent started with that
# -roots directory.
set -eu

if [ $# -ne 1 ] || [ -z "$1" ]; then
  echo "usage: $0 <config-dir>" >&2
  exit 2
fi
command -v openssl >/dev/null 2>&1 || { echo "make-demo-cert: the openssl tool is needed" >&2; exit 1; }

umask 077
dir="$1/demo"
p12="$dir/demo-signer.p12"
passfile="$dir/demo-signer.p12.password"
roots="$dir/roots"

echo "make-demo-cert: this is a DEMO certificate; no portal will accept its signatures" >&2

if [ -s "$p12" ] && [ -s "$passfile" ] && [ -s "$roots/demo-ca.pem" ]; then
  printf '%s\n%s\n%s\n' "$p12" "$passfile" "$roots"
  exit 0
fi

mkdir -p "$dir"
chmod 700 "$dir"
work="$(mktemp -d "$dir/.make.XXXXXX")"
trap 'rm -rf "$work"' EXIT

# The password never appears on a command line: openssl reads it from the file.
openssl rand -hex 24 > "$work/password"

cat > "$work/ca.ext" <<'EXT'
basicConstraints = critical, CA:TRUE, pathlen:0
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
EXT
cat > "$work/leaf.ext" <<'EXT'
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, nonRepudiation
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
EXT

openssl genpkey -quiet -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$work/ca.key"
openssl req -new -key "$work/ca.key" -subj "/C=IN/O=TAVRO Demo/CN=TAVRO Demo CA (not for real signatures)" \
  -out "$work/ca.csr"
openssl x509 -req -in "$work/ca.csr" -signkey "$work/ca.key" -days 1095 -sha256 -extfile "$work/ca.ext" \
  -out "$work/ca.pem" 2>/dev/null

openssl genpkey -quiet -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$work/leaf.key"
openssl req -new -key "$work/leaf.key" -subj "/C=IN/O=TAVRO Demo/CN=DEMO SIGNER" -out "$work/leaf.csr"
openssl x509 -req -in "$work/leaf.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -set_serial "0x$(openssl rand -hex 8)" \
  -days 730 -sha256 -extfile "$work/leaf.ext" -out "$work/leaf.pem" 2>/dev/null

openssl pkcs12 -export -inkey "$work/leaf.key" -in "$work/leaf.pem" -certfile "$work/ca.pem" -name "TAVRO demo signer" \
  -passout "file:$work/password" -out "$work/demo-signer.p12"

chmod 600 "$work/password" "$work/demo-signer.p12"
mkdir -p "$roots"
cp "$work/ca.pem" "$roots/demo-ca.pem"
mv "$work/password" "$passfile"
mv "$work/demo-signer.p12" "$p12"
printf '%s\n%s\n%s\n' "$p12" "$passfile" "$roots"
