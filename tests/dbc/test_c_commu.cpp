// The driver conversation against a real child process: a scripted peer
// (commu_peer) started from lib/ipc_info in a temporary product root checks
// the exact request bytes and answers with exact bytes. Covers attach with
// both system requests and ATT_SERVER2, sessions, session requests, the
// missing-dictionary loop, detaching that reaps the driver, a dying or
// hostile driver ending the client with status 1, manual mode over private
// named pipes, the missing-list trace and gati stamps.
#include "../common/byte_builder.h"
#include "../al_1/product_root_fixture.h"
#include "al_env.h"
#include "al_log.h"
#include "al_strm.h"
#include "dbc.h"
#include "dbc_commu.h"
#include "dd.h"
#include "ipc.h"
#include "qpd_tdef.h"
#include "vdb_errno.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <vector>

using fixture::count_of;
using fixture::read_file;

namespace {

// The peer binary from the build tree. CommuRoot links it into bin/ so that the ipc_info entry
// ${VSE}/bin/commu_peer resolves to it.
const std::string PEER = std::string(VDB_BIN_DIR) + "/commu_peer";
// The program name set in each child; log() reads that child's log by this name.
const char *const PROG = "commutest";

using testbytes::Bytes;

using testbytes::B;

// Renders bytes as lowercase two-digit hex with no separators, e.g. {0x07, 0x00, 0x2a} becomes
// "07002a". The script text and the expected peer log both use this form, so they compare as plain
// strings.
std::string hex(const Bytes &bytes)
{
    std::string out;
    // Two hex digits plus the terminating NUL; snprintf with sizeof h never writes more.
    char h[3];
    for (uint8_t c : bytes) {
        std::snprintf(h, sizeof h, "%02x", c);
        out += h;
    }
    return out;
}

// Builds the peer's script one command per line. Only expect adds to expected_log, in script
// order; send, die and pause add nothing. expect_peer_saw holds the peer's log against this list.
// Every method returns *this so that a conversation reads as one chain.
struct Script {
    std::string text;
    std::vector<std::string> expected_log;
    Script &expect(const B &b)
    {
        text += "expect " + hex(b.b) + "\n";
        expected_log.push_back(hex(b.b));
        return *this;
    }
    Script &send(const B &b)
    {
        text += "send " + hex(b.b) + "\n";
        return *this;
    }
    Script &die()
    {
        text += "die\n";
        return *this;
    }
    // Makes the peer wait the given milliseconds before its next command. The timeout test uses it
    // to delay an answer before its first byte or in its middle.
    Script &pause(int ms)
    {
        text += "pause " + std::to_string(ms) + "\n";
        return *this;
    }
};

// A product root with the peer as driver "visam" and a small dictionary.
struct CommuRoot : fixture::ProductRoot {
    // Lays out the root. The ipc_info line names driver "visam" as the peer. fd6.1.pt points the
    // dictionary at ${VSE}/dd. dxy.pd defines domain xy.long of type l. The loop adds tables
    // xyabc001 and xyabc002, each with a single field fld000 in that domain.
    CommuRoot()
    {
        std::filesystem::create_symlink(PEER, path("bin/commu_peer"));
        write("lib/ipc_info", "visam p ${VSE}/bin/commu_peer\n");
        write("lib/fd6.1.pt", "d:${VSE}/dd\n");
        write("dd/dxy.pd/dxy.pd", "D\n:NAME:xy.long\n:TYPE:l\n");
        for (const char *t : {"xyabc001", "xyabc002"})
            write(std::string("dd/dxyabc/d") + t,
                  std::string(":RELE:6.1\n:DESC:test table\nF\n:NAME:") + t + ".fld000\n:DOMA:xy.long\n");
    }

    // Runs body in a child inside this root; the peer follows script.
    fixture::Child run(const Script &script, const std::function<void()> &body) const
    {
        // The script is written before the fork, so the peer the child starts can open it through
        // COMMU_PEER_SCRIPT.
        write("script", script.text);
        // The lambda captures by reference and runs in a forked child. Environment changes and
        // globals set there leave the test process untouched.
        return fixture::run_child([&] {
            enter();
            log_set_progname(PROG, LOG_FILE);
            std::strcpy(user_info.pacc, "pt");
            setenv("COMMU_PEER_SCRIPT", path("script").c_str(), 1);
            setenv("COMMU_PEER_LOG", path("peer.log").c_str(), 1);
            body();
        });
    }

    // Splits peer.log into lines. expect_peer_saw expects one hex line per expect command,
    // followed by a final END.
    std::vector<std::string> peer_lines() const
    {
        std::vector<std::string> lines;
        std::istringstream in(read_file(path("peer.log")));
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }
    std::string log() const { return log_text(PROG); }
};

// The client records of one driver with one session.
struct Client {
    // The records are wired together by address: the constructor points session at server and
    // trans, and part_for points part at tis, tis at info and session. A Client must therefore
    // stay where it was built; a copy would still point into the original.
    DbcServer server{};
    DbcTransaction trans{};
    DbcSession session{};
    ServerSpec *spec = nullptr;
    DbcTableInfo info{};
    DbcTableInSession tis{};
    DbcCursorPart part{};

    // A cursor part on the session for table.
    DbcCursorPart *part_for(const DdTable *table)
    {
        // part_for rewires the single part, tis and info each time it is called, so a Client holds
        // one cursor part at a time. The const_cast is needed because info.table is a non-const
        // pointer.
        info.table = const_cast<DdTable *>(table);
        tis.session = &session;
        tis.info = &info;
        part.tis = &tis;
        return &part;
    }

    // The transaction name "dpt" set below and the logon name "abc" are the strings the scripts
    // expect in the session and attach requests. server_id 1 is the "srv 1" / "server 1" seen in
    // the traces.
    Client()
    {
        // Every table is held by the driver "visam".
        if (specify_server("visam") != 0)
            ADD_FAILURE() << "specify_server";
        // If the lookup fails, spec stays null and so does server_def; the tests then fail on
        // attach, not here.
        ServerGroup *group = read_driver_for_table("xyabc001", 0);
        spec = group ? group->spec : nullptr;
        server.server_def = spec;
        server.server_id = 1;
        std::strcpy(vdb_info.logon_name, "abc");
        trans.id = 1;
        std::strcpy(trans.name, "dpt");
        session.server = &server;
        session.transaction = &trans;
    }
};

// The start of every conversation in 6.1b mode: both system requests, then
// ATT_SERVER answered with the given level.
void attach_script(Script &s, int type, int32_t level)
{
    // First system request: type 7, code 5, a 2-byte length of 4, then the 4-byte value 144. The
    // answer is an s16 0 and the result 0.
    s.expect(B().u8(7).s32(5).s16(4).s32(144)).send(B().s16(0).s32(0));
    // The second request's failure is only traced.
    s.expect(B().u8(7).s32(6).s16(6).u8(5).raw(Bytes{'v', 'i', 's', 'a', 'm'}))
        .send(B().s16(0).s32(E_VDB_VERSION));
    // ATT_SERVER is type 0, the driver type byte, s16 2 (the "fformat 2" of the trace) and the
    // logon name. The answer fields, in order, become max_sessions 4, pid 4242, level,
    // max_idle_session 3 and the error 0, as the first test checks field by field.
    s.expect(B().u8(0).u8(type).s16(2).str("abc")).send(B().s32(4).s32(4242).s32(level).u8(3).s32(0));
}

void session_script(Script &s)
{
    // Request type 2 carries the transaction name. The answer's first s32 becomes
    // driver_session_id (5), and the second is the error.
    s.expect(B().u8(2).str("dpt")).send(B().s32(5).s32(0));
}

void detach_script(Script &s)
{
    // Session detach (type 3 with session id 5) goes before server detach (type 1). This matches
    // the tests calling vdb_detach_session before vdb_detach_server.
    s.expect(B().u8(3).s32(5).u8(2)).send(B().s32(0));
    s.expect(B().u8(1)).send(B().s32(0));
}

// The driver type byte of "visam": a local driver.
constexpr int VISAM_TYPE = int(SPEC_DRIVER);

void expect_peer_saw(const CommuRoot &root, const Script &script)
{
    // The peer's log must equal every expect, in order, plus END; any other sequence fails.
    std::vector<std::string> lines = root.peer_lines();
    std::vector<std::string> expected = script.expected_log;
    expected.push_back("END");
    EXPECT_EQ(lines, expected);
}

TEST(CommuExchange, AttachSessionsRequestsAndDetach)
{
    CommuRoot root;
    Script s;
    // Level 0x21 has the 0x20 bit that 0x1f lacks. Here a type 13 request follows attach, while
    // the 0x1f test sees none.
    attach_script(s, VISAM_TYPE, 0x21);
    s.expect(B().u8(13).s16(2).s32(6)).send(B().s32(0));
    session_script(s);
    // Type 6 carries session 5, code 9, a 2-byte length and "hi". The answer's length 3 with "xyz"
    // replaces the caller's message and length.
    s.expect(B().u8(6).s32(5).s32(9).s16(2).u8('h').u8('i')).send(B().s16(3).u8('x').u8('y').u8('z').s32(0));
    // An answer of length 0 leaves msg and len as they were, so "hi" survives (checked below).
    s.expect(B().u8(6).s32(5).s32(10).s16(2).u8('h').u8('i')).send(B().s16(0).s32(0));
    // The action goes out whole as 0x8002, DB_SET_READONLY with the 0x8000 flag. The trace below
    // names only "(2)set_readonly".
    s.expect(B().u8(5).s32(5).s32(0x8002)).send(B().s32(E_VDB_LOCKED));
    detach_script(s);
    std::string err = root.base + "/stderr";
    fixture::Child c = root.run(s, [&] {
        commu_psmode_61b = 1;
        Client client;
        // Preset to -1 so the check after attach shows that attach itself writes 0 for a local
        // driver.
        client.server.host_id = -1;
        ASSERT_EQ(vdb_attach_server(&client.server), 0) << vdb_errno;
        EXPECT_EQ(client.server.host_id, 0);  // a local driver is on this host
        EXPECT_EQ(client.server.pid, 4242);
        EXPECT_EQ(client.server.max_sessions, 4);
        EXPECT_EQ(client.server.level, 0x21);
        EXPECT_EQ(client.server.max_idle_session, 3);
        ASSERT_EQ(vdb_attach_session(&client.session), 0);
        EXPECT_EQ(client.session.driver_session_id, 5);

        const void *msg = "hi";
        int len = 2;
        ASSERT_EQ(vdb_do_exec_session(&client.session, 9, &msg, &len), 0);
        EXPECT_EQ(std::string(static_cast<const char *>(msg), size_t(len)), "xyz");
        msg = "hi";
        len = 2;
        ASSERT_EQ(vdb_do_exec_session(&client.session, 10, &msg, &len), 0);
        EXPECT_EQ(std::string(static_cast<const char *>(msg), size_t(len)), "hi");  // length 0: kept

        // Tracing and the stderr redirect cover only the exec_db call, so the trace file holds
        // that one exchange.
        VDB_DEBUG = VDB_DEBUG_MESSAGE;
        std::freopen(err.c_str(), "w", stderr);
        EXPECT_EQ(vdb_do_exec_db(&client.session, DB_SET_READONLY | 0x8000), -1);
        EXPECT_EQ(vdb_errno, E_VDB_LOCKED);
        VDB_DEBUG = 0;

        // Read before detaching, since detach clears server.rd.
        int32_t child = ipc_connection(client.server.rd)->child_pid;
        ASSERT_EQ(vdb_detach_session(&client.session), 0);
        ASSERT_EQ(vdb_detach_server(&client.server), 0);
        EXPECT_EQ(client.server.rd, nullptr);
        // The driver was waited for: it is no child any more.
        EXPECT_EQ(waitpid(child, nullptr, WNOHANG), -1);
        EXPECT_EQ(errno, ECHILD);
    });
    EXPECT_TRUE(c.ok());
    expect_peer_saw(root, s);
    // The action is named without its flag bits.
    std::string trace = read_file(err);
    EXPECT_EQ(count_of(trace, "-> EXE_DB_CNTR on srv 1 s_id 5 action (2)set_readonly\n<- EXE_DB_CNTR failed errno " +
                                  std::to_string(E_VDB_LOCKED) + "\n"),
              1)
        << trace;
}

TEST(CommuHosts, EachOtherHostKeepsItsId)
{
    // Empty, null and this machine's own name all map to host id 0; other names get positive ids.
    EXPECT_EQ(vlat_get_hid_host(""), 0);
    EXPECT_EQ(vlat_get_hid_host(nullptr), 0);
    if (*getsyshostname() != '\0') {
        EXPECT_EQ(vlat_get_hid_host(getsyshostname()), 0);
    }
    int32_t alpha = vlat_get_hid_host("alpha.example");
    EXPECT_GT(alpha, 0);
    int32_t beta = vlat_get_hid_host("beta.example");
    EXPECT_GT(beta, 0);
    EXPECT_NE(beta, alpha);
    // Host names do not care about case.
    EXPECT_EQ(vlat_get_hid_host("ALPHA.example"), alpha);
    // Asking again for a known host returns the id it already has, not a new one.
    EXPECT_EQ(vlat_get_hid_host("beta.example"), beta);
}

TEST(CommuExchange, LevelWithoutBit20GetsNoAttServer2AndTraces)
{
    CommuRoot root;
    Script s;
    // Level 0x1f, so after the attach exchange only the server detach (type 1) follows.
    attach_script(s, VISAM_TYPE, 0x1f);
    s.expect(B().u8(1)).send(B().s32(0));
    std::string err = root.base + "/stderr";
    std::string timing = root.base + "/chkpnt.log";
    std::string pid_file = root.base + "/pid";
    fixture::Child c = root.run(s, [&] {
        commu_psmode_61b = 1;
        VDB_DEBUG = VDB_DEBUG_MESSAGE;
        std::freopen(err.c_str(), "w", stderr);
        setenv("CHKPNT", "1", 1);
        setenv("CHKPNT_FILE", timing.c_str(), 1);
        // The child's pid goes to a file so the parent can find this process's ":db.<pid>:"
        // records among the timing output.
        fixture::write_file(pid_file, std::to_string(getpid()));
        Client client;
        ASSERT_EQ(vdb_attach_server(&client.server), 0);
        ASSERT_EQ(vdb_detach_server(&client.server), 0);
    });
    EXPECT_TRUE(c.ok());
    expect_peer_saw(root, s);
    // Every exchange is timed, at the outermost level, whatever its result.
    std::string times = read_file(timing);
    std::string tag = ":001:";
    std::vector<std::string> timed;
    // Each record of this process is checked at offset 18 of its line for ":001:", the outermost
    // level. Its text after the next colon, up to the newline, is collected.
    for (size_t at = times.find(":db." + read_file(pid_file) + ":"); at != std::string::npos;
         at = times.find(":db." + read_file(pid_file) + ":", at + 1)) {
        EXPECT_EQ(times.compare(times.rfind('\n', at) + 18, 5, tag), 0) << times;
        size_t text = times.find(':', at + 1) + 1;
        timed.push_back(times.substr(text, times.find('\n', text) - text));
    }
    // Four exchanges are timed: both system requests, including the second one that failed with
    // E_VDB_VERSION, then attach (0) and detach (1).
    EXPECT_EQ(timed, (std::vector<std::string>{"DBC request type  7: retval = 0",
                                               "DBC request type  7: retval = " + std::to_string(E_VDB_VERSION),
                                               "DBC request type  0: retval = 0", "DBC request type  1: retval = 0"}))
        << times;
    std::string trace = read_file(err);
    // The level is traced in octal: 0x1f is 31, shown as 037.
    for (const char *line : {"-> EXE_SYSTEM on server 1 code 6 msglen 6 (\x05visam)\n", "<- EXE_SYSTEM error 511\n",
                             "-> ATT_SERVER: name 'abc' type 16 fformat 2\n",
                             "<- ATT_SERVER ok: id 1 pid 4242 sessions 4 level 037\n", "-> DET_SERVER 1\n"})
        EXPECT_EQ(count_of(trace, line), 1) << line << trace;
    EXPECT_EQ(count_of(trace, "ATT_SERVER2"), 0) << trace;
}

// A driver writes each answer whole. It may take its time to begin an
// answer; an answer that stops in its middle for longer than
// VDB_ANSWER_TIMEOUT, or bytes that no request asked for, mean the client
// reads out of step: the connection is a lost driver (status 1).
TEST(CommuExchange, AnswersThatStopInTheMiddleOrComeUnaskedEndTheConnection)
{
    // Shadows the namespace attach_script so each case can give its own answer to ATT_SERVER. Both
    // system requests succeed here.
    auto attach_script = [](const std::function<void(Script &)> &answer) {
        Script s;
        s.expect(B().u8(7).s32(5).s16(4).s32(144)).send(B().s16(0).s32(0));
        s.expect(B().u8(7).s32(6).s16(6).u8(5).raw(Bytes{'v', 'i', 's', 'a', 'm'})).send(B().s16(0).s32(0));
        s.expect(B().u8(0).u8(VISAM_TYPE).s16(2).str("abc"));
        answer(s);
        return s;
    };
    // A complete ATT_SERVER answer: 4 sessions, pid 0x1234, level 0, 3 idle sessions, error 0.
    const B whole = B().s32(4).s32(0x1234).s32(0).u8(3).s32(0);
    struct Case {
        const char *what;
        std::function<void(Script &)> answer;
        int status;
    } cases[] = {
        {"slow to begin", [&](Script &s) { s.pause(1500).send(whole).expect(B().u8(1)).send(B().s32(0)); }, 0},
        {"stops in its middle",
         [&](Script &s) {
             // Eight bytes arrive, then the peer stalls 3000 ms before the rest. The 1500 ms wait
             // before the first byte in the first case ends with status 0, but this mid-answer
             // stall ends the client with status 1.
             s.send(B().s32(4).s32(0x1234)).pause(3000).send(B().s32(0).u8(3).s32(0));
         },
         1},
        {"bytes after the answer", [&](Script &s) { s.send(B().raw(whole.b).u8(0x77)); }, 1},
    };
    for (const Case &c : cases) {
        CommuRoot root;
        fixture::Child child = root.run(attach_script(c.answer), [] {
            // Set inside the child before the first exchange, so every answer in the case is read
            // under this limit.
            setenv("VDB_ANSWER_TIMEOUT", "1", 1);
            commu_psmode_61b = 1;
            Client client;
            ASSERT_EQ(vdb_attach_server(&client.server), 0) << vdb_errno;
            EXPECT_EQ(client.server.pid, 0x1234);
            EXPECT_EQ(vdb_detach_server(&client.server), 0) << vdb_errno;
        });
        // In the status-1 cases the child does not finish the body; the client itself exits with 1
        // and logs the disconnection.
        ASSERT_TRUE(WIFEXITED(child.status)) << c.what;
        EXPECT_EQ(WEXITSTATUS(child.status), c.status) << c.what;
        if (c.status == 1) {
            EXPECT_NE(root.log().find("Detected server disconnection"), std::string::npos) << c.what;
        }
    }
}

TEST(CommuExchange, FailedAttServerDetachesAndKeepsTheError)
{
    CommuRoot root;
    Script s;
    s.expect(B().u8(7).s32(5).s16(4).s32(144)).send(B().s16(0).s32(0));
    s.expect(B().u8(7).s32(6).s16(6).u8(5).raw(Bytes{'v', 'i', 's', 'a', 'm'})).send(B().s16(0).s32(0));
    // The answer carries E_VDB_USERS as its error. The client still sends the server detach (type
    // 1) before attach returns -1.
    s.expect(B().u8(0).u8(VISAM_TYPE).s16(2).str("abc")).send(B().s32(0).s32(0).s32(0).u8(0).s32(E_VDB_USERS));
    s.expect(B().u8(1)).send(B().s32(0));
    fixture::Child c = root.run(s, [] {
        commu_psmode_61b = 1;
        Client client;
        EXPECT_EQ(vdb_attach_server(&client.server), -1);
        EXPECT_EQ(vdb_errno, E_VDB_USERS);
        EXPECT_EQ(client.server.rd, nullptr);
    });
    EXPECT_TRUE(c.ok());
    expect_peer_saw(root, s);
}

// The DD_INFO_TABLE request the client must send for a table.
Bytes ddinfo_request(const char *table, int compnr)
{
    // Builds the exact DD_INFO_TABLE bytes with the client's own sender. It fills the global commu
    // for table compnr and session 5, writes into a memory stream, and then restores commu. It
    // needs a loaded dictionary, so callers run it after init_local_dd.
    init_dd_mode(1);
    const DdTable *t = ddtable(table);
    EXPECT_NE(t, nullptr) << table;
    Commu saved = commu;
    commu = Commu{};
    commu.type = DD_INFO_TABLE;
    commu.session_id = 5;
    commu.compnr = int16_t(compnr);
    commu.dd_table = t;
    commu.dd_mode = 1;
    commu.refs_enabled = 1;
    Stream *mem = sopenVariableByteArray("w+", 0, 0);
    client_send_commu_funcs[DD_INFO_TABLE](mem);
    void *data = nullptr;
    int32_t length = 0;
    getByteArrayProperties(mem, &data, &length);
    // The bytes are copied out before the stream is closed.
    Bytes out(static_cast<uint8_t *>(data), static_cast<uint8_t *>(data) + length);
    sclose(mem);
    commu = saved;
    return out;
}

B row_request()
{
    // Type 12 (EXE_ROW_CNTR) carries session 5, table "xyabc001", compnr 3, arg 6, a key length of
    // 4 and key value 7. This matches the vdb_do_exec_read_eq(part, 6, key, 4, ..., 3) calls.
    return B().u8(12).s32(5).str("xyabc001").s16(3).s32(6).s16(4).s32(7);
}

B missing_answer(std::initializer_list<const char *> names)
{
    // Each entry is the name zero-padded or cut to 8 bytes plus an s16 compnr of 3. {"xyabc001"}
    // gives 2+4+4+10 = 20 bytes.
    B b;
    b.s16(0).s32(E_VDB_NO_DD).s32(int32_t(names.size()));
    for (const char *n : names) {
        Bytes name(8, 0);
        std::memcpy(name.data(), n, std::min<size_t>(8, std::strlen(n)));
        b.raw(name).s16(3);
    }
    return b;
}

TEST(CommuExchange, MissingDictionariesAreSentAndTheReadRepeated)
{
    CommuRoot root;
    // The peer's script needs the dictionary bytes: made in a child first.
    std::string made = root.base + "/dd.hex";
    // The dictionary bytes can only be made inside the entered root with the dictionary loaded, so
    // a separate child makes them and writes them as hex.
    fixture::Child prep = fixture::run_child([&] {
        root.enter();
        std::strcpy(user_info.pacc, "pt");
        ASSERT_EQ(init_local_dd(), 0);
        fixture::write_file(made, hex(ddinfo_request("xyabc001", 3)) + "\n" + hex(ddinfo_request("xyabc002", 3)));
    });
    ASSERT_TRUE(prep.ok());
    std::string dd = read_file(made);
    std::string dd1 = dd.substr(0, dd.find('\n'));
    std::string dd2 = dd.substr(dd.find('\n') + 1);
    // Guards against an empty or truncated dictionary request before it is put into the script.
    ASSERT_GT(dd1.size(), 40u);

    Script s;
    attach_script(s, VISAM_TYPE, 0);
    session_script(s);
    s.expect(row_request()).send(missing_answer({"xyabc001", "xyabc002"}));
    // The dictionary bytes are already hex, so they go into the script and the expected log by
    // hand, not through expect.
    s.text += "expect " + dd1 + "\n";
    s.expected_log.push_back(dd1);
    // Each dictionary request gets this answer. Once both are sent in list order, the client
    // repeats the row request.
    s.send(B().s16(-2).s32(-3).s32(0));
    s.text += "expect " + dd2 + "\n";
    s.expected_log.push_back(dd2);
    s.send(B().s16(-2).s32(-3).s32(0));
    // The repeated read answers a 4-byte row with value 42, which lands in key[3] and
    // row_answer_len.
    s.expect(row_request()).send(B().s16(4).s32(42).s32(0));
    detach_script(s);
    std::string err = root.base + "/stderr";
    fixture::Child c = root.run(s, [&] {
        commu_psmode_61b = 1;
        ASSERT_EQ(init_local_dd(), 0);
        Client client;
        ASSERT_EQ(vdb_attach_server(&client.server), 0);
        ASSERT_EQ(vdb_attach_session(&client.session), 0);
        init_dd_mode(1);
        const DdTable *t = ddtable("xyabc001");
        ASSERT_NE(t, nullptr);
        DdColumn *key_columns[] = {ddcolumn("xyabc001.fld000"), nullptr};
        ASSERT_NE(key_columns[0], nullptr);
        VDB_DEBUG = VDB_DEBUG_MESSAGE;
        std::freopen(err.c_str(), "w", stderr);
        // The buffer is larger than the 4 key bytes sent, so the answered row can be written back
        // into it.
        unsigned char key[64] = {0, 0, 0, 7};
        ASSERT_EQ(vdb_do_exec_read_eq(client.part_for(t), 6, key, 4, key_columns, 3), 0) << vdb_errno;
        EXPECT_EQ(commu.row_answer_len, 4);
        EXPECT_EQ(key[3], 42);
        VDB_DEBUG = 0;
        ASSERT_EQ(vdb_detach_session(&client.session), 0);
        ASSERT_EQ(vdb_detach_server(&client.server), 0);
    });
    EXPECT_TRUE(c.ok());
    expect_peer_saw(root, s);
    // The key goes out by its columns' values; a row shorter than the
    // table's comes back in bytes.
    std::string trace = read_file(err);
    for (const char *line : {"Send row : 7 \n", "<- EXE_ROW_CNTR: Some DD missing: 2:\n",
                             "<- EXE_ROW_CNTR ok\nRcvd row : 0000002a\n"})
        EXPECT_EQ(count_of(trace, line), 1) << line << trace;
    EXPECT_EQ(count_of(trace, "No row"), 0) << trace;
}

TEST(CommuExchange, UnknownMissingTableFailsTheRead)
{
    CommuRoot root;
    std::string made = root.base + "/dd.hex";
    fixture::Child prep = fixture::run_child([&] {
        root.enter();
        std::strcpy(user_info.pacc, "pt");
        ASSERT_EQ(init_local_dd(), 0);
        fixture::write_file(made, hex(ddinfo_request("xyabc001", 3)));
    });
    ASSERT_TRUE(prep.ok());
    Script s;
    attach_script(s, VISAM_TYPE, 0);
    session_script(s);
    // xyabc001 is known and is sent. xyabc999 is not in the dictionary, so the read fails with
    // E_VDB_NO_DD and no second row request follows; the script goes straight to detach.
    s.expect(row_request()).send(missing_answer({"xyabc001", "xyabc999"}));
    std::string dd1 = read_file(made);
    s.text += "expect " + dd1 + "\n";
    s.expected_log.push_back(dd1);
    s.send(B().s16(-2).s32(-3).s32(0));
    detach_script(s);
    fixture::Child c = root.run(s, [] {
        commu_psmode_61b = 1;
        ASSERT_EQ(init_local_dd(), 0);
        Client client;
        ASSERT_EQ(vdb_attach_server(&client.server), 0);
        ASSERT_EQ(vdb_attach_session(&client.session), 0);
        const DdTable *t = ddtable("xyabc001");
        ASSERT_NE(t, nullptr);
        unsigned char key[64] = {0, 0, 0, 7};
        EXPECT_EQ(vdb_do_exec_read_eq(client.part_for(t), 6, key, 4, nullptr, 3), -1);
        EXPECT_EQ(vdb_errno, E_VDB_NO_DD);
        ASSERT_EQ(vdb_detach_session(&client.session), 0);
        ASSERT_EQ(vdb_detach_server(&client.server), 0);
    });
    EXPECT_TRUE(c.ok());
    expect_peer_saw(root, s);
    EXPECT_EQ(count_of(root.log(), "Tname 'xyabc999' not found"), 1) << root.log();
}

TEST(CommuExchange, TableTheDriverDoesNotHoldIsNotSent)
{
    CommuRoot root;
    Script s;
    attach_script(s, VISAM_TYPE, 0);
    session_script(s);
    s.expect(row_request()).send(missing_answer({"xyabc001"}));
    s.expect(row_request()).send(B().s16(0).s32(E_VDB_NOREC));
    detach_script(s);
    std::string err = root.base + "/stderr";
    std::string cursor = root.base + "/cursor";
    fixture::Child c = root.run(s, [&] {
        commu_psmode_61b = 1;
        ASSERT_EQ(init_local_dd(), 0);
        Client client;
        char tag[16];
        // The trace names a cursor by the part's address in hex, so the child writes that tag for
        // the parent to build the expected line.
        std::snprintf(tag, sizeof tag, "%x", unsigned(reinterpret_cast<uintptr_t>(&client.part)));
        fixture::write_file(cursor, tag);
        // A driver of the same name that the table definitions do not name.
        ServerSpec other{SPEC_DRIVER, const_cast<char *>("visam"), const_cast<char *>(""), nullptr, nullptr};
        client.server.server_def = &other;
        ASSERT_EQ(vdb_attach_server(&client.server), 0);
        ASSERT_EQ(vdb_attach_session(&client.session), 0);
        VDB_DEBUG = VDB_DEBUG_MESSAGE;
        std::freopen(err.c_str(), "w", stderr);
        unsigned char key[64] = {0, 0, 0, 7};
        EXPECT_EQ(vdb_do_exec_read_eq(client.part_for(ddtable("xyabc001")), 6, key, 4, nullptr, 3), -1);
        EXPECT_EQ(vdb_errno, E_VDB_NOREC);
        VDB_DEBUG = 0;
        ASSERT_EQ(vdb_detach_session(&client.session), 0);
        ASSERT_EQ(vdb_detach_server(&client.server), 0);
    });
    EXPECT_TRUE(c.ok());
    expect_peer_saw(root, s);
    std::string trace = read_file(err);
    std::string sent = "-> EXE_ROW_CNTR on cursor " + read_file(cursor) + " (xyabc001003) arg : 6\n";
    // Without key columns the key shows as its bytes.
    for (const std::string &line : {sent + "Send row : 00000007\n", std::string("<- EXE_ROW_CNTR: Some DD missing: 1:\nxyabc001003 \n"),
                                    std::string("-- DD_INFO_TABLE: no send DD of xyabc001 to server 1 level 0\n"),
                                    std::string("<- EXE_ROW_CNTR failed errno 111\n")})
        EXPECT_EQ(count_of(trace, line), 1) << line << trace;
}

TEST(CommuExchange, DeadOrHostileDriverEndsTheClientWithStatus1)
{
    struct Case {
        const char *what;
        bool hostile;
    } cases[] = {{"driver dies", false}, {"missing list of 2^31-1 entries", true}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        CommuRoot root;
        Script s;
        if (k.hostile) {
            attach_script(s, VISAM_TYPE, 0);
            session_script(s);
            // A missing list that claims INT32_MAX entries and then sends none.
            s.expect(row_request()).send(B().s16(0).s32(E_VDB_NO_DD).s32(INT32_MAX));
        } else {
            // The peer exits right after the first system request, so attach meets a closed
            // connection.
            s.expect(B().u8(7).s32(5).s16(4).s32(144)).die();
        }
        fixture::Child c = root.run(s, [&] {
            commu_psmode_61b = 1;
            ASSERT_EQ(init_local_dd(), 0);
            Client client;
            if (k.hostile) {
                ASSERT_EQ(vdb_attach_server(&client.server), 0);
                ASSERT_EQ(vdb_attach_session(&client.session), 0);
                unsigned char key[64] = {0, 0, 0, 7};
                vdb_do_exec_read_eq(client.part_for(ddtable("xyabc001")), 6, key, 4, nullptr, 3);
            } else {
                vdb_attach_server(&client.server);
            }
            _exit(0);  // never reached: the client must end with status 1
        });
        ASSERT_TRUE(WIFEXITED(c.status));
        EXPECT_EQ(WEXITSTATUS(c.status), 1);
        // Both cases log the disconnection exactly once.
        EXPECT_EQ(count_of(root.log(), "Detected server disconnection"), 1) << root.log();
    }
}

TEST(CommuManual, PrivatePipesAndAnExistingNameChecked)
{
    CommuRoot root;
    std::string tmp = root.path("tmp");
    // Names that another user could have prepared are refused.
    struct Case {
        const char *what;
        std::function<void(const std::string &)> make;
    } refused[] = {
        {"regular file", [](const std::string &p) { fixture::write_file(p, "x"); }},
        {"pipe writable by others",
         [](const std::string &p) {
             // chmod follows mkfifo because mkfifo's mode is reduced by the umask, which could
             // clear the bits this case needs.
             mkfifo(p.c_str(), 0600);
             chmod(p.c_str(), 0666);
         }},
    };
    for (const Case &k : refused) {
        SCOPED_TRACE(k.what);
        std::string name = tmp + "/dbs.to.client";
        // Each case starts with no leftover name from the previous one.
        unlink(name.c_str());
        k.make(name);
        fixture::Child c = root.run(Script{}, [&] {
            setenv("DB_MANUAL", "1", 1);
            setenv("VSE_TMP", tmp.c_str(), 1);
            std::freopen((root.base + "/stderr").c_str(), "w", stderr);
            Client client;
            EXPECT_EQ(vdb_attach_server(&client.server), -1);
        });
        EXPECT_TRUE(c.ok());
        std::string err = read_file(root.base + "/stderr");
        EXPECT_EQ(count_of(err, "Can't create stream " + name + " (error "), 1) << err;
        unlink(name.c_str());
    }

    // A whole conversation with a driver started by hand; a private pipe
    // left from an earlier run is taken as it is.
    ASSERT_EQ(mkfifo((tmp + "/dbs.to.client").c_str(), 0600), 0);
    Script s;
    attach_script(s, VISAM_TYPE, 0);
    s.expect(B().u8(1)).send(B().s32(0));
    root.write("script", s.text);
    fixture::Child c = root.run(s, [&] {
        setenv("DB_MANUAL", "1", 1);
        setenv("VSE_TMP", tmp.c_str(), 1);
        std::freopen((root.base + "/stderr").c_str(), "w", stderr);
        pid_t peer = fork();
        if (peer == 0) {
            // The forked peer opens its own end of the pipes in tmp; execl failing ends that child
            // with 127.
            setenv("COMMU_PEER_MANUAL", tmp.c_str(), 1);
            execl(PEER.c_str(), "commu_peer", static_cast<char *>(nullptr));
            _exit(127);
        }
        commu_psmode_61b = 1;
        Client client;
        ASSERT_EQ(vdb_attach_server(&client.server), 0);
        struct stat st {};
        EXPECT_NE(lstat((tmp + "/dbs.to.client").c_str(), &st), 0);  // names removed once open
        ASSERT_EQ(vdb_detach_server(&client.server), 0);
        int status = -1;
        // This child forked the peer, so it reaps it itself and expects exit status 0.
        waitpid(peer, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    });
    EXPECT_TRUE(c.ok());
    expect_peer_saw(root, s);
    EXPECT_EQ(count_of(read_file(root.base + "/stderr"), "Start database server 'visam' manually\n"), 1);
}

TEST(CommuExchange, SqlGetServerReusesSessionsAndServers)
{
    CommuRoot root;
    Script s;
    attach_script(s, VISAM_TYPE, 0);
    // Only one session request per name is scripted. A second vdb_sql_get_server for session "one"
    // must reuse it without asking the peer.
    s.expect(B().u8(2).str("one")).send(B().s32(5).s32(0));
    s.expect(B().u8(2).str("two")).send(B().s32(6).s32(0));
    fixture::Child c = root.run(s, [&] {
        set_vse(root.root.c_str());
        BaseInit("dpt");
        std::strcpy(user_info.pacc, "Install");
        ASSERT_EQ(vdb_logon("abc"), 0);
        commu_psmode_61b = 1;
        ASSERT_EQ(specify_server("visam"), 0);
        ServerGroup *group = read_driver_for_table("xyabc001", 0);
        ASSERT_NE(group, nullptr);
        int one = vdb_start_session("one");
        int two = vdb_start_session("two");
        DbcSession *s1 = nullptr, *s1again = nullptr, *s2 = nullptr;
        DbcServer *v1 = nullptr, *v1again = nullptr, *v2 = nullptr;
        ASSERT_EQ(vdb_sql_get_server(group, one, &s1, &v1, 0), 0) << vdb_errno;
        ASSERT_EQ(vdb_sql_get_server(group, one, &s1again, &v1again, 0), 0);
        EXPECT_EQ(s1again, s1);
        EXPECT_EQ(v1again, v1);
        ASSERT_EQ(vdb_sql_get_server(group, two, &s2, &v2, 0), 0);
        EXPECT_NE(s2, s1);
        // The attach answer allowed 4 sessions, so session "two" shares the first server and
        // session_count reaches 2.
        EXPECT_EQ(v2, v1);  // the server had room for a second session
        EXPECT_EQ(s1->driver_session_id, 5);
        EXPECT_EQ(s2->driver_session_id, 6);
        EXPECT_EQ(v1->session_count, 2);
        // Session 200 was never started, so there is nothing to find.
        EXPECT_EQ(vdb_sql_get_server(group, 200, &s2, &v2, 0), -1);
    });
    EXPECT_TRUE(c.ok());
    expect_peer_saw(root, s);
}

// ---- Without a driver ---------------------------------------------------------------

std::string traced(const std::function<void()> &body)
{
    // Flushing before and after the switch keeps buffered stderr output on the correct side of the
    // redirect.
    std::fflush(stderr);
    char name[] = "/tmp/commu_trace_XXXXXX";
    int fd = mkstemp(name);
    int saved = dup(2);
    // fd 2 is pointed at the temporary file while body runs, and the saved descriptor restores it
    // afterwards.
    dup2(fd, 2);
    body();
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    close(fd);
    std::string text = read_file(name);
    unlink(name);
    return text;
}

TEST(CommuTrace, MissingListTenToALine)
{
    std::vector<MissingDd> list(11);
    for (int i = 0; i < 11; ++i) {
        std::memcpy(list[size_t(i)].name, "ptabc001", 8);
        list[size_t(i)].compnr = int16_t(i);
    }
    // With 10 entries there is one full line of "ptabc001000 " through "ptabc001009 ".
    std::string ten = traced([&] { show_missing_dd("<- EXE_ROW_CNTR", 10, list.data()); });
    std::string line;
    for (int i = 0; i < 10; ++i) {
        char entry[16];
        std::snprintf(entry, sizeof entry, "ptabc001%03d ", i);
        line += entry;
    }
    EXPECT_EQ(ten, "<- EXE_ROW_CNTR: Some DD missing: 10:\n" + line + "\n");
    std::string eleven = traced([&] { show_missing_dd("<- EXE_ROW_CNTR", 11, list.data()); });
    // The 11th entry starts a new line, so 10 entries go on each line.
    EXPECT_EQ(eleven, "<- EXE_ROW_CNTR: Some DD missing: 11:\n" + line + "\nptabc001010 \n");
}

TEST(CommuGati, DrawnClearedOrRefused)
{
    commu.tbl_gati = CommuGati{1, 2, "x"};
    // First argument 1 for EXE_TBL_CNTR clears tbl_gati: time and random become 0 and the stamp
    // empty.
    EXPECT_EQ(set_gati(1, EXE_TBL_CNTR), 0);
    EXPECT_EQ(commu.tbl_gati.time, 0);
    EXPECT_EQ(commu.tbl_gati.random, 0);
    EXPECT_STREQ(commu.tbl_gati.stamp, "");

    time_t before = time(nullptr);
    // First argument 2 for EXE_DB_CNTR stamps db_gati with the current time. Its stamp is that
    // time in UTC as YYYYMMDDHHMMSS, checked against strftime.
    EXPECT_EQ(set_gati(2, EXE_DB_CNTR), 0);
    time_t after = time(nullptr);
    EXPECT_GE(commu.db_gati.time, int32_t(before));
    EXPECT_LE(commu.db_gati.time, int32_t(after));
    time_t stamped = commu.db_gati.time;
    struct tm utc {};
    gmtime_r(&stamped, &utc);
    char expected[32];
    std::strftime(expected, sizeof expected, "%Y%m%d%H%M%S", &utc);
    EXPECT_STREQ(commu.db_gati.stamp, expected);

    // This pair of arguments is refused with -1.
    EXPECT_EQ(set_gati(4, 6), -1);
}

}  // namespace

namespace {

TEST(CommuNames, DdnameAndDetailErrors)
{
    DdTable ordinary{};
    std::strcpy(ordinary.name, "ptabc001");
    ordinary.mode = DD_MODE_CURRENT;
    DdTable alternative = ordinary;
    alternative.mode = DD_MODE_NEW;
    char buffer[COMMU_NAME_LEN + 1] = "zzzzzzzz";
    // In DD_MODE_CURRENT with flag 0, ddname returns the table's own name pointer and leaves the
    // buffer untouched. With flag 1 it copies the name into the buffer and returns the buffer.
    EXPECT_EQ(ddname(&ordinary, buffer, 0), ordinary.name);
    EXPECT_STREQ(buffer, "zzzzzzzz");
    EXPECT_EQ(ddname(&ordinary, buffer, 1), buffer);
    EXPECT_STREQ(buffer, "ptabc001");
    // A DD_MODE_NEW table gets a capitalised first letter in the returned name, while its own name
    // stays unchanged.
    EXPECT_STREQ(ddname(&alternative, buffer, 0), "Ptabc001");
    EXPECT_STREQ(alternative.name, "ptabc001");

    DbcTransaction trans{};
    char *table = buffer;
    char *text = buffer;
    int compnr = 7;
    // With no detail error, the call returns 0, sets table and text to null and compnr to -1.
    EXPECT_EQ(vdb_get_detail_error_by_trans(&table, &compnr, &text, &trans), 0);
    EXPECT_EQ(table, nullptr);
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(compnr, -1);
    trans.detail.error = E_VDB_KEYEXISTS;
    std::strcpy(trans.detail.table, "ptabc002");
    trans.detail.compnr = 12;
    char extra[] = "row 4";
    trans.detail.extra = extra;
    EXPECT_EQ(vdb_get_detail_error_by_trans(&table, &compnr, &text, &trans), E_VDB_KEYEXISTS);
    EXPECT_STREQ(table, "ptabc002");
    EXPECT_EQ(compnr, 12);
    // text points at trans.detail.extra itself, not at a copy.
    EXPECT_EQ(text, extra);
    // Null output pointers are allowed and the error is still returned; a null transaction gives
    // -1.
    EXPECT_EQ(vdb_get_detail_error_by_trans(nullptr, nullptr, nullptr, &trans), E_VDB_KEYEXISTS);
    EXPECT_EQ(vdb_get_detail_error_by_trans(&table, &compnr, &text, nullptr), -1);
}

}  // namespace
