#!/bin/sh
# Throw-away certificates in DIR: a CA (ca.pem, ca.key), a leaf for
# localhost that it signed (leaf.pem, leaf.key), and an unrelated CA
# (other_ca.pem) that signed nothing here. P-256 keys throughout.
set -eu
dir=$1
mkdir -p "$dir"
cd "$dir"
subj_ca="/CN=zeq test CA"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
  -subj "$subj_ca" -keyout ca.key -out ca.pem \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
  -subj "/CN=zeq other CA" -keyout other_ca.key -out other_ca.pem \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
  -subj "/CN=localhost" -keyout leaf.key -out leaf.csr 2>/dev/null
printf 'subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n' > leaf.ext
openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -sha256 \
  -extfile leaf.ext -out leaf.pem 2>/dev/null
chmod 600 leaf.key ca.key other_ca.key
