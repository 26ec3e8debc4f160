#!/usr/bin/env bash
# The update as a shell script with curl and jq, the way it is usually
# written: learn both addresses, find the zone, then for A and AAAA read the
# record set, replace its records and change its TTL when it differs. Only
# the case where both record sets exist is handled; it is the comparison
# point of the bench, not a second implementation.
#
# Usage: update.sh PROXY_URL CA_FILE   (HETZNER_TOKEN, HOSTNAME, DOMAIN, TTL
#                                       in the environment)
set -euo pipefail
proxy=$1 ca=$2
api=https://api.hetzner.cloud/v1

fetch() {  # fetch [curl options...] URL: the body, failing on any non-2xx
  curl -q -sS --fail --max-time 10 --proxy "$proxy" --cacert "$ca" "$@"
}
call() {  # call [curl options...] URL: an authorised DNS API request
  fetch -H "Authorization: Bearer $HETZNER_TOKEN" "$@"
}
post() {  # post URL JSON
  call -X POST -H 'Content-Type: application/json' --data-binary "$2" "$1" >/dev/null
}

ipv4=$(fetch 'https://api.ipify.org?format=text')
ipv6=$(fetch 'https://api6.ipify.org?format=text')
zone=$(call "$api/zones?name=$DOMAIN" | jq -er --arg d "$DOMAIN" '.zones[] | select(.name == $d) | .id')

for family in "A $ipv4" "AAAA $ipv6"; do
  read -r type value <<<"$family"
  ttl=$(call "$api/zones/$zone/rrsets?name=$HOSTNAME&type=$type" | jq -er '.rrsets[0].ttl // "null"')
  post "$api/zones/$zone/rrsets/$HOSTNAME/$type/actions/set_records" \
    "$(jq -cn --arg v "$value" '{records: [{value: $v}]}')"
  if [[ $ttl != "$TTL" ]]; then
    post "$api/zones/$zone/rrsets/$HOSTNAME/$type/actions/change_ttl" \
      "$(jq -cn --argjson t "$TTL" '{ttl: $t}')"
  fi
done
