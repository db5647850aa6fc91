#!/usr/bin/env perl
# Writes the operator screens (Phoebus display builder, .bob) from the
# record templates themselves, so that a screen names exactly the records a
# template makes:
#
#   tssPipeline.bob  one camera pipeline: acquisition, window and histogram
#                    settings, the histogram with its window, the rates, and
#                    the parameters of the camera's port. Macros: P (the
#                    pipeline's prefix, as in tssWindow.db and
#                    tssHistogram.db), R (the port records' prefix, tssPort.db's
#                    P), PORT (the port's name, shown in the title).
#   tssPortRow.bob   one port's line of the overview. Macros: R, PORT.
#   tssOverview.bob  with --ioc, alone: a line per port that the IOC's start-up
#                    script loads tssPort.db for, and for each pipeline it
#                    loads tssHistogram.db for a button opening
#                    tssPipeline.bob with that pipeline's macros.
#
#   perl tssMakeScreens.pl --db DIR --out DIR [--ioc st.cmd]
#
# Every record of the pipeline's and the port's templates is on the
# pipeline screen, but the sub records that run the pipeline's routines.
# The overview's columns are named below; a template without one of them
# stops the generation.
use strict;
use warnings;

use File::Basename qw(basename);
use File::Path qw(make_path);
use Getopt::Long;

my ($dbDir, $outDir, $ioc);
GetOptions('db=s' => \$dbDir, 'out=s' => \$outDir, 'ioc=s' => \$ioc)
    && $dbDir && $outDir or die "usage: $0 --db DIR --out DIR [--ioc st.cmd]\n";

# The templates of a pipeline (records $(P)...) and of its port ($(R)...).
my @pipelineTemplates = qw(tssPipeline.db tssCameraPipeline.db tssImageFiducials.db tssWindow.db tssHistogram.db);
my @portTemplates = qw(tssPort.db);
# The overview's columns: records of tssPort.db, then of tssHistogram.db.
my @rowPort = qw(EventCode_RBV ImagePulseId ElapsedTime BufferCount ResyncCount ImageInvalidCount ImageLostCount
                 ReadoutInvalidCount);
my @rowPipeline = qw(TSS:ImageRightRate TSS:ImageInvalidRate TSS:ImageLostRate);

# Records of a template: [type, name without the prefix macro, fields].
sub readTemplate {
    my ($file) = @_;
    open(my $fh, '<', "$dbDir/$file") or die "$0: cannot read $dbDir/$file: $!\n";
    my $text = do { local $/; <$fh> };
    close $fh;
    $text =~ s/^\s*#.*$//mg;
    my @records;
    while ($text =~ /record\(\s*(\w+)\s*,\s*"([^"]+)"\s*\)\s*\{(.*?)\}/sg) {
        my ($type, $name, $body) = ($1, $2, $3);
        $name =~ s/^\$\(P\)// or die "$0: $file: record $name does not start with \$(P)\n";
        my %fields;
        $fields{$1} = $2 while $body =~ /field\(\s*(\w+)\s*,\s*"((?:[^"\\]|\\.)*)"\s*\)/g;
        push @records, {type => $type, name => $name, fields => \%fields, template => $file};
    }
    die "$0: $file holds no record\n" unless @records;
    return @records;
}

# Each record once, in the order of the templates; the routines' sub
# records are the pipeline's own, not an operator's.
sub recordsOf {
    my %seen;
    return grep { $_->{type} ne 'sub' && !$seen{$_->{name}}++ } map { readTemplate($_) } @_;
}
my @pipelineRecords = recordsOf(@pipelineTemplates);
my @portRecords = recordsOf(@portTemplates);
my %pipelineNamed = map { $_->{name} => $_ } @pipelineRecords;
my %portNamed = map { $_->{name} => $_ } @portRecords;
for my $n (@rowPort) { die "$0: tssPort.db has no record $n for the overview\n" unless $portNamed{$n} }
for my $n (@rowPipeline, qw(TSS:Histogram TSS:HistogramBins TSS:WindowLow TSS:WindowHigh)) {
    die "$0: the pipeline's templates have no record $n for the screens\n" unless $pipelineNamed{$n};
}

sub xml {
    my ($s) = @_;
    $s =~ s/&/&amp;/g;
    $s =~ s/</&lt;/g;
    $s =~ s/>/&gt;/g;
    $s =~ s/"/&quot;/g;
    return $s;
}

my $widgetCount = 0;
# One widget: its type, version, geometry and the elements inside it.
sub widget {
    my ($type, $version, $x, $y, $w, $h, $inner, $name) = @_;
    $widgetCount++;
    $name //= "$type $widgetCount";
    return qq(  <widget type="$type" version="$version">\n    <name>) . xml($name) . qq(</name>\n)
         . "    <x>$x</x>\n    <y>$y</y>\n    <width>$w</width>\n    <height>$h</height>\n"
         . ($inner // '') . "  </widget>\n";
}
sub label {
    my ($x, $y, $w, $text, %opt) = @_;
    my $inner = '    <text>' . xml($text) . "</text>\n";
    $inner .= "    <font><font family=\"Liberation Sans\" style=\"BOLD\" size=\"$opt{size}\"/></font>\n"
        if $opt{size};
    $inner .= "    <horizontal_alignment>$opt{align}</horizontal_alignment>\n" if defined $opt{align};
    return widget('label', '2.0.0', $x, $y, $w, $opt{height} // 20, $inner);
}

# The widget that shows or sets a record, by its type.
sub recordWidget {
    my ($rec, $pv, $x, $y, $w) = @_;
    my $pvXml = '    <pv_name>' . xml($pv) . "</pv_name>\n";
    my $t = $rec->{type};
    if ($t eq 'longout' || $t eq 'ao') {
        return widget('textentry', '3.0.0', $x, $y, $w, 20, $pvXml . "    <show_units>true</show_units>\n", $pv);
    }
    if ($t eq 'bo' && ($rec->{fields}{ZNAM} // '') eq 'Idle') {
        # A command: the button writes 1 (the record's ONAM).
        my $text = $rec->{fields}{ONAM} // 'Do';
        my $action = "    <actions>\n      <action type=\"write_pv\">\n        <pv_name>" . xml($pv) . "</pv_name>\n"
                   . "        <value>1</value>\n        <description>" . xml($text) . "</description>\n"
                   . "      </action>\n    </actions>\n";
        return widget('action_button', '3.0.0', $x, $y, $w, 20, $pvXml . '    <text>' . xml($text) . "</text>\n" . $action, $pv);
    }
    if ($t eq 'bo' || $t eq 'mbbo') {
        return widget('combo', '2.0.0', $x, $y, $w, 20, $pvXml, $pv);
    }
    if ($t eq 'bi') {
        return widget('led', '2.0.0', $x, $y, 20, 20, $pvXml, $pv);
    }
    return widget('textupdate', '2.0.0', $x, $y, $w, 20, $pvXml . "    <show_units>true</show_units>\n", $pv);
}

sub display {
    my ($name, $w, $h, $macros, $body) = @_;
    my $m = '';
    if (%$macros) {
        $m = "  <macros>\n" . join('', map { "    <$_>" . xml($macros->{$_}) . "</$_>\n" } sort keys %$macros)
           . "  </macros>\n";
    }
    return qq(<?xml version="1.0" encoding="UTF-8"?>\n<!-- Written by tssMakeScreens.pl from the record templates: )
         . qq(do not edit. -->\n<display version="2.0.0">\n  <name>) . xml($name) . "</name>\n$m"
         . "  <width>$w</width>\n  <height>$h</height>\n$body</display>\n";
}

sub writeFile {
    my ($file, $text) = @_;
    make_path($outDir);
    open(my $fh, '>', "$outDir/$file.tmp") or die "$0: cannot write $outDir/$file: $!\n";
    print $fh $text;
    close $fh or die "$0: cannot write $outDir/$file: $!\n";
    rename("$outDir/$file.tmp", "$outDir/$file") or die "$0: cannot write $outDir/$file: $!\n";
}

# Rows of records: a label with the record's description, its widget.
sub rows {
    my ($x, $y, $prefix, @records) = @_;
    my $body = '';
    for my $rec (@records) {
        my $desc = $rec->{fields}{DESC} // $rec->{name};
        $body .= label($x, $y, 230, $desc);
        $body .= recordWidget($rec, "$prefix$rec->{name}", $x + 235, $y, 140);
        $y += 24;
    }
    return ($body, $y);
}

# The pipeline screen.
unless ($ioc) {
    my $body = label(10, 8, 1160, 'Time-stamp pipeline $(P)TSS of port $(PORT)', size => 18, height => 28);
    my @settings = grep { $_->{template} ne 'tssHistogram.db' } @pipelineRecords;
    my @histogramSettings = grep { $_->{template} eq 'tssHistogram.db' && $_->{type} eq 'longout' } @pipelineRecords;
    my @histogramValues = grep { $_->{template} eq 'tssHistogram.db' && $_->{type} ne 'longout'
                                 && $_->{type} ne 'waveform' } @pipelineRecords;
    my @rates = grep { $_->{type} eq 'calc' } @histogramValues;

    # Left: the pipeline's settings, then its port's parameters.
    my $y = 48;
    $body .= label(10, $y, 380, 'Acquisition and settings', size => 14, height => 22);
    my ($part, $next) = rows(10, $y + 28, '$(P)', @settings, @histogramSettings);
    $body .= $part;
    $y = $next + 12;
    $body .= label(10, $y, 380, 'Port $(PORT) ($(R))', size => 14, height => 22);
    ($part, $next) = rows(10, $y + 28, '$(R)', @portRecords);
    $body .= $part;
    my $leftBottom = $next;

    # Right: the histogram with the window's edges as markers, its values,
    # and the rates over the last minutes.
    my $px = 410;
    $y = 48;
    $body .= label($px, $y, 760, 'Trigger-to-image histogram', size => 14, height => 22);
    my $plot = "    <title></title>\n    <show_legend>false</show_legend>\n"
             . "    <x_axis>\n      <title>trigger to image (us)</title>\n      <autoscale>true</autoscale>\n    </x_axis>\n"
             . "    <y_axes>\n      <y_axis>\n        <title>images</title>\n        <autoscale>true</autoscale>\n"
             . "        <minimum>0.0</minimum>\n      </y_axis>\n    </y_axes>\n"
             . "    <traces>\n      <trace>\n        <name>images</name>\n"
             . "        <x_pv>\$(P)TSS:HistogramBins</x_pv>\n        <y_pv>\$(P)TSS:Histogram</y_pv>\n"
             . "        <err_pv></err_pv>\n        <axis>0</axis>\n        <trace_type>5</trace_type>\n"
             . "        <color>\n          <color red=\"31\" green=\"119\" blue=\"180\">\n          </color>\n        </color>\n"
             . "        <line_width>1</line_width>\n        <point_type>0</point_type>\n        <point_size>10</point_size>\n"
             . "        <visible>true</visible>\n      </trace>\n    </traces>\n"
             . "    <markers>\n"
             . join('', map { "      <marker>\n        <color>\n          <color red=\"214\" green=\"39\" blue=\"40\">\n"
                              . "          </color>\n        </color>\n        <pv_name>\$(P)TSS:$_</pv_name>\n"
                              . "        <interactive>false</interactive>\n      </marker>\n" } qw(WindowLow WindowHigh))
             . "    </markers>\n";
    $body .= widget('xyplot', '3.0.0', $px, $y + 28, 760, 300, $plot, 'histogram');
    ($part, $next) = rows($px, $y + 340, '$(P)', grep { $_->{type} ne 'calc' } @histogramValues);
    $body .= $part;
    $y = $next + 12;
    $body .= label($px, $y, 760, 'Images per second', size => 14, height => 22);
    my @colours = ([44, 160, 44], [255, 127, 14], [214, 39, 40]);
    my $traces = '';
    for my $i (0 .. $#rates) {
        my ($r, $g, $b) = @{$colours[$i % @colours]};
        $traces .= "      <trace>\n        <name>" . xml($rates[$i]{fields}{DESC}) . "</name>\n"
                 . "        <y_pv>\$(P)$rates[$i]{name}</y_pv>\n        <axis>0</axis>\n        <trace_type>2</trace_type>\n"
                 . "        <color>\n          <color red=\"$r\" green=\"$g\" blue=\"$b\">\n          </color>\n        </color>\n"
                 . "        <line_width>2</line_width>\n        <point_type>0</point_type>\n        <point_size>10</point_size>\n"
                 . "        <visible>true</visible>\n      </trace>\n";
    }
    my $strip = "    <title></title>\n    <show_legend>true</show_legend>\n    <time_range>5 minutes</time_range>\n"
              . "    <y_axes>\n      <y_axis>\n        <title>images per second</title>\n        <autoscale>true</autoscale>\n"
              . "        <log_scale>false</log_scale>\n        <minimum>0.0</minimum>\n        <maximum>130.0</maximum>\n"
              . "        <show_grid>true</show_grid>\n        <visible>true</visible>\n      </y_axis>\n    </y_axes>\n"
              . "    <traces>\n$traces    </traces>\n";
    $body .= widget('stripchart', '2.1.0', $px, $y + 28, 760, 220, $strip, 'rates');
    ($part, $next) = rows($px, $y + 256, '$(P)', @rates);
    $body .= $part;
    my $bottom = ($next > $leftBottom ? $next : $leftBottom) + 10;
    writeFile('tssPipeline.bob', display('Time-stamp pipeline $(P)', 1180, $bottom, {}, $body));
}

# One port's line of the overview, and the column heads.
my @columns = ((map { [$portNamed{$_}, '$(R)'] } @rowPort));
my $columnWidth = 110;
my $rowWidth = 110 + $columnWidth * @columns;
unless ($ioc) {
    my $body = label(0, 2, 105, '$(PORT)', size => 12);
    my $x = 110;
    for my $c (@columns) {
        $body .= recordWidget($c->[0], "$c->[1]$c->[0]{name}", $x, 2, $columnWidth - 6);
        $x += $columnWidth;
    }
    writeFile('tssPortRow.bob', display('Time-stamp port $(PORT)', $rowWidth, 24, {}, $body));
}

# The overview of the ports and pipelines an IOC loads.
if ($ioc) {
    open(my $fh, '<', $ioc) or die "$0: cannot read $ioc: $!\n";
    my (@ports, @pipelines);
    while (my $line = <$fh>) {
        next if $line =~ /^\s*#/;
        next unless $line =~ /dbLoadRecords\(\s*"([^"]+)"\s*,\s*"([^"]*)"/;
        my ($file, $macroText) = (basename($1), $2);
        my %m = map { /^\s*([^=]+?)\s*=\s*(.*?)\s*$/ ? ($1 => $2) : () } split(/,/, $macroText);
        push @ports, \%m if $file eq 'tssPort.db';
        push @pipelines, \%m if $file eq 'tssHistogram.db';
    }
    close $fh;
    die "$0: $ioc loads no tssPort.db\n" unless @ports;
    my %portPrefix = map { $_->{PORT} => $_->{P} } @ports;
    my $body = label(10, 8, $rowWidth, 'Time-stamp ports of ' . basename($ioc), size => 18, height => 28);
    my $y = 48;
    my $x = 10 + 110;
    for my $c (@columns) {
        $body .= label($x, $y, $columnWidth - 6, $c->[0]{fields}{DESC} // $c->[0]{name}, height => 36);
        $x += $columnWidth;
    }
    $y += 40;
    for my $p (@ports) {
        my $macros = "    <file>tssPortRow.bob</file>\n    <macros>\n      <PORT>" . xml($p->{PORT}) . "</PORT>\n"
                   . "      <R>" . xml($p->{P}) . "</R>\n    </macros>\n    <resize>0</resize>\n";
        $body .= widget('embedded', '2.0.0', 10, $y, $rowWidth, 26, $macros, "port $p->{PORT}");
        $y += 28;
    }
    $y += 16;
    $body .= label(10, $y, 300, 'Pipelines', size => 14, height => 22);
    $y += 28;
    $x = 10 + 230;
    for my $r (@rowPipeline) {
        $body .= label($x, $y, $columnWidth - 6, $pipelineNamed{$r}{fields}{DESC}, height => 36);
        $x += $columnWidth;
    }
    $y += 40;
    for my $p (@pipelines) {
        my $r = $portPrefix{$p->{PORT}} // die "$0: $ioc loads tssHistogram.db for port $p->{PORT} without its tssPort.db\n";
        my $text = "$p->{P}TSS ($p->{PORT})";
        my $action = "    <actions>\n      <action type=\"open_display\">\n        <file>tssPipeline.bob</file>\n"
                   . "        <macros>\n          <P>" . xml($p->{P}) . "</P>\n          <R>" . xml($r) . "</R>\n"
                   . "          <PORT>" . xml($p->{PORT}) . "</PORT>\n        </macros>\n        <target>tab</target>\n"
                   . "        <description>" . xml($text) . "</description>\n      </action>\n    </actions>\n";
        $body .= widget('action_button', '3.0.0', 10, $y, 220, 24, '    <text>' . xml($text) . "</text>\n" . $action,
                        "open $p->{P}");
        $x = 10 + 230;
        for my $n (@rowPipeline) {
            $body .= recordWidget($pipelineNamed{$n}, "$p->{P}$n", $x, $y + 2, $columnWidth - 6);
            $x += $columnWidth;
        }
        $y += 28;
    }
    writeFile('tssOverview.bob', display('Time-stamp ports', $rowWidth + 20, $y + 10, {}, $body));
}
