#!/bin/sh
# Runs a validator, or skips when it is not installed.
# Usage: validate.sh <validator> [arguments...]
command -v "$1" >/dev/null || { echo "SKIP: $1 is not installed (scripts/install-deps installs it)"; exit 77; }
exec "$@"
