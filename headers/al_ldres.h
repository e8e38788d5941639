// Resources of the base library: named, typed settings that live in program
// variables. A subsystem registers a table of resource records with their
// defaults; resource files (for all programs, for one program, per user)
// set them from text, the environment can override them, and a command text
// can change the mutable ones at run time. Also the message table of the
// base library, whose texts can be replaced per language.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

// Flags of a resource record. The type is the flags masked with RES_TYPE.
inline constexpr uint32_t RES_CHAR = 0x001;       // one character
inline constexpr uint32_t RES_SHORT = 0x002;      // int16_t
inline constexpr uint32_t RES_INT = 0x004;        // int32_t
inline constexpr uint32_t RES_LONG = 0x008;       // int32_t
inline constexpr uint32_t RES_FLOAT = 0x010;      // float
inline constexpr uint32_t RES_DOUBLE = 0x020;     // double
inline constexpr uint32_t RES_TEXT = 0x040;       // char[size], in place
inline constexpr uint32_t RES_STRING = 0x080;     // char *, a new allocation per setting
inline constexpr uint32_t RES_HANDLER = 0x100;    // set through the record's handler
inline constexpr uint32_t RES_BYTE = 0x200;       // int8_t
inline constexpr uint32_t RES_OCTAL = 0x400;      // integers are read in octal
inline constexpr uint32_t RES_HEX = 0x800;        // integers are read in hexadecimal
inline constexpr uint32_t RES_VERBATIM = 0x1000;  // no escape processing of texts
inline constexpr uint32_t RES_ENV = 0x2000;       // the environment variable overrides
inline constexpr uint32_t RES_CHANGED = 0x4000;   // set to something else than the default
inline constexpr uint32_t RES_MUTABLE = 0x8000;   // run-time changes allowed
inline constexpr uint32_t RES_RESERVED = 0x10000; // empty slot for al_addres_reserved
inline constexpr uint32_t RES_EXPORT = 0x20000;   // put into the environment when set
inline constexpr uint32_t RES_EXPORTED = 0x40000; // the environment no longer overrides
inline constexpr uint32_t RES_SECRET = 0x80000;   // value never shown in traces
inline constexpr uint32_t RES_TYPE = 0x2ff;

struct AlResource;

// Receives the record and the text instead of the plain conversion; 0 or -1.
using AlResHandler = int (*)(AlResource *res, const char *text);
// Called after a run-time change; a negative result makes the change fail.
using AlResChange = int (*)();

// One resource. A table is an array of them ended by a record whose name is
// nullptr or empty; a RES_RESERVED slot without a name does not end it.
struct AlResource {
    const char *name;
    void *dest;               // where the value is stored, as the type says
    uint32_t flags;
    int32_t size;             // RES_TEXT: capacity including the terminator
    const char *def;          // default text, or nullptr
    AlResHandler handler;
    const char *envname;      // nullptr: the name in upper case; "": no variable
    AlResChange change;
};

inline constexpr int AL_MAX_RES_TABLES = 5;

// Registers a table (a table registered already is left alone) and sets
// every resource that has a default and is not RES_CHANGED to its default.
// 0, or -1 when AL_MAX_RES_TABLES tables are registered already.
int al_add_resources(AlResource *table);

// Sets one resource from text; 0 or -1.
int al_setres(AlResource *res, const char *text, int use_handler);

// Finds the resource in the registered tables (and, while a resource file is
// loaded, creates an undefined resource when there is none) and sets it.
int al_setres_by_name(const char *name, const char *text, int use_handler);

// The record of that name in the registered tables, then in the undefined
// resources; with by_environment, the name is compared with the variable
// name of records that have RES_ENV and a variable. Reserved slots are
// skipped. nullptr when there is none.
AlResource *al_findres_by_name(const char *name, int by_environment);

// The current value as text into out (size bytes): 1, or -1 when the
// resource is unknown or of an unknown type.
int al_getres_by_name(const char *name, char *out, size_t size);

// Loads a resource file: "@path" is a path of its own, any other name lies
// below the product root. Lines of another program class are skipped. The
// number of resources set, or -1 when the program name is unknown or the
// file cannot be opened. With a table, only that table is searched while
// the file is read.
int al_loadres(const char *file);
int al_load_specified_res(const char *file, AlResource *table);

// Applies a command of words NAME op value (op "=", "+" or "-"), NAME being
// the variable name of a mutable resource. With a table, only that table is
// searched. 0, or -1 when any word failed; the other words are applied.
int al_updreses_by_comstring(const char *command, AlResource *table);

// One run-time change of the resource with that name (by its variable name
// with by_environment), in the tables given or in all registered ones.
// Unknown and immutable resources are logged and give -1.
int al_updres_by_name(const char *name, const char *text, int op, int by_environment,
                      std::initializer_list<AlResource *> tables = {});
int al_updres_by_res(AlResource *res, const char *text, int op, int use_handler);

// Installs a change function on the first record of that name and makes it
// mutable; 0, or -1 (logged) when there is no such record.
int al_setres_mutfun(const char *name, AlResChange function,
                     std::initializer_list<AlResource *> tables = {});

// Copies record into the first RES_RESERVED slot and sets its default; 0,
// or -1 (logged) when the name exists already or no slot is free.
int al_addres_reserved(const AlResource *record, std::initializer_list<AlResource *> tables = {});

// Every registered resource with its default, to standard error.
void al_dump_res();

// The program class of a program name: lower case, "." and "*" removed.
// out must hold strlen(program_name) + 1 bytes. Returns out.
char *cvt_class_name(char *out, const char *program_name);

// Leading integer of text as sscanf reads it: decimal, or octal with
// RES_OCTAL, or hexadecimal (optional "0x") with RES_HEX in flags. 0 when
// there is no number; out-of-range values are clamped to LONG_MIN/LONG_MAX.
long ascii_to_long(const char *text, uint32_t flags);

// Lower-cases text in place and returns it.
char *res_tolower(char *text);

// Escape decoding of resource and message texts ("\n", "\t", "\0x41",
// "\101"... and "^X" for control characters; a KSS 4-byte sequence is copied
// unchanged). Writes at most size - 1 bytes and a terminator; returns the
// decoded length, which may exceed size - 1 when the text did not fit.
size_t al_decode_escapes(char *out, size_t size, const char *text);

// ---- Message table of the base library --------------------------------------

extern const char *AL_RESNOTFND;
extern const char *AL_BADRESTYPE;
extern const char *AL_MAXRES;
extern const char *AL_UNEXEOL;
extern const char *AL_VRCN;
extern const char *AL_MAXVRC;
extern const char *AL_CANTOPEN;
extern const char *AL_BADSETNO;
extern const char *AL_DISCARD;
extern const char *AL_IDENTICAL;
extern const char *AL_OVERLAP;
extern const char *AL_UNEXPEOF;
extern const char *AL_EMPTYSTR;
extern const char *AL_UNKENT;

// Puts the built-in texts into the message table; only the first call does
// anything.
void init_default_al_text();

// Replaces the texts from the language text file "lib/text/al_msg.<c>" below
// the product root, where c is the language character ('3'). Lines are
// "NAME text" (blanks or a tab between), "#" begins a comment, texts are
// escape-decoded; a text whose printf conversions differ from the built-in
// one is refused. The file is read only when the language changes. 0, or -1
// when the file cannot be opened (the built-in texts are in force then).
int init_al_messages(int language);
