// Company-number mapping: several logical company numbers may share one
// physical copy of a table. The mapping file ("lib/compnr" and the release)
// says per package (2 characters), module (5) or table (8) which logical
// numbers live under which physical number. It is read once, completed by
// inheritance from package to module to table, and kept for the process.
#include "dbc.h"

#include "al_alloc.h"
#include "al_env.h"
#include "al_hash.h"
#include "al_log.h"
#include "al_strm.h"
#include "vdb_errno.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Loading happens lazily on the first call that needs the mapping: ensure_loaded runs
// init_map_compnr once, which builds a hash of SpecEntry records keyed by the spec text, fills
// their node and physical lists from the file lines, and then copies missing numbers down from
// package to module and from module to table. Every record and list element is allocated once and
// never freed, so pointers handed out stay valid for the process. Lookups (map_compnr, the
// retrieve functions, get_mapping_list) only read this structure and pick, through levels, the
// full table name before its module prefix before its package prefix. A failed load is remembered
// and never retried.
constexpr int NODE_NUMBERS = 10;  // logical numbers per mapping node
constexpr size_t MAX_LINE = 255;
constexpr int SPEC_LEN = 8;
constexpr const char *SUBJECT = "Company number mapping";

// One distinct physical number of a spec entry; the list keeps them in the order add_logical first
// met them.
struct PhysicalNumber {
    PhysicalNumber *next;
    int16_t value;
};

// The mapping of one package, module or table; hash_next is the hash table's chain link and spec,
// the key, holds up to eight characters plus the terminator.
struct SpecEntry {
    SpecEntry *hash_next;
    char spec[SPEC_LEN + 1];
    CompnrNode *nodes;
    PhysicalNumber *physicals;
};

HashTable *specs = nullptr;
int load_state = 0;  // 0 not loaded, 1 loaded, -1 out of memory

} // namespace

// Up to ten logical numbers stored under one physical number; a physical with more than ten
// logical numbers takes several nodes in the same entry's list.
struct CompnrNode {
    CompnrNode *next;
    int16_t physical;
    int16_t count;
    int16_t logical[NODE_NUMBERS];
};

namespace {

// Memory comes back zeroed, and the code relies on that: a new entry starts with empty lists and a
// new node with count 0 and no next.
void *permanent(size_t size) { return mal_allocater(long(size), MAL_GROUP1 | MAL_ZERO); }

SpecEntry *find_spec(const char *spec)
{
    return specs != nullptr ? static_cast<SpecEntry *>(hash_search(specs, spec)) : nullptr;
}

// Returns the existing entry for the name or makes an empty one; callers keep the name to at most
// SPEC_LEN characters, which the memcpy into spec needs.
SpecEntry *get_spec(const std::string &spec)
{
    if (SpecEntry *found = find_spec(spec.c_str()))
        return found;
    auto *entry = static_cast<SpecEntry *>(permanent(sizeof(SpecEntry)));
    if (entry == nullptr)
        return nullptr;
    std::memcpy(entry->spec, spec.c_str(), spec.size() + 1);
    hash_link(specs, entry);
    return entry;
}

bool node_holds(const CompnrNode *node, int number)
{
    for (int i = 0; i < node->count; ++i)
        if (node->logical[i] == number)
            return true;
    return false;
}

// Adds logical x under physical p; 0, or -1 when memory runs out.
int add_logical(SpecEntry *entry, int x, int p)
{
    CompnrNode *room = nullptr;
    CompnrNode **tail = &entry->nodes;
    // A single pass both detects a duplicate and remembers the first node of p that still has
    // room, while tail ends at the list's last link for appending. For example, twelve numbers
    // under p 1 end up in two nodes holding ten and two.
    for (CompnrNode *n = entry->nodes; n != nullptr; tail = &n->next, n = n->next) {
        if (n->physical != p)
            continue;
        // The same logical already under the same physical is a no-op; the same logical under
        // another physical is not checked here, inherit does that.
        if (node_holds(n, x))
            return 0;
        if (room == nullptr && n->count < NODE_NUMBERS)
            room = n;
    }
    if (room == nullptr) {
        room = static_cast<CompnrNode *>(permanent(sizeof(CompnrNode)));
        if (room == nullptr)
            return -1;
        room->physical = int16_t(p);
        *tail = room;
    }
    room->logical[room->count++] = int16_t(x);

    // The physical list gets p only once, however many nodes carry it.
    PhysicalNumber **ptail = &entry->physicals;
    for (PhysicalNumber *ph = entry->physicals; ph != nullptr; ptail = &ph->next, ph = ph->next)
        if (ph->value == p)
            return 0;
    auto *ph = static_cast<PhysicalNumber *>(permanent(sizeof(PhysicalNumber)));
    if (ph == nullptr)
        return -1;
    ph->value = int16_t(p);
    *ptail = ph;
    return 0;
}

// A company number of the file: decimal, 0 to 999. -1 otherwise.
int parse_number(const std::string &text)
{
    // Blanks and tabs around the number are dropped; only 1 to 3 digits pass, so "007" gives 7,
    // while "-1", "1000" and "" give -1.
    size_t b = text.find_first_not_of(" \t");
    size_t e = text.find_last_not_of(" \t");
    if (b == std::string::npos)
        return -1;
    std::string digits = text.substr(b, e - b + 1);
    if (digits.empty() || digits.size() > 3 || digits.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    return std::atoi(digits.c_str());
}

// A line reads spec:physical:logical,logical,...; 0 means the line was handled or skipped, -1 only
// that memory ran out, which stops the whole load.
int parse_line(const std::string &line, int line_number)
{
    size_t colon1 = line.find(':');
    std::string spec = line.substr(0, colon1);
    // A line that starts with a colon names no spec and is skipped.
    if (spec.empty())
        return 0;
    if (spec.size() > SPEC_LEN) {
        log_mesg(__FILE_NAME__, __LINE__, SUBJECT, LOG_WARNING,
                 "Line %d of the company number mapping ignored: name '%s' too long", line_number, spec.c_str());
        return 0;
    }
    // The entry is made before the rest is parsed, so a line holding only a spec, or a spec with
    // one colon, still creates an empty entry; such an entry becomes the most specific match in
    // table_spec.
    SpecEntry *entry = get_spec(spec);
    if (entry == nullptr)
        return -1;
    if (colon1 == std::string::npos)
        return 0;
    size_t colon2 = line.find(':', colon1 + 1);
    if (colon2 == std::string::npos)
        return 0;
    std::string physical_text = line.substr(colon1 + 1, colon2 - colon1 - 1);
    int physical = parse_number(physical_text);
    if (physical < 0) {
        log_mesg(__FILE_NAME__, __LINE__, SUBJECT, LOG_WARNING,
                 "Line %d of the company number mapping ignored: bad company number '%s'", line_number,
                 physical_text.c_str());
        return 0;
    }
    size_t start = colon2 + 1;
    // Each comma-separated piece is tried on its own: a bad piece is logged and skipped while the
    // others are still added.
    for (;;) {
        size_t comma = line.find(',', start);
        std::string piece = line.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        int logical = parse_number(piece);
        if (logical < 0)
            log_mesg(__FILE_NAME__, __LINE__, SUBJECT, LOG_WARNING,
                     "Line %d of the company number mapping: bad company number '%s' ignored", line_number,
                     piece.c_str());
        else if (add_logical(entry, logical, physical) < 0)
            return -1;
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    return 0;
}

// The physical number of x in the child after following replacements: when
// the child stores p itself under another physical number q, x goes to q.
// A chain that comes back to a number it passed would never end: it stops
// there, keeping the last replacement.
int inherited_target(const SpecEntry *child, int x, int p)
{
    std::vector<int> passed{p};
    int target = p;
    for (;;) {
        const CompnrNode *next = nullptr;
        // Looks for a node of the child, under another physical, that lists the current target as
        // a logical number. With the parent holding 7 under 1 and the child holding 1 under 3, x 7
        // goes to 3. If the child also holds 3 under 1, 1 is already passed, so the chain stops at
        // 3.
        for (const CompnrNode *n = child->nodes; n != nullptr && next == nullptr; n = n->next)
            if (n->physical != target && node_holds(n, target))
                next = n;
        if (next == nullptr)
            return target;
        for (int seen : passed)
            if (seen == next->physical) {
                log_mesg(__FILE_NAME__, __LINE__, SUBJECT, LOG_WARNING,
                         "Company number mapping of %s loops at %d: %d stays under %d", child->spec,
                         next->physical, x, target);
                return target;
            }
        target = next->physical;
        passed.push_back(target);
    }
}

int inherit(SpecEntry *child, const SpecEntry *parent)
{
    // Each logical number of the parent that the child lists under no physical at all is added to
    // the child; numbers the child names itself are left as they are.
    for (const CompnrNode *pn = parent->nodes; pn != nullptr; pn = pn->next)
        for (int i = 0; i < pn->count; ++i) {
            int x = pn->logical[i];
            bool held = false;
            for (const CompnrNode *n = child->nodes; n != nullptr && !held; n = n->next)
                held = node_holds(n, x);
            if (held)
                continue;
            if (add_logical(child, x, inherited_target(child, x, pn->physical)) < 0)
                return -1;
        }
    return 0;
}

// Gathers every entry whose name has the child length, then lets each inherit from the entry named
// by its first parent_length characters. A table whose module has no entry inherits nothing here;
// lookups still reach its package through levels.
int complete_level(size_t child_length, size_t parent_length)
{
    std::vector<SpecEntry *> children;
    int position = 0;
    for (void *r = hash_seq(specs, nullptr, &position); r != nullptr; r = hash_seq(specs, r, &position)) {
        auto *entry = static_cast<SpecEntry *>(r);
        if (std::strlen(entry->spec) == child_length)
            children.push_back(entry);
    }
    for (SpecEntry *child : children) {
        std::string parent_name(child->spec, parent_length);
        if (const SpecEntry *parent = find_spec(parent_name.c_str()))
            if (inherit(child, parent) < 0)
                return -1;
    }
    return 0;
}

int init_map_compnr()
{
    SpecEntry sample{};
    // The sample entry only shows the hash table where the link and the key lie inside a
    // SpecEntry.
    specs = creat_hash_tbl(&sample, &sample.hash_next, &sample.spec, 16, HASH_KEY_TEXT);
    if (specs == nullptr)
        return -1;
    Stream *file = open_vse_file("lib/compnr%s", get_release());
    // Without a mapping file the table stays empty and the load counts as a success, so every
    // company number maps to itself.
    if (file == nullptr)
        return 0;
    std::string line;
    int line_number = 0;
    int result = 0;
    // One byte more than a line may have tells an over-long line from one of
    // exactly 255 characters.
    while (result == 0 && al_read_line(file, line, MAX_LINE + 1)) {
        ++line_number;
        if (line.size() > MAX_LINE) {
            log_mesg(__FILE_NAME__, __LINE__, SUBJECT, LOG_WARNING,
                     "Line %d of the company number mapping longer than %d characters ignored", line_number,
                     int(MAX_LINE));
            continue;
        }
        // Empty lines and lines starting with '#' are comments.
        if (line.empty() || line[0] == '#')
            continue;
        result = parse_line(line, line_number);
    }
    sclose(file);
    // Modules are completed from packages before tables from modules, so a table also gets package
    // numbers that its module inherited.
    if (result == 0)
        result = complete_level(5, 2);
    if (result == 0)
        result = complete_level(8, 5);
    return result;
}

// Returns 1 once loaded and -1 for good after a failed load; init_map_compnr runs at most once.
int ensure_loaded()
{
    if (load_state == 0)
        load_state = init_map_compnr() == 0 ? 1 : -1;
    return load_state;
}

// The mapping entries that apply to a table (full name, module prefix,
// package), most specific first.
std::vector<const SpecEntry *> levels(const char *table)
{
    std::vector<const SpecEntry *> found;
    // strnlen keeps the name to eight characters. previous skips cuts that are not shorter than
    // the last one: for a five-character name the lookups are the name and its first two
    // characters, and for a one-character name only the name.
    size_t length = strnlen(table, SPEC_LEN);
    size_t previous = length + 1;
    for (size_t cut : {length, size_t(5), size_t(2)}) {
        if (cut >= previous)
            continue;
        previous = cut;
        std::string name(table, cut);
        if (const SpecEntry *entry = find_spec(name.c_str()))
            found.push_back(entry);
    }
    return found;
}

const CompnrNode *node_of(const SpecEntry *entry, int company)
{
    for (const CompnrNode *n = entry->nodes; n != nullptr; n = n->next)
        if (node_holds(n, company))
            return n;
    return nullptr;
}

// The mapping entry that answers for a table: the most specific one present.
const SpecEntry *table_spec(const char *table)
{
    std::vector<const SpecEntry *> found = levels(table);
    return found.empty() ? nullptr : found.front();
}

} // namespace

int dbc_init_map_compnr()
{
    if (ensure_loaded() < 0) {
        vdb_errno = E_VDB_MEMORY;
        return -1;
    }
    return 0;
}

// Returns the physical number of the most specific level that lists the company, else the company
// itself; -2 when the mapping could not be loaded.
int map_compnr(const char *table, int company)
{
    if (ensure_loaded() < 0)
        return -2;
    if (table == nullptr)
        return company;
    for (const SpecEntry *entry : levels(table))
        if (const CompnrNode *n = node_of(entry, company))
            return n->physical;
    return company;
}

int vdb_get_physical_compnr(const char *table, int company)
{
    if (vdb_start() < 0)
        return -1;
    // Only full eight-character table names are accepted here, and the company must lie in 0 to
    // 999.
    if (table == nullptr || std::strlen(table) != SPEC_LEN) {
        vdb_errno = E_VDB_BADARG;
        return -1;
    }
    if (company < 0 || company > 999) {
        vdb_errno = E_VDB_NO_COMPNR;
        return -1;
    }
    return map_compnr(table, company);
}

// Company -1 stands for the default company; the result, or the default, must then lie in 0 to
// 999.
int dbc_resolve_compnr(int company, int default_company, const char *action, const char *table)
{
    if (company == -1)
        company = default_company;
    if (company < 0 || company > 999) {
        log_mesg(__FILE_NAME__, __LINE__, "No Compnr", 0, "Unknown compnr %d for %s on '%s'.", company,
                 action ? action : "", table ? table : "");
        vdb_errno = E_VDB_NO_COMPNR;
        return -1;
    }
    return company;
}

// An iterator over the logical numbers stored under one physical number in the table's most
// specific entry. The caller starts with *node set to nullptr and keeps passing node and index
// back; each call returns the next logical number. When the numbers run out, *node is reset to
// nullptr and -1 is returned, so the next call starts over.
int retrieve_logic_compnr(const char *table, int physical, CompnrNode **node, int *index)
{
    if (ensure_loaded() < 0)
        return -2;
    const SpecEntry *entry = table ? table_spec(table) : nullptr;
    if (entry == nullptr || node == nullptr || index == nullptr)
        return -1;
    CompnrNode *n = *node;
    if (n == nullptr) {
        n = entry->nodes;
        *index = 0;
    }
    // Moving on to the next node starts its numbers at index 0.
    for (; n != nullptr; n = n->next, *index = 0) {
        if (n->physical != physical || *index >= n->count)
            continue;
        *node = n;
        return n->logical[(*index)++];
    }
    *node = nullptr;
    return -1;
}

// Returns -1 unless the given physical number occurs in the entry. Otherwise it returns the
// physical number at *position in the entry's whole physical list and advances *position, so
// repeated calls walk every physical number of the entry, not just the given one.
int retrieve_phys_compnr(const char *table, int physical, int *position)
{
    if (ensure_loaded() < 0)
        return -2;
    const SpecEntry *entry = table ? table_spec(table) : nullptr;
    if (entry == nullptr || position == nullptr)
        return -1;
    bool known = false;
    for (const PhysicalNumber *ph = entry->physicals; ph != nullptr && !known; ph = ph->next)
        known = ph->value == physical;
    if (!known)
        return -1;
    int i = 0;
    for (const PhysicalNumber *ph = entry->physicals; ph != nullptr; ph = ph->next, ++i)
        if (i == *position) {
            ++*position;
            return ph->value;
        }
    return -1;
}

int get_mapping_list(const char *table, CompnrMapEntry **list, const CompnrMapAllocators *allocators)
{
    if (list == nullptr || allocators == nullptr || allocators->allocate == nullptr) {
        vdb_errno = E_VDB_BADARG;
        return -1;
    }
    *list = nullptr;
    if (ensure_loaded() < 0 || table == nullptr) {
        vdb_errno = E_VDB_MEMORY;
        return -1;
    }
    struct Collected {
        int physical;
        std::vector<int16_t> logical;
    };
    std::vector<Collected> entries;  // in the order they were made; the list is built front first
    std::vector<const SpecEntry *> specs_of_table = levels(table);
    // Gathers one Collected record per physical number over all levels, most specific level first.
    // A logical number is left out when a more specific level already maps it, or when it is
    // already collected under that physical.
    for (size_t level = 0; level < specs_of_table.size(); ++level)
        for (const CompnrNode *n = specs_of_table[level]->nodes; n != nullptr; n = n->next) {
            Collected *target = nullptr;
            for (Collected &c : entries)
                if (c.physical == n->physical)
                    target = &c;
            if (target == nullptr) {
                entries.push_back({n->physical, {}});
                target = &entries.back();
            }
            for (int i = 0; i < n->count; ++i) {
                int16_t x = n->logical[i];
                bool mapped_closer = false;
                for (size_t closer = 0; closer < level && !mapped_closer; ++closer)
                    mapped_closer = node_of(specs_of_table[closer], x) != nullptr;
                bool present = false;
                for (int16_t have : target->logical)
                    present = present || have == x;
                if (!mapped_closer && !present)
                    target->logical.push_back(x);
            }
        }
    // Each element is put at the front, so the returned list runs in reverse order of collection.
    // The return value is the number of elements.
    for (const Collected &c : entries) {
        auto *e = static_cast<CompnrMapEntry *>(allocators->allocate(sizeof(CompnrMapEntry)));
        int16_t *numbers = nullptr;
        if (e != nullptr && !c.logical.empty()) {
            numbers = static_cast<int16_t *>(allocators->allocate(long(c.logical.size() * sizeof(int16_t))));
            if (numbers == nullptr && allocators->release != nullptr)
                allocators->release(e);
        }
        // On a failed allocation the elements already linked are released and the list is left
        // empty.
        if (e == nullptr || (numbers == nullptr && !c.logical.empty())) {
            free_mapping_list(*list, allocators);
            *list = nullptr;
            vdb_errno = E_VDB_MEMORY;
            return -1;
        }
        if (!c.logical.empty())
            std::memcpy(numbers, c.logical.data(), c.logical.size() * sizeof(int16_t));
        e->physical = int16_t(c.physical);
        e->count = int16_t(c.logical.size());
        e->logical = numbers;
        e->next = *list;
        *list = e;
    }
    return int(entries.size());
}

// Without a release function nothing is freed.
void free_mapping_list(CompnrMapEntry *list, const CompnrMapAllocators *allocators)
{
    if (allocators == nullptr || allocators->release == nullptr)
        return;
    while (list != nullptr) {
        CompnrMapEntry *next = list->next;
        if (list->logical != nullptr)
            allocators->release(list->logical);
        allocators->release(list);
        list = next;
    }
}
