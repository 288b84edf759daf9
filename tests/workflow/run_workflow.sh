#!/usr/bin/env bash
# Runs the cohort workflow on three small recordings, one of them not an EDF file, and checks
# the cohort table, the per-night files and the report of the failed night; then repairs the
# bad recording and checks that only that night is redone and the table is complete. Also: ids
# that would write outside their folder are refused, a deleted results file is made again, a
# night removed from the sheet leaves the tables, and (as root, on a small tmpfs as the output
# folder) a full disk fails the table step and leaves the old tables as they were.
#
#   run_workflow.sh local|slurm SOURCE_DIR KESTREL KESTREL_TOOL
#
# slurm starts a single-node cluster on this host (scripts/slurm-local) and submits the jobs
# through workflow/profiles/slurm; exit code 77 (skip) when the cluster cannot start here.
set -uo pipefail

mode=$1
source_dir=$2
kestrel=$3
tool=$4

work=$(mktemp -d "${TMPDIR:-/tmp}/kestrel-workflow-$mode.XXXXXX")
cluster=""
mounted=""
cleanup() {
    if [[ -n $cluster ]]; then
        "$source_dir/scripts/slurm-local" stop "$cluster"
    fi
    [[ -n $mounted ]] && umount "$mounted"
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "FAIL: $*" >&2
    [[ -f $work/snakemake.txt ]] && tail -40 "$work/snakemake.txt" >&2
    exit 1
}

if [[ $mode == slurm ]]; then
    cluster=$work/cluster
    "$source_dir/scripts/slurm-local" start "$cluster"
    status=$?
    if [[ $status -ne 0 ]]; then
        cluster=""
        [[ $status -eq 77 ]] && echo "SKIP: no Slurm cluster on this host" >&2
        exit $status
    fi
    export SLURM_CONF=$cluster/slurm.conf
fi

cd "$work" || exit 1
mkdir -p recordings study
# The output folder on a small file system of its own, when this host lets us mount one.
if [[ $(id -u) -eq 0 ]] && mount -t tmpfs -o size=16m kestrel-workflow-test study 2>/dev/null; then
    mounted=$work/study
fi
"$tool" generate recordings/a.edf --hours 0.6 --channels 1 --seed 1 \
    --hypnogram recordings/a-stages.txt || fail "generate a"
"$tool" generate recordings/b.edf --hours 0.6 --channels 2 --seed 2 || fail "generate b"
echo "not an EDF file" >recordings/c.edf
{
    printf 'id\tedf\tsignal\tf0\tb\tfc\trate\tlp\thp\tswitches\thypnogram\n'
    printf '# a comment line\n'
    printf 'night-a\trecordings/a.edf\t1\t1\t1.5\t1.8\t0.01666\t70\t0.5\t\trecordings/a-stages.txt\n'
    printf 'night-b\trecordings/b.edf\t2\t12\t2\t1.8\t0.01666\t70\t0.5\t/XPiBPlus=8\t\n'
    printf 'night-c\trecordings/c.edf\t1\t1\t1.5\t1.8\t0.01666\t70\t0.5\t\t\n'
} >samples.tsv

# run_snakemake [SNAKEMAKE ARGUMENTS...]: the workflow on samples.tsv (or $samples) into study/.
run_snakemake() {
    snakemake -s "$source_dir/workflow/Snakefile" --profile "$source_dir/workflow/profiles/$mode" \
        --config samples="${samples:-samples.tsv}" outdir=study kestrel="$kestrel" \
        kestrel_tool="$tool" "$@" >>snakemake.txt 2>&1
}

# Ids that are no folder of their own, or that would name a cohort table, are refused before
# anything is written.
for night in .. . a/b summary.tsv stages.tsv Summary.TSV; do
    mkdir bad
    sed -n "1p;3{s|^night-a|$night|;p}" samples.tsv >bad/samples.tsv
    : >snakemake.txt
    samples=bad/samples.tsv run_snakemake && fail "id '$night' accepted"
    grep -qF "bad/samples.tsv: row 2: bad id '$night'" snakemake.txt || fail "id '$night': no message"
    [[ $(ls -A bad) == samples.tsv && -z $(LC_ALL=C ls -A study) ]] || fail "id '$night': files written"
    rm -r bad
done
: >snakemake.txt

# column NAME ID: the value of column NAME in the row of night ID.
column() {
    awk -F'\t' -v name="$1" -v file="study/$2/$2.edf" '
        NR == 1 { for (i = 1; i <= NF; ++i) col[$i] = i; next }
        $1 == file { print $(col[name]) }' study/summary.tsv
}

run_snakemake && fail "snakemake succeeded although night-c cannot succeed"
grep -q "Error in rule night" snakemake.txt || fail "the failed night is not reported as a failed job"
grep -q "Night night-c failed: the batch run exited with status 2" study/night-c/night-c.run.txt ||
    fail "the batch run's exit status is not reported"
[[ -s study/night-c/night-c.log ]] || fail "no analysis log for the failed night"
[[ -f study/summary.tsv ]] || fail "no cohort table"
[[ $(wc -l <study/summary.tsv) -eq 4 ]] || fail "the table does not have 3 rows"
for night in night-a night-b; do
    [[ $(column complete $night) == yes ]] || fail "$night not complete"
    [[ $(column seconds $night) == 2160 ]] || fail "$night: seconds $(column seconds $night)"
    [[ $(column undersampling $night) == 5 ]] || fail "$night: undersampling"
    head -c 8 study/$night/$night.png | od -An -c | grep -q 'P   N   G' || fail "$night: no PNG"
    [[ -s study/$night/$night.edf ]] || fail "$night: no results file"
done
[[ $(column f0_hz night-b) == 12 ]] || fail "night-b: f0"
[[ $(column signal night-b) == "EEG 2" ]] || fail "night-b: signal"
[[ $(column complete night-c) == no ]] || fail "night-c is not marked incomplete"
column problem night-c | grep -q "run failure in log" || fail "night-c: problem $(column problem night-c)"

# Repair the bad night: only it is analysed again, and the table becomes complete.
"$tool" generate recordings/c.edf --hours 0.55 --channels 1 --seed 3 || fail "generate c"
stamp_a=$(stat -c %Y.%y study/night-a/night-a.edf)
: >snakemake.txt
run_snakemake || fail "second run failed"
[[ $(stat -c %Y.%y study/night-a/night-a.edf) == "$stamp_a" ]] || fail "night-a was redone"
[[ $(column complete night-c) == yes ]] || fail "night-c not complete after the repair"
[[ $(column seconds night-c) == 1980 ]] || fail "night-c: seconds"
"$tool" summary study/*/*.edf >/dev/null || fail "summary reports an incomplete night"

# The per-stage columns and the long table: night-a's seconds per stage are its epochs.
for stage in W N2 N3 R; do
    expected=$(awk -F'\t' -v s=$stage 'NR > 1 && $3 == s { n += $2 } END { print n ? n : "NA" }' \
        recordings/a-stages.txt)
    [[ $(column seconds_$stage night-a) == "$expected" ]] ||
        fail "night-a: seconds_$stage $(column seconds_$stage night-a), expected $expected"
    long=$(awk -F'\t' -v s=$stage '$1 == "night-a" && $2 == s { print $3 }' study/stages.tsv)
    [[ $long == "$expected" ]] || fail "stages.tsv: night-a $stage: $long, expected $expected"
done
[[ $(column seconds_W night-b) == NA ]] || fail "night-b without hypnogram has stage values"
[[ $(wc -l <study/stages.tsv) -eq 19 ]] || fail "stages.tsv does not have 3 x 6 rows"
head -1 study/stages.tsv | grep -q $'^night\tstage\tseconds\tartifact_pct' ||
    fail "stages.tsv header: $(head -1 study/stages.tsv)"
# Both cohort tables, byte for byte, against the golden table (KESTREL_GOLDEN_UPDATE=1 rewrites it).
for table in summary stages; do
    python3 "$source_dir/tests/golden/golden.py" compare workflow-$table study/$table.tsv \
        --work "$work/golden-$table" ${KESTREL_GOLDEN_UPDATE:+--update} ||
        fail "study/$table.tsv is not the golden table"
done

# A deleted results file is made again, and the table lists the night as complete.
rm study/night-b/night-b.edf
: >snakemake.txt
run_snakemake || fail "run after deleting night-b's results failed"
[[ -s study/night-b/night-b.edf ]] || fail "night-b's results were not made again"
[[ $(column complete night-b) == yes ]] || fail "night-b not complete after being made again"

# A night removed from the sample sheet leaves both tables.
sed -i '/^night-c/d' samples.tsv
: >snakemake.txt
run_snakemake || fail "run without night-c failed"
[[ $(wc -l <study/summary.tsv) -eq 3 && -z $(column file night-c) ]] || fail "night-c still listed"
[[ $(wc -l <study/stages.tsv) -eq 13 ]] || fail "stages.tsv does not have 2 x 6 rows"

# A full disk: the table step fails with the reason, and the old tables keep their bytes.
if [[ -n $mounted ]]; then
    cp study/summary.tsv study/stages.tsv .
    head -c 32M /dev/zero >study/filler 2>/dev/null
    : >snakemake.txt
    run_snakemake --forcerun summary_table && fail "the table step succeeded on a full disk"
    grep -q "cannot write study/.*: No space left on device" snakemake.txt ||
        fail "no reason for the failed table"
    cmp -s summary.tsv study/summary.tsv && cmp -s stages.tsv study/stages.tsv ||
        fail "the old tables were changed on a full disk"
    [[ $(LC_ALL=C ls -A study) == $'.nights\nfiller\nnight-a\nnight-b\nnight-c\nstages.tsv\nsummary.tsv' ]] ||
        fail "files left in the output folder: $(LC_ALL=C ls -A study)"
    rm study/filler
    : >snakemake.txt
    run_snakemake --forcerun summary_table || fail "the table step failed after freeing the disk"
    cmp -s summary.tsv study/summary.tsv || fail "the remade table differs"
else
    echo "full disk: skipped (cannot mount a file system here)" >&2
fi
echo "workflow ($mode): OK"
