#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The window's command line: --help and --version answer without a display,
# and every bad value ends the program with status 2 and a message that names
# the option, before any window opens.
set -u
tolvane="$1"
version="$2"
failures=0

check() {  # expected status, expected text on stdout or stderr, arguments...
    local status="$1" text="$2"
    shift 2
    local out rc
    out=$(env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=none timeout 10 "$tolvane" "$@" 2>&1)
    rc=$?
    if [ "$rc" != "$status" ] || [[ "$out" != *"$text"* ]]; then
        echo "FAIL: tolvane $*: status $rc (want $status), output: $out (want: $text)"
        failures=$((failures + 1))
    fi
}

check 0 "Usage: tolvane" --help
check 0 "--line-end cr|lf|crlf|none" --help
check 0 "tolvane $version" --version
check 0 "--no-remember" --help
check 0 "--notify" --help
check 2 '--port: "abc" is not a port: a number from 1 to 65535' --port abc
check 2 '--port: "0" is not a port' --port=0
check 2 '--interval: "40000" is not a number of ms from 0 to 32767' --interval 40000
check 2 '--timeout: "x" is not a number of ms' --timeout x
check 2 '--line-end: "CRLF" is not one of cr, lf, crlf and none' --line-end CRLF
check 2 '--target: "2,5" is not a number' --target 2,5
check 2 '--tolerance: "" is not a number' --tolerance=
check 2 '--record-limit: "0" is not a number of MB' --record-limit 0
check 2 '--metrics: "9464" is not ADDR:PORT' --metrics 9464
check 2 '--record: needs a value' --record
check 2 '--metrics-detail: takes no value' --metrics-detail=yes
check 0 "--metrics-detail" --help
check 2 '--connect: takes no value' --connect=yes
check 2 '--bogus: no such option' --bogus
check 2 '--defaults: takes no value' --defaults=yes
check 2 '--no-remember: takes no value' --no-remember=1
# A recording where none can be made is refused before anything starts.
check 2 '--record: the folder of "/nonexistent-tolvane-folder/run.tolvane" does not exist' \
    --record /nonexistent-tolvane-folder/run.tolvane
here=$(dirname "$tolvane")
check 2 "--record: \"$here\" is a folder, not a file" --record "$here"
check 2 "--record: the folder of \"$tolvane/run.tolvane\" is not a folder" --record "$tolvane/run.tolvane"
# Values at the edge of what the fields take are taken: the options are read
# in full before --help answers, so a value refused would end with status 2.
check 0 "Usage: tolvane" --interval 0 --timeout 0 --help
check 0 "Usage: tolvane" --interval=32767 --timeout=32767 --line-end none --help
# Output that cannot be written (a full disk) is a failure said as one.
if [ -w /dev/full ]; then
    for args in --help --version; do
        err=$(env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=none timeout 10 "$tolvane" $args 2>&1 >/dev/full)
        rc=$?
        if [ "$rc" != 1 ] || [[ "$err" != "tolvane: cannot write the output"* ]]; then
            echo "FAIL: tolvane $args >/dev/full: status $rc (want 1), stderr: $err"
            failures=$((failures + 1))
        fi
    done
fi

if [ "$failures" -ne 0 ]; then
    echo "$failures of the command-line checks failed"
    exit 1
fi
echo "every command-line check passed"
