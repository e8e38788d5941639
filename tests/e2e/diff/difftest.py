#!/usr/bin/env python3
"""Differential test of the query stack against SQLite.

A seeded generator makes four tables with their dictionary files and rows,
lays out a product root with tools/mkroot, loads the rows with vload through
the client and the same rows into an SQLite database, then runs generated
queries through vsql and their translations through SQLite and compares the
answers. It runs twice: every table on a server of its own (joins, input
columns and subqueries evaluated on the client) and all tables on one server
(multi-table views in the driver).

Usage: difftest.py --bin BUILD/bin --source SOURCE [--seed N] [--queries N]
                   [--budget SECONDS] [--layout per-table|one-server|both]
                   [--kinds KIND,...] [--locale NAME] [--strict] [--keep]

With --locale the programs run in that locale (ISO-8859-1, ru_RU.CP1251 or
C.UTF-8 of the sample root), the strings hold national characters in the
internal form, and SQLite compares them by a collation built here from the
locale's weights (the published Latin-1 table, the national table of the
root, or the UTF-8 codes), blank-padded as the client compares.

Every mismatch is printed with the query, its translation, both answers and
the seed. Mismatches of known faults of the stack (KNOWN_FAULTS below) are
printed as such and counted as skipped unless --strict is given. Exit 0 when
every other answer agrees, 1 on a mismatch or a failed step.
"""

import argparse
import datetime
import os
import random
import re
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time

PACKAGE = "df"
PREFIX = "dfqry"
COMPANY = 5

# ---------------------------------------------------------------------------
# Schema and rows
# ---------------------------------------------------------------------------

# Domain name -> (type letter, string length or None, kind).
DOMAINS = {
    "long": ("l", None, "int"),
    "short": ("i", None, "int"),
    "byte": ("b", None, "int"),
    "dbl": ("d", None, "dbl"),
    "s8": ("s", 8, "str"),
    "s12": ("s", 12, "str"),
}


class Col:
    def __init__(self, table, field, domain):
        self.table = table
        self.field = field
        self.domain = domain
        self.kind = DOMAINS[domain][2]
        self.width = DOMAINS[domain][1]

    def __repr__(self):
        return "%s.%s" % (self.table.name, self.field)


class Table:
    def __init__(self, number, fields, indexes, key):
        self.name = PREFIX + number
        # Field names start with a, b, c ... so that the dictionary's order
        # (by field name) is the order of the file and of the row lines.
        self.cols = [Col(self, f, d) for f, d in fields]
        self.indexes = indexes  # [(field list, duplicates allowed)]
        self.key = key  # the fields of the unique index 1
        self.rows = []

    def col(self, field):
        for c in self.cols:
            if c.field == field:
                return c
        raise KeyError(field)


def make_tables():
    t1 = Table("001", [("a_id", "long"), ("b_grp", "short"), ("c_name", "s12"),
                       ("d_price", "dbl"), ("e_flag", "byte"), ("f_qty", "long")],
               [(["a_id"], 0), (["b_grp"], 1)], ["a_id"])
    t2 = Table("002", [("a_ord", "long"), ("b_line", "short"), ("c_item", "long"),
                       ("d_amt", "dbl"), ("e_code", "s8"), ("f_cnt", "byte")],
               [(["a_ord", "b_line"], 0), (["c_item"], 1)], ["a_ord", "b_line"])
    t3 = Table("003", [("a_grp", "short"), ("b_label", "s8"), ("c_rate", "dbl"),
                       ("d_limit", "long")],
               [(["a_grp"], 0)], ["a_grp"])
    t4 = Table("004", [("a_seq", "long"), ("b_tag", "s8"), ("c_x", "short"),
                       ("d_y", "byte"), ("e_val", "dbl")],
               [(["a_seq"], 0), (["b_tag"], 1), (["c_x", "d_y"], 1)], ["a_seq"])
    return [t1, t2, t3, t4]


SYLLABLES = ["ab", "cd", "ef", "ka", "lo", "mi", "nu", "po", "qr", "st", "x9", "z0", "a1", "77"]

# National syllables of each locale of the sample root (Unicode text).
NATIONAL_SYLLABLES = {
    "ISO-8859-1": ["é", "Äb", "ñu", "ß", "Øx", "àb", "ç", "ÿ", "É", "aé"],
    "ru_RU.CP1251": ["жу", "Ёл", "ёж", "ая", "Я", "б", "ве", "Ж", "е", "№"],
    "C.UTF-8": ["жу", "Ё", "é", "中", "€", "文", "ё", "Ж", "aé"],
}

# Strings are held as "internal" text: one Python character per byte of the
# product's internal form (a national character outside Latin 1 is the four
# bytes 0x9B, 0x80 + U/16384, 0x80 + U/128 mod 128, 0x80 + U mod 128), read
# and written as Latin-1.
ENCODING = "utf-8"
LOCALE = None
COLLATION = "RTRIM"


def internal(text):
    out = ""
    for ch in text:
        u = ord(ch)
        if 0x01 <= u <= 0x7F or 0xA0 <= u <= 0xFF:
            out += chr(u)
        else:
            out += "".join(chr(b) for b in (0x9B, 0x80 + (u >> 14), 0x80 + ((u >> 7) & 0x7F), 0x80 + (u & 0x7F)))
    return out


def chars(text):
    """The characters of internal text, a four-byte one as one item."""
    out, i = [], 0
    while i < len(text):
        n = 4 if text[i] == "\x9b" and i + 4 <= len(text) else 1
        out.append(text[i:i + n])
        i += n
    return out


def make_word(rng, width):
    syllables = SYLLABLES
    if LOCALE:
        syllables = SYLLABLES + [internal(s) for s in NATIONAL_SYLLABLES[LOCALE]] * 2
    text = ""
    while len(text) < rng.randint(1, width):
        text += rng.choice(syllables)
        if rng.random() < 0.15:
            text += " "
    # Cut to the width at a character's end.
    cut = ""
    for ch in chars(text):
        if len(cut) + len(ch) > width:
            break
        cut += ch
    return cut.rstrip() or rng.choice(SYLLABLES)


def weight_function(root):
    """The collation weight of an internal character in LOCALE."""
    source = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))

    def unicode_of(c):
        if len(c) == 1:
            return ord(c)
        b = [ord(x) for x in c]
        return (b[1] - 0x80) << 14 | (b[2] - 0x80) << 7 | (b[3] - 0x80)

    if LOCALE == "ISO-8859-1":
        # The published Latin-1 table, as the character-set tests hold it.
        text = open(os.path.join(source, "tests", "mb", "latin1_weights.h"), encoding="utf-8").read()
        rows = re.findall(r'"([0-9 ]+)"', text)
        table = [int(w) for row in rows for w in row.split()]
        return lambda c: table[ord(c)] if len(c) == 1 else int.from_bytes(c.encode("latin-1"), "big")
    if LOCALE == "ru_RU.CP1251":
        table, sorting = list(range(256)), False
        for line in open(os.path.join(root, "lib", "nlsinf", "ru_RU.CP1251"), encoding="latin-1"):
            line = line.strip()
            if line.startswith("("):
                sorting = line == "(sort)"
            elif sorting and line and not line.startswith("#"):
                a, b = line.split()
                table[int(a[1:])] = int(b[1:])
        return lambda c: table[chr(unicode_of(c)).encode("cp1251")[0]]
    return lambda c: int.from_bytes(chr(unicode_of(c)).encode("utf-8").ljust(4, b"\0"), "big")


def make_collation(root):
    """SQLite collation of internal texts: weight by weight, the shorter
    padded with blanks."""
    weight = weight_function(root)

    def collate(a, b):
        wa = [weight(c) for c in chars(a)]
        wb = [weight(c) for c in chars(b)]
        blank = weight(" ")
        n = max(len(wa), len(wb))
        wa += [blank] * (n - len(wa))
        wb += [blank] * (n - len(wb))
        return (wa > wb) - (wa < wb)
    return collate


def make_rows(rng, tables):
    t1, t2, t3, t4 = tables
    tags = sorted({make_word(rng, 8) for _ in range(30)})
    ids = rng.sample(range(1, 901), 300)
    t1.rows = [{"a_id": i, "b_grp": rng.randint(1, 40), "c_name": make_word(rng, 12),
                "d_price": rng.randint(-500000, 500000) / 1000.0, "e_flag": rng.randint(0, 9),
                "f_qty": rng.randint(1, 50)} for i in ids]
    pairs = set()
    while len(pairs) < 400:
        pairs.add((rng.randint(1, 150), rng.randint(1, 6)))
    t2.rows = [{"a_ord": o, "b_line": ln,
                "c_item": rng.choice(ids) if rng.random() < 0.8 else rng.randint(1, 900),
                "d_amt": rng.randint(-99999, 99999) / 100.0,
                "e_code": rng.choice(tags) if rng.random() < 0.7 else make_word(rng, 8),
                "f_cnt": rng.randint(1, 20)} for o, ln in sorted(pairs)]
    t3.rows = [{"a_grp": g, "b_label": make_word(rng, 8), "c_rate": rng.randint(0, 1000) / 100.0,
                "d_limit": rng.randint(-1000, 1000)} for g in sorted(rng.sample(range(1, 46), 35))]
    t4.rows = [{"a_seq": s, "b_tag": rng.choice(tags), "c_x": rng.randint(-20, 20),
                "d_y": rng.randint(0, 5), "e_val": rng.randint(-20000, 20000) / 1000.0}
               for s in range(1, 251)]


def value_text(col, value):
    if col.kind == "dbl":
        return "%.3f" % value
    return str(value)


def slots(names):
    return "".join(n.ljust(17) for n in names).rstrip()


def write_dictionary(root, tables):
    lines = []
    for name, (letter, length, _) in DOMAINS.items():
        lines += ["D", ":NAME:%s.%s" % (PACKAGE, name), ":TYPE:%s" % letter]
        if length:
            lines.append(":CLEN:%d" % length)
        if letter == "d":
            lines += [":DIGV:10", ":DIGA:5"]
    with open(os.path.join(root, "dd", "d%s.pd" % PACKAGE, "d%s.pd" % PACKAGE), "w") as f:
        f.write("\n".join(lines) + "\n")
    for t in tables:
        lines = [":RELE:6.1", ":DESC:differential test table"]
        for c in t.cols:
            lines += ["F", ":NAME:%s.%s" % (t.name, c.field), ":DEPT:1",
                      ":DOMA:%s.%s" % (PACKAGE, c.domain)]
        for n, (fields, dup) in enumerate(t.indexes, 1):
            key = slots(["%s.%s" % (t.name, f) for f in fields])
            lines += ["I", ":IDNO:%03d" % n, ":KEYL:%s" % key, ":KEYF:%s" % key, ":ACTI:1",
                      ":DUPL:%d" % dup]
        with open(os.path.join(root, "dd", "d" + PREFIX, "d" + t.name), "w") as f:
            f.write("\n".join(lines) + "\n")


def layout_servers(root, tables, per_table):
    """Points the tables at their servers: one each, or all at "visam".
    A server name must begin with a driver name to be taken for a driver."""
    if not per_table:
        return
    with open(os.path.join(root, "lib", "tabledef6.1"), "w") as f:
        f.write("# table:company:driver\n")
        for n, t in enumerate(tables, 1):
            f.write("%s:*:visam%d\n" % (t.name, n))
    with open(os.path.join(root, "lib", "ipc_info"), "w") as f:
        for n in range(1, len(tables) + 1):
            f.write("visam%d  pipe  ${VSE}/bin/vdbdrv\n" % n)


def product_env(root):
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("VSE") and k not in ("USER", "LOGNAME", "DEBUG_LEVEL")}
    env.update(VSE=root, USER="ptuser", LOGNAME="ptuser")
    if LOCALE:
        env["VSE_LOCALE"] = LOCALE
    return env


def load_rows(args, root, tables, work):
    env = product_env(root)
    for t in tables:
        path = os.path.join(work, t.name + ".rows")
        with open(path, "w", encoding=ENCODING) as f:
            for r in t.rows:
                f.write("|".join(value_text(c, r[c.field]) for c in t.cols) + "\n")
        p = subprocess.run([os.path.join(args.bin, "vload"), "-c", str(COMPANY), "-C", "-n", "97",
                            t.name, path], env=env, capture_output=True, encoding=ENCODING, timeout=120)
        want = "vload: %d rows\n" % len(t.rows)
        if p.returncode != 0 or p.stdout != want:
            raise RuntimeError("vload %s: exit %d, stdout %r, stderr %r"
                               % (t.name, p.returncode, p.stdout, p.stderr))


def regexp(pattern, value):
    return value is not None and re.search(pattern, value) is not None


def make_oracle(tables, root):
    db = sqlite3.connect(":memory:")
    db.create_function("regexp", 2, regexp, deterministic=True)
    if LOCALE:
        db.create_collation("KSS", make_collation(root))
    for t in tables:
        defs = []
        for c in t.cols:
            sqltype = {"int": "INTEGER", "dbl": "REAL", "str": "TEXT COLLATE " + COLLATION}[c.kind]
            defs.append("%s %s" % (c.field, sqltype))
        db.execute("CREATE TABLE %s (%s)" % (t.name, ", ".join(defs)))
        # Strings are held blank-padded to their column width, as the
        # client's evaluation sees them: "&" and LIKE act on the padding.
        db.executemany("INSERT INTO %s VALUES (%s)" % (t.name, ",".join("?" * len(t.cols))),
                       [tuple(r[c.field].ljust(c.width) if c.kind == "str" else r[c.field]
                              for c in t.cols) for r in t.rows])
    return db


# ---------------------------------------------------------------------------
# Queries: every fragment is a pair (text for vsql, text for SQLite)
# ---------------------------------------------------------------------------

class Query:
    def __init__(self, kind, vtext, stext, types, ordered=False):
        self.kind = kind
        self.vtext = vtext
        self.stext = stext
        self.types = types  # "int", "dbl" or "str" per output column
        self.ordered = ordered


class Scope:
    """The tables of a FROM clause and how their columns are named."""

    def __init__(self, entries, qualify):
        self.entries = entries  # [(table, alias)]
        self.qualify = qualify

    def ref(self, col):
        for t, alias in self.entries:
            if t is col.table:
                text = "%s.%s" % (alias, col.field) if self.qualify else col.field
                return text, text
        raise KeyError(col)

    def from_clause(self):
        text = ", ".join("%s %s" % (t.name, a) if a != t.name else t.name for t, a in self.entries)
        return text, text

    def cols(self, kind=None):
        return [c for t, _ in self.entries for c in t.cols if kind is None or c.kind == kind]


# Columns that pair up across tables: (table, field, table, field, join
# allowed). Joins need few enough matches to keep answers small.
LINKS = [(0, "a_id", 1, "c_item", True), (0, "b_grp", 2, "a_grp", True),
         (3, "a_seq", 0, "a_id", True), (3, "c_x", 2, "a_grp", True),
         (1, "e_code", 3, "b_tag", False), (1, "f_cnt", 0, "e_flag", False)]


def python_regex(pattern):
    """The anchored Python form of a LIKE pattern: "^" and "$" are anchors
    only first and last, elsewhere ordinary characters."""
    body = pattern[1:] if pattern.startswith("^") else pattern
    body = body[:-1] if body.endswith("$") else body
    out, in_class = "", False
    for i, ch in enumerate(body):
        if in_class:
            in_class = ch != "]" or body[i - 1] == "["
        elif ch == "[":
            in_class = True
        elif ch in "^$":
            ch = "\\" + ch
        elif ch == "." and LOCALE:
            ch = "(?:\x9b[\\s\\S]{3}|[^\x9b])"  # one character, four bytes or one
        out += ch
    return "^" + out + "$"


def sq(text):
    return "'" + text.replace("'", "''") + "'"


class Generator:
    def __init__(self, rng, tables):
        self.rng = rng
        self.tables = tables
        # Inside an odd number of NOTs: the query processor carries a NOT
        # by inverting every operator below it, and the inverse of an
        # element-wise company comparison is no logical negation.
        self.negated = False

    # ---- literals -------------------------------------------------------

    def some_value(self, col):
        return self.rng.choice(col.table.rows)[col.field]

    def literal(self, col):
        rng = self.rng
        v = self.some_value(col)
        if col.kind == "int":
            if rng.random() < 0.3:
                v += rng.randint(-3, 3)
            v = max(v, 0) if col.domain == "byte" else v
            return str(v)
        if col.kind == "dbl":
            r = rng.random()
            if r < 0.4:
                return "%.3f" % v
            if r < 0.7:
                return "%.4f" % (v + rng.choice([-0.0005, 0.0005]))
            return str(rng.randint(-50, 50))
        return sq(v if rng.random() < 0.7 else "".join(chars(v)[:rng.randint(1, len(chars(v)))]))

    # ---- predicates -------------------------------------------------------

    def p_compare(self, scope):
        rng = self.rng
        col = rng.choice(scope.cols())
        op = rng.choice(["=", "<>", "<", "<=", ">", ">="])
        c = scope.ref(col)
        lit = self.literal(col)
        if rng.random() < 0.3:
            others = [o for o in scope.cols(col.kind) if o is not col]
            if others:
                o = scope.ref(rng.choice(others))
                return "%s %s %s" % (c[0], op, o[0]), "%s %s %s" % (c[1], op, o[1])
        if rng.random() < 0.15 and op in ("=", "<>"):
            op = "!=" if op == "<>" else op
            return "%s %s %s" % (c[0], op, lit), "%s %s %s" % (c[1], "<>" if op == "!=" else op, lit)
        return "%s %s %s" % (c[0], op, lit), "%s %s %s" % (c[1], op, lit)

    def p_arith(self, scope):
        rng = self.rng
        ints = scope.cols("int")
        a, b = rng.choice(ints), rng.choice(ints)
        ra, rb = scope.ref(a), scope.ref(b)
        form = rng.choice(["+", "-", "*", "\\", "/", "/col", "mix"])
        if form in ("+", "-", "*"):
            v = "%s %s %s" % (ra[0], form, rb[0])
            s = "%s %s %s" % (ra[1], form, rb[1])
            bound = str(self.some_value(a) + rng.randint(-20, 20))
        elif form == "\\":
            k = rng.randint(2, 9)
            v, s = "%s \\ %d" % (ra[0], k), "%s %% %d" % (ra[1], k)
            bound = str(rng.randint(0, k - 1))
        elif form == "/":
            k = rng.randint(2, 9)
            v, s = "%s / %d" % (ra[0], k), "CAST(%s AS REAL) / %d" % (ra[1], k)
            bound = "%.2f" % (self.some_value(a) / k + rng.choice([-0.25, 0.25]))
        elif form == "/col":
            q = [c for c in scope.cols("int") if c.field == "f_qty"]
            if not q:
                return self.p_compare(scope)
            rq = scope.ref(q[0])
            v, s = "%s / %s" % (ra[0], rq[0]), "CAST(%s AS REAL) / %s" % (ra[1], rq[1])
            bound = "%.1f" % rng.uniform(-5, 30)
        else:
            dbls = scope.cols("dbl")
            if not dbls:
                return self.p_compare(scope)
            d = scope.ref(rng.choice(dbls))
            v = "(%s + %s) * 2" % (d[0], ra[0])
            s = "(%s + %s) * 2" % (d[1], ra[1])
            bound = "%.2f" % rng.uniform(-500, 500)
        op = rng.choice(["=", "<>", "<", "<=", ">", ">="])
        if form in ("/", "/col", "mix") and op in ("=", "<>"):
            op = rng.choice(["<", ">="])
        return "%s %s %s" % (v, op, bound), "%s %s %s" % (s, op, bound)

    def pair_of(self, table):
        """Two columns of one table for combined values, or None."""
        choices = {"001": [("b_grp", "e_flag"), ("e_flag", "c_name")],
                   "002": [("a_ord", "b_line"), ("c_item", "f_cnt")],
                   "003": [("a_grp", "d_limit")],
                   "004": [("c_x", "d_y"), ("b_tag", "c_x")]}[table.name[-3:]]
        a, b = self.rng.choice(choices)
        return table.col(a), table.col(b)

    def p_combined(self, scope):
        rng = self.rng
        table = rng.choice([t for t, _ in scope.entries])
        a, b = self.pair_of(table)
        ra, rb = scope.ref(a), scope.ref(b)
        row = rng.choice(table.rows)
        la, lb = self.literal_of(a, row[a.field]), self.literal_of(b, row[b.field])
        r = rng.random()
        if r < 0.6:
            op = rng.choice(["=", "<>", "<", "<=", ">", ">="])
            return ("{%s, %s} %s {%s, %s}" % (ra[0], rb[0], op, la, lb),
                    "(%s, %s) %s (%s, %s)" % (ra[1], rb[1], op, la, lb))
        if r < 0.8:
            row2 = rng.choice(table.rows)
            ha, hb = self.literal_of(a, row2[a.field]), self.literal_of(b, row2[b.field])
            if (row[a.field], row[b.field]) > (row2[a.field], row2[b.field]):
                la, lb, ha, hb = ha, hb, la, lb
            return ("{%s, %s} BETWEEN {%s, %s} AND {%s, %s}" % (ra[0], rb[0], la, lb, ha, hb),
                    "(%s, %s) BETWEEN (%s, %s) AND (%s, %s)" % (ra[1], rb[1], la, lb, ha, hb))
        op = rng.choice(["#>", "#>=", "#<", "#<="])
        if not self.negated:
            plain = op[1:]
            return ("{%s, %s} %s {%s, %s}" % (ra[0], rb[0], op, la, lb),
                    "(%s %s %s AND %s %s %s)" % (ra[1], plain, la, rb[1], plain, lb))
        # The enclosing NOT turns #< into #>= and so on: what the translation's
        # own NOT negates is the element-wise comparison by the inverse.
        inverse = {"#>": "<=", "#>=": "<", "#<": ">=", "#<=": ">"}[op]
        return ("{%s, %s} %s {%s, %s}" % (ra[0], rb[0], op, la, lb),
                "NOT (%s %s %s AND %s %s %s)" % (ra[1], inverse, la, rb[1], inverse, lb))

    def literal_of(self, col, value):
        if col.kind == "str":
            return sq(value)
        return value_text(col, value) if col.kind == "dbl" else str(value)

    def p_in(self, scope):
        rng = self.rng
        col = rng.choice(scope.cols())
        c = scope.ref(col)
        # A constant of a list has no sign.
        items = [self.literal_of(col, self.some_value(col)) if rng.random() < 0.8 else self.literal(col)
                 for _ in range(rng.randint(1, 6))]
        items = ", ".join([x for x in items if not x.startswith("-")] or ["0"])
        neg = "NOT " if rng.random() < 0.4 else ""
        return ("%s %sIN (%s)" % (c[0], neg, items), "%s %sIN (%s)" % (c[1], neg, items))

    def p_between(self, scope):
        rng = self.rng
        col = rng.choice(scope.cols())
        c = scope.ref(col)
        lo, hi = self.some_value(col), self.some_value(col)
        if lo > hi and rng.random() < 0.9:
            lo, hi = hi, lo
        lo, hi = self.literal_of(col, lo), self.literal_of(col, hi)
        neg = "NOT " if rng.random() < 0.3 else ""
        return ("%s %sBETWEEN %s AND %s" % (c[0], neg, lo, hi),
                "%s %sBETWEEN %s AND %s" % (c[1], neg, lo, hi))

    def pattern(self, col):
        rng = self.rng
        v = self.some_value(col)
        cs = chars(v)
        r = rng.random()
        if r < 0.3:
            return "".join(cs[:rng.randint(1, min(3, len(cs)))]) + ".*"
        if r < 0.5:
            i = rng.randint(0, len(cs) - 1)
            return ".*" + "".join(cs[i:i + 2]) + ".*"
        if r < 0.65:
            return "[a-m].*"
        if r < 0.8:
            return "^" + cs[0] + "." + ".*$"
        if r < 0.9:
            return v + " *"
        return v  # matches only a value that fills its column

    def like(self, v, s, pattern, neg):
        return ("%s %sLIKE %s" % (v, neg, sq(pattern)),
                "%s(%s REGEXP %s)" % (neg, s, sq(python_regex(pattern))))

    def p_like(self, scope):
        col = self.rng.choice(scope.cols("str"))
        c = scope.ref(col)
        return self.like(c[0], c[1], self.pattern(col), "NOT " if self.rng.random() < 0.3 else "")

    def p_concat(self, scope):
        rng = self.rng
        strs = scope.cols("str")
        a = rng.choice(strs)
        ra = scope.ref(a)
        if rng.random() < 0.5:
            row = rng.choice(a.table.rows)
            lit = row[a.field].ljust(a.width) + "zz"
            op = rng.choice(["=", "<>", "<", ">"])
            return ("%s & 'zz' %s %s" % (ra[0], op, sq(lit)),
                    "(%s || 'zz') COLLATE %s %s %s" % (ra[1], COLLATION, op, sq(lit)))
        b = rng.choice(strs)
        rb = scope.ref(b)
        return self.like("%s & %s" % (ra[0], rb[0]), "(%s || %s)" % (ra[1], rb[1]),
                         self.pattern(a) + ".*", "NOT " if rng.random() < 0.3 else "")

    def link_from(self, table):
        """A link whose one end is a column of table: (col, other col)."""
        out = []
        for ta, fa, tb, fb, _ in LINKS:
            A, B = self.tables[ta], self.tables[tb]
            if A is table:
                out.append((A.col(fa), B.col(fb)))
            if B is table:
                out.append((B.col(fb), A.col(fa)))
        return self.rng.choice(out) if out else None

    def inner_where(self, table, correlate=None):
        """WHERE text of a subquery over table, unqualified, plus an outer
        correlation condition given as ((v, s) of the outer column, inner
        column)."""
        rng = self.rng
        inner = Scope([(table, table.name)], False)
        parts = []
        if correlate is not None:
            outer, col = correlate
            parts.append(("%s.%s = %s" % (table.name, col.field, outer[0]),
                          "%s.%s = %s" % (table.name, col.field, outer[1])))
        if rng.random() < 0.6 or not parts:
            parts.append(rng.choice([self.p_compare, self.p_between, self.p_in])(inner))
        v = " AND ".join(p[0] for p in parts)
        s = " AND ".join(p[1] for p in parts)
        return v, s

    def p_subq_in(self, scope):
        rng = self.rng
        table = rng.choice([t for t, _ in scope.entries])
        col, other = self.link_from(table)
        c = scope.ref(col)
        wv, ws = self.inner_where(other.table)
        neg = "NOT " if rng.random() < 0.4 else ""
        return ("%s %sIN (SELECT %s FROM %s WHERE %s)" % (c[0], neg, other.field, other.table.name, wv),
                "%s %sIN (SELECT %s FROM %s WHERE %s)" % (c[1], neg, other.field, other.table.name, ws))

    def p_exists(self, scope):
        rng = self.rng
        table = rng.choice([t for t, _ in scope.entries])
        col, other = self.link_from(table)
        c = scope.ref(col)
        wv, ws = self.inner_where(other.table, (c, other))
        pick = rng.choice(other.table.cols).field
        neg = "NOT " if rng.random() < 0.4 else ""
        return ("%sEXISTS (SELECT %s FROM %s WHERE %s)" % (neg, pick, other.table.name, wv),
                "%sEXISTS (SELECT %s FROM %s WHERE %s)" % (neg, pick, other.table.name, ws))

    def p_scalar(self, scope, db):
        rng = self.rng
        table = rng.choice([t for t, _ in scope.entries])
        col, other = self.link_from(table)
        c = scope.ref(col)
        op = rng.choice(["=", "<>", "<", "<=", ">", ">="])
        if rng.random() < 0.4:
            # Correlated: COUNT is never empty.
            wv, ws = self.inner_where(other.table, (c, other))
            numeric = [x for x in table.cols if x.kind == "int"]
            left = scope.ref(rng.choice(numeric))
            return ("%s %s (SELECT COUNT(*) FROM %s WHERE %s)" % (left[0], op, other.table.name, wv),
                    "%s %s (SELECT COUNT(*) FROM %s WHERE %s)" % (left[1], op, other.table.name, ws))
        agg = rng.choice(["MIN", "MAX"])
        wv, ws = self.inner_where(other.table)
        sub_s = "SELECT %s(%s) FROM %s WHERE %s" % (agg, other.field, other.table.name, ws)
        if db.execute(sub_s).fetchone()[0] is None:
            return None
        return ("%s %s (SELECT %s(%s) FROM %s WHERE %s)" % (c[0], op, agg, other.field,
                                                            other.table.name, wv),
                "%s %s (%s)" % (c[1], op, sub_s))

    # ---- conditions ---------------------------------------------------------

    def condition(self, scope, preds, db, depth=0):
        rng = self.rng
        r = rng.random()
        if depth < 2 and r < 0.35:
            a = self.condition(scope, preds, db, depth + 1)
            b = self.condition(scope, preds, db, depth + 1)
            if a is None or b is None:
                return None
            op = rng.choice(["AND", "OR"])
            return "(%s %s %s)" % (a[0], op, b[0]), "(%s %s %s)" % (a[1], op, b[1])
        if depth < 2 and r < 0.45:
            self.negated = not self.negated
            a = self.condition(scope, preds, db, depth + 1)
            self.negated = not self.negated
            if a is None:
                return None
            return "NOT (%s)" % a[0], "NOT (%s)" % a[1]
        p = rng.choice(preds)
        return p(scope, db) if p == self.p_scalar else p(scope)

    # ---- whole queries --------------------------------------------------------

    def select_cols(self, scope, cols):
        refs = [scope.ref(c) for c in cols]
        return (", ".join(r[0] for r in refs), ", ".join(r[1] for r in refs), [c.kind for c in cols])

    def pick_cols(self, table, n):
        return self.rng.sample(table.cols, min(n, len(table.cols)))

    def simple(self, kind, preds, db, ordered=False):
        rng = self.rng
        table = rng.choice(self.tables)
        # Names qualified by the table's own name now and then.
        scope = Scope([(table, table.name)], rng.random() < 0.25)
        cond = self.condition(scope, preds, db)
        if cond is None:
            return None
        cols = self.pick_cols(table, rng.randint(1, 4))
        order_v = order_s = ""
        limit_v = limit_s = ""
        if ordered:
            extra = [c for c in rng.sample(table.cols, 2) if c.field not in table.key]
            keys = [table.col(k) for k in table.key]
            order = extra[:rng.randint(0, len(extra))] + keys
            cols = order + [c for c in cols if c not in order]
            items_v, items_s = [], []
            for c in order:
                d = rng.choice(["", " DESC", " ASC"])
                if rng.random() < 0.2:
                    pos = str(cols.index(c) + 1)
                    items_v.append(pos + d)
                    items_s.append(pos + d)
                else:
                    items_v.append(scope.ref(c)[0] + d)
                    items_s.append(scope.ref(c)[1] + d)
            order_v = " ORDER BY " + ", ".join(items_v)
            order_s = " ORDER BY " + ", ".join(items_s)
            if kind == "set_rows":
                n = rng.randint(1, 30)
                limit_v, limit_s = " AS SET WITH %d ROWS" % n, " LIMIT %d" % n
        sv, ss, types = self.select_cols(scope, cols)
        return Query(kind, "SELECT %s FROM %s WHERE %s%s%s" % (sv, table.name, cond[0], order_v, limit_v),
                     "SELECT %s FROM %s WHERE %s%s%s" % (ss, table.name, cond[1], order_s, limit_s),
                     types, ordered)

    def agg_entry(self, col, func):
        """(vsql text, SQLite text, kind) of one aggregate on col."""
        v = "%s(%s)" % (func, col.field)
        if func == "AVG" and col.kind == "int":
            return v, "SUM(%s) / COUNT(%s)" % (col.field, col.field), "int"
        if func in ("SUM", "AVG"):
            return v, v, col.kind
        return v, v, col.kind

    def aggregate(self, db, grouped):
        rng = self.rng
        table = rng.choice(self.tables)
        scope = Scope([(table, table.name)], False)
        cond = None
        if rng.random() < 0.7:
            cond = self.condition(scope, [self.p_compare, self.p_between, self.p_in, self.p_like], db)
            if cond is None:
                return None
        where_v = " WHERE " + cond[0] if cond else ""
        where_s = " WHERE " + cond[1] if cond else ""
        n = db.execute("SELECT COUNT(*) FROM %s%s" % (table.name, where_s)).fetchone()[0]
        if n == 0:
            return None  # what an empty input aggregates to is not compared
        entries_v, entries_s, types = [], [], []
        group = []
        if grouped:
            candidates = [c for c in table.cols if c.kind != "dbl"]
            group = rng.sample(candidates, rng.randint(1, 2))
            for c in group:
                entries_v.append(c.field)
                entries_s.append(c.field)
                types.append(c.kind)
        aggregated = []
        if rng.random() < 0.7:
            # A COUNT of the select list is delivered only into a variable
            # of its own.
            name = rng.choice(["*", "*", table.name])
            entries_v.append("COUNT(%s) :cnt" % name)
            entries_s.append("COUNT(*)")
            types.append("int")
        for _ in range(rng.randint(1, 3)):
            func = rng.choice(["MIN", "MAX", "SUM", "AVG"])
            pool = [c for c in table.cols if c not in group and (func in ("MIN", "MAX") or c.kind != "str")]
            col = rng.choice(pool)
            v, s, k = self.agg_entry(col, func)
            entries_v.append(v)
            entries_s.append(s)
            types.append(k)
            aggregated.append(col)
        q_v = "SELECT %s FROM %s%s" % (", ".join(entries_v), table.name, where_v)
        q_s = "SELECT %s FROM %s%s" % (", ".join(entries_s), table.name, where_s)
        ordered = False
        if grouped:
            gv = ", ".join(c.field for c in group)
            q_v += " GROUP BY " + gv
            q_s += " GROUP BY " + gv
            if rng.random() < 0.6:
                if rng.random() < 0.4:
                    h = ("COUNT(*) > %d" % rng.randint(1, 8),) * 2
                else:
                    col = rng.choice(aggregated)
                    func = rng.choice(["MIN", "MAX"] + (["SUM", "AVG"] if col.kind != "str" else []))
                    hv, hs, _ = self.agg_entry(col, func)
                    lit = self.literal(col)
                    op = rng.choice(["<", "<=", ">", ">=", "<>"])
                    h = ("%s %s %s" % (hv, op, lit), "%s %s %s" % (hs, op, lit))
                q_v += " HAVING " + h[0]
                q_s += " HAVING " + h[1]
            if rng.random() < 0.5:
                d = [rng.choice(["", " DESC"]) for _ in group]
                q_v += " ORDER BY " + ", ".join(c.field + x for c, x in zip(group, d))
                q_s += " ORDER BY " + ", ".join(c.field + x for c, x in zip(group, d))
                ordered = True
        return Query("groupby" if grouped else "aggregate", q_v, q_s, types, ordered)

    def join(self, db):
        rng = self.rng
        ta, fa, tb, fb, _ = rng.choice([l for l in LINKS if l[4]])
        A, B = self.tables[ta], self.tables[tb]
        if rng.random() < 0.5:
            A, B, fa, fb = B, A, fb, fa
        scope = Scope([(A, "a"), (B, "b")], True)
        eq = ("a.%s = b.%s" % (fa, fb),) * 2
        if rng.random() < 0.3:
            eq = ("b.%s = a.%s" % (fb, fa),) * 2
        parts = [eq]
        for _ in range(rng.randint(0, 2)):
            p = self.condition(scope, [self.p_compare, self.p_in, self.p_between, self.p_like,
                                       self.p_combined, self.p_arith], db, 1)
            if p is None:
                return None
            parts.append(p)
        rng.shuffle(parts)
        where_v = " AND ".join(p[0] for p in parts)
        where_s = " AND ".join(p[1] for p in parts)
        cols = self.pick_cols(A, rng.randint(1, 3)) + self.pick_cols(B, rng.randint(1, 3))
        ordered = rng.random() < 0.4
        order_v = order_s = ""
        if ordered:
            keys = [A.col(k) for k in A.key] + [B.col(k) for k in B.key]
            cols = keys + [c for c in cols if c not in keys]
            items = ", ".join(scope.ref(c)[0] + rng.choice(["", " DESC"]) for c in keys)
            order_v = order_s = " ORDER BY " + items
        sv, ss, types = self.select_cols(scope, cols)
        fv, fs = scope.from_clause()
        return Query("join", "SELECT %s FROM %s WHERE %s%s" % (sv, fv, where_v, order_v),
                     "SELECT %s FROM %s WHERE %s%s" % (ss, fs, where_s, order_s), types, ordered)

    KINDS = ["compare", "arith", "combined", "andor", "in", "between", "like", "concat", "aggregate",
             "groupby", "orderby", "set_rows", "subquery_in", "exists", "scalar", "join"]

    def make(self, kind, db):
        g = self
        basic = [g.p_compare, g.p_in, g.p_between]
        table = {
            "compare": [g.p_compare],
            "arith": [g.p_arith],
            "combined": [g.p_combined],
            "andor": basic + [g.p_like, g.p_combined],
            "in": [g.p_in],
            "between": [g.p_between],
            "like": [g.p_like],
            "concat": [g.p_concat],
            "orderby": basic,
            "set_rows": basic,
            "subquery_in": [g.p_subq_in],
            "exists": [g.p_exists],
            "scalar": [g.p_scalar],
        }
        for _ in range(20):
            if kind == "aggregate":
                q = self.aggregate(db, False)
            elif kind == "groupby":
                q = self.aggregate(db, True)
            elif kind == "join":
                q = self.join(db)
            else:
                preds = table[kind]
                if kind == "andor":
                    q = self.simple(kind, preds, db)
                    if q is not None and " AND " not in q.vtext and " OR " not in q.vtext \
                            and "NOT (" not in q.vtext:
                        q = None
                else:
                    q = self.simple(kind, preds, db, kind in ("orderby", "set_rows"))
            if q is not None:
                return q
        return None


# Fixed queries that once found a fault or guard a corner; (kind, vsql
# text, SQLite text, output kinds, ordered).
REGRESSION = [
    ("probe", "SELECT a_id FROM dfqry001", "SELECT a_id FROM dfqry001", ["int"], False),
    ("regression", "SELECT a_id, c_name FROM dfqry001 WHERE c_name LIKE 'ab.*' ORDER BY a_id",
     "SELECT a_id, c_name FROM dfqry001 WHERE c_name REGEXP '^ab.*$' ORDER BY a_id", ["int", "str"], True),
    ("regression", "SELECT a_ord, b_line FROM dfqry002 WHERE {a_ord, b_line} > {75, 3} ORDER BY a_ord, b_line",
     "SELECT a_ord, b_line FROM dfqry002 WHERE (a_ord, b_line) > (75, 3) ORDER BY a_ord, b_line",
     ["int", "int"], True),
    ("regression", "SELECT a_seq FROM dfqry004 WHERE {c_x, d_y} #>= {0, 3}",
     "SELECT a_seq FROM dfqry004 WHERE c_x >= 0 AND d_y >= 3", ["int"], False),
    ("regression", "SELECT b_grp, COUNT(*) :n, AVG(f_qty), SUM(d_price) FROM dfqry001 GROUP BY b_grp "
                   "HAVING COUNT(*) > 7",
     "SELECT b_grp, COUNT(*), SUM(f_qty) / COUNT(f_qty), SUM(d_price) FROM dfqry001 GROUP BY b_grp "
     "HAVING COUNT(*) > 7", ["int", "int", "int", "dbl"], False),
    ("regression", "SELECT a.a_id, b.a_ord, b.b_line FROM dfqry001 a, dfqry002 b WHERE a.a_id = b.c_item "
                   "AND b.f_cnt < 4",
     "SELECT a.a_id, b.a_ord, b.b_line FROM dfqry001 a, dfqry002 b WHERE a.a_id = b.c_item "
     "AND b.f_cnt < 4", ["int", "int", "int"], False),
    ("regression", "SELECT a_grp FROM dfqry003 WHERE NOT EXISTS (SELECT a_id FROM dfqry001 "
                   "WHERE dfqry001.b_grp = dfqry003.a_grp)",
     "SELECT a_grp FROM dfqry003 WHERE NOT EXISTS (SELECT a_id FROM dfqry001 "
     "WHERE dfqry001.b_grp = dfqry003.a_grp)", ["int"], False),
    ("regression", "SELECT a_id FROM dfqry001 WHERE f_qty / 4 > 11.5 AND a_id \\ 3 = 1",
     "SELECT a_id FROM dfqry001 WHERE CAST(f_qty AS REAL) / 4 > 11.5 AND a_id % 3 = 1", ["int"], False),
    ("regression", "SELECT a_seq, b_tag FROM dfqry004 WHERE b_tag & 'zz' LIKE '.* zz' ORDER BY a_seq "
                   "AS SET WITH 5 ROWS",
     "SELECT a_seq, b_tag FROM dfqry004 WHERE (b_tag || 'zz') REGEXP '^.* zz$' ORDER BY a_seq LIMIT 5",
     ["int", "str"], True),
    ("regression", "SELECT a_id FROM dfqry001 WHERE a_id + date.to.num(2000, 1, 1) > %d"
     % (datetime.date(2000, 1, 1).toordinal() + 450),
     "SELECT a_id FROM dfqry001 WHERE a_id + %d > %d"
     % (datetime.date(2000, 1, 1).toordinal(), datetime.date(2000, 1, 1).toordinal() + 450), ["int"], False),
]


# Faults of the stack that are known and reported, each with the shape of
# query it spoils: (name, pattern of the vsql text, pattern of vsql's standard
# error or None). A mismatch that matches one is printed in full as a known
# fault and does not fail the run (unless --strict); an entry goes once its
# fault is fixed.
SMALL_INTEGER_FIELDS = "|".join(c.field for t in make_tables() for c in t.cols if c.domain in ("short", "byte"))
KNOWN_FAULTS = [
    # (label, query pattern, error pattern or None): mismatches of a fault
    # of the stack that is known and not yet mended; empty while none is.
]


# ---------------------------------------------------------------------------
# Running and comparing
# ---------------------------------------------------------------------------

def format_cell(kind, value):
    if kind == "dbl":
        text = "%.6f" % float(value)
        return "0.000000" if text == "-0.000000" else text
    if kind == "str":
        return str(value).rstrip()
    return str(int(value))


def oracle_answer(db, q):
    rows = db.execute(q.stext).fetchall()
    lines = []
    for r in rows:
        if any(v is None for v in r):
            return None
        lines.append("|".join(format_cell(k, v) for k, v in zip(q.types, r)))
    return lines


def run_vsql(args, env, text):
    p = subprocess.run([os.path.join(args.bin, "vsql"), "-c", str(COMPANY), text.encode(ENCODING)], env=env,
                       capture_output=True, encoding=ENCODING, timeout=60)
    lines = p.stdout.split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    return p.returncode, [ln.replace("-0.000000", "0.000000") for ln in lines], p.stderr


def cells_agree(q, a, b):
    if a == b:
        return True
    ca, cb = a.split("|"), b.split("|")
    if len(ca) != len(cb) or len(ca) != len(q.types):
        return False
    for k, x, y in zip(q.types, ca, cb):
        if x == y:
            continue
        if k != "dbl":
            return False
        try:
            if abs(float(x) - float(y)) > 2e-6:
                return False
        except ValueError:
            return False
    return True


def answers_agree(q, got, want):
    if len(got) != len(want):
        return False
    if not q.ordered:
        got, want = sorted(got), sorted(want)
    return all(cells_agree(q, a, b) for a, b in zip(got, want))


def show(lines, limit=8):
    out = ["    " + ln for ln in lines[:limit]]
    if len(lines) > limit:
        out.append("    ... (%d rows in all)" % len(lines))
    return "\n".join(out) if out else "    (no rows)"


class Tally:
    def __init__(self):
        self.counts = {}  # (layout, kind) -> [run, passed, known faults]
        self.failures = []

    def add(self, layout, kind, ok, report=None, known=False):
        c = self.counts.setdefault((layout, kind), [0, 0, 0])
        c[0] += 1
        if ok:
            c[1] += 1
        elif known:
            c[2] += 1
        else:
            self.failures.append(report)


def known_fault(q, err):
    for name, query_pattern, err_pattern in KNOWN_FAULTS:
        if re.search(query_pattern, q.vtext) and (err_pattern is None or re.search(err_pattern, err)):
            return name
    return None


def check(args, env, db, q, layout, tally):
    """Runs q both ways; true when the answers agree."""
    want = oracle_answer(db, q)
    if want is None:
        return True
    rc, got, err = run_vsql(args, env, q.vtext)
    if rc == 0 and answers_agree(q, got, want):
        tally.add(layout, q.kind, True)
        return True
    report = ["MISMATCH (%s, layout %s, seed %d; rerun with --seed %d --layout %s%s)"
              % (q.kind, layout, args.seed, args.seed, layout,
                 " --kinds " + args.kinds if args.kinds else ""),
              "  query:       " + q.vtext, "  translation: " + q.stext,
              "  expected (SQLite, %d rows):" % len(want), show(want),
              "  got (vsql exit %d, %d rows):" % (rc, len(got)), show(got)]
    if err.strip():
        report.append("  vsql stderr: " + err.strip().replace("\n", "\n               "))
    known = None if args.strict else known_fault(q, err)
    if known:
        report[0] = "KNOWN FAULT '%s': %s" % (known, report[0])
    text = "\n".join(report)
    print(text, flush=True)
    tally.add(layout, q.kind, False, text, known is not None)
    return False


def check_vload_errors(args, root, tables, work, tally):
    """vload's refusals: a value that does not fit, a duplicate key, and a
    usage error, each with its exit status and the line it names."""
    env = product_env(root)
    t = tables[0]
    good = "|".join(value_text(c, t.rows[0][c.field]) for c in t.cols)
    cases = [
        ("bad value", "\n".join(["999999|1|x|1.5|3|4", "1000000|1|x|1.5|300|4"]) + "\n", 1,
         r"line 2: column dfqry001\.e_flag"),
        ("too few values", "999998|1|x\n", 1, r"line 1: 3 values"),
        ("duplicate key", good + "\n", 1, r"vdb_errno [1-9]"),
    ]
    for name, text, status, pattern in cases:
        path = os.path.join(work, "vload_case.rows")
        with open(path, "w", encoding=ENCODING) as f:
            f.write(text)
        p = subprocess.run([os.path.join(args.bin, "vload"), "-c", str(COMPANY), t.name, path], env=env,
                           capture_output=True, encoding=ENCODING, timeout=60)
        ok = p.returncode == status and re.search(pattern, p.stderr) is not None and p.stdout == ""
        report = None if ok else ("VLOAD CASE FAILED: %s: exit %d, stderr %r (wanted exit %d and /%s/)"
                                  % (name, p.returncode, p.stderr, status, pattern))
        if report:
            print(report, flush=True)
        tally.add("per-table", "vload", ok, report)
    p = subprocess.run([os.path.join(args.bin, "vload"), t.name], env=env,
                       capture_output=True, text=True, timeout=60)
    ok = p.returncode == 2 and "usage: vload" in p.stderr
    report = None if ok else "VLOAD CASE FAILED: usage: exit %d, stderr %r" % (p.returncode, p.stderr)
    if report:
        print(report, flush=True)
    tally.add("per-table", "vload", ok, report)


def check_stored_rows(root, tables, layout, tally):
    """What the driver keeps after vload ("t_<table>_<company>" with a column
    "c_<field>" per field) must be exactly the generated rows."""
    for n, t in enumerate(tables, 1):
        server = "visam%d" % n if layout == "per-table" else "visam"
        path = os.path.join(root, "data", server + ".db")
        fields = ", ".join("c_" + c.field for c in t.cols)
        want = sorted("|".join(format_cell(c.kind, r[c.field]) for c in t.cols) for r in t.rows)
        try:
            db = sqlite3.connect("file:%s?mode=ro" % path, uri=True)
            db.text_factory = lambda b: b.decode(ENCODING)
            got = sorted("|".join(format_cell(c.kind, v) for c, v in zip(t.cols, r)) for r in
                         db.execute('SELECT %s FROM "t_%s_%03d"' % (fields, t.name, COMPANY)))
            db.close()
        except sqlite3.Error as e:
            got = ["(%s)" % e]
        ok = got == want
        report = None
        if not ok:
            diff = [x for x in want if x not in set(got)][:5]
            report = ("STORED ROWS DIFFER: %s in %s: %d rows stored, %d loaded; missing e.g. %s"
                      % (t.name, path, len(got), len(want), diff))
            print(report, flush=True)
        tally.add(layout, "load", ok, report)


def run_layout(args, tables, layout, work, tally, deadline):
    root = os.path.join(work, layout)
    env = dict(os.environ, VDB_BUILD_DIR=os.path.join(args.bin, ".."))
    p = subprocess.run([os.path.join(args.source, "tools", "mkroot"), root, PREFIX], env=env,
                       capture_output=True, text=True)
    if p.returncode != 0:
        raise RuntimeError("mkroot: " + p.stderr)
    if not os.path.exists(os.path.join(root, "bin", "vdbdrv")):
        raise RuntimeError("mkroot found no vdbdrv below " + args.bin)
    write_dictionary(root, tables)
    layout_servers(root, tables, layout == "per-table")
    load_rows(args, root, tables, work)
    check_stored_rows(root, tables, layout, tally)
    if layout == "per-table":
        check_vload_errors(args, root, tables, work, tally)
        # A refused load leaves nothing of itself behind.
        check_stored_rows(root, tables, layout, tally)
    db = make_oracle(tables, root)
    env = product_env(root)

    # A stack that cannot read one table whole would only repeat that for
    # every query of the layout.
    if not check(args, env, db, Query(*REGRESSION[0]), layout, tally):
        return
    for entry in REGRESSION[1:]:
        check(args, env, db, Query(*entry), layout, tally)

    # Each layout draws the same queries from its own generator of the seed.
    gen = Generator(random.Random(args.seed * 7919 + 1), tables)
    kinds = [k for k in args.kinds.split(",") if k] or Generator.KINDS
    for i in range(args.queries):
        if time.time() > deadline:
            print("time budget used up after %d generated queries in layout %s" % (i, layout))
            break
        q = gen.make(kinds[i % len(kinds)], db)
        if q is not None:
            check(args, env, db, q, layout, tally)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--bin", required=True, help="the build's bin directory (vsql, vload, vdbdrv)")
    ap.add_argument("--source", required=True, help="the source tree (tools/mkroot)")
    ap.add_argument("--seed", type=int, default=int(os.environ.get("DIFFTEST_SEED", "20261216")))
    ap.add_argument("--queries", type=int, default=160, help="generated queries per layout")
    ap.add_argument("--budget", type=float, default=100.0, help="seconds for both layouts")
    ap.add_argument("--layout", choices=["per-table", "one-server", "both"], default="both")
    ap.add_argument("--keep", action="store_true", help="keep the product roots")
    ap.add_argument("--strict", action="store_true", help="known faults fail the run too")
    ap.add_argument("--kinds", default="", help="comma-separated kinds of generated queries to run")
    ap.add_argument("--locale", choices=sorted(NATIONAL_SYLLABLES), help="run in this locale, with national text")
    args = ap.parse_args()
    global ENCODING, LOCALE, COLLATION
    if args.locale:
        ENCODING, LOCALE, COLLATION = "latin-1", args.locale, "KSS"
    unknown = [k for k in args.kinds.split(",") if k and k not in Generator.KINDS]
    if unknown:
        ap.error("unknown kinds %s (known: %s)" % (",".join(unknown), ",".join(Generator.KINDS)))
    args.bin = os.path.abspath(args.bin)
    args.source = os.path.abspath(args.source)

    print("difftest: seed %d%s" % (args.seed, " locale " + LOCALE if LOCALE else ""), flush=True)
    rng = random.Random(args.seed)
    tables = make_tables()
    make_rows(rng, tables)
    work = tempfile.mkdtemp(prefix="vdbdiff_")
    tally = Tally()
    layouts = ["per-table", "one-server"] if args.layout == "both" else [args.layout]
    start = time.time()
    try:
        for n, layout in enumerate(layouts):
            share = (args.budget - (time.time() - start)) / (len(layouts) - n)
            run_layout(args, tables, layout, work, tally, time.time() + share)
    except (RuntimeError, OSError, subprocess.TimeoutExpired) as e:
        print("difftest: %s" % e, flush=True)
        return 1
    finally:
        if args.keep:
            print("product roots kept in " + work)
        else:
            shutil.rmtree(work, ignore_errors=True)

    print("\nsummary (seed %d): kind, layout, queries, passed, known faults" % args.seed)
    total = passed = known = 0
    for (layout, kind), (r, p, k) in sorted(tally.counts.items(), key=lambda x: (x[0][1], x[0][0])):
        print("  %-12s %-10s %4d %4d %4d%s" % (kind, layout, r, p, k, "" if r == p + k else "   <-- FAILS"))
        total += r
        passed += p
        known += k
    if known:
        print("%d mismatches are known faults (listed above as KNOWN FAULT), counted as skipped" % known)
    print("%d passed, %d failed, %d skipped" % (passed, total - passed - known, known))
    return 0 if passed + known == total else 1


if __name__ == "__main__":
    sys.exit(main())
