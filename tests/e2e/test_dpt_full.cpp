// The whole porting test end to end: dpt against the vdbdrv driver on a
// fresh product root, through every step a porter runs — generate the
// dictionaries, create three tables, fill them, test runs with each action
// in turn and with random actions over many tests and runs, the checksums,
// both dumps, drop. The driver's SQLite file is the witness: after every
// run each stored row must still sum to 0 and the carrier bytes 1 of all
// tables together too; the checksums must be the ones the stored rows give;
// the dumps must print exactly the stored rows, in the order of key 1.
#include "run_process.h"

#include "../../bench/pt_rows.h"
#include "../common/driver_root.h"
#include "../common/pt_root_case.h"
#include "../common/sqlite_rows.h"
#include "../common/text_lines.h"
#include "../mb/latin1_weights.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::string DPT = std::string(VDB_BIN_DIR) + "/dpt";
const std::vector<std::string> TABLES = {"ptabc001", "ptabc002", "ptabc003"};
const std::string FINISHED = DPT + " finished.";
constexpr int FILLED_ROWS = 150;

// A report line of -e that a correct run may show: the failures that random
// keys and random rows meet by themselves. A read at a key drawn above the
// last one finds no row (E_VDB_NOREC; E_VDB_ENDFILE where a read runs off
// either end of the table); a new row may repeat the values of a unique
// index (E_VDB_DUPL), and its test is then aborted. Anything else — an
// error number without a name, a lost row, a refused read — is a fault.
const std::regex HEADER_LINE(R"(Action: .*)");
const std::regex EXPECTED_ERROR(R"(ptabc00[123]:[A-Za-z_ ]+ e (E_VDB_NOREC|E_VDB_ENDFILE|E_VDB_DUPL))");

// One printed field of a row: a slot of dpt's row in dictionary order (the
// columns sorted by their own names, "_compnr" among them, "_dlock" not).
struct Slot {
    std::string name;  // own name
    char type = 0;     // domain type letter
    int offset = 0;
    int length = 0;
};

std::vector<Slot> slots_of(const ptrows::RowLayout &layout)
{
    std::vector<Slot> slots;
    for (const auto &c : layout.columns)
        slots.push_back({c.field, c.type, c.offset, c.length});
    slots.push_back({"_compnr", 'i', layout.extra_offset + 4, 2});
    std::sort(slots.begin(), slots.end(), [](const Slot &a, const Slot &b) { return a.name < b.name; });
    return slots;
}

// The value of a slot as dpt prints it, read from a stored row image: whole
// numbers big-endian, floats least significant byte first, strings up to
// their first zero byte.
std::string printed_value(const Slot &s, const uint8_t *image, bool with_names)
{
    const uint8_t *p = image + s.offset;
    uint32_t be = 0;
    for (int k = 0; k < std::min(s.length, 4); ++k)
        be = be << 8 | p[k];
    char text[128];
    switch (s.type) {
    case 'b': std::snprintf(text, sizeof text, "\\%o", unsigned(p[0])); return text;
    case 'i': std::snprintf(text, sizeof text, with_names ? "<%d>" : "%d", int(int16_t(be))); return text;
    case 'f': {
        float f;
        std::memcpy(&f, p, sizeof f);
        std::snprintf(text, sizeof text, with_names ? "<%g>" : "%g", double(f));
        return text;
    }
    case 'd': {
        double d;
        std::memcpy(&d, p, sizeof d);
        std::snprintf(text, sizeof text, with_names ? "<%g>" : "%g", d);
        return text;
    }
    case 's': {
        std::string v(reinterpret_cast<const char *>(p), strnlen(reinterpret_cast<const char *>(p), size_t(s.length)));
        return with_names ? "'" + v + "'" : v;
    }
    default: std::snprintf(text, sizeof text, with_names ? "<%ld>" : "%ld", long(int32_t(be))); return text;
    }
}

// The lines -P (without names) or -Q (with names) prints for one row.
std::vector<std::string> dump_lines(const std::string &table, const std::vector<Slot> &slots,
                                    const std::string &image, bool with_names)
{
    auto *p = reinterpret_cast<const uint8_t *>(image.data());
    std::vector<std::string> lines;
    std::string row;
    for (const Slot &s : slots) {
        if (with_names) {
            char head[64];
            std::snprintf(head, sizeof head, "\t%-20s: ", (table + "." + s.name).c_str());
            lines.push_back(head + printed_value(s, p, true));
        } else {
            row += printed_value(s, p, false) + " ";
        }
    }
    if (!with_names)
        lines.push_back(row);
    return lines;
}

// Two dumps line by line; on a difference, the counts and the first line
// that differs rather than hundreds of rows.
void expect_same_lines(const std::vector<std::string> &actual, const std::vector<std::string> &expected,
                       const std::string &what)
{
    EXPECT_EQ(actual.size(), expected.size()) << what << ": lines printed";
    for (size_t k = 0; k < std::min(actual.size(), expected.size()); ++k) {
        if (actual[k] != expected[k]) {
            ADD_FAILURE() << what << ": line " << k + 1 << " is\n  " << actual[k] << "\nnot\n  " << expected[k];
            return;
        }
    }
}

// The collation weight of a byte of the stored text in a locale of the
// sample root, taken from outside the programs: the published Latin-1
// table, the national table file of ru_RU.CP1251 (ASCII and the Latin-1
// signs are the same bytes in that code page), or the byte's UTF-8 code
// left-aligned. dpt's strings are single bytes.
std::vector<uint32_t> oracle_weights;

void load_oracle_weights(const std::string &locale, const std::string &root)
{
    oracle_weights.assign(256, 0);
    if (locale == "ISO-8859-1") {
        for (int row = 0; row < 16; ++row) {
            std::istringstream in(WEIGHT_ROWS[row]);
            for (int column = 0; column < 16; ++column)
                in >> oracle_weights[size_t(row * 16 + column)];
        }
    } else if (locale == "ru_RU.CP1251") {
        std::ifstream in(root + "/lib/nlsinf/ru_RU.CP1251");
        std::string line;
        bool sorting = false;
        for (int b = 0; b < 256; ++b)
            oracle_weights[size_t(b)] = uint32_t(b);
        while (std::getline(in, line)) {
            if (!line.empty() && line[0] == '(')
                sorting = line == "(sort)";
            else if (sorting && line.size() > 1 && line[0] == '\\') {
                int byte = 0, weight = 0;
                if (std::sscanf(line.c_str(), "\\%d \\%d", &byte, &weight) == 2 && byte >= 0 && byte < 256)
                    oracle_weights[size_t(byte)] = uint32_t(weight);
            }
        }
    } else {
        for (uint32_t b = 0; b < 256; ++b)
            oracle_weights[b] = b < 0xA0 ? b << 24 : (0xC0u | b >> 6) << 24 | (0x80u | (b & 0x3F)) << 16;
    }
}

// Texts by the oracle's weights, the shorter padded with blanks.
int oracle_collation(void *, int n1, const void *p1, int n2, const void *p2)
{
    auto *a = static_cast<const unsigned char *>(p1), *b = static_cast<const unsigned char *>(p2);
    for (int i = 0; i < std::max(n1, n2); ++i) {
        uint32_t wa = oracle_weights[i < n1 ? a[i] : ' '], wb = oracle_weights[i < n2 ? b[i] : ' '];
        if (wa != wb)
            return wa < wb ? -1 : 1;
    }
    return 0;
}

class DptFull : public PtRootCase {
protected:
    // dpt with these options, then the main option over all three tables.
    // A scan that never ends would hang the suite: a run is stopped after a
    // minute (status 124), far beyond what any of these needs.
    ProcessResult dpt(std::vector<std::string> args) const
    {
        args.insert(args.begin(), {"/usr/bin/timeout", "60", DPT});
        args.insert(args.end(), TABLES.begin(), TABLES.end());
        std::vector<std::string> environment = env();
        if (!locale_.empty())
            environment.push_back("VSE_LOCALE=" + locale_);
        return run_process(args, environment, dir_.path);
    }

    std::string locale_;  // empty: the user's default

    std::string database() const { return ptrows::database_of(root_); }

    long total_rows() const
    {
        long n = 0;
        for (const std::string &t : TABLES)
            n += sqliterows::count_rows(database(), t, 0);
        return n;
    }

    // Every stored row sums to 0 and the carrier bytes 1 of all tables
    // together too: what every committed test must leave behind.
    void expect_invariants(const std::string &after) const
    {
        unsigned carrier = 0;
        for (const auto &t : stored()) {
            EXPECT_TRUE(t.exists) << after;
            EXPECT_EQ(t.bad_length, 0) << after;
            EXPECT_EQ(t.bad_sum, 0) << after;
            carrier += t.carrier_high;
        }
        EXPECT_EQ(uint8_t(carrier), 0) << after;
    }

    // The stored row images of a table in the order of its key 1.
    std::vector<std::string> rows_in_key_order(const ptrows::RowLayout &layout) const
    {
        load_oracle_weights(locale_.empty() ? "ISO-8859-1" : locale_, root_);
        std::string order;
        for (const auto &x : layout.indexes)
            if (x.number == 1)
                for (const auto &f : x.fields)
                    order += (order.empty() ? "\"c_" : ", \"c_") + f + "\" COLLATE ORACLE";
        std::vector<std::string> rows;
        EXPECT_TRUE(sqliterows::query(database(),
                                      "SELECT \"_row\" FROM " + sqliterows::stored_name(layout.table, 0) +
                                          " ORDER BY " + order,
                                      [&](sqlite3_stmt *st) {
                                          rows.emplace_back(static_cast<const char *>(sqlite3_column_blob(st, 0)),
                                                            size_t(sqlite3_column_bytes(st, 0)));
                                      },
                                      oracle_collation));
        return rows;
    }

    // What -P or -Q must print: every stored row of every table, table by
    // table, each in key order, then the closing line.
    std::vector<std::string> expected_dump(bool with_names) const
    {
        std::vector<std::string> lines;
        for (const auto &layout : layouts_) {
            std::vector<Slot> slots = slots_of(layout);
            for (const std::string &image : rows_in_key_order(layout)) {
                EXPECT_EQ(int(image.size()), layout.row_length);
                if (int(image.size()) != layout.row_length)
                    continue;
                auto row = dump_lines(layout.table, slots, image, with_names);
                lines.insert(lines.end(), row.begin(), row.end());
            }
        }
        lines.push_back(FINISHED);
        return lines;
    }

    // A test run that may report only the failures random data meets by
    // itself (EXPECTED_ERROR) besides the lines the options ask for.
    void expect_clean_run(const ProcessResult &r, const std::string &what,
                          const std::vector<std::regex> &also = {}) const
    {
        EXPECT_EQ(r.status, 0) << what << "\n" << r.err;
        EXPECT_EQ(r.err, "") << what;
        auto lines = lines_of(r.out);
        ASSERT_FALSE(lines.empty()) << what;
        EXPECT_EQ(lines.back(), FINISHED) << what;
        for (size_t i = 0; i + 1 < lines.size(); ++i) {
            bool fits = std::regex_match(lines[i], HEADER_LINE) || std::regex_match(lines[i], EXPECTED_ERROR);
            for (const auto &re : also)
                fits = fits || std::regex_match(lines[i], re);
            EXPECT_TRUE(fits) << what << ": unexpected line " << lines[i];
        }
        expect_invariants(what);
    }

    // The tables of the test, generated, created and filled by dpt.
    void fill();
};

// The count that the timing table of -m shows for an action: its line is
// the name, blanks, the count.
int timing_count(const std::vector<std::string> &lines, const std::string &name)
{
    for (const auto &l : lines) {
        if (l.compare(0, name.size(), name) != 0)
            continue;
        size_t digits = l.find_first_not_of(' ', name.size());
        if (digits > name.size() && digits != std::string::npos && std::isdigit(static_cast<unsigned char>(l[digits])))
            return std::atoi(l.c_str() + digits);
    }
    return -1;
}

// The start of every porting test: generate, create, fill. -D, -C and -I
// report nothing without -p or -e.
void DptFull::fill()
{
    auto d = dpt({"-r", "11", "-D"});
    ASSERT_EQ(d.status, 0) << d.err;
    EXPECT_EQ(d.out, FINISHED + "\n");
    for (const std::string &t : TABLES) {
        ptrows::RowLayout layout;
        std::string why;
        ASSERT_TRUE(ptrows::read_row_layout(root_, t, layout, why)) << why;
        layouts_.push_back(layout);
    }
    auto c = dpt({"-C"});
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(c.out + c.err, FINISHED + "\n");
    auto i = dpt({"-r", "12", "-n", std::to_string(FILLED_ROWS), "-I"});
    EXPECT_EQ(i.status, 0);
    EXPECT_EQ(i.out + i.err, FINISHED + "\n");
    for (const std::string &t : TABLES)
        EXPECT_EQ(sqliterows::count_rows(database(), t, 0), FILLED_ROWS) << t;
    expect_invariants("-I");
}

// -Z and -Y over the tables as -I left them: each group of -I is whole, so
// every table by itself gives 0 both ways.
std::string zero_checksums()
{
    std::string lines;
    for (const std::string &t : TABLES)
        lines += "Checksum for " + t + ":   0\n";
    return lines + "Total Checksum:        0\n" + FINISHED + "\n";
}

// Reading alone, on the tables as filled: the dumps walk key 1 from the
// first row to the last, the checksums read every row once.
// The porting test in each locale of the sample root: the tables are made,
// filled, tested, checked, dumped in key order (against the order the
// locale's weights give) and dropped.
class DptLocale : public DptFull, public ::testing::WithParamInterface<const char *> {};

TEST_P(DptLocale, ThePortingTestRunsWholeInTheLocale)
{
    locale_ = GetParam();
    ASSERT_NO_FATAL_FAILURE(fill());
    auto mix = dpt({"-r", "23", "-e", "-t", "-1", "-k", "2", "-n", "20", "-q", "2", "-T"});
    EXPECT_EQ(mix.status, 0) << mix.out << mix.err;
    EXPECT_EQ(mix.err, "");
    expect_invariants("-T");
    auto z = dpt({"-Z"});
    EXPECT_EQ(z.out, zero_checksums());
    auto y = dpt({"-Y"});
    EXPECT_EQ(y.status, 0);
    EXPECT_NE(y.out.find("Total Checksum:        0\n"), std::string::npos) << y.out;
    auto p = dpt({"-P"});
    EXPECT_EQ(p.err, "");
    expect_same_lines(lines_of(p.out), expected_dump(false), "-P");
    auto drop = dpt({"-S"});
    EXPECT_EQ(drop.status, 0);
    for (const std::string &t : TABLES)
        EXPECT_EQ(sqliterows::count_rows(database(), t, 0), -1) << t;
    // Nothing the character sets had to say.
    for (const ProcessResult *r : {&mix, &z, &y, &p, &drop})
        EXPECT_EQ(r->out.find("*** Error in"), std::string::npos) << r->out;
}

TEST_F(DptFull, TablesOrderedForAnotherLocaleAreRefusedNotMisread)
{
    ASSERT_NO_FATAL_FAILURE(fill());
    // The keys were made in the default locale; in another one they would
    // give another order, so the driver refuses the tables and says why.
    locale_ = "C.UTF-8";
    auto p = dpt({"-P"});
    EXPECT_EQ(p.status, 1);
    EXPECT_NE(p.err.find("dpt: the dump of table ptabc001 failed: E_VDB_DD_CORRUPT"), std::string::npos) << p.err;
    std::string log = fixture::read_file(root_ + "/log/log.vdbdrv");
    EXPECT_NE(log.find("ptabc001 is ordered for another locale or key format than oKSS4:C.UTF-8;"), std::string::npos)
        << log;
    // Back in the locale they were made in, all is there.
    locale_ = "ISO-8859-1";
    auto again = dpt({"-P"});
    EXPECT_EQ(again.status, 0);
    expect_same_lines(lines_of(again.out), expected_dump(false), "-P");
}

INSTANTIATE_TEST_SUITE_P(Locales, DptLocale, ::testing::Values("ISO-8859-1", "ru_RU.CP1251", "C.UTF-8"),
                         [](const auto &info) {
                             std::string name = info.param;
                             for (char &c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c)))
                                     c = '_';
                             return name;
                         });

TEST_F(DptFull, FilledTablesDumpAndSumEveryRowOnce)
{
    ASSERT_NO_FATAL_FAILURE(fill());
    auto p = dpt({"-P"});
    auto expected = expected_dump(false);
    EXPECT_EQ(long(expected.size()) - 1, total_rows());
    expect_same_lines(lines_of(p.out), expected, "-P");
    EXPECT_EQ(p.err, "");
    auto q = dpt({"-Q"});
    expect_same_lines(lines_of(q.out), expected_dump(true), "-Q");
    EXPECT_EQ(q.err, "");
    for (const char *option : {"-Z", "-Y"}) {
        auto r = dpt({option});
        EXPECT_EQ(r.out, zero_checksums()) << option;
        EXPECT_EQ(r.err, "") << option;
    }
}

TEST_F(DptFull, WholePortingTestKeepsTheChecksumsAndDumpsEveryRow)
{
    ASSERT_NO_FATAL_FAILURE(fill());
    auto first_dump = dpt({"-P"});
    EXPECT_EQ(first_dump.status, 0) << first_dump.err;

    // Each action in turn, on all three tables, two sets per transaction:
    // a sequential delete takes up to 19 rows, so the tables keep enough.
    constexpr int TESTS = 6;
    const std::regex date_line(R"(\d\d:[0-5]\d:[0-5]\d  \d\d/\d\d/\d{4})");
    const std::regex timing_line(R"((action     nr .*|-{65}|(write|delete|wrt/dlt|update|read seq|read ran|delete seq) +\d+ .*))");
    const char *names[] = {"write", "delete", "wrt/dlt", "update", "read seq", "read ran", "delete seq"};
    for (int action = 0; action <= 6; ++action) {
        std::string what = "-t " + std::to_string(action);
        long before = total_rows();
        auto r = dpt({"-r", std::to_string(100 + action), "-e", "-m", "-q", "2", "-t", std::to_string(action), "-n",
                      std::to_string(TESTS), "-T"});
        expect_clean_run(r, what, {date_line, timing_line});
        long change = total_rows() - before;
        auto lines = lines_of(r.out);
        int counted = timing_count(lines, names[action]);
        for (int other = 0; other <= 6; ++other) {
            if (other != action) {
                EXPECT_EQ(timing_count(lines, names[other]), 0) << what << " counted " << names[other];
            }
        }
        // The timing table counts the tests that reached their commit; a
        // commit that failed (a new row repeating a unique key) left nothing.
        long kept = counted - std::count_if(lines.begin(), lines.end(), [](const std::string &l) {
                        return l.find(":Commit transaction e ") != std::string::npos ||
                               l.find(":Commit Transaction e ") != std::string::npos;
                    });
        EXPECT_GE(counted, 0) << what << "\n" << r.out;
        EXPECT_LE(counted, TESTS) << what;
        switch (action) {
        case 0: EXPECT_EQ(change, 6 * kept) << what; break;  // 3q rows per test
        case 1:                                           // up to 2q - 1 rows per test
            EXPECT_LE(change, 0) << what;
            EXPECT_GE(change, -3 * kept) << what;
            break;
        case 6: EXPECT_EQ(change, -18 * kept) << what; break;  // 10q - 1 out, one in
        default: EXPECT_EQ(change, 0) << what;
        }
        // The reads never abort: every test is counted.
        if (action == 4 || action == 5) {
            EXPECT_EQ(counted, TESTS) << what;
        }
    }

    // A sequential read of a filled table reports its ten rows exactly:
    // first (or last) and nine next (or previous), none failing.
    auto seq = dpt({"-r", "5", "-p", "-t", "4", "-n", "6", "-T"});
    EXPECT_EQ(seq.err, "");
    const std::regex seq_runs("ptabc001:Open Table\nptabc002:Open Table\nptabc003:Open Table\n"
                              "((ptabc00[123]:Change Order\n)?"
                              "(Action: seq read \\(->\\)\n(ptabc00[123]):Read First\n(\\4:Read Next\n){9}"
                              "|Action: seq read \\(<-\\)\n(ptabc00[123]):Read Last\n(\\6:Read Prev\n){9})"
                              "){6}" +
                              FINISHED + "\n");
    EXPECT_TRUE(std::regex_match(seq.out, seq_runs)) << seq.out;

    // Random actions: three runs of many tests, two sets per transaction,
    // then a run of fixed length that prints its rate.
    auto mix = dpt({"-r", "31", "-e", "-t", "-1", "-k", "3", "-n", "30", "-q", "2", "-T"});
    expect_clean_run(mix, "-t -1 -k 3");
    auto timed = dpt({"-e", "-t", "-1", "-d", "1", "-T"});
    const std::regex rate_line(R"(  +1  +[1-9]\d*  \d+\.\d{6})");
    expect_clean_run(timed, "-t -1 -d 1", {rate_line});
    auto rates = lines_of(timed.out);
    EXPECT_EQ(std::count_if(rates.begin(), rates.end(),
                            [&](const std::string &l) { return std::regex_match(l, rate_line); }),
              1)
        << timed.out;

    // -Z: every row sums to 0. -Y: each table gives minus the sum of its
    // carrier bytes 1, which the stored rows tell, and the total is 0.
    auto z = dpt({"-Z"});
    EXPECT_EQ(z.err, "");
    EXPECT_EQ(z.out, zero_checksums());
    auto y = dpt({"-Y"});
    EXPECT_EQ(y.err, "");
    std::string y_expected;
    auto now = stored();
    for (size_t k = 0; k < TABLES.size(); ++k) {
        char line[64];
        std::snprintf(line, sizeof line, "Checksum for %s: %3d\n", TABLES[k].c_str(),
                      (256 - now[k].carrier_high) % 256);
        y_expected += line;
    }
    EXPECT_EQ(y.out, y_expected + "Total Checksum:        0\n" + FINISHED + "\n");

    // The dumps print every stored row once, in key order; -Q one line per
    // field with its column name.
    auto p = dpt({"-P"});
    EXPECT_EQ(p.err, "");
    auto expected = expected_dump(false);
    EXPECT_EQ(long(expected.size()) - 1, total_rows());
    expect_same_lines(lines_of(p.out), expected, "-P");
    auto q = dpt({"-Q"});
    EXPECT_EQ(q.err, "");
    expect_same_lines(lines_of(q.out), expected_dump(true), "-Q");

    auto s = dpt({"-S"});
    EXPECT_EQ(s.status, 0);
    EXPECT_EQ(s.out + s.err, FINISHED + "\n");
    for (const std::string &t : TABLES)
        EXPECT_EQ(sqliterows::count_rows(database(), t, 0), -1) << t << " not dropped";
}

}  // namespace
