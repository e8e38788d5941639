// Table definitions: which database drivers serve a table for a company
// number, read from the table definition file ("lib/tabledef" and the
// release) or from a server list given for all tables. Server specifications
// are kept in one global list for the life of the process; groups of an
// entry are mirrors (each serves the table), alternatives within a group are
// tried in turn. Also the exchange definition ("xchdef") and the host cache
// that decides whether a machine is the local one.
#pragma once

#include <cstddef>
#include <cstdint>

struct Stream;

// Type flags of a server specification; the low six bits hold the kind.
inline constexpr uint32_t SPEC_AUDIT = 0x08;
inline constexpr uint32_t SPEC_DRIVER = 0x10;
inline constexpr uint32_t SPEC_REMOTE = 0x20;
inline constexpr uint32_t SPEC_OTHER_MACHINE = 0x40;
inline constexpr uint32_t SPEC_READ = 0x200;
inline constexpr uint32_t SPEC_UNREACHABLE = 0x400;
inline constexpr uint32_t SPEC_KIND = 0x3f;

inline constexpr int TABLEDEF_MAX_GROUPS = 10;
inline constexpr int HOST_CACHE_SIZE = 32;

struct TabledefFile;

// One distinct server; never freed.
struct ServerSpec {
    uint32_t type;
    char *name;            // type name, "machine!name" on another machine
    char *args;            // arguments, commas outside quotes as byte 1; "" when none
    TabledefFile *remote;  // a remote definition's own file, once tried
    ServerSpec *next;      // global list, newest first
};

// One server of an entry: groups are mirrors, alternatives replace each other.
struct ServerGroup {
    ServerSpec *spec;
    ServerGroup *next_group;
    ServerGroup *next_alt;
};

// One parsed line.
struct TabledefEntry {
    char *tables;     // table patterns
    char *companies;  // company patterns
    ServerGroup *groups;
    TabledefEntry *next;
};

// A whole definition file, parsed as far as lookups needed.
struct TabledefFile {
    char *text;             // file text, a line end and a zero byte appended
    size_t parsed;          // offset of the first line not parsed yet
    bool at_end;            // a line without two ":" or the end was met
    TabledefEntry *entries;
    char host[257];         // host of its drivers, "" for the local machine
    int state;              // 0 not read, 1 read, -1 could not be read
};

struct TabledefResult {
    int16_t count;
    ServerGroup *groups[TABLEDEF_MAX_GROUPS];
};

int client_get_tabledef(const char *table, int company, TabledefResult *out);
int get_tabledef(TabledefResult *out, const char *table, int company);
ServerGroup *read_driver_for_table(const char *table, int company);
ServerSpec *get_dbc_read_driver(const char *table, int company);
uint32_t server_vdb_type(const ServerSpec *spec);
// The server a group stands for: its first alternative that is neither
// unreachable nor a remote definition; none when there is no such one.
ServerSpec *group_server(const ServerGroup *group);
int table_in_driver(const char *table, const ServerSpec *server);
int specify_server(const char *text);
ServerSpec *table_fixed_driver(const char *table);
int tbl_in_xchdef(const char *table, int company);
int get_audit_hosts(const char *table, int company, char *out, size_t size);
void dump_server_list();
ServerSpec *server_list_head();

// Pattern matches: 1 on a match (scan_compnr: 2 for "*" with company -1).
int scan_table_name(const char *patterns, const char *table);
int scan_compnr(const char *patterns, int company);

// Primary IPv4 address of a host from the host cache, resolved and cached on
// first use. 0, or -1 when the name has no address.
int getprimaryaddrbyname(const char *name, unsigned char address[4]);
// Whether two names resolve to the same primary address.
int hosts_are_aliases(const char *a, const char *b);
int host_cache_count();

// How the file of a remote definition is opened ("machine!path", mode "rt");
// the stream layer by default.
using TabledefOpenFunction = Stream *(*)(const char *path);
void tabledef_set_remote_open(TabledefOpenFunction function);
