#!/bin/bash
# Runs a command in a process namespace of its own, where the session's leader lies outside the
# namespace and every process sees session 0, as in many containers. Exit 77 (skipped) where the
# machine allows no such namespace.
set -u
if ! unshare --pid --fork --mount-proc true 2>/dev/null; then
    echo "no process namespace can be made here: skipped"
    exit 77
fi
exec unshare --pid --fork --mount-proc "$@"
