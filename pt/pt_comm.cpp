// Report lines of the test driver and the naming of error numbers in them.
#include "pt.h"
#include "vdb_errno.h"

#include <cstdlib>

TestTable tbl_info[PT_MAX_TABLES];
int tbl_in_use = 0;

int pt_customer_number = 0;
int pt_duration = 0;
const char *pt_infile = nullptr;
const char *pt_outfile = nullptr;
int pt_quotum = 1;
int pt_option_print_all = 0;
int pt_option_print_err = 0;
int pt_option_time = 0;
int pt_tests_per_run = 1;
int pt_runs = 1;
int pt_action = -1;
FILE *sOutFp = nullptr;
int *pt_errno = &vdb_errno;

namespace {

// Reports name only the errors a porting test expects to meet; everything
// else appears as its number so that unexpected codes stand out.
bool named_in_reports(int n)
{
    return (n >= 100 && n <= 103) || (n >= 106 && n <= 108) || (n >= 110 && n <= 113) ||
           (n >= 201 && n <= 208) || (n >= 501 && n <= 510) || n == 512 || n == 513;
}

} // namespace

const char *get_vdb_err(int number)
{
    static char buf[16];
    if (named_in_reports(number))
        return vdberrorname(number);
    std::snprintf(buf, sizeof buf, "%d", number);
    return buf;
}

int pt_print(const TestTable *table, const char *message)
{
    FILE *out = sOutFp ? sOutFp : stdout;
    int result = 0;
    if (table && pt_option_print_err && *pt_errno != 0) {
        std::fprintf(out, "%s:%s e %s\n", table->name, message, get_vdb_err(*pt_errno));
        *pt_errno = 0;
        result = -1;
    } else if (!table && pt_option_print_err) {
        std::fprintf(out, "Action: %s\n", message);
    } else if (pt_option_print_all) {
        std::fprintf(out, "%s:%s\n", table ? table->name : "", message);
        *pt_errno = 0;
    } else {
        return 0;
    }
    std::fflush(out);
    return result;
}

void myhandler(int severity, const char *message)
{
    std::fputs(message, stdout);
    if (severity == 1)
        std::exit(1);
}
