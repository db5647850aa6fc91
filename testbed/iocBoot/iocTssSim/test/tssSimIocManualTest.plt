#!/usr/bin/env perl
# The simulated IOC driven by hand (testbed/iocBoot/iocTssSim/stManual.cmd): every
# control of the stand-ins, and what the time-stamp sources make of them.
# The IOC reads its script, then end of file on standard input ends it.
use strict;
use warnings;

use Test::More;

my $top  = '@TOP@';
my $arch = '@ARCH@';
my $ioc  = "$top/bin/$arch/tssSimIoc";

plan skip_all => "$ioc is not built" unless -x $ioc;

chdir "$top/testbed/iocBoot/iocTssSim" or die "cannot enter testbed/iocBoot/iocTssSim: $!";
# The IOC's Channel Access and PV Access servers on loopback only: no
# beacons or searches go to the machine's other interfaces.
$ENV{$_} = '127.0.0.1' for qw(EPICS_CAS_INTF_ADDR_LIST EPICS_CAS_BEACON_ADDR_LIST EPICS_CA_ADDR_LIST
                              EPICS_PVAS_INTF_ADDR_LIST EPICS_PVAS_BEACON_ADDR_LIST EPICS_PVA_ADDR_LIST);
$ENV{$_} = 'NO' for qw(EPICS_CAS_AUTO_BEACON_ADDR_LIST EPICS_CA_AUTO_ADDR_LIST
                       EPICS_PVAS_AUTO_BEACON_ADDR_LIST EPICS_PVA_AUTO_ADDR_LIST);
my $pid = open(my $out, '-|');
defined $pid or die "cannot fork: $!";
if ($pid == 0) {
    open STDIN, '<', '/dev/null';
    open STDERR, '>&', \*STDOUT;
    # A hung IOC ends here rather than hanging the test.
    alarm 30;
    exec $ioc, 'stManual.cmd' or die "cannot run $ioc: $!";
}
my @lines = <$out>;
close $out;
my $text = join '', @lines;

my @want = (
    # direct source: event 40's time stamp, pulse ID 16
    "tssSimCamera CAMD image 1 secPastEpoch 1000 nsec 131088 pulseID 16\n",
    # pipelined source: the captured trigger, 5000.5 us after the capture
    "tssSimCamera CAMP image 1 secPastEpoch 1000 nsec 131088 pulseID 16\n",
    "perf ImageAcquisition-0 elapsed 5000.5000 min 5000.5000 max 5000.5000 count 1: Time between trigger and image tagging\n",
    # ring empty: the event's own time stamp with the invalid pulse ID
    "tssSimCamera CAMP image 2 secPastEpoch 1000 nsec 262143 pulseID 131071\n",
    "INFO: Found EVR record\n",
    "TSS: tssImageAcquisition(0, 1)\n",
    " time-stamp source has 24 PV(s)\n",
);
for my $line (@want) {
    my $shown = $line;
    chomp $shown;
    ok(index($text, $line) >= 0, "prints: $shown");
}
# One capture tells nothing of the clock yet: the image that finds the ring
# empty is marked invalid, and nothing is stopped or counted.
like($text, qr/^\s+ring: 0 of 25 held, head 1, tail 1, last pulse ID 16, spacing 3$/m,
     'tssReport: the capture was consumed');
like($text, qr/^TSS pipeline: acquisition 1, trigger found \(ENAB on\), re-enable request 0$/m,
     'tssReport: the trigger runs on');
like($text, qr/^\s+resync 0, invalid pulse IDs 0, lost images 0, /m,
     'tssReport: no resynchronisation, nothing lost');
like($text, qr/^\s+images marked invalid 1, late-image resyncs 0$/m,
     'tssReport: the image before its capture marked invalid');
like($text, qr/^\s+trigger to image: last 5000 us, min 5000 us, max 5000 us$/m,
     'tssReport: trigger-to-image time from the manual clock');
is($?, 0, 'the IOC exits cleanly at end of input') or diag($text);

done_testing();
