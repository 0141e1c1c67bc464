#!/bin/sh
# Runs a test program as an ordinary user (nobody, 65534:65534, no groups), for the
# paths that differ from root's: another user's process that kill() may not signal
# (EPERM), files and folders a root process could open whatever their modes.
#   unprivileged.sh <program> [arguments...]
# Skipped (77) when not run as root, where the program's own entry already runs it as
# an ordinary user, or without setpriv.
if [ "$(id -u)" != 0 ]; then
  echo "unprivileged: not root, the plain entry runs as this user; skipped"
  exit 77
fi
if ! command -v setpriv >/dev/null 2>&1; then
  echo "unprivileged: needs setpriv; skipped"
  exit 77
fi
# HOME too: the user has none, and nothing may fall back to root's.
exec setpriv --reuid=65534 --regid=65534 --clear-groups env HOME=/nonexistent "$@"
