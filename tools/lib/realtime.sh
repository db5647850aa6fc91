# shellcheck shell=bash
# Programs built with a sanitizer run without real-time priorities. Run as
# root, EPICS gives its threads SCHED_FIFO priorities. The sanitizers'
# runtimes guard their own state with spin locks that wait by
# sched_yield(), and a high-priority thread spinning on a lock that a
# lower-priority thread holds keeps the holder from ever running once the
# spinners fill the cores: the program hangs inside the runtime (an IOC's
# callback threads do it as they exit, on a machine of two cores). Without
# the right to real-time priorities, EPICS makes ordinary threads by itself.
#
# without_realtime WHO: lowers this shell's real-time limit and sets
# UNPRIVILEGED to the prefix that runs a command without the right to raise
# it again (empty where none is needed or none can be had; WHO then warns).
without_realtime() {
    ulimit -r 0 2>/dev/null || true
    UNPRIVILEGED=
    if chrt -f 1 true 2>/dev/null; then
        if setpriv --bounding-set -sys_nice true 2>/dev/null &&
           ! setpriv --bounding-set -sys_nice chrt -f 1 true 2>/dev/null; then
            UNPRIVILEGED="setpriv --bounding-set -sys_nice"
        else
            echo "$1: warning: cannot give up real-time priorities; a program may hang in the sanitizer's runtime" >&2
        fi
    fi
}
