#!/usr/bin/env bash
# Runs every command shown in a code block of README.md and docs/*.md, in document order,
# in a scratch copy of the source tree and of the firmware and QEMU builds (the host tools
# are this build's), and checks what the documents state about their results:
#
#   - a command exits 0 unless its line ends in a comment holding "(exit N)": then N;
#   - <!-- output of: COMMAND --> before a code block: COMMAND is run and each line of the
#     block must be found in its output, in order;
#   - <!-- check "TEXT" = COMMAND -->: TEXT stands in the paragraph above and COMMAND prints
#     exactly TEXT (thousands separators aside);
#   - <!-- check "TEXT" in COMMAND -->: TEXT stands in the paragraph above and in what
#     COMMAND prints;
#   - <!-- skip "PREFIX": REASON --> before a code block: its commands that start with
#     PREFIX are not run (make test is what runs this check).
#
#   docs-run.sh SOURCE_DIR FIRMWARE_DIR HOST_DIR QEMU_DIR [DOC...]
set -uo pipefail

src=$1 firmware=$2 host=$3 qemu=$4
shift 4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# shellcheck source=Tests/checks.sh
. "$(dirname "$0")/checks.sh"

# make would configure a host tree older than CMakeLists.txt again, for the scratch copy.
if [ ! "$host/CMakeCache.txt" -nt "$src/CMakeLists.txt" ]; then
  echo "not ok - $host is not configured from $src/CMakeLists.txt; build it first"
  exit 1
fi

# The scratch copy: sources and the firmware and QEMU outputs with their time stamps, so
# make finds them up to date; the host tools are used where they are.
scratch=$work/vantrel
mkdir -p "$scratch/build"
tar -C "$src" --exclude=./build --exclude=./.git -cf - . | tar -C "$scratch" -xf -
cp -a "$firmware" "$scratch/build/firmware"
cp -a "$qemu" "$scratch/build/qemu"
ln -s "$host" "$scratch/build/host"

docs=("$@")
[ ${#docs[@]} -gt 0 ] || docs=(README.md $(cd "$src" && ls docs/*.md))

# Runs one command in the scratch copy; its output goes to $work/out.
run() {  # command, expected exit status
  local rc=0
  (cd "$scratch" && EDITOR=true timeout 180 bash -c "$1") >"$work/out" 2>&1 </dev/null || rc=$?
  if [ "$rc" -eq "$2" ]; then
    pass "$where: $1 (exit $rc)"
  else
    fail "$where: $1: exit $rc, the document says $2; output:"
    tail -n 20 "$work/out" | sed 's/^/    /'
  fi
}

# The document's blocks, one record per line: KIND<TAB>LINE<TAB>TEXT with TEXT's line
# ends as the unit separator (octal 037). KIND: cmd (one command of a code block, continuations joined), block (a
# whole code block), mark (an HTML comment holding a directive), para (a paragraph).
records() {
  awk '
    function flush_para() { if (para != "") print "para\t" para_line "\t" para; para = "" }
    function flush_block() {
      if (block == "") return
      print "block\t" block_line "\t" block
      n = split(block, lines, "\037"); cmd = ""
      for (i = 1; i <= n; i++) {
        if (lines[i] == "") continue
        if (cmd == "") cmd_line = block_line + i - 1
        if (lines[i] ~ /\\$/) { cmd = cmd substr(lines[i], 1, length(lines[i]) - 1) " "; continue }
        print "cmd\t" cmd_line "\t" cmd lines[i]; cmd = ""
      }
      block = ""
    }
    /^```/ { if (fenced) { fenced = 0; flush_block() } else { flush_para(); fenced = 1; block = ""; block_line = NR + 1 } next }
    fenced { block = block (block == "" ? "" : "\037") $0; next }
    /^    / && (block != "" || prev_blank) {
      flush_para(); if (block == "") block_line = NR
      block = block (block == "" ? "" : "\037") substr($0, 5); prev_blank = 0; next
    }
    /^[ \t]*$/ { if (block != "") pending_blank = pending_blank + 1; flush_para(); prev_blank = 1; next }
    {
      flush_block()
      if ($0 ~ /^<!-- (output of|check|skip)/) { print "mark\t" NR "\t" $0; prev_blank = 0; next }
      if (para == "") para_line = NR
      para = para (para == "" ? "" : " ") $0; prev_blank = 0
    }
    END { flush_para(); flush_block() }
  ' "$1"
}

# The exit status a command's comment states: "(exit N)", else 0.
status_of() { if [[ $1 =~ \#.*\(exit\ ([0-9]+)\) ]]; then echo "${BASH_REMATCH[1]}"; else echo 0; fi; }

unescape() { printf '%s\n' "${1//$'\037'/$'\n'}"; }

for doc in "${docs[@]}"; do
  last_para="" output_of="" skips=() after_block=0 output_block=0
  while IFS=$'\t' read -r kind line text; do
    where="$doc:$line"
    # A directive applies to the code block after it, and ends with that block.
    if [ "$kind" != cmd ] && [ "$after_block" = 1 ]; then skips=() after_block=0; fi
    case $kind in
    para) last_para=$text ;;
    mark)
      if [[ $text =~ ^\<!--\ output\ of:\ (.*)\ --\>$ ]]; then
        output_of=${BASH_REMATCH[1]}
      elif [[ $text =~ ^\<!--\ skip\ \"([^\"]*)\":\ .*--\>$ ]]; then
        skips+=("${BASH_REMATCH[1]}")
      elif [[ $text =~ ^\<!--\ check\ \"([^\"]*)\"\ (=|in)\ (.*)\ --\>$ ]]; then
        want=${BASH_REMATCH[1]} how=${BASH_REMATCH[2]} cmd=${BASH_REMATCH[3]}
        if [[ $last_para != *"$want"* ]]; then
          fail "$where: the paragraph above does not say \"$want\""
          continue
        fi
        run "$cmd" "$(status_of "$cmd")"
        got=$(cat "$work/out")
        if [ "$how" = "=" ] && [ "${got//,/}" = "${want//,/}" ]; then
          pass "$where: \"$want\" = $cmd"
        elif [ "$how" = in ] && [[ $got == *"$want"* ]]; then
          pass "$where: \"$want\" in $cmd"
        else
          fail "$where: the document says \"$want\", $cmd gives: $(head -c 300 <<<"$got")"
        fi
      else
        fail "$where: a directive this check does not know: $text"
      fi
      ;;
    block)
      after_block=1 output_block=0
      [ -n "$output_of" ] || continue
      output_block=1
      run "$output_of" "$(status_of "$output_of")"
      missing=""
      rest=$(cat "$work/out")
      while IFS= read -r want; do
        [ -n "$want" ] || continue
        if [[ $rest == *"$want"* ]]; then rest=${rest#*"$want"}; else missing=$want; break; fi
      done < <(unescape "$text")
      if [ -z "$missing" ]; then pass "$where: the block is what $output_of prints"; else
        fail "$where: $output_of does not print (in this order) '$missing'"
      fi
      output_of=""
      ;;
    cmd)
      [ "$output_block" = 0 ] || continue
      skipped=0
      for p in "${skips[@]}"; do [[ $text == "$p"* ]] && skipped=1; done
      if [ "$skipped" = 1 ]; then echo "skip - $where: $text"; continue; fi
      run "$text" "$(status_of "$text")"
      ;;
    esac
  done < <(records "$src/$doc")
done

finish "docs"
