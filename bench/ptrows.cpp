// ptrows: shows what dpt left in the SQLite database of a product root,
// read directly and not through the client: per test table its row count
// and whether the stored rows keep dpt's checksum rules, then the carrier
// sum over all tables. The demo uses it to show what was written, the insert
// benchmark to make sure the rows it timed are really there.
//
// Usage: ptrows [-c COMPANY] ROOT TABLE...
// Exit status 0 when every table exists and every rule holds, 1 otherwise,
// 2 for a usage error or a database that cannot be read.
#include "pt_rows.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

// Whether the root's table definitions send tables to a PostgreSQL database
// (a server specification with a "pg:" or "postgres" connection text).
bool keeps_tables_in_postgresql(const std::string &root)
{
    std::ifstream in(root + "/lib/tabledef6.1");
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line[0] == '#')
            continue;
        if (line.find("(pg:") != std::string::npos || line.find("(postgres") != std::string::npos)
            return true;
    }
    return false;
}

} // namespace

int main(int argc, char **argv)
{
    int company = 0;
    int first = 1;
    if (argc > 2 && std::strcmp(argv[1], "-c") == 0) {
        company = std::atoi(argv[2]);
        first = 3;
    }
    if (argc - first < 2) {
        std::fprintf(stderr, "usage: %s [-c COMPANY] ROOT TABLE...\n", argv[0]);
        return 2;
    }
    std::string root = argv[first];
    std::string path = ptrows::database_of(root);
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "%s: cannot open %s\n", argv[0], path.c_str());
        if (keeps_tables_in_postgresql(root))
            std::fprintf(stderr,
                         "%s: this root keeps its tables in PostgreSQL, which ptrows does not read: check them\n"
                         "with dpt -Z and dpt -Y (every row and the total must be 0), and look at them with\n"
                         "psql (tables t_<table>_<company>, e.g. t_ptabc001_000)\n",
                         argv[0]);
        sqlite3_close(db);
        return 2;
    }
    int status = 0;
    long total_rows = 0;
    unsigned carrier_high = 0;
    for (int i = first + 1; i < argc; ++i) {
        ptrows::RowLayout layout;
        ptrows::TableCheck check;
        std::string why;
        if (!ptrows::read_row_layout(root, argv[i], layout, why) ||
            ptrows::check_table(db, layout, company, check, why) != 0) {
            std::fprintf(stderr, "%s: %s\n", argv[0], why.c_str());
            sqlite3_close(db);
            return 2;
        }
        if (!check.exists) {
            std::printf("%-10s no table %s\n", argv[i], ptrows::physical_table(argv[i], company).c_str());
            status = 1;
            continue;
        }
        std::printf("%-10s %7ld rows of %d bytes in %s; row sum other than 0: %ld; "
                    "carrier byte 1 sums to %d\n",
                    argv[i], check.rows, layout.row_length, ptrows::physical_table(argv[i], company).c_str(),
                    check.bad_sum + check.bad_length, check.carrier_high);
        if (check.bad_sum + check.bad_length > 0)
            status = 1;
        total_rows += check.rows;
        carrier_high += check.carrier_high;
    }
    std::printf("all tables %7ld rows; carrier byte 1 sums to %d over them (0 when every group "
                "is whole)\n",
                total_rows, int(uint8_t(carrier_high)));
    if (uint8_t(carrier_high) != 0)
        status = 1;
    sqlite3_close(db);
    return status;
}
