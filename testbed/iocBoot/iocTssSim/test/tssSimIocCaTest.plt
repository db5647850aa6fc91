#!/usr/bin/env perl
# End-to-end test of the demo IOC (testbed/iocBoot/iocTssSim/st.cmd) over Channel
# Access, with the CA clients of EPICS Base: caget, caput and camonitor.
#
# The IOC runs on the loopback interface only, on a server port and a
# repeater port picked free here, with a CA repeater of its own. The test
# reads the parameters and the camera counters, monitors a counter, injects
# each fault through its record and checks that every counter moves by
# exactly what the fault causes at 360 Hz with images every third pulse and
# a 5 ms readout, and that the pipeline comes back to correctly stamped
# images once the restart record re-enables the trigger. Every process it
# starts it stops itself, by process id, on every way out, and a hard
# timeout ends a hung run.
use strict;
use warnings;

use Test::More;
use IO::Socket::INET;
use POSIX qw(WNOHANG);
use Time::HiRes qw(sleep time);
use File::Temp qw(tempdir);

my $top  = '@TOP@';
my $base = '@EPICS_BASE@';
my $arch = '@ARCH@';

# Seconds; the run takes about 20. Sanitizer builds run slower and say how
# long to allow in TSS_CA_TEST_TIMEOUT.
my $hardTimeout = $ENV{TSS_CA_TEST_TIMEOUT} || 90;
my $bootDir = "$top/testbed/iocBoot/iocTssSim";
my $ioc     = "$top/bin/$arch/tssSimIoc";
my ($caget, $caput, $camonitor, $caRepeater) =
    map { "$base/bin/$arch/$_" } qw(caget caput camonitor caRepeater);
# PV Access clients: only a base built with PV Access has them (7.0.3.1 as
# the bootstrap builds it has not), and then the IOC serves PV Access too.
my ($pvget, $pvmonitor) = map { "$base/bin/$arch/$_" } qw(pvget pvmonitor);
my $havePva = -x $pvget && -x $pvmonitor;

# A sanitizer run (tools/sanitize names it in TSS_CA_TEST_SANITIZER) slows the
# IOC on ordinary thread priorities. Under AddressSanitizer the checks that
# hold only while the IOC keeps up with the 360 Hz pulses still run and print
# their figures, but as expected failures (Test::Builder's todo_start): they
# cannot fail a run whose findings are the sanitizer's. Every other check,
# and a normal run, stays strict.
# ThreadSanitizer slows it ten-fold and more, with stalls of a second: too
# slow for faults that the test injects into a live pulse train and counts
# exactly. There the module's threads are checked by the stress and
# concurrency tests, which count operations instead of keeping time.
my $sanitizer = $ENV{TSS_CA_TEST_SANITIZER};
sub realTime {
    my ($check) = @_;
    my $builder = Test::More->builder;
    $builder->todo_start("real-time figure under $sanitizer") if $sanitizer;
    $check->();
    $builder->todo_end if $sanitizer;
}

# Every child process, by pid, so that each way out stops them.
my %children;
my $iocIn;
my $tmp = tempdir(CLEANUP => 1);
my $iocLog = "$tmp/ioc.log";

sub stopChildren {
    close $iocIn if $iocIn;
    $iocIn = undef;
    for my $pid (keys %children) {
        kill 'TERM', $pid;
    }
    my $deadline = time + 3;
    while (%children && time < $deadline) {
        for my $pid (keys %children) {
            delete $children{$pid} if waitpid($pid, WNOHANG) != 0;
        }
        sleep 0.05 if %children;
    }
    for my $pid (keys %children) {
        kill 'KILL', $pid;
        waitpid($pid, 0);
        delete $children{$pid};
    }
}

$SIG{ALRM} = sub {
    stopChildren();
    diag(iocLogTail());
    BAIL_OUT("hard timeout of $hardTimeout s");
};
$SIG{INT} = $SIG{TERM} = sub { stopChildren(); exit 1; };
$SIG{PIPE} = 'IGNORE';   # an IOC that died shows in the checks, not as a killed test
END { stopChildren(); }
alarm $hardTimeout;

plan skip_all => "the IOC cannot keep real time under ThreadSanitizer"
    if ($sanitizer // '') eq 'tsan';
for my $exe ($ioc, $caget, $caput, $camonitor, $caRepeater) {
    unless (-x $exe) {
        plan skip_all => "$exe is not built";
    }
}

# A port free for both TCP and UDP on the loopback interface (the CA server
# takes both), and one free for UDP on every interface (the repeater binds
# the wildcard address).
sub freePort {
    my ($needTcp) = @_;
    for (1 .. 50) {
        my $udp = IO::Socket::INET->new(Proto => 'udp', LocalAddr => '127.0.0.1', LocalPort => 0)
            or next;
        my $port = $udp->sockport;
        next unless $port;
        unless ($needTcp) {
            close $udp;
            $udp = IO::Socket::INET->new(Proto => 'udp', LocalPort => $port) or next;
        }
        if ($needTcp) {
            my $tcp = IO::Socket::INET->new(Proto => 'tcp', LocalAddr => '127.0.0.1',
                                            LocalPort => $port, Listen => 1, ReuseAddr => 0)
                or next;
            close $tcp;
        }
        close $udp;
        return $port;
    }
    BAIL_OUT("no free port");
}

my $serverPort = freePort(1);
my $repeaterPort = freePort(0);
$repeaterPort = freePort(0) while $repeaterPort == $serverPort;

$ENV{EPICS_CA_AUTO_ADDR_LIST}          = 'NO';
$ENV{EPICS_CA_ADDR_LIST}               = '127.0.0.1';
$ENV{EPICS_CA_SERVER_PORT}             = $serverPort;
$ENV{EPICS_CA_REPEATER_PORT}           = $repeaterPort;
$ENV{EPICS_CAS_INTF_ADDR_LIST}         = '127.0.0.1';
$ENV{EPICS_CAS_AUTO_BEACON_ADDR_LIST}  = 'NO';
$ENV{EPICS_CAS_BEACON_ADDR_LIST}       = '127.0.0.1';
delete $ENV{EPICS_CAS_SERVER_PORT};
delete $ENV{EPICS_CAS_BEACON_PORT};
# Its PV Access server, where the base has one, on loopback as well, and on
# a port of its own: on the default ports the clients would find any other
# IOC of the same records that runs on this machine (another tree's test)
# and this IOC would answer theirs.
$ENV{$_} = '127.0.0.1' for qw(EPICS_PVAS_INTF_ADDR_LIST EPICS_PVAS_BEACON_ADDR_LIST EPICS_PVA_ADDR_LIST);
$ENV{$_} = 'NO' for qw(EPICS_PVAS_AUTO_BEACON_ADDR_LIST EPICS_PVA_AUTO_ADDR_LIST);
my $pvaPort = freePort(1);
$pvaPort = freePort(1) while $pvaPort == $serverPort || $pvaPort == $repeaterPort;
$ENV{$_} = $pvaPort for qw(EPICS_PVA_SERVER_PORT EPICS_PVAS_SERVER_PORT EPICS_PVA_BROADCAST_PORT
                           EPICS_PVAS_BROADCAST_PORT);
note("CA server port $serverPort, repeater port $repeaterPort, PV Access port $pvaPort");

sub spawn {
    my (%opt) = @_;
    my $stdinFh;
    my ($r, $w);
    if ($opt{stdinPipe}) {
        pipe($r, $w) or die "pipe: $!";
    }
    my $pid = fork;
    die "fork: $!" unless defined $pid;
    if ($pid == 0) {
        if ($opt{stdinPipe}) {
            close $w;
            open(STDIN, '<&', $r) or POSIX::_exit(127);
        } else {
            open(STDIN, '<', '/dev/null') or POSIX::_exit(127);
        }
        open(STDOUT, '>', $opt{out}) or POSIX::_exit(127);
        open(STDERR, '>&', \*STDOUT) or POSIX::_exit(127);
        chdir $opt{dir} if $opt{dir};
        { no warnings 'exec'; exec { $opt{cmd}[0] } @{$opt{cmd}}; }
        POSIX::_exit(127);
    }
    $children{$pid} = 1;
    if ($opt{stdinPipe}) {
        close $r;
        $w->autoflush(1);
        $stdinFh = $w;
    }
    return ($pid, $stdinFh);
}

sub iocLogTail {
    open(my $fh, '<', $iocLog) or return "no IOC log";
    my @lines = <$fh>;
    close $fh;
    # A sanitizer's report is shown whole, from its first line.
    my ($first) = grep { $lines[$_] =~ /^(WARNING: ThreadSanitizer|==\d+==ERROR: |.*: runtime error: )/ } 0 .. $#lines;
    return "IOC log (from the sanitizer's report):\n" . join('', @lines[$first .. $#lines]) if defined $first;
    @lines = @lines[-40 .. -1] if @lines > 40;
    return "IOC log (end):\n" . join('', @lines);
}

sub iocLogText {
    open(my $fh, '<', $iocLog) or return '';
    local $/;
    my $text = <$fh>;
    close $fh;
    return $text;
}

# Runs a CA client and returns its output lines; the client's own timeout
# (-w) bounds it.
sub runClient {
    my @cmd = @_;
    open(my $fh, '-|', @cmd) or die "cannot run $cmd[0]: $!";
    my @lines = <$fh>;
    close $fh;
    my $status = $? >> 8;
    chomp @lines;
    return ($status, @lines);
}

# Values of the PVs, in order, as numbers; undef for a PV that did not
# answer.
sub caget {
    my @pvs = @_;
    my ($status, @lines) = runClient($caget, '-t', '-n', '-w', '3', @pvs);
    return map { defined $_ && /^\s*(-?\d+(?:\.\d+)?)\s*$/ ? $1 + 0 : undef } @lines[0 .. $#pvs];
}

sub caput {
    my ($pv, $value) = @_;
    my ($status) = runClient($caput, '-t', '-w', '3', $pv, $value);
    return $status == 0;
}

sub waitFor {
    my ($seconds, $cond) = @_;
    my $deadline = time + $seconds;
    while (time < $deadline) {
        return 1 if $cond->();
        sleep 0.1;
    }
    return $cond->();
}

my $cam1 = 'SIM:CAM1:';
my $cam2 = 'SIM:CAM2:';
# Pipelined cameras with pipelines of their own, on event 150 (2 and 12 ms).
my $cam3 = 'SIM:CAM3:';
my $cam4 = 'SIM:CAM4:';
# A pipelined camera that takes every other trigger (10 ms readout at 120 Hz,
# ignoring triggers while busy) and hands its trigger counter over.
my $cam5 = 'SIM:CAM5:';
my @camCounters = qw(CamTriggers CamImages CamMatched CamInvalid CamMismatched CamLost CamDelayed CamOverruns);
my @tssCounters = qw(ResyncCount ImageLostCount PulseIdInvalidCount ImageInvalidCount LateResyncCount);
# Invalid images and resynchronisations that scheduling on a loaded machine
# may add to what a fault causes: an image held up by more than the window
# allows is marked invalid and resynchronises the pipeline, and the images
# queued behind it come as stragglers, marked invalid too (seen: 9 after one
# stall beside a parallel build on every core). Never a wrong pulse ID,
# never a wrong lost count.
my $noise = 12;

# The direct source hands an image the latest trigger's time stamp at the
# moment the image asks. On a loaded machine an image may ask after the next
# trigger: held up past the trigger spacing (8.33 ms; the camera's longest
# trigger-to-image time shows it), or behind pulses that a generator thread
# woken late made up at once. Only then may the direct camera show an
# invalid image (one that asked sooner after that trigger than the camera
# reads out, which its readout check marks) or a mismatched one (asking
# later).
sub directMayMismatch {
    my ($maxUs) = caget("${cam2}CamTrigToImageMax");
    return (defined $maxUs && $maxUs > 8333) || latePulses() > 0;
}

# The generator's pulses made up late. Asks the IOC for the generator's
# report and reads it from the log.
sub latePulses {
    my $before = () = iocLogText() =~ /evrSimGen: late pulses/g;
    print $iocIn "evrSimGenReport\n";
    my $late;
    waitFor(3, sub {
        my @all = iocLogText() =~ /evrSimGen: late pulses (\d+)/g;
        $late = $all[-1] if @all > $before;
        @all > $before;
    });
    return $late // 0;
}
my %noisy = map { $_ => 1 } qw(CamInvalid ImageInvalidCount ResyncCount LateResyncCount);

# All counters of both cameras and the pipeline. The pipeline's records
# show its values as they change, with nothing processed by hand.
sub snapshot {
    my @pvs = ((map { "$cam1$_" } @camCounters, @tssCounters), (map { "$cam2$_" } @camCounters),
               (map { my $c = $_; map { "$c$_" } @camCounters, @tssCounters } $cam3, $cam4, $cam5),
               "${cam5}CounterMatchedCount");
    my @values = caget(@pvs);
    my %s;
    @s{@pvs} = @values;
    return \%s;
}

sub deltas {
    my ($before, $after) = @_;
    my %d;
    for my $pv (keys %$after) {
        $d{$pv} = (defined $after->{$pv} && defined $before->{$pv})
                ? $after->{$pv} - $before->{$pv} : undef;
    }
    return \%d;
}

plan tests => 52;

# ---------------------------------------------------------------- start-up
my ($repPid) = spawn(cmd => [$caRepeater], out => "$tmp/repeater.log");
ok(waitFor(5, sub {
    my $s = IO::Socket::INET->new(Proto => 'udp', LocalAddr => '0.0.0.0', LocalPort => $repeaterPort);
    return 0 if $s;     # still free: the repeater has not bound it yet
    return 1;
}), "a CA repeater of our own holds port $repeaterPort");

my $iocPid;
($iocPid, $iocIn) = spawn(cmd => [$ioc, 'st.cmd'], dir => $bootDir, out => $iocLog, stdinPipe => 1);
my $up = waitFor(20, sub { my ($n) = caget("${cam1}CamImages"); defined $n && $n > 0 });
ok($up, "the IOC serves its records over CA and CAM1 delivers images") or do {
    diag(iocLogTail());
    BAIL_OUT("the IOC did not come up");
};
print $iocIn "tssSimCameraStatus 0\n";
sleep 1.5;

# ---------------------------------------------------------------- healthy
{
    my $s = snapshot();
    my $zero = 1;
    for my $pv (map({ "$cam1$_" } qw(CamInvalid CamMismatched CamLost CamOverruns), @tssCounters),
                map({ "$cam2$_" } qw(CamInvalid CamMismatched CamLost CamOverruns))) {
        (my $c = $pv) =~ s/^.*://;
        my $allowed = $noisy{$c} && $pv =~ /^\Q$cam1\E/ ? $noise : 0;
        $allowed = $s->{$pv} if $pv =~ /^\Q$cam2\ECam(Mismatched|Invalid)$/ && $s->{$pv} > 0 && directMayMismatch();
        my $good = defined $s->{$pv} && $s->{$pv} <= $allowed;
        $zero &&= $good;
        diag("$pv = " . ($s->{$pv} // 'undef')) unless $good;
        note("$pv = $s->{$pv}: scheduling noise") if $good && $s->{$pv} > 0;
    }
    ok($zero, "healthy: no mismatched or lost image, no lost or invalid count; no invalid image or resync but for noise");
    ok($s->{"${cam1}CamMatched"} > 100 && $s->{"${cam2}CamMatched"} > 100,
       "healthy: both cameras matched images ($s->{\"${cam1}CamMatched\"}, $s->{\"${cam2}CamMatched\"})");

    my ($code, $fid, $slot, $ticks, $active, $buf, $emin, $emax, $imgPid, $trigPid) =
        caget("${cam1}EventCode_RBV", 'SIM:TSS:ImageFiducials',
              map({ "$cam1$_" } qw(CurrentTimeSlot ErTicks ActivePulseId BufferCount
                                   ElapsedTimeMin ElapsedTimeMax CamImagePulseId CamTriggerPulseId)));
    is($code, 140, "parameter EventCode_RBV is the trigger event 140");
    is($fid, 3, "ImageFiducials is 3");
    ok(defined $slot && $slot >= 1 && $slot <= 6, "CurrentTimeSlot $slot is a time slot 1 to 6");
    ok(defined $ticks && $ticks > 360, "ErTicks $ticks advances with the pulses");
    ok(defined $active && $active % 3 == 0 && $active < 131040,
       "ActivePulseId $active is a trigger pulse (every third pulse ID)");
    realTime(sub {
        ok(defined $buf && $buf >= 0 && $buf <= 2, "BufferCount $buf: at most the trigger in flight waits");
        # Measured from the capture, which a loaded machine may process late,
        # up to the whole readout (2 ms): the image still comes after it. An
        # image later than the tolerance, which the pipeline counted as a
        # late image, may lie beyond it.
        my ($late) = caget("${cam1}LateResyncCount");
        ok(defined $emin && defined $emax && $emin > 0 && ($emax <= 16666 || $late > 0) && $emin <= $emax,
           "trigger-to-image time from $emin to $emax us, inside the pipeline's tolerance" .
           ($emax > 16666 ? " but for $late late image(s)" : ""));
    });
    # An image marked invalid by scheduling noise carries 131071.
    ok(defined $imgPid && ($imgPid % 3 == 0 || $imgPid == 131071) && defined $trigPid && $trigPid % 3 == 0,
       "the camera's last image and trigger pulse IDs ($imgPid, $trigPid) are trigger pulses");

    my ($expected, $spread, $tol, $portPid) =
        caget(map({ "$cam1$_" } qw(ElapsedExpected_RBV ElapsedSpread_RBV LateTolerance_RBV ImagePulseId)));
    realTime(sub {
        ok(defined $expected && $expected >= 3000 && $expected <= 8000 && $spread >= 500 && $spread <= 3333 &&
           $tol == 250000, "the window is learned: $expected +- $spread us, tolerance $tol us (the longest readout, as none is set)");
    });
    ok(defined $portPid && (($portPid % 3 == 0 && $portPid < 131040) || $portPid == 131071),
       "ImagePulseId $portPid: the last image carried a trigger pulse ID (or 131071, marked invalid)");
}

# ---------------------------------------------------------------- PV Access
# A record that carries the image's time stamp carries its pulse ID in the
# user tag as well: timeStamp.userTag is the pulse ID in the low 17 bits of
# the nanoseconds, and, for ActivePulseId, the value itself.

# Value, nanoseconds and user tag of each update that pvget or pvmonitor
# printed in JSON (-M json); an update without a user tag gives undef there.
sub pvaUpdates {
    my @lines = @_;
    return map {
        /\{value:(-?\d+),.*timeStamp:\{secondsPastEpoch:\d+,nanoseconds:(\d+)(?:,userTag:(\d+))?\}/
            ? [$1 + 0, $2 + 0, defined $3 ? $3 + 0 : undef] : ()
    } @lines;
}
sub taggedWithPulseId {
    my ($u) = @_;
    my ($value, $nsec, $tag) = @$u;
    return defined $tag && $tag == ($nsec & 0x1FFFF);
}

SKIP: {
    skip("EPICS Base $base has no PV Access clients (pvget, pvmonitor)", 2) unless $havePva;
    my @pvs = (map({ "$cam1$_" } qw(ActivePulseId ImagePulseId)), "${cam2}ActivePulseId");
    my ($status, @lines) = runClient($pvget, '-w', '3', '-M', 'json', @pvs);
    my @got = pvaUpdates(@lines);
    my $good = $status == 0 && @got == @pvs;
    for my $i (0 .. $#got) {
        my ($value, $nsec, $tag) = @{$got[$i]};
        my $ok = taggedWithPulseId($got[$i]) && ($pvs[$i] !~ /ActivePulseId$/ || $tag == $value);
        diag("pvget $pvs[$i]: value $value, nanoseconds $nsec, userTag " . ($tag // 'none')) unless $ok;
        $good &&= $ok;
    }
    diag("pvget exit status $status:\n" . join("\n", @lines)) unless $status == 0 && @got == @pvs;
    ok($good, "pvget: timeStamp.userTag of " . join(', ', @pvs) . " is the pulse ID of the image's time stamp");

    my $monOut = "$tmp/pvmonitor.log";
    my ($monPid) = spawn(cmd => [$pvmonitor, '-w', '3', '-M', 'json', '-r', 'field(value,timeStamp)',
                                 "${cam1}ActivePulseId"], out => $monOut);
    sleep 1.5;
    kill 'TERM', $monPid;
    waitpid($monPid, 0);
    delete $children{$monPid};
    open(my $fh, '<', $monOut) or die "no pvmonitor output";
    my @updates = pvaUpdates(<$fh>);
    close $fh;
    my @wrong = grep { !taggedWithPulseId($_) || $_->[2] != $_->[0] } @updates;
    diag("pvmonitor update: value $_->[0], nanoseconds $_->[1], userTag " . ($_->[2] // 'none')) for @wrong[0 .. ($#wrong < 4 ? $#wrong : 4)];
    # Even a resynchronisation leaves updates in 1.5 s at 120 images a second.
    ok(@updates >= 10 && !@wrong, "pvmonitor: " . scalar(@updates) . " updates of ${cam1}ActivePulseId in 1.5 s, " .
       scalar(@wrong) . " without the value as timeStamp.userTag");
}

# ---------------------------------------------------------------- monitor
{
    my $monOut = "$tmp/monitor.log";
    my ($monPid) = spawn(cmd => [$camonitor, '-tn', '-w', '3', "${cam1}CamMatched"], out => $monOut);
    sleep 1.5;
    kill 'TERM', $monPid;
    waitpid($monPid, 0);
    delete $children{$monPid};
    open(my $fh, '<', $monOut) or die "no monitor output";
    my @values = map { /^\S+\s+(\d+)\s*$/ ? $1 : () } <$fh>;
    close $fh;
    my $increasing = @values > 1;
    for my $i (1 .. $#values) {
        $increasing &&= $values[$i] > $values[$i - 1];
    }
    ok($increasing, "camonitor: each update of CamMatched larger than the last");
    realTime(sub {
        # 180 images in 1.5 s; a resynchronisation stops them for up to 1 s.
        ok(@values >= 30, "camonitor: " . scalar(@values) . " updates of CamMatched in 1.5 s");
    });
}

# ---------------------------------------------------------------- faults
# Each fault and what it must move, exactly (counters not named stay). At
# 360 Hz, triggers every 8.33 ms, 5 ms readout, tolerance 16.67 ms, the
# window learned (images matched to captures by time):
#   drop 3: the camera skips 3 triggers; the next image finds the oldest
#     capture 30 ms old, beyond the tolerance: a late-image resync, the image
#     marked invalid; when the trigger comes back the 3 discarded captures
#     that no image came for are counted lost;
#   delay 21 ms: the image comes after the next two captures, its own
#     capture beyond the tolerance: a late-image resync; it and the two
#     images behind it are marked invalid and account for the three
#     discarded captures: nothing lost;
#   timing failure: the capture fails: resync counted twice, one invalid
#     pulse ID; the image of that trigger finds the ring empty;
#   repeated pulse ID: the second image of that pulse ID is refused and the
#     pipeline resynchronised once.
my @faults = (
    {name => 'drop 3 images', pv => "${cam1}CamDropImages", value => 3,
     moves => {CamLost => 3, CamInvalid => 1, ImageInvalidCount => 1, ImageLostCount => 3, LateResyncCount => 1}},
    {name => 'delay an image by 21 ms', pv => "${cam1}CamDelayImage", value => 21,
     moves => {CamDelayed => 1, CamInvalid => 3, ImageInvalidCount => 3, LateResyncCount => 1}},
    {name => 'fail the next evrTimeGet', pv => "${cam1}CamFailTimeGet", value => 1,
     moves => {CamInvalid => 1, ImageInvalidCount => 1, ResyncCount => 2, PulseIdInvalidCount => 1}},
    {name => 'repeat a pulse ID', pv => "${cam1}CamRepeatPulseId", value => 1,
     moves => {CamInvalid => 1, ImageInvalidCount => 1, ResyncCount => 1}},
);

my $enab = 'EVR:DEZ1:PM10:EVENT1CTRL.ENAB';
for my $f (@faults) {
    # A fault injected while the trigger is off would meet no capture.
    waitFor(3, sub { my ($e) = caget($enab); defined $e && $e == 1 });
    my $before = snapshot();
    ok(caput($f->{pv}, $f->{value}), "caput $f->{pv} $f->{value} ($f->{name})");
    # The fault acts within a few triggers; the trigger stays disabled
    # until the restart record's next scan (1 s).
    sleep 0.3;
    my $reenabled = waitFor(3, sub { my ($e) = caget($enab); defined $e && $e == 1 });
    my ($m0) = caget("${cam1}CamMatched");
    my $recovered = $reenabled && waitFor(3, sub {
        my ($m) = caget("${cam1}CamMatched");
        defined $m && $m >= $m0 + 30;
    });
    my $after = snapshot();
    my $d = deltas($before, $after);
    my @wrong;
    for my $c (@camCounters, @tssCounters) {
        next if $c =~ /^Cam(Triggers|Images|Matched)$/;
        my $want = $f->{moves}{$c} // 0;
        my $got = $d->{"$cam1$c"};
        my $max = $want + ($noisy{$c} ? $noise : 0);
        # A resynchronisation that noise began just before the fault may
        # take the place of the one the fault would begin, with another
        # cause: the two resync counters are checked together below.
        my $min = $c =~ /ResyncCount$/ ? 0 : $want;
        push @wrong, "$cam1$c moved " . ($got // 'undef') . ", not $want"
            unless defined $got && $got >= $min && $got <= $max;
        note("$cam1$c moved $got, $want by the fault and the rest by scheduling noise")
            if defined $got && $got != $want && $got >= $min && $got <= $max;
    }
    {
        my $want = ($f->{moves}{ResyncCount} // 0) + ($f->{moves}{LateResyncCount} // 0);
        my $got = ($d->{"${cam1}ResyncCount"} // 0) + ($d->{"${cam1}LateResyncCount"} // 0);
        push @wrong, "resynchronisations in all moved $got, not $want" unless $got >= $want;
    }
    for my $c (qw(CamInvalid CamMismatched CamLost)) {
        my $got = $d->{"$cam2$c"};
        next if $c =~ /^Cam(Mismatched|Invalid)$/ && defined $got && $got > 0 && directMayMismatch();
        push @wrong, "$cam2$c moved " . ($got // 'undef') . ", not 0" unless defined $got && $got == 0;
    }
    ok(!@wrong, "$f->{name}: every counter moved by exactly what was injected") or diag(join("\n", @wrong));

    # Recovered: from here on every image of CAM1 is stamped correctly.
    my $again = snapshot();
    waitFor(3, sub { my ($m) = caget("${cam1}CamMatched"); defined $m && $m >= $again->{"${cam1}CamMatched"} + 60 });
    my $later = snapshot();
    my $dl = deltas($again, $later);
    ok($recovered && $dl->{"${cam1}CamMatched"} >= 30 && $dl->{"${cam1}CamInvalid"} <= $noise &&
       $dl->{"${cam1}CamMismatched"} == 0 && $dl->{"${cam1}ImageLostCount"} == $dl->{"${cam1}CamLost"},
       "$f->{name}: trigger re-enabled, the next " . ($dl->{"${cam1}CamMatched"} // 0) .
       " images carry their trigger's pulse ID") or
        diag(join(", ", map { "$_ moved " . ($dl->{"$cam1$_"} // 'undef') }
                  qw(CamMatched CamInvalid CamMismatched CamLost ImageLostCount ResyncCount LateResyncCount)) .
             ($recovered ? "" : "; not recovered within 3 s"));
}

# ---------------------------------------------------------------- acquisition
# A resynchronisation leaves a request to re-enable the trigger; switching
# acquisition off then keeps the trigger off until acquisition is switched
# on again.
my $acqInvalid = 0;
{
    # The failure must meet a capture: the trigger runs, and acquisition is
    # switched off once the capture has failed and raised the request.
    waitFor(3, sub { my ($e) = caget($enab); defined $e && $e == 1 });
    my $before = snapshot();
    my $failed = caput("${cam1}CamFailTimeGet", 1) && waitFor(3, sub {
        my ($n) = caget("${cam1}PulseIdInvalidCount");
        defined $n && $n > $before->{"${cam1}PulseIdInvalidCount"};
    });
    ok($failed && caput('SIM:TSS:Acquisition', 0), "a timing failure, then acquisition off");
    sleep 2.5;      # two scans of the restart record
    my ($e, $n0) = caget($enab, "${cam1}CamImages");
    sleep 0.3;
    my ($n1) = caget("${cam1}CamImages");
    caput('SIM:TSS:Acquisition', 1);
    my $back = waitFor(3, sub { my ($m) = caget("${cam1}CamMatched"); defined $m && $m >= $before->{"${cam1}CamMatched"} + 30 });
    my $after = snapshot();
    $acqInvalid = $after->{"${cam1}CamInvalid"} - $before->{"${cam1}CamInvalid"};
    ok(defined $e && $e == 0 && $n1 == $n0 && $back &&
       $after->{"${cam1}CamMismatched"} == $before->{"${cam1}CamMismatched"},
       "the trigger stays off (ENAB " . ($e // 'undef') . ", no image in 0.3 s) until acquisition is on again");
}

# ---------------------------------------------------------------- own pipelines
# CAM3 and CAM4 have a pipeline and a trigger record each, fed by one
# capture of event 150. A fault of CAM3 resynchronises CAM3's pipeline and
# stops CAM3's trigger only: CAM4 goes on delivering correctly stamped
# images all the while, and CAM1's pipeline is not touched.
{
    my $s = snapshot();
    ok($s->{"${cam3}CamMatched"} > 100 && $s->{"${cam4}CamMatched"} > 100 &&
       $s->{"${cam3}CamMismatched"} == 0 && $s->{"${cam4}CamMismatched"} == 0 &&
       $s->{"${cam3}CamLost"} == 0 && $s->{"${cam4}CamLost"} == 0,
       "own pipelines: CAM3 and CAM4 matched " . $s->{"${cam3}CamMatched"} . " and " .
       $s->{"${cam4}CamMatched"} . " images, none mismatched or lost");

    my $trig3 = "${cam3}Trigger.ENAB";
    my $trig4 = "${cam4}Trigger.ENAB";
    waitFor(3, sub { my ($e) = caget($trig3); defined $e && $e == 1 });
    my $before = snapshot();
    ok(caput("${cam3}CamDropImages", 3), "caput ${cam3}CamDropImages 3 (CAM3 drops 3 images)");
    # CAM3's trigger is off only for a restart period or so, which sampling
    # its ENAB over CA can miss on a loaded machine; the triggers each
    # camera received show it: CAM3 missed those of the pulses while it was
    # off, CAM4 on the same event code none. CAM4's ENAB is sampled as well.
    my ($on4, $samples) = (1, 0);
    for (1 .. 6) {
        select(undef, undef, undef, 0.1);
        my ($e4) = caget($trig4);
        $on4 &&= defined $e4 && $e4 == 1;
        $samples++;
    }
    my $back = waitFor(3, sub { my ($e) = caget($trig3); defined $e && $e == 1 }) && waitFor(3, sub {
        my ($m) = caget("${cam3}CamMatched");
        defined $m && $m >= $before->{"${cam3}CamMatched"} + 30;
    });
    my $d = deltas($before, snapshot());
    my $off3 = defined $d->{"${cam3}CamTriggers"} && defined $d->{"${cam4}CamTriggers"} &&
               $d->{"${cam3}CamTriggers"} < $d->{"${cam4}CamTriggers"};
    ok($off3 && $on4 && $d->{"${cam4}CamMatched"} >= 60 && $d->{"${cam4}CamMismatched"} == 0 &&
       $d->{"${cam4}CamLost"} == 0 && $d->{"${cam4}ImageLostCount"} == 0 && $d->{"${cam1}ImageLostCount"} == 0,
       "CAM3's resync stopped CAM3's trigger only: CAM4's stayed on in $samples samples and CAM4 matched " .
       ($d->{"${cam4}CamMatched"} // 'undef') . " more images, none wrong or lost") or
        diag("CAM3 received " . ($d->{"${cam3}CamTriggers"} // 'undef') . " triggers, CAM4 " .
             ($d->{"${cam4}CamTriggers"} // 'undef') . ", CAM4 trigger on throughout: $on4; " .
             join(", ", map { "$_ moved " . ($d->{$_} // 'undef') }
                  map({ "$cam4$_" } qw(CamMatched CamMismatched CamLost ImageLostCount ResyncCount LateResyncCount)),
                  "${cam1}ImageLostCount"));
    ok($back && $d->{"${cam3}CamLost"} == 3 && $d->{"${cam3}ImageLostCount"} == 3 && $d->{"${cam3}CamMismatched"} == 0,
       "CAM3: 3 frames lost and counted by its own pipeline, no wrong pulse ID, images stamped again") or
        diag(join(", ", map { "$cam3$_ moved " . ($d->{"$cam3$_"} // 'undef') }
                  qw(CamMatched CamInvalid CamMismatched CamLost ImageLostCount ResyncCount LateResyncCount)) .
             ($back ? "" : "; not recovered within 3 s"));
}

# ---------------------------------------------------------------- trigger counter
# CAM5 takes every other trigger: from timing alone each image looks like
# one held up by a trigger spacing. Matched by its trigger counter, every
# image carries its own trigger's pulse ID, and none is marked invalid but
# those whose capture failed or repeated a pulse ID (the two timing failures
# and the repeated pulse ID of event 140 above, which CAM5's capture shares
# with CAM1's: at most one image each); each
# ignored trigger is counted lost as the next image shows it. While the
# camera runs, the last one ignored is not shown yet, and the pipeline's
# record follows the image that shows one a moment later: read at once, the
# count may trail the camera's by two. Frames it drops are counted the same
# way, and nothing stops its trigger.
{
    my $s = snapshot();
    my ($i, $m, $v, $x, $l, $counted, $byCounter) =
        map { $s->{"$cam5$_"} // -1 } qw(CamImages CamMatched CamInvalid CamMismatched CamLost ImageLostCount
                                         CounterMatchedCount);
    # Every other trigger ignored: about as many lost as images; more where
    # the host held the camera's readout past a second trigger, which the
    # counter shows all the same.
    ok($m > 100 && $v <= 3 && $x == 0 && $l > $i / 2 && $byCounter >= $m - 1 && $byCounter <= $m + 1 &&
       $counted >= $l - 2 && $counted <= $l,
       "CAM5: $m images matched by its trigger counter ($byCounter), none wrong ($x), $v invalid (at most " .
       "one per timing failure or repeated pulse ID of its event); " .
       "$l ignored triggers, $counted counted lost");
    my $before = snapshot();
    ok(caput("${cam5}CamDropImages", 2), "caput ${cam5}CamDropImages 2 (CAM5 drops 2 frames)");
    waitFor(3, sub { my ($n) = caget("${cam5}CamMatched"); defined $n && $n >= $before->{"${cam5}CamMatched"} + 30 });
    my $d = deltas($before, snapshot());
    my $lost = $d->{"${cam5}CamLost"} // -1000;
    my $countedLost = $d->{"${cam5}ImageLostCount"} // -1000;
    ok($d->{"${cam5}CamMatched"} >= 30 && $d->{"${cam5}CamInvalid"} == 0 && $d->{"${cam5}CamMismatched"} == 0 &&
       $d->{"${cam5}ResyncCount"} == 0 && abs($countedLost - $lost) <= 2,
       "CAM5: the dropped frames counted lost with the ignored triggers ($countedLost of $lost), " .
       "no image invalid or wrong, no resynchronisation") or
        diag(join(", ", map { "$cam5$_ moved " . ($d->{"$cam5$_"} // 'undef') }
                  qw(CamMatched CamInvalid CamMismatched CamLost ImageLostCount ResyncCount LateResyncCount)));
}

# ---------------------------------------------------------------- direct source
# A CAM2 image held up until just after the next trigger (8.4 ms, the
# trigger spacing 8.33 ms) asks for a time stamp when that trigger's is the
# latest: sooner after it than the camera reads out (2 ms), so its readout
# check marks it invalid. Held up by the host for another millisecond or
# more, it would look like the next trigger's own image and take its pulse
# ID: one or the other, and nothing else moves.
{
    my @pvs = map { "$cam2$_" } qw(CamDelayed CamInvalid CamMismatched CamLost ReadoutInvalidCount);
    my @before = caget(@pvs);
    ok(caput("${cam2}CamDelayImageUs", 8400), "caput ${cam2}CamDelayImageUs 8400 (an image held up past the next trigger)");
    waitFor(3, sub { my ($n) = caget("${cam2}CamDelayed"); defined $n && $n > $before[0] });
    sleep 0.2;
    my @after = caget(@pvs);
    my ($delayed, $invalid, $mismatched, $lost, $refused) = map { ($after[$_] // 0) - ($before[$_] // 0) } 0 .. $#pvs;
    ok($delayed == 1 && $invalid + $mismatched == 1 && $lost == 0 && $refused == $invalid,
       "CAM2: the held-up image " . ($invalid ? "marked invalid by the readout check" : "took the next trigger's pulse ID") .
       " (delayed $delayed, invalid $invalid, mismatched $mismatched, lost $lost, refused $refused)");
    note("the held-up image came late enough to pass the readout check") if $mismatched;
}

# ---------------------------------------------------------------- totals
# With the pulses stopped every image in flight is out, and the counts add
# up: each trigger gave an image or was lost, each image was matched,
# invalid or mismatched.
print $iocIn "evrSimGenStop\n";
sleep 0.5;
{
    my $s = snapshot();
    for my $cam ($cam1, $cam2, $cam3, $cam4, $cam5) {
        my ($t, $i, $m, $v, $x, $l) = map { $s->{"$cam$_"} // -1 }
            qw(CamTriggers CamImages CamMatched CamInvalid CamMismatched CamLost);
        ok($t >= 0 && $t == $i + $l && $i == $m + $v + $x,
           "${cam}Cam*: triggers $t = images $i + lost $l; images = matched $m + invalid $v + mismatched $x");
    }
    my $invalidTotal = 1 + 3 + 1 + 1 + $acqInvalid;
    my $invalid = $s->{"${cam1}CamInvalid"} // -1;
    ok($invalid >= $invalidTotal && $invalid == $s->{"${cam1}ImageInvalidCount"} &&
       $s->{"${cam1}ImageLostCount"} == $s->{"${cam1}CamLost"} && $s->{"${cam1}CamMismatched"} == 0,
       "CAM1: $invalid invalid images in all ($invalidTotal from the faults), each one marked by the pipeline;" .
       " every dropped frame counted lost, no wrong pulse ID");
    my ($l5, $c5) = map { $s->{"$cam5$_"} // -1 } qw(CamLost ImageLostCount);
    ok($s->{"${cam5}CamInvalid"} <= 3 && $s->{"${cam5}CamMismatched"} == 0 && $c5 >= $l5 - 1 && $c5 <= $l5,
       "CAM5: no image wrong in all, " . $s->{"${cam5}CamInvalid"} . " invalid (at most one per fault of its " .
       "capture, 3); " .
       "$l5 triggers lost, $c5 counted (the last ignored one shows only with an image after it)");
    my ($refused, $shortest) = caget("${cam2}ReadoutInvalidCount", "${cam2}ShortestReadout_RBV");
    my $invalid2 = $s->{"${cam2}CamInvalid"} // -1;
    ok(defined $refused && $refused == $invalid2 && defined $shortest && $shortest == 0,
       "CAM2: its $invalid2 invalid image(s) are those its readout check marked (" . ($refused // 'undef') .
       "), with the shortest readout learned (setting " . ($shortest // 'undef') . ")");
}

print $iocIn "tssSimCameraSummary\n";
print $iocIn "evrSimGenReport\n";
print $iocIn "exit\n";
close $iocIn;
$iocIn = undef;
my $exited = waitFor(10, sub { waitpid($iocPid, WNOHANG) != 0 });
delete $children{$iocPid} if $exited;
ok($exited, "the IOC exits on 'exit'");
my $log = iocLogText();
my $timingErrors = () = $log =~ /ERROR: evrTimeGet\(\) returned non-zero value/g;
# Event 140 has two captures, CAM1's (the default pipeline) and CAM5's: each
# reports the failure it meets.
is($timingErrors, 4, "each capture of event 140 reported each of the two injected timing failures once");
# The direct source hands an image the latest trigger's time stamp at the
# moment the image asks: an image that a loaded machine holds up past the
# next trigger (8.33 ms) gets that trigger's. That is the direct source, not
# a fault; only then may the summary show such images.
realTime(sub {
    my ($maxMs) = $log =~ /tssSimCamera CAM2 summary: trigger to image min [\d.]+ ms, max ([\d.]+) ms/;
    my $every = $log =~ /tssSimCamera CAM2 summary: every image carried its trigger's pulse ID/;
    my ($late) = $log =~ /.*evrSimGen: late pulses (\d+)/s;
    ok($every || (defined $maxMs && $maxMs > 8.33) || ($late // 0) > 0,
       "the summary: every CAM2 image carried its trigger's pulse ID, but for images later than a trigger" .
       " spacing (longest " . ($maxMs // '?') . " ms) or after pulses made up late (" . ($late // 0) . ")");
});

stopChildren();
