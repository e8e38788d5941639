// Memory allocator of the base library. Every allocation of the program goes
// through mal_allocater; the flags say which group the memory comes from,
// whether it may be freed on its own and whether it is cleared. Permanent
// memory is carved without overhead and lives for the process; freeable
// memory carries a header and can be given back block by block; a group
// reserved under an id can be released as a whole. Fixed-size records that
// come and go often are served from entry pools with a preallocated array.
// Single-threaded: nothing here locks.
#pragma once


// Allocation flags. The combinations in use are 1 (permanent), 33 (permanent,
// cleared), 18 (freeable), 50 (freeable, cleared) and 52 (freeable, cleared,
// group by id). Without a group bit the memory comes from the second group.
inline constexpr int MAL_GROUP1 = 0x01;    // the first group (permanent memory)
inline constexpr int MAL_GROUP2 = 0x02;    // the second group
inline constexpr int MAL_BY_ID = 0x04;     // the group whose id is passed
inline constexpr int MAL_GROUP = 0x08;     // the group record passed
inline constexpr int MAL_FREEABLE = 0x10;  // has a header, may be given to mal_free
inline constexpr int MAL_ZERO = 0x20;      // the memory is cleared

// Passed to mal_reserve_id for "no particular id": the next free number.
inline constexpr long MAL_ID_NONE = -1;

// Sections of the m_help report; 0 prints the areas and the group summaries.
inline constexpr int MAL_HELP_AREAS = 01;   // free and used areas
inline constexpr int MAL_HELP_GROUPS = 02;  // one summary line per group
inline constexpr int MAL_HELP_BLOCKS = 04;  // every block of every group

// A group of memory; obtained with mal_group and passed with MAL_GROUP.
struct MalGroup;

// Entry pool. Entries are numbered from 1. While an entry is free its first
// byte (fewer than 256 entries) or first two bytes, big-endian (fewer than
// 65536 entries, entry length at least 2), hold the number of the next free
// entry, 0 ending the list. Initialise next_free to -1; the free list is
// threaded through the array on first use. Entries beyond the array come from
// `group`: -1 permanent memory, 0 the default group, else that group id.
struct MalEntryPool {
  void *array;    // count * length bytes
  int count;      // entries in the array
  int length;     // bytes per entry
  int next_free;  // -1 before first use, 0 when the array is exhausted
  long group;
};

// Process-wide figures, in bytes.
struct MalTotals {
  long total;    // obtained from the platform and not given back
  long current;  // held by groups
  long free;     // in the process-wide list of free areas
  long in_use;   // handed out: freeable blocks with their headers, permanent memory
  long groups;   // number of groups, the first two included
};

// Figures of one group, in bytes. area = in_use + permanent + free + tail + lost.
struct MalGroupInfo {
  long id;
  long step;         // growth step
  long area;         // memory held by the group
  long in_use;       // freeable blocks in use, headers included
  long used_blocks;  // their number
  long permanent;    // carved without header, text areas included
  long free;         // free blocks
  long free_blocks;  // their number
  long tail;         // still free at the end of the current area
  long lost;         // remnants too small to become a block
};

// Called with the requested size when memory runs out, before the
// allocation returns nullptr.
using MalErrorHook = void (*)(long size);

// `size` bytes from the group chosen by `flags` (with MAL_BY_ID the group
// whose id is `group`), rounded up to a multiple of 8; nullptr when memory
// runs out or the group does not exist. A negative size ends the process.
void *mal_allocater(long size, int flags, long group = 0);
void *mal_allocater(long size, int flags, MalGroup &group);  // MAL_GROUP
MalGroup *mal_group(long id);  // nullptr for an unknown id

// The caller of a free, for the bad-free report. The builtins in a default
// argument name the calling line, with every compiler this builds with.
struct MalWhere {
    const char *file;
    int line;
    static MalWhere current(const char *file = __builtin_FILE(), int line = __builtin_LINE())
    {
        return {file, line};
    }
    const char *file_name() const { return file; }
    int line_number() const { return line; }
};

// Gives back a MAL_FREEABLE block; nullptr is ignored. Anything else ends the
// process with a report naming the caller's source file and line.
void mal_free(void *block, MalWhere where = MalWhere::current());
// Grows a freeable block, keeping its contents and group; nullptr allocates
// with flags 18. On failure the old block stays valid and nullptr is returned.
void *mal_realloc(void *block, long size,
                  MalWhere where = MalWhere::current());
// A copy of `text`; without MAL_FREEABLE it is packed into the group's text
// area, and every empty text is the same shared one. nullptr gives nullptr.
char *mal_strsave(const char *text, int flags, long group = 0);
void *mal_memsave(const void *data, long length, int flags, long group = 0);

// Creates the group `id` (nothing happens when it exists) or, with
// MAL_ID_NONE, a group under the lowest free number from 3 up. The growth step
// is rounded up to a multiple of 1024, 4096 when 0. Returns the id.
long mal_reserve_id(long id, long step);
// Releases all memory of a group and the group itself; -1 for an unknown id
// and for the first two groups, which live as long as the process.
int mal_free_id(long id);
// Releases all memory of a group but keeps the group for further use.
int mal_reset_id(long id);

// A cleared entry: from the array while it lasts, then from the pool's
// group. nullptr when the pool cannot number its entries (reported on
// standard error) or memory runs out.
void *mal_new_entry(MalEntryPool *pool);
// Array entries go to the head of the free list, others to mal_free; an
// entry that is no entry ends the process with the bad-free report.
void mal_free_entry(MalEntryPool *pool, void *entry,
                    MalWhere where = MalWhere::current());

// Merges adjacent free blocks in every group and gives whole free pages back
// to the platform; returns the bytes given back.
long mal_collect_garbage();
int mal_mem_info(long id, MalGroupInfo *info);  // -1 for an unknown id
void malloc_totals(MalTotals *totals);
// The allocator's state on standard error; `flags` selects MAL_HELP_* sections.
void m_help(int flags, const char *from = "m_help");
// Installs the out-of-memory hook (nullptr for none); returns the previous one.
MalErrorHook set_alloc_error_hook(MalErrorHook hook);
// Writes the bad-free report, the allocator's state, and aborts.
[[noreturn]] void mal_report_error_in_free(const char *file, int line, const void *block,
                                           long id);
