#!/bin/sh
# Stands in for the capture tool. It records its arguments, drops a picture into the month
# folder of the screenshots folder (at once or a while after it has exited) and exits with
# the code it is told. Driven by:
#   FAKE_SHAREX_ARGS   file that receives the arguments, one a line
#   FAKE_SHAREX_PNG    picture to drop (nothing is dropped without it)
#   FAKE_SHAREX_NAME   its file name in the month folder (default capture.png)
#   FAKE_SHAREX_DELAY  seconds to wait after exiting before the picture appears
#   FAKE_SHAREX_EXIT   exit code (default 0)
#   FAKE_SHAREX_STAY   seconds the tool stays open first, as while the user drags, in one process
#                      whose id goes to FAKE_SHAREX_PIDFILE: ended meanwhile, it drops nothing
#   FAKE_SHAREX_LINGER file that receives the id of a child the tool starts first, as a helper it
#                      leaves behind: it holds the tool's standard output and error for 60 s
if [ -n "$FAKE_SHAREX_ARGS" ]; then printf '%s\n' "$@" > "$FAKE_SHAREX_ARGS"; fi
if [ -n "$FAKE_SHAREX_LINGER" ]; then
  sleep 60 &
  echo $! > "$FAKE_SHAREX_LINGER.part" && mv "$FAKE_SHAREX_LINGER.part" "$FAKE_SHAREX_LINGER"
fi
dir="$HOME/quorvel/sharex/Screenshots/$(date +%Y-%m)"
name="${FAKE_SHAREX_NAME:-capture.png}"
if [ -n "$FAKE_SHAREX_STAY" ]; then
  if [ -n "$FAKE_SHAREX_PIDFILE" ]; then echo $$ > "$FAKE_SHAREX_PIDFILE"; fi
  exec python3 -c '
import os, shutil, sys, time
stay, png, folder, name, code = sys.argv[1:]
time.sleep(float(stay))
if png:
    os.makedirs(folder, exist_ok=True)
    shutil.copy(png, os.path.join(folder, "." + name + ".part"))
    os.rename(os.path.join(folder, "." + name + ".part"), os.path.join(folder, name))
sys.exit(int(code))
' "$FAKE_SHAREX_STAY" "$FAKE_SHAREX_PNG" "$dir" "$name" "${FAKE_SHAREX_EXIT:-0}"
fi
if [ -n "$FAKE_SHAREX_PNG" ]; then
  # Renamed into place so the picture never appears half written.
  drop() { mkdir -p "$dir" && cp "$FAKE_SHAREX_PNG" "$dir/.$name.part" && mv "$dir/.$name.part" "$dir/$name"; }
  if [ -n "$FAKE_SHAREX_DELAY" ]; then
    ( sleep "$FAKE_SHAREX_DELAY"; drop ) </dev/null >/dev/null 2>&1 &
  else
    drop
  fi
fi
exit "${FAKE_SHAREX_EXIT:-0}"
