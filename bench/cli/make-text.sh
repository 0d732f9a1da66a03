#!/usr/bin/env bash
# make-text.sh WORDS [WIDTH]: prints a reproducible English text of at least WORDS words, made of
# sentences of varied length and shape (statements, questions, exclamations, numbers, dates,
# quotations, titles with full stops) from fixed word lists and a fixed pseudo-random sequence,
# so that every run on every machine gets the same text. A paragraph is one line; with WIDTH the
# lines are wrapped at that many columns, so that line breaks fall inside sentences.
set -euo pipefail
words=${1:?usage: make-text.sh WORDS [WIDTH]}
width=${2:-0}

generate() {
  LC_ALL=C awk -v want="$words" '
    function rnd(n) {  # the minimal standard generator: the same sequence in every awk
      seed = (seed * 48271) % 2147483647
      return int(seed / 2147483647 * n)
    }
    function pick(list,    parts, n, s) {
      n = split(list, parts, " ")
      s = parts[rnd(n) + 1]
      gsub(/_/, " ", s)
      return s
    }
    function plural(s) { return s ~ /[^aeiou]y$/ ? substr(s, 1, length(s) - 1) "ies" : s "s" }
    function cap(s) { return toupper(substr(s, 1, 1)) substr(s, 2) }
    function ordinal(d) {
      if (d % 10 == 1 && d != 11) return d "st"
      if (d % 10 == 2 && d != 12) return d "nd"
      if (d % 10 == 3 && d != 13) return d "rd"
      return d "th"
    }
    function phrase() { return "the " (rnd(3) == 0 ? pick(adjectives) " " : "") pick(nouns) }
    function sentence(    kind, s, i, n) {
      kind = rnd(9)
      if (kind == 0) return "Why did " phrase() " " pick(verbs) " " phrase() " " pick(places) "?"
      if (kind == 1) {
        return "On the " ordinal(rnd(28) + 1) " of " pick(months) ", " phrase() " " pick(pasts) \
               " " (rnd(900) + 12) " " plural(pick(nouns)) "."
      }
      if (kind == 2) {
        return "\"" cap(phrase()) " " pick(pasts) " " phrase() ",\" said " pick(titles) " " \
               pick(names) "."
      }
      if (kind == 3) {
        return cap(phrase()) " cost about " (rnd(90) + 3) "." rnd(10) " million pounds, and " \
               phrase() " " pick(pasts) " it " pick(places) "."
      }
      n = rnd(4)
      s = cap(phrase()) " " pick(pasts) " " phrase() " " pick(places)
      for (i = 0; i < n; ++i) s = s ", " pick(joins) " " phrase() " " pick(pasts) " " pick(places)
      return s (rnd(8) == 0 ? "!" : ".")
    }
    BEGIN {
      seed = 20261223
      adjectives = "old new quiet narrow wide bright cold early late heavy gentle distant " \
                   "small large green silver wooden broken careful patient"
      nouns = "committee railway river forest engineer village teacher market bridge council " \
              "garden letter harbour lantern captain miller orchard station window library " \
              "traveller farmer kettle meadow clock"
      verbs = "cross follow answer open carry watch build visit repair measure"
      pasts = "crossed followed answered opened carried watched built visited repaired " \
              "measured found left praised doubted reached"
      places = "through_the_valley across_the_square near_the_old_mill before_the_winter " \
               "after_the_storm along_the_coast under_the_arches beyond_the_hills at_dawn " \
               "by_the_evening_train"
      joins = "while and but because although so"
      months = "January March April June August October November December"
      titles = "Mr. Mrs. Dr. Prof."
      names = "Hale Brown Avery Quinn Marsh Okafor Lind Moreau"
      count = 0
      while (count < want) {
        n = rnd(5) + 3
        line = sentence()
        for (k = 1; k < n; ++k) line = line " " sentence()
        print line
        count += split(line, parts, " ")
      }
    }
  '
}

if [ "$width" -gt 0 ]; then
  generate | fold -s -w "$width"
else
  generate
fi
