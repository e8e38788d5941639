// Product environment of the base library: where the product lives (the
// product root), which product variables are in force (environment first,
// then the variable files), who the process is (program name, process set,
// emergency functions run on a crash) and the current user's settings.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

struct Stream;

// ---- Product variables (al_gtenv) -----------------------------------------

// Value of a product variable: the environment first, then the variable files
// ("vse_vars" here, "lib/vse_vars" of the product root, "/usr/vse/vse_vars"),
// which are read once per process. nullptr when the variable is undefined.
const char *getvar(const char *name);

// The value of the first variable-file entry with this name, or nullptr. The
// environment is not consulted.
const char *VarlistGet(const char *name);

// Reads the variable files into the variable list; only the first call in a
// process does anything. getvar calls it on its first miss in the environment.
void read_vse_vars();

// Puts "name=value" into the environment; with overwrite 0 an existing
// variable is left as it is (result 0). Result of putenv, or -1 when the
// entry cannot be allocated. The entry stays allocated for the process.
int vorn_setenv(const char *name, const char *value, int overwrite);

// Adds a ready "name=value" entry to the environment; the entry itself becomes
// part of the environment, so it must live as long as the process.
int vorn_putenv(char *entry);

// Removes the first environment entry whose name equals name and closes the
// gap. Always 0, also when there was no such entry.
int vorn_unsetenv(const char *name);

// One text line of a stream, of any length: the line end and a carriage
// return before it are removed, then the text is cut to max characters.
// false at the end of the stream or on a read error before any byte.
bool al_read_line(Stream *stream, std::string &line, size_t max);

// ---- Product root (al_env) ------------------------------------------------

// The product root: VSE, or "/usr/vse" when undefined, one trailing "/"
// removed unless the value is "/". Computed once per cache slot.
const char *get_vse();

// The same for cache slot 0 (the ordinary one, also used by get_vse) or 1.
const char *get_vse_ex(int slot);

// Replaces the ordinary cached product root by a copy of path; an empty or
// missing path is ignored.
void set_vse(const char *path);

// The temporary directory: VSE_TMP, else the product root's "tmp", else
// "/usr/tmp"; a directory that cannot be read and written is logged and
// passed over. Computed once per cache slot (0 ordinary, 1 second).
const char *get_vse_tmp();
const char *get_vse_tmp_ex(int slot);

// The release text, "6.1" for release number 61; each call overwrites it.
const char *get_release();
// Sets the release number, major * 10 + minor.
void set_release(int number);

// Writes into out (size bytes) the path of a product program: VSE_BIN, or
// the product root's "bin", followed by "/", the name and the release text.
// 1 when that file exists, else 0 (also when the path does not fit).
int expand_vorn_prog(const char *name, char *out, size_t size);

// Opens a file below the product root, looked for under the local root and
// then on the machine named by VSE_REM; the name is formatted from format
// (at most 511 characters) and may list alternatives separated by ";".
// open_vse_file opens for reading as text. nullptr when nothing opens.
Stream *open_vse_file(const char *format, ...) __attribute__((format(printf, 1, 2)));
Stream *open_vse_file_ext(const char *format, const char *mode, ...) __attribute__((format(printf, 1, 3)));
Stream *v_open_vse_file(const char *format, const char *mode, va_list arguments)
    __attribute__((format(printf, 1, 0)));

// Host facts, each in a static buffer that is empty when the system cannot
// tell. The host name is VSE_HOSTNAME, else the resource hostname, else the
// system's host name, else its node name.
const char *getsyshostname();
const char *getsyshostsysname();
const char *getsyshostrelease();
const char *getsyshostversion();

// The time source of the product's clock; nullptr puts back the system
// clock. Returns the previous source (nullptr for the system clock). Tests
// use it to run code at a chosen time of day.
using AlClockFunction = time_t (*)();
AlClockFunction al_set_clock(AlClockFunction clock);

// The current local (UTC) time broken down, tm_mon counted from 1 and
// tm_year from 1900. A clock that fails ends the process.
struct tm al_getdate();
struct tm al_getdate_utc();

// Writes the local time as month, day, year modulo 100, hour, minute and
// second, two digits each, into out (13 bytes). Returns out.
char *dte(char *out);

// The host layer's working directory: determined once from the C library,
// or from the first line printed by "pwd" when that fails, and remembered.
// HAL_setcwd replaces the remembered directory (the process stays where it
// is); nullptr makes the next HAL_getcwd determine it afresh. "" when no
// directory can be determined.
const char *HAL_getcwd();
void HAL_setcwd(const char *path);

// ---- Process identity (al_env) --------------------------------------------

// Once per process: emergency handlers for invalid-memory and illegal-
// instruction signals (unless CORE is defined), then, when first_argument is
// given, the process set and the program name taken from it. Always 0.
int BaseInit(const char *first_argument);

// Program name: base name of the first blank-separated word of the first
// argument given to BaseInit, at most 31 characters; "" before BaseInit.
const char *BasePrognameGet();

// The process set: "user@host:pid" or the text given between "<" and ">".
const char *BaseProcessSetGet();

// Sets the process set from text: the part between "<" and ">" when the text
// holds "<", then "@" (or ":"), then ">"; otherwise "%s%s%s:%d" of the login
// name, "@" when that is not empty, the host name and the process id.
void BaseProcessSetSet(const char *text);

void set_program_fullpath(const char *path);
const char *get_program_fullpath();

// ---- Emergency functions (al_env) -----------------------------------------

using AlEmergencyFunction = void (*)();

// Registers a function to be run when the process crashes. 0, or -1 when the
// registry is full.
int al_register_emergency(AlEmergencyFunction function);

// Runs the registered functions, the last registered first. Only the first
// call in a process runs them.
void al_run_emergency();

// ---- The current user's settings (al_env) ---------------------------------

// Field widths are those of the resource table; spare fields keep the layout.
struct UserInfo {
    char usertype;               // "S": no terminal or working-hours checks
    int8_t exec_perms;           // execution permission bits
    char spare1[1];
    char locale[15];             // the user's character-set locale
    char language;               // language code
    char spare2[2];
    char datesep;
    char timesep;
    char thousep;
    char radixchar;
    int8_t history;
    char first_dow;              // resource key "1st_dow": first day of the week
    char startmenu[17];
    char dateformat[7];          // three two-letter groups, e.g. "YYMMDD"
    char dateformat_long[9];
    char dateformat_sep[9];
    char dateformat_long_sep[11];
    char username[9];            // the user whose user file was loaded
    char spare3[9];
    char passwd[32];
    uint8_t compauth[125];       // one bit per company number 0..999
    char spare4[18];
    char company[31];
    char terminal[16];           // copy of TERMINAL, at most 10 characters
    char std_program[17];
    int16_t compnr;
    int16_t starttime;           // working hours, hhmm
    int16_t endtime;
    int16_t lockdelay;
    char *appl_server;
    char *unixuser;              // OS users allowed to act as this user
    char pacc[9];                // package combination
    char *datecurr_text;         // the whole datecurr file
    char *datecurr_entries[8];   // per kind A, C, D, T: first line, last found
    char shell[21];
    int8_t max_main;
    int16_t domaincheck;
    char overflow_ch;
    char hide_ch;
    char noref_ch;
    char input_ch;
    int16_t timer;
    char **vrc_path;             // object search path entries
    int16_t n_vrc_path;          // capacity of vrc_path
    int16_t termauth;            // 1 when the terminal is authorised
    char spare5[2];
    char ghoststart;
    char ghostend;
    int32_t bidi;
    char *startprogram;
    char *startprogram_gui;
    char *system_shell;
};

extern UserInfo user_info;

// ---- User initialisation (al_user) ------------------------------------------

// Start-up globals, filled by _init_user from the product variables.
extern char OSUSERNAME[257];      // the operating-system login name
extern char VORNUSERNAME[9];      // the Vorn user name
extern char TERMINAL[21];         // short terminal identifier
extern char GETCWD[256];          // the working directory
extern char PACKAGE_COMB[16];     // package combination given by the environment
extern int DEBUG_LEVEL;           // debug bits of the process (variable read as octal)
extern int MASKER;                // file creation mask bits, initially 6
extern int USE_BMASK_AS_ABSOLUTE; // MASKER is the whole mask when non-zero

// Further destinations of the user resource table.
extern int32_t unicode_l2d;
extern int32_t compress_iobuf_size;

// User initialisation of ordinary programs (flags 2), the application shell
// (flags 1) and servers (flags 6). Only the first call in a process does
// anything. 0 success; 1 program name unknown or invalid company number;
// 2 terminal not authorised; 3 outside working hours; 4 no operating-system
// user, invalid user name, user file missing or operating-system user not
// allowed to act as the user.
int init_user();
int init_vshell_user();
int init_server_user();
// Flag 2: stop after the user file (no datecurr file, no unixuser check);
// flag 4: keep a working directory given by GETCWD.
int _init_user(int flags);

// Loads the defaults and the user file of user ("lib/user/u/u<user>", then
// "lib/user/u<user>") and checks terminal, working hours and company number.
// Result codes as _init_user.
int read_user_info(const char *user);

// The Vorn user of an operating-system user into name (size bytes): the
// resource vornuser of its user class file "lib/user/c/c<osuser>" (then
// *found is 1), else the operating-system name in lower case. 0, or 4 when
// the operating-system name is longer than 20 characters.
int find_vornusername(const char *osuser, int *found, char *name, size_t size);

// Registers the user resource table and loads the defaults files of all
// programs and of this program. 0, or -1 when the program name is unknown.
int al_load_default_res();

// Reads "lib/datecurr" below the product root into the user's settings.
// 0, or -1 when the file cannot be read.
int read_datecurr_info();

// Kinds of datecurr lines, as get_format_entry takes them.
inline constexpr int DATECURR_A = 1;   // defaults per company
inline constexpr int DATECURR_C = 3;   // currency formats
inline constexpr int DATECURR_D = 5;   // date formats
inline constexpr int DATECURR_T = 7;   // time formats

// Copies field `field` after the key (0 is the first) of the datecurr line
// of that kind whose key equals key into out (size bytes). 0 when the field
// is found, not empty and fits; else 1 with out empty.
int get_format_entry(int kind, int field, const char *key, char *out, size_t size);

// Fields 0, 1 and 2 of the company's A line: its default currency, date and
// time codes. Results as get_format_entry.
int get_default_currency_code(char *out, size_t size, int company);
int get_default_date_code(char *out, size_t size, int company);
int get_default_time_code(char *out, size_t size, int company);

// Field 0 of the C (D, T) line of code into out and field n into out2; with
// code nullptr the company's default code is taken. Either output may be
// nullptr. 0 when every requested field was found, else 1.
int get_currency_format(const char *code, int n, char *out, size_t out_size, char *out2, size_t out2_size,
                        int company);
int get_date_format(const char *code, int n, char *out, size_t out_size, char *out2, size_t out2_size,
                    int company);
int get_time_format(const char *code, int n, char *out, size_t out_size, char *out2, size_t out2_size,
                    int company);

// Non-zero when the user may use the company: always for user type "S",
// otherwise the company's bit in compauth.
int compnr_change_allowed(int company);

// The path of the first vrc_path entry whose code is the two characters of
// code (the entry's text from its fourth character on), or nullptr.
const char *get_vrc_path(const char *code);

// The user's package combination.
const char *alGetPacComb();

// The terminal's full name as the user initialisation found it.
const char *get_tty_name();
