#!/usr/bin/env bash
# Makes the test PKI of the phone link into one folder (default: ./pki):
#
#   ca.crt ca.key              the CA the phone's certificate chains to
#   phone.crt phone.key        the phone's certificate and key, issued by ca
#   client.crt                 the PC's client certificate, issued by ca
#   client.key                 its key, unencrypted (for peers that need it)
#   client_text.crt            the client certificate as the data folder holds it:
#                              a text dump followed by the PEM block
#   client_pkcs8.key           the client key, encrypted PKCS#8 (AES-256-CBC)
#   client_legacy.key          the client key, older PEM form with Proc-Type and
#                              DEK-Info headers (AES-256-CBC)
#   client.pass                the pass phrase of both, as its provisioning file
#   wrong_pkcs8.key            a key that fits no certificate, same pass phrase
#   other_ca.crt               another CA
#   other_phone.crt/.key       a phone certificate issued by the other CA
#   deep_ca.crt                root of a chain of ten intermediate CAs
#   deep9_chain.crt/.key       leaf under the ninth intermediate, with its
#                              intermediates: the root sits at depth 10
#   deep10_chain.crt/.key      leaf under the tenth intermediate: the root sits
#                              at depth 11, one deeper than the link accepts
#
# Keys are made fresh on every run and are never committed.
set -euo pipefail

OUT=${1:-pki}
mkdir -p "$OUT"
OUT=$(cd "$OUT" && pwd)
WORK=$(mktemp -d "$OUT/.work.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
umask 077

CNF="$WORK/openssl.cnf"
cat >"$CNF" <<'CONF'
[ req ]
distinguished_name = dn
prompt = no
[ dn ]
CN = unused
[ v3_ca ]
basicConstraints = critical, CA:true
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[ v3_server ]
basicConstraints = CA:false
keyUsage = digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
[ v3_client ]
basicConstraints = CA:false
keyUsage = digitalSignature, keyEncipherment
extendedKeyUsage = clientAuth
CONF

DAYS=3650
export OPENSSL_CONF="$CNF"

newkey() { openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$1" 2>/dev/null; }

# root <name> <subject>
root() {
  newkey "$WORK/$1.key"
  openssl req -new -x509 -config "$CNF" -extensions v3_ca -days "$DAYS" -sha256 \
    -key "$WORK/$1.key" -subj "$2" -out "$WORK/$1.crt"
}

# issue <name> <subject> <issuer> <extensions>
issue() {
  newkey "$WORK/$1.key"
  openssl req -new -config "$CNF" -key "$WORK/$1.key" -subj "$2" -out "$WORK/$1.csr"
  openssl x509 -req -in "$WORK/$1.csr" -CA "$WORK/$3.crt" -CAkey "$WORK/$3.key" \
    -CAcreateserial -days "$DAYS" -sha256 -extfile "$CNF" -extensions "$4" \
    -out "$WORK/$1.crt" 2>/dev/null
}

root ca "/O=Corvane Test/CN=Corvane Test CA"
issue phone "/O=Corvane Test/CN=Corvane Test Phone" ca v3_server
issue client "/O=Corvane Test/CN=Corvane Pleq Connector Test" ca v3_client

root other_ca "/O=Elsewhere Test/CN=Elsewhere Test CA"
issue other_phone "/O=Elsewhere Test/CN=Elsewhere Test Phone" other_ca v3_server

root deep_ca "/O=Corvane Test/CN=Deep Root"
prev=deep_ca
for i in $(seq 1 10); do
  issue "deep_int$i" "/O=Corvane Test/CN=Deep Intermediate $i" "$prev" v3_ca
  prev="deep_int$i"
done
issue deep9 "/O=Corvane Test/CN=Deep Phone 9" deep_int9 v3_server
issue deep10 "/O=Corvane Test/CN=Deep Phone 10" deep_int10 v3_server

# The pass phrase: twelve characters, fresh for every run.
PASS=$(openssl rand -base64 9)
printf '%s\n' "$PASS" >"$WORK/client.pass"

openssl pkcs8 -topk8 -v2 aes-256-cbc -in "$WORK/client.key" \
  -passout "file:$WORK/client.pass" -out "$WORK/client_pkcs8.key"
openssl rsa -aes256 -traditional -in "$WORK/client.key" \
  -passout "file:$WORK/client.pass" -out "$WORK/client_legacy.key" 2>/dev/null
newkey "$WORK/wrong.key"
openssl pkcs8 -topk8 -v2 aes-256-cbc -in "$WORK/wrong.key" \
  -passout "file:$WORK/client.pass" -out "$WORK/wrong_pkcs8.key"
openssl x509 -in "$WORK/client.crt" -text >"$WORK/client_text.crt"

grep -q '^-----BEGIN ENCRYPTED PRIVATE KEY-----' "$WORK/client_pkcs8.key"
grep -q '^Proc-Type: 4,ENCRYPTED' "$WORK/client_legacy.key"
grep -q '^DEK-Info: AES-256-CBC' "$WORK/client_legacy.key"

# Chains as a server sends them: leaf first, then its intermediates upwards.
for leaf in 9 10; do
  {
    cat "$WORK/deep$leaf.crt"
    for i in $(seq "$leaf" -1 1); do cat "$WORK/deep_int$i.crt"; done
  } >"$WORK/deep${leaf}_chain.crt"
  cp "$WORK/deep$leaf.key" "$WORK/deep${leaf}_chain.key"
done

for f in ca.crt ca.key phone.crt phone.key client.crt client.key client_text.crt \
         client_pkcs8.key client_legacy.key client.pass wrong_pkcs8.key \
         other_ca.crt other_phone.crt other_phone.key deep_ca.crt \
         deep9_chain.crt deep9_chain.key deep10_chain.crt deep10_chain.key; do
  mv "$WORK/$f" "$OUT/$f"
done
