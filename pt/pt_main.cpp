// Entry point of dpt: start-up of the base library and client stack, then the
// command line, each option carried out the moment getopt returns it.
#include "al_env.h"
#include "al_log.h"
#include "al_rand.h"
#include "dd.h"
#include "kss.h"
#include "pt.h"
#include "pt_build_info.h"
#include "vdb_errno.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <unistd.h>

namespace {

// A leading '+' keeps glibc from permuting argv: options after the first
// table name must not be picked up early, because a main option takes all
// later words as its table list.
const char OPTION_STRING[] = "+C:D:I:P:Q:S:T:Y:Z:c:d:i:k:n:o:q:r:t:empvV";

const char PORTINGSET[] = "6.1c.07.08";

// Labels of the build identification lines, padded to 12 characters.
const char *const ident_labels[] = {
    "Port no.    : ", "Date        : ", "Uname       : ", "Machine-id  : ",
    "OS-release  : ", "CFLAGS      : ", "LOADFLAGS   : ",
};

void print_dashes() { std::fprintf(stderr, "%s\n", std::string(55, '-').c_str()); }

void print_version()
{
    print_dashes();
    std::fprintf(stderr, "Portingset  : %s\n", PORTINGSET);
    constexpr size_t MARKER = 10;  // "@(#)(B3 ) "
    for (size_t i = 0; i < std::size(pt_build_ident) && i < 7; ++i)
        std::fprintf(stderr, "%s%s\n", ident_labels[i], pt_build_ident[i] + MARKER);
    print_dashes();
    std::fprintf(stderr, "%s\n", pt_build_notice);
    const char *spec = std::getenv("CONFIGSPEC");
    if (spec && std::strcmp(spec, "PRINT") == 0) {
        std::fprintf(stderr, "Config spec: \n");
        for (const char *line : pt_config_spec)
            if (line[0] != '#')
                std::fprintf(stderr, "%s\n", line);
        print_dashes();
    }
}

int read_number(const char *text) { return static_cast<int>(std::strtol(text, nullptr, 10)); }

void report_lost(const char *file, int error)
{
    std::fprintf(stderr, "%s: cannot write the report to %s: %s\n", log_get_progname(),
                 file ? file : "standard output", std::strerror(error));
    pt_failed = 1;
}

// A report stream that failed to take a line (a full disk, /dev/full) is
// named once on standard error, and the run has not done its work.
// true when it failed.
bool check_report(FILE *stream)
{
    static FILE *reported = nullptr;
    if (stream == nullptr)
        return false;
    if (stream == reported)
        return true;
    // The stream's error flag may be older than errno's last value: a
    // failure only the flag tells of is named as an I/O error.
    errno = 0;
    if (std::fflush(stream) == 0 && !std::ferror(stream))
        return false;
    int error = errno != 0 ? errno : EIO;
    reported = stream;
    report_lost(stream == stdout ? nullptr : pt_outfile, error);
    return true;
}

// The tables of a main option: its argument and every later word.
char *const *table_list(char **argv) { return argv + optind - 1; }

// -C and -S: the create or drop, then the entries are released. The logoff
// of pt_close_db has freed every cursor of the session, and the drop closed
// its own, so the entries are forgotten rather than closed again; a later
// main option of the same command then starts from an empty list.
void create_or_drop(char **argv, int option)
{
    pt_open_db();
    init_table(table_list(argv), option == 'C' ? 0 : 1);
    if (option == 'C')
        create_table();
    else
        drop_table();
    pt_close_db();
    forget_tables();
}

// -I, -P, -Q, -Y and -Z: one pass over the registered tables.
void one_pass(char **argv, int option)
{
    pt_open_db();
    init_table(table_list(argv), 1);
    switch (option) {
    case 'I': insert_rows(pt_tests_per_run); break;
    case 'P': readall(0); break;
    case 'Q': readall(1); break;
    case 'Y': control_checksum(0); break;
    case 'Z': control_checksum(1); break;
    default: break;
    }
    terminate_table();
    pt_close_db();
}

// -T: the runs counter is used up, so a later -T runs again only after a new -k.
void test_runs(char **argv)
{
    pt_open_db();
    while (--pt_runs >= 0) {
        init_table(table_list(argv), 1);
        do_action(pt_tests_per_run, pt_action);
        terminate_table();
    }
    pt_runs = -1;
    pt_close_db();
}

} // namespace

void print_use(const char *program)
{
    // The one-argument options share fixed 64-character slots, printed in a loop.
    static const char one_arg[8][64] = {
        "\nOptions with one argument ( [ default value ] )",
        "\t -c <arg> : define customer number [ 0 ] ",
        "\t -d <arg> : durance for test of one run",
        "\t -k <arg> : specify number of runs [ 1 ]",
        "\t -n <arg> : specify number of tests in one run [ 1 ]",
        "\t -o <arg> : output file [ stdout ]",
        "\t -q <arg> : nr of sets of actions within one transaction [ 1 ]",
        "\t -r <arg> : seed value for randomizer",
    };
    static const char *const rest[] = {
        "\t -t <arg> : specify action",
        "\nOptions without argument ( [ default value ] )",
        "\t -e : print error messages [ no printing ]",
        "\t -m : time measurement per action on [ off ]",
        "\t -p : print each (single) action [ no printing ]",
        "\nMain option",
        "\t -C : create tables",
        "\t -D : generate DD",
        "\t -I : insert rows",
        "\t -P : sequential dump of all rows",
        "\t -Q : sequential dump of all rows including column names",
        "\t -S : drop table",
        "\t -T : perform testrun",
        "\t -Y : checksum for table",
        "\t -Z : checksum per row",
    };
    std::printf("Usage of %s\n", program);
    std::printf("\n%s [-cdiknoqrt arg] [-emp] [-CDITPQSYZ] tbl1 [ tbl2 [ ..]]\n", program);
    for (const char *text : one_arg)
        std::printf("%s\n", text);
    for (const char *text : rest)
        std::printf("%s\n", text);
}

int main(int argc, char **argv)
{
    const char *program = argv[0] ? argv[0] : "dpt";

    pt_errno = &vdb_errno;
    log_set_progname(program, LOG_FILE);
    // Without a user file the user initialisation only logs; dpt runs on.
    init_user();
    // Text is compared and converted in the user's locale; without character
    // sets no text could be compared as the database does. The drivers
    // started later select the same locale.
    if (KSSsetlocale_for_clients(user_info.locale, myhandler) != 0) {
        std::printf("%s: cannot select the locale '%s'\n", program, user_info.locale);
        return 1;
    }
    init_local_dd();
    rnd_init(getpid());
    sOutFp = stdout;

    int c;
    while ((c = getopt(argc, argv, OPTION_STRING)) != -1) {
        switch (c) {
        case 'c': pt_customer_number = read_number(optarg); break;
        case 'd': pt_duration = read_number(optarg); break;
        case 'i': pt_infile = optarg; break;
        case 'k': pt_runs = read_number(optarg); break;
        case 'n': pt_tests_per_run = read_number(optarg); break;
        case 'o': {
            // The earlier report stream stays open, but what could not be
            // written to it is a report lost.
            check_report(sOutFp);
            pt_outfile = optarg;
            // Close-on-exec: driver processes started later must not
            // inherit the report file.
            FILE *fp = std::fopen(optarg, "w+e");
            if (fp == nullptr) {
                std::printf("Can't open %s\n", optarg);
                sOutFp = stdout;
            } else {
                sOutFp = fp;
            }
            break;
        }
        case 'q': pt_quotum = read_number(optarg); break;
        case 'r': rnd_init(read_number(optarg)); break;
        case 't': pt_action = read_number(optarg); break;
        case 'e': pt_option_print_err = 1; break;
        case 'm': pt_option_time = 1; break;
        case 'p':
            pt_option_print_all = 1;
            pt_option_print_err = 1;
            break;
        case 'v':
        case 'V':
            print_version();
            return 0;
        case 'D':
            // The table list is the option's argument and every later word.
            generate_table(table_list(argv));
            break;
        case 'C': case 'S': create_or_drop(argv, c); break;
        case 'I': case 'P': case 'Q': case 'Y': case 'Z': one_pass(argv, c); break;
        case 'T': test_runs(argv); break;
        default:
            // getopt has printed its diagnostic already.
            print_use(program);
            return 1;
        }
    }

    bool lost = check_report(sOutFp);
    if (sOutFp != stdout && std::fclose(sOutFp) != 0 && !lost)
        report_lost(pt_outfile, errno);
    std::printf("%s finished.\n", program);
    check_report(stdout);
    return pt_failed ? 1 : 0;
}
