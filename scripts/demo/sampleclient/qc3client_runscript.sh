#!/bin/sh
# Starts the sample client from its installation directory. The demo sets
# QC3_DEMO_CLIENT_REPORT to learn that the updater started it.
cd "$(dirname "$0")" || exit 1
if [ -n "$QC3_DEMO_CLIENT_REPORT" ]; then
    LD_LIBRARY_PATH="$PWD/lib" ./bin/qc3client_linux_amd64 > "$QC3_DEMO_CLIENT_REPORT.part" 2>&1
    mv "$QC3_DEMO_CLIENT_REPORT.part" "$QC3_DEMO_CLIENT_REPORT"
else
    exec env LD_LIBRARY_PATH="$PWD/lib" ./bin/qc3client_linux_amd64
fi
