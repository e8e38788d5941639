// The client side of one database driver in the driver tests: the driver
// started through the client's attach_process, requests written and answers
// read by the client's own message functions, and the handshake every
// session begins with (protocol level, server, session).
#pragma once

#include <gtest/gtest.h>

#include "driver_root.h"

#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "al_log.h"
#include "al_strm.h"
#include "dbc_commu.h"
#include "dd.h"
#include "ipc.h"
#include "rds.h"
#include "vdb_errno.h"

namespace driverclient {

// A big-endian long as the wire and the row images carry it.
inline void put_be32(unsigned char *p, int32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(uint32_t(v) >> (24 - 8 * i));
}

// Runs body in a forked child inside root, logging as progname: the IPC
// layer and the product environment are per process.
inline fixture::Child run_in(const driverroot::DriverRoot &root, const char *progname,
                             const std::function<void()> &body)
{
    return fixture::run_child([&] {
        root.enter();
        log_set_progname(progname, LOG_FILE);
        body();
    });
}

// One buffered update as the client keeps it: sequence number, operation,
// the action flags, and the row image the update carries.
struct UpdateRecord {
    int32_t seq;
    int32_t op;
    int32_t flags;
    std::vector<uint8_t> row;
};

// Writes one block of buffered updates of table in company compnr as the
// client does: the table's name in 8 bytes, the company, and the RDS block
// of the update actions; record(item) gives the UpdateRecord of each item.
// 0 or -1.
template <class Items, class Record>
int write_update_block(Stream *s, DdTable *table, int compnr, const Items &items, Record record)
{
    RdsColMap *map = nullptr;
    int count = 0;
    Rds *rds = rds_open_update_actions(table, &map, &count);
    if (!rds)
        return -1;
    for (int i = 0; i < 3; ++i)
        rds->cols[i].state = RDS_ST_VALUE;
    std::vector<unsigned char> r(size_t(rds->row_len), 0);
    for (const auto &item : items) {
        UpdateRecord rec = record(item);
        put_be32(r.data(), rec.seq);
        put_be32(r.data() + 4, rec.op);
        put_be32(r.data() + 8, rec.flags);
        for (int i = 0; i < count; ++i)
            std::memcpy(r.data() + rds->cols[map[i].rds_col - 1].offset, rec.row.data() + map[i].column->offset,
                        map[i].column->length);
        if (rds_put_seq(rds, r.data()) != 0) {
            rds_close(rds);
            return -1;
        }
    }
    char name8[8] = {};
    std::memcpy(name8, table->name, 8);
    int rc = swrite_blok(name8, 8, s) == 8 && w_short(s, compnr) == 0 && rds_write_block(rds, s) == 0 ? 0 : -1;
    rds_close(rds);
    return rc;
}

struct Client {
    Stream *io[2] = {nullptr, nullptr};
    int32_t session = 0;

    // A fresh request of this type in the client's message record.
    static void start(int type)
    {
        commu = Commu{};
        commu.type = uint8_t(type);
    }

    // One request and its answer; 0 or the error the client was given.
    int exchange() { return commu_exchange(io[0], io[1]) == 0 ? 0 : vdb_errno; }

    // Starts the driver of server "visam".
    void launch() { ASSERT_EQ(attach_process("visam", io, 0, nullptr), 0); }

    // 6.1c mode with the test's buffered-update payload, and protocol
    // level 156, which the driver must accept before anything else.
    void send_level(CommuUpdWriteFn write, CommuUpdErrorFn read_error)
    {
        commu_psmode_61b = 0;
        dbc_set_payloads({nullptr, nullptr, write, read_error});
        const uint8_t level[4] = {0, 0, 0, 156};
        start(EXE_SYSTEM);
        commu.code = 5;
        commu.msg = level;
        commu.msglen = 4;
        ASSERT_EQ(exchange(), 0);
    }

    // ATT_SERVER for user ptuser in file format 2; the answer stays in
    // commu for the caller to look at.
    void attach_server(int driver_type)
    {
        start(ATT_SERVER);
        commu.driver_type = uint8_t(driver_type);
        commu.fformat = 2;
        std::strcpy(commu.logon_name, "ptuser");
        ASSERT_EQ(exchange(), 0);
    }

    // ATT_SESSION for transaction t1; keeps the session id.
    void attach_session()
    {
        start(ATT_SESSION);
        std::strcpy(commu.trans_name, "t1");
        ASSERT_EQ(exchange(), 0);
        session = commu.session_id;
    }

    // DD_INFO_TABLE: the definition of table t in company compnr, with its
    // references when refs_enabled.
    int send_table(DdTable *t, int compnr, int refs_enabled = 0)
    {
        start(DD_INFO_TABLE);
        commu.session_id = session;
        commu.dd_table = t;
        commu.dd_mode = 1;
        commu.compnr = compnr;
        commu.refs_enabled = refs_enabled;
        return exchange();
    }

    // EXE_UPDATE with list, which the test's update payload writes.
    int send_updates(void *list)
    {
        start(EXE_UPDATE);
        commu.session_id = session;
        commu.upd_list = list;
        return exchange();
    }
};

} // namespace driverclient
