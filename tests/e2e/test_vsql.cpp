// The query tool vsql against the real driver: a product root laid out by
// tools/mkroot with a test table made, created and filled by dpt, queried
// through vsql and compared with what the driver stored in its SQLite
// database (read directly, not through the client): single columns, whole
// rows decoded with the dictionary, the header line, host variables, a
// query without rows; and the exits of a query that fails and of a wrong
// command line. Also the loader vload's refusals of what a row cannot hold,
// and of what the driver's permission file or the dictionary's domains do
// not allow.
#include "run_process.h"

#include "../../bench/pt_rows.h"
#include "../common/driver_root.h"
#include "../common/pt_root_case.h"
#include "../common/sqlite_rows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>
#include <vector>
#include <sys/stat.h>

namespace {

const std::string VSQL = std::string(VDB_BIN_DIR) + "/vsql";
const std::string DPT = std::string(VDB_BIN_DIR) + "/dpt";
const std::string VLOAD = std::string(VDB_BIN_DIR) + "/vload";
const std::string T = "ptabc001";
constexpr int ROWS = 6;

class Vsql : public PtRootCase {
protected:
    ProcessResult run(const std::string &program, std::vector<std::string> args) const
    {
        args.insert(args.begin(), program);
        return run_process(args, env(), dir_.path);
    }
    ProcessResult vsql(std::vector<std::string> args) const { return run(VSQL, std::move(args)); }

    // The test table made, created and filled by dpt for company 0, the
    // company vsql uses by default.
    void fill()
    {
        for (std::vector<std::string> args : {std::vector<std::string>{"-r", "7", "-D", T}, {"-C", T},
                                              {"-n", std::to_string(ROWS), "-I", T}}) {
            auto r = run(DPT, args);
            ASSERT_EQ(r.status, 0) << args[0] << "\n" << r.out << r.err;
        }
        std::string why;
        ASSERT_TRUE(ptrows::read_row_layout(root_, T, layout_, why)) << why;
        images_ = sqliterows::row_images(sqliterows_db(), T, 0);
        ASSERT_FALSE(images_.empty());
    }

    std::string sqliterows_db() const { return root_ + "/data/visam.db"; }

    ptrows::RowLayout layout_;
    std::vector<std::string> images_;
};

// ---- Expected lines, decoded from the stored row images ----------------------------------------

int32_t be(const unsigned char *p, int n)
{
    uint32_t v = 0;
    for (int i = 0; i < n; ++i)
        v = v << 8 | p[i];
    return n == 2 ? int16_t(v) : int32_t(v);
}

template <typename F, typename U>
F le(const unsigned char *p)
{
    U v = 0;
    for (size_t i = 0; i < sizeof(U); ++i)
        v |= U(p[i]) << (8 * i);
    return std::bit_cast<F>(v);
}

std::string column_text(const ptrows::RowColumn &c, const unsigned char *p)
{
    if (c.type == 's') {
        std::string s(reinterpret_cast<const char *>(p), size_t(c.length));
        if (s.find('\0') != std::string::npos)
            s.resize(s.find('\0'));
        while (!s.empty() && s.back() == ' ')
            s.pop_back();
        return s;
    }
    int width = c.type == 'b' ? 1 : c.type == 'i' ? 2 : c.type == 'd' ? 8 : 4;
    std::string out;
    for (int at = 0; at + width <= c.length; at += width) {
        char text[64];
        switch (c.type) {
        case 'b': std::snprintf(text, sizeof text, "%d", p[at]); break;
        case 'f': std::snprintf(text, sizeof text, "%.6f", double(le<float, uint32_t>(p + at))); break;
        case 'd': std::snprintf(text, sizeof text, "%.6f", le<double, uint64_t>(p + at)); break;
        default: std::snprintf(text, sizeof text, "%d", be(p + at, width)); break;
        }
        if (!out.empty())
            out += ",";
        out += text;
    }
    return out;
}

std::string key_of(const ptrows::RowLayout &layout, const std::string &image)
{
    for (const auto &c : layout.columns)
        if (c.field == "fld000")
            return column_text(c, reinterpret_cast<const unsigned char *>(image.data()) + c.offset);
    return "";
}

std::string row_line(const ptrows::RowLayout &layout, const std::string &image)
{
    std::string line;
    for (size_t i = 0; i < layout.columns.size(); ++i) {
        if (i)
            line += '|';
        line += column_text(layout.columns[i],
                            reinterpret_cast<const unsigned char *>(image.data()) + layout.columns[i].offset);
    }
    return line + "\n";
}

// ---- Cases -------------------------------------------------------------------------------------------

TEST_F(Vsql, PrintsTheDeliveredRowsOneLineEach)
{
    ASSERT_NO_FATAL_FAILURE(fill());
    const std::string order = " FROM " + T + " ORDER BY " + T + ".fld000";

    // One column, with and without its header.
    std::string keys;
    for (const std::string &image : images_)
        keys += key_of(layout_, image) + "\n";
    auto r = vsql({"SELECT " + T + ".fld000" + order});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, keys);
    EXPECT_EQ(r.err, "");
    r = vsql({"-h", "SELECT " + T + ".fld000" + order});
    EXPECT_EQ(r.out, T + ".fld000\n" + keys);

    // Whole rows: every column of the table, decoded with the dictionary.
    std::string rows;
    for (const std::string &image : images_)
        rows += row_line(layout_, image);
    r = vsql({"SELECT " + T + ".*" + order});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, rows);

    // The query may come from a file.
    std::string file = dir_.path + "/query.sql";
    fixture::write_file(file, "SELECT " + T + ".*" + order + "\n");
    r = vsql({"-f", file});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, rows);
}

TEST_F(Vsql, TheDatabaseReadsInThePlainSqliteShell)
{
    ASSERT_NO_FATAL_FAILURE(fill());
    std::string field;
    for (const auto &c : layout_.columns)
        if (c.type == 's' && field.empty())
            field = c.field;
    ASSERT_FALSE(field.empty());
    // Nothing of the driver's own is needed to check, count and read the
    // tables: the text columns are plain text, and ordering by a text's key
    // column gives the order the client gives.
    const std::string table = sqliterows::stored_name(T, 0);
    auto r = run_process({"/usr/bin/sqlite3", sqliterows_db(),
                          "pragma integrity_check; select count(*) from " + table + "; select c_" + field +
                              " from " + table + " order by k_" + field + ";"},
                         env(), dir_.path);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    auto client = vsql({"SELECT " + T + "." + field + " FROM " + T + " ORDER BY " + T + "." + field});
    ASSERT_EQ(client.status, 0) << client.err;
    EXPECT_EQ(r.out, "ok\n" + std::to_string(images_.size()) + "\n" + client.out);
}

TEST_F(Vsql, HostVariablesAndQueriesWithoutRows)
{
    ASSERT_NO_FATAL_FAILURE(fill());
    std::string second = key_of(layout_, images_[1]);
    const std::string where = "SELECT " + T + ".* FROM " + T + " WHERE " + T + ".fld000 = :k";
    auto r = vsql({"-v", "k=" + second, where});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, row_line(layout_, images_[1]));

    // No row: nothing printed, and still a success.
    r = vsql({"-v", "k=-1", where});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");

    // A host variable without a value fails the execution.
    r = vsql({where});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("vsql: error "), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
}

TEST_F(Vsql, AFailingQueryExitsWithItsErrorNumber)
{
    // An unknown table is refused by the compiler already.
    auto r = vsql({"SELECT xyabc999.* FROM xyabc999"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("vsql: line "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("vsql: error 301: "), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");

    r = vsql({"SELECT FROM WHERE"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("vsql: error 302: "), std::string::npos) << r.err;
}

// Conditions on the company number reach the driver inside the view: each
// form the language has must select the rows of exactly those companies.
TEST_F(Vsql, CompanyConditionsSelectTheirCompaniesRows)
{
    ASSERT_NO_FATAL_FAILURE(fill());
    for (std::vector<std::string> args : {std::vector<std::string>{"-c", "1", "-C", T}, {"-c", "1", "-n", "4", "-I", T}}) {
        auto r = run(DPT, args);
        ASSERT_EQ(r.status, 0) << r.err;
    }
    const std::string count = "SELECT COUNT(" + T + ") :n FROM " + T + " WHERE ";
    const std::pair<std::string, std::string> cases[] = {
        {"_compnr = 0", "6"},          {"_compnr = 1", "4"},           {"_compnr IN (0, 1)", "10"},
        {"_compnr IN (1, 7)", "4"},    {"_compnr = :c", "4"},          {"_compnr = '001'", "4"},
        {"_compnr = '000,001'", "10"}, {"_compnr = 1 AND " + T + ".fld000 = " + T + ".fld000", "4"},
    };
    for (const auto &[where, expected] : cases) {
        auto r = vsql({"-v", "c=1", count + where});
        EXPECT_EQ(r.status, 0) << where << ": " << r.err;
        EXPECT_EQ(r.out, expected + "\n") << where << ": " << r.err;
    }
}

// A table read FOR UPDATE gets a whole-row entry for its lock: its columns
// are shown only when the query asks for them, and no callback is missing.
// The query is parsed once, and a host variable may share a column's name.
TEST_F(Vsql, ForUpdateHostVariablesAndOneParse)
{
    ASSERT_NO_FATAL_FAILURE(fill());
    std::string all_columns;
    for (const auto &c : layout_.columns) {
        if (!all_columns.empty())
            all_columns += "|";
        all_columns += T + "." + c.field;
    }
    const std::pair<std::string, std::string> headers[] = {
        {"SELECT fld000 FROM " + T + " FOR UPDATE", T + ".fld000"},
        {"SELECT " + T + ".* FROM " + T + " FOR UPDATE", all_columns},
        {"SELECT * FROM " + T + " FOR UPDATE", all_columns},
    };
    for (const auto &[query, header] : headers) {
        auto r = vsql({"-h", query});
        EXPECT_EQ(r.status, 0) << query << ": " << r.err;
        EXPECT_EQ(r.err, "") << query;
        EXPECT_EQ(r.out.substr(0, r.out.find('\n')), header) << query;
        EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), ROWS + 1) << query;
    }
    auto traced = vsql({"-x", "400", "SELECT fld000 FROM " + T});
    EXPECT_EQ(traced.status, 0) << traced.err;
    size_t parses = 0;
    for (size_t at = traced.err.find("SqlParse: before parse"); at != std::string::npos;
         at = traced.err.find("SqlParse: before parse", at + 1))
        ++parses;
    EXPECT_EQ(parses, 1u) << traced.err;
    // Each delivered row's values on a line of their own, in the dump's
    // formats (fld000 is a short: "%5d ").
    char value_line[32];
    std::snprintf(value_line, sizeof value_line, "\n%5d \n", std::stoi(key_of(layout_, images_[0])));
    EXPECT_NE(traced.err.find(value_line), std::string::npos) << traced.err;

    std::string second = key_of(layout_, images_[1]);
    auto named = vsql({"-v", "fld000=" + second, "SELECT " + T + ".fld000 FROM " + T + " WHERE " + T + ".fld000 = :fld000"});
    EXPECT_EQ(named.status, 0) << named.err;
    EXPECT_EQ(named.out, second + "\n");
}

// A line of vload for the test table: the stored columns in dictionary
// order (by name), each the number n or a text of it, one column replaced.
std::string load_line(const ptrows::RowLayout &layout, int n, const std::string &field = "",
                      const std::string &value = "")
{
    std::vector<ptrows::RowColumn> columns = layout.columns;
    std::sort(columns.begin(), columns.end(),
              [](const ptrows::RowColumn &a, const ptrows::RowColumn &b) { return a.field < b.field; });
    std::string line;
    for (const auto &c : columns) {
        if (!line.empty())
            line += "|";
        if (c.field == field) {
            line += value;
            continue;
        }
        if (c.type == 's')
            line += 'a';
        line += std::to_string(n);
    }
    return line + "\n";
}

// What a row cannot hold is refused with the line's number, and nothing of
// the file is stored: a float past the float range (not stored as
// infinity), one that would become 0, and a line longer than any row can
// come in (an endless one among them).
TEST_F(Vsql, VloadRefusesWhatARowCannotHold)
{
    ASSERT_NO_FATAL_FAILURE(fill());
    auto real = std::find_if(layout_.columns.begin(), layout_.columns.end(),
                             [](const ptrows::RowColumn &c) { return c.type == 'f'; });
    ASSERT_NE(real, layout_.columns.end()) << "the seed no longer draws a float column";
    const std::string good = load_line(layout_, 1);
    const std::string file = dir_.path + "/rows.txt";
    struct Case {
        std::string content;
        std::string message;
    };
    const Case cases[] = {
        {good + load_line(layout_, 2, real->field, "1e300"), "vload: line 2: column " + T + "." + real->field +
                                                              ": '1e300' does not fit a float column\n"},
        {good + load_line(layout_, 2, real->field, "-1e-60"), "vload: line 2: column " + T + "." + real->field +
                                                               ": '-1e-60' does not fit a float column\n"},
        {good + load_line(layout_, 2) + std::string(100000, '7') + "\n", "vload: line 3: longer than the "},
    };
    for (const Case &c : cases) {
        fixture::write_file(file, c.content);
        auto r = run(VLOAD, {T, file});
        EXPECT_EQ(r.status, 1) << c.message;
        EXPECT_EQ(r.err.substr(0, c.message.size()), c.message);
    }
    auto endless = run(VLOAD, {T, "/dev/zero"});
    EXPECT_EQ(endless.status, 1);
    EXPECT_EQ(endless.err.substr(0, 30), "vload: line 1: longer than the");
    EXPECT_EQ(sqliterows::row_images(sqliterows_db(), T, 0).size(), size_t(ROWS));

    // The same rows without the faults load.
    fixture::write_file(file, good + load_line(layout_, 2, real->field, "2.5"));
    auto r = run(VLOAD, {T, file});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "vload: 2 rows\n");
}

// ---- Permissions and domain checks through the loader and the porting test ----------------------

// The driver's permission file decides what vload may store. Whole-table
// entries: mode 5 (updates only) for every row, mode 20 (everything) for
// rows whose fld000 lies above 1000. With a commit per row, the first row
// reaches the driver before the client knows the permissions: the driver
// evaluates the condition itself. From then on the client knows them and
// refuses a row at its own line, before any request.
TEST_F(Vsql, ThePermissionFileDecidesWhatVloadStores)
{
    ASSERT_NO_FATAL_FAILURE(fill());
    fixture::write_file(root_ + "/lib/vdbdrv.perm", "ptabc001|-1|0|5||\n"
                                                    "ptabc001|-1|0|20||fld000 > 1000\n");
    const std::string file = dir_.path + "/rows.txt";

    fixture::write_file(file, load_line(layout_, 7, "fld000", "5"));
    auto first = run(VLOAD, {"-n", "1", T, file});
    EXPECT_EQ(first.status, 1) << first.err;
    EXPECT_NE(first.err.find("vload: lines 1-1: commit failed"), std::string::npos) << first.err;
    EXPECT_NE(fixture::read_file(root_ + "/log/log.vdbdrv").find("no permission for insert(bfrd) on ptabc001 company 0"),
              std::string::npos);

    fixture::write_file(file, load_line(layout_, 8, "fld000", "2000") + load_line(layout_, 9, "fld000", "3000") +
                                  load_line(layout_, 10, "fld000", "5"));
    auto r = run(VLOAD, {"-n", "1", T, file});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err.substr(0, 40), "vload: line 3: insert failed: vdb_errno ") << r.err;
    EXPECT_NE(r.err.find("vdb_errno 208"), std::string::npos) << r.err;
    EXPECT_EQ(sqliterows::count_rows(sqliterows_db(), T, 0), ROWS + 2);

    // Table actions need a mode above 15: the drop is refused, the table stays.
    auto drop = run(DPT, {"-S", T});
    EXPECT_NE(drop.status, 0) << drop.out << drop.err;
    EXPECT_EQ(sqliterows::count_rows(sqliterows_db(), T, 0), ROWS + 2);
    fixture::write_file(root_ + "/lib/vdbdrv.perm", "ptabc001|-1|0|16||\n");
    drop = run(DPT, {"-S", T});
    EXPECT_EQ(drop.status, 0) << drop.out << drop.err;
}

// A hand-written dictionary whose domains constrain their values (the
// sample table dcchk001: code mandatory, letters A-F in upper case; note
// without "#"; price below 10000; qty mandatory, 1 to 500). With the
// user's domaincheck setting each breaking row is refused at its line with
// the reason in the log and nothing stored; rows that keep the domains
// load. Without the setting the same rows load unchecked.
TEST_F(Vsql, DomainChecksRefuseRowsThatBreakTheirDomains)
{
    const std::string sample = std::string(VDB_SOURCE_DIR) + "/tools/sample-root/dd/";
    for (const char *file : {"ddc.pd/ddc.pd", "ddcchk/ddcchk001"}) {
        ASSERT_EQ(mkdir((root_ + "/dd/" + std::string(file).substr(0, std::string(file).find('/'))).c_str(), 0755),
                  0);
        fixture::write_file(root_ + "/dd/" + file, fixture::read_file(sample + file));
    }
    const std::string table = "dcchk001";
    const std::string user = root_ + "/lib/user/u/uptuser";
    const std::string plain_user = fixture::read_file(user);
    fixture::write_file(user, plain_user + "domaincheck: 1\n");
    const std::string file = dir_.path + "/rows.txt";
    struct Case {
        const char *line;
        const char *logged;
    } cases[] = {
        {"ABC|ok|12.5|0", "dcchk001.qty not according to FILL (value 0)"},
        {"|ok|12.5|4", "dcchk001.code not according to FILL (value '      ')"},
        {"ABC|ok|12.5|501", "dcchk001.qty not according to RANG (value 501)"},
        {"ABG|ok|12.5|5", "dcchk001.code not according to LECH (value 'ABG   ')"},
        {"ABC|no#|12.5|5", "dcchk001.note not according to ILCH (value 'no#     ')"},
        {"ABc|ok|12.5|5", "dcchk001.code not according to CONV:u (value 'ABc   ')"},
        {"ABC|ok|12345.5|5", "dcchk001.price not according to DIGV (value 12345.500000)"},
    };
    auto created = run(VLOAD, {"-C", table, "/dev/null"});
    ASSERT_EQ(created.status, 0) << created.err;
    for (const Case &c : cases) {
        fixture::write_file(file, std::string("DEF|fine|1.5|1\n") + c.line + "\n");
        auto r = run(VLOAD, {table, file});
        EXPECT_EQ(r.status, 1) << c.line;
        EXPECT_EQ(r.err.substr(0, 45), "vload: line 2: insert failed: vdb_errno 205 (") << r.err;
        EXPECT_NE(fixture::read_file(root_ + "/log/log.vload").find(c.logged), std::string::npos) << c.logged;
    }
    EXPECT_EQ(sqliterows::count_rows(sqliterows_db(), table, 0), 0);

    fixture::write_file(file, "ABC|fine|9999.5|500\nDEF||-123456|1\n");
    auto good = run(VLOAD, {table, file});
    EXPECT_EQ(good.status, 0) << good.err;
    EXPECT_EQ(sqliterows::count_rows(sqliterows_db(), table, 0), 2);

    fixture::write_file(user, plain_user);
    fixture::write_file(file, "ABG|no#|12345.5|501\n");
    auto unchecked = run(VLOAD, {table, file});
    EXPECT_EQ(unchecked.status, 0) << unchecked.err;
    EXPECT_EQ(sqliterows::count_rows(sqliterows_db(), table, 0), 3);
}

// dpt inserts into its generated tables with domain checks on: the
// generated domains (digit limits on floats and doubles) hold for every
// value the generator draws, so the run and its checksums are unchanged.
TEST_F(Vsql, GeneratedTablesKeepTheirDomains)
{
    const std::string user = root_ + "/lib/user/u/uptuser";
    fixture::write_file(user, fixture::read_file(user) + "domaincheck: 1\n");
    ASSERT_NO_FATAL_FAILURE(fill());
    auto r = run(DPT, {"-n", "200", "-I", T});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(sqliterows::count_rows(sqliterows_db(), T, 0), ROWS + 200);
}

// The sample parent and child tables, the parent on a driver of its own:
// the client checks the parents and keeps their counters. A child without
// its parent is refused and nothing of its batch is stored; the counters
// equal the children, read back through vsql.
TEST_F(Vsql, VloadOfChildrenChecksAndCountsTheirParents)
{
    const std::string sample = std::string(VDB_SOURCE_DIR) + "/tools/sample-root/dd/";
    for (const char *file : {"ddc.pd/ddc.pd", "ddcpar/ddcpar001", "ddcchd/ddcchd001"}) {
        std::string dir = root_ + "/dd/" + std::string(file).substr(0, std::string(file).find('/'));
        mkdir(dir.c_str(), 0755);
        fixture::write_file(root_ + "/dd/" + file, fixture::read_file(sample + file));
    }
    fixture::write_file(root_ + "/lib/ipc_info", "visam  pipe  ${VSE}/bin/vdbdrv\noracle  pipe  ${VSE}/bin/vdbdrv\n");
    fixture::write_file(root_ + "/lib/tabledef6.1", "dcpar001:*:oracle\n*:*:visam\n");
    const std::string file = dir_.path + "/rows.txt";
    fixture::write_file(file, "0|0|1\n0|0|2\n");
    auto parents = run(VLOAD, {"-C", "dcpar001", file});
    ASSERT_EQ(parents.status, 0) << parents.err;
    fixture::write_file(file, "10|1\n11|1\n12|2\n");
    auto children = run(VLOAD, {"-C", "dcchd001", file});
    ASSERT_EQ(children.status, 0) << children.err;
    fixture::write_file(file, "13|2\n14|99\n");
    auto orphan = run(VLOAD, {"dcchd001", file});
    EXPECT_EQ(orphan.status, 1);
    EXPECT_NE(orphan.err.find("vload: lines 1-2: commit failed"), std::string::npos) << orphan.err;

    auto p = vsql({"SELECT a.* FROM dcpar001 a"});
    EXPECT_EQ(p.status, 0) << p.err;
    EXPECT_EQ(p.out, "1|2|2\n2|1|1\n");
    auto c = vsql({"SELECT a.* FROM dcchd001 a"});
    EXPECT_EQ(c.out, "10|1\n11|1\n12|2\n");
    EXPECT_EQ(sqliterows::count_rows(root_ + "/data/oracle.db", "dcpar001", 0), 2);
}

TEST_F(Vsql, AWrongCommandLineExitsWithTwo)
{
    const std::vector<std::vector<std::string>> wrong = {
        {},                                    // no query
        {"-c", "x", "SELECT a.* FROM a"},      // company not a number
        {"-c", "1000", "SELECT a.* FROM a"},   // company out of range
        {"-x", "zz", "SELECT a.* FROM a"},     // trace word not hexadecimal
        {"-v", "novalue", "SELECT a.* FROM a"},
        {"-q", "SELECT a.* FROM a"},           // unknown option
        {"-f", "/nonexistent/query.sql"},
        {"-f", "/dev/null", "SELECT a.* FROM a"},  // both a file and a query
        {"SELECT a.* FROM a", "SELECT b.* FROM b"},
    };
    for (const auto &args : wrong) {
        auto r = vsql(args);
        std::string shown;
        for (const auto &a : args)
            shown += a + " ";
        EXPECT_EQ(r.status, 2) << shown << r.err;
        EXPECT_EQ(r.out, "") << shown;
        EXPECT_NE(r.err, "") << shown;
    }
}

} // namespace
