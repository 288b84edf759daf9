#!/usr/bin/env bash
# The cohort workflow per channel: a sample sheet row listing several signals (by number and by
# label) gives a results file per signal and a row per night and signal in both tables, and two
# signals of one safe label are refused; then the EEG-BIDS input (the dataset of
# workflow/bids-example.sh and a broken recording) and the layout of its derivative.
#
#   run_channels.sh SOURCE_DIR KESTREL KESTREL_TOOL
set -uo pipefail

source_dir=$1
kestrel=$2
tool=$3

work=$(mktemp -d "${TMPDIR:-/tmp}/kestrel-workflow-channels.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1

fail() {
    echo "FAIL: $*" >&2
    [[ -f $work/snakemake.txt ]] && tail -40 "$work/snakemake.txt" >&2
    exit 1
}

# run_snakemake CONFIG...: the workflow with the local profile and the given configuration.
run_snakemake() {
    snakemake -s "$source_dir/workflow/Snakefile" --profile "$source_dir/workflow/profiles/local" \
        --config kestrel="$kestrel" kestrel_tool="$tool" "$@" >>snakemake.txt 2>&1
}

# cell TABLE COLUMN KEY-COLUMN KEY: the value of COLUMN in the row whose KEY-COLUMN is KEY.
cell() {
    awk -F'\t' -v name="$2" -v keycol="$3" -v key="$4" '
        NR == 1 { for (i = 1; i <= NF; ++i) col[$i] = i; next }
        $(col[keycol]) == key { print $(col[name]) }' "$1"
}

# ---- A sample sheet with a row of several signals
mkdir recordings
"$tool" generate recordings/a.edf --hours 0.6 --channels 3 --seed 1 \
    --hypnogram recordings/a-stages.txt >/dev/null || fail "generate a"
"$tool" generate recordings/b.edf --hours 0.6 --channels 1 --seed 2 >/dev/null || fail "generate b"
{
    printf 'id\tedf\tsignal\tf0\tb\tfc\trate\tlp\thp\tswitches\thypnogram\n'
    printf 'multi\trecordings/a.edf\t1, eeg 3\t1\t1.5\t1.8\t0.01666\t70\t0.5\t\trecordings/a-stages.txt\n'
    printf 'single\trecordings/b.edf\t1\t1\t1.5\t1.8\t0.01666\t70\t0.5\t\t\n'
} >samples.tsv
run_snakemake samples=samples.tsv outdir=study || fail "the sheet of several signals failed"
for file in multi/multi_EEG1.edf multi/multi_EEG3.edf multi/multi_EEG1.png multi/multi_EEG3.png \
    multi/multi.run.txt single/single.edf single/single.png; do
    [[ -s study/$file ]] || fail "no study/$file"
done
[[ ! -e study/multi/multi.edf ]] || fail "a night of several signals wrote ID.edf"
[[ $(wc -l <study/summary.tsv) -eq 4 ]] || fail "summary.tsv does not have 3 rows"
[[ $(cell study/summary.tsv signal file study/multi/multi_EEG3.edf) == "EEG 3" ]] ||
    fail "the label of signal 3"
head -1 study/stages.tsv | grep -q $'^night\tsignal\tstage\tseconds' ||
    fail "stages.tsv header: $(head -1 study/stages.tsv)"
[[ $(wc -l <study/stages.tsv) -eq 19 ]] || fail "stages.tsv does not have 3 x 6 rows"
expected=$(awk -F'\t' 'NR > 1 && $3 == "N2" { n += $2 } END { print n }' recordings/a-stages.txt)
for label in "EEG 1" "EEG 3"; do
    got=$(awk -F'\t' -v l="$label" '$1 == "multi" && $2 == l && $3 == "N2" { print $4 }' study/stages.tsv)
    [[ $got == "$expected" ]] || fail "stages.tsv: multi $label N2: $got, expected $expected"
done
# Two signals that would write one results name: refused, naming the row.
sed 's/1, eeg 3/1,EEG-1/' samples.tsv >collide.tsv
: >snakemake.txt
run_snakemake samples=collide.tsv outdir=collide && fail "colliding labels accepted"
grep -q "collide.tsv: row 2: night 'multi': signals 'EEG 1' and .* both write the results named 'EEG1'" \
    snakemake.txt || fail "no message for the colliding labels"

# ---- EEG-BIDS in, a BIDS derivative out
bash "$source_dir/workflow/bids-example.sh" ds "$tool" || fail "the example dataset"
# A third recording (without a session) that is not an EDF file: one failed job.
mkdir -p ds/sub-03/eeg
echo "not an EDF file" >ds/sub-03/eeg/sub-03_task-sleep_eeg.edf
cp ds/sub-02/ses-1/eeg/sub-02_ses-1_task-sleep_channels.tsv ds/sub-03/eeg/sub-03_task-sleep_channels.tsv
params=(f0=1 b=1.5 fc=1.8 rate=0.01666)
: >snakemake.txt
run_snakemake bids=ds "${params[@]}" && fail "the broken recording did not fail"
grep -q "Error in rule signals_sub-03_task-sleep" snakemake.txt || fail "no failed job for sub-03"
grep -q "Night sub-03_task-sleep failed: the batch run of signal EEG 1 exited with status 2" \
    ds/derivatives/kestrel/sub-03/eeg/sub-03_task-sleep_eeg.run.txt || fail "no reason for sub-03"

d=ds/derivatives/kestrel
python3 - "$d/dataset_description.json" "$("$kestrel" --version)" <<'EOF' || fail "dataset_description.json"
import json, sys
d = json.load(open(sys.argv[1]))
assert d["DatasetType"] == "derivative" and d["BIDSVersion"] and d["Name"], d
g = d["GeneratedBy"][0]
assert g["Name"] == "Kestrel" and "kestrel " + g["Version"] == sys.argv[2], g
assert "f0=1 b=1.5 fc=1.8 rate=0.01666" in g["Description"], g
EOF
e1=$d/sub-01/ses-1/eeg/sub-01_ses-1_task-sleep
e2=$d/sub-02/ses-1/eeg/sub-02_ses-1_task-sleep
for file in "$e1"_desc-EEG1_eeg.{edf,png} "$e1"_desc-EEG1_stages.{tsv,json} \
    "$e1"_desc-EEG2_eeg.{edf,png} "$e1"_desc-EEG2_stages.{tsv,json} \
    "$e2"_desc-EEG1_eeg.{edf,png} "$e2"_desc-EEG1_stages.{tsv,json}; do
    [[ -s $file ]] || fail "no $file"
done
# The bad channel and the EOG channel are left out.
[[ -z $(ls "$d"/sub-01/ses-1/eeg/*EEG3* "$d"/sub-02/ses-1/eeg/*EEG2* 2>/dev/null) ]] ||
    fail "a bad or non-EEG channel was analysed"
head -1 "$d/summary.tsv" | grep -q $'^participant_id\tsession_id\tfile\t' || fail "summary.tsv header"
[[ $(wc -l <"$d/summary.tsv") -eq 5 ]] || fail "summary.tsv does not have 4 rows"
[[ $(cell "$d/summary.tsv" session_id participant_id sub-03) == n/a ]] || fail "sub-03's session"
[[ $(cell "$d/summary.tsv" complete participant_id sub-03) == no ]] || fail "sub-03 not incomplete"
# channels.tsv's high_cutoff is the low-pass (lp): 35 Hz for EEG 2 lowers the computation
# frequency.
[[ $(cell "$d/summary.tsv" fcompute_hz file "$e1"_desc-EEG1_eeg.edf) == 51.2 &&
   $(cell "$d/summary.tsv" fcompute_hz file "$e1"_desc-EEG2_eeg.edf) == 25.6 ]] ||
    fail "the filters of channels.tsv were not used"
head -1 "$d/stages.tsv" | grep -q $'^participant_id\tsession_id\tnight\tsignal\tstage\tseconds' ||
    fail "stages.tsv header: $(head -1 "$d/stages.tsv")"
# The stages of the events files: a stage column (sub-01), trial_type values (sub-02).
for subject in 01 02; do
    events=ds/sub-$subject/ses-1/eeg/sub-${subject}_ses-1_task-sleep_events.tsv
    for stage in W N2 N3; do
        expected=$(awk -F'\t' -v s=$stage 'NR > 1 && ($3 == s || $3 == "Sleep stage " substr(s, 2) ||
            $3 == "Sleep stage " s) { n += $2 } END { print n }' "$events")
        got=$(awk -F'\t' -v p=sub-$subject -v s=$stage '$1 == p && $4 == "EEG 1" && $5 == s { print $6 }' \
            "$d/stages.tsv")
        [[ $got == "$expected" ]] || fail "stages.tsv: sub-$subject $stage: $got, expected $expected"
        table=$(cell "$d/sub-$subject/ses-1/eeg/sub-${subject}_ses-1_task-sleep_desc-EEG1_stages.tsv" \
            seconds stage $stage)
        [[ $table == "$expected" ]] || fail "sub-$subject stages table $stage: $table"
    done
done
python3 - "$e1"_desc-EEG1_stages.{tsv,json} <<'EOF' || fail "the stages sidecar"
import json, sys
columns = open(sys.argv[1]).readline().rstrip("\n").split("\t")
sidecar = json.load(open(sys.argv[2]))
assert set(columns) == set(sidecar), (columns, list(sidecar))
assert all("Units" in sidecar[c] for c in columns if c != "stage") and "Levels" in sidecar["stage"]
EOF

# Repaired, only sub-03 is analysed; an override of lp for sub-01 redoes sub-01 only.
"$tool" generate ds/sub-03/eeg/sub-03_task-sleep_eeg.edf --hours 0.55 --channels 2 --seed 3 \
    >/dev/null || fail "generate sub-03"
stamp1=$(stat -c %y "$e1"_desc-EEG1_eeg.edf)
stamp2=$(stat -c %y "$e2"_desc-EEG1_eeg.edf)
: >snakemake.txt
run_snakemake bids=ds "${params[@]}" || fail "the run after the repair failed"
[[ $(stat -c %y "$e1"_desc-EEG1_eeg.edf) == "$stamp1" ]] || fail "sub-01 was redone"
[[ $(cell "$d/summary.tsv" complete participant_id sub-03) == yes ]] || fail "sub-03 incomplete"
printf 'file\tlp\nsub-01_ses-1_task-sleep_eeg.edf\t70\n' >overrides.tsv
: >snakemake.txt
run_snakemake bids=ds "${params[@]}" samples=overrides.tsv || fail "the run with overrides failed"
[[ $(cell "$d/summary.tsv" fcompute_hz file "$e1"_desc-EEG2_eeg.edf) == 51.2 ]] ||
    fail "the override of lp was not used"
[[ $(stat -c %y "$e2"_desc-EEG1_eeg.edf) == "$stamp2" ]] || fail "sub-02 was redone"
# By name, into another folder.
: >snakemake.txt
run_snakemake bids=ds "${params[@]}" channels="EEG 2" outdir=by-name || fail "channels=EEG 2 failed"
[[ -s by-name/sub-02/ses-1/eeg/sub-02_ses-1_task-sleep_desc-EEG2_eeg.edf &&
   ! -e by-name/sub-02/ses-1/eeg/sub-02_ses-1_task-sleep_desc-EEG1_eeg.edf ]] ||
    fail "channels=EEG 2 did not choose by name"
echo "workflow (channels, BIDS): OK"
