#!/usr/bin/env perl
# Bad input to the running demo IOC (testbed/iocBoot/iocTssSim/st.cmd), as a hostile
# operator gives it: over Channel Access (Base's caput) and through the IOC's
# own shell. One row each: the input, and what must follow; the IOC stays up
# throughout, keeps stamping CAM1's images right, and its shell answers.
# Messages are counted in the IOC's console log once it has exited: a sub
# record that runs a routine it was not written for says so once, however
# often it runs.
use strict;
use warnings;

use Test::More;
use Time::HiRes qw(sleep);

my $top  = '@TOP@';
my $base = '@EPICS_BASE@';
my $arch = '@ARCH@';

use lib '@TOP@/testbed/iocBoot/iocTssSim/test';
use TssSimIoc;

my $sanitizer = $ENV{TSS_CA_TEST_SANITIZER} // '';
plan skip_all => "the IOC cannot keep real time under ThreadSanitizer" if $sanitizer eq 'tsan';
my $ioc = TssSimIoc->new(top => $top, base => $base, arch => $arch,
                         timeout => $ENV{TSS_CA_TEST_TIMEOUT} || 90);
if (my @missing = $ioc->missing) {
    plan skip_all => "$missing[0] is not built";
}

my $enab = 'EVR:DEZ1:PM10:EVENT1CTRL.ENAB';

# The lines of an installed dbd, for what the IOC was built with.
sub readDbd {
    my ($file) = @_;
    open(my $fh, '<', $file) or return ();
    chomp(my @lines = <$fh>);
    return @lines;
}
my $waitFor = \&TssSimIoc::waitFor;

# CAM1's images go on matching their triggers: 20 more within a few seconds.
sub cam1Matches {
    my ($m0) = $ioc->caget('SIM:CAM1:CamMatched');
    return defined $m0 && $waitFor->(5, sub { my ($m) = $ioc->caget('SIM:CAM1:CamMatched');
                                                defined $m && $m >= $m0 + 20 });
}

# The shell has run every line sent before: a marker line behind them shows.
my $marks = 0;
sub shellAnswers {
    my $mark = 'mark' . ++$marks;
    $ioc->shell("dbpf SIM:TSS:StatisticsReset.DESC $mark");
    return $waitFor->(5, sub { ($ioc->cagetText('SIM:TSS:StatisticsReset.DESC') // '') eq $mark });
}

$ioc->start('st.cmd') or do {
    diag($ioc->logTail());
    BAIL_OUT("the IOC did not come up");
};
$ioc->shell('tssSimCameraStatus 0');
ok(cam1Matches(), "the IOC is up and CAM1's images match their triggers");

# ------------------------------------------------- a sub record's SNAM
# The restart record, given a time-stamp source, would call it with itself
# as the registration; the capture record, given the aSub routine, would
# read and write arrays it does not have. Each refuses, and the record works
# again once it has its routine back.
my @said;   # [what, pattern]: each must be in the log exactly once
for my $row (['SIM:TSS:Restart', 'DiraVarorIdovod', 'tssRestart'],
             ['SIM:TSS:Restart', 'PipelinedTimeStampSource', 'tssRestart'],
             ['SIM:TSS:Capture', 'aSubPulseId', 'tssStart']) {
    my ($rec, $wrong, $right) = @$row;
    ok($ioc->caput("$rec.SNAM", $wrong), "caput $rec.SNAM $wrong");
    sleep 2.2;      # the restart record runs every second, the capture at 120 Hz
    my ($pact) = $ioc->caget("$rec.PACT");
    ok($ioc->alive && defined $pact && $pact == 0, "  the IOC is up and $rec is not left active");
    ok($ioc->caput("$rec.SNAM", $right), "  caput $rec.SNAM $right");
    my $notStuck = $waitFor->(3, sub { my ($p) = $ioc->caget("$rec.PACT"); defined $p && $p == 0 });
    ok($notStuck && cam1Matches(), "  and CAM1's images match again");
}
for my $source (qw(DiraVarorIdovod PipelinedTimeStampSource)) {
    push @said, ["$source refused a sub record",
                 qr/ERROR: $source called with 0x[0-9a-f]+, which is no port registration of registerUserTimeStampSource: it does nothing \(said once\)\n/];
}
push @said, ['aSubPulseId refused a sub record',
             qr/ERROR: aSubPulseId called from record SIM:TSS:Capture of type sub, not aSub: it does nothing there \(said once\)\n/];

# The restart record still serves a resynchronisation: 3 dropped images
# disable the trigger, and the restart record enables it again.
ok($ioc->caput('SIM:CAM1:CamDropImages', 3), "caput SIM:CAM1:CamDropImages 3");
sleep 0.3;
ok($waitFor->(4, sub { my ($e) = $ioc->caget($enab); defined $e && $e == 1 }) && cam1Matches(),
   "  the restart record re-enables the trigger and CAM1 recovers");

# ------------------------------------------------- acquisition requests
# A request that is not 1 captures nothing, so the trigger stops with it; the
# readback shows acquisition off although the control still reads On.
for my $a (-65535, -1, 65536, 2) {
    ok($ioc->caput('SIM:TSS:AcquisitionSet.A', $a), "caput SIM:TSS:AcquisitionSet.A $a");
    my ($e, $rbv);
    $waitFor->(2, sub { ($e, $rbv) = $ioc->caget($enab, 'SIM:TSS:Acquisition_RBV');
                        defined $e && $e == 0 && defined $rbv && $rbv == 0 });
    my ($t0) = $ioc->caget('SIM:CAM1:CamTriggers');
    sleep 0.5;
    my ($t1) = $ioc->caget('SIM:CAM1:CamTriggers');
    ok(defined $e && $e == 0 && defined $rbv && $rbv == 0 && defined $t0 && defined $t1 && $t1 == $t0,
       "  ENAB 0, Acquisition_RBV Off, no trigger reaches the camera (ENAB " . ($e // 'undef') .
       ", RBV " . ($rbv // 'undef') . ", triggers " . ($t0 // 'undef') . " to " . ($t1 // 'undef') . ")");
}
ok($ioc->caput('SIM:TSS:Acquisition', 0) && $ioc->caput('SIM:TSS:Acquisition', 1),
   "caput SIM:TSS:Acquisition 0, then 1");
{
    my ($e, $rbv);
    $waitFor->(2, sub { ($e, $rbv) = $ioc->caget($enab, 'SIM:TSS:Acquisition_RBV');
                        defined $e && $e == 1 && defined $rbv && $rbv == 1 });
    ok(defined $e && $e == 1 && defined $rbv && $rbv == 1 && cam1Matches(),
       "  ENAB 1, Acquisition_RBV On, CAM1's images match again");
}

# ------------------------------------------------- ImageFiducials
# Without the template's drive limits, which clip to the same range, the
# device support refuses: WRITE alarm, INVALID, and the record shows the
# spacing that stays in use.
ok($ioc->caput('SIM:TSS:ImageFiducials.DRVL', 0) && $ioc->caput('SIM:TSS:ImageFiducials.DRVH', 0),
   "the drive limits of SIM:TSS:ImageFiducials removed");
for my $v (0, -5, 131040, 2147483647) {
    ok($ioc->caput('SIM:TSS:ImageFiducials', $v), "caput SIM:TSS:ImageFiducials $v");
    my ($val, $sevr, $stat) = $ioc->caget(map { "SIM:TSS:ImageFiducials$_" } ('', '.SEVR', '.STAT'));
    ok(defined $val && $val == 3 && defined $sevr && $sevr == 3 && defined $stat && $stat == 2,
       "  refused: VAL " . ($val // 'undef') . " (3 in use), SEVR " . ($sevr // 'undef') .
       " (INVALID), STAT " . ($stat // 'undef') . " (WRITE)");
    my $bound = $v < 1 ? 'at least 1' : 'below 131040';
    push @said, ["ImageFiducials $v refused",
                 qr/Rec\(SIM:TSS:ImageFiducials\) ImageFiducials must be \Q$bound\E, \Q$v\E refused\n/];
}
{
    ok($ioc->caput('SIM:TSS:ImageFiducials', 3), "caput SIM:TSS:ImageFiducials 3");
    my ($val, $sevr) = $ioc->caget('SIM:TSS:ImageFiducials', 'SIM:TSS:ImageFiducials.SEVR');
    ok(defined $val && $val == 3 && defined $sevr && $sevr == 0, "  accepted, no alarm");
}

# ------------------------------------------------- the IOC shell
# Each refused with its message, at once: the shell answers the next line.
my $notSource = "is no time-stamp source: only functions declared with tssDeclareTimeStampSource " .
                "(registerTimeStampSource.h) in place of epicsRegisterFunction can be bound\n";
my @shellRows = (
    ['registerUserTimeStampSource CAM2 epicsTimeGetCurrent',
     "registerUserTimeStampSource, function epicsTimeGetCurrent $notSource"],
    ['registerUserTimeStampSource CAM2 abort', "registerUserTimeStampSource, function abort $notSource"],
    ['registerUserTimeStampSource CAM2 exit', "registerUserTimeStampSource, function exit $notSource"],
    ['registerUserTimeStampSource CAM2 asSubProcess',
     "registerUserTimeStampSource, function asSubProcess $notSource"],
    ['registerUserTimeStampSource CAM2 NoSuchSource',
     "registerUserTimeStampSource, cannot find function NoSuchSource\n"],
    # A camera bound after iocInit to a registered function that is no
    # time-stamp source: refused, and its images call nothing.
    ['tssSimCameraConfig CAM6', ''],
    ['registerUserTimeStampSource CAM6 tssStart', "registerUserTimeStampSource, function tssStart $notSource"],
    (grep { /^function\(QSRV_image_demo\)$/ } readDbd("$top/dbd/tssSimIoc.dbd"))
        ? ['registerUserTimeStampSource CAM6 QSRV_image_demo',
           "registerUserTimeStampSource, function QSRV_image_demo $notSource"]
        : (),
    ['tssSimCameraImage CAM6 1', ''],
    ['tssSimCameraImage CAM1 2147483647', "tssSimCameraImage: count must be at most 1000, not 2147483647\n"],
    ['evrSimGenStep 2147483647',
     "evrSimGenStep: count 2147483647 is not 1 to 1000 (evrSimGenStart runs the generator)\n"],
    ['evrSimGenStep -5', "evrSimGenStep: count -5 is not 1 to 1000 (evrSimGenStart runs the generator)\n"],
    ['tssSimCameraStatus 1 1e-9', "tssSimCameraStatus: periodSec 1e-09 is not 0 (keep) or 1 to 86400\n"],
    ['tssSimCameraStatus 1 nan', "tssSimCameraStatus: periodSec nan is not 0 (keep) or 1 to 86400\n"],
    ['tssSimCameraStatus 1 -5', "tssSimCameraStatus: periodSec -5 is not 0 (keep) or 1 to 86400\n"],
    ['evrSimSetEvent 1 1 0xffffffff 0', "evrSimSetEvent: nsec 4294967295 is not below 1000000000\n"],
    # A camera bound after iocInit, on the pipeline that CAM1 uses (the
    # demo's CAM3, CAM4 and CAM5 have pipelines of their own): bound, with both
    # warnings.
    ['tssSimCameraConfig CAM7', ''],
    ['registerUserTimeStampSource CAM7 PipelinedTimeStampSource',
     "registerUserTimeStampSource, warning: ports CAM1 and CAM7 share the one pipeline of " .
     "PipelinedTimeStampSource: each image of either takes the oldest trigger capture, so unless every trigger " .
     "gives one image on only one of them, they take each other's captures and their images carry wrong pulse " .
     "IDs\nregisterUserTimeStampSource, warning: port CAM7 is bound after iocInit: its images are stamped, but " .
     "no record can attach to it any more\n"],
);
for my $row (@shellRows) {
    my ($line, $message) = @$row;
    $ioc->shell($line);
    ok(shellAnswers() && $ioc->alive, "$line: the shell answers at once");
    push @said, [$line, qr/\Q$message\E/] if $message ne '';
}
$ioc->shell('tssSimCameraStatus 0');
ok(cam1Matches(), "after all of it CAM1's images still match their triggers");

# ------------------------------------------------- the log
ok($ioc->exitIoc(), "the IOC exits on 'exit'");
my $log = $ioc->logText();
unlike($log, qr/^(==\d+==ERROR: |.*: runtime error: )/m, "no sanitizer report");
for my $s (@said) {
    my ($what, $pattern) = @$s;
    my $count = () = $log =~ /$pattern/g;
    is($count, 1, "the log says it once: $what");
}

done_testing();
