# Reads WordNet's noun database (Debian's wordnet-base: data.noun, index.noun and noun.exc, in
# that order) and prints a C++ source that holds every one-word noun once, lower-cased, sorted in
# byte order, each followed by two characters: the lexicographer file of its most frequent sense
# ('a' + the file's number: noun.location, noun.plant, noun.time, noun.group…) and what any of its
# senses is ('0' + the sum of 1 weather (under "atmospheric phenomenon"), 2 a place of business,
# 4 a place's name only (every sense a named location or natural object), 8 a person, 16 a
# workplace: a facility, an establishment or an institution, as a building or as a body, 32 a shop
# or a market, which sells things). Neither
# is ever a quotation mark or a backslash.
# Irregular plurals of noun.exc take their singular's letters.
# Run as: LC_ALL=C awk -f NounWords.awk data.noun index.noun noun.exc | LC_ALL=C sort
# | LC_ALL=C awk -v emit=1 -f NounWords.awk
BEGIN {
    if (emit) {
        print "// Generated at build time from WordNet's noun database by NounWords.awk; do not edit."
        print "#include <cstddef>"
        print ""
        print "namespace cobaltmere::enrichment::WordList {"
        print ""
        print "extern const char nounWords[];"
        print "extern const std::size_t nounWordsSize;"
        print "const char nounWords[] ="
    }
}
emit {
    line = line $1 $2 "\\n"
    if (++count % 64 == 0) { print "    \"" line "\""; line = "" }
    next
}
FILENAME ~ /data\.noun$/ {
    if ($0 ~ /^  /) next
    offset = $1
    lexfile[offset] = $2 + 0
    words = hex($4)
    pointers = $(5 + 2 * words) + 0
    up = ""
    for (k = 0; k < pointers; k++) {
        symbol = $(6 + 2 * words + 4 * k)
        if ((symbol == "@" || symbol == "@i") && $(8 + 2 * words + 4 * k) == "n") {
            up = up " " $(7 + 2 * words + 4 * k)
        }
        if (symbol == "@i") instance[offset] = 1
    }
    hypernyms[offset] = up
    for (w = 0; w < words; w++) {
        word = $(5 + 2 * w)
        sub(/\([a-z]+\)$/, "", word)
        if (word == "atmospheric_phenomenon") weatherRoot = offset
        if (word == "place_of_business") businessRoot = offset
        if (word == "facility" && lexfile[offset] == 6) facilityRoot = offset
        if (word == "establishment" && lexfile[offset] == 6) establishmentRoot = offset
        if (word == "institution" && lexfile[offset] == 14) institutionRoot = offset
        if (word == "mercantile_establishment" && lexfile[offset] == 6) shopRoot = offset
        if (word ~ /^[A-Z]/) capitalised[offset, tolower(word)] = 1
    }
    next
}
FILENAME ~ /index\.noun$/ {
    if ($0 ~ /^  /) next
    lemma = $1
    if (lemma !~ /^[a-z][a-z.'-]*$/) next
    senses = $3 + 0
    pointerKinds = $4 + 0
    first = 7 + pointerKinds
    flags = 0
    weather = 0; business = 0; person = 0; workplace = 0; shop = 0; placeOnly = 1
    for (k = 0; k < senses; k++) {
        offset = $(first + k)
        file = lexfile[offset]
        if (!weather && reaches(offset, weatherRoot)) weather = 1
        if (!business && file == 6 && reaches(offset, businessRoot)) business = 1
        if (file == 18) person = 1
        if (!workplace && (file == 6 || file == 14) &&
            (reaches(offset, facilityRoot) || reaches(offset, establishmentRoot) || reaches(offset, institutionRoot))) {
            workplace = 1
        }
        if (!shop && file == 6 && reaches(offset, shopRoot)) shop = 1
        if (!instance[offset] || !capitalised[offset, lemma] || (file != 15 && file != 17)) placeOnly = 0
    }
    code = sprintf("%c%c", 97 + lexfile[$(first)], 48 + weather + 2 * business + 4 * placeOnly + 8 * person + 16 * workplace + 32 * shop)
    known[lemma] = code
    print lemma " " code
    next
}
FILENAME ~ /noun\.exc$/ {
    if (NF == 2 && ($2 in known) && !($1 in known) && $1 ~ /^[a-z][a-z.'-]*$/) {
        known[$1] = known[$2]
        print $1 " " known[$2]
    }
    next
}
function hex(text,   value, i) {
    value = 0
    for (i = 1; i <= length(text); i++) value = value * 16 + index("0123456789abcdef", tolower(substr(text, i, 1))) - 1
    return value
}
# Whether the synset at `offset` is `root` or lies under it by hypernyms; remembered per synset.
function reaches(offset, root,   parts, count, i, found) {
    if (root == "") return 0
    if (offset == root) return 1
    if ((root, offset) in seen) return seen[root, offset]
    seen[root, offset] = 0
    found = 0
    count = split(hypernyms[offset], parts, " ")
    for (i = 1; i <= count && !found; i++) found = reaches(parts[i], root)
    seen[root, offset] = found
    return found
}
END {
    if (emit) {
        if (line != "") print "    \"" line "\""
        print "    ;"
        print "const std::size_t nounWordsSize = sizeof(nounWords) - 1;"
        print ""
        print "}  // namespace cobaltmere::enrichment::WordList"
    }
}
