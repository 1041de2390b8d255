#!/usr/bin/env bash
# Authenticode-signs Windows files in place with osslsigncode (SHA-256; an RFC 3161 time
# stamp when a time-stamp server is configured): codesign.sh <file>...
# The certificate and key come from the release environment:
#   TAVRO_CODESIGN_PKCS12            a PKCS#12 file holding the certificate (and chain) and key
#   TAVRO_CODESIGN_PKCS11_MODULE     or a PKCS#11 module, with
#   TAVRO_CODESIGN_PKCS11_KEY          the key's PKCS#11 URI, and
#   TAVRO_CODESIGN_PKCS11_CERT         the certificate's PKCS#11 URI, or
#   TAVRO_CODESIGN_CERTS               a PEM file with the certificate and its chain
#   TAVRO_CODESIGN_PKCS11_ENGINE       optional: the OpenSSL engine osslsigncode loads the module with
#   TAVRO_CODESIGN_PASSWORD          the PKCS#12 password or the token PIN (handed to osslsigncode on a
#                                    pipe, never on its command line)
#   TAVRO_CODESIGN_TIMESTAMP_URL     optional: RFC 3161 time-stamp servers, separated by spaces
# codesign.sh --configured exits 0 when a certificate is configured, 1 when not.
set -euo pipefail

configured() { [[ -n ${TAVRO_CODESIGN_PKCS12:-} || -n ${TAVRO_CODESIGN_PKCS11_MODULE:-} ]]; }
if [[ ${1:-} == --configured ]]; then
  configured
  exit
fi
if ! configured; then
  echo "codesign.sh: no signing certificate configured (TAVRO_CODESIGN_PKCS12 or TAVRO_CODESIGN_PKCS11_MODULE); not signing" >&2
  exit 3
fi
. "$(dirname "$0")/../../scripts/lib.sh"
need osslsigncode

args=(sign -h sha256 -n "TAVRO DSC Signer")
if [[ -n ${TAVRO_CODESIGN_PKCS12:-} ]]; then
  args+=(-pkcs12 "$TAVRO_CODESIGN_PKCS12")
else
  [[ -n ${TAVRO_CODESIGN_PKCS11_KEY:-} ]] || { echo "codesign.sh: TAVRO_CODESIGN_PKCS11_KEY is not set" >&2; exit 2; }
  [[ -n ${TAVRO_CODESIGN_PKCS11_ENGINE:-} ]] && args+=(-pkcs11engine "$TAVRO_CODESIGN_PKCS11_ENGINE")
  args+=(-pkcs11module "$TAVRO_CODESIGN_PKCS11_MODULE")
  if [[ -n ${TAVRO_CODESIGN_CERTS:-} ]]; then
    args+=(-certs "$TAVRO_CODESIGN_CERTS")
  elif [[ -n ${TAVRO_CODESIGN_PKCS11_CERT:-} ]]; then
    args+=(-pkcs11cert "$TAVRO_CODESIGN_PKCS11_CERT")
  else
    echo "codesign.sh: set TAVRO_CODESIGN_PKCS11_CERT or TAVRO_CODESIGN_CERTS" >&2
    exit 2
  fi
  args+=(-key "$TAVRO_CODESIGN_PKCS11_KEY")
fi
for url in ${TAVRO_CODESIGN_TIMESTAMP_URL:-}; do args+=(-ts "$url"); done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for file in "$@"; do
  # The password travels on standard input (-readpass -): printf is a shell builtin, so it
  # shows in no process list.
  if printf '%s\n' "${TAVRO_CODESIGN_PASSWORD:-}" |
    osslsigncode "${args[@]}" -readpass - -in "$file" -out "$work/signed" >"$work/log" 2>&1; then
    cat "$work/signed" >"$file"
    rm -f "$work/signed"
    echo "signed: $file"
  else
    cat "$work/log" >&2
    echo "codesign.sh: signing $file failed" >&2
    exit 1
  fi
done
