#!/bin/sh
# curl against a running OAuth server: the metadata documents, the registration refusals and the
# token endpoint's errors, as any HTTP client sees them on the wire.
#   curl-checks.sh path/to/mcp-oauth-server
set -eu

SERVER=${1:?usage: curl-checks.sh path/to/mcp-oauth-server}
command -v curl > /dev/null || { echo "curl is required" >&2; exit 1; }
command -v jq > /dev/null || { echo "jq is required" >&2; exit 1; }

work=$(mktemp -d)
"$SERVER" --token "curl-check-token" --state-dir "$work/state" > "$work/out" 2> "$work/err" &
pid=$!
trap 'kill "$pid" 2> /dev/null || true; wait "$pid" 2> /dev/null || true; rm -rf "$work"' EXIT

port=
for _ in $(seq 1 100); do
    port=$(sed -n 's/^PORT //p' "$work/out")
    [ -n "$port" ] && break
    kill -0 "$pid" 2> /dev/null || { cat "$work/err" >&2; exit 1; }
    sleep 0.1
done
[ -n "$port" ] || { echo "the server never listened" >&2; exit 1; }
base="http://127.0.0.1:$port"

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# request NAME EXPECTED_STATUS curl-arguments... ; leaves the body in $work/body, headers in $work/headers
request() {
    name=$1
    expected=$2
    shift 2
    status=$(curl -s -o "$work/body" -D "$work/headers" -w '%{http_code}' "$@") || status=curl-failed
    [ "$status" = "$expected" ] || fail "$name: status $status, expected $expected: $(cat "$work/body")"
}

# json NAME JQ_EXPRESSION EXPECTED ; compares jq -c output of the last body
json() {
    actual=$(jq -c "$2" "$work/body" 2> /dev/null) || actual="<not JSON>"
    [ "$actual" = "$3" ] || fail "$1: $2 is $actual, expected $3"
}

header() {
    tr -d '\r' < "$work/headers" | grep -i "^$2:" | head -n 1 | sed 's/^[^:]*: *//'
}

# Metadata documents.
request "authorization-server metadata" 200 "$base/.well-known/oauth-authorization-server"
json "issuer" '.issuer' "\"$base\""
json "token endpoint" '.token_endpoint' "\"$base/oauth/token\""
json "PKCE methods" '.code_challenge_methods_supported' '["S256"]'
json "grant types" '.grant_types_supported' '["authorization_code"]'
[ "$(header x "Access-Control-Allow-Origin")" = "*" ] || fail "metadata without CORS"
[ "$(header x "Cache-Control")" = "no-store" ] || fail "metadata may be cached"

request "protected-resource metadata" 200 "$base/.well-known/oauth-protected-resource/mcp"
json "resource" '.resource' "\"$base/mcp\""
json "authorization servers" '.authorization_servers' "[\"$base\"]"

# Forwarded headers do not move the issuer unless the operator trusts a proxy.
request "spoofed forwarded headers" 200 -H "X-Forwarded-Proto: https" -H "X-Forwarded-Host: evil.example" \
    "$base/.well-known/oauth-authorization-server"
json "issuer ignores forwarded headers" '.issuer' "\"$base\""

# Routing.
request "unknown path" 404 "$base/oauth/nothing"
[ -z "$(header x "Access-Control-Allow-Origin")" ] || fail "404 carries CORS headers"
request "preflight" 204 -X OPTIONS "$base/oauth/token"
[ "$(header x "Access-Control-Max-Age")" = "600" ] || fail "preflight without max age"

# Registration refusals.
refuse() {
    request "register $1" 400 -H "Content-Type: application/json" --data-binary "$2" "$base/oauth/register"
    json "register $1 error" '.error' "\"$3\""
    json "register $1 description" '.error_description' "\"$4\""
}
BAD="redirect_uris must contain absolute URIs without fragments"
refuse "array body" '[]' invalid_client_metadata "Request body must be a JSON object"
refuse "no redirect URIs" '{}' invalid_redirect_uri "redirect_uris must be a non-empty array"
refuse "blank redirect URI" '{"redirect_uris":["  "]}' invalid_redirect_uri "redirect_uris must contain strings"
refuse "relative" '{"redirect_uris":["/cb"]}' invalid_redirect_uri "$BAD"
refuse "fragment" '{"redirect_uris":["https://c.example/cb#"]}' invalid_redirect_uri "$BAD"
refuse "user info" '{"redirect_uris":["https://u@c.example/cb"]}' invalid_redirect_uri "$BAD"
refuse "javascript" '{"redirect_uris":["JavaScript:alert(1)"]}' invalid_redirect_uri "$BAD"
refuse "https without host" '{"redirect_uris":["https:///cb"]}' invalid_redirect_uri "$BAD"
refuse "opaque private scheme" '{"redirect_uris":["com.example.app:cb"]}' invalid_redirect_uri "$BAD"

head -c 70000 /dev/zero | tr '\0' 'x' > "$work/big"
request "oversized registration" 413 -H "Content-Type: application/json" --data-binary "@$work/big" \
    "$base/oauth/register"
json "oversized registration error" '.error' '"invalid_request"'

request "registration" 201 -H "Content-Type: application/json" \
    --data-binary '{"client_name":"curl","redirect_uris":["http://127.0.0.1:9/cb"]}' "$base/oauth/register"
json "registered id length" '.client_id | length' '32'
json "registered auth method" '.token_endpoint_auth_method' '"none"'
mode=$(stat -c %a "$work/state/oauth-clients.json")
[ "$mode" = "600" ] || fail "client store mode $mode"

# Token endpoint errors.
token_error() {
    request "token $1" 400 --data "$2" "$base/oauth/token"
    json "token $1 error" '.error' "\"$3\""
    json "token $1 description" '.error_description' "\"$4\""
}
token_error "refresh grant" "grant_type=refresh_token" unsupported_grant_type "Only authorization_code is supported"
token_error "no grant" "code=x" unsupported_grant_type "Only authorization_code is supported"
token_error "no code" "grant_type=authorization_code" invalid_grant "Authorization code is required"
token_error "unknown code" "grant_type=authorization_code&code=abc&client_id=x&redirect_uri=http://127.0.0.1:9/cb&code_verifier=abc" \
    invalid_grant "Authorization code is invalid or expired"

if [ "$failures" -ne 0 ]; then
    echo "$failures curl checks failed" >&2
    exit 1
fi
echo "all curl checks passed"
