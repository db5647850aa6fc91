# The demo IOC under test, served over Channel Access on the loopback
# interface only: a server port and a repeater port picked free here, a CA
# repeater of its own, and Base's caget and caput as the clients. Every
# process started here is stopped here, by process id, on every way out
# (stop(), the hard timeout, a signal, the end of the script).
#
#   use lib '<top>/testbed/iocBoot/iocTssSim/test';
#   use TssSimIoc;
#   my $ioc = TssSimIoc->new(top => $top, base => $base, arch => $arch, timeout => 90);
#   $ioc->start('st.cmd') or BAIL_OUT(...);
#   $ioc->caget('SIM:CAM1:CamImages');  $ioc->caput($pv, $value);  $ioc->shell("cmd");
package TssSimIoc;

use strict;
use warnings;

use IO::Socket::INET;
use POSIX qw(WNOHANG);
use Time::HiRes qw(sleep time);
use File::Temp qw(tempdir);
use Test::More;

my @instances;

sub new {
    my ($class, %opt) = @_;
    my $self = bless {
        top      => $opt{top},
        base     => $opt{base},
        arch     => $opt{arch},
        timeout  => $opt{timeout} || 90,
        children => {},
        tmp      => tempdir(CLEANUP => 1),
    }, $class;
    $self->{bootDir} = "$self->{top}/testbed/iocBoot/iocTssSim";
    $self->{ioc}     = "$self->{top}/bin/$self->{arch}/tssSimIoc";
    $self->{log}     = "$self->{tmp}/ioc.log";
    @{$self}{qw(caget caput caRepeater)} = map { "$self->{base}/bin/$self->{arch}/$_" } qw(caget caput caRepeater);
    push @instances, $self;
    return $self;
}

# The executables that are not built, if any.
sub missing {
    my ($self) = @_;
    return grep { !-x $_ } @{$self}{qw(ioc caget caput caRepeater)};
}

sub stop {
    my ($self) = @_;
    close $self->{in} if $self->{in};
    $self->{in} = undef;
    my $children = $self->{children};
    kill 'TERM', $_ for keys %$children;
    my $deadline = time + 3;
    while (%$children && time < $deadline) {
        for my $pid (keys %$children) {
            delete $children->{$pid} if waitpid($pid, WNOHANG) != 0;
        }
        sleep 0.05 if %$children;
    }
    for my $pid (keys %$children) {
        kill 'KILL', $pid;
        waitpid($pid, 0);
        delete $children->{$pid};
    }
}

sub stopAll { $_->stop for @instances; }

$SIG{INT} = $SIG{TERM} = sub { stopAll(); exit 1; };
$SIG{PIPE} = 'IGNORE';   # an IOC that died shows in the checks, not as a killed test
END { local $?; stopAll(); }   # the script's exit status stays Test::More's

# A port free for both TCP and UDP on the loopback interface (the CA server
# takes both), or one free for UDP on every interface (the repeater binds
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

sub spawn {
    my ($self, %opt) = @_;
    my ($r, $w);
    pipe($r, $w) or die "pipe: $!" if $opt{stdinPipe};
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
    $self->{children}{$pid} = 1;
    return $pid unless $opt{stdinPipe};
    close $r;
    $w->autoflush(1);
    return ($pid, $w);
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

# Starts the repeater and the IOC on script (in testbed/iocBoot/iocTssSim), with the
# hard timeout running; true once the IOC serves CAM1's images over CA.
sub start {
    my ($self, $script) = @_;
    $SIG{ALRM} = sub {
        diag($self->logTail());
        stopAll();
        BAIL_OUT("hard timeout of $self->{timeout} s");
    };
    alarm $self->{timeout};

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

    $self->spawn(cmd => [$self->{caRepeater}], out => "$self->{tmp}/repeater.log");
    # Still free for us: the repeater has not bound it yet.
    waitFor(5, sub { !IO::Socket::INET->new(Proto => 'udp', LocalAddr => '0.0.0.0', LocalPort => $repeaterPort) });

    ($self->{pid}, $self->{in}) = $self->spawn(cmd => [$self->{ioc}, $script], dir => $self->{bootDir},
                                               out => $self->{log}, stdinPipe => 1);
    return waitFor(20, sub { my ($n) = $self->caget('SIM:CAM1:CamImages'); defined $n && $n > 0 });
}

# A line for the IOC shell.
sub shell {
    my ($self, $line) = @_;
    print { $self->{in} } "$line\n" if $self->{in};
}

# Ends the IOC with 'exit'; true when it exited within 10 s.
sub exitIoc {
    my ($self) = @_;
    $self->shell('exit');
    close $self->{in};
    $self->{in} = undef;
    my $pid = $self->{pid};
    my $exited = waitFor(10, sub { waitpid($pid, WNOHANG) != 0 });
    delete $self->{children}{$pid} if $exited;
    return $exited;
}

sub alive {
    my ($self) = @_;
    return waitpid($self->{pid}, WNOHANG) == 0;
}

sub logText {
    my ($self) = @_;
    open(my $fh, '<', $self->{log}) or return '';
    local $/;
    my $text = <$fh>;
    close $fh;
    return $text;
}

sub logTail {
    my ($self) = @_;
    open(my $fh, '<', $self->{log}) or return "no IOC log";
    my @lines = <$fh>;
    close $fh;
    # A sanitizer's report is shown whole, from its first line.
    my ($first) = grep { $lines[$_] =~ /^(WARNING: ThreadSanitizer|==\d+==ERROR: |.*: runtime error: )/ } 0 .. $#lines;
    return "IOC log (from the sanitizer's report):\n" . join('', @lines[$first .. $#lines]) if defined $first;
    @lines = @lines[-40 .. -1] if @lines > 40;
    return "IOC log (end):\n" . join('', @lines);
}

# Runs a CA client and returns its status and output lines; the client's own
# timeout (-w) bounds it. What it prints on stderr (a refused write warns
# there) is shown only when it fails.
sub runClient {
    my ($self, @cmd) = @_;
    my $err = "$self->{tmp}/client.err";
    my $pid = open(my $fh, '-|');
    die "cannot fork: $!" unless defined $pid;
    if ($pid == 0) {
        open(STDERR, '>', $err) or POSIX::_exit(127);
        { no warnings 'exec'; exec { $cmd[0] } @cmd; }
        POSIX::_exit(127);
    }
    my @lines = <$fh>;
    close $fh;
    my $status = $? >> 8;
    chomp @lines;
    if ($status != 0 && open(my $efh, '<', $err)) {
        local $/;
        my $text = <$efh>;
        diag("$cmd[0] failed: $text") if defined $text && $text ne '';
    }
    return ($status, @lines);
}

# Values of the PVs, in order, as numbers; undef for a PV that did not
# answer.
sub caget {
    my ($self, @pvs) = @_;
    my ($status, @lines) = $self->runClient($self->{caget}, '-t', '-n', '-w', '3', @pvs);
    return map { defined $_ && /^\s*(-?\d+(?:\.\d+)?)\s*$/ ? $1 + 0 : undef } @lines[0 .. $#pvs];
}

# The PV's value as text (strings, enumerations by name).
sub cagetText {
    my ($self, $pv) = @_;
    my ($status, $line) = $self->runClient($self->{caget}, '-t', '-w', '3', $pv);
    return $status == 0 ? $line : undef;
}

# '--' ends the options, so that a negative value is taken as a value.
sub caput {
    my ($self, $pv, $value) = @_;
    my ($status) = $self->runClient($self->{caput}, '-t', '-w', '3', '--', $pv, $value);
    return $status == 0;
}

1;
