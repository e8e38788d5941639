// Object names and path explosion. Programs never hard-code where an object,
// a form or a data-dictionary file lives: they name it ("F_BRDD:dxyabc400")
// and this unit turns the name into candidate file paths, one after the
// other, using the definition files below the product root (the fd file of a
// package combination, "auditdef" and "isamdef"), the product variables and
// the user's settings. The stream layer opens the candidates in turn.
//
// Name syntax, left to right: options in braces ("{nolog}", "{nosyslog}",
// "{nofdlog}", "{package=PC}", "{cnum=N}"), then alternatives separated by
// ";", each optionally "machine!" and a kind prefix ("F_OBJ:" ...) before
// the name proper; "${NAME}" anywhere stands for a product variable.
//
// Paths are never cut short: a name, candidate or directory that does not
// fit AL_FNAME_SIZE is refused with ENAMETOOLONG, since a truncated path
// names a different file that might well exist.
#pragma once

#include <cstddef>

// Room for one object name or candidate path, with its zero byte.
inline constexpr int AL_FNAME_SIZE = 1024;

// Option bits of a search.
inline constexpr int EXPLODE_NOLOG = 2;     // "{nolog}": no end-of-search message
inline constexpr int EXPLODE_NOFDLOG = 4;   // "{nofdlog}": no message when no definition matched
inline constexpr int EXPLODE_NOSYSLOG = 8;  // "{nosyslog}": no message for a system error

// Kind bits of explode_list.
inline constexpr int EXPLODE_OBJ = 1;
inline constexpr int EXPLODE_FORM = 2;
inline constexpr int EXPLODE_MENU = 4;
inline constexpr int EXPLODE_BRDD = 8;
inline constexpr int EXPLODE_SRC = 16;
inline constexpr int EXPLODE_AUD = 32;
inline constexpr int EXPLODE_TABL = 64;

// One kind prefix: its name (without the ":"), its bit, the name's length.
struct ExplodeKind {
    char name[7];
    int bit;
    int length;
};

// "F_OBJ", "F_FORM", "F_MENU", "F_BRDD", "F_SRC", "F_AUD", "F_TABL", in the
// order in which prefixes are matched.
extern const ExplodeKind explode_list[7];

// One key of a definition file and the ":"-separated directory list of its
// line (shared by all keys of the line).
struct PathEntry {
    const char *dirs;
    const char *key;
};

// One loaded definition file.
struct FileDev {
    PathEntry *table;  // sorted by key
    int count;         // -1 while not loaded
    char machine[32];  // set when the file itself lies on another machine
    char package[32];  // package combination (fd files only)
    bool loaded;
    FileDev *next;     // fd file of the next package combination
};

// One search. Zero it (ExplodeState state{}) before the first call of
// _explode_fname and pass the same record to every further call.
struct ExplodeState {
    bool started;
    int options;               // EXPLODE_NO* bits
    bool alt_started;          // the current alternative has been set up
    int count;                 // candidates asked for within the alternative
    bool advance;              // the next call moves to the next alternative
    bool def_matched;          // some alternative had a kind prefix
    const ExplodeKind *kind;   // kind of the current alternative, or none
    int position;              // offset of the current alternative in the name
    char last[AL_FNAME_SIZE];  // the last candidate handed out
    FileDev *filedev;          // definition file in use
    int company;               // the user's compnr unless "{cnum=N}" says otherwise
    char package[32];          // from "{package=PC}", empty for the user's
    char machine[32];          // machine before the kind prefix of the alternative
    int kind_offset;           // where the kind prefix starts in the alternative
};

// Next candidate path of the object name into out (AL_FNAME_SIZE bytes):
// 1, or 0 when there is none left or stop is non-zero. At the end of a
// fruitless search a message naming caller is logged as the options allow.
int _explode_fname(const char *caller, const char *name, char *out, int stop, ExplodeState *state);

// The n-th candidate (n from 1) of name for one kind into out: 1 when out
// holds it, 0 when there is no n-th candidate, -1 (ENAMETOOLONG) when the
// n-th candidate does not fit size; the caller may go on with n+1.
int explode_name(FileDev *filedev, const char *name, char *out, size_t size, int bits, int n,
                 int company, const char *machine);

// Variable expansion: "${VSE}" is the product root and "${VSE_TMP}" the
// temporary directory of the cache slot, any other "${NAME}" is getvar(NAME);
// text after a "!" is left alone up to the next ":" (the machine named there
// expands it). 1 on success; 0 when a variable is undefined or "${" is not
// closed (out then holds the text up to that point), or when the result does
// not fit size (errno ENAMETOOLONG, out empty).
int expand_fname(const char *text, char *out, size_t size);
int expand_fname_ex(const char *text, char *out, size_t size, int slot);
int _expand_fname(const char *text, char *out, size_t size, int slot);

// Directory number n of the list found for key: n = 0 searches the key
// (init_path), n > 0 gives the following directories. "#" in a directory
// stands for the company number as three digits (the user's when company is
// -1). 1 when out is not empty.
int find_path(const char *key, char *out, size_t size, int n, FileDev *filedev, int company);

// Searches the key with its shorter forms (see al_fpath.cpp); 1 when found,
// its directory list then being the current one.
int init_path(const char *key, FileDev *filedev, int company);

// Loads a definition file below the product root into filedev; qualified
// files (auditdef, isamdef) carry a company qualifier per line. 0 or -1.
int init_filepath(FileDev *filedev, const char *file, int qualified, int refuse_remote);

// The fd file of a package combination ("" for the user's), loaded on first
// use; nullptr when it cannot be loaded (tried again on the next call).
FileDev *load_filedev(FileDev *first, const char *package);

// Loads the audit ("auditdef") or table ("isamdef") definition file once.
// 0 or -1.
int load_auditdev(FileDev *dev, const char *kind_name);

// Audit-file path of a table for a company. 1 on success.
int explode_aname(const char *table, char *out, size_t size, int company);

// Table file of a table for the user's company from the table definition
// file. 1 on success, else out is emptied and the result is 0.
int explode_tname(const char *table, char *out, size_t size);

// Full path of the first candidate of "F_OBJ:object" that opens for reading,
// as the stream layer recorded it; 1 when found, 0 with out empty otherwise
// (also when the path does not fit size, or the user has no package
// combination).
int al_full_object_name(const char *object, char *out, size_t size);
int al_object_avail(const char *object);

// Porting-set mode: decides between 6.1b and 6.1c from where the object
// "oktiex1287" lives. 1 when decided; is_psmode_61b() gives the mode.
int determine_psmode();
int is_psmode_61b();

// The name without a login prefix (":user:passwd:root@" before
// "machine!path"): what may be shown in logs and traces.
const char *strip_login_prefix(const char *name);
