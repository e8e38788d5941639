// The dictionary registry and its lookups: setting up the local registry and
// its DD mode, finding registered tables, columns, domain lists and domains
// by name, reference records both ways, indexes by number, and the chains of
// references the query processor follows from one table to another.
#include "dd.h"
#include "qpd_int.h"

#include "al_alloc.h"
#include "al_hash.h"
#include "al_log.h"

#include <cctype>
#include <cstring>
#include <vector>

// The one registry state that every lookup and the reader use. setup fills it once, and a non-null
// allocate marks it as set up.
DdInfo dd_info;

namespace {

// Bucket counts for the two hash tables. The local registry gets many more table buckets than a
// global one.
constexpr int LOCAL_TABLE_BUCKETS = 911;
constexpr int LOCAL_LIST_BUCKETS = 19;
constexpr int GLOBAL_TABLE_BUCKETS = 32;
constexpr int GLOBAL_LIST_BUCKETS = 8;
// Permanent and cleared: dictionary records live as long as the process.
constexpr int LOCAL_DD_MEMORY = MAL_GROUP1 | MAL_ZERO;
static_assert(LOCAL_DD_MEMORY == 33);

// Adapts the library allocator to the DdAllocFunction signature, so setup treats local and global
// memory alike.
void *local_allocate(long size) { return mal_allocater(size, LOCAL_DD_MEMORY); }

// Every entry is stamped with these bits when it is registered, and lookups accept only entries
// whose stamp matches. This lets a current and a ".new" record of the same name sit side by side.
int mode_bits() { return dd_info.flags & DD_MODE_BITS; }

// Runs only once. A later call, local or global, returns 0 and changes nothing, because
// dd_info.allocate is already set. If any allocation fails it returns -1 before touching dd_info,
// so the registry stays uninitialised.
int setup(DdAllocFunction allocate, int flag, int table_buckets, int list_buckets)
{
    if (dd_info.allocate)
        return 0;
    // Zeroed sample records give the hash table the link and key fields of a record: tables key on
    // name, domain lists on package.
    DdTableEntry table_shape{};
    DdDomainList list_shape{};
    HashTable *tables = creat_hash_tbl(&table_shape, &table_shape.link, table_shape.name,
                                       table_buckets, HASH_KEY_TEXT | HASH_OWN_ALLOC, allocate);
    HashTable *lists = creat_hash_tbl(&list_shape, &list_shape.link, list_shape.package,
                                      list_buckets, HASH_KEY_TEXT | HASH_OWN_ALLOC, allocate);
    // Eight zero bytes that every empty text shares, and every domain whose five attribute texts
    // are all empty.
    auto *empty = static_cast<char *>(allocate(8));
    if (!tables || !lists || !empty)
        return -1;
    std::memset(empty, 0, 8);
    dd_info.tables = tables;
    dd_info.domain_lists = lists;
    // A fresh registry starts in current mode, whatever mode flags were passed.
    dd_info.flags = flag | DD_MODE_CURRENT;
    dd_info.new_found = 0;
    dd_info.empty_text = empty;
    dd_info.empty_attributes = empty;  // five zero bytes: five empty texts
    // Both lookup caches start empty.
    dd_info.last_table = nullptr;
    dd_info.last_list = nullptr;
    dd_info.allocate = allocate;
    return 0;
}

// The table name at the start of a column name, or the table name itself.
bool table_key(const char *name, char (&key)[DD_TABLE_NAME_LEN + 1])
{
    // Fails on a null name or one shorter than a table name. A longer name, such as a column name,
    // gives only its first DD_TABLE_NAME_LEN characters.
    if (!name || std::strlen(name) < size_t(DD_TABLE_NAME_LEN))
        return false;
    std::memcpy(key, name, DD_TABLE_NAME_LEN);
    key[DD_TABLE_NAME_LEN] = '\0';
    return true;
}

const DdTable *table_of_column(const DdColumn *column)
{
    // Looks up the table prefix of the column name in the registry only and never reads a file. A
    // null column or an unloaded table gives null.
    return column ? ddtable_local(column->name) : nullptr;
}

} // namespace

// ---- Shared helpers ---------------------------------------------------------------

void *dd_alloc(size_t size)
{
    // Gives null before setup and for a zero size, so callers test one result for both cases.
    if (!dd_info.allocate || size == 0)
        return nullptr;
    void *memory = dd_info.allocate(long(size));
    // The global allocation function need not clear what it hands out.
    if (memory)
        std::memset(memory, 0, size);
    return memory;
}

const char *dd_field_part(const char *column_name)
{
    // Skips the table name and the one separator after it. A name no longer than that yields ""
    // rather than a pointer past its end.
    if (!column_name || std::strlen(column_name) <= size_t(DD_TABLE_NAME_LEN + 1))
        return "";
    return column_name + DD_TABLE_NAME_LEN + 1;
}

DdColumn *dd_find_own_column(const DdTable *table, const char *name)
{
    // Searches only a name that starts with this table's name and has '.' right after it. A column
    // of another table gives null even if it exists.
    if (!table || !name || std::strncmp(name, table->name, DD_TABLE_NAME_LEN) != 0 ||
        name[DD_TABLE_NAME_LEN] != '.')
        return nullptr;
    return ddcolumn_by_ddtable(table, name + DD_TABLE_NAME_LEN + 1);
}

// Checks exactly length bytes. Control characters, DEL, space and the listed punctuation fail;
// bytes above 0x7f pass. A zero length always passes.
bool dd_name_is_safe(const char *name, size_t length)
{
    for (size_t i = 0; i < length; ++i) {
        auto c = static_cast<unsigned char>(name[i]);
        if (c < 0x20 || c == 0x7f || c == ' ' || std::strchr("/!;${}", c))
            return false;
    }
    return true;
}

void dd_register_table(DdTableEntry *entry)
{
    // The entry is stamped before it is linked, so lookups in the current mode find it at once.
    entry->mode = uint8_t(mode_bits());
    hash_link(dd_info.tables, entry);
}

void dd_unregister_table(DdTableEntry *entry)
{
    hash_unlink(dd_info.tables, entry);
    // Without this reset, local_ddtable could return an entry that is no longer in the table.
    if (dd_info.last_table == entry)
        dd_info.last_table = nullptr;
}

void dd_register_list(DdDomainList *list)
{
    // The stamp works as for tables: dddomain_list finds only lists of the mode in force when they
    // were registered.
    list->mode = uint8_t(mode_bits());
    hash_link(dd_info.domain_lists, list);
}

DdDomain *dd_search_domain(const DdDomainList *list, const char *name)
{
    // A null list or a name under three characters gives null. The binary search needs
    // list->domains sorted by stored name in strcmp order, as read_doma_geg leaves them. Example:
    // "Dom.dlock" finds list "Do" and compares "m.dlock".
    if (!list || !name || std::strlen(name) < 3)
        return nullptr;
    // Stored names start with the separator, the third character of the full
    // name, and keep at most 12 characters: compare no more than that.
    const char *key = name + 2;
    int low = 0;
    int high = int(list->count) - 1;
    while (low <= high) {
        int middle = (low + high) / 2;
        int r = std::strncmp(key, list->domains[middle].name, DD_DOMAIN_NAME_LEN);
        if (r == 0)
            return &list->domains[middle];
        if (r < 0)
            high = middle - 1;
        else
            low = middle + 1;
    }
    return nullptr;
}

// ---- Registry ------------------------------------------------------------------------

int init_local_dd()
{
    // Uses the process allocator and the larger bucket counts. It also returns 0 when a registry
    // of either kind already exists.
    return setup(local_allocate, DD_LOCAL, LOCAL_TABLE_BUCKETS, LOCAL_LIST_BUCKETS);
}

int init_global_dd(DdAllocFunction allocate)
{
    // A null allocator is refused before setup, since setup would store it as the sign that the
    // registry exists.
    if (!allocate)
        return -1;
    return setup(allocate, DD_GLOBAL, GLOBAL_TABLE_BUCKETS, GLOBAL_LIST_BUCKETS);
}

void init_dd_mode(int mode)
{
    // Mode 1 selects current dictionaries and 3 the ".new" ones. Mode 4 only adds loading of
    // referring tables and keeps the current or new choice. Any other value is logged and changes
    // no flag.
    switch (mode) {
    case 1:
        dd_info.flags = (dd_info.flags & ~DD_MODE_NEW) | DD_MODE_CURRENT;
        break;
    case 3:
        dd_info.flags = (dd_info.flags & ~DD_MODE_CURRENT) | DD_MODE_NEW;
        break;
    case 4:
        dd_info.flags |= DD_LOAD_REFERRERS;
        break;
    default:
        log_mesg(__FILE_NAME__, __LINE__, "Illegal DD mode", 0, "\nIllegal dd_mode %d set.", mode);
        break;
    }
    // Both caches are dropped in every case, even after an illegal mode, since a cached entry may
    // carry the other mode's stamp.
    dd_info.last_table = nullptr;
    dd_info.last_list = nullptr;
}

int get_dd_mode()
{
    // Reports 1 or 3 as set by init_dd_mode; the referrer bit of mode 4 is never reported. Before
    // any setup, flags is zero and the result is 0.
    if (dd_info.flags & DD_MODE_CURRENT)
        return 1;
    if (dd_info.flags & DD_MODE_NEW)
        return 3;
    return 0;
}

// ---- Tables and columns ---------------------------------------------------------------

DdTableEntry *local_ddtable(const char *name)
{
    char key[DD_TABLE_NAME_LEN + 1];
    if (!dd_info.tables || !table_key(name, key))
        return nullptr;
    // Keys on the first DD_TABLE_NAME_LEN characters, so a column name finds its table. The cached
    // last hit is tried first, but only if its stamp matches the mode now in force.
    DdTableEntry *last = dd_info.last_table;
    if (last && last->mode == mode_bits() && std::strcmp(last->name, key) == 0)
        return last;
    // A hash chain may hold entries of both modes under one name. The first with the current mode
    // wins and becomes the new cache.
    for (auto *entry = static_cast<DdTableEntry *>(hash_search(dd_info.tables, key)); entry;
         entry = static_cast<DdTableEntry *>(hash_next(dd_info.tables, entry))) {
        if (entry->mode == mode_bits()) {
            dd_info.last_table = entry;
            return entry;
        }
    }
    return nullptr;
}

DdTable *ddtable_local(const char *name)
{
    // Registry only. ddtable is the call that loads from file.
    DdTableEntry *entry = local_ddtable(name);
    return entry ? entry->table : nullptr;
}

int check_syntax_column_name(const char *name)
{
    // Accepts 11 to 17 characters: five letters, three digits, '.', then a letter or '_', then
    // letters, digits, '.' or '_'. Example: "ABCDE123.ab" passes, "ABCDE123.a" fails on length,
    // "ABCD1234.ab" fails at the fifth letter.
    if (!name)
        return 0;
    size_t length = std::strlen(name);
    if (length < 11 || length > 17)
        return 0;
    // Passes unsigned char to the ctype functions, so bytes above 0x7f stay in their valid range.
    auto at = [name](size_t i) { return static_cast<unsigned char>(name[i]); };
    for (size_t i = 0; i < 5; ++i)
        if (!std::isalpha(at(i)))
            return 0;
    for (size_t i = 5; i < 8; ++i)
        if (!std::isdigit(at(i)))
            return 0;
    if (name[8] != '.' || !(std::isalpha(at(9)) || name[9] == '_'))
        return 0;
    for (size_t i = 10; i < length; ++i)
        if (!(std::isalnum(at(i)) || name[i] == '.' || name[i] == '_'))
            return 0;
    return 1;
}

DdColumn *ddcolumn_by_ddtable(const DdTable *table, const char *field)
{
    // Binary search on the part of each column name after the table prefix. table->columns must be
    // sorted that way, as sort_columns leaves them, and field must not carry the prefix.
    if (!table || !table->columns || !field)
        return nullptr;
    int low = 0;
    int high = int(table->column_count) - 1;
    while (low <= high) {
        int middle = (low + high) / 2;
        int r = std::strcmp(field, dd_field_part(table->columns[middle].name));
        if (r == 0)
            return &table->columns[middle];
        if (r < 0)
            high = middle - 1;
        else
            low = middle + 1;
    }
    return nullptr;
}

DdColumn *ddcolumn(const char *name)
{
    // The cheap length and separator tests run before the full syntax check. Unlike ddfrom_ref,
    // the table lookup here may load the table file.
    if (!name || std::strlen(name) <= 7 || name[8] != '.' || !check_syntax_column_name(name))
        return nullptr;
    return ddcolumn_by_ddtable(ddtable_from_columnname(name), name + DD_TABLE_NAME_LEN + 1);
}

DdTable *ddtable_from_columnname(const char *name)
{
    char key[DD_TABLE_NAME_LEN + 1];
    // Loads the table from file when it is not yet registered.
    return table_key(name, key) ? ddtable(key) : nullptr;
}

char *ddtablename_from_column(const DdColumn *column, char *out)
{
    // Without out, the result goes into one static buffer that the next such call overwrites. A
    // null column gives "".
    static char own[DD_TABLE_NAME_LEN + 1];
    if (!out)
        out = own;
    out[0] = '\0';
    if (column) {
        std::strncpy(out, column->name, DD_TABLE_NAME_LEN);
        out[DD_TABLE_NAME_LEN] = '\0';
    }
    return out;
}

// ---- Domain lists and domains --------------------------------------------------------------

DdDomainList *dddomain_list(const char *package)
{
    // Keyed on the first two characters, the package, so a full domain name can be passed. Lookup
    // works as in local_ddtable: cache first, then the first list of the current mode, with no
    // file read.
    if (!dd_info.domain_lists || !package || std::strlen(package) < 2)
        return nullptr;
    char key[3] = {package[0], package[1], '\0'};
    DdDomainList *last = dd_info.last_list;
    if (last && last->mode == mode_bits() && std::strcmp(last->package, key) == 0)
        return last;
    for (auto *list = static_cast<DdDomainList *>(hash_search(dd_info.domain_lists, key)); list;
         list = static_cast<DdDomainList *>(hash_next(dd_info.domain_lists, list))) {
        if (list->mode == mode_bits()) {
            dd_info.last_list = list;
            return list;
        }
    }
    return nullptr;
}

DdDomain *dddomain(const char *name)
{
    // Registry only. dddomain_with_read loads the package's list when needed.
    return dd_search_domain(dddomain_list(name), name);
}

DdDomainList *dddomain_list_from_domain(const DdDomain *domain)
{
    // Finds the list by address range, not by name. The built-in extra list is checked first
    // because it is not in the hash table. After that, every registered list is walked, whatever
    // its mode.
    if (!domain)
        return nullptr;
    auto holds = [domain](const DdDomainList *list) {
        return list->domains && domain >= list->domains && domain < list->domains + list->count;
    };
    if (holds(&dd_extra_domains))
        return &dd_extra_domains;
    if (!dd_info.domain_lists)
        return nullptr;
    int position = 0;
    for (void *r = hash_seq(dd_info.domain_lists, nullptr, &position); r;
         r = hash_seq(dd_info.domain_lists, r, &position)) {
        auto *list = static_cast<DdDomainList *>(r);
        if (holds(list))
            return list;
    }
    return nullptr;
}

char *dddomainname_from_domain(const DdDomain *domain, char *out)
{
    // Rebuilds package plus stored name. Example: the extra dlock domain gives "Do" + "m.dlock" =
    // "Dom.dlock". A domain in no list gets only its stored name. Without out, the static buffer
    // is shared between calls.
    static char own[2 + DD_DOMAIN_NAME_LEN + 1];
    if (!out)
        out = own;
    out[0] = '\0';
    if (!domain)
        return out;
    const DdDomainList *list = dddomain_list_from_domain(domain);
    std::strcpy(out, list ? list->package : "");
    std::strcat(out, domain->name);
    return out;
}

int unlink_domain_list(const char *package)
{
    // Removes only the list of the current mode, and does not free its memory here. Returns -1
    // when no such list is registered.
    DdDomainList *list = dddomain_list(package);
    if (!list)
        return -1;
    hash_unlink(dd_info.domain_lists, list);
    if (dd_info.last_list == list)
        dd_info.last_list = nullptr;
    return 0;
}

// ---- References and indexes ------------------------------------------------------------------

DdReference *ddfrom_ref(const char *name)
{
    // Registry only; it never loads the table. References are binary searched by field part, so
    // table->references must be sorted that way, as sort_columns leaves them.
    DdTable *table = ddtable_local(name);
    if (!table || !table->references || table->reference_count == 0)
        return nullptr;
    const char *field = dd_field_part(name);
    int low = 0;
    int high = int(table->reference_count) - 1;
    while (low <= high) {
        int middle = (low + high) / 2;
        int r = std::strcmp(field, dd_field_part(table->references[middle].column_name));
        if (r == 0)
            return &table->references[middle];
        if (r < 0)
            high = middle - 1;
        else
            low = middle + 1;
    }
    return nullptr;
}

DdReference **ddto_ref_list(const char *name, int *count)
{
    // May load the table. The slots match referenced_by one for one, and a slot stays null while
    // its referring table is not loaded. *count is set even when the result is null.
    DdTable *table = ddtable_from_columnname(name);
    if (count)
        *count = table ? table->referenced_by_count : 0;
    return table ? table->ref_slots : nullptr;
}

DdIndex *key_desc(const DdTable *table, int number)
{
    // Linear search by stored index number, which need not equal the array position.
    if (!table || !table->indexes)
        return nullptr;
    for (int i = 0; i < table->index_count; ++i)
        if (table->indexes[i].number == number)
            return &table->indexes[i];
    return nullptr;
}

DdColumn **search_key_parts(const DdTable *table, int number)
{
    // Gives the index's null-terminated column list, or null when no index has that number.
    DdIndex *index = key_desc(table, number);
    return index ? index->columns : nullptr;
}

// ---- Reference chains ----------------------------------------------------------------------------

namespace {

// The shortest chain of references leading from a table to a wanted column:
// each step goes from a table to one that references it.
struct RouteSearch {
    // The column whose reference ends a chain. route_candidates supplies one candidate at a time.
    const DdColumn *wanted = nullptr;
    // Most references a chain may hold, since the search starts at depth 1.
    int max_depth = 0;
    // References on the path being explored, outermost first, pushed and popped as the search
    // descends.
    std::vector<DdReference *> chain;
    // Shortest chain found so far. It is kept across candidates, because the RouteSearch is
    // reused.
    std::vector<DdReference *> best;
    bool found = false;
};

// Depth-first search. At each table it first scans every reference slot for the wanted column.
// Only then does it descend through each referring table whose reference is not already on the
// chain, which stops cycles through one reference.
void _ref_route(RouteSearch &s, const DdTable *table, int depth)
{
    if (!table || !table->ref_slots)
        return;
    // A chain found at this depth cannot beat one of equal or shorter length.
    if (s.found && depth >= int(s.best.size()))
        return;
    for (int i = 0; i < table->referenced_by_count; ++i) {
        DdReference *r = table->ref_slots[i];
        if (r && r->column == s.wanted) {
            // A chain found at depth d holds d references, so best.size() is its length. That is
            // what the pruning test above compares with.
            s.best = s.chain;
            s.best.push_back(r);
            s.found = true;
            return;
        }
    }
    // No descent at max_depth: a chain holds at most max_depth references.
    if (depth >= s.max_depth)
        return;
    for (int i = 0; i < table->referenced_by_count; ++i) {
        DdReference *r = table->ref_slots[i];
        if (!r || !r->table)
            continue;
        bool on_chain = false;
        for (DdReference *c : s.chain)
            on_chain = on_chain || c == r;
        if (on_chain)
            continue;
        s.chain.push_back(r);
        _ref_route(s, r->table, depth + 1);
        s.chain.pop_back();
    }
}

// The columns through which a chain may reach the wanted column, most
// direct first.
std::vector<const DdColumn *> route_candidates(const DdTable *table, const DdColumn *wanted)
{
    // Order: the wanted column itself if it is a reference. Next, when it sits in a referencing
    // composite, each non-index reference composite that has it as a key part. Last, every other
    // reference column of the table not already listed.
    std::vector<const DdColumn *> candidates;
    if (wanted->flags & COL_REFERENCE)
        candidates.push_back(wanted);
    if (wanted->flags & COL_IN_REF_COMPOSITE) {
        for (int i = 0; i < table->column_count; ++i) {
            const DdColumn *c = &table->columns[i];
            if ((c->flags & COL_REFERENCE) && dd_has_children(c) && !(c->flags & COL_INDEX) &&
                is_key_part(c->children, wanted))
                candidates.push_back(c);
        }
    }
    for (int i = 0; i < table->column_count; ++i) {
        const DdColumn *c = &table->columns[i];
        bool listed = false;
        for (const DdColumn *k : candidates)
            listed = listed || k == c;
        if (!listed && (c->flags & COL_REFERENCE))
            candidates.push_back(c);
    }
    return candidates;
}

} // namespace

// Walks the wanted columns from last to first. For each one it searches from the current table to
// that column's table, appends the chain to out and moves there. Returns the number written, or -1
// when a table is unknown or no chain exists. out must have room for every reference written.
int ref_route(const DdTable *target_table, const DdColumn *start_column, DdColumn *const *path,
              DdReference **out, int first_found, int max_depth)
{
    if (!target_table || !start_column || !out || !target_table->columns)
        return -1;
    std::vector<const DdColumn *> wanted;
    if (path && path[0]) {
        // When the path starts outside the target table, the target's key column, or else its
        // first column, goes in front. The walk ends there, so the last step reaches the target
        // itself.
        if (table_of_column(path[0]) != target_table)
            wanted.push_back(target_table->key_column ? target_table->key_column
                                                      : &target_table->columns[0]);
        for (int i = 0; path[i]; ++i)
            wanted.push_back(path[i]);
    } else {
        // With no path, the target table's first column is the only goal.
        wanted.push_back(&target_table->columns[0]);
    }

    const DdTable *current = table_of_column(start_column);
    int written = 0;
    for (size_t w = wanted.size(); w-- > 0;) {
        const DdTable *table = table_of_column(wanted[w]);
        if (!current || !table)
            return -1;
        // Consecutive wanted columns in one table need no references.
        if (table != current) {
            RouteSearch s;
            s.max_depth = max_depth;
            // Candidates are tried in order. With first_found, the first success ends the loop.
            // Otherwise later candidates replace best only with a strictly shorter chain, because
            // the search state and its pruning are shared.
            for (const DdColumn *candidate : route_candidates(table, wanted[w])) {
                s.wanted = candidate;
                _ref_route(s, current, 1);
                if (s.found && first_found)
                    break;
            }
            if (!s.found)
                return -1;
            for (DdReference *r : s.best)
                out[written++] = r;
        }
        current = table;
    }
    return written;
}
