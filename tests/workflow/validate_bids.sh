#!/usr/bin/env bash
# The example EEG-BIDS dataset of workflow/bids-example.sh, as the workflow's tests make it,
# checked by the npm bids-validator (.ci/run installs it). Exit code 77 (skip) when the
# validator is not installed or cannot run here.
#
#   validate_bids.sh SOURCE_DIR KESTREL_TOOL
set -uo pipefail

source_dir=$1
tool=$2

validator=$(command -v bids-validator) || { echo "SKIP: bids-validator is not installed"; exit 77; }
work=$(mktemp -d "${TMPDIR:-/tmp}/kestrel-bids-validator.XXXXXX")
trap 'rm -rf "$work"' EXIT
if ! "$validator" --version >"$work/version.txt" 2>&1; then
    echo "SKIP: bids-validator cannot run here: $(tail -1 "$work/version.txt")"
    exit 77
fi
bash "$source_dir/workflow/bids-example.sh" "$work/ds" "$tool" 0.1 || { echo "FAIL: the dataset"; exit 1; }
if ! "$validator" "$work/ds" >"$work/report.txt" 2>&1; then
    cat "$work/report.txt"
    echo "FAIL: bids-validator finds errors in the example dataset"
    exit 1
fi
cat "$work/report.txt"
echo "bids-validator: OK ($(head -1 "$work/version.txt"))"
