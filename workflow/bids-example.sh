#!/usr/bin/env bash
# Makes a tiny EEG-BIDS dataset of synthetic nights written by `kestrel-tool generate`, for
# trying the workflow's bids= input (and for its tests):
#
#   bids-example.sh ROOT [KESTREL_TOOL] [HOURS]
#
#   ROOT/dataset_description.json, README, participants.tsv (+ .json)
#   ROOT/sub-01/ses-1/eeg/sub-01_ses-1_task-sleep_eeg.edf   3 EEG channels, "EEG 3" marked bad;
#       _eeg.json, _channels.tsv, _events.tsv (a "stage" column, one row per 30-s epoch)
#       + _events.json
#   ROOT/sub-02/ses-1/eeg/sub-02_ses-1_task-sleep_eeg.edf   "EEG 1" an EEG channel, "EEG 2"
#       typed EOG; the stages as trial_type values ("Sleep stage 2", ...) among other events
#
# HOURS (default 0.6) is the length of each night.
set -euo pipefail

root=$1
tool=${2:-kestrel-tool}
hours=${3:-0.6}

mkdir -p "$root"
cat >"$root/dataset_description.json" <<'EOF'
{
  "Name": "Kestrel synthetic sleep nights",
  "BIDSVersion": "1.9.0",
  "DatasetType": "raw",
  "License": "CC0",
  "Authors": ["Kestrel"]
}
EOF
cat >"$root/README" <<'EOF'
Synthetic sleep EEG nights written by `kestrel-tool generate`, in EEG-BIDS form, for the
Kestrel cohort workflow's examples and tests. Nothing in it comes from a person.
EOF
printf 'participant_id\tage\nsub-01\tn/a\nsub-02\tn/a\n' >"$root/participants.tsv"
cat >"$root/participants.json" <<'EOF'
{
  "age": {"Description": "age of the participant (none for synthetic nights)", "Units": "year"}
}
EOF

# night SUBJECT SEED CHANNELS: the recording, its stages (as kestrel-tool writes them) and the
# sidecar of the recording.
night() {
    local subject=$1 seed=$2 channels=$3
    local dir="$root/sub-$subject/ses-1/eeg"
    base="$dir/sub-${subject}_ses-1_task-sleep"
    mkdir -p "$dir"
    "$tool" generate "${base}_eeg.edf" --hours "$hours" --channels "$channels" --seed "$seed" \
        --hypnogram "$dir/.stages.txt" >/dev/null
    cat >"${base}_eeg.json" <<EOF
{
  "TaskName": "sleep",
  "TaskDescription": "a synthetic night of sleep",
  "SamplingFrequency": 256,
  "PowerLineFrequency": 50,
  "SoftwareFilters": "n/a",
  "EEGReference": "synthetic: no reference",
  "EEGChannelCount": $channels,
  "RecordingType": "continuous"
}
EOF
}

events_sidecar() {
    cat >"$1" <<'EOF'
{
  "stage": {
    "Description": "sleep stage of the 30-s epoch",
    "Levels": {"W": "wake", "N1": "stage N1", "N2": "stage N2", "N3": "stage N3", "R": "REM"}
  }
}
EOF
}

night 01 1 3
{
    printf 'name\ttype\tunits\tlow_cutoff\thigh_cutoff\tstatus\n'
    printf 'EEG 1\tEEG\tuV\t0.5\t70\tgood\n'
    printf 'EEG 2\tEEG\tuV\t0.3\t35\tgood\n'
    printf 'EEG 3\tEEG\tuV\t0.5\t70\tbad\n'
} >"${base}_channels.tsv"
# The stage table of generate (onset, duration, stage) is already an events table.
{
    printf 'onset\tduration\tstage\n'
    tail -n +2 "$(dirname "$base")/.stages.txt"
} >"${base}_events.tsv"
events_sidecar "${base}_events.json"
rm "$(dirname "$base")/.stages.txt"

night 02 2 2
{
    printf 'name\ttype\tunits\tlow_cutoff\thigh_cutoff\tstatus\n'
    printf 'EEG 1\tEEG\tuV\t0.5\t70\tgood\n'
    printf 'EEG 2\tEOG\tuV\t0.5\t70\tgood\n'
} >"${base}_channels.tsv"
awk -F'\t' 'BEGIN { OFS = "\t"; print "onset", "duration", "trial_type" }
    NR == 1 { next }
    {
        label = $3 == "W" ? "Sleep stage W" : $3 == "R" ? "Sleep stage R" : "Sleep stage " substr($3, 2)
        print $1, $2, label
        if (NR == 20) print $1 + 5, 3, "arousal"
    }' "$(dirname "$base")/.stages.txt" >"${base}_events.tsv"
cat >"${base}_events.json" <<'EOF'
{
  "trial_type": {
    "Description": "sleep stage of the 30-s epoch, or another event",
    "Levels": {"Sleep stage W": "wake", "Sleep stage 1": "stage N1",
               "Sleep stage 2": "stage N2", "Sleep stage 3": "stage N3",
               "Sleep stage R": "REM", "arousal": "an arousal"}
  }
}
EOF
rm "$(dirname "$base")/.stages.txt"
