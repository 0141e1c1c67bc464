# Shared by the scripts: the development key and the Wine prefix they own.

# Development key only, for tests and local tools. A product build passes the
# service's key as -DTARVO_ENVELOPE_KEY=...
TARVO_DEV_ENVELOPE_KEY=7461727630206465762d6f6e6c79206b
export TARVO_DEV_ENVELOPE_KEY
# Development reply-signing key pair only, for tests and local tools (tests/CMakeLists.txt
# builds a test library with its public half). Its secret half is public: a product
# service makes its own with tarvo-service --new-signing-key.
TARVO_DEV_REPLY_VERIFY_KEY=d60513dcab18f65b0d3b59b69ec1d078bc125e359833b887d6208589d148efaf
TARVO_DEV_REPLY_SIGNING_SEED=e5c1ffed08784c013b8103fd326e932b534590635babb9602a7bb881ccf25ce2
export TARVO_DEV_REPLY_VERIFY_KEY TARVO_DEV_REPLY_SIGNING_SEED

export TARVO_CACHE="${TARVO_CACHE:-$HOME/.cache/tarvorpc}"
export WINEPREFIX="${TARVO_WINEPREFIX:-$TARVO_CACHE/wine}"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="  # no Mono/Gecko install prompts

# Starts a persistent wineserver and warms it up, so that each test binary costs a
# Wine start of tens of milliseconds and no test waits on Wine's background
# processes; creates the prefix the first time.
wine_start() {
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    echo "wine: creating prefix $WINEPREFIX"
    mkdir -p "$WINEPREFIX"
    wineboot --init >/dev/null 2>&1 || true
    wineserver -w
  fi
  # A wineserver already running for the prefix (another script's, a developer's) is
  # used as it is and left running afterwards.
  if wineserver -p >/dev/null 2>&1; then
    TARVO_WINESERVER_STARTED=1
  fi
  wine cmd /c exit >/dev/null 2>&1 || true
  wine_no_proxy_detection
}

# A new prefix reports automatic proxy detection on, and the Windows builds' proxy
# discovery would then look for a WPAD host (DHCP, then wpad.<domain> through the
# machine's resolver) from the tests. The test prefix's Internet settings are made
# "direct, no detection" instead, in the one form WinHTTP reads: the binary record
# DefaultConnectionSettings (DWORD 0x46, a change counter, the flags with only
# DIRECT=1, then the lengths of the empty proxy, bypass and script URL texts; a
# record without the three lengths is refused). Checked in user.reg first, so that a
# run where it is already set starts no Wine process for it.
wine_no_proxy_detection() {
  local key='Software\Microsoft\Windows\CurrentVersion\Internet Settings\Connections'
  local want=46,00,00,00,00,00,00,00,01,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00
  # user.reg writes the key with doubled backslashes and wraps long values with a
  # trailing backslash. Given through the environment: awk -v would undo the escapes.
  if header="[${key//\\/\\\\}]" line="\"DefaultConnectionSettings\"=hex:$want" awk '
      /^\[/ { in_key = index($0, ENVIRON["header"]) == 1; next }
      in_key && /^"DefaultConnectionSettings"=/ {
        value = $0
        while (value ~ /\\$/ && (getline more) > 0) {
          sub(/\\$/, "", value)
          sub(/^[ \t]+/, "", more)
          value = value more
        }
        if (value == ENVIRON["line"]) found = 1
      }
      END { exit !found }' "$WINEPREFIX/user.reg" 2>/dev/null; then
    return 0
  fi
  wine reg add "HKCU\\$key" /v DefaultConnectionSettings /t REG_BINARY \
    /d "${want//,/}" /f >/dev/null 2>&1 || true
}

# on_exit CLEANUP: runs CLEANUP (a command) on every way out of the script: its end, a
# failure under set -e, Ctrl-C and SIGTERM (each then ends the script with the usual
# 128+signal status), so that nothing a script started outlives it.
on_exit() {
  # shellcheck disable=SC2064
  trap "$1" EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
}

# Stops the wineserver that wine_start started, if it started one.
wine_stop() {
  if [ "${TARVO_WINESERVER_STARTED:-0}" = 1 ]; then
    wineserver -k >/dev/null 2>&1 || true
    TARVO_WINESERVER_STARTED=0
  fi
}
