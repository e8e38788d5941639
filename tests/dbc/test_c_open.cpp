// Table cursors: opening with and without binds and the bind checks, the
// parts built per company number on first use against a scripted driver
// (commu_peer) started from lib/ipc_info and lib/tabledef6.1 in a temporary
// product root, tables-in-session and dub infos shared between cursors,
// closing, the free list that keeps parts while rows wait, the validity
// check, and companies outside 0..999. The client state lives for the
// process, so every case runs in a forked child.
#include "../al_1/product_root_fixture.h"

#include "al_alloc.h"
#include "al_env.h"
#include "al_log.h"
#include "dbc.h"
#include "dbc_commu.h"
#include "dd.h"
#include "qpd_tdef.h"
#include "rds.h"
#include "vdb_errno.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <string>
#include <vector>

namespace {

using fixture::read_file;

using fixture::logged;
using fixture::messages;

// Request and answer bytes, big-endian, as hex text for the scripted driver.
struct Hex {
    std::string text;
    Hex &u8(int v)
    {
        char b[3];
        std::snprintf(b, sizeof b, "%02x", v & 0xff);
        text += b;
        return *this;
    }
    Hex &s16(int v) { return u8(v >> 8).u8(v); }
    Hex &s32(int32_t v) { return s16(int(uint32_t(v) >> 16)).s16(v & 0xffff); }
    Hex &str(const char *t)
    {
        for (; *t; ++t)
            u8(*t);
        return u8(0);
    }
};

// What one scripted driver is to see and answer.
struct Peer {
    std::string script;
    std::vector<std::string> requests;

    // The peer expects each request in turn and gives its answer.
    Peer &exchange(const Hex &request, const Hex &answer)
    {
        requests.push_back(request.text);
        script += "expect " + request.text + "\nsend " + answer.text + "\n";
        return *this;
    }

    // Attach in 6.1b mode with logon name "abc": both system requests and
    // ATT_SERVER (driver type and level as given), then a session of "dpt"
    // with the given driver session id.
    Peer &attach(const char *name, int type = 16, int32_t level = 0, int session = 5)
    {
        Hex system;
        system.u8(7).s32(6).s16(1 + int(std::strlen(name))).u8(int(std::strlen(name)));
        for (const char *c = name; *c; ++c)
            system.u8(*c);
        exchange(Hex().u8(7).s32(5).s16(4).s32(144), Hex().s16(0).s32(0));
        exchange(system, Hex().s16(0).s32(0));
        exchange(Hex().u8(0).u8(type).s16(2).str("abc"), Hex().s32(4).s32(4242).s32(level).u8(3).s32(0));
        return exchange(Hex().u8(2).str("dpt"), Hex().s32(session).s32(0));
    }
    Peer &detach(int session = 5)
    {
        exchange(Hex().u8(3).s32(session).u8(2), Hex().s32(0));
        return exchange(Hex().u8(1), Hex().s32(0));
    }
};

// A product root whose tables "xyabc..." are held by the driver "visam"
// (the drivers "oracle" and "audit" too, when the table definition names
// them), each of them a scripted peer, with the dictionary of xyabc001.
struct OpenRoot : fixture::ProductRoot {
    // One peer, or the peers in the order the client starts them.
    std::vector<Peer> peers;

    explicit OpenRoot(const char *tabledef = "xyabc:*:visam\n", int peer_count = 1) : peers(size_t(peer_count))
    {
        fixture::fs::create_symlink(std::string(VDB_BIN_DIR) + "/commu_peer", path("bin/commu_peer"));
        write("lib/ipc_info", "visam p ${VSE}/bin/commu_peer\n"
                              "oracle p ${VSE}/bin/commu_peer\n"
                              "audit p ${VSE}/bin/commu_peer\n");
        write("lib/tabledef6.1", tabledef);
        write("lib/fd6.1.Install", "d:${VSE}/dd\n");
        write("dd/dxy.pd/dxy.pd", "D\n:NAME:xy.long\n:TYPE:l\n"
                                  "D\n:NAME:xy.str5\n:TYPE:s\n:CLEN:5\n"
                                  "D\n:NAME:xy.double\n:TYPE:d\n:DIGA:2\n:RNUM:3\n");
        write("dd/dxyabc/dxyabc001", ":RELE:6.1\n:DESC:test table\n"
                                     "F\n:NAME:xyabc001.fld000\n:DOMA:xy.long\n"
                                     "F\n:NAME:xyabc001.name\n:DOMA:xy.str5\n"
                                     "F\n:NAME:xyabc001.amount\n:DOMA:xy.double\n"
                                     "I\n:IDNO:1\n:KEYF:xyabc001.fld000\n");
    }

    Peer &peer(size_t n = 0) { return peers[n]; }

    bool multi() const { return peers.size() > 1; }
    std::string suffix(size_t n) const
    {
        std::string text;
        if (multi())
            text.append(1, '.').append(std::to_string(n + 1));
        return text;
    }

    fixture::Child run(const std::function<void()> &body)
    {
        for (size_t n = 0; n < peers.size(); ++n)
            write("script" + suffix(n), peers[n].script);
        return fixture::run_child([&] {
            enter();
            set_vse(root.c_str());
            BaseInit("dpt");
            std::strcpy(user_info.pacc, "Install");
            log_set_log_hook([](const char *text) { messages().push_back(text); });
            setenv("COMMU_PEER_SCRIPT", path("script").c_str(), 1);
            setenv("COMMU_PEER_LOG", path("peer.log").c_str(), 1);
            if (multi())
                setenv("COMMU_PEER_MULTI", "1", 1);
            ASSERT_EQ(init_local_dd(), 0);
            ASSERT_EQ(vdb_logon("abc"), 0);
            commu_psmode_61b = 1;
            body();
        });
    }

    // Every peer saw exactly its requests and ran to the end of its script.
    void expect_peers_done() const
    {
        for (size_t n = 0; n < peers.size(); ++n) {
            std::vector<std::string> lines;
            std::istringstream log(read_file(path("peer.log" + suffix(n))));
            for (std::string line; std::getline(log, line);)
                lines.push_back(line);
            std::vector<std::string> expected = peers[n].requests;
            expected.push_back("END");
            EXPECT_EQ(lines, expected) << "peer " << n + 1;
        }
    }
};

void expect_ok(const fixture::Child &child) { EXPECT_TRUE(child.ok()) << "child status " << child.status; }

DbcBind bind(void *variable, uint16_t length, const char *column, uint8_t type, uint16_t depth = 1)
{
    DbcBind b{};
    b.variable = variable;
    b.length = length;
    b.depth = depth;
    std::memcpy(b.column, column, strnlen(column, sizeof b.column - 1));
    b.type = type;
    return b;
}

// ---- Opening without a driver -----------------------------------------------------------------

TEST(CursorOpen, BindsAreMappedAgainstTheirColumns)
{
    OpenRoot root;
    expect_ok(root.run([] {
        int id = vdb_start_session("dpt");
        int32_t number = 0;
        char byte = 0;
        char name[20] = {};
        double amount = 0;
        float small = 0;
        int16_t company = 0;
        DbcBind binds[] = {
            bind(&number, 4, "xyabc001.fld000", DDT_INT_T), bind(&byte, 1, "xyabc001.fld000", DDT_BYTE),
            bind(name, sizeof name, "xyabc001.name", DDT_STRING), bind(&amount, 8, "xyabc001.amount", DDT_DOUBLE),
            bind(&small, 4, "xyabc001.amount", DDT_FLOAT),    bind(&company, 2, "xyabc001._compnr", DDT_SHORT),
        };
        DbcCursor *cursor = nullptr;
        ASSERT_EQ(vdb_open(&cursor, "xyabc001", 7, binds, 6, id), 0) << vdb_errno;
        ASSERT_NE(cursor, nullptr);
        const DdTable *table = ddtable("xyabc001");
        EXPECT_EQ(cursor->table, table);
        EXPECT_EQ(cursor->default_compnr, 7);
        EXPECT_EQ(vdb_compnr_from_cursor(cursor), 7);
        EXPECT_EQ(vdb_get_trans_by_id(id)->cursors, cursor);
        EXPECT_EQ(cursor->parts, nullptr);

        const DbcMappedBind *m = cursor->mapped;
        EXPECT_EQ(m[0].column_type, DDT_LONG);
        EXPECT_EQ(m[0].bind_type, DDT_LONG);  // a 4-byte kind counts as long
        EXPECT_EQ(m[1].bind_type, DDT_BYTE);
        EXPECT_EQ(m[2].length, 5);  // cut to the column
        EXPECT_EQ(m[2].offset, ddcolumn("xyabc001.name")->offset);
        EXPECT_EQ(m[3].diga, 2);
        EXPECT_EQ(m[3].rn_value, 3);
        EXPECT_EQ(m[4].bind_type, DDT_FLOAT);
        // The company bind is found at the dictionary's offset of "_compnr".
        EXPECT_EQ(cursor->compnr_bind, &m[5]);
        EXPECT_EQ(m[5].offset, table->extra_offset + 4);

        EXPECT_EQ(vdb_set_default_compnr(cursor, 1000), -1);
        EXPECT_EQ(vdb_set_default_compnr(cursor, 999), 0);
        EXPECT_EQ(vdb_compnr_from_cursor(cursor), 999);

        // Without a count the caller's array is taken as mapped already.
        DbcCursor *plain = nullptr;
        ASSERT_EQ(vdb_open(&plain, "xyabc001", 0, binds, 0, id), 0);
        EXPECT_EQ(static_cast<void *>(plain->mapped), static_cast<void *>(binds));
        EXPECT_EQ(vdb_get_trans_by_id(id)->cursors, plain);
        EXPECT_EQ(plain->next, cursor);

        EXPECT_EQ(vdb_close(plain), 0);
        EXPECT_EQ(vdb_get_trans_by_id(id)->cursors, cursor);
        EXPECT_EQ(vdb_close(cursor), 0);
        EXPECT_EQ(vdb_get_trans_by_id(id)->cursors, nullptr);
        // A closed cursor is refused, not followed.
        EXPECT_EQ(vdb_close(cursor), -1);
        EXPECT_EQ(vdb_errno, E_VDB_BAD_CURSOR);
        EXPECT_EQ(vdb_close(nullptr), -1);
        EXPECT_EQ(vdb_errno, E_VDB_BAD_CURSOR);
    }));
    // Opening contacted no driver.
    EXPECT_EQ(read_file(root.path("peer.log")), "");
}

TEST(CursorOpen, RefusedOpensLeaveNothing)
{
    struct Case {
        const char *what;
        const char *table;
        const char *column;
        uint8_t type;
        bool null_variable;
        int error;
        const char *log;
    } cases[] = {
        {"null variable", "xyabc001", "xyabc001.fld000", DDT_LONG, true, E_VDB_BAD_ADRS, nullptr},
        {"unknown column", "xyabc001", "xyabc001.nosuch", DDT_LONG, false, E_VDB_BAD_FLD,
         "Invalid column 'xyabc001.nosuch'"},
        {"string on long", "xyabc001", "xyabc001.fld000", DDT_STRING, false, E_VDB_BAD_FLD, nullptr},
        {"double on long", "xyabc001", "xyabc001.fld000", DDT_DOUBLE, false, E_VDB_BAD_FLD, nullptr},
        {"long on string", "xyabc001", "xyabc001.name", DDT_LONG, false, E_VDB_BAD_FLD, nullptr},
        {"composite column", "xyabc001", "xyabc001._index1", DDT_LONG, false, E_VDB_BAD_FLD, nullptr},
        {"no dictionary", "xyzzz001", "xyabc001.fld000", DDT_LONG, false, E_VDB_NO_DD, "No DD found for xyzzz001"},
        {"empty name", "", "xyabc001.fld000", DDT_LONG, false, E_VDB_ILLEGAL_STATE, "No table-name specified"},
    };
    OpenRoot root;
    expect_ok(root.run([&] {
        int id = vdb_start_session("dpt");
        int32_t number = 0;
        for (const Case &c : cases) {
            messages().clear();
            int32_t good = 0;
            DbcBind binds[] = {bind(&good, 4, "xyabc001.fld000", DDT_LONG),
                               bind(c.null_variable ? nullptr : &number, 4, c.column, c.type)};
            DbcCursor *cursor = reinterpret_cast<DbcCursor *>(&number);
            EXPECT_EQ(vdb_open(&cursor, c.table, 0, binds, 2, id), -1) << c.what;
            EXPECT_EQ(vdb_errno, c.error) << c.what;
            EXPECT_EQ(cursor, nullptr) << c.what;
            if (c.log != nullptr) {
                EXPECT_TRUE(logged(c.log)) << c.what;
            }
        }
        EXPECT_EQ(vdb_get_trans_by_id(id)->cursors, nullptr);
        DbcCursor *cursor = nullptr;
        EXPECT_EQ(vdb_open(&cursor, "xyabc001", 0, nullptr, 0, 77), -1);
        EXPECT_EQ(vdb_errno, E_VDB_BAD_SESSION);
    }));
    EXPECT_EQ(read_file(root.path("peer.log")), "");
}

TEST(CursorOpen, NothingBeforeTheLogon)
{
    OpenRoot root;
    expect_ok(fixture::run_child([&] {
        root.enter();
        DbcCursor *cursor = nullptr;
        EXPECT_EQ(vdb_open(&cursor, "xyabc001", 0, nullptr, 0, 1), -1);
        EXPECT_EQ(vdb_errno, E_VDB_NOT_ON);
        EXPECT_EQ(vdb_close(cursor), -1);
        EXPECT_EQ(vdb_errno, E_VDB_NOT_ON);
    }));
}

// ---- Parts against a driver -----------------------------------------------------------------

// Rows waiting in a dub info: a set with its own pool, which goes back
// when the set is closed.
struct WaitingRows {
    Rds *set;
    long pool;

    explicit WaitingRows(int count)
    {
        RdsColumn column{};
        column.type = RDS_LONG;
        column.size = 4;
        column.depth = 1;
        set = rds_open(4, 4, 1, &column, 0, RDS_FIXED);
        pool = set->pool;
        for (int i = 0; i < count; ++i) {
            const unsigned char row[4] = {0, 0, 0, uint8_t(i)};
            rds_put_seq(set, row);
        }
    }
    void clear() { rds_reset(set, 1); }
    bool closed() const { return mal_group(pool) == nullptr; }
};

TEST(CursorParts, BuiltPerCompanySharedAndReused)
{
    OpenRoot root;
    root.peer().attach("visam").detach();
    expect_ok(root.run([&] {
        int id = vdb_start_session("dpt");
        DbcTransaction *trans = vdb_get_trans_by_id(id);
        int32_t number = 0;
        DbcBind binds[] = {bind(&number, 4, "xyabc001.fld000", DDT_LONG)};
        DbcCursor *cursor = nullptr;
        ASSERT_EQ(vdb_open(&cursor, "xyabc001", 5, binds, 1, id), 0);
        EXPECT_EQ(vdb_info.servers, nullptr);

        // The first use with a company attaches the driver and a session.
        DbcCursorPart *five = nullptr;
        ASSERT_EQ(vdb_get_internal_cursor(&five, cursor, -1), 0) << vdb_errno;
        ASSERT_NE(vdb_info.servers, nullptr);
        DbcSession *session = trans->sessions;
        ASSERT_NE(session, nullptr);
        EXPECT_EQ(session->driver_session_id, 5);
        EXPECT_EQ(vdb_cursor_check(five), 0);
        EXPECT_EQ(five->valid, DBC_PART_OPEN);
        EXPECT_EQ(five->cursor, cursor);
        EXPECT_NE(five->attached, 0);
        EXPECT_EQ(five->shared->compnr, 5);
        EXPECT_EQ(five->shared->mapped_compnr, 5);
        EXPECT_EQ(five->shared->current, five);
        EXPECT_EQ(five->shared->key_number, 1);
        EXPECT_EQ(five->shared->mapped, cursor->mapped);
        EXPECT_EQ(five->shared->dub->count, 1);
        EXPECT_EQ(five->tis->session, session);
        EXPECT_EQ(five->tis->info->compnr, 5);
        EXPECT_EQ(vdb_get_phys_compnr(cursor, 5), 5);
        EXPECT_EQ(vdb_get_phys_compnr(cursor, 6), -1);

        // One part per company: the same again, a new one for another.
        DbcCursorPart *again = nullptr;
        ASSERT_EQ(vdb_get_internal_cursor(&again, cursor, 5), 0);
        EXPECT_EQ(again, five);
        DbcCursorPart *seven = nullptr;
        ASSERT_EQ(vdb_get_internal_cursor(&seven, cursor, 7), 0);
        EXPECT_NE(seven, five);
        EXPECT_EQ(seven->tis->session, session);
        EXPECT_NE(seven->tis, five->tis);
        EXPECT_NE(seven->shared->dub, five->shared->dub);
        EXPECT_EQ(cursor->parts, seven);
        EXPECT_EQ(seven->next_of_cursor, five);
        EXPECT_EQ(trans->sessions, session);
        EXPECT_EQ(session->next_in_trans, nullptr);

        // A second cursor on the same table and company: the same
        // table-in-session and dub info, a part of its own.
        DbcCursor *other = nullptr;
        ASSERT_EQ(vdb_open(&other, "xyabc001", 5, binds, 1, id), 0);
        DbcCursorPart *shared_five = nullptr;
        ASSERT_EQ(vdb_get_internal_cursor(&shared_five, other, 5), 0);
        EXPECT_NE(shared_five, five);
        EXPECT_EQ(shared_five->tis, five->tis);
        EXPECT_EQ(shared_five->shared->dub, five->shared->dub);
        EXPECT_EQ(five->shared->dub->count, 2);
        EXPECT_EQ(five->tis->parts, shared_five);
        EXPECT_EQ(shared_five->next, five);

        // The server tree shows the table with the companies of its parts.
        {
            std::string err = root.base + "/tree";
            std::fflush(stderr);
            int saved = dup(2);
            int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(fd, 2);
            close(fd);
            dump_s_tree("cursors", 1);
            std::fflush(stderr);
            dup2(saved, 2);
            close(saved);
            std::string tree = read_file(err);
            EXPECT_NE(tree.find("{[1] xyabc001(007) xyabc001(005,005) }\n"), std::string::npos) << tree;
        }

        // Closing the second cursor frees its part; the dub info stays.
        ASSERT_EQ(vdb_close(other), 0);
        EXPECT_EQ(five->tis->parts, five);
        EXPECT_EQ(five->shared->dub->count, 1);
        EXPECT_EQ(vdb_cursor_check(shared_five), -1);
        EXPECT_EQ(vdb_errno, E_VDB_BAD_CURSOR);

        // A part whose marker was cleared is refused, and so is a part whose
        // chain holds one.
        five->valid = DBC_PART_CLOSED;
        EXPECT_EQ(vdb_cursor_check(five), -1);
        EXPECT_EQ(vdb_errno, E_VDB_BAD_CURSOR);
        EXPECT_EQ(vdb_close_internal(five), -1);
        five->valid = DBC_PART_OPEN;
        EXPECT_EQ(vdb_cursor_check(five), 0);

        // Rows waiting in the dub info keep the part on the free list when
        // its cursor closes; the next open of the same table and company
        // in the transaction takes it back without a driver request.
        DbcDubInfo *dub = five->shared->dub;
        WaitingRows rows(1);
        dub->update_set = rows.set;
        DbcTableInSession *tis = five->tis;
        ASSERT_EQ(vdb_close(cursor), 0);
        EXPECT_EQ(tis->parts, nullptr);
        EXPECT_EQ(tis->free_parts, five);
        EXPECT_EQ(five->cursor, nullptr);
        EXPECT_EQ(vdb_cursor_check(seven), -1);  // nothing waited for 7
        EXPECT_EQ(trans->cursors, nullptr);
        // The waiting rows keep the session through scheduling rounds.
        for (int round = 0; round < 5; ++round)
            ASSERT_EQ(vdb_schedule(), 0);
        EXPECT_TRUE(dbc_part_known(five));
        EXPECT_EQ(tis->free_parts, five);
        EXPECT_FALSE(rows.closed());

        DbcCursor *third = nullptr;
        ASSERT_EQ(vdb_open(&third, "xyabc001", 5, binds, 1, id), 0);
        DbcCursorPart *back = nullptr;
        ASSERT_EQ(vdb_get_internal_cursor(&back, third, 5), 0);
        EXPECT_EQ(back, five);
        EXPECT_EQ(back->cursor, third);
        EXPECT_EQ(back->shared->mapped, third->mapped);
        EXPECT_EQ(tis->parts, five);
        EXPECT_EQ(tis->free_parts, nullptr);
        EXPECT_EQ(dub->count, 1);

        // With the rows gone the close is real: the part and its dub info go.
        rows.clear();
        ASSERT_EQ(vdb_close(third), 0);
        EXPECT_EQ(tis->parts, nullptr);
        EXPECT_EQ(tis->free_parts, nullptr);
        EXPECT_TRUE(rows.closed());
        EXPECT_EQ(vdb_cursor_check(five), -1);
        EXPECT_EQ(vdb_errno, E_VDB_BAD_CURSOR);

        // The session holds no open part now: scheduling may stop it, and
        // logoff detaches it and the driver.
        ASSERT_EQ(vdb_logoff(), 0);
        EXPECT_EQ(vdb_info.servers, nullptr);
    }));
    root.expect_peers_done();
}

TEST(CursorParts, SessionStopClosesOpenAndDeferredParts)
{
    OpenRoot root;
    root.peer().attach("visam").detach();
    expect_ok(root.run([&] {
        int id = vdb_start_session("dpt");
        DbcCursor *cursor = nullptr;
        DbcCursor *kept = nullptr;
        ASSERT_EQ(vdb_open(&cursor, "xyabc001", 1, nullptr, 0, id), 0);
        ASSERT_EQ(vdb_open(&kept, "xyabc001", 2, nullptr, 0, id), 0);
        DbcCursorPart *one = nullptr;
        DbcCursorPart *two = nullptr;
        ASSERT_EQ(vdb_get_internal_cursor(&one, cursor, 1), 0);
        ASSERT_EQ(vdb_get_internal_cursor(&two, kept, 2), 0);
        // A busy session survives scheduling rounds.
        for (int round = 0; round < 5; ++round)
            ASSERT_EQ(vdb_schedule(), 0);
        ASSERT_NE(vdb_info.servers, nullptr);
        EXPECT_EQ(vdb_info.servers->sessions->idle_rounds, 0);

        WaitingRows rows(3);
        two->shared->dub->refcount_set = rows.set;
        ASSERT_EQ(vdb_close(kept), 0);
        EXPECT_EQ(two->tis->free_parts, two);

        // Logoff stops the session: the open part and the kept one are
        // closed, and the cursor left open goes with its transaction.
        ASSERT_EQ(vdb_logoff(), 0);
        EXPECT_TRUE(rows.closed());
        EXPECT_EQ(vdb_info.transactions, nullptr);
        EXPECT_FALSE(dbc_part_known(one));
        EXPECT_FALSE(dbc_part_known(two));
        EXPECT_FALSE(dbc_cursor_known(cursor));
    }));
    root.expect_peers_done();
}

// Two mirrors and an audit driver: the drivers start from the last server
// of the definition to the first, each part lives on its own server's
// session, the replicas keep the definition's order and the audit part has
// a chain of its own.
TEST(CursorParts, ReplicaAndAuditChains)
{
    OpenRoot root("xyabc:*:visam&oracle:Y\n", 3);
    root.peer(0).attach("audit", 8, 0, 7).detach(7);
    root.peer(1).attach("oracle", 16, 0x200, 6).detach(6);
    root.peer(2).attach("visam", 16, 0x100, 5).detach(5);
    expect_ok(root.run([&] {
        int id = vdb_start_session("dpt");
        DbcCursor *cursor = nullptr;
        ASSERT_EQ(vdb_open(&cursor, "xyabc001", 4, nullptr, 0, id), 0);
        DbcCursorPart *part = nullptr;
        ASSERT_EQ(vdb_get_internal_cursor(&part, cursor, 4), 0) << vdb_errno;
        DbcSharedInfo *shared = part->shared;

        auto driver = [](const DbcCursorPart *p) { return std::string(p->tis->session->server->server_def->name); };
        // The first server's part stands for the cursor.
        EXPECT_EQ(driver(part), "visam");
        EXPECT_EQ(shared->replicas, part);
        ASSERT_NE(part->next_replica, nullptr);
        EXPECT_EQ(driver(part->next_replica), "oracle");
        EXPECT_EQ(part->next_replica->next_replica, nullptr);
        ASSERT_NE(shared->audit, nullptr);
        EXPECT_EQ(driver(shared->audit), "audit");
        EXPECT_EQ(shared->audit->next_replica, nullptr);
        // The first replica lacks 0x200 in its level: the one that has it serves.
        EXPECT_EQ(shared->current, part->next_replica);
        EXPECT_EQ(shared->dub->count, 3);
        EXPECT_EQ(cursor->parts, part);
        EXPECT_EQ(part->next_of_cursor, nullptr);
        EXPECT_EQ(shared->audit->tis->session->driver_session_id, 7);
        for (DbcCursorPart *p : {part, part->next_replica, shared->audit}) {
            EXPECT_EQ(p->shared, shared);
            EXPECT_EQ(p->cursor, cursor);
            EXPECT_EQ(p->tis->parts, p);
        }

        // Waiting rows put all three on their free lists; a new cursor takes
        // them back together.
        WaitingRows rows(2);
        shared->dub->update_set = rows.set;
        DbcCursorPart *oracle = part->next_replica;
        DbcCursorPart *audit = shared->audit;
        ASSERT_EQ(vdb_close(cursor), 0);
        for (DbcCursorPart *p : {part, oracle, audit}) {
            EXPECT_EQ(p->tis->parts, nullptr);
            EXPECT_EQ(p->tis->free_parts, p);
        }
        DbcCursor *again = nullptr;
        ASSERT_EQ(vdb_open(&again, "xyabc001", 4, nullptr, 0, id), 0);
        DbcCursorPart *back = nullptr;
        ASSERT_EQ(vdb_get_internal_cursor(&back, again, -1), 0);
        EXPECT_EQ(back, part);
        for (DbcCursorPart *p : {part, oracle, audit}) {
            EXPECT_EQ(p->tis->parts, p);
            EXPECT_EQ(p->tis->free_parts, nullptr);
            EXPECT_EQ(p->cursor, again);
        }
        rows.clear();

        // Closing the audit head closes that chain alone.
        ASSERT_EQ(vdb_close_internal(audit), 0);
        EXPECT_EQ(shared->audit, nullptr);
        EXPECT_FALSE(dbc_part_known(audit));
        EXPECT_EQ(shared->dub->count, 2);
        EXPECT_EQ(vdb_cursor_check(part), 0);
        ASSERT_EQ(vdb_close(again), 0);
        EXPECT_FALSE(dbc_part_known(part));
        EXPECT_FALSE(dbc_part_known(oracle));
        EXPECT_TRUE(rows.closed());
        ASSERT_EQ(vdb_logoff(), 0);
    }));
    root.expect_peers_done();
}

// ---- Companies outside 0..999 ------------------------------------------------------------------

TEST(CursorCompanies, OutsideTheRangeNeverReachADriver)
{
    OpenRoot root;
    expect_ok(root.run([&] {
        int id = vdb_start_session("dpt");
        struct Case {
            int default_compnr;
            int asked;
            int shown;
        } cases[] = {{-5, -1, -5}, {3, -5, -5}, {3, 1000, 1000}, {-1, -1, -1}, {3, -2, -2}};
        for (const Case &c : cases) {
            messages().clear();
            DbcCursor *cursor = nullptr;
            ASSERT_EQ(vdb_open(&cursor, "xyabc001", c.default_compnr, nullptr, 0, id), 0);
            DbcCursorPart *part = nullptr;
            EXPECT_EQ(vdb_get_internal_cursor(&part, cursor, c.asked), -1) << c.asked;
            EXPECT_EQ(vdb_errno, E_VDB_NO_COMPNR) << c.asked;
            EXPECT_TRUE(logged("Unknown compnr " + std::to_string(c.shown) + " for ")) << c.asked;
            EXPECT_EQ(cursor->parts, nullptr);
            EXPECT_EQ(vdb_close(cursor), 0);
        }
        EXPECT_EQ(vdb_info.servers, nullptr);
        EXPECT_EQ(vdb_info.table_infos, nullptr);

        // The attach itself: the mapped company, -1 meaning the cursor's default.
        struct AttachCase {
            int mapped;
            int default_compnr;
            int result;
        } attach[] = {{0, 0, 0}, {999, 0, 0}, {1000, 0, -1}, {-5, 3, -1}, {-1, 3, 0}, {-1, -1, -1}, {-1, 1000, -1}};
        DbcTableInfo info{};
        info.table = ddtable("xyabc001");
        DbcTableInSession tis{};
        tis.info = &info;
        for (const AttachCase &c : attach) {
            messages().clear();
            DbcCursor cursor{};
            cursor.default_compnr = int16_t(c.default_compnr);
            DbcSharedInfo shared{};
            shared.mapped_compnr = int16_t(c.mapped);
            DbcCursorPart part{};
            part.shared = &shared;
            part.tis = &tis;
            part.cursor = &cursor;
            vdb_errno = 0;
            EXPECT_EQ(vdb_attach_cursor(&part), c.result) << c.mapped << " " << c.default_compnr;
            EXPECT_EQ(part.attached != 0, c.result == 0) << c.mapped;
            if (c.result < 0) {
                EXPECT_EQ(vdb_errno, E_VDB_NO_COMPNR);
                int shown = c.mapped == -1 ? c.default_compnr : c.mapped;
                EXPECT_TRUE(logged("Wrong compnr " + std::to_string(shown) + " for 'xyabc001'.")) << c.mapped;
            }
            EXPECT_EQ(vdb_detach_cursor(&part), 0);
            EXPECT_EQ(part.attached, 0);
        }
    }));
    EXPECT_EQ(read_file(root.path("peer.log")), "");
}

// A replica chain built by hand: the check covers every part of it.
TEST(CursorCheck, EveryPartOfTheChainsCarriesTheMarker)
{
    OpenRoot root;
    expect_ok(root.run([&] {
        DbcSession session{};
        DbcTableInfo info{};
        DbcTableInSession tis{};
        tis.session = &session;
        tis.info = &info;
        DbcSharedInfo shared{};
        DbcCursorPart parts[3]{};
        for (DbcCursorPart &p : parts) {
            p.tis = &tis;
            p.shared = &shared;
            p.valid = DBC_PART_OPEN;
            dbc_register_part(&p);
        }
        shared.replicas = &parts[0];
        parts[0].next_replica = &parts[1];
        shared.audit = &parts[2];
        for (int broken = 0; broken < 3; ++broken) {
            EXPECT_EQ(vdb_cursor_check(&parts[0]), 0);
            parts[broken].valid = DBC_PART_CLOSED;
            vdb_errno = 0;
            EXPECT_EQ(vdb_cursor_check(&parts[0]), -1) << broken;
            EXPECT_EQ(vdb_errno, E_VDB_BAD_CURSOR);
            parts[broken].valid = DBC_PART_OPEN;
        }
        // A part outside any session is refused too.
        tis.session = nullptr;
        EXPECT_EQ(vdb_cursor_check(&parts[0]), -1);
        tis.session = &session;
        for (DbcCursorPart &p : parts)
            dbc_forget_part(&p);
        EXPECT_EQ(vdb_cursor_check(&parts[0]), -1);
        EXPECT_EQ(vdb_cursor_check(nullptr), -1);
    }));
}

} // namespace
