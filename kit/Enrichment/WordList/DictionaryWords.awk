# Reads Debian's word lists (one word a line) and prints a C++ source that holds every word
# once, lower-cased, sorted in byte order, each followed by how the lists write it: 1 only in
# lower case, 2 only with a capital, 3 both. Possessives ("Anna's") are left out: the tagger
# reads a possessive itself. Run as: LC_ALL=C awk -f DictionaryWords.awk list... | LC_ALL=C sort
# | LC_ALL=C awk -v emit=1 -f DictionaryWords.awk
BEGIN {
    FS = "\n"
    if (emit) {
        print "// Generated at build time from Debian's word lists by DictionaryWords.awk; do not edit."
        print "#include <cstddef>"
        print ""
        print "namespace cobaltmere::enrichment::WordList {"
        print ""
        print "extern const char dictionaryWords[];"
        print "extern const std::size_t dictionaryWordsSize;"
        print "const char dictionaryWords[] ="
    }
}
!emit {
    word = $0
    sub(/\r$/, "", word)
    if (word == "" || index(word, "'") > 0) next
    key = tolower(word)
    kind = (word ~ /[A-Z]/) ? 2 : 1
    seen[key] = or_kind(seen[key], kind)
    next
}
emit {
    split($0, parts, " ")
    line = line parts[1] parts[2] "\\n"
    if (++count % 64 == 0) { print "    \"" line "\""; line = "" }
    next
}
function or_kind(a, b) { return (a == b || a == 3) ? a : (a == 0 ? b : 3) }
END {
    if (!emit) {
        for (key in seen) print key " " seen[key]
    } else {
        if (line != "") print "    \"" line "\""
        print "    ;"
        print "const std::size_t dictionaryWordsSize = sizeof(dictionaryWords) - 1;"
        print ""
        print "}  // namespace cobaltmere::enrichment::WordList"
    }
}
