// Fuzz target of sql_parse: any byte string as a query text, compiled over a
// small dictionary and closed again. Built with libFuzzer where clang is the
// compiler; elsewhere (VDB_FUZZ_REPLAY) a plain main replays the files and
// directories named on its command line, so that the seed texts and every
// input that once crashed stay regression cases in every build.
#include "al_env.h"
#include "dd.h"
#include "sql.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

void write_file(const fs::path &path, const std::string &content)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

std::string column(const std::string &name, const std::string &domain, const std::string &more = "")
{
    return "F\n:NAME:" + name + "\n:DOMA:" + domain + "\n" + more;
}

// A product root with two tables that reference each other, so that names,
// keys, combined values and reference routes resolve as in real use.
void make_dictionary()
{
    char pattern[] = "/tmp/fuzz_sql_XXXXXX";
    const char *made = mkdtemp(pattern);
    if (!made) {
        std::perror("mkdtemp");
        std::abort();
    }
    fs::path root = made;
    write_file(root / "lib/fd6.1.pt", "d:${VSE}/dd\n");
    write_file(root / "lib/defaults/all", "pacc: pt\n");
    write_file(root / "dd/dqq.pd/dqq.pd",
               "D\n:NAME:qq.long\n:TYPE:l\nD\n:NAME:qq.dbl\n:TYPE:d\n"
               "D\n:NAME:qq.name\n:TYPE:s\n:CLEN:10\n"
               "D\n:NAME:qq.color\n:TYPE:eE\n:BVAL:3\n:001red~Red\n:002green~Green\n");
    write_file(root / "dd/dqqtab/dqqtab001",
               ":RELE:6.1\n:DESC:fuzz\n" + column("qqtab001.num", "qq.long") +
                   column("qqtab001.amt", "qq.dbl") + column("qqtab001.name", "qq.name") +
                   column("qqtab001.color", "qq.color") +
                   column("qqtab001.arr", "qq.long", ":DEPT:3\n") +
                   "F\n:NAME:qqtab001.pair\n:COMP:qqtab001.num     qqtab001.name    \n"
                   "I\n:IDNO:1\n:KEYF:qqtab001.num\n");
    write_file(root / "dd/dqqtab/dqqtab002",
               ":RELE:6.1\n:DESC:fuzz\n" + column("qqtab002.key", "qq.long") +
                   column("qqtab002.txt", "qq.name") +
                   column("qqtab002.ref", "qq.long", ":REFR:qqtab001.num\n:REMM:1\n") +
                   "I\n:IDNO:1\n:KEYF:qqtab002.key\n");
    fs::create_directories(root / "work");
    fs::create_directories(root / "log");
    set_vse(root.c_str());
    std::strcpy(user_info.pacc, "pt");
    user_info.language = 'E';
    if (chdir((root / "work").c_str()) != 0 || init_local_dd() != 0) {
        std::fprintf(stderr, "fuzz_sql_parse: no dictionary in %s\n", root.c_str());
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = [] {
        make_dictionary();
        return true;
    }();
    (void)ready;
    std::string text(reinterpret_cast<const char *>(data), size);
    QueryTop *top = sql_parse(text.c_str(), nullptr, SQL_RUN_SILENT);
    if (top)
        sql_close(top);
    return 0;
}

#ifdef VDB_FUZZ_REPLAY
#include "replay_inputs.h"
// Replays every file named, or found in a directory named, on the command line.
int main(int argc, char **argv)
{
    int replayed = 0;
    auto replay = [&replayed](const fs::path &file) {
        std::ifstream in(file, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
        ++replayed;
    };
    for_each_fuzz_input(argc, argv, replay);
    std::printf("fuzz_sql_parse: %d inputs replayed\n", replayed);
    return replayed > 0 ? 0 : 1;
}
#endif
