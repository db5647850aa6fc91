#!/usr/bin/env perl
# tools/tss-plot headless against the running demo IOC: it draws a PNG of
# every pipeline after a few seconds, with the data it drew beside it. The
# PNG is decoded here (not by the tool's own libraries) and checked: its
# size, and that the histogram's bars sit where the IOC's readouts are: the
# drawn bars inside the trigger-to-image minimum and maximum of the camera,
# the tallest one at the camera's readout time and inside the window, and
# what the tool drew equal to the range the IOC uses.
use strict;
use warnings;

use Test::More;
use JSON::PP;
use Compress::Zlib qw(uncompress);
use Time::HiRes qw(sleep);

my $top  = '@TOP@';
my $base = '@EPICS_BASE@';
my $arch = '@ARCH@';

use lib '@TOP@/testbed/iocBoot/iocTssSim/test';
use TssSimIoc;

my $sanitizer = $ENV{TSS_CA_TEST_SANITIZER} // '';
plan skip_all => "the IOC cannot keep real time under ThreadSanitizer" if $sanitizer eq 'tsan';
# Debian's interpreter and packages, which tools/lib/plot-packages.sh installs
# (tools/test and tools/demo --plot run it).
my $python = '/usr/bin/python3';
plan skip_all => "$python with pyepics and matplotlib is not installed (tools/lib/plot-packages.sh)"
    unless -x $python && system($python, '-c', 'import epics, matplotlib') == 0;
my $ioc = TssSimIoc->new(top => $top, base => $base, arch => $arch,
                         timeout => $ENV{TSS_CA_TEST_TIMEOUT} || 120);
if (my @missing = $ioc->missing) {
    plan skip_all => "$missing[0] is not built";
}

# The demo's pipelines (tssHistogram.db's P) and the port records of the
# camera on each.
my @pipelines = (['SIM:', 'SIM:CAM1:'], ['SIM:CAM3:', 'SIM:CAM3:'], ['SIM:CAM4:', 'SIM:CAM4:']);
my ($width, $height) = (1000, 800);

# The pixels of an 8-bit RGB or RGBA PNG, not interlaced: rows of
# [r, g, b] from the top.
sub readPng {
    my ($file) = @_;
    open(my $fh, '<:raw', $file) or return;
    local $/;
    my $data = <$fh>;
    close $fh;
    return unless substr($data, 0, 8) eq "\x89PNG\r\n\x1a\n";
    my ($pos, $idat, %hdr) = (8, '');
    while ($pos < length $data) {
        my ($len, $type) = unpack('Na4', substr($data, $pos, 8));
        my $body = substr($data, $pos + 8, $len);
        if ($type eq 'IHDR') {
            @hdr{qw(w h depth colour compression filter interlace)} = unpack('NNCCCCC', $body);
        } elsif ($type eq 'IDAT') {
            $idat .= $body;
        }
        $pos += 12 + $len;
    }
    my $channels = {2 => 3, 6 => 4}->{$hdr{colour} // -1};
    return \%hdr unless $channels && $hdr{depth} == 8 && !$hdr{interlace};
    my $raw = uncompress($idat);
    return \%hdr unless defined $raw;
    my $stride = $hdr{w} * $channels;
    my @prev = (0) x $stride;
    my @rows;
    for my $y (0 .. $hdr{h} - 1) {
        my $off = $y * ($stride + 1);
        my $f = ord(substr($raw, $off, 1));
        my @cur = unpack('C*', substr($raw, $off + 1, $stride));
        for my $i (0 .. $stride - 1) {
            my $a = $i >= $channels ? $cur[$i - $channels] : 0;
            my $b = $prev[$i];
            my $c = $i >= $channels ? $prev[$i - $channels] : 0;
            my $add = $f == 1 ? $a : $f == 2 ? $b : $f == 3 ? int(($a + $b) / 2)
                    : $f == 4 ? do { my $p = $a + $b - $c; my ($pa, $pb, $pc) = (abs($p - $a), abs($p - $b), abs($p - $c));
                                     $pa <= $pb && $pa <= $pc ? $a : $pb <= $pc ? $b : $c }
                    : 0;
            $cur[$i] = ($cur[$i] + $add) & 0xff;
        }
        push @rows, [map { [@cur[$_ * $channels .. $_ * $channels + 2]] } 0 .. $hdr{w} - 1];
        @prev = @cur;
    }
    $hdr{rows} = \@rows;
    return \%hdr;
}

# The bars drawn in one histogram's axes: for each pixel column the number
# of pixels of the bars' colour (#1f77b4), mapped to microseconds.
sub drawnBars {
    my ($png, $axes) = @_;
    my @columns;
    my ($top, $bottom) = (int($axes->{top}) + 2, int($axes->{bottom}) - 2);
    for my $x (int($axes->{left}) + 2 .. int($axes->{right}) - 2) {
        my $n = 0;
        for my $y ($top .. $bottom) {
            my ($r, $g, $b) = @{$png->{rows}[$y][$x]};
            $n++ if abs($r - 0x1f) < 8 && abs($g - 0x77) < 8 && abs($b - 0xb4) < 8;
        }
        next unless $n;
        my $us = $axes->{xmin} + ($x + 0.5 - $axes->{left}) / ($axes->{right} - $axes->{left})
                 * ($axes->{xmax} - $axes->{xmin});
        push @columns, [$us, $n];
    }
    return @columns;
}

$ioc->start('st.cmd') or BAIL_OUT('the demo IOC does not serve CAM1 over Channel Access');
# Every pipeline past its learning, so that each histogram has its range.
my $ranged = TssSimIoc::waitFor(20, sub {
    !grep { my ($h) = $ioc->caget("$_->[0]TSS:HistogramHigh_RBV"); !defined $h || $h <= 0 } @pipelines });
ok($ranged, 'every pipeline has its histogram range') or diag($ioc->logTail());

my $png = "$ioc->{tmp}/plot.png";
my $json = "$ioc->{tmp}/plot.json";
my $status = system("$top/tools/tss-plot", '--png', $png, '--data', $json, '--seconds', '4',
                    '--size', "${width}x${height}", map { $_->[0] } @pipelines);
is($status, 0, 'tss-plot draws the demo\'s pipelines');

my $picture = readPng($png);
ok($picture && $picture->{rows}, 'the PNG decodes (8-bit RGB or RGBA)');
is(join('x', $picture->{w} // 0, $picture->{h} // 0), "${width}x${height}", 'the PNG is the size asked for');

my $drawn = eval { open(my $fh, '<', $json) or die; local $/; decode_json(<$fh>) };
is(scalar @{$drawn->{pipelines} // []}, scalar @pipelines, 'the data drawn names every pipeline');

for my $i (0 .. $#pipelines) {
    my ($p, $port) = @{$pipelines[$i]};
    my $d = $drawn->{pipelines}[$i] // {};
    SKIP: {
        skip "no picture of $p", 7 unless $picture && $picture->{rows} && $d->{axes};
        my @bars = drawnBars($picture, $d->{axes});
        ok(@bars > 0, "$p: bars drawn");
        my ($low, $high) = $ioc->caget("${p}TSS:HistogramLow_RBV", "${p}TSS:HistogramHigh_RBV");
        is("$d->{low}..$d->{high}", ($low // '?') . '..' . ($high // '?'), "$p: drawn over the IOC's range");
        my $bin = ($d->{high} - $d->{low}) / scalar @{$d->{counts}};
        my ($min, $max) = $ioc->caget("${port}ElapsedTimeMin", "${port}ElapsedTimeMax");
        my ($first, $last) = ($bars[0][0], $bars[-1][0]);
        ok(defined $min && $first >= $min - $bin && $last <= $max + $bin,
           sprintf("%s: the bars (%.0f..%.0f us) inside the camera's shortest and longest trigger-to-image time "
                   . "(%s..%s us, one bin %.0f us)", $p, $first, $last, $min // '?', $max // '?', $bin));
        my ($tallest) = sort { $b->[1] <=> $a->[1] } @bars;
        my @counts = @{$d->{counts}};
        my ($mode) = sort { $counts[$b] <=> $counts[$a] } 0 .. $#counts;
        my $modeUs = $d->{low} + ($mode + 0.5) * $bin;
        ok(abs($tallest->[0] - $modeUs) <= $bin,
           sprintf("%s: the tallest bar drawn (%.0f us) is the fullest bin of the data (%.0f us)", $p,
                   $tallest->[0], $modeUs));
        my $maxCount = $counts[$mode];
        my $tallPixels = $maxCount / $d->{axes}{ymax} * ($d->{axes}{bottom} - $d->{axes}{top});
        ok(abs($tallest->[1] - $tallPixels) <= 3,
           sprintf("%s: its height (%d pixels) is its count (%d, %.0f pixels)", $p, $tallest->[1], $maxCount,
                   $tallPixels));
        my ($wLow, $wHigh) = $ioc->caget("${p}TSS:WindowLow", "${p}TSS:WindowHigh");
        ok(defined $wLow && $tallest->[0] > $wLow && $tallest->[0] < $wHigh,
           sprintf("%s: the tallest bar inside the window (%s..%s us)", $p, $wLow // '?', $wHigh // '?'));
        my ($readout, $jitter) = $ioc->caget("${port}CamReadout_RBV", "${port}CamJitter_RBV");
        my $builder = Test::More->builder;
        $builder->todo_start("real-time figure under $sanitizer") if $sanitizer;
        ok(defined $readout && abs($tallest->[0] - $readout) <= $jitter + 2 * $bin,
           sprintf("%s: the tallest bar (%.0f us) at the camera's readout (%s +- %s us)", $p, $tallest->[0],
                   $readout // '?', $jitter // '?'));
        $builder->todo_end if $sanitizer;
    }
}

ok($ioc->exitIoc, 'the IOC exits');
done_testing();
