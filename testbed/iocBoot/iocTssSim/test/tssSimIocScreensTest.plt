#!/usr/bin/env perl
# The operator screens (op/bob, written from the record templates and the
# demo's st.cmd) against the running demo IOC: their structure is checked
# (tssScreensCheck.py: the XML, every widget's type and geometry, every file
# and macro), and every PV they name, macros expanded as the overview gives
# them, must answer over Channel Access.
use strict;
use warnings;

use Test::More;

my $top  = '@TOP@';
my $base = '@EPICS_BASE@';
my $arch = '@ARCH@';

use lib '@TOP@/testbed/iocBoot/iocTssSim/test';
use TssSimIoc;

my $sanitizer = $ENV{TSS_CA_TEST_SANITIZER} // '';
plan skip_all => "the IOC cannot keep real time under ThreadSanitizer" if $sanitizer eq 'tsan';
my $python = '/usr/bin/python3';
plan skip_all => "$python is not installed" unless -x $python;
my $ioc = TssSimIoc->new(top => $top, base => $base, arch => $arch,
                         timeout => $ENV{TSS_CA_TEST_TIMEOUT} || 90);
if (my @missing = $ioc->missing) {
    plan skip_all => "$missing[0] is not built";
}

my $screens = "$top/op/bob";
ok(-f "$screens/$_", "$_ is installed") for qw(tssOverview.bob tssPipeline.bob tssPortRow.bob);

my @lines = `$python $top/testbed/iocBoot/iocTssSim/test/tssScreensCheck.py $screens/tssOverview.bob`;
my $status = $? >> 8;
chomp @lines;
my @errors = grep { s/^error // } @lines;
my @pvs = map { /^pv (\S+)$/ ? $1 : () } @lines;
is($status, 0, 'the screens\' structure holds') or diag(join("\n", @errors));
is(scalar @errors, 0, 'no fault found in the screens');
# Every record of the pipeline's and the port's templates, for each of the
# demo's three pipelines and four ports, is on a screen.
cmp_ok(scalar @pvs, '>=', 100, 'the screens name the records (' . scalar(@pvs) . ' PVs)');
for my $p ('SIM:', 'SIM:CAM3:', 'SIM:CAM4:') {
    ok((grep { $_ eq "${p}TSS:Histogram" } @pvs), "the histogram of pipeline $p is on a screen");
}
for my $port (qw(CAM1 CAM2 CAM3 CAM4)) {
    ok((grep { $_ eq "SIM:${port}:ImageLostCount" } @pvs), "port $port is on a screen");
}

$ioc->start('st.cmd') or BAIL_OUT('the demo IOC does not serve CAM1 over Channel Access');
my @silent;
# caget prints one line per PV that answered and fails when one did not:
# then each PV of the chunk alone says which.
for (my $i = 0; $i < @pvs; $i += 40) {
    my @chunk = @pvs[$i .. ($i + 39 < $#pvs ? $i + 39 : $#pvs)];
    my ($st, @values) = $ioc->runClient($ioc->{caget}, '-t', '-w', '3', @chunk);
    next if $st == 0 && @values == @chunk;
    for my $pv (@chunk) {
        my ($one, @value) = $ioc->runClient($ioc->{caget}, '-t', '-w', '3', $pv);
        push @silent, $pv unless $one == 0 && @value == 1;
    }
}
is(scalar @silent, 0, 'every PV the screens name exists in the demo IOC (' . scalar(@pvs) . ' PVs)')
    or diag("not found: @silent");
ok($ioc->exitIoc, 'the IOC exits');
done_testing();
