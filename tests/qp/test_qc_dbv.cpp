// Tests of the distribution of database views: the exact bytes of the DBV
// request for hand-built views (a new view, a re-execution, host variable
// encodings, a predicate on a column of an earlier view), the batching of
// breaks with the 128-id rule through a driver connection made of memory
// streams, and the reply sections (rows, an empty end, a driver error,
// missing dictionary entries, blocks that must be refused). Also the
// search over a hand-built evaluation chain whose database view a fake
// driver answers: batches, OR alternatives without duplicate rows, an AND
// level failing inside an OR, and a row limit.
#include "qp_fixture.h"

#include "al_strm.h"
#include "dbc.h"
#include "dbc_commu.h"
#include "qpc_view.h"
#include "rds.h"
#include "vdb_errno.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Most significant byte first, keeping only the low 16 bits; be2(5) gives 00 05, the form the
// compnr takes in the request.
Bytes be2(int v) { return {uint8_t(v >> 8), uint8_t(v)}; }
// Most significant byte first, through uint32_t so that a negative value keeps its bit pattern;
// be4(12) gives 00 00 00 0c, the query id that follows section 183.
Bytes be4(int32_t v) { return {uint8_t(uint32_t(v) >> 24), uint8_t(uint32_t(v) >> 16), uint8_t(uint32_t(v) >> 8), uint8_t(v)}; }
// The text's bytes plus its terminating zero, so str("") is the single byte 00 that stands for an
// empty name.
Bytes str(const char *t) { Bytes b(t, t + std::strlen(t)); b.push_back(0); return b; }

// Joins the parts in the order given, which lets an expected request be written section by
// section.
Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes &p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Flushes first so that buffered writes reach the byte array, then copies len bytes out; the
// stream stays open and the caller still closes it.
Bytes stream_bytes(Stream *s)
{
    sflush(s);
    void *data = nullptr;
    int32_t len = 0;
    getByteArrayProperties(s, &data, &len);
    return Bytes(static_cast<uint8_t *>(data), static_cast<uint8_t *>(data) + len);
}

// Each byte becomes two lowercase hex digits and a space, so a failed EXPECT_EQ on two strings
// shows where the bytes differ.
std::string hex(const Bytes &b)
{
    std::string out;
    char x[4];
    for (uint8_t c : b) {
        // x holds the two digits, the space and snprintf's terminator.
        std::snprintf(x, sizeof x, "%02x ", c);
        out += x;
    }
    return out;
}

// True when part occurs as one contiguous run inside all; used where only one section of a request
// is fixed by the test.
bool contains(const Bytes &all, const Bytes &part)
{
    return std::search(all.begin(), all.end(), part.begin(), part.end()) != all.end();
}

// Views are built by hand on the query top that QueryCase makes for each case; the driver session
// points at the fixture's own driver record.
class Dbv : public qptest::QueryCase {
protected:
    // Indexed by the order given to table(), so that order must stay below 4.
    QpcTablePlan plans[4]{};
    DbView view{};
    QpcDriver driver{};
    QpcDrSession drs{};

    void SetUp() override
    {
        QueryCase::SetUp();
        // Shows up in the definition as be4(12) after section 183.
        top->qid = 12;
        QP_DBG = 0;
        // Links the session to its driver before any view refers to it through drs.
        drs.driver = &driver;
    }

    // Adds the table through the grammar helper and gives it a cleared plan whose index is order;
    // calling it again with the same order replaces the earlier plan.
    QpcTable *table(const char *name, int order)
    {
        QpcTable *t = from(name);
        plans[order] = QpcTablePlan{};
        plans[order].index = order;
        t->plan = &plans[order];
        return t;
    }
    // Resolves field in the table's dictionary entry first, then makes or finds the query column
    // for it.
    QpcColumn *column(QpcTable *t, const char *field) { return qpc_column(t, qpc_dd_column(t->dd, field)); }
    // Depth 1 marks a plain column rather than an array; offset stays 0 unless the caller sets it.
    static RdsColumn desc(uint8_t type, int size)
    {
        RdsColumn d{};
        d.type = type;
        d.size = uint16_t(size);
        d.depth = 1;
        return d;
    }
    // make_predicate gets the addresses of the local copies, so both operands are passed by value
    // here.
    QpExprNode *predicate(QpOperand left, QpOperand right, int oper)
    {
        return get_new_expr_node(QPN_PREDICATE, make_predicate(&left, &right, oper));
    }
    static QpOperand col_operand(QpcColumn *c)
    {
        QpOperand o{};
        o.kind = QpcCol;
        o.v.col = c;
        return o;
    }
    // Memory comes from the query top, so it is released with the top in TearDown and needs no
    // delete.
    template <typename T>
    T *array(int n)
    {
        return static_cast<T *>(qpc_alloc(top, long(sizeof(T)) * n));
    }
    // The return value of qpc_to_server is checked, and whatever it changes in the view's state is
    // left in place for the next call.
    Bytes request(DbView *v)
    {
        Stream *s = sopenVariableByteArray("w+", 0, 0);
        EXPECT_EQ(qpc_to_server(v, v->drs, s), 0);
        Bytes b = stream_bytes(s);
        sclose(s);
        return b;
    }

    // article: code = :hv; out: code and the table's company.
    QpHostvar *simple_view()
    {
        // Order 1 is the plan index the view sends for this table.
        QpcTable *t = table("qpart100", 1);
        QpcColumn *code = column(t, "code");
        // The value 7 as a long goes out in section 201 as index 0, kind QpLong, then be4(7).
        QpHostvar *hv = add_hostvar(top, "hv");
        hv->value.kind = QpLong;
        hv->value.v.l = 7;
        view.block = block;
        view.state = DBV_ST_DEFINE;
        // Sent as be2(5) right after section 170.
        view.compnr = 5;
        view.drs = &drs;
        view.tables = array<QpcTable *>(1);
        view.tables[0] = t;
        view.nr_tables = 1;
        view.outcols = array<DbViewCol>(2);
        // The code column sits at offset 0 as a four-byte long. The second column has no query
        // column and carries DBV_FN_COMPNR at offset 4, which is why its name goes out as an empty
        // string.
        view.outcols[0] = DbViewCol{code, t, DBV_FN_NONE, 1, 0, desc(RDS_LONG, 4)};
        view.outcols[1] = DbViewCol{nullptr, t, DBV_FN_COMPNR, 2, 4, desc(RDS_SHORT, 2)};
        view.nr_outcols = 2;
        view.hostvars = array<QpHostvar *>(1);
        view.hostvars[0] = hv;
        view.nr_hostvars = 1;
        QpOperand hvop{};
        hvop.kind = QpcHostvar;
        hvop.v.hostvar = hv;
        view.conds = array<QpExprNode *>(1);
        // code = :hv is encoded as the column's name and the host variable's index 0 in
        // view.hostvars.
        view.conds[0] = predicate(col_operand(code), hvop, QP_EQ);
        view.nr_conds = 1;
        return hv;
    }
};

TEST_F(Dbv, NewViewSendsDefinitionParametersAndFetch)
{
    simple_view();
    // The section codes in order: 200, table 170 with compnr 5, out columns 171 with count 2, 175,
    // 183 with qid 12, the condition in 173 closed by 164, 178, host variables 201, then 203 and
    // 206.
    Bytes expected = cat({{200},
                          {170}, be2(5), {1}, {'q', 'p', 'a', 'r', 't', '1', '0', '0'}, {1},
                          {171}, be2(2),
                          {0, 1}, str("code"), be2(1), {RDS_LONG}, be2(4), be2(1),
                          {8, 1}, str(""), be2(2), {RDS_SHORT}, be2(2), be2(1),
                          {175, 1},
                          {183}, be4(12),
                          {173, QP_EQ, QpcCol, 1}, str("code"), {QpcHostvar, 0}, {164},
                          {178},
                          {201, 1, 0, QpLong}, be4(7),
                          {203, 206}});
    Bytes got = request(&view);
    EXPECT_EQ(hex(got), hex(expected));
    // After the full request the view waits for rows, so the next request carries only 203 and
    // 206.
    EXPECT_EQ(view.state, DBV_ST_FETCH);

    // A further fetch of the same pass asks for rows only.
    EXPECT_EQ(hex(request(&view)), hex(Bytes{203, 206}));
}

TEST_F(Dbv, ReExecutionSendsOnlyWhatChanged)
{
    QpHostvar *hv = simple_view();
    // Moves the view to DBV_ST_FETCH, as the first test shows.
    request(&view);
    // An id as the driver would have assigned it; dbv_mark_reexec uses it to tell a known view
    // from a new one.
    view.view_id = 31;

    // The view is known and the host variable is unchanged, so only the fetch goes out.
    dbv_mark_reexec(&view, 0);
    EXPECT_EQ(view.state, DBV_ST_PARAMS);
    EXPECT_EQ(hex(request(&view)), hex(Bytes{203, 206})) << "unchanged host variables are not sent again";

    // The changed value, compnr and row limit come out as 208 with be4(2), 207 with be2(6), and
    // 201 with the new value 8, before the fetch.
    hv->value.v.l = 8;
    view.compnr = 6;
    view.row_limit = 2;
    dbv_mark_reexec(&view, 1);
    EXPECT_EQ(hex(request(&view)),
              hex(cat({{208}, be4(2), {207}, be2(6), {201, 1, 0, QpLong}, be4(8), {203, 206}})));

    // A view the driver never saw gets its definition again.
    view.view_id = 0;
    // With view_id 0 the driver has no view to reuse, so the state falls back to a full
    // definition.
    dbv_mark_reexec(&view, 0);
    EXPECT_EQ(view.state, DBV_ST_DEFINE);
}

TEST_F(Dbv, ValueEncodings)
{
    QpHostvar *hv = simple_view();
    // A string goes as its index, its kind and its zero-terminated text, with no length word.
    hv->value.kind = QpString;
    hv->value.v.s = qpc_strsave(top, "ab");
    QpHostvar *d = add_hostvar(top, "d");
    // A double is sent as its eight bytes followed by diga and round, here 2 and 1.
    auto *dv = static_cast<QpDoubleValue *>(qpc_alloc(top, sizeof(QpDoubleValue)));
    dv->value = 1.5;
    dv->diga = 2;
    dv->round = 1;
    d->value.kind = QpDouble;
    d->value.v.d = dv;
    QpHostvar *n = add_hostvar(top, "n");
    n->value.kind = QpNullValue;
    view.hostvars = array<QpHostvar *>(3);
    view.hostvars[0] = hv;
    view.hostvars[1] = d;
    view.hostvars[2] = n;
    view.nr_hostvars = 3;
    // PARAMS state with a known id: the request starts with compnr be2(5) from simple_view and
    // then all three host variables under a count of 3.
    view.state = DBV_ST_PARAMS;
    view.view_id = 3;
    // 1.5 is 0x3ff8000000000000, least significant byte first.
    Bytes expected = cat({{207}, be2(5),
                          {201, 3},
                          {0, QpString}, str("ab"),
                          {1, QpDouble, 0, 0, 0, 0, 0, 0, 0xf8, 0x3f, 2, 1},
                          {2, QpNullValue},
                          {203, 206}});
    EXPECT_EQ(hex(request(&view)), hex(expected));
}

TEST_F(Dbv, ColumnsOfAnEarlierViewAreInputColumns)
{
    QpcTable *art = table("qpart100", 1);
    QpcTable *ord = table("qpord200", 2);
    // An earlier view that lists only the article table; its out column 3 feeds this view.
    DbView first{};
    first.tables = &art;
    first.nr_tables = 1;

    view.block = block;
    view.state = DBV_ST_DEFINE;
    view.drs = &drs;
    view.tables = array<QpcTable *>(1);
    view.tables[0] = ord;
    view.nr_tables = 1;
    view.incols = array<DbViewIncol>(1);
    // Expected as section 172: count 1, column 3 of the earlier view, then type, size 4 and depth
    // 1.
    view.incols[0] = DbViewIncol{&first, 3, column(art, "code"), art, desc(RDS_LONG, 4)};
    view.nr_incols = 1;
    // One group of one input column; together with the count, expected as 181 followed by three
    // be2(1) words.
    view.in_groups = array<int16_t>(2);
    view.in_groups[0] = 1;
    view.in_groups[1] = 1;
    view.nr_in_groups = 1;
    // ord.art = art.code OR ord.nr IN (1, 2)
    QpExprNode *join = predicate(col_operand(column(ord, "art")), col_operand(column(art, "code")), QP_EQ);
    // Left empty; add_in_const_set fills it with the constants 1 and 2, and finish_in_const_set
    // closes the set.
    QpOperand set{};
    QpExprNode *in = predicate(col_operand(column(ord, "nr")), set, QP_IN);
    ASSERT_EQ(add_in_const_set(in->c.pred, QPC_TK_INTEGER, "1"), 0);
    ASSERT_EQ(add_in_const_set(in->c.pred, QPC_TK_INTEGER, "2"), 0);
    ASSERT_EQ(finish_in_const_set(in->c.pred), 0);
    // Both predicates hang from one OR node. In the expected bytes, 160 before the first and 166
    // after the last bracket the list.
    join->next = in;
    join->flags = in->flags = QPN_HAS_PRED | QPN_OR;  // members of an OR list
    view.conds = array<QpExprNode *>(1);
    view.conds[0] = get_new_expr_node(QPN_OR, join);
    view.nr_conds = 1;

    Bytes got = request(&view);
    EXPECT_TRUE(contains(got, cat({{172}, be2(1), be2(3), {RDS_LONG}, be2(4), be2(1), {181}, be2(1), be2(1), be2(1)})))
        << hex(got);
    Bytes set_block;
    {
        // The set's block is produced by the same writer, so the expectation does not fix the RDS
        // layout by hand.
        Stream *s = sopenVariableByteArray("w+", 0, 0);
        ASSERT_EQ(rds_write_block(in->c.pred->right.v.set->rds, s), 0);
        set_block = stream_bytes(s);
        sclose(s);
    }
    // art.code belongs to the earlier view, so it goes as input-column reference 165 with number 1
    // instead of by name. The IN set goes as type, size 4, count be4(2) and its RDS block.
    Bytes where = cat({{173, 160, QP_EQ, QpcCol, 1}, str("art"), {165}, be2(1),
                       {QP_IN, QpcCol, 1}, str("nr"), {QpSet, RDS_LONG}, be2(4), be4(2), set_block,
                       {166, 164, 178}});
    EXPECT_TRUE(contains(got, where)) << hex(got) << "\n" << hex(where);
    // The input row goes with every fetch (an empty input set here).
    EXPECT_TRUE(contains(got, cat({{202}, be4(0), {203, 206}}))) << hex(got);
}

// A driver connection of memory streams: what the client writes, and the
// answer it reads.
struct FakeDriver {
    // wr collects what the client sends; rd hands out the reply bytes given to the constructor.
    DbcServer server{};
    DbcSession session{};
    // Owned here so that the fixed stream over answer.data() stays valid as long as the driver
    // object.
    Bytes answer;
    explicit FakeDriver(const Bytes &reply) : answer(reply)
    {
        server.wr = sopenVariableByteArray("w+", 0, 0);
        server.rd = sopenFixedByteArray(answer.data(), int32_t(answer.size()), "r");
        session.server = &server;
        // Appears as be4(9) after the view word in every SQL_MESSAGE header.
        session.driver_session_id = 9;
    }
    ~FakeDriver()
    {
        sclose(server.wr);
        sclose(server.rd);
    }
};

TEST_F(Dbv, BreaksAreBatchedAndTheHundredTwentyEighthGoesAtOnce)
{
    // The reply is four zero bytes; no read of the test depends on more.
    FakeDriver fake(be4(0));
    drs.server = &fake.server;
    drs.session = &fake.session;
    // One view per queue slot; all but the last break are only queued, and nothing reaches the
    // stream yet.
    std::vector<DbView> views(QPC_MAX_QUEUED);
    for (int i = 0; i < QPC_MAX_QUEUED; ++i) {
        views[size_t(i)].view_id = 100 + i;
        views[size_t(i)].state = DBV_ST_FETCH;
        views[size_t(i)].drs = &drs;
        views[size_t(i)].block = block;
        if (i < QPC_MAX_QUEUED - 1) {
            ASSERT_EQ(qpc_break_db_view(&views[size_t(i)], 0), 0);
            EXPECT_EQ(views[size_t(i)].state, DBV_ST_BROKEN);
        }
    }
    EXPECT_TRUE(stream_bytes(fake.server.wr).empty());
    // Counts the queued ids; it returns to 0 once they are sent.
    EXPECT_EQ(drs.nr_break, QPC_MAX_QUEUED - 1);

    // Filling the last slot sends all the breaks at once. The header's view word is 0 here,
    // against 5 in the Search fetches of view 5.
    ASSERT_EQ(qpc_break_db_view(&views.back(), 0), 0);
    Bytes expected = cat({{SQL_MESSAGE}, be4(0), be4(9), {204}, be4(QPC_MAX_QUEUED)});
    // The ids follow in the order they were broken, 100 upward.
    for (int i = 0; i < QPC_MAX_QUEUED; ++i)
        expected = cat({expected, be4(100 + i)});
    expected.push_back(206);
    EXPECT_EQ(hex(stream_bytes(fake.server.wr)), hex(expected));
    EXPECT_EQ(drs.nr_break, 0);

    // A view that never fetched has nothing to break at the driver.
    DbView idle{};
    // In DBV_ST_SENT the view has fetched nothing, so its break queues no id.
    idle.view_id = 7;
    idle.state = DBV_ST_SENT;
    idle.drs = &drs;
    EXPECT_EQ(qpc_break_db_view(&idle, 0), 0);
    EXPECT_EQ(drs.nr_break, 0);
}

TEST_F(Dbv, QueuedBreaksAndClosesLeadTheNextRequest)
{
    simple_view();
    // In the fetch state with id 40, so a reset has a running pass to break.
    view.state = DBV_ST_FETCH;
    view.view_id = 40;
    DbView other{};
    other.view_id = 41;
    other.state = DBV_ST_FETCH;
    other.drs = &drs;
    // Queues 41 ahead of any request of the view under test.
    ASSERT_EQ(qpc_break_db_view(&other, 0), 0);
    DbView gone{};
    gone.view_id = 42;
    gone.state = DBV_ST_SENT;
    gone.drs = &drs;
    // A view sent but not fetching is queued for closing as id 42 rather than broken.
    ASSERT_EQ(qpc_close_db_view(&gone, &drs, 0), 0);
    EXPECT_EQ(gone.state, DBV_ST_CLOSED);
    // A reset for a new pass breaks the view's own running pass too.
    ASSERT_EQ(qpc_reset_db_view(&view), 0);
    // After the reset the view only needs new rows, so its request ends with 203 and 206 and no
    // definition.
    EXPECT_EQ(view.state, DBV_ST_SENT);
    // Queued breaks 41 and then 40 (the view's own) go first in 204, followed by close 205 with
    // 42.
    EXPECT_EQ(hex(request(&view)),
              hex(cat({{204}, be4(2), be4(41), be4(40), {205}, be4(1), be4(42), {203, 206}})));
    // A broken view's request carries the breaks only.
    DbView third{};
    third.view_id = 43;
    third.state = DBV_ST_FETCH;
    third.drs = &drs;
    ASSERT_EQ(qpc_break_db_view(&third, 0), 0);
    // Absence of a 205 section below shows that closing an already closed view queues nothing.
    ASSERT_EQ(qpc_close_db_view(&gone, &drs, 0), 0);  // closed already: nothing queued
    // A broken view fetches nothing, so no 203 follows the breaks.
    view.state = DBV_ST_BROKEN;
    EXPECT_EQ(hex(request(&view)), hex(cat({{204}, be4(1), be4(43), {206}})));
}

class Reply : public Dbv {
protected:
    // Receives the entries of a 220 section; its size limits how many entries a reply may carry.
    unsigned char answer[IN_BUF_SIZE]{};
    // Rows of 8 bytes, a long at offset 0 and a 4-character string at offset 4, in the top's
    // memory.
    Rds *rows_rds()
    {
        RdsColumn cols[2] = {desc(RDS_LONG, 4), desc(RDS_STRING, 4)};
        cols[1].offset = 4;
        return rds_open(8, 8, 2, cols, top->mal_id, RDS_REDUCED);
    }
    // qpc_from_server reads from a fixed stream over a local copy, which stays alive for the whole
    // read.
    int receive(const Bytes &bytes)
    {
        Bytes copy = bytes;
        Stream *s = sopenFixedByteArray(copy.data(), int32_t(copy.size()), "r");
        int r = qpc_from_server(&view, answer, s);
        sclose(s);
        return r;
    }
    // A view waiting for rows, with an out RDS to take them.
    void SetUp() override
    {
        Dbv::SetUp();
        view.block = block;
        view.state = DBV_ST_FETCH;
        view.out_rds = rows_rds();
        ASSERT_NE(view.out_rds, nullptr);
    }
};

TEST_F(Reply, RowsAndTheEndOfData)
{
    Rds *src = rows_rds();
    unsigned char row[8];
    // Codes 1 to 3 in big-endian order, each with the string abcd.
    for (int i = 1; i <= 3; ++i) {
        uint8_t be[4] = {0, 0, 0, uint8_t(i)};
        std::memcpy(row, be, 4);
        std::memcpy(row + 4, "abcd", 4);
        ASSERT_EQ(rds_put_seq(src, row), 0);
    }
    Stream *s = sopenVariableByteArray("w+", 0, 0);
    ASSERT_EQ(rds_write_block(src, s), 0);
    Bytes block_bytes = stream_bytes(s);
    sclose(s);

    // Section 221 brings rows with more to follow, so the fetch state becomes DBV_FS_MORE with 3
    // rows stored.
    ASSERT_EQ(receive(cat({{221}, block_bytes})), 0);
    EXPECT_EQ(view.fetch_state, DBV_FS_MORE);
    EXPECT_EQ(view.out_rds->tot_entry, 3);

    // Emptied so that the next count shows only the rows of the next reply.
    rds_reset(view.out_rds, 1);
    // Section 222 with a zero count ends the data without rows.
    ASSERT_EQ(receive(cat({{222}, be4(0)})), 0);
    EXPECT_EQ(view.fetch_state, DBV_FS_END);
    EXPECT_EQ(view.out_rds->tot_entry, 0);

    // A block whose rows do not match its count is refused.
    Bytes bad = block_bytes;
    // Byte 7 of this block is the row count; 9 is claimed while only 3 rows follow.
    bad[7] = 9;  // row count 9
    EXPECT_EQ(receive(cat({{221}, bad})), -1);
    EXPECT_NE(top->error, 0);
    EXPECT_EQ(view.fetch_state, DBV_FS_ERROR);
}

TEST_F(Reply, DriverErrorsAndMissingDictionaryEntries)
{
    // Section 229: the error number as be4, then the driver's zero-terminated message, both copied
    // into the top.
    ASSERT_EQ(receive(cat({{229}, be4(1234), str("table is gone")})), 0);
    EXPECT_EQ(top->error, 1234);
    EXPECT_STREQ(top->errmsg, "table is gone");
    EXPECT_EQ(view.fetch_state, DBV_FS_ERROR);

    // A long message (the database's own words) is read to its end, so the
    // next section is found; the start of it is kept.
    qpc_reset_err();
    // 6000 characters with section 250 right after; a return of 0 shows the whole text was read
    // past.
    const std::string long_text(6000, 'w');
    ASSERT_EQ(receive(cat({{229}, be4(77), str(long_text.c_str()), {250}})), 0);
    EXPECT_EQ(top->error, 77);
    const std::string kept = top->errmsg ? top->errmsg : "";
    EXPECT_FALSE(kept.empty());
    EXPECT_TRUE(kept.size() <= 4096 && kept.find_first_not_of('w') == std::string::npos) << kept.size();

    // The name's terminating zero is removed, so the entry is 8 name bytes plus be2(5). With the
    // be4(1) count, 14 bytes land in answer.
    Bytes entry = cat({str("qpart100"), be2(5)});
    entry.erase(entry.begin() + 8);  // name8
    ASSERT_EQ(receive(cat({{220}, be4(1), entry})), 0);
    EXPECT_EQ(hex(Bytes(answer, answer + 14)), hex(cat({be4(1), entry})));

    // More entries than the answer buffer holds are refused before reading.
    qpc_reset_err();
    // A count of 500 entries does not fit in answer, so the section is refused.
    EXPECT_EQ(receive(cat({{220}, be4(500)})), -1);
    EXPECT_NE(top->error, 0);

    // Unknown sections are skipped; broken and closed views read nothing.
    EXPECT_EQ(receive(Bytes{250}), 0);
    // A broken view returns 0 even for an empty reply.
    view.state = DBV_ST_BROKEN;
    EXPECT_EQ(receive(Bytes{}), 0);
}

// One database view over the article code, answered by a fake driver, on
// a chain: DBView, the conditions under test, EndQ.
class Search : public Dbv {
protected:
    QpcView eval{};
    DbView dbv{};
    // Maps code to out column 1 of dbv, so each row the search takes lands in row, where
    // long_from_rds reads it.
    QpcColumnPlan cplan{};
    QpcColumn *code = nullptr;
    // 8 bytes, though row_len is 4.
    unsigned char row[8]{};
    std::unique_ptr<FakeDriver> fake;

    void SetUp() override
    {
        Dbv::SetUp();
        QpcTable *t = table("qpart100", 1);
        code = column(t, "code");
        cplan.view = &dbv;
        cplan.outcol = 1;
        code->plan = &cplan;
        RdsColumn c = desc(RDS_LONG, 4);
        dbv.block = block;
        dbv.eval = &eval;
        // Already sent with id 5, so each fetch is only SQL_MESSAGE, be4(5), be4(9), 203, 206, as
        // the first Search test expects.
        dbv.state = DBV_ST_SENT;
        dbv.view_id = 5;
        dbv.drs = &drs;
        dbv.out_rds = rds_open(4, 4, 1, &c, top->mal_id, RDS_REDUCED);
        ASSERT_NE(dbv.out_rds, nullptr);
        dbv.outcols = array<DbViewCol>(1);
        dbv.outcols[0] = DbViewCol{code, t, DBV_FN_NONE, 1, 0, c};
        dbv.nr_outcols = 1;
        dbv.row = row;
        dbv.row_len = 4;
        eval.block = block;
        eval.first_db_view = &dbv;
        eval.flags = QPV_PASS;
        eval.state = QPV_ST_START;
    }
    // A reply section with rows of the code column.
    Bytes batch(int code_section, std::initializer_list<int32_t> values)
    {
        RdsColumn c = desc(RDS_LONG, 4);
        Rds *src = rds_open(4, 4, 1, &c, top->mal_id, RDS_REDUCED);
        for (int32_t v : values) {
            Bytes b = be4(v);
            EXPECT_EQ(rds_put_seq(src, b.data()), 0);
        }
        Stream *s = sopenVariableByteArray("w+", 0, 0);
        EXPECT_EQ(rds_write_block(src, s), 0);
        Bytes block_bytes = stream_bytes(s);
        sclose(s);
        return cat({be4(5), {uint8_t(code_section)}, block_bytes});
    }
    // Replaces any earlier driver; the session then reads the new answers from the start.
    void driver_answers(const Bytes &answers)
    {
        fake = std::make_unique<FakeDriver>(answers);
        drs.server = &fake->server;
        drs.session = &fake->session;
    }
    QpOperand long_operand(int32_t v)
    {
        QpOperand o{};
        o.kind = QpLong;
        o.v.l = v;
        return o;
    }
    QpExprNode *cmp(int oper, int32_t v) { return predicate(col_operand(code), long_operand(v), oper); }
    // Chains the members through next and makes a list node of the given kind.
    static QpExprNode *list(int kind, std::initializer_list<QpExprNode *> members)
    {
        QpExprNode *first = nullptr, *last = nullptr;
        for (QpExprNode *m : members) {
            (last ? last->next : first) = m;
            last = m;
            // Both connector bits are cleared before kind is set, so a member keeps only this
            // list's connector.
            m->flags = uint8_t((m->flags & ~(QPN_AND | QPN_OR)) | kind);  // the list's connector
        }
        return get_new_expr_node(kind, first);
    }
    // DBView -> condition -> EndQ, with the next-to-evaluate links the
    // planner would set: every member of `condition` continues at EndQ
    // unless given.
    void chain(QpExprNode *condition)
    {
        QpOperand view_operand{};
        view_operand.kind = QpcDbView;
        view_operand.v.p = &dbv;
        // The DBView node leads the chain and continues at condition; END_Q closes it.
        QpExprNode *node = predicate(view_operand, QpOperand{}, QP_DBVIEW);
        QpExprNode *endq = predicate(QpOperand{}, QpOperand{}, QP_END_Q);
        node->next = condition;
        condition->next = endq;
        node->next_eval = condition;
        link(condition, endq);
        eval.chain = node;
    }
    // Keeps any next_eval already set on a predicate. Inside an AND list a member continues at its
    // next sibling; the last member or an OR member continues at continuation. For (A AND B) OR C:
    // A goes to B, and B and C go to EndQ.
    static void link(QpExprNode *node, QpExprNode *continuation)
    {
        if (node->flags & QPN_HAS_PRED) {
            if (!node->next_eval)
                node->next_eval = continuation;
            return;
        }
        for (QpExprNode *m = node->c.list; m; m = m->next) {
            bool and_level = (m->flags & QPN_OR) == 0;
            link(m, and_level && m->next ? m->next : continuation);
        }
    }
    // Reads until get_next_from_view stops returning 0, with a cap of 20 rows so that a search
    // that never ends still fails. A final result of 1 is taken as end of data.
    std::vector<int32_t> rows()
    {
        std::vector<int32_t> out;
        int r;
        while ((r = get_next_from_view(&eval)) == 0 && out.size() < 20)
            out.push_back(int32_t(long_from_rds(row, RDS_LONG)));
        EXPECT_EQ(r, 1) << last_error();
        return out;
    }
};

// Rows 1 and 2 arrive in the first batch and 3 and 1 in the last. code 1 or 3 keeps 1, 3 and 1,
// and drops 2.
TEST_F(Search, OrAlternativesOverRowsFetchedInBatches)
{
    driver_answers(cat({batch(221, {1, 2}), batch(222, {3, 1})}));
    chain(list(QPN_OR, {cmp(QP_EQ, 1), cmp(QP_EQ, 3)}));
    EXPECT_EQ(rows(), (std::vector<int32_t>{1, 3, 1}));
    // The pass asked for rows twice: the second batch only once the first
    // was used up.
    EXPECT_EQ(hex(stream_bytes(fake->server.wr)),
              hex(cat({{SQL_MESSAGE}, be4(5), be4(9), {203, 206}, {SQL_MESSAGE}, be4(5), be4(9), {203, 206}})));
    // The pass is marked finished once the last batch is used up.
    EXPECT_EQ(eval.state, QPV_ST_FINISHED);
}

// Row 3 meets both code >= 1 and code = 3 but is returned once. The duplicate code 1 is kept,
// since those are two rows.
TEST_F(Search, RowsHoldingBothAlternativesComeOnce)
{
    driver_answers(batch(222, {1, 2, 3, 1}));
    chain(list(QPN_OR, {cmp(QP_GE, 1), cmp(QP_EQ, 3)}));
    EXPECT_EQ(rows(), (std::vector<int32_t>{1, 2, 3, 1}));
}

// Row 2 passes the AND level. Rows 1 and 3 each fail one of its predicates and then fail code = 4,
// and row 4 passes through the second alternative.
TEST_F(Search, AnAndLevelFailingInsideAnOrTriesTheNextAlternative)
{
    driver_answers(batch(222, {1, 2, 3, 4}));
    // (code >= 2 AND code <= 2) OR code = 4
    chain(list(QPN_OR, {list(QPN_AND, {cmp(QP_GE, 2), cmp(QP_LE, 2)}), cmp(QP_EQ, 4)}));
    EXPECT_EQ(rows(), (std::vector<int32_t>{2, 4}));
}

// Four rows are delivered but the pass ends after two.
TEST_F(Search, RowLimitEndsAPassThroughView)
{
    driver_answers(batch(222, {1, 2, 3, 4}));
    chain(list(QPN_AND, {cmp(QP_GE, 1)}));
    eval.row_limit = 2;
    EXPECT_EQ(rows(), (std::vector<int32_t>{1, 2}));
}

// A 229 section ends the fetch with -1, and its number reaches the top.
TEST_F(Search, ADriverErrorEndsTheFetch)
{
    driver_answers(cat({be4(5), {229}, be4(4321), str("no such table")}));
    chain(list(QPN_AND, {cmp(QP_GE, 1)}));
    EXPECT_EQ(get_next_from_view(&eval), -1);
    EXPECT_EQ(top->error, 4321);
}

// avg and sum choose the D or L code by column type. Some types leave the aggregate to be done
// without a driver function, as DBV_FN_NONE.
TEST(DbvFunc, DriverAggregateCodes)
{
    struct Case {
        int aggr, type, code;
    } cases[] = {
        {QP_AGGR_NONE, 3, DBV_FN_NONE}, {QP_AGGR_COUNT, 0, DBV_FN_COUNT}, {QP_AGGR_MIN, 6, DBV_FN_MIN},
        {QP_AGGR_MAX, 3, DBV_FN_MAX},   {QP_AGGR_AVG, 5, DBV_FN_AVG_D},  {QP_AGGR_AVG, 3, DBV_FN_AVG_L},
        {QP_AGGR_SUM, 4, DBV_FN_SUM_D}, {QP_AGGR_SUM, 2, DBV_FN_SUM_L},  {QP_AGGR_EXISTS, 0, DBV_FN_EXISTS},
        {QP_AGGR_SUM, 6, DBV_FN_NONE},  {QP_AGGR_AVG, 12, DBV_FN_NONE},
    };
    // The failure message prints both inputs, so the failing case can be found.
    for (const Case &c : cases)
        EXPECT_EQ(map_qpc_to_dbv_func(c.aggr, c.type), c.code) << c.aggr << " " << c.type;
}

}  // namespace
