# Shell functions of the developer scripts (sourced, not run): copies of the
# working tree built against another EPICS Base or with a sanitizer, the
# asyn such a copy needs, and long builds that show they are alive.

# The last value that configure/RELEASE.local of the tree TOP gives NAME.
release_value() {
    local top=$1 name=$2
    [ -f "$top/configure/RELEASE.local" ] || return 0
    sed -n "s/^[[:space:]]*$name[[:space:]]*=[[:space:]]*//p" "$top/configure/RELEASE.local" | tail -n 1
}

# copy_tree SRC DEST: the sources of the tree SRC into DEST. Build products
# stay in DEST, so that it rebuilds only what changed: a file is copied when
# its content differs, and then gets a new time, so that make sees it as
# changed whatever the time it had. Further arguments are more tar excludes.
copy_tree() {
    local src=$1 dest=$2 stage f
    shift 2
    mkdir -p "$dest"
    stage=$(mktemp -d)
    tar -C "$src" -cf - \
        --exclude=./.git --exclude='O.*' \
        --exclude=./bin --exclude=./lib --exclude=./include --exclude=./dbd --exclude=./db \
        --exclude=./html --exclude=./templates --exclude=./cfg --exclude=./testbed/bench/results \
        --exclude='./testbed/iocBoot/*/envPaths' --exclude='./testbed/iocBoot/*/relPaths.sh' \
        --exclude=./configure/RELEASE.local "$@" . |
        tar -C "$stage" -xf -
    (cd "$stage" && find . -type f) | while IFS= read -r f; do
        if ! cmp -s "$stage/$f" "$dest/$f"; then
            mkdir -p "$(dirname "$dest/$f")"
            cp "$stage/$f" "$dest/$f"
        fi
    done
    rm -rf "$stage"
}

# write_copy_release COPY WHO LINES ASYN BASE: the copy's RELEASE.local,
# rewritten only when it changes (make would take a new one for a change).
# A copy built with other RELEASE lines would stop its make (it was built
# against something else): its build products go first.
write_copy_release() {
    local copy=$1 who=$2 lines=$3 asyn=$4 base=$5 f=$1/configure/RELEASE.local
    { echo "# Written by $who"
      if [ -n "$lines" ]; then echo "$lines"; fi
      if [ -n "$asyn" ]; then echo "ASYN = $asyn"; fi
      echo "EPICS_BASE = $base"
    } > "$f.new"
    if cmp -s "$f.new" "$f"; then
        rm -f "$f.new"
        return 0
    fi
    if [ -f "$copy/lib/tssBuildConfig" ]; then
        printf '%s: the copy %s was built with other RELEASE lines: make distclean there first\n' "${who%% *}" "$copy" >&2
        make -C "$copy" distclean > "$copy.distclean.log" 2>&1 ||
            { cat "$copy.distclean.log" >&2; return 1; }
    fi
    mv -f "$f.new" "$f"
}

# make_with_progress WHO LOG WHAT DIR [make arguments]: make in the
# background into LOG; tells the part of the tree it is in and the time so
# far, every 5 s on a terminal (one line, rewritten) and every 60 s in a log
# (BUILD_PROGRESS_SECONDS sets another period). Sets BUILD_SECONDS.
make_with_progress() {
    local who=$1 log=$2 what=$3 dir=$4 pid start last now part rc=0 tty= every elapsed
    shift 4
    [ -t 2 ] && tty=1
    every=${BUILD_PROGRESS_SECONDS:-$([ -n "$tty" ] && echo 5 || echo 60)}
    start=$(date +%s)
    last=$start
    make -C "$dir" "$@" > "$log" 2>&1 &
    pid=$!
    while kill -0 "$pid" 2>/dev/null; do
        sleep 1
        now=$(date +%s)
        [ $((now - last)) -ge "$every" ] || continue
        last=$now
        part=$(grep -o "Entering directory '[^']*'" "$log" 2>/dev/null | tail -n 1 |
               sed -e "s|^Entering directory '||" -e "s|'\$||" -e "s|^$dir/*||" -e 's|/O\.[^/]*$||')
        elapsed=$(printf '%dm%02ds' $(((now - start) / 60)) $(((now - start) % 60)))
        if [ -n "$tty" ]; then
            printf '\r\033[K%s: %s: %s, %s so far' "$who" "$what" "${part:-configure}" "$elapsed" >&2
        else
            printf '%s: %s: %s, %s so far\n' "$who" "$what" "${part:-configure}" "$elapsed" >&2
        fi
    done
    wait "$pid" || rc=$?
    [ -n "$tty" ] && printf '\r\033[K' >&2
    BUILD_SECONDS=$(( $(date +%s) - start ))
    return "$rc"
}

# asyn_for_base WHO ASYN BASE DEST [CONFIG_SITE.local lines]: prints the path
# of an asyn built against BASE. Base's release check refuses a module
# built against one base in a tree built against another ("Definition of
# EPICS_BASE conflicts with ASYN support"), so a copy of the tree that
# changes its base needs its asyn built against that base too. Made here
# once, into DEST, from the sources of ASYN when ASYN is a source tree (as an
# asyn built in place is); fails when it is not.
asyn_for_base() {
    local who=$1 asyn=$2 base=$3 dest=$4 jobs log
    shift 4
    if [ -f "$dest/.tss-asyn-complete" ]; then
        echo "$dest"
        return 0
    fi
    if ! [ -f "$asyn/configure/RELEASE" ] || ! [ -f "$asyn/Makefile" ]; then
        printf '%s: ASYN = %s holds no asyn sources (configure/RELEASE, Makefile) to build one against %s from\n' \
            "$who" "$asyn" "$base" >&2
        return 1
    fi
    printf '%s: building asyn from %s against %s into %s (once)\n' "$who" "$asyn" "$base" "$dest" >&2
    rm -rf "$dest"
    mkdir -p "$dest"
    tar -C "$asyn" -cf - --exclude='O.*' --exclude=./bin --exclude=./lib --exclude=./include \
        --exclude=./db --exclude=./dbd --exclude=./html --exclude=./templates --exclude=./cfg \
        --exclude=./.git . | tar -C "$dest" -xf -
    # asyn's own site lines stay, but for its base.
    { grep -vE '^[[:space:]]*EPICS_BASE[[:space:]]*=' "$asyn/configure/RELEASE.local" 2>/dev/null || true
      echo "EPICS_BASE = $base"
    } > "$dest/configure/RELEASE.local.new"
    mv "$dest/configure/RELEASE.local.new" "$dest/configure/RELEASE.local"
    if [ $# -gt 0 ]; then printf '%s\n' "$@" >> "$dest/configure/CONFIG_SITE.local"; fi
    jobs=$(nproc 2>/dev/null || echo 2)
    log="$dest.build.log"
    if ! make_with_progress "$who" "$log" "building asyn against $(basename "$base")" "$dest" -j"$jobs"; then
        tail -n 30 "$log" >&2
        printf '%s: asyn did not build against %s (log in %s); the modules its RELEASE names must be built against that base too\n' \
            "$who" "$base" "$log" >&2
        rm -rf "$dest"
        return 1
    fi
    touch "$dest/.tss-asyn-complete"
    echo "$dest"
}
