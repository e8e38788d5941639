// Chooses the backend of a server from the argument text of its server
// specification: a PostgreSQL connection text for users whose tables
// outgrow one machine, else the path of an SQLite database file.
#include "be_select.h"

#include "al_env.h"
#include "al_log.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>

namespace {

std::string expand_vse(std::string text)
{
    const char *vse = get_vse();
    std::string root = vse ? vse : "";
    for (const char *token : {"${VSE}", "$VSE"}) {
        size_t at;
        while ((at = text.find(token)) != std::string::npos)
            text.replace(at, std::strlen(token), root);
    }
    return text;
}

bool starts_with(const std::string &text, const char *prefix)
{
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

}  // namespace

const Backend *select_backend(const std::string &arguments, std::string *location, const std::string &server_name)
{
    std::string args = arguments;
    while (!args.empty() && (args.back() == ' ' || args.back() == '\n' || args.back() == '\0'))
        args.pop_back();
    size_t first = args.find_first_not_of(' ');
    args = first == std::string::npos ? "" : expand_vse(args.substr(first));
    bool uri = starts_with(args, "postgresql://") || starts_with(args, "postgres://");
    if (uri || starts_with(args, "pg:")) {
        size_t text = uri ? 0 : args.find_first_not_of(' ', 3);
        *location = text == std::string::npos ? "" : args.substr(text);
        // The table definitions turn commas between arguments into byte 1;
        // in a connection text they separate hosts and ports.
        std::replace(location->begin(), location->end(), '\1', ',');
        return &pg_backend;
    }
    const char *vse = get_vse();
    std::string root = vse ? vse : ".";
    if (!args.empty()) {
        *location = args[0] == '/' ? args : root + "/" + args;
        return &sqlite_backend;
    }
    std::string dir = root + "/data";
    // Created with an explicit mode (umask is 0 under init_server): the
    // tables are the user's alone.
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        log_mesg(__FILE_NAME__, __LINE__, "vdbdrv", 0, "cannot create %s", dir.c_str());
    *location = dir + "/" + server_name + ".db";
    return &sqlite_backend;
}
