#!/usr/bin/env python3
"""Makes the two recovery word lists, id.txt and en.txt, beside this script.

Run once by hand; the build never runs it, and the committed texts must never
change after a release, because a phrase only decodes where the same lists are
installed. The output depends on nothing but the source files below.

Sources, all Debian 12 packages:
  wamerican        /usr/share/dict/american-english        English words
  wamerican-small  /usr/share/dict/american-english-small  the commoner English words
  hunspell-id      /usr/share/hunspell/id_ID.dic            Indonesian stems
  mythes-id        /usr/share/mythes/th_id_ID_v2.dat        Indonesian thesaurus

  apt-get install wamerican wamerican-small hunspell-id mythes-id
  python3 engine/api/words/make_words.py

Every list: 2,048 words of 4 to 9 lowercase ASCII letters, sorted, no two with
the same first four letters, with fixed first and last words and a fixed text
size; the lists share no word and exactly 318 four-letter beginnings. The script
refuses to write anything unless all of that holds.
"""
import hashlib
import pathlib
import re
import sys

COUNT = 2048
SHARED_PREFIXES = 318
WORD = re.compile(r"^[a-z]{4,9}$")
LETTERS = re.compile(r"^[a-z]+$")

EN_DICT = "/usr/share/dict/american-english"
EN_SMALL = "/usr/share/dict/american-english-small"
ID_DIC = "/usr/share/hunspell/id_ID.dic"
ID_THES = "/usr/share/mythes/th_id_ID_v2.dat"

# (file, first word, last word, text size in bytes)
LISTS = {
    "id": ("id.txt", "abad", "zombi", 14281),
    "en": ("en.txt", "abdomen", "zoom", 15690),
}

# Words nobody should have to write down as part of a key.
# Words nobody should have to write down as part of a key: rude, sexual or insulting
# ones, and odd spellings or Latin plurals that a reader would doubt.
BLOCKED = {
    "en": set(
        """
        bastard bitch clitoris crap crotch cretinous erection jackass kinky lewd moronic
        nipple obscenity orgy poop pussy scum sexy smut sperm syphilis vaginae whore
        gonna lemme anecdota enemata herniae larynges moratoria rhinoceri virtuosi
        ameer bannister catsup chidden coyer crofts dumfound dulness eery fetich fogey
        fogy forborne frostbit fulness fuze gybe honied laxer mesdames miaow midwived
        odder parrakeet reenforce scollop shaykh tost vizor weer weest wrapt yack yock
        """.split()
    ),
    "id": set(
        """
        anjing bastar coli ejakulasi farji himen itil jalang koitus kopulasi mesum modar
        pepek puki sontoloyo sperma zakar
        """.split()
    ),
}
# Roman numerals are letters but not words.
ROMAN = re.compile(r"^[ivxlcdm]+$")


def rank(*parts):
    """A fixed pseudo-random order, so ties never depend on set iteration."""
    return hashlib.blake2b("/".join(("wexmor-words",) + parts).encode(), digest_size=8).digest()


def read_lines(path, encoding="utf-8"):
    return pathlib.Path(path).read_text(encoding=encoding).splitlines()


def english():
    """Every lowercase English word, and the candidates: base forms only, tier 0 when common."""
    every = {w for w in (l.strip() for l in read_lines(EN_DICT)) if LETTERS.match(w)}
    small = {l.strip() for l in read_lines(EN_SMALL)}

    def inflected(w):
        def has(stem, least=3):
            return len(stem) >= least and stem in every

        if w.endswith("ies") and has(w[:-3] + "y"):
            return True
        if w.endswith("es") and has(w[:-2]):
            return True
        if w.endswith("s") and has(w[:-1]):
            return True
        if w.endswith("ied") and has(w[:-3] + "y"):
            return True
        if w.endswith("ed") and (has(w[:-2]) or has(w[:-1]) or (len(w) > 4 and w[-3] == w[-4] and has(w[:-3]))):
            return True
        if w.endswith("ing") and (has(w[:-3]) or has(w[:-3] + "e") or (len(w) > 5 and w[-4] == w[-5] and has(w[:-4]))):
            return True
        if (w.endswith("cked") or w.endswith("cking")) and has(w[: w.rindex("k")]):
            return True
        if w.endswith("ves") and (has(w[:-3] + "f") or has(w[:-3] + "fe")):
            return True
        if w.endswith("ses") and has(w[:-2] + "is"):
            return True
        if w.endswith("es") and len(w) > 4 and w[-3] == w[-4] and has(w[:-3]):
            return True
        if w.endswith("es") and has(w[:-2], 2):
            return True
        if w.endswith("ing") and (has(w[:-3], 2) or has(w[:-4] + "ie") or has(w[:-4] + "y")):
            return True
        for ending, least in (("er", 3), ("est", 3)):
            if not w.endswith(ending):
                continue
            stem = w[: -len(ending)]
            if stem.endswith("i") and has(stem[:-1] + "y"):
                return True
            if has(stem, least) or has(stem + "e", 4) or (len(stem) > 2 and stem[-1] == stem[-2] and has(stem[:-1])):
                return True
        if w.endswith("ly") and has(w[:-2], 4):
            return True
        return False

    tiers = {}
    for w in every:
        if WORD.match(w) and not ROMAN.match(w) and not inflected(w):
            tiers[w] = 0 if w in small else 1
    return every, tiers


def indonesian():
    """Every Indonesian word, and the candidates: tier 0 when in both sources, then stems, then thesaurus words."""
    stems = set()
    for line in read_lines(ID_DIC)[1:]:  # the first line is the entry count
        w = line.split("/")[0].strip()
        if LETTERS.match(w):
            stems.add(w)
    thesaurus = set()
    lines = read_lines(ID_THES, encoding="iso-8859-1")
    for line in lines[1:]:  # the first line names the encoding
        for piece in line.split("|"):
            piece = piece.strip()
            if LETTERS.match(piece):
                thesaurus.add(piece)
    every = stems | thesaurus
    tiers = {}
    for w in every:
        if WORD.match(w):
            tiers[w] = 0 if (w in stems and w in thesaurus) else 1 if w in stems else 2
    return every, tiers


def candidates(lang, tiers, foreign):
    """Prefix -> candidate words, best first; anchors alone under their prefixes."""
    _, first, last, _ = LISTS[lang]
    lo, hi = first[:4], last[:4]
    groups = {}
    for w, tier in tiers.items():
        if w in foreign or w in BLOCKED[lang]:
            continue
        p = w[:4]
        if lo <= p <= hi:
            groups.setdefault(p, []).append(w)
    for anchor in (first, last):
        if anchor not in tiers:
            sys.exit(f"{lang}: the fixed word {anchor!r} is in none of the sources")
        groups[anchor[:4]] = [anchor]
    for p in groups:
        groups[p].sort(key=lambda w: (tiers[w], len(w), w))
    return groups


def choose_prefixes(groups, tiers):
    """The two prefix sets: anchors, the shared prefixes, then each list's own best."""
    anchors = {lang: {LISTS[lang][1][:4], LISTS[lang][2][:4]} for lang in LISTS}
    all_anchors = anchors["id"] | anchors["en"]
    both = set(groups["id"]) & set(groups["en"])

    def best_tier(lang, p):
        return tiers[lang][groups[lang][p][0]]

    shared = sorted(
        both - all_anchors,
        key=lambda p: (max(best_tier("id", p), best_tier("en", p)), rank("shared", p)),
    )[:SHARED_PREFIXES]
    chosen = {}
    for lang in LISTS:
        own = sorted(
            set(groups[lang]) - both - anchors[lang],
            key=lambda p: (best_tier(lang, p), rank(lang, p)),
        )
        need = COUNT - len(anchors[lang]) - len(shared)
        if len(own) < need:
            sys.exit(f"{lang}: only {len(own)} prefixes of its own, {need} needed")
        chosen[lang] = anchors[lang] | set(shared) | set(own[:need])
    return chosen


def choose_words(lang, prefixes, groups, tiers):
    """One word a prefix: the best, then lengthened or shortened until the text size is exact."""
    _, first, last, size = LISTS[lang]
    target = size - COUNT  # every word is followed by one line feed
    pick = {p: groups[p][0] for p in prefixes}
    fixed = {first[:4], last[:4]}
    order = sorted(prefixes - fixed, key=lambda p: rank("length", lang, p))
    allowed = 0
    while True:
        diff = target - sum(len(w) for w in pick.values())
        if diff == 0:
            return sorted(pick.values())
        moved = False
        for p in order:
            if diff == 0:
                break
            cur = pick[p]
            options = [
                w
                for w in groups[p]
                if tiers[w] <= max(allowed, tiers[cur])
                and (len(w) - len(cur)) * diff > 0
                and abs(len(w) - len(cur)) <= abs(diff)
            ]
            if options:
                best = min(options, key=lambda w: (tiers[w], abs(len(w) - len(cur)), w))
                diff -= len(best) - len(cur)
                pick[p] = best
                moved = True
        if not moved:
            if allowed >= 2:
                sys.exit(f"{lang}: the text size {size} cannot be reached")
            allowed += 1


def check(lists):
    """Every property of the lists; exits with the first that fails."""
    for lang, words in lists.items():
        _, first, last, size = LISTS[lang]
        text = "".join(w + "\n" for w in words)
        problems = [
            (len(words) == COUNT, "word count"),
            (all(WORD.match(w) for w in words), "word form"),
            (words == sorted(set(words)), "sorted and unique"),
            (len({w[:4] for w in words}) == COUNT, "unique first four letters"),
            (words[0] == first and words[-1] == last, "first and last words"),
            (len(text.encode()) == size, "text size"),
        ]
        for ok, what in problems:
            if not ok:
                sys.exit(f"{lang}: {what} is wrong")
    ids, ens = lists["id"], lists["en"]
    if set(ids) & set(ens):
        sys.exit("the lists share a word")
    shared = {w[:4] for w in ids} & {w[:4] for w in ens}
    if len(shared) != SHARED_PREFIXES:
        sys.exit(f"the lists share {len(shared)} beginnings")


def main():
    en_every, en_tiers = english()
    id_every, id_tiers = indonesian()
    tiers = {"id": id_tiers, "en": en_tiers}
    # A word of both languages goes in neither list, except a fixed word in its own.
    common = en_every & id_every
    foreign = {
        "id": common - {LISTS["id"][1], LISTS["id"][2]},
        "en": common - {LISTS["en"][1], LISTS["en"][2]},
    }
    groups = {lang: candidates(lang, tiers[lang], foreign[lang]) for lang in LISTS}
    prefixes = choose_prefixes(groups, tiers)
    lists = {lang: choose_words(lang, prefixes[lang], groups[lang], tiers[lang]) for lang in LISTS}
    check(lists)
    here = pathlib.Path(__file__).resolve().parent
    for lang, words in lists.items():
        (here / LISTS[lang][0]).write_bytes("".join(w + "\n" for w in words).encode())
        print(f"{LISTS[lang][0]}: {len(words)} words")


if __name__ == "__main__":
    main()
