# Copyright The ostlink authors
# SPDX-License-Identifier: Apache-2.0
# Mends scdoc's roff before it is installed (run as: scdoc < page.scd | awk -f
# man_fixups.awk).
#
# No breaks inside words: scdoc's .nh comes before .TH, and .TH turns
# hyphenation back on, so option names and paths were broken at line ends
# ("--ssh-fin-gerprint"); repeated after .TH it holds for the whole page. A line
# may also break after any "-", which split "--ssh-" from "fingerprint";
# .cflags 0 takes that away from "-".
#
# Numbered lists: scdoc moves back 4 columns, prints "1." and moves on 3, as
# for a one-column bullet, which puts the text of each step one column right
# of its own continuation lines. The gap after a label is made to end at the
# indent again.
{
  line = $0
  if (line ~ /^\\h'-04'[0-9]+\.\\h'\+03'\\c$/) {
    label = line
    sub(/^\\h'-04'/, "", label)
    sub(/\\h'.*$/, "", label)
    gap = 4 - length(label)
    if (gap < 1) gap = 1
    line = sprintf("\\h'-04'%s\\h'+%02d'\\c", label, gap)
  }
  print line
  if (line ~ /^\.TH /) {
    print ".nh"
    print ".ad l"
    print ".cflags 0 -"
  }
}
