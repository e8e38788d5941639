// Permissions of the user on a table. A driver's DD_INFO_TABLE answer
// becomes the table's templates; each table info (table and company) turns
// the templates of its company into an ordered list of entries with
// compiled conditions. Row and table actions ask vdb_action_allowed before
// they are sent: the first applying whole-table entry decides, and a table
// whose permissions are unknown leaves the decision to the driver.
//
// A condition is an expression over the table's columns. Its identifiers
// are suffixed before compiling so that a column called "date" or "len" is
// never taken for the language's own word, and trimmed again afterwards;
// while it is evaluated the column resolver below is installed in place of
// the evaluator's own, and the table and row it reads are kept in this
// unit, both restored afterwards so that a condition may be evaluated while
// another evaluation is under way.
#include "dbc_perm.h"

#include "al_alloc.h"
#include "al_byteorder.h"
#include "al_log.h"
#include "dbc.h"
#include "dbc_commu.h"
#include "dbc_print.h"
#include "dd.h"
#include "vdb_errno.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <strings.h>

namespace {

// Appended to each identifier by vdb_condition_text and cut off again by vdb_compile_condition,
// which trims exactly SUFFIX_LEN bytes. The two must stay in step.
constexpr char SUFFIX[] = "$_";
constexpr size_t SUFFIX_LEN = sizeof SUFFIX - 1;
// Identifier scanning and quoted-string copying both step over the whole four-byte group. This way
// its trailing bytes are never taken for a quote, a digit or an end of word.
constexpr unsigned char MB_LEAD = 155;  // a multibyte character: this byte and three more

// The table and row the resolver reads while a condition is evaluated.
const DdTable *current_table = nullptr;
const unsigned char *current_row = nullptr;
// A single buffer shared by every string lookup. The pointer a lookup leaves in its result goes
// stale at the next string column resolved.
std::string id_value;  // the resolver's last string, copied by the evaluator

// Memory comes back zeroed, so a new template or entry starts with a null next pointer, column and
// text.
void *zalloc(size_t size) { return mal_allocater(long(size), MAL_FREEABLE | MAL_ZERO); }

char *save_text(const char *text)
{
    auto *copy = static_cast<char *>(zalloc(std::strlen(text) + 1));
    if (copy != nullptr)
        std::strcpy(copy, text);
    return copy;
}

// Sets only the error code. Each caller frees what it had built and returns null or -1 itself.
void memory_failure()
{
    vdb_errno = E_VDB_MEMORY;
}

// Letters as the expression language reads them: ASCII, the Latin-1
// letters, and every multibyte character.
bool latin1_letter(unsigned char c) { return (c >= 192 && c <= 214) || (c >= 216 && c <= 246) || c >= 248; }
// A digit, '$' or '.' can never start a word. So "1.5" and ".5" go to the number branch, and "$x"
// is copied byte by byte.
bool ident_start(unsigned char c)
{
    return (c < 128 && (std::isalpha(c) || c == '_')) || latin1_letter(c) || c == MB_LEAD;
}
// Digits, '$' and '.' continue a word, so "tbl.col" stays one identifier and gets a single suffix.
bool ident_part(unsigned char c) { return ident_start(c) || (c < 128 && (std::isdigit(c) || c == '$' || c == '.')); }

VdbPermTemplate *templates_of(const DdTable *table)
{
    return static_cast<VdbPermTemplate *>(table->permissions);
}

void free_templates(VdbPermTemplate *t)
{
    while (t != nullptr) {
        VdbPermTemplate *next = t->next;
        mal_free(t->condition);
        mal_free(t);
        t = next;
    }
}

// The range test counts on the type codes from DDT_INT_T to DDT_SET being consecutive. All of them
// are read as 32-bit integers.
bool is_integer(int type)
{
    return type == DDT_BYTE || type == DDT_SHORT || type == DDT_LONG || (type >= DDT_INT_T && type <= DDT_SET);
}

// Values are big-endian and signed, except one-byte values, which are unsigned. For example, bytes
// FF FE in a short column give -2, while FF in a byte column gives 255.
int32_t integer_at(const DdColumn *column, const unsigned char *p)
{
    switch (column->type) {
    case DDT_BYTE:
    case DDT_ENUM:
        return p[0];
    case DDT_SHORT:
        return be_get_s16(p);
    default:
        return be_get_s32(p);
    }
}

// The column of the current table an identifier names: the table's name, a
// point and the identifier; identifiers reach here lowered, so a column
// written with capitals is found without regard to case.
const DdColumn *column_named(const char *identifier)
{
    if (current_table == nullptr)
        return nullptr;
    // An exact name wins before the prefixed search.
    if (const DdColumn *c = ddcolumn_by_ddtable(current_table, identifier))
        return c;
    // Skips the table name and its point. For table "cust", prefix is 5, so column "cust.name" is
    // compared as "name". Names no longer than the prefix are passed over.
    size_t prefix = std::strlen(current_table->name) + 1;
    for (int i = 0; i < current_table->column_count; ++i) {
        const DdColumn *c = &current_table->columns[i];
        if (std::strlen(c->name) > prefix && strcasecmp(c->name + prefix, identifier) == 0)
            return c;
    }
    return nullptr;
}

const char *action_name(int kind)
{
    // Kinds from 100 up are row actions, lower ones are table actions.
    return kind >= 100 ? vdb_row_action(kind) : vdb_table_action(kind);
}

// 'e' needs insert and 'g' needs update. Every other kind, including unknown ones, needs delete.
int required_mode(int kind)
{
    switch (kind) {
    case 'e':
        return PERM_NEEDS_INSERT;
    case 'g':
        return PERM_NEEDS_UPDATE;
    default:
        return PERM_NEEDS_DELETE;
    }
}

}  // namespace

// ---- Templates -------------------------------------------------------------------------

VdbPermTemplate *vdb_construct_perm(int compnr, int level, int mode, DdColumn *column, const char *condition)
{
    auto *t = static_cast<VdbPermTemplate *>(zalloc(sizeof(VdbPermTemplate)));
    if (t == nullptr) {
        memory_failure();
        return nullptr;
    }
    t->compnr = compnr;
    // Level and mode are narrowed to one byte. Values outside uint8_t and int8_t wrap.
    t->level = uint8_t(level);
    t->mode = int8_t(mode);
    t->column = column;
    // An empty condition is stored as none, so the template's condition stays null.
    if (condition != nullptr && *condition != '\0') {
        t->condition = save_text(condition);
        if (t->condition == nullptr) {
            mal_free(t);
            memory_failure();
            return nullptr;
        }
    }
    return t;
}

int vdb_permissions_received(const DdTable *table, const std::vector<CommuPermission> &list)
{
    VdbPermTemplate *head = nullptr;
    // A tail pointer keeps the driver's order without walking the list for each append.
    VdbPermTemplate **tail = &head;
    for (const CommuPermission &p : list) {
        DdColumn *column = nullptr;
        if (!p.column.empty()) {
            column = ddcolumn_by_ddtable(table, p.column.c_str());
            if (column == nullptr) {
                // An unknown column name discards the whole new list. The table keeps its earlier
                // templates.
                free_templates(head);
                vdb_errno = E_VDB_ILLEGAL_STATE;
                return -1;
            }
        }
        VdbPermTemplate *t = vdb_construct_perm(p.compnr, p.perm_code, p.entry_code, column, p.condition.c_str());
        if (t == nullptr) {
            free_templates(head);
            return -1;
        }
        *tail = t;
        tail = &t->next;
    }
    // A later answer for the same table replaces the earlier one: the list
    // is the driver's whole list for the user each time.
    auto *writable = const_cast<DdTable *>(table);
    // The old templates are freed only once the new list is complete, so any earlier failure
    // leaves them in force.
    free_templates(templates_of(table));
    writable->permissions = head;
    int result = 0;
    // Every table info of this table is rebuilt. Each one is still tried after another fails, and
    // the result is -1 if any failed.
    for (DbcTableInfo *info = vdb_info.table_infos; info != nullptr; info = info->next)
        if (info->table == table) {
            vdb_free_permissions(info);
            // If this fails, the info is left with its flag cleared. vdb_action_allowed then
            // answers 1 for it.
            if (dbc_set_permission(info) < 0)
                result = -1;
        }
    return result;
}

// ---- Entries ---------------------------------------------------------------------------

std::string vdb_condition_text(const char *text)
{
    // For example, `len > 3 AND date = "x y"` becomes `len$_ > 3 AND date$_ = "x y"`. Quoted text
    // and numbers are copied unchanged.
    std::string out;
    const auto *p = reinterpret_cast<const unsigned char *>(text);
    while (*p != '\0') {
        if (ident_start(*p)) {
            const unsigned char *start = p;
            while (*p != '\0' && ident_part(*p)) {
                // Stops at the terminator, so a cut-short multibyte group never reads past the
                // end.
                int take = *p == MB_LEAD ? 4 : 1;
                for (int i = 0; i < take && *p != '\0'; ++i)
                    ++p;
            }
            std::string word(reinterpret_cast<const char *>(start), size_t(p - start));
            out += word;
            // "and" and "or", in any case, are left without the suffix so the evaluator still
            // reads them as operators.
            if (strcasecmp(word.c_str(), "and") != 0 && strcasecmp(word.c_str(), "or") != 0)
                out += SUFFIX;
        } else if (std::isdigit(*p) || (*p == '.' && std::isdigit(p[1]))) {
            // A number keeps its exponent: "1e5" is not an identifier "e5".
            while (std::isdigit(*p) || *p == '.')
                out += char(*p++);
            // An 'e' is taken as an exponent only before a digit or a signed digit. In "3em", the
            // number ends at "3", and "em" becomes the identifier "em$_".
            if ((*p == 'e' || *p == 'E') &&
                (std::isdigit(p[1]) || ((p[1] == '+' || p[1] == '-') && std::isdigit(p[2])))) {
                out += char(*p++);
                if (*p == '+' || *p == '-')
                    out += char(*p++);
                while (std::isdigit(*p))
                    out += char(*p++);
            }
        } else if (*p == '"') {
            // The string is copied verbatim up to the closing quote. An unclosed string runs to
            // the end of the text.
            out += char(*p++);
            while (*p != '\0' && *p != '"') {
                int take = *p == MB_LEAD ? 4 : 1;
                for (int i = 0; i < take && *p != '\0'; ++i)
                    out += char(*p++);
            }
            if (*p == '"')
                out += char(*p++);
        } else {
            out += char(*p++);
        }
    }
    return out;
}

YyHandle vdb_compile_condition(const char *text)
{
    std::string marked = vdb_condition_text(text);
    // The compiled identifiers keep the suffix until the trim that follows, so the trim must come
    // after compiling.
    YyHandle handle = yy_expr_compile(marked.c_str(), yy_alloc_express);
    yy_trim_identifiers(handle, SUFFIX_LEN);
    return handle;
}

int define_vdb_permission(VdbPermEntry **list, int level, int mode, DdColumn *column, const char *condition)
{
    auto *entry = static_cast<VdbPermEntry *>(zalloc(sizeof(VdbPermEntry)));
    if (entry == nullptr) {
        memory_failure();
        return -1;
    }
    entry->level = uint8_t(level);
    entry->mode = int8_t(mode);
    entry->column = column;
    entry->condition = YY_HANDLE_NONE;
    bool conditional = condition != nullptr && *condition != '\0';
    if (conditional) {
        entry->text = save_text(condition);
        // Compiles only if the text was saved. A failed copy or compile is reported as a memory
        // failure, and the half-built entry is freed.
        entry->condition = entry->text != nullptr ? vdb_compile_condition(condition) : YY_HANDLE_NONE;
        if (entry->condition == YY_HANDLE_NONE) {
            mal_free(entry->text);
            mal_free(entry);
            memory_failure();
            return -1;
        }
    }
    // Conditional entries come first; within each group by level, then mode.
    // A new unconditional entry goes before the first of its level with an
    // equal or higher mode, a conditional one before the first higher mode.
    VdbPermEntry **at = list;
    while (*at != nullptr) {
        const VdbPermEntry *e = *at;
        bool e_conditional = e->condition != YY_HANDLE_NONE;
        // A conditional entry stops at the first unconditional one, so it stays in the front
        // group.
        if (conditional && !e_conditional)
            break;
        if (conditional == e_conditional) {
            if (e->level > entry->level)
                break;
            // For example, with an unconditional level-1 mode-1 entry already listed, a new
            // identical one goes in front of it. A conditional duplicate goes after its equal.
            if (e->level == entry->level && (conditional ? e->mode > entry->mode : e->mode >= entry->mode))
                break;
        }
        at = &(*at)->next;
    }
    entry->next = *at;
    *at = entry;
    return 0;
}

void vdb_free_permissions(DbcTableInfo *info)
{
    // Each entry owns its compiled condition and its own copy of the text, so templates can be
    // freed independently.
    auto *e = static_cast<VdbPermEntry *>(info->permissions);
    while (e != nullptr) {
        VdbPermEntry *next = e->next;
        yy_free_express(e->condition);
        mal_free(e->text);
        mal_free(e);
        e = next;
    }
    info->permissions = nullptr;
    // Clearing the flag marks the table's permissions as unknown.
    info->flags &= uint8_t(~DBC_TINFO_PERMISSIONS);
}

int dbc_set_permission(DbcTableInfo *info)
{
    // A table missing from the local dictionary, or one with no templates, gets no flag. Its
    // permissions stay unknown.
    if (local_ddtable(info->table->name) == nullptr)
        return 0;
    const VdbPermTemplate *t = templates_of(info->table);
    if (t == nullptr)
        return 0;
    auto **list = reinterpret_cast<VdbPermEntry **>(&info->permissions);
    for (; t != nullptr; t = t->next) {
        // A template with company -1 applies to every company.
        if (t->compnr != info->compnr && t->compnr != -1)
            continue;
        if (define_vdb_permission(list, t->level, t->mode, t->column, t->condition) < 0) {
            vdb_free_permissions(info);
            return -1;
        }
    }
    // The flag is set even when no template matched the company. With an empty list,
    // vdb_perm_decide then allows every action.
    info->flags |= DBC_TINFO_PERMISSIONS;
    return 0;
}

// ---- Conditions ------------------------------------------------------------------------

void vdb_c_yy_getid(YyValue *result, const YyValue *identifier)
{
    // The identifier arrives already trimmed of its suffix. An unknown column, or a missing row,
    // is logged and yields kind 0.
    const DdColumn *column = identifier->string != nullptr ? column_named(identifier->string) : nullptr;
    if (column == nullptr || current_row == nullptr) {
        log_mesg(__FILE_NAME__, __LINE__, "Unknown Id", 0, "Unknown id %s (table %s)",
                 identifier->string != nullptr ? identifier->string : "",
                 current_table != nullptr ? current_table->name : "");
        result->kind = 0;
        return;
    }
    const unsigned char *p = current_row + column->offset;
    if (is_integer(column->type)) {
        result->kind = YY_KIND_LONG;
        result->l = integer_at(column, p);
    } else if (column->type == DDT_FLOAT || column->type == DDT_DOUBLE) {
        result->kind = YY_KIND_DOUBLE;
        result->d = column->type == DDT_FLOAT ? double(float_out(p)) : double_out(p);
    } else if (column->type == DDT_STRING || column->type == DDT_MSTRING) {
        // Reads up to the column length or the first zero byte, then drops trailing blanks. For
        // example, "AB  " in a four-byte column gives "AB".
        size_t n = 0;
        while (n < column->length && p[n] != '\0')
            ++n;
        while (n > 0 && p[n - 1] == ' ')
            --n;
        id_value.assign(reinterpret_cast<const char *>(p), n);
        result->kind = YY_KIND_STRING;
        result->string = id_value.c_str();
    } else {
        result->kind = 0;
    }
}

int vdb_condition_holds(const DdTable *table, const VdbPermEntry *entry, const unsigned char *row)
{
    if (entry->condition == YY_HANDLE_NONE)
        return 1;
    // The outer resolver, table and row are saved before being replaced, and restored in reverse
    // order below.
    YyGetId previous = yy_swap_getid(vdb_c_yy_getid);
    const DdTable *outer_table = current_table;
    const unsigned char *outer_row = current_row;
    current_table = table;
    current_row = row;

    int holds = 0;
    const DdColumn *c = entry->column;
    // The entry's own column value is passed as the evaluator's value. Without a column or a row,
    // 0 is passed.
    if (c == nullptr || row == nullptr) {
        holds = yy_b_express(entry->condition, YY_KIND_LONG, int32_t(0));
    } else {
        const unsigned char *p = row + c->offset;
        if (is_integer(c->type)) {
            holds = yy_b_express(entry->condition, YY_KIND_LONG, integer_at(c, p));
        } else if (c->type == DDT_FLOAT || c->type == DDT_DOUBLE) {
            double d = c->type == DDT_FLOAT ? double(float_out(p)) : double_out(p);
            holds = yy_b_express(entry->condition, YY_KIND_DOUBLE, d);
        } else if (c->type == DDT_STRING || c->type == DDT_MSTRING) {
            // The column is copied at its full length. Unlike the resolver's value, trailing
            // blanks are kept.
            std::string copy(reinterpret_cast<const char *>(p), c->length);
            holds = yy_b_express(entry->condition, YY_KIND_STRING, copy.c_str());
        } else {
            holds = yy_b_express(entry->condition, YY_KIND_LONG, int32_t(0));
        }
    }

    current_table = outer_table;
    current_row = outer_row;
    yy_swap_getid(previous);
    return holds;
}

int row_matches_condition(DbcCursorPart *part, const VdbPermEntry *entry, const unsigned char *row)
{
    return vdb_condition_holds(part->tis->info->table, entry, row);
}

// ---- Questions -------------------------------------------------------------------------

int vdb_perm_decide(const VdbPermEntry *list, const DdTable *table, int kind, const unsigned char *row)
{
    bool row_action = kind >= 100;
    const VdbPermEntry *found = nullptr;
    for (const VdbPermEntry *e = list; e != nullptr; e = e->next) {
        // Column entries are skipped, so only whole-table entries decide.
        if (e->column != nullptr)
            continue;
        // For a table action, a conditional entry is not evaluated. It applies only when its mode
        // is at most PERM_NEEDS_DELETE.
        bool applies = e->condition == YY_HANDLE_NONE ||
                       (row_action ? vdb_condition_holds(table, e, row) != 0 : e->mode <= PERM_NEEDS_DELETE);
        if (applies) {
            found = e;
            break;
        }
    }
    // No applying entry allows the action. An entry whose mode is not above the required mode
    // denies it with -1.
    return found == nullptr || found->mode > required_mode(kind) ? 0 : -1;
}

int vdb_action_allowed(DbcCursorPart *part, int kind, const unsigned char *row)
{
    const DbcTableInfo *info = part->tis->info;
    // Unknown permissions return 1, so the driver decides. Otherwise the answer is 0 for allowed
    // or -1 for denied.
    if (!(info->flags & DBC_TINFO_PERMISSIONS))
        return 1;
    if (vdb_perm_decide(static_cast<const VdbPermEntry *>(info->permissions), info->table, kind, row) == 0)
        return 0;
    vdb_errno = E_VDB_NO_PERMISSION;
    if (VDB_DEBUG & VDB_DEBUG_MESSAGE)
        std::fprintf(stderr, "<-> PERM_READ no permission for cursor %x (%s%03d) action %s\n",
                     unsigned(reinterpret_cast<uintptr_t>(part)), info->table->name, int(part->shared->mapped_compnr),
                     action_name(kind));
    return -1;
}

int vdb_permission(DbcCursor *cursor, int compnr, const DdColumn *column, const unsigned char *row)
{
    DbcCursorPart *part = nullptr;
    if (vdb_get_internal_cursor(&part, cursor, compnr) < 0)
        return -1;
    if (part->shared->dub == nullptr && vdb_attach_cursor(part) < 0)
        return -1;
    DbcTableInfo *info = part->tis->info;
    // The permissions are fetched only when unknown. If they are still unset afterwards, the list
    // is empty and the answer is PERM_MODE_ALL.
    if (!(info->flags & DBC_TINFO_PERMISSIONS) &&
        vdb_exec_map_dd(part->tis->session, info->table, part->shared->mapped_compnr) < 0)
        return -1;
    int mode = PERM_MODE_ALL;
    for (const VdbPermEntry *e = static_cast<const VdbPermEntry *>(info->permissions); e != nullptr; e = e->next) {
        // Columns are matched by pointer; a null column selects whole-table entries.
        if (e->column != column)
            continue;
        if (e->condition == YY_HANDLE_NONE) {
            mode = e->mode;
            break;
        }
        // Without a row, a conditional entry can't be tested, so the answer is
        // PERM_MODE_CONDITIONAL.
        if (row == nullptr) {
            mode = PERM_MODE_CONDITIONAL;
            break;
        }
        // Conditional entries come first, so a matching condition wins over an unconditional entry
        // of the same column.
        if (row_matches_condition(part, e, row)) {
            mode = e->mode;
            break;
        }
    }
    if (VDB_DEBUG & VDB_DEBUG_PERM) {
        std::fprintf(stderr, "Permission for table '%s' col '%s': %d\n", info->table->name,
                     column != nullptr ? column->name : "??", mode);
        if (row != nullptr)
            print_row_from_table(info->table, row, "Row:");
    }
    return mode;
}

void dump_vdb_permission(const DbcTableInfo *info)
{
    std::fprintf(stderr, "Permissions for table: %s\n", info->table->name);
    // Entries are printed in list order, which is the order in which they decide.
    for (const VdbPermEntry *e = static_cast<const VdbPermEntry *>(info->permissions); e != nullptr; e = e->next)
        std::fprintf(stderr, "\tMode %d Level %d Col %s Condition '%s'\n", int(e->mode), int(e->level),
                     e->column != nullptr ? e->column->name : "NIL", e->text != nullptr ? e->text : "NIL");
}

// Always answers PERM_MODE_ALL without consulting any entry.
int srch_permission() { return PERM_MODE_ALL; }
