// Table definitions and driver selection. The table definition file binds
// table and company patterns to server specifications: drivers (possibly on
// another machine), mirrors ("&"), alternatives ("|"), the read driver ("+"),
// an audit server, and remote definitions whose own host's file decides.
// Lines are parsed only as far as lookups need, and everything parsed is kept
// for the process. Also the exchange definition and the host cache.
#include "qpd_tdef.h"

#include "al_alloc.h"
#include "al_env.h"
#include "al_log.h"
#include "al_strm.h"
#include "vdb_errno.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace {

// Memory from permanent() is used as if it starts zeroed: new entries, groups, specifications and
// remote files set only some fields and rely on the rest being null or zero.
constexpr int ALLOC_FLAGS = MAL_GROUP1 | MAL_ZERO;
// get_all_servers and entry_holds stop following remote definitions at this depth, so files that
// name each other in a ring end the search instead of recursing without end.
constexpr int MAX_REMOTE_DEPTH = 8;  // remote files naming each other in a ring
// convert_arguments puts this byte in place of each unquoted comma in driver arguments, so
// "(a,'b,c')" is stored as "a", byte 1, "b,c".
constexpr char ARG_SEPARATOR = '\1';

// kind_of matches these as prefixes, so "oracle7" is a driver too; a name that starts with neither
// "audit" nor one of these is taken as a remote definition, that is, a host name.
const char *const DRIVER_NAMES[] = {"vtam", "kbase_tp", "visam", "kbase", "oracle",
                                    "informix", "sybase", "db2", "msql"};

// Every ServerSpec made by find_or_make, newest first, is kept for the process. Entries share
// these specifications, so entry_holds and table_fixed_driver can compare them by pointer.
ServerSpec *server_list = nullptr;
// state is 0 until read_tabledef succeeds and then 1. Entries are parsed lazily from text as
// lookups need them.
TabledefFile main_file;
// Once specify_server succeeds, lookups and table_in_driver use specified_entry, which matches
// every table and company, and the definition file is not read.
bool server_specified = false;
TabledefEntry specified_entry;

TabledefFile xchdef_file;
// Set only when the exchange file does not exist (ENOENT), so that case is not tried again; other
// read failures are tried again on the next call.
bool xchdef_missing = false;

Stream *default_remote_open(const char *path) { return sopen(path, "rt"); }
// Opens a remote host's definition file in load_remote; tabledef_set_remote_open replaces it, and
// a null argument there restores the default.
TabledefOpenFunction remote_open = default_remote_open;

// A failed lookup is cached too, with resolved false, so that name is not resolved again while it
// is in the cache.
struct HostCacheEntry {
    std::string name;
    bool resolved;
    // IPv4 address in network byte order, as copied from sin_addr.
    unsigned char address[4];
};
// Searched linearly by getprimaryaddrbyname; it grows up to HOST_CACHE_SIZE entries and is never
// emptied.
std::vector<HostCacheEntry> host_cache;

// Nothing in this file frees this memory, so everything parsed lives until the process ends.
void *permanent(size_t size) { return mal_allocater(long(size), ALLOC_FLAGS); }

// Returns null when the allocation fails; callers turn that into E_VDB_MEMORY.
char *save(const std::string &text)
{
    auto *copy = static_cast<char *>(permanent(text.size() + 1));
    if (copy != nullptr)
        std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

// Only blanks, tabs and carriage returns are removed; a text made only of these gives an empty
// string.
std::string trim(const std::string &text)
{
    size_t b = text.find_first_not_of(" \t\r");
    if (b == std::string::npos)
        return "";
    size_t e = text.find_last_not_of(" \t\r");
    return text.substr(b, e - b + 1);
}

// Splits at every separator outside parentheses and single quotes; the
// separator found after each piece (or '\0') goes to connectors.
std::vector<std::string> split_outside(const std::string &text, const char *separators,
                                       std::vector<char> *connectors)
{
    std::vector<std::string> pieces;
    std::string current;
    int depth = 0;
    bool quoted = false;
    for (char c : text) {
        // A quote toggles quoting, and parentheses inside quotes do not change the depth, so
        // "a('x|y')|b" splits only at its last bar.
        if (c == '\'')
            quoted = !quoted;
        else if (!quoted && c == '(')
            ++depth;
        else if (!quoted && c == ')' && depth > 0)
            --depth;
        // strchr also finds the terminator of separators, so without the '\0' check a zero byte in
        // the text would split it.
        if (!quoted && depth == 0 && std::strchr(separators, c) != nullptr && c != '\0') {
            pieces.push_back(current);
            if (connectors)
                connectors->push_back(c);
            current.clear();
            continue;
        }
        current += c;
    }
    // The last piece is always added, so an empty text gives one empty piece and connectors always
    // has one entry per piece; for "a&b|c" with "&|" the pieces are a, b, c and the connectors
    // '&', '|', '\0'.
    pieces.push_back(current);
    if (connectors)
        connectors->push_back('\0');
    return pieces;
}

// Commas outside single quotes become byte 1; the quotes go.
std::string convert_arguments(const std::string &text)
{
    // Nothing is trimmed here; a quote only toggles quoting and is dropped, so "x, 'y,z'" becomes
    // "x", byte 1, " y,z".
    std::string out;
    bool quoted = false;
    for (char c : text) {
        if (c == '\'')
            quoted = !quoted;
        else if (c == ',' && !quoted)
            out += ARG_SEPARATOR;
        else
            out += c;
    }
    return out;
}

const char *local_host_name() { return getsyshostname(); }

// An empty machine means this one. Otherwise both names are resolved and their addresses compared,
// so a name that cannot be resolved counts as another machine.
bool is_local_machine(const std::string &machine)
{
    if (machine.empty())
        return true;
    return hosts_are_aliases(machine.c_str(), local_host_name()) != 0;
}

uint32_t kind_of(const std::string &name)
{
    // "audit" is tested before the driver names. compare works on the first characters of name
    // only, so a name shorter than a driver name never matches it.
    if (name.compare(0, 5, "audit") == 0)
        return SPEC_AUDIT;
    for (const char *driver : DRIVER_NAMES)
        if (name.compare(0, std::strlen(driver), driver) == 0)
            return SPEC_DRIVER;
    return SPEC_REMOTE;
}

// Returns the specification already in server_list that has the same kind and name, and for
// drivers also the same arguments and read flag; otherwise it makes a new one at the head of the
// list. Null after setting E_VDB_MEMORY.
ServerSpec *find_or_make(uint32_t type, const std::string &name, const std::string &args)
{
    for (ServerSpec *s = server_list; s != nullptr; s = s->next) {
        if ((s->type & SPEC_KIND) != (type & SPEC_KIND) || name != s->name)
            continue;
        // Audit servers and remote definitions are shared whatever their arguments or read flag,
        // so the first one made keeps its own flags.
        if ((type & SPEC_KIND) != SPEC_DRIVER)
            return s;
        if (args == s->args && (s->type & SPEC_READ) == (type & SPEC_READ))
            return s;
    }
    auto *s = static_cast<ServerSpec *>(permanent(sizeof(ServerSpec)));
    if (s == nullptr) {
        vdb_errno = E_VDB_MEMORY;
        return nullptr;
    }
    s->type = type;
    s->name = save(name);
    s->args = save(args);
    // A specification whose strings cannot be saved is never linked, so server_list holds only
    // complete ones.
    if (s->name == nullptr || s->args == nullptr) {
        vdb_errno = E_VDB_MEMORY;
        return nullptr;
    }
    s->next = server_list;
    server_list = s;
    return s;
}

// One specification "[machine!]name[+][(arguments)]" of a file whose drivers
// run on host ("" for this machine). None when it is dropped or wrong.
ServerSpec *_define_server(const std::string &text, const std::string &host)
{
    std::string spec = trim(text);
    std::string args;
    // Arguments run from the first '(' to the last ')', or to the end of the text when there is no
    // ')' after it; then the rest is trimmed.
    size_t paren = spec.find('(');
    if (paren != std::string::npos) {
        size_t close = spec.rfind(')');
        args = convert_arguments(spec.substr(paren + 1, close == std::string::npos || close < paren
                                                            ? std::string::npos
                                                            : close - paren - 1));
        spec = trim(spec.substr(0, paren));
    }
    uint32_t read_flag = 0;
    // The '+' is looked for after the arguments are removed, so both "oracle+(db)" and
    // "oracle(db)+" give a read driver "oracle" with arguments "db".
    if (!spec.empty() && spec.back() == '+') {
        read_flag = SPEC_READ;
        spec = trim(spec.substr(0, spec.size() - 1));
    }
    std::string machine;
    size_t bang = spec.find('!');
    if (bang != std::string::npos) {
        machine = spec.substr(0, bang);
        spec = spec.substr(bang + 1);
    }
    // An empty name, such as a blank piece between two '&', is dropped without setting vdb_errno.
    if (spec.empty())
        return nullptr;
    uint32_t kind = kind_of(spec);
    // A remote definition is a host name, so "machine!name" with an unknown name cannot be a
    // remote definition and is reported.
    if (kind == SPEC_REMOTE) {
        if (bang != std::string::npos) {
            vdb_errno = E_VDB_NO_SERVER;
            log_mesg(__FILE_NAME__, __LINE__, "tabledef", 0, "Unknown driver type: %s", text.c_str());
            return nullptr;
        }
        // A host's file naming this machine would lead back here.
        if (!host.empty() && is_local_machine(spec))
            return nullptr;
        return find_or_make(kind | read_flag, spec, "");
    }
    // A driver without a machine runs where its file's drivers run, so a driver listed in host B's
    // file becomes "B!oracle" here.
    if (machine.empty())
        machine = host;
    uint32_t type = kind | read_flag;
    std::string name = spec;
    // A machine that resolves to this host is dropped from the name, so "thishost!oracle" and
    // "oracle" share one specification.
    if (!is_local_machine(machine)) {
        name = machine + "!" + spec;
        type |= SPEC_OTHER_MACHINE;
    }
    return find_or_make(type, name, args);
}

ServerGroup *new_group(ServerSpec *spec)
{
    // The group starts with no next group and no alternatives, because permanent memory is zeroed.
    auto *g = static_cast<ServerGroup *>(permanent(sizeof(ServerGroup)));
    if (g == nullptr) {
        vdb_errno = E_VDB_MEMORY;
        return nullptr;
    }
    g->spec = spec;
    return g;
}

void append_group(TabledefEntry *entry, ServerGroup *group)
{
    // Appends at the tail so groups keep the order of the definition line.
    ServerGroup **tail = &entry->groups;
    while (*tail != nullptr)
        tail = &(*tail)->next_group;
    *tail = group;
}

// Specifications joined by "&" (groups) and "|" (alternatives), then the
// optional audit part. -1 when memory runs out.
int define_servers(TabledefEntry *entry, const std::string &servers, const std::string &audit,
                   const std::string &host)
{
    std::vector<char> connectors;
    std::vector<std::string> specs = split_outside(servers, "&|", &connectors);
    ServerGroup *current = nullptr;
    // Starting as if after '&' makes the first specification open a group. For "a&b|c" the entry
    // gets group a, then group b with alternative c.
    char before = '&';
    for (size_t i = 0; i < specs.size(); ++i) {
        ServerSpec *spec = _define_server(specs[i], host);
        if (spec != nullptr) {
            ServerGroup *node = new_group(spec);
            if (node == nullptr)
                return -1;
            // A '|' after a dropped first specification finds no current group, so the next
            // specification opens a new group instead.
            if (before == '|' && current != nullptr) {
                ServerGroup **alt = &current->next_alt;
                while (*alt != nullptr)
                    alt = &(*alt)->next_alt;
                *alt = node;
            } else {
                append_group(entry, node);
                current = node;
            }
        } else if (vdb_errno == E_VDB_MEMORY) {
            return -1;
        }
        before = connectors[i];
    }

    std::string part = trim(audit);
    // An empty audit part, or one starting with N or n, adds no audit server.
    if (part.empty() || part[0] == 'N' || part[0] == 'n')
        return 0;
    ServerSpec *spec;
    if (part[0] == 'Y' || part[0] == 'y') {
        // "Y" asks for an audit server on the file's host, or on this machine for the main file.
        spec = _define_server("audit", host);
    } else {
        size_t paren = part.find('(');
        std::string machine = trim(part.substr(0, paren));
        std::string rest = paren == std::string::npos ? "" : part.substr(paren);
        // Any other text names the audit machine with optional arguments: "hostb(1,2)" becomes
        // "hostb!audit(1,2)".
        spec = _define_server(machine + "!audit" + rest, host);
    }
    if (spec == nullptr)
        return vdb_errno == E_VDB_MEMORY ? -1 : 0;
    ServerGroup *node = new_group(spec);
    if (node == nullptr)
        return -1;
    append_group(entry, node);
    return 0;
}

bool user_listed(const std::string &users)
{
    // The list is comma-separated and each name is trimmed before it is compared with the current
    // user's name.
    for (const std::string &user : split_outside(users, ",", nullptr))
        if (trim(user) == user_info.username)
            return true;
    return false;
}

// The next line of a file's text from its parse position, without the line
// end; false at the end of the text.
bool next_line(TabledefFile *file, std::string &line)
{
    // parsed is an offset into text, so successive calls walk the file once; read_bse_file always
    // ends the text with a line end.
    const char *start = file->text + file->parsed;
    if (*start == '\0')
        return false;
    const char *end = std::strchr(start, '\n');
    size_t length = end ? size_t(end - start) : std::strlen(start);
    line.assign(start, length);
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    // Steps over the newline too, so the next call starts on the following line.
    file->parsed += length + (end ? 1 : 0);
    return true;
}

// Removes a leading user list; false when the line is not for this user.
bool for_this_user(std::string &line)
{
    // Lines without a leading '{' apply to every user. "{ann,bob}t1:..." keeps "t1:..." for those
    // two users and is skipped for everyone else.
    if (line.empty() || line[0] != '{')
        return true;
    size_t close = line.find('}');
    // A list without '}' makes the line count for no one.
    if (close == std::string::npos)
        return false;
    bool listed = user_listed(line.substr(1, close - 1));
    line.erase(0, close + 1);
    return listed;
}

// Parses lines up to the next entry; none at the end of the definitions.
TabledefEntry *make_spec_entry(TabledefFile *file)
{
    std::string line;
    while (!file->at_end && next_line(file, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        if (!for_this_user(line))
            continue;
        // An entry needs at least two colons: tables, companies, then servers and an optional
        // audit part.
        size_t c1 = line.find(':');
        size_t c2 = c1 == std::string::npos ? std::string::npos : line.find(':', c1 + 1);
        // A line with fewer than two colons ends the definitions: at_end is set and nothing after
        // it is parsed.
        if (c2 == std::string::npos)
            break;
        auto *entry = static_cast<TabledefEntry *>(permanent(sizeof(TabledefEntry)));
        if (entry == nullptr) {
            vdb_errno = E_VDB_MEMORY;
            return nullptr;
        }
        entry->tables = save(trim(line.substr(0, c1)));
        entry->companies = save(trim(line.substr(c1 + 1, c2 - c1 - 1)));
        // Colons inside parentheses or quotes belong to the arguments; the first piece holds the
        // servers and the second the audit part.
        std::vector<std::string> parts = split_outside(line.substr(c2 + 1), ":", nullptr);
        std::string audit = parts.size() > 1 ? parts[1] : "";
        // A failed entry is not linked, so later lookups never see half of an entry.
        if (entry->tables == nullptr || entry->companies == nullptr ||
            define_servers(entry, parts[0], audit, file->host) < 0) {
            vdb_errno = E_VDB_MEMORY;
            return nullptr;
        }
        // Entries are appended in file order, so find_entry returns the first matching line of the
        // file.
        TabledefEntry **tail = &file->entries;
        while (*tail != nullptr)
            tail = &(*tail)->next;
        *tail = entry;
        return entry;
    }
    file->at_end = true;
    return nullptr;
}

// Reads a whole definition file: its text with a line end and a zero byte
// appended. On an open failure the error is logged under subject.
int read_bse_file(TabledefFile *file, Stream *stream, const char *path, const char *subject)
{
    if (stream == nullptr) {
        // errno is saved around log_mesg so the caller still sees why the open failed.
        int error = errno;
        log_mesg(__FILE_NAME__, __LINE__, subject, 0, "%s open error %d", path, error);
        errno = error;
        return -1;
    }
    std::string text;
    char buffer[4096];
    int32_t n;
    while ((n = sread_blok(buffer, sizeof buffer, stream)) > 0)
        text.append(buffer, size_t(n));
    sclose(stream);
    // The added line end makes the last line end in '\n' like every other line.
    text += '\n';
    file->text = save(text);
    if (file->text == nullptr) {
        vdb_errno = E_VDB_MEMORY;
        return -1;
    }
    // Parsing starts again at the top with no entries parsed yet.
    file->parsed = 0;
    file->at_end = false;
    return 0;
}

int read_tabledef()
{
    // A file already read is not read again; state stays 0 after a failure, so the next call tries
    // again.
    if (main_file.state != 0)
        return main_file.state > 0 ? 0 : -1;
    // The path is "lib/tabledef" followed by the release text, opened through open_vse_file.
    std::string path = std::string("lib/tabledef") + get_release();
    Stream *stream = open_vse_file("%s", path.c_str());
    if (stream != nullptr) {
        // Found on the machine named by VSE_REM: that machine runs its drivers.
        const char *where = get_last_exploded_fname_ptr();
        const char *bang = where ? std::strchr(where, '!') : nullptr;
        // The host is kept only when it fits in main_file.host; otherwise the drivers are taken as
        // local.
        if (bang != nullptr && size_t(bang - where) < sizeof main_file.host)
            std::snprintf(main_file.host, sizeof main_file.host, "%.*s", int(bang - where), where);
    }
    if (read_bse_file(&main_file, stream, path.c_str(), "tabledef") < 0) {
        // An unreadable file is tried again on the next lookup.
        return -1;
    }
    main_file.state = 1;
    return 0;
}

// Loads a remote definition's file on first use; false when it cannot be read
// (that server definition is then unreachable for good).
bool load_remote(ServerSpec *spec)
{
    // An unreachable mark is never cleared, so a host whose file failed once is not tried again.
    if (spec->type & SPEC_UNREACHABLE)
        return false;
    if (spec->remote != nullptr)
        return true;
    auto *file = static_cast<TabledefFile *>(permanent(sizeof(TabledefFile)));
    if (file == nullptr)
        return false;
    // The host's name becomes the file's host, so drivers listed there without a machine run on
    // that host.
    std::snprintf(file->host, sizeof file->host, "%s", spec->name);
    // For host "hostb" this opens "hostb!${VSE}/lib/tabledef" followed by the release text.
    std::string path = std::string(spec->name) + "!${VSE}/lib/tabledef" + get_release();
    // A name too long for host is treated like an unreadable file.
    if (std::strlen(spec->name) >= sizeof file->host ||
        read_bse_file(file, remote_open(path.c_str()), path.c_str(), "tabledef") < 0) {
        spec->type |= SPEC_UNREACHABLE;
        return false;
    }
    file->state = 1;
    spec->remote = file;
    return true;
}

bool entry_matches(const TabledefEntry *entry, const char *table, int company)
{
    // scan_compnr gives 2 for "*" with company -1, so any nonzero result counts as a match.
    return scan_table_name(entry->tables, table) && scan_compnr(entry->companies, company) != 0;
}

// The first entry of a file for the table and company, parsing further as
// needed. None when the file has none.
TabledefEntry *find_entry(TabledefFile *file, const char *table, int company)
{
    // Entries already parsed are checked first; further lines are parsed only when none of them
    // match, and those entries are kept for later lookups.
    for (TabledefEntry *e = file->entries; e != nullptr; e = e->next)
        if (entry_matches(e, table, company))
            return e;
    while (TabledefEntry *e = make_spec_entry(file))
        if (entry_matches(e, table, company))
            return e;
    return nullptr;
}

// Collects the groups of an entry; remote definitions bring in the groups of
// their host's entry. -1 after a logged failure.
int get_all_servers(const TabledefEntry *entry, const char *table, int company, TabledefResult *out, int depth)
{
    // Each group is served by its first usable alternative; a group with none fails the whole
    // lookup.
    for (ServerGroup *g = entry->groups; g != nullptr; g = g->next_group) {
        bool served = false;
        for (ServerGroup *alt = g; alt != nullptr && !served; alt = alt->next_alt) {
            ServerSpec *spec = alt->spec;
            if (spec->type & SPEC_UNREACHABLE)
                continue;
            if ((spec->type & SPEC_KIND) != SPEC_REMOTE) {
                if (out->count >= TABLEDEF_MAX_GROUPS) {
                    log_mesg(__FILE_NAME__, __LINE__, "tabledef", 0, "More than %d servers defined for table %s compnr %d",
                             TABLEDEF_MAX_GROUPS, table, company);
                    return -1;
                }
                // The group's head is stored, not the alternative chosen; group_server later picks
                // the first reachable non-remote alternative of that group.
                out->groups[out->count++] = g;
                served = true;
                continue;
            }
            // A remote definition past the depth limit or whose file cannot be read is skipped,
            // and the next alternative is tried.
            if (depth >= MAX_REMOTE_DEPTH || !load_remote(spec))
                continue;
            if (const TabledefEntry *remote = find_entry(spec->remote, table, company))
                if (get_all_servers(remote, table, company, out, depth + 1) < 0)
                    return -1;
            // A remote definition whose host's file has no entry for the table still serves its
            // group, adding no servers.
            served = true;
        }
        if (!served)
            return -1;
    }
    return 0;
}

// 0; -1 when the table definition file cannot be read; -2 after another
// failure.
int lookup(TabledefResult *out, const char *table, int company)
{
    out->count = 0;
    // A specified server replaces the definition file completely.
    if (server_specified)
        return get_all_servers(&specified_entry, table, company, out, 0) < 0 ? -2 : 0;
    if (read_tabledef() < 0)
        return -1;
    const TabledefEntry *entry = find_entry(&main_file, table, company);
    // A table with no entry is not an error here: the result is 0 with count 0.
    if (entry == nullptr)
        return 0;
    return get_all_servers(entry, table, company, out, 0) < 0 ? -2 : 0;
}

// The read group of a result: the last group marked read driver, else the
// first group that is not an audit server.
ServerGroup *read_group(const TabledefResult &result)
{
    // Scans backwards so the last read driver wins: for groups oracle, audit, informix+ the read
    // group is informix+.
    for (int i = result.count - 1; i >= 0; --i) {
        const ServerSpec *spec = group_server(result.groups[i]);
        if (spec != nullptr && (spec->type & SPEC_READ))
            return result.groups[i];
    }
    // Without a read driver the first non-audit group is used; groups whose group_server is null
    // are passed over in both scans.
    for (int i = 0; i < result.count; ++i) {
        const ServerSpec *spec = group_server(result.groups[i]);
        if (spec != nullptr && (spec->type & SPEC_KIND) != SPEC_AUDIT)
            return result.groups[i];
    }
    return nullptr;
}

bool entry_holds(const TabledefEntry *entry, const char *table, const ServerSpec *server, int depth);

bool file_holds(TabledefFile *file, const char *table, const ServerSpec *server, int depth)
{
    // Walks the parsed entries and then parses more, keeping those too, until the definitions end.
    for (TabledefEntry *e = file->entries;; e = e->next) {
        if (e == nullptr && (e = make_spec_entry(file)) == nullptr)
            return false;
        if (!scan_table_name(e->tables, table))
            continue;
        if (entry_holds(e, table, server, depth))
            return true;
        // An entry for this table with companies "*" covers every company, so later lines for the
        // table are not looked at.
        if (scan_compnr(e->companies, -1) == 2)
            return false;
    }
}

bool entry_holds(const TabledefEntry *entry, const char *table, const ServerSpec *server, int depth)
{
    for (const ServerGroup *g = entry->groups; g != nullptr; g = g->next_group)
        for (const ServerGroup *alt = g; alt != nullptr; alt = alt->next_alt) {
            ServerSpec *spec = alt->spec;
            if (spec->type & SPEC_UNREACHABLE)
                continue;
            // Specifications are shared through find_or_make, so pointer equality means the same
            // driver, name and arguments.
            if (spec == server)
                return true;
            if ((spec->type & SPEC_KIND) == SPEC_REMOTE && depth < MAX_REMOTE_DEPTH && load_remote(spec) &&
                file_holds(spec->remote, table, server, depth + 1))
                return true;
        }
    return false;
}

bool host_ok(const char *name, unsigned char address[4])
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo *found = nullptr;
    // Only IPv4 is asked for, and only the first address returned is used.
    if (getaddrinfo(name, nullptr, &hints, &found) != 0 || found == nullptr)
        return false;
    const auto *in = reinterpret_cast<const sockaddr_in *>(found->ai_addr);
    std::memcpy(address, &in->sin_addr, 4);
    freeaddrinfo(found);
    return true;
}

} // namespace

int scan_table_name(const char *patterns, const char *table)
{
    if (patterns == nullptr || table == nullptr)
        return 0;
    for (const std::string &piece : split_outside(patterns, ",", nullptr)) {
        std::string pattern = trim(piece);
        // A pattern matches when it is "*" or the table's full name.
        if (pattern == "*" || pattern == table)
            return 1;
        // A five-character pattern also matches as a prefix: "abcde" matches "abcde01". A table
        // shorter than five characters fails the comparison.
        if (pattern.size() == 5 && std::strncmp(pattern.c_str(), table, 5) == 0)
            return 1;
    }
    return 0;
}

int scan_compnr(const char *patterns, int company)
{
    std::string text = trim(patterns ? patterns : "");
    // No companies at all means every company.
    if (text.empty())
        return 1;
    if (text == "*")
        return company == -1 ? 2 : 1;
    for (const std::string &piece : split_outside(text, ",", nullptr)) {
        std::string number = trim(piece);
        // Only pieces of digits count, so "007" matches company 7 and "1-9" matches nothing.
        if (!number.empty() && number.find_first_not_of("0123456789") == std::string::npos &&
            std::atoi(number.c_str()) == company)
            return 1;
    }
    // A list of numbers also matches -1, the any-company request.
    return company == -1 ? 1 : 0;
}

int get_tabledef(TabledefResult *out, const char *table, int company)
{
    if (out == nullptr || table == nullptr)
        return -1;
    // A file that cannot be read and any later failure both give -1 here.
    return lookup(out, table, company) < 0 ? -1 : 0;
}

int client_get_tabledef(const char *table, int company, TabledefResult *out)
{
    if (out == nullptr || table == nullptr)
        return -1;
    int result = lookup(out, table, company);
    // A file that cannot be read and a table with no servers are logged differently, but both end
    // in E_VDB_NO_SERVER.
    if (result == -1)
        log_mesg(__FILE_NAME__, __LINE__, "tabledef", 0, "could not read tabledef for t%s%03d", table, company);
    else if (result == 0 && out->count == 0)
        log_mesg(__FILE_NAME__, __LINE__, "server_spec", 0, "no server defined for '%s%03d', cannot start driver",
                 table, company);
    if (result < 0 || out->count == 0) {
        vdb_errno = E_VDB_NO_SERVER;
        return -1;
    }
    // Debug bit 0x20 prints every alternative of every group and then the whole server list on
    // stderr.
    if (DEBUG_LEVEL & 0x20) {
        std::fprintf(stderr, "Driver(s) for %s%03d, total %d:\n", table, company, int(out->count));
        for (int i = 0; i < out->count; ++i)
            for (const ServerGroup *alt = out->groups[i]; alt != nullptr; alt = alt->next_alt)
                std::fprintf(stderr, "[%d] dr_type '%s' specs '%s' (type 0%o addr %p)\n", i, alt->spec->name,
                             alt->spec->args, unsigned(alt->spec->type), static_cast<const void *>(alt->spec));
        dump_server_list();
    }
    return 0;
}

ServerGroup *read_driver_for_table(const char *table, int company)
{
    TabledefResult result{};
    ServerGroup *group = nullptr;
    if (client_get_tabledef(table, company, &result) == 0)
        group = read_group(result);
    // The same message covers a failed lookup and a result with no read group.
    if (group == nullptr) {
        log_mesg(__FILE_NAME__, __LINE__, "server_spec", 0, "No ReadDriver defined for '%s%03d'",
                 table ? table : "", company);
        vdb_errno = E_VDB_NO_SERVER;
    }
    return group;
}

ServerSpec *get_dbc_read_driver(const char *table, int company)
{
    ServerGroup *group = read_driver_for_table(table, company);
    return group ? group_server(group) : nullptr;
}

ServerSpec *group_server(const ServerGroup *group)
{
    // Returns the first alternative with neither SPEC_UNREACHABLE nor SPEC_REMOTE bits in its
    // type; null when there is none or group is null.
    for (; group != nullptr; group = group->next_alt)
        if (!(group->spec->type & (SPEC_UNREACHABLE | SPEC_REMOTE)))
            return group->spec;
    return nullptr;
}

uint32_t server_vdb_type(const ServerSpec *spec) { return spec ? spec->type : 0; }

// 1 when an entry for the table, for any company, lists this server directly or through remote
// definitions.
int table_in_driver(const char *table, const ServerSpec *server)
{
    if (table == nullptr || server == nullptr)
        return 0;
    if (server_specified)
        return entry_holds(&specified_entry, table, server, 0) ? 1 : 0;
    if (read_tabledef() < 0)
        return 0;
    return file_holds(&main_file, table, server, 0) ? 1 : 0;
}

int specify_server(const char *text)
{
    if (text == nullptr)
        return -1;
    // A specified server is fixed for the process; a second call is refused and logged.
    if (server_specified) {
        log_mesg(__FILE_NAME__, __LINE__, "server_spec", 0, "Can't redefine server ('%s' ignored)", text);
        return -1;
    }
    if (DEBUG_LEVEL & 0x20)
        std::fprintf(stderr, "Specified server: %s\n", text);
    // The entry is reset first, so a call that ran out of memory leaves no groups behind for the
    // next try.
    specified_entry = TabledefEntry{};
    specified_entry.tables = save("*");
    specified_entry.companies = save("*");
    std::vector<std::string> parts = split_outside(text, ":", nullptr);
    // The text is "servers[:audit]" as in a definition line. With no host, a remote definition
    // naming this machine is kept rather than dropped.
    if (define_servers(&specified_entry, parts[0], parts.size() > 1 ? parts[1] : "", "") < 0)
        return -1;
    server_specified = true;
    return 0;
}

ServerSpec *table_fixed_driver(const char *table)
{
    if (table == nullptr)
        return nullptr;
    if (server_specified) {
        TabledefResult result{};
        if (get_all_servers(&specified_entry, table, -1, &result, 0) < 0)
            return nullptr;
        return group_server(read_group(result));
    }
    if (read_tabledef() < 0)
        return nullptr;
    // Parses the rest of the file so every entry naming the table is seen.
    while (make_spec_entry(&main_file) != nullptr) {
    }
    ServerSpec *fixed = nullptr;
    for (const TabledefEntry *e = main_file.entries; e != nullptr; e = e->next) {
        if (!scan_table_name(e->tables, table))
            continue;
        TabledefResult result{};
        if (get_all_servers(e, table, -1, &result, 0) < 0)
            return nullptr;
        ServerSpec *spec = group_server(read_group(result));
        // All entries for the table must give the same read driver for any company; an entry
        // without one, or a second driver, gives none.
        if (spec == nullptr || (fixed != nullptr && spec != fixed))
            return nullptr;
        fixed = spec;
    }
    // Null also when no entry names the table.
    return fixed;
}

int tbl_in_xchdef(const char *table, int company)
{
    if (table == nullptr)
        return -1;
    if (xchdef_missing)
        return 0;
    // The file is read once; its lines are scanned again on each call, since nothing parsed is
    // kept.
    if (xchdef_file.state == 0) {
        std::string path = std::string("lib/xchdef") + get_release();
        Stream *stream = open_vse_file("lib/%s%s", "xchdef", get_release());
        if (stream == nullptr && errno == ENOENT) {
            xchdef_missing = true;
            return 0;
        }
        if (read_bse_file(&xchdef_file, stream, path.c_str(), "xchdef") < 0)
            return -1;
        xchdef_file.state = 1;
    }
    const char *p = xchdef_file.text;
    while (*p != '\0') {
        const char *end = std::strchr(p, '\n');
        std::string line(p, end ? size_t(end - p) : std::strlen(p));
        p = end ? end + 1 : p + line.size();
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line[0] == '#' || !for_this_user(line))
            continue;
        size_t c1 = line.find(':');
        size_t c2 = c1 == std::string::npos ? std::string::npos : line.find(':', c1 + 1);
        // Unlike the table definitions, a line with fewer than two colons is an error here.
        if (c2 == std::string::npos) {
            log_mesg(__FILE_NAME__, __LINE__, "xchdef", 0, "Bad format while reading xchdef file for table %s%03d",
                     table, company);
            return -1;
        }
        std::string tables = trim(line.substr(0, c1));
        std::string companies = trim(line.substr(c1 + 1, c2 - c1 - 1));
        if (!scan_table_name(tables.c_str(), table) || !scan_compnr(companies.c_str(), company))
            continue;
        std::string flag = trim(line.substr(c2 + 1));
        // The first matching line decides: a flag starting with Y or y gives 1, anything else 0.
        return !flag.empty() && (flag[0] == 'Y' || flag[0] == 'y') ? 1 : 0;
    }
    return 0;
}

int get_audit_hosts(const char *table, int company, char *out, size_t size)
{
    if (out == nullptr || size == 0)
        return -1;
    out[0] = '\0';
    TabledefResult result{};
    if (get_tabledef(&result, table, company) < 0)
        return -1;
    std::string hosts;
    for (int i = 0; i < result.count; ++i) {
        const ServerSpec *spec = group_server(result.groups[i]);
        // Only groups whose server is an audit server contribute a host.
        if (spec == nullptr || (spec->type & SPEC_KIND) != SPEC_AUDIT)
            continue;
        const char *bang = std::strchr(spec->name, '!');
        if (!hosts.empty())
            hosts += ",";
        // The host is the part of the name before '!', or "localhost" for an audit server on this
        // machine; two of them give "hostb,localhost".
        hosts += bang ? std::string(spec->name, size_t(bang - spec->name)) : std::string("localhost");
    }
    // A list that does not fit, terminator included, fails and leaves out empty.
    if (hosts.size() >= size)
        return -1;
    std::memcpy(out, hosts.c_str(), hosts.size() + 1);
    return 0;
}

void dump_server_list()
{
    std::fprintf(stderr, "---------- start global server list -------------\n");
    for (const ServerSpec *s = server_list; s != nullptr; s = s->next)
        std::fprintf(stderr, "server '%s' specs '%s' server %p type 0%o\n", s->name,
                     (s->type & SPEC_KIND) == SPEC_REMOTE ? "*remote*" : s->args, static_cast<const void *>(s),
                     unsigned(s->type));
    std::fprintf(stderr, "--------------- end server list -----------------\n");
}

ServerSpec *server_list_head() { return server_list; }

int getprimaryaddrbyname(const char *name, unsigned char address[4])
{
    if (name == nullptr || *name == '\0')
        return -1;
    // Cached failures answer at once with -1, without resolving again.
    for (const HostCacheEntry &entry : host_cache)
        if (entry.name == name) {
            if (!entry.resolved)
                return -1;
            std::memcpy(address, entry.address, 4);
            return 0;
        }
    HostCacheEntry entry{name, false, {}};
    entry.resolved = host_ok(name, entry.address);
    // A full cache still answers; the name is just resolved again next time.
    if (host_cache.size() < size_t(HOST_CACHE_SIZE))
        host_cache.push_back(entry);
    if (!entry.resolved)
        return -1;
    std::memcpy(address, entry.address, 4);
    return 0;
}

int hosts_are_aliases(const char *a, const char *b)
{
    unsigned char first[4];
    unsigned char second[4];
    if (getprimaryaddrbyname(a, first) < 0 || getprimaryaddrbyname(b, second) < 0)
        return 0;
    // Names are aliases when their first IPv4 addresses are equal; a name that cannot be resolved
    // is never an alias.
    return std::memcmp(first, second, 4) == 0 ? 1 : 0;
}

int host_cache_count() { return int(host_cache.size()); }

void tabledef_set_remote_open(TabledefOpenFunction function)
{
    // A null function restores sopen with mode "rt".
    remote_open = function != nullptr ? function : default_remote_open;
}
