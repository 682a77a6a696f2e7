#!/bin/sh
# The scene's system browser: the default handler of http and https in the
# test's own desktop folders. It writes down the address it was given (and how
# many arguments came) in TOVA_SCENE_BROWSER_RECORD, then opens it as a browser
# would: follows the redirects with curl, here from the identity double's
# sign-in page back to the program's loopback listener. Redirects go on over
# http only: nothing leaves the machine.
set -u
record=${TOVA_SCENE_BROWSER_RECORD:?}
n=$(ls "$record" 2>/dev/null | grep -c '^opened-' || true)
n=$((n + 1))
printf '%s\n%s' "$#" "${1:-}" > "$record/.opened-$n" && mv "$record/.opened-$n" "$record/opened-$n"
curl --silent --show-error --noproxy '*' --max-time 60 --location --proto =http --proto-redir =http \
     --max-redirs 5 --output "$record/page-$n.html" --write-out '%{http_code} %{url_effective}' -- "${1:-}" \
     > "$record/.followed-$n" 2>&1
printf ' %s' "$?" >> "$record/.followed-$n"
mv "$record/.followed-$n" "$record/followed-$n"
