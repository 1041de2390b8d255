#!/bin/sh
# make-demo-cert.sh <config-dir>
#
# Makes, once, a demo certificate chain for trying the agent without a token: a demo CA and
# a leaf "DSC" (RSA 2048, C=IN, digitalSignature and nonRepudiation), with the leaf and its
# key in a PKCS#12 file under <config-dir>/demo/. The file's password is random and kept in
# a file readable only by the user, beside it. Prints two lines on standard output: the
# PKCS#12 path and the password file's path. Later runs reuse what exists.
#
# No portal accepts this certificate. Its CA's name says that it is not licensed by CCA
# India; the agent's non-strict name check reads that as an Indian CA name, which lets the
# demo sign.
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

echo "make-demo-cert: this is a DEMO certificate; no portal will accept its signatures" >&2

if [ -s "$p12" ] && [ -s "$passfile" ]; then
  printf '%s\n%s\n' "$p12" "$passfile"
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
openssl req -new -key "$work/ca.key" -subj "/C=IN/O=TAVRO Demo/CN=TAVRO Demo CA - not licensed by CCA India" \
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
mv "$work/password" "$passfile"
mv "$work/demo-signer.p12" "$p12"
printf '%s\n%s\n' "$p12" "$passfile"
