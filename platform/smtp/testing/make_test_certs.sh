#!/usr/bin/env bash
# Writes a throwaway certificate authority (ca.pem) and a server certificate
# it signed for localhost and 127.0.0.1 (server.pem, server.key) into the
# given directory, for TLS tests of the mail client.
set -euo pipefail
dir=$1
mkdir -p "$dir"
cd "$dir"
key_options=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
openssl req -x509 "${key_options[@]}" -keyout ca.key -out ca.pem -days 2 -subj "/CN=velnorik test CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign" 2>/dev/null
openssl req "${key_options[@]}" -keyout server.key -out server.csr -subj "/CN=localhost" 2>/dev/null
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' >server.ext
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile server.ext \
  -out server.pem 2>/dev/null
