// Tests of the result data sets: rows across the 64 KB memory boundary and
// the overflow file's life in the temporary directory, the reduced row bytes
// against vectors worked out by hand from the row format, sorted, unique and
// grouped sets against references computed here, and blocks from a peer
// that must be refused.
#include "qp_fixture.h"

#include "al_strm.h"
#include "dd.h"
#include "qp.h"
#include "rds.h"
#include "sql.h"
#include "vdb_errno.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The temporary directory is looked up once per process: it must be in
// place before any set overflows, and goes when the process ends.
struct TmpDir {
    // Directory made for this process, or plain /tmp when mkdtemp fails.
    std::string path;
    TmpDir()
    {
        // mkdtemp replaces the six X characters in place, so the pattern must be a writable array
        // rather than a string literal.
        char pattern[] = "/tmp/qp_rds_XXXXXX";
        const char *made = mkdtemp(pattern);
        path = made ? made : "/tmp";
        // Overwrites any existing VSE_TMP, so the overflow tests find their files in this
        // directory and nowhere else.
        setenv("VSE_TMP", path.c_str(), 1);
    }
    ~TmpDir()
    {
        // The error_code overload keeps a failed removal from throwing out of a destructor; the
        // /tmp fallback is never removed.
        std::error_code ignored;
        if (path != "/tmp")
            fs::remove_all(path, ignored);
    }
};

const std::string &tmp_dir()
{
    // Built on the first call and destroyed at process exit, which removes the directory with
    // anything left in it.
    static const TmpDir dir;
    return dir.path;
}
// Calls tmp_dir during static initialisation, so VSE_TMP is set before any test opens a set.
const std::string &tmp_dir_at_start = tmp_dir();

std::vector<std::string> tmp_files()
{
    std::vector<std::string> names;
    // Names are sorted so tests can compare the listing with an expected vector.
    for (const auto &e : fs::directory_iterator(tmp_dir()))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

RdsColumn col(uint8_t type, uint16_t size, uint16_t offset, uint16_t depth = 1)
{
    // Fields not passed are zeroed; depth defaults to 1.
    RdsColumn c{};
    c.type = type;
    c.size = size;
    c.offset = offset;
    c.depth = depth;
    return c;
}

// Writes v most significant byte first, so 55 becomes 0, 0, 0, 55, the order the row and block
// bytes in these tests use.
void put_be32(unsigned char *p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// A current query top, so that errors of the sets have a query to land in.
class WithQuery : public testing::Test {
protected:
    // Made fresh for each test and installed as Qpc_top for its duration.
    QpcTop *top = nullptr;
    void SetUp() override
    {
        top = qpc_new_top(nullptr, SQL_RUN_SILENT);
        ASSERT_NE(top, nullptr);
        Qpc_top = top;
    }
    void TearDown() override
    {
        // Sets still listed on the top are closed before the top is freed, and Qpc_top is cleared
        // so no later test sees a freed top.
        rds_close_all(top->rds);
        Qpc_top = nullptr;
        qpc_free_top(top);
    }
};

// ---- Storage across the memory limit ----------------------------------------------------

// Rows of 10 bytes: row 6553 sits at 65530 and straddles the boundary,
// 6 bytes in the last buffer and 4 at the start of the overflow file.
TEST(RdsStorage, RowsReadBackAcrossTheOverflowBoundary)
{
    // A 4-byte long at offset 0 and a 6-byte string at offset 4 fill the 10-byte row exactly.
    RdsColumn cols[] = {col(RDS_LONG, 4, 0), col(RDS_STRING, 6, 4)};
    Rds *rds = rds_open(10, 10, 2, cols, 0, RDS_FIXED);
    ASSERT_NE(rds, nullptr);
    // Each row depends only on its index, so the read-back can rebuild the expected bytes: row 3
    // holds 22 and the text r00003, without the terminating zero snprintf writes.
    auto make = [](int i, unsigned char *row) {
        put_be32(row, uint32_t(i * 7 + 1));
        char text[8];
        std::snprintf(text, sizeof text, "r%05d", i % 100000);
        std::memcpy(row + 4, text, 6);
    };
    // 7000 rows make 70000 bytes, 4464 past 65536, enough to force the overflow file.
    const int rows = 7000;
    unsigned char row[10];
    for (int i = 0; i < rows; i++) {
        make(i, row);
        ASSERT_EQ(rds_put_seq(rds, row), 0) << i;
    }
    EXPECT_EQ(rds->tot_entry, rows);
    EXPECT_EQ(rds->tot_size, int64_t(rows) * 10);
    // A non-null path shows the overflow file was created.
    ASSERT_NE(rds->ovf_path, nullptr);

    unsigned char back[10], want[10];
    rds_start_get_seq(rds);
    for (int i = 0; i < rows; i++) {
        ASSERT_EQ(rds_get_seq(rds, back), 0) << i;
        make(i, want);
        ASSERT_EQ(std::memcmp(back, want, 10), 0) << "row " << i;
    }
    // Past the last row the read returns 1 and the set reports end of stream.
    EXPECT_EQ(rds_get_seq(rds, back), 1);
    EXPECT_TRUE(rds_get_eos(rds));

    // The file holds exactly what lies beyond 64 KB: the straddling row's
    // last 4 bytes come first.
    std::ifstream file(rds->ovf_path, std::ios::binary);
    std::vector<char> data((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // 70000 minus 65536 leaves 4464 bytes for the file.
    ASSERT_EQ(data.size(), size_t(rows * 10 - 65536));
    make(6553, want);
    EXPECT_EQ(std::memcmp(data.data(), want + 6, 4), 0);

    unsigned char direct[10];
    // Positions count from 1, so position 6554 is the row built from index 6553, the one that
    // straddles the boundary.
    ASSERT_EQ(rds_get_idx(rds, direct, 6554), 0);
    EXPECT_EQ(std::memcmp(direct, want, 10), 0);
    rds_close(rds);
}

TEST(RdsStorage, OverflowFileRemovedOnResetAndCloseAndNamesRetried)
{
    // Requires an empty directory, so every set opened earlier must have removed its overflow
    // file.
    ASSERT_TRUE(tmp_files().empty());
    RdsColumn cols[] = {col(RDS_STRING, 100, 0)};
    Rds *rds = rds_open(100, 100, 1, cols, 0, RDS_FIXED);
    ASSERT_NE(rds, nullptr);
    std::vector<unsigned char> row(100, 'x');
    auto fill = [&](int n) {
        for (int i = 0; i < n; i++)
            ASSERT_EQ(rds_put_seq(rds, row.data()), 0);
    };
    fill(700);  // 70000 bytes
    std::vector<std::string> files = tmp_files();
    ASSERT_EQ(files.size(), 1u);
    char prefix[32];
    // Overflow files are named qp, the process id in six digits, a dot and a sequence number in
    // hex.
    std::snprintf(prefix, sizeof prefix, "qp%06d.", int(getpid()));
    ASSERT_EQ(files[0].rfind(prefix, 0), 0u) << files[0];
    // The hex suffix is parsed so the following names can be predicted.
    unsigned seq = unsigned(std::stoul(files[0].substr(std::strlen(prefix)), nullptr, 16));

    // A non-forced reset drops the rows and the overflow file together.
    ASSERT_EQ(rds_reset(rds, 0), 0);
    EXPECT_TRUE(tmp_files().empty());
    EXPECT_EQ(rds->tot_entry, 0);

    // A name that exists is passed over, and left alone.
    char taken[64];
    std::snprintf(taken, sizeof taken, "%s%x", prefix, seq + 1);
    // Planting a file under seq + 1 makes the next overflow meet a name that is already taken.
    std::ofstream(tmp_dir() + "/" + taken) << "keep";
    fill(700);
    files = tmp_files();
    char next[64];
    std::snprintf(next, sizeof next, "%s%x", prefix, seq + 2);
    // The set takes the next number, seq + 2, and the planted file is still there.
    EXPECT_EQ(files, (std::vector<std::string>{taken, next}));

    rds_close(rds);
    // Closing removes only the set's own file; the planted one keeps its contents.
    EXPECT_EQ(tmp_files(), std::vector<std::string>{taken});
    std::ifstream kept(tmp_dir() + "/" + taken);
    std::string content;
    kept >> content;
    EXPECT_EQ(content, "keep");
    // Removed by hand so later tests again start from an empty directory.
    fs::remove(tmp_dir() + "/" + taken);
}

TEST(RdsStorage, KeptOverResetUnlessForced)
{
    // A set opened this way is flagged constant, which changes how reset treats it.
    Rds *set = rds_open_set(0, QpLong, 0);
    ASSERT_NE(set, nullptr);
    EXPECT_TRUE(set->flags & RDS_CONST);
    unsigned char v[4];
    put_be32(v, 9);
    ASSERT_EQ(rds_put_unique(set, v), 0);
    // Without force the constant set keeps its one row; with force it is emptied.
    rds_reset(set, 0);
    EXPECT_EQ(set->tot_entry, 1);
    rds_reset(set, 1);
    EXPECT_EQ(set->tot_entry, 0);
    rds_close(set);
}

TEST(RdsStorage, SizeLimitsAndBadPositions)
{
    RdsColumn c = col(RDS_STRING, 8, 0);
    // Both length arguments are capped at RDS_MAX_ROW; one byte more is refused.
    EXPECT_EQ(rds_open(RDS_MAX_ROW + 1, 8, 1, &c, 0, RDS_FIXED), nullptr);
    EXPECT_EQ(rds_open(8, RDS_MAX_ROW + 1, 1, &c, 0, RDS_FIXED), nullptr);
    RdsColumn wide = col(RDS_STRING, 8, 4);
    // Offset 4 plus size 8 reaches byte 12 of an 8-byte row.
    EXPECT_EQ(rds_open(8, 8, 1, &wide, 0, RDS_FIXED), nullptr);  // column past the row
    Rds *rds = rds_open(RDS_MAX_ROW, RDS_MAX_ROW, 1, &c, 0, RDS_FIXED | RDS_INDEXED);
    ASSERT_NE(rds, nullptr);
    std::vector<unsigned char> row(RDS_MAX_ROW, 'a');
    // On an empty set only position 1, the row count plus one, is accepted.
    EXPECT_EQ(rds_put_idx(rds, row.data(), 2, 0), -1);  // beyond the row count plus 1
    EXPECT_EQ(rds_put_idx(rds, row.data(), 1, 0), 0);
    // With one row stored, position 2 has nothing to read.
    EXPECT_EQ(rds_get_idx(rds, row.data(), 2), -1);
    EXPECT_EQ(rds_size_of_row(rds), RDS_MAX_ROW);
    EXPECT_FALSE(rds_full(rds, 2));
    EXPECT_TRUE(rds_full(rds, 1));
    rds_close(rds);
}

// ---- Reduced rows -----------------------------------------------------------------------

class ReducedRows : public WithQuery {
protected:
    // c1 32-bit, c2 long string of 20
    RdsColumn cols[2] = {col(RDS_LONG, 4, 0), col(RDS_LSTRING, 20, 4)};
    Rds *rds = nullptr;
    // Working row: 4 bytes of c1, then 20 of c2.
    unsigned char row[24];

    void SetUp() override
    {
        WithQuery::SetUp();
        rds = rds_open(24, 24, 2, cols, 0, RDS_REDUCED);
        ASSERT_NE(rds, nullptr);
    }
    void TearDown() override
    {
        rds_close(rds);
        WithQuery::TearDown();
    }
    // Column states live on the set's column descriptors, not in the row, so they are set
    // alongside each row; c2 is padded with blanks to its 20 bytes.
    void set(uint32_t c1, const char *c2, uint8_t state2 = RDS_ST_VALUE)
    {
        put_be32(row, c1);
        std::memset(row + 4, ' ', 20);
        std::memcpy(row + 4, c2, std::strlen(c2));
        rds->cols[0].state = RDS_ST_VALUE;
        rds->cols[1].state = state2;
    }
    std::vector<unsigned char> block()
    {
        // The stream grows as it is written; its bytes are copied out before sclose so the result
        // does not depend on the stream's buffer.
        Stream *s = sopenVariableByteArray("w+", 0, 0);
        EXPECT_NE(s, nullptr);
        EXPECT_EQ(rds_write_block(rds, s), 0);
        void *mem = nullptr;
        int32_t len = 0;
        getByteArrayProperties(s, &mem, &len);
        std::vector<unsigned char> out(static_cast<unsigned char *>(mem), static_cast<unsigned char *>(mem) + len);
        sclose(s);
        return out;
    }
};

TEST_F(ReducedRows, BytesMatchTheRowFormat)
{
    set(1, "ab");
    ASSERT_EQ(rds_put_seq(rds, row), 0);
    ASSERT_EQ(rds_put_seq(rds, row), 0);  // equal to the previous row
    set(2, "ab");
    ASSERT_EQ(rds_put_seq(rds, row), 0);
    set(2, "ab", RDS_ST_NULL);
    ASSERT_EQ(rds_put_seq(rds, row), 0);
    set(2, "a b");
    ASSERT_EQ(rds_put_seq(rds, row), 0);

    // The size 55 counts only the bytes after the 8-byte header: 18 for row 1, 7 for row 2, 11 for
    // row 3, 7 for row 4 and 12 for row 5.
    const std::vector<unsigned char> want = {
        0, 0, 0, 55, 0, 0, 0, 5,                          // size and row count
        0, 0, 0, 1, 0, 1, 0x01, 0, 0, 0, 1,               // row 1: all columns
        0, 2, 0x11, 0, 2, 'a', 'b',                       //   length 2 without blanks
        0, 0, 0, 2, 0, 1, 0x30,                           // row 2: same as row 1
        0, 0, 0, 3, 0, 1, 0x11, 0, 0, 0, 2,               // row 3: c1 only
        0, 0, 0, 4, 0, 2, 0x12,                           // row 4: c2 null, no value
        0, 0, 0, 5, 0, 2, 0x11, 0, 3, 'a', ' ', 'b',      // row 5: inner blank kept
    };
    EXPECT_EQ(block(), want);

    // Reading back pads the long string with blanks to its length.
    unsigned char back[24];
    rds_start_get_seq(rds);
    // Row 4 was stored with c2 null, so only its state is checked; its c1 is still 2.
    const char *texts[] = {"ab", "ab", "ab", nullptr, "a b"};
    const uint32_t c1s[] = {1, 1, 2, 2, 2};
    for (int i = 0; i < 5; i++) {
        ASSERT_EQ(rds_get_seq(rds, back), 0) << i;
        // Column numbers passed to the accessors start at 1.
        EXPECT_EQ(long_from_rdscol(rds, back, 1), long(c1s[i])) << i;
        if (texts[i]) {
            std::string expect(texts[i]);
            expect.resize(20, ' ');
            EXPECT_EQ(std::string(reinterpret_cast<char *>(back + 4), 20), expect) << i;
            EXPECT_EQ(rds->cols[1].state, RDS_ST_VALUE) << i;
        } else {
            EXPECT_EQ(rds->cols[1].state, RDS_ST_NULL);
        }
    }
    // A sixth read finds no row.
    EXPECT_EQ(rds_get_seq(rds, back), 1);
}

TEST_F(ReducedRows, BlockRoundTripsIntoAnotherSet)
{
    // c1 = i / 3 gives runs of three equal values while the text changes on every row, so
    // consecutive rows often share c1 but never c2.
    for (uint32_t i = 0; i < 50; i++) {
        set(i / 3, i % 2 ? "odd" : "even row text");
        ASSERT_EQ(rds_put_seq(rds, row), 0);
    }
    std::vector<unsigned char> bytes = block();
    // The copy has the same column layout, so a block written by one set must load into the other
    // unchanged.
    Rds *copy = rds_open(24, 24, 2, cols, 0, RDS_REDUCED);
    ASSERT_NE(copy, nullptr);
    // Rows are then compared as whole 24-byte images, padding included.
    ASSERT_EQ(rds_read_block_mem(copy, bytes.data(), bytes.size()), 0);
    EXPECT_EQ(copy->tot_entry, 50);
    unsigned char a[24], b[24];
    rds_start_get_seq(rds);
    rds_start_get_seq(copy);
    for (int i = 0; i < 50; i++) {
        ASSERT_EQ(rds_get_seq(rds, a), 0);
        ASSERT_EQ(rds_get_seq(copy, b), 0);
        ASSERT_EQ(std::memcmp(a, b, 24), 0) << i;
    }
    rds_close(copy);
}

// Blocks as a driver might send them, each wrong in one way. The set has
// two columns: 32-bit and a long string of 20.
struct HostileBlock {
    // Label printed when a case is not refused.
    const char *what;
    std::vector<unsigned char> bytes;
};

// Prefixes the data with its length and a row count, both 32-bit big-endian, the header every
// block starts with.
std::vector<unsigned char> with_header(std::vector<unsigned char> data, uint32_t rows)
{
    std::vector<unsigned char> b(8 + data.size());
    put_be32(b.data(), uint32_t(data.size()));
    put_be32(b.data() + 4, rows);
    if (!data.empty())
        std::memcpy(b.data() + 8, data.data(), data.size());
    return b;
}

TEST_F(ReducedRows, HostileBlocksRefused)
{
    // Row 1, column 1 with the value 7; most cases below alter this row or its header in one
    // place.
    const std::vector<unsigned char> good_row = {0, 0, 0, 1, 0, 1, 0x11, 0, 0, 0, 7};
    const HostileBlock cases[] = {
        {"column 0", with_header({0, 0, 0, 1, 0, 0, 0x11, 0, 0, 0, 7}, 1)},
        {"column past the last", with_header({0, 0, 0, 1, 0, 3, 0x11, 0, 0, 0, 7}, 1)},
        {"long string longer than its column",
         with_header({0, 0, 0, 1, 0, 2, 0x11, 0, 21, 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a',
                      'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a'},
                     1)},
        {"value past the end", with_header({0, 0, 0, 1, 0, 1, 0x11, 0, 0}, 1)},
        {"no last entry", with_header({0, 0, 0, 1, 0, 1, 0x01, 0, 0, 0, 7}, 1)},
        {"row count too high", with_header(good_row, 2)},
        {"row count too low", [&] {
             std::vector<unsigned char> two = good_row;
             two.insert(two.end(), good_row.begin(), good_row.end());
             return with_header(two, 1);
         }()},
        {"size beyond the data", [&] {
             std::vector<unsigned char> b = with_header(good_row, 1);
             put_be32(b.data(), 4000);
             return b;
         }()},
        {"repeat entry after another entry", with_header({0, 0, 0, 1, 0, 2, 0x02, 0, 1, 0x30}, 1)},
        {"size without row count", {0, 0, 0, 11}},
    };
    // Every refusal must return -1, set the query's error and leave the set without rows or bytes,
    // so no part of a bad block survives.
    for (const HostileBlock &c : cases) {
        // Cleared first, so the check sees only the error of this case.
        top->error = 0;
        EXPECT_EQ(rds_read_block_mem(rds, c.bytes.data(), c.bytes.size()), -1) << c.what;
        EXPECT_EQ(top->error, E_VDB_SQL) << c.what;
        EXPECT_EQ(rds->tot_entry, 0) << c.what;
        EXPECT_EQ(rds->tot_size, 0) << c.what;
    }
    // The good row itself is taken.
    std::vector<unsigned char> ok = with_header(good_row, 1);
    // Accepting it after all the refusals shows the set is still usable.
    ASSERT_EQ(rds_read_block_mem(rds, ok.data(), ok.size()), 0);
    unsigned char back[24];
    ASSERT_EQ(rds_get_seq(rds, back), 0);
    EXPECT_EQ(long_from_rdscol(rds, back, 1), 7);
}

TEST_F(ReducedRows, BlockFromStreamShorterThanItsSize)
{
    // An absurd size must end at the end of the data, not in a huge allocation.
    std::vector<unsigned char> b = {0x7f, 0xff, 0xff, 0xff, 0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 0x11, 0, 0, 0, 7};
    // The claimed size is 0x7fffffff while only 11 bytes follow the header.
    Stream *s = sopenFixedByteArray(b.data(), int32_t(b.size()), "r");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(rds_read_block(rds, s), -1);
    EXPECT_EQ(top->error, E_VDB_SQL);
    sclose(s);

    // A size of zero with no row count is an empty block and is accepted, whereas a non-zero size
    // without a row count is refused above.
    std::vector<unsigned char> empty = {0, 0, 0, 0};
    s = sopenFixedByteArray(empty.data(), 4, "r");
    EXPECT_EQ(rds_read_block(rds, s), 0);
    EXPECT_EQ(rds->tot_entry, 0);
    sclose(s);
}

// ---- Sorted and unique sets ---------------------------------------------------------------

struct SortRow {
    int32_t key;
    std::string name;  // 8 bytes
    // Arrival index, used to tell equal rows apart when checking stability.
    int32_t seq;
};

// Rows of 40 bytes; 2000 of them pass both the index step and 64 KB.
class SortedSet : public testing::Test {
protected:
    // Key at offset 0, name at 4 and seq at 36; bytes 12 to 35 stay zero.
    RdsColumn cols[3] = {col(RDS_LONG, 4, 0), col(RDS_STRING, 8, 4), col(RDS_LONG, 4, 36)};
    std::vector<SortRow> rows;

    void SetUp() override
    {
        // A fixed seed makes runs repeat; with only 5 names and 50 keys, from -25 to 24, the 2000
        // rows hold many equal key and name pairs.
        std::mt19937 gen(17);
        for (int i = 0; i < 2000; i++) {
            char name[9];
            std::snprintf(name, sizeof name, "n%07d", int(gen() % 5));
            rows.push_back({int32_t(gen() % 50) - 25, name, i});
        }
    }
    static void encode(const SortRow &r, unsigned char *out)
    {
        std::memset(out, 0, 40);
        put_be32(out, uint32_t(r.key));
        std::memcpy(out + 4, r.name.data(), 8);
        put_be32(out + 36, uint32_t(r.seq));
    }
    // Reads until rds_get_seq stops returning 0, rebuilding each row from columns 1 and 3 and the
    // raw name bytes.
    std::vector<SortRow> read_all(Rds *rds)
    {
        std::vector<SortRow> out;
        unsigned char b[40];
        rds_start_get_seq(rds);
        while (rds_get_seq(rds, b) == 0)
            out.push_back({int32_t(long_from_rdscol(rds, b, 1)), std::string(reinterpret_cast<char *>(b + 4), 8),
                           int32_t(long_from_rdscol(rds, b, 3))});
        return out;
    }
};

// Key ascending, name descending; among equal rows put_order keeps the
// arrival order and put_first reverses it.
TEST_F(SortedSet, OrderMatchesAStableSort)
{
    // A negative column number sorts that column descending, as the reference comparator below
    // shows.
    const int16_t index[] = {1, -2};
    // Pass 0 inserts with rds_put_order and pass 1 with rds_put_first, each into a fresh set.
    for (int first = 0; first < 2; first++) {
        Rds *rds = rds_open(40, 40, 3, cols, 0, RDS_FIXED | RDS_INDEXED);
        ASSERT_NE(rds, nullptr);
        ASSERT_EQ(rds_set_index(rds, 2, index), 0);
        unsigned char b[40];
        for (const SortRow &r : rows) {
            encode(r, b);
            ASSERT_EQ(first ? rds_put_first(rds, b) : rds_put_order(rds, b), 0);
        }
        // 80000 bytes of rows exceed 64 KB, so the sorted set must also have overflowed.
        EXPECT_NE(rds->ovf, nullptr);
        std::vector<SortRow> want = rows;
        // Reversing before a stable sort models put_first, which puts equal rows newest first.
        if (first)
            std::reverse(want.begin(), want.end());
        std::stable_sort(want.begin(), want.end(), [](const SortRow &a, const SortRow &b) {
            return a.key != b.key ? a.key < b.key : a.name > b.name;
        });
        std::vector<SortRow> got = read_all(rds);
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); i++)
            ASSERT_EQ(got[i].seq, want[i].seq) << "first " << first << " at " << i;

        int pos = 0;
        // seq is -1 here but is not part of the index, so the search still finds a row equal on
        // key and name, returns 1 and gives a position usable with rds_get_idx.
        encode({want[700].key, want[700].name, -1}, b);
        EXPECT_EQ(rds_srch(rds, b, &pos), 1);
        ASSERT_EQ(rds_get_idx(rds, b, pos), 0);
        EXPECT_EQ(long_from_rdscol(rds, b, 1), want[700].key);
        encode({1000, "zzzzzzzz", -1}, b);
        EXPECT_EQ(rds_srch(rds, b, &pos), 0);
        // No key reaches 1000, so the miss reports position 2001, after the last row.
        EXPECT_EQ(pos, int(rows.size()) + 1);
        rds_close(rds);
    }
}

// Rows taken in arrival order and sorted afterwards come out as put_order
// would have placed them.
TEST_F(SortedSet, SortAfterArrivalIsStable)
{
    // Name descending first, then key ascending.
    const int16_t index[] = {-2, 1};
    Rds *rds = rds_open(40, 40, 3, cols, 0, RDS_FIXED | RDS_INDEXED);
    ASSERT_NE(rds, nullptr);
    ASSERT_EQ(rds_set_index(rds, 2, index), 0);
    unsigned char b[40];
    for (const SortRow &r : rows) {
        encode(r, b);
        ASSERT_EQ(rds_put_seq(rds, b), 0);
    }
    // The sort runs once, after all 2000 rows were stored in arrival order.
    ASSERT_EQ(rds_sort(rds), 0);
    std::vector<SortRow> want = rows;
    std::stable_sort(want.begin(), want.end(), [](const SortRow &a, const SortRow &b) {
        return a.name != b.name ? a.name > b.name : a.key < b.key;
    });
    std::vector<SortRow> got = read_all(rds);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); i++)
        ASSERT_EQ(got[i].seq, want[i].seq) << i;
    rds_close(rds);
}

TEST(UniqueSet, EqualValuesKeptOnce)
{
    Rds *set = rds_open_set(0, QpDouble, 2);
    ASSERT_NE(set, nullptr);
    std::set<double> want;
    std::mt19937 gen(3);
    for (int i = 0; i < 600; i++) {
        // Values are quarters from -25 to 24.75, exact in binary, so equal draws give equal
        // doubles.
        double v = double(int(gen() % 200) - 100) / 4;
        unsigned char b[8];
        ASSERT_EQ(double_to_rdscol(set, b, 1, v), 0);
        int before = set->tot_entry;
        ASSERT_EQ(rds_put_unique(set, b), 0);
        // The count grows only when the value is new to the reference set.
        EXPECT_EQ(set->tot_entry, before + (want.insert(v).second ? 1 : 0));
    }
    std::vector<double> got;
    unsigned char b[8];
    rds_start_get_seq(set);
    while (rds_get_seq(set, b) == 0)
        got.push_back(double_from_rdscol(set, b, 1));
    // The set comes back in ascending order, the same order std::set iterates.
    EXPECT_EQ(got, std::vector<double>(want.begin(), want.end()));
    rds_close(set);
}

TEST(StatusSet, AbsentStatesSortBeforeAndReadBack)
{
    RdsColumn cols[] = {col(RDS_LONG, 4, 0), col(RDS_STRING, 4, 4)};
    Rds *rds = rds_open(8, 8, 2, cols, 0, RDS_FIXED | RDS_INDEXED | RDS_STATUS);
    ASSERT_NE(rds, nullptr);
    ASSERT_EQ(rds_size_of_row(rds), 9);  // one status byte for two columns
    const int16_t index[] = {1};
    ASSERT_EQ(rds_set_index(rds, 1, index), 0);
    // Column 1 changes its state from row to row while column 2 always has a value; the rows with
    // state value hold 5 and 3.
    const uint8_t states[] = {RDS_ST_CLEAR, RDS_ST_VALUE, RDS_ST_NULL, RDS_ST_UNREF, RDS_ST_VALUE};
    const int values[] = {0, 5, 0, 0, 3};
    unsigned char b[9] = {};
    for (int i = 0; i < 5; i++) {
        put_be32(b, uint32_t(values[i]));
        std::memcpy(b + 4, "abcd", 4);
        rds->cols[0].state = states[i];
        rds->cols[1].state = RDS_ST_VALUE;
        ASSERT_EQ(rds_put_order(rds, b), 0);
    }
    // Values before the absent kinds (value 1 < null 2 < unref 4 < clear 0x40),
    // the values in order.
    const uint8_t order[] = {RDS_ST_VALUE, RDS_ST_VALUE, RDS_ST_NULL, RDS_ST_UNREF, RDS_ST_CLEAR};
    rds_start_get_seq(rds);
    for (int i = 0; i < 5; i++) {
        ASSERT_EQ(rds_get_seq(rds, b), 0);
        EXPECT_EQ(rds->cols[0].state, order[i]) << i;
        EXPECT_EQ(rds->cols[1].state, RDS_ST_VALUE) << i;
    }
    // Position 1 holds 3 and position 2 holds 5, so values are also ordered among themselves.
    ASSERT_EQ(rds_get_idx(rds, b, 1), 0);
    EXPECT_EQ(long_from_rdscol(rds, b, 1), 3);
    ASSERT_EQ(rds_get_idx(rds, b, 2), 0);
    EXPECT_EQ(long_from_rdscol(rds, b, 1), 5);
    rds_close(rds);
}

// ---- Groups ---------------------------------------------------------------------------------

TEST(GroupedSet, AggregatesMatchAReference)
{
    // key, count, sum(long), min(string), max(double), sum(double)
    RdsColumn cols[] = {col(RDS_SHORT, 2, 0), col(RDS_LONG, 4, 2), col(RDS_LONG, 4, 6), col(RDS_STRING, 6, 10),
                        col(RDS_DOUBLE, 8, 16), col(RDS_DOUBLE, 8, 24)};
    // Rows of 32 bytes: a short key, two longs, a 6-byte string and two doubles.
    Rds *rds = rds_open(32, 32, 6, cols, 0, RDS_FIXED | RDS_INDEXED);
    ASSERT_NE(rds, nullptr);
    const int16_t group[] = {1};
    // Each pair names a 1-based column and the function that column accumulates within its group;
    // column 1 is the group key.
    const RdsGroupFunc funcs[] = {{2, RDS_FN_COUNT}, {3, RDS_FN_SUM_LONG}, {4, RDS_FN_MIN}, {5, RDS_FN_MAX},
                                  {6, RDS_FN_SUM_DBL}};
    ASSERT_EQ(rds_set_group(rds, 1, group, 5, funcs), 0);

    struct Agg {
        long count = 0, sum = 0;
        std::string min;
        double max = 0, dsum = 0;
    };
    std::map<int, Agg> want;
    std::mt19937 gen(5);
    for (int i = 0; i < 3000; i++) {
        // 40 keys among 3000 rows, so every group receives many rows.
        int key = int(gen() % 40) - 20;
        long v = long(gen() % 1000) - 500;
        char text[7];
        std::snprintf(text, sizeof text, "s%05d", int(gen() % 100000));
        // Eighths are exact in binary, which keeps the double sums free of rounding against the
        // reference.
        double d = double(int(gen() % 1000)) / 8;
        unsigned char b[32] = {};
        long_to_rdscol(rds, b, 1, key);
        long_to_rdscol(rds, b, 2, 12345);  // COUNT ignores the incoming value
        long_to_rdscol(rds, b, 3, v);
        std::memcpy(b + 10, text, 6);
        double_to_rdscol(rds, b, 5, d);
        double_to_rdscol(rds, b, 6, d);
        ASSERT_EQ(rds_put_group(rds, b, 0), 0);
        // The first row of a key sets min and max directly; later rows compare against them.
        bool fresh = !want.count(key);
        Agg &a = want[key];
        a.count++;
        a.sum += v;
        // Fixed-width text makes std::min on strings agree with byte order.
        a.min = fresh ? text : std::min(a.min, std::string(text));
        a.max = fresh ? d : std::max(a.max, d);
        a.dsum += d;
    }
    // One row per distinct key.
    ASSERT_EQ(rds->tot_entry, int(want.size()));
    unsigned char b[32];
    rds_start_get_seq(rds);
    // std::map iterates keys in ascending order, the order the groups must come back in.
    for (const auto &[key, a] : want) {
        ASSERT_EQ(rds_get_seq(rds, b), 0);
        EXPECT_EQ(long_from_rdscol(rds, b, 1), key);
        EXPECT_EQ(long_from_rdscol(rds, b, 2), a.count) << key;
        EXPECT_EQ(long_from_rdscol(rds, b, 3), a.sum) << key;
        EXPECT_EQ(std::string(reinterpret_cast<char *>(b + 10), 6), a.min) << key;
        EXPECT_DOUBLE_EQ(double_from_rdscol(rds, b, 5), a.max) << key;
        EXPECT_DOUBLE_EQ(double_from_rdscol(rds, b, 6), a.dsum) << key;
    }
    rds_close(rds);
}

TEST(GroupedSet, ReferenceCountersFollowTheActionBits)
{
    RdsColumn cols[] = {col(RDS_LONG, 4, 0), col(RDS_LONG, 4, 4), col(RDS_LONG, 4, 8)};
    Rds *rds = rds_open(12, 12, 3, cols, 0, RDS_FIXED | RDS_INDEXED);
    ASSERT_NE(rds, nullptr);
    const int16_t group[] = {1};
    const RdsGroupFunc funcs[] = {{2, RDS_FN_REFCNTD}, {3, RDS_FN_REFCNTU}};
    // Column 2 counts with REFCNTD and column 3 with REFCNTU, both grouped on column 1.
    ASSERT_EQ(rds_set_group(rds, 1, group, 2, funcs), 0);
    struct Step {
        int key, counter, action;
        long d, u;  // the counters of that key afterwards
    };
    const Step steps[] = {
        {1, 3, 1, 6, 0},      // new: twice the counter
        {2, 3, 2 | 8, -6, 6},  // new: minus twice, and REFCNTU twice
        {3, 3, 3 | 24, 7, 7},  // new: twice plus 1
        {4, 3, 0, 0, 0},       // new, no bits: 0
        {1, 9, 1, 8, 0},       // existing: add 2
        {1, 9, 2, 6, 0},       // existing: subtract 2
        {1, 9, 3 | 16, 1, -2},  // existing: set 1; REFCNTU subtracts 2
    };
    // Steps run in order, so the last three find key 1 already present with the counters the step
    // before left.
    for (const Step &s : steps) {
        unsigned char b[12] = {};
        long_to_rdscol(rds, b, 1, s.key);
        // Both counter columns receive the same incoming value.
        long_to_rdscol(rds, b, 2, s.counter);
        long_to_rdscol(rds, b, 3, s.counter);
        ASSERT_EQ(rds_put_group(rds, b, s.action), 0);
        int pos = 0;
        // The search on the key finds the group row so its counters can be read back.
        ASSERT_EQ(rds_srch(rds, b, &pos), 1);
        ASSERT_EQ(rds_get_idx(rds, b, pos), 0);
        EXPECT_EQ(long_from_rdscol(rds, b, 2), s.d) << s.key << " action " << s.action;
        EXPECT_EQ(long_from_rdscol(rds, b, 3), s.u) << s.key << " action " << s.action;
    }
    rds_close(rds);
}

TEST_F(WithQuery, GroupFunctionsRefusedOnTheWrongTypes)
{
    RdsColumn cols[] = {col(RDS_LONG, 4, 0), col(RDS_STRING, 4, 4)};
    // Each function, the code 11 among them, is attached to the 4-byte string column; the group is
    // accepted but the first put is refused.
    for (int fn : {RDS_FN_SUM_LONG, RDS_FN_COUNT, 11}) {
        Rds *rds = rds_open(8, 8, 2, cols, 0, RDS_FIXED | RDS_INDEXED);
        ASSERT_NE(rds, nullptr);
        const int16_t group[] = {1};
        const RdsGroupFunc funcs[] = {{2, int16_t(fn)}};
        ASSERT_EQ(rds_set_group(rds, 1, group, 1, funcs), 0);
        unsigned char b[8] = {0, 0, 0, 1, 'a', 'b', 'c', 'd'};
        // The error count is cleared before each attempt.
        qpc_errors = 0;
        EXPECT_EQ(rds_put_group(rds, b, 0), -1) << fn;
        // A refused put leaves no group behind.
        EXPECT_EQ(rds->tot_entry, 0) << fn;
        rds_close(rds);
    }
}

// ---- Sets built from the dictionary --------------------------------------------------------

class TableSets : public qptest::QueryCase {};

TEST_F(TableSets, UpdateActionsCarryTheStoredPlainColumnsInOffsetOrder)
{
    DdTable *t = ddtable("qpart100");
    ASSERT_NE(t, nullptr);
    RdsColMap *map = nullptr;
    int count = 0;
    // Returns the set and fills map and count with the table columns it carries.
    Rds *rds = rds_open_update_actions(t, &map, &count);
    ASSERT_NE(rds, nullptr);
    EXPECT_TRUE(rds->flags & RDS_REDUCED);
    // Reference: every column neither combined nor flagged not stored.
    std::vector<DdColumn *> want;
    // Reference selection: not composite, not flagged COL_NOT_STORED and without children, then
    // ordered by offset.
    for (int i = 0; i < t->column_count; i++) {
        DdColumn *c = &t->columns[i];
        if (c->type != DDT_COMPOSITE && !(c->flags & COL_NOT_STORED) && !c->children)
            want.push_back(c);
    }
    std::sort(want.begin(), want.end(), [](DdColumn *a, DdColumn *b) { return a->offset < b->offset; });
    ASSERT_EQ(count, int(want.size()));
    // Three leading long columns come before the table columns.
    ASSERT_EQ(rds->nr_cols, 3 + count);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(rds->cols[i].type, RDS_LONG) << i;
    for (int i = 0; i < count; i++) {
        EXPECT_EQ(map[i].column, want[size_t(i)]) << i;
        // Table columns start at set column 4, after the three leading ones.
        EXPECT_EQ(map[i].rds_col, i + 4) << i;
        // Each column's size times its depth must equal the dictionary length.
        EXPECT_EQ(int(rds->cols[i + 3].size) * rds->cols[i + 3].depth, int(want[size_t(i)]->length))
            << want[size_t(i)]->name;
    }
    // Type of the set column that carries the named table column, or -1 when the table column is
    // not carried.
    auto type_of = [&](const char *name) {
        for (int i = 0; i < count; i++)
            if (std::strcmp(map[i].column->name, name) == 0)
                return int(rds->cols[i + 3].type);
        return -1;
    };
    EXPECT_EQ(type_of("qpart100.name"), RDS_LSTRING);  // 10 characters, not an array
    EXPECT_EQ(type_of("qpart100.price"), RDS_DOUBLE);
    EXPECT_EQ(type_of("qpart100.qty"), RDS_SHORT);
    EXPECT_EQ(type_of("qpart100.color"), RDS_BYTE);
    EXPECT_EQ(type_of("qpart100.virt"), -1);  // not stored
    EXPECT_EQ(type_of("qpart100.pair"), -1);  // combined

    // An action row goes in and comes back whole.
    std::vector<unsigned char> row(size_t(rds->row_len), ' '), back(row.size());
    // A row of blanks with the three leading columns set to 2, 17 and -1 must come back byte for
    // byte.
    long_to_rdscol(rds, row.data(), 1, 2);
    long_to_rdscol(rds, row.data(), 2, 17);
    long_to_rdscol(rds, row.data(), 3, -1);
    ASSERT_EQ(rds_put_seq(rds, row.data()), 0);
    ASSERT_EQ(rds_get_seq(rds, back.data()), 0);
    EXPECT_EQ(back, row);
    rds_close(rds);
}

TEST_F(TableSets, ReferenceCountersGroupedByKeyOne)
{
    DdTable *t = ddtable("qpart100");
    ASSERT_NE(t, nullptr);
    Rds *rds = rds_open_refcount_actions(t);
    ASSERT_NE(rds, nullptr);
    ASSERT_EQ(rds->nr_cols, 3);  // code, then the two counters
    EXPECT_EQ(rds->cols[0].type, RDS_LONG);
    ASSERT_NE(rds->group, nullptr);
    EXPECT_EQ(rds->group->nr_cols, 1);
    unsigned char row[12] = {};
    // Codes 5, 3, 5 with counters 1 and action 1 | 8: code 5 arrives new and then again as
    // existing, code 3 once as new.
    for (int code : {5, 3, 5}) {
        long_to_rdscol(rds, row, 1, code);
        long_to_rdscol(rds, row, 2, 1);
        long_to_rdscol(rds, row, 3, 1);
        ASSERT_EQ(rds_put_group(rds, row, 1 | 8), 0);
    }
    // Two groups kept in key order, so code 5 sits at position 2.
    ASSERT_EQ(rds->tot_entry, 2);
    ASSERT_EQ(rds_get_idx(rds, row, 2), 0);
    EXPECT_EQ(long_from_rdscol(rds, row, 1), 5);
    EXPECT_EQ(long_from_rdscol(rds, row, 2), 4);  // 2 at the start, then 2 more
    EXPECT_EQ(long_from_rdscol(rds, row, 3), 4);
    rds_close(rds);
}

TEST_F(TableSets, ColumnsAsOperandsOfTheQuery)
{
    RdsColumn cols[] = {col(RDS_SHORT, 2, 0), col(RDS_STRING, 3, 2), col(RDS_FLOAT, 4, 5)};
    // With RDS_STATUS the 9 bytes of columns gain a status byte, hence the 10-byte buffer.
    Rds *rds = rds_open(9, 9, 3, cols, 0, RDS_FIXED | RDS_STATUS);
    ASSERT_NE(rds, nullptr);
    unsigned char row[10] = {};
    long_to_rdscol(rds, row, 1, -2);
    std::memcpy(row + 2, "xyz", 3);
    double_to_rdscol(rds, row, 3, 0.25);
    // Column 3 is marked unreferenced before the put, and that state comes back with the row.
    rds->cols[2].state = RDS_ST_UNREF;
    ASSERT_EQ(rds_put_seq(rds, row), 0);
    ASSERT_EQ(rds_get_idx(rds, row, 1), 0);
    QpOperand op{};
    ASSERT_EQ(rdscol_to_operand(rds, row, 1, &op), 0);
    EXPECT_EQ(op.kind, QpLong);
    EXPECT_EQ(op.v.l, -2);
    ASSERT_EQ(rdscol_to_operand(rds, row, 2, &op), 0);
    EXPECT_EQ(op.kind, QpString);
    EXPECT_STREQ(op.v.s, "xyz");
    ASSERT_EQ(rdscol_to_operand(rds, row, 3, &op), 0);
    // The unreferenced column becomes a null operand, not its stored 0.25.
    EXPECT_EQ(op.kind, QpNullValue);
    // A three-column set has no column 4.
    EXPECT_EQ(rdscol_to_operand(rds, row, 4, &op), -1);
    EXPECT_EQ(rdstype_to_qptype(RDS_FLOAT), QpDouble);
    EXPECT_EQ(rdstype_to_qptype(RDS_LSTRING), QpString);
    EXPECT_EQ(rdstype_to_qptype(RDS_BYTE), QpLong);
    rds_close(rds);
}

TEST(RdsMaps, DriverCodesAndNames)
{
    // Driver codes 0, 8 and 9 map to no function; code 10 maps to EXISTS.
    const int want[] = {0, RDS_FN_MIN, RDS_FN_MAX, RDS_FN_SUM_LONG, RDS_FN_SUM_DBL, RDS_FN_AVG_LONG,
                        RDS_FN_AVG_DBL, RDS_FN_COUNT, 0, 0, RDS_FN_EXISTS};
    for (int code = 0; code <= 10; code++)
        EXPECT_EQ(rds_func_from_dbv(code), want[code]) << code;
    EXPECT_STREQ(rds_func_name(RDS_FN_SUM_DBL), "SUM(dbl)");
    EXPECT_STREQ(rds_func_name(RDS_FN_REFCNTU), "REFCNTU");
    // A code without a name gets a fixed fallback text.
    EXPECT_STREQ(rds_func_name(12), "Unknown RDS function");
}

}  // namespace
