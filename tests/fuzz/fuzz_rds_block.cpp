// Fuzz target of the RDS block reader: any byte string as a block of
// reduced rows from a driver, read into a set of three columns (32-bit, a
// long string of 20, a double). A refused block must leave the set as it
// was; an accepted one must read back row by row and write out as the same
// bytes. Built with libFuzzer where clang is the compiler; elsewhere
// (VDB_FUZZ_REPLAY) a plain main replays the files and directories named on
// its command line, so that the seeds and every input that once crashed stay
// regression cases in every build.
#include "qp.h"
#include "rds.h"
#include "sql.h"

#include "al_strm.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

void check(bool ok, const char *what)
{
    if (!ok) {
        std::fprintf(stderr, "fuzz_rds_block: %s\n", what);
        std::abort();
    }
}

// Large blocks overflow into files of a directory of their own, removed
// when the process ends.
struct TmpDir {
    std::string path;
    TmpDir()
    {
        char pattern[] = "/tmp/fuzz_rds_XXXXXX";
        const char *made = mkdtemp(pattern);
        check(made != nullptr, "no temporary directory");
        path = made;
        setenv("VSE_TMP", made, 1);
    }
    ~TmpDir()
    {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

// A silent current query takes the errors of refused blocks, as a fetch would.
void setup()
{
    static TmpDir dir;
    Qpc_top = qpc_new_top(nullptr, SQL_RUN_SILENT);
    check(Qpc_top != nullptr, "no query top");
}

RdsColumn col(uint8_t type, uint16_t size, uint16_t offset)
{
    RdsColumn c{};
    c.type = type;
    c.size = size;
    c.offset = offset;
    c.depth = 1;
    return c;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = [] {
        setup();
        return true;
    }();
    (void)ready;
    qpc_reset_err();
    RdsColumn cols[] = {col(RDS_LONG, 4, 0), col(RDS_LSTRING, 20, 4), col(RDS_DOUBLE, 8, 24)};
    Rds *rds = rds_open(32, 32, 3, cols, 0, RDS_REDUCED);
    check(rds != nullptr, "rds_open failed");
    int r = rds_read_block_mem(rds, data, size);
    if (r < 0) {
        check(rds->tot_entry == 0 && rds->tot_size == 0, "refused block left rows behind");
        check(Qpc_top->error != 0, "refused block set no query error");
    } else {
        unsigned char row[32];
        int rows = 0;
        rds_start_get_seq(rds);
        int g;
        while ((g = rds_get_seq(rds, row)) == 0)
            rows++;
        check(g == 1, "accepted block failed to read back");
        check(rows == rds->tot_entry, "row count differs from the rows read");
        Stream *s = sopenVariableByteArray("w+", 0, 0);
        check(s != nullptr && rds_write_block(rds, s) == 0, "accepted block failed to write");
        void *mem = nullptr;
        int32_t len = 0;
        getByteArrayProperties(s, &mem, &len);
        check(size_t(len) == size && std::memcmp(mem, data, size) == 0, "block did not write back the same");
        sclose(s);
    }
    rds_close(rds);
    return 0;
}

#ifdef VDB_FUZZ_REPLAY
#include "replay_inputs.h"
// Replays every file named, or found in a directory named, on the command
// line, each followed by a fixed number of mutations of it (bytes changed,
// cut off or repeated), so that a tree without libFuzzer still tries
// the reader's checks on broken blocks.
int main(int argc, char **argv)
{
    int replayed = 0;
    uint32_t state = 12345;
    auto next = [&state] {
        state = state * 1103515245u + 12345u;
        return state >> 8;
    };
    auto run = [](const std::string &bytes) {
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
    };
    auto replay = [&](const fs::path &file) {
        std::ifstream in(file, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        run(bytes);
        ++replayed;
        for (int i = 0; i < 2000 && !bytes.empty(); i++) {
            std::string m = bytes;
            switch (next() % 3) {
            case 0:
                for (uint32_t k = 0, n = 1 + next() % 3; k < n; k++)
                    m[next() % m.size()] = char(next());
                break;
            case 1: m.resize(next() % m.size()); break;
            default: {
                size_t at = next() % m.size();
                m.insert(at, m.substr(at, 1 + next() % 8));
                break;
            }
            }
            run(m);
        }
    };
    for_each_fuzz_input(argc, argv, replay);
    std::printf("fuzz_rds_block: %d inputs replayed\n", replayed);
    return replayed > 0 ? 0 : 1;
}
#endif
