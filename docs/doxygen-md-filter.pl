#!/usr/bin/perl
# Input filter of the "docs" target for the guides (docs/*.md), so that one text reads right both
# where Markdown is shown as it is (a repository browser) and in the Doxygen site:
#
# - a generated file's first-line comment becomes an empty line, so its first heading is the
#   page's title;
# - each heading below the title gets the label "<page>-<slug>", with the slug a repository
#   browser gives the heading ("Bounded incoming queue" -> "bounded-incoming-queue"; a repeated
#   slug gets -1, -2, ...), because Doxygen labels are global and the guides repeat headings;
# - links to a heading, "(#slug)" and "(guide.md#slug)", become links to that label, and links to
#   the README (outside the site) go to the main page. Links to other .md files stay as they are:
#   Doxygen finds them relative to the linking file, as a repository browser does.
#
# Only lines are changed, never added or removed, so Doxygen's warnings keep their line numbers.
use strict;
use warnings;

my $path = shift or die "usage: doxygen-md-filter.pl FILE.md\n";
my ($page) = $path =~ m{([^/]+)\.md$} or die "not a .md file: $path\n";
open(my $in, '<:raw', $path) or die "$path: $!\n";

sub slug {
    my ($text) = @_;
    $text = lc $text;
    $text =~ s/[^a-z0-9 _-]//g;   # the guides' headings are ASCII
    $text =~ s/ /-/g;
    return $text;
}

my %seen;
my $fence = 0;
while (my $line = <$in>) {
    if ($. == 1 && $line =~ /^<!--.*-->\s*$/) {
        print "\n";
        next;
    }
    if ($line =~ /^\s*(```|~~~)/) {
        $fence = !$fence;
        print $line;
        next;
    }
    if (!$fence) {
        if ($line =~ /^(#{2,6})\s+(.*?)\s*$/ && $2 !~ /\{#/) {
            my ($hashes, $title) = ($1, $2);
            my $slug = slug($title);
            my $n = $seen{$slug}++;
            $slug .= "-$n" if $n;
            $line = "$hashes $title {#$page-$slug}\n";
        }
        $line =~ s{\]\((?:\.\./)?README\.md(?:#[^)]*)?\)}{](reference.md)}g;
        $line =~ s{\]\((?:(?:[A-Za-z0-9_.-]+/)*([A-Za-z0-9_-]+)\.md)?#([A-Za-z0-9_-]+)\)}{"](#" . ($1 // $page) . "-$2)"}ge;
    }
    print $line;
}
