#!/usr/bin/env python3
"""Generates a folder shaped like real HTML documentation: about 1000 pages of
text and markup in a few dozen folders (60-70 MB at scale 1, compressing about
4-6x with deflate like real HTML), a stylesheet, a script and a few pictures
of incompressible bytes. Deterministic for a given seed and scale.

With --files N --bytes B it makes N files of about B/N bytes each instead (sizes
spread from half to one and a half times that), 100 to a folder, cut one after
the other from up to 64 MB of the same kind of text, behind a titled start page
index.html: a tree of a given shape (100,000 small files, 40 files of 30 MB)
written at the disk's speed rather than the generator's."""

import argparse
import os
import random


def make_vocabulary(rng, size):
    # Word lengths and letters roughly as in English technical prose.
    letters = "eeeeeeeeeeeetttttttttaaaaaaaaooooooooiiiiiiinnnnnnnsssssshhhhhhrrrrrrddddlllluuucccmmmwwffggyyppbbvkjxqz"
    words = set()
    while len(words) < size:
        n = max(1, min(14, int(rng.gauss(6.5, 2.5))))
        words.add("".join(rng.choice(letters) for _ in range(n)))
    words = sorted(words)
    rng.shuffle(words)
    return words


def zipf_weights(n, s=1.12):
    acc, cum = 0.0, []
    for k in range(1, n + 1):
        acc += 1.0 / (k ** s)
        cum.append(acc)
    return cum


class Writer:
    def __init__(self, rng, vocab, identifiers):
        self.rng = rng
        self.vocab = vocab
        self.cum = zipf_weights(len(vocab))
        self.ids = identifiers
        self.id_cum = zipf_weights(len(identifiers), 1.2)

    def words(self, n):
        return self.rng.choices(self.vocab, cum_weights=self.cum, k=n)

    def sentence(self):
        w = self.words(self.rng.randint(6, 24))
        w[0] = w[0].capitalize()
        if self.rng.random() < 0.3:
            w[self.rng.randrange(len(w))] = "<code>%s()</code>" % self.ident()
        if self.rng.random() < 0.15:
            i = self.rng.randrange(len(w))
            w[i] = '<a href="../%s/%s.html">%s</a>' % (self.ident(), self.ident(), w[i])
        return " ".join(w) + self.rng.choice([".", ".", ".", ",", ";", ":", "?"])

    def ident(self):
        return self.rng.choices(self.ids, cum_weights=self.id_cum, k=1)[0]

    def paragraph(self):
        return "<p>" + " ".join(self.sentence() for _ in range(self.rng.randint(2, 7))) + "</p>\n"

    def code_block(self):
        lines = []
        indent = 0
        for _ in range(self.rng.randint(4, 30)):
            kind = self.rng.random()
            a, b, c = self.ident(), self.ident(), self.ident()
            if kind < 0.3:
                line = "%s = %s.%s(%s, %d)" % (a, b, c, self.ident(), self.rng.randint(0, 4096))
            elif kind < 0.5:
                line = "if (%s &amp;&amp; %s-&gt;%s) {" % (a, b, c)
                indent += 1
            elif kind < 0.65 and indent > 0:
                indent -= 1
                line = "}"
            elif kind < 0.8:
                line = "return %s(%s);" % (a, b)
            else:
                line = "// " + " ".join(self.words(self.rng.randint(3, 10)))
            lines.append("    " * indent + line)
        # Highlighted the way documentation generators do it: a span per token.
        out = []
        for line in lines:
            toks = []
            for tok in line.replace("(", " ( ").replace(")", " ) ").replace(".", " . ").split(" "):
                if not tok:
                    toks.append(" ")
                elif tok.startswith("//"):
                    toks.append('<span class="c1">%s</span>' % tok)
                elif tok in ("if", "return", "{", "}"):
                    toks.append('<span class="k">%s</span>' % tok)
                elif tok in ("(", ")", ".", "=", ",", ";"):
                    toks.append('<span class="p">%s</span>' % tok)
                elif tok.isdigit():
                    toks.append('<span class="mi">%s</span>' % tok)
                else:
                    toks.append('<span class="n">%s</span>' % tok)
            out.append("".join(toks))
        return '<div class="highlight"><pre><code>' + "\n".join(out) + "</code></pre></div>\n"

    def table(self):
        cols = self.rng.randint(2, 5)
        rows = ["<tr>" + "".join("<th>%s</th>" % w for w in self.words(cols)) + "</tr>"]
        for _ in range(self.rng.randint(3, 20)):
            cells = ["<td><code>%s</code></td>" % self.ident()]
            cells += ["<td>%s</td>" % " ".join(self.words(self.rng.randint(1, 8))) for _ in range(cols - 1)]
            rows.append("<tr>" + "".join(cells) + "</tr>")
        return '<table class="params">\n' + "\n".join(rows) + "\n</table>\n"

    def section(self, level):
        out = ["<h%d id=\"%s\">%s</h%d>\n" % (level, self.ident(), " ".join(self.words(3)).title(), level)]
        for _ in range(self.rng.randint(2, 9)):
            r = self.rng.random()
            if r < 0.6:
                out.append(self.paragraph())
            elif r < 0.8:
                out.append(self.code_block())
            elif r < 0.9:
                out.append(self.table())
            else:
                items = "".join("<li>%s</li>\n" % self.sentence() for _ in range(self.rng.randint(2, 8)))
                out.append("<ul>\n" + items + "</ul>\n")
        return "".join(out)


def page(w, title, nav, target_size, pictures, depth):
    up = "../" * depth
    head = (
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<title>%s</title>\n<link rel=\"stylesheet\" href=\"%sstyle.css\">\n"
        "<script src=\"%sscript.js\"></script>\n</head>\n<body>\n<div class=\"nav\">\n%s</div>\n"
        "<div class=\"content\">\n<h1>%s</h1>\n" % (title, up, up, nav, title)
    )
    body = [head]
    size = len(head)
    while size < target_size:
        s = w.section(w.rng.choice([2, 3, 3, 4]))
        if pictures and w.rng.random() < 0.1:
            s += '<img src="%s%s" alt="%s">\n' % (up, w.rng.choice(pictures), w.ident())
        body.append(s)
        size += len(s)
    body.append("</div>\n<div class=\"footer\">Generated documentation. %s</div>\n</body>\n</html>\n" % title)
    return "".join(body)


def shaped(args, w, rng):
    total = int(args.bytes)
    pool_parts, pool_size = [], 0
    while pool_size < min(total, 64 << 20):
        p = page(w, "Pool %d" % len(pool_parts), "", rng.randint(36000, 72000), [], 1)
        pool_parts.append(p)
        pool_size += len(p)
    pool = "".join(pool_parts).encode()
    mean = total / args.files
    at = 0
    for i in range(args.files):
        size = max(1, int(mean * (0.5 + rng.random())))
        if i == args.files - 1:   # the last one brings the total near B, within the spread
            size = int(min(max(total - at, mean * 0.5), mean * 1.5))
        folder = os.path.join(args.out, "part%04d" % (i // 100))
        if i % 100 == 0:
            os.makedirs(folder)
        with open(os.path.join(folder, "page%06d.html" % i), "wb") as f:
            start = (at * 7919) % len(pool)   # a different cut of the pool for each file
            left = size
            while left > 0:
                chunk = pool[start:start + left]
                f.write(chunk)
                left -= len(chunk)
                start = 0
        at += size
    with open(os.path.join(args.out, "index.html"), "w") as f:
        f.write(page(w, "Documentation", "", 20000, [], 0))


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--out", required=True, help="folder to create (must not exist)")
    ap.add_argument("--scale", type=float, default=1.0, help="size factor: 2 gives a book twice as large")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--files", type=int, help="make this many files of text (with --bytes)")
    ap.add_argument("--bytes", type=float, help="of about this many bytes in all (1e9 is a GB)")
    args = ap.parse_args()

    rng = random.Random(args.seed)
    vocab = make_vocabulary(rng, 8000)
    idents = []
    for _ in range(3000):
        parts = rng.choices(vocab[:600], k=rng.randint(1, 3))
        idents.append(rng.choice(["_", ""]).join(parts) if rng.random() < 0.5 else
                      parts[0] + "".join(p.capitalize() for p in parts[1:]))
    w = Writer(rng, vocab, idents)

    os.makedirs(args.out)
    if args.files:
        shaped(args, w, rng)
        return
    pictures = []
    os.makedirs(os.path.join(args.out, "images", "icons"))
    os.makedirs(os.path.join(args.out, "images", "figures"))
    for i in range(int(24 * args.scale)):
        folder = "images/icons" if i % 3 == 0 else "images/figures"
        size = rng.randint(2000, 20000) if folder.endswith("icons") else rng.randint(60000, 400000)
        name = "%s/fig%03d.png" % (folder, i)
        with open(os.path.join(args.out, name), "wb") as f:
            f.write(b"\x89PNG\r\n\x1a\n" + os.urandom(size))
        pictures.append(name)

    with open(os.path.join(args.out, "style.css"), "w") as f:
        for i in range(400):
            f.write(".%s { margin: %dpx; color: #%06x; }\n" % (rng.choice(idents), rng.randint(0, 40),
                                                             rng.randint(0, 0xFFFFFF)))
    with open(os.path.join(args.out, "script.js"), "w") as f:
        f.write(w.code_block().replace("<pre class=\"code\"><code>", "").replace("</code></pre>", "") * 40)

    # A few dozen folders, two levels deep, of pages around 65 KB (some small
    # index pages, some long reference pages).
    sections = ["guide", "reference", "api", "tutorial", "howto", "internals"]
    folders = []
    for s in sections:
        for k in range(int(rng.randint(4, 6) * max(1.0, args.scale ** 0.5))):
            folders.append("%s/%s" % (s, vocab[k * 7 + len(s)]))
    pages_total = int(1000 * args.scale)
    names = []
    for i in range(pages_total):
        folder = folders[i % len(folders)]
        names.append("%s/%s_%04d.html" % (folder, rng.choice(idents)[:30], i))
    nav = "".join('<a href="%s">%s</a>\n' % (n, n.rsplit("/", 1)[1][:-5]) for n in names[:60])
    for i, name in enumerate(names):
        r = rng.random()
        target = rng.randint(3000, 12000) if r < 0.2 else (rng.randint(150000, 300000) if r > 0.93
                                                          else rng.randint(36000, 72000))
        path = os.path.join(args.out, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(page(w, "%s %d" % (name.rsplit("/", 1)[1][:-5], i), nav, target, pictures, 2))
    with open(os.path.join(args.out, "index.html"), "w") as f:
        f.write(page(w, "Documentation", nav, 20000, pictures, 0))


if __name__ == "__main__":
    main()
