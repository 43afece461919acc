#!/usr/bin/perl
# Prints the run table of fold.cpp: Unicode simple case folding (C and S)
# from the Unicode Character Database that Perl carries.
use strict;
use warnings;
use Unicode::UCD qw(prop_invmap);

my ($list, $map, $format) = prop_invmap("Simple_Case_Folding");
die "unexpected format $format\n" unless $format eq 'a';
my @pairs;
for my $i (0 .. $#$list) {
  my $m = $map->[$i];
  next if $m eq '0';
  my $end = $i < $#$list ? $list->[$i + 1] - 1 : 0x10FFFF;
  for my $cp ($list->[$i] .. $end) {
    my $t = $m + ($cp - $list->[$i]);
    push @pairs, [$cp, $t] if $t != $cp;
  }
}
# Runs of equal delta, every code point or every second one.
my $i = 0;
while ($i < @pairs) {
  my ($s, $t) = @{$pairs[$i]};
  my $d = $t - $s;
  my ($best, $stride) = (1, 1);
  for my $k (1, 2) {
    my $n = 1;
    $n++ while $i + $n < @pairs && $pairs[$i + $n][0] == $s + $n * $k
        && $pairs[$i + $n][1] - $pairs[$i + $n][0] == $d;
    ($best, $stride) = ($n, $k) if $n > $best;
  }
  printf "    {0x%05X, %d, %d, %d},\n", $s, $best, $d, $stride;
  $i += $best;
}
