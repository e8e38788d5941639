// The dictionary reader: loads a table's DD file and the domain list files
// of the packages it uses into permanent dictionary records. A table file
// holds a header, its column records, then optionally indexes, column
// groups, the tables that reference it and its audited columns; a domain
// list holds one package's domains with their enumeration texts. Both are
// text files of tag lines (":NAME:value") after one-letter record lines.
#include "dd.h"
#include "qpd_int.h"

#include "al_env.h"
#include "al_fpath.h"
#include "al_log.h"
#include "al_strm.h"
#include "vdb_errno.h"
#include "yy_expr.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Size of each block that dd_strsave packs short texts into. Texts over a quarter of it get their
// own allocation.
constexpr int TEXT_BLOCK = 1024;
// Room for the file columns. row_length adds DD_EXTRA_BYTES back for the extra columns.
constexpr int MAX_STORED_ROW = DD_MAX_ROW - DD_EXTRA_BYTES;
// Caps that value_piece applies to keywords and enumeration texts.
constexpr int MAX_KEYWORD = 16;
constexpr int MAX_ENUM_TEXT = 256;
constexpr unsigned char KSS_LEAD = 155;  // starts a 4-byte character

// ---- Lines and tags ------------------------------------------------------------------------

// A whole file in memory: the counting passes look ahead and come back.
struct Lines {
    // One string per file line, each read with the length cap.
    std::vector<std::string> text;
    // Index of the current line. The counting passes scan ahead with their own index and leave pos
    // alone.
    size_t pos = 0;

    bool at_end() const { return pos >= text.size(); }
    const std::string &line() const { return text[pos]; }
};

bool is_tag(const std::string &line) { return !line.empty() && line[0] == ':'; }

bool is_record(const std::string &line, char letter)
{
    return !line.empty() && line[0] == letter;
}

bool at_record(const Lines &lines, char letter)
{
    return !lines.at_end() && is_record(lines.line(), letter);
}

bool at_tag(const Lines &lines) { return !lines.at_end() && is_tag(lines.line()); }

// A tag line: ":", four letters, ":", the value from the seventh character.
// Missing letters read as zero bytes, a missing value as "".
struct Tag {
    // The four letters after the leading ':', zero-filled when the line is short.
    char t[4];
    // Points into the line's own string, so a Tag is valid only while that string lives unchanged.
    const char *value;

    bool is(const char *four) const { return std::strncmp(t, four, 4) == 0; }
    bool starts(const char *letters) const
    {
        for (size_t i = 0; letters[i]; ++i)
            if (t[i] != letters[i])
                return false;
        return true;
    }
};

// Example: ":NAME:ABCDE123.ab" gives letters "NAME" and value "ABCDE123.ab". A bare ":NAM" gives
// letters N, A, M plus a zero byte, and value "".
Tag tag_of(const std::string &line)
{
    Tag tag{};
    for (size_t i = 0; i < 4; ++i)
        tag.t[i] = i + 1 < line.size() ? line[i + 1] : '\0';
    tag.value = line.size() > 6 ? line.c_str() + 6 : "";
    return tag;
}

// Reads the whole stream up front. It returns -1 only when the stream's error flag is set, so a
// short or empty file still succeeds.
int read_lines(Stream *stream, Lines &lines)
{
    std::string line;
    while (al_read_line(stream, line, DD_MAX_LINE))
        lines.text.push_back(line);
    return (stream->flags & S_ERR) ? -1 : 0;
}

std::string trimmed(const char *text, size_t max)
{
    // Takes at most max bytes, stopping at a zero byte. Only trailing spaces are cut; leading ones
    // stay.
    std::string s(text, strnlen(text, max));
    while (!s.empty() && s.back() == ' ')
        s.pop_back();
    return s;
}

void copy_cut(char *out, const char *text, size_t max)
{
    // out must hold max + 1 bytes, as the trimmed text and its terminating zero are copied whole.
    std::string s = trimmed(text, max);
    std::memcpy(out, s.c_str(), s.size() + 1);
}

// Decimal fields: like atoi, but never past the range of int.
int number_of(const char *text)
{
    // Example: "99999999999" gives INT32_MAX, and a text with no digits gives 0.
    long long v = std::strtoll(text, nullptr, 10);
    return int(std::clamp<long long>(v, INT32_MIN, INT32_MAX));
}

std::vector<std::string> slot_names(const char *value)
{
    // Splits a value into fixed DD_SLOT_LEN-wide slots through get_field, and drops slots that
    // trim to empty.
    std::vector<std::string> names;
    char name[DD_SLOT_LEN + 1];
    for (int i = 0; get_field(value, i, name) == 0; ++i)
        if (name[0])
            names.push_back(name);
    return names;
}

// ---- The domains of the extra columns --------------------------------------------------------

DdDomain extra_domain_records[2] = {
    // "Dom.compnr": sorted before "Dom.dlock".
    {0, nullptr, nullptr, nullptr, const_cast<char *>("\0\0\0\0\0"), 2, '\0', "m.compnr",
     DDT_SHORT, 6, 0, 0, 6, {}},
    {0, nullptr, nullptr, nullptr, const_cast<char *>("\0\0\0\0\0"), 4, '\0', "m.dlock",
     DDT_LONG, 11, 0, 0, 11, {}},
};

// The domains of the _compnr and _dlock extra columns. dd_extra_domains holds them in this sorted
// order, which dd_search_domain's binary search needs.
DdDomain *const dom_compnr = &extra_domain_records[0];
DdDomain *const dom_dlock = &extra_domain_records[1];

// ---- Text blocks --------------------------------------------------------------------------------

char *text_block = nullptr;
// Bytes left in the current text block.
size_t text_left = 0;
// Allocator of the current block. When the registry's allocator changes, a new block is started,
// so no text is packed into the other registry's memory.
DdAllocFunction text_owner = nullptr;

} // namespace

// Not linked into any hash table. dddomain_list_from_domain checks it by address before the
// registered lists.
DdDomainList dd_extra_domains = {nullptr, "Do", extra_domain_records, 2, 0, 1};

// Empty text shares the registry's empty block. With the 1024-byte block, a text of up to 256
// bytes including its zero is packed into the current block, and 257 or more gets its own
// allocation. Null in gives null out, as does a failed allocation.
char *dd_strsave(const char *text)
{
    if (!text)
        return nullptr;
    if (!*text && dd_info.empty_text)
        return dd_info.empty_text;
    size_t size = std::strlen(text) + 1;
    if (size > size_t(TEXT_BLOCK) / 4) {
        auto *own = static_cast<char *>(dd_alloc(size));
        if (own)
            std::memcpy(own, text, size);
        return own;
    }
    // When the rest of a block is too small, that rest is abandoned and a new block taken.
    if (text_owner != dd_info.allocate || size > text_left) {
        text_block = static_cast<char *>(dd_alloc(TEXT_BLOCK));
        text_left = text_block ? TEXT_BLOCK : 0;
        text_owner = dd_info.allocate;
        if (!text_block)
            return nullptr;
    }
    char *copy = text_block;
    std::memcpy(copy, text, size);
    text_block += size;
    text_left -= size;
    return copy;
}

int get_field(const char *value, int i, char *out)
{
    // Slot i starts at i * DD_SLOT_LEN. A slot starting at or past the end gives -1, which ends
    // slot_names's loop, and a short last slot is taken as it is. out needs DD_SLOT_LEN + 1 bytes.
    out[0] = '\0';
    if (!value || i < 0)
        return -1;
    size_t length = std::strlen(value);
    size_t start = size_t(i) * DD_SLOT_LEN;
    if (start >= length)
        return -1;
    copy_cut(out, value + start, DD_SLOT_LEN);
    return 0;
}

int count_items(const char *value)
{
    // Counts only non-blank slots. A null value counts 0.
    return value ? int(slot_names(value).size()) : 0;
}

uint16_t calculate_ref_mode(const char *text)
{
    // Reads up to five characters; a null text counts as empty.
    std::string t = text ? std::string(text, strnlen(text, 5)) : std::string();
    auto at = [&t](size_t i) { return i < t.size() ? t[i] : '\0'; };
    auto action = [](char c) -> uint16_t {
        switch (c) {
        case 'r': return 1;
        case 'c': return 2;
        case 'n': return 3;
        case 't': return 4;
        default: return 5;
        }
    };
    // Low two bits come from the first character: 1 for '0', 2 for '1', 3 for anything else,
    // including a missing character.
    uint16_t mode = at(0) == '0' ? 1 : at(0) == '1' ? 2 : 3;
    // A text of one character or none yields only those low bits.
    if (t.size() <= 1)
        return mode;
    // The second and third characters each map to 1..5, stored at bits 2 and 5; unlisted letters
    // map to 5. Example: "1cr01" gives 2 | 2<<2 | 1<<5 | 0x100 | 0x1000 = 0x112A.
    mode |= uint16_t(action(at(1)) << 2);
    mode |= uint16_t(action(at(2)) << 5);
    if (at(3) == '0')
        mode |= 0x100;
    if (at(4) == '1')
        mode |= 0x1000;
    return mode;
}

namespace {

// Five attribute texts as one block of zero-ended texts; all empty share the
// registry's empty block.
char *concat_dom_attrs(const std::string (&texts)[5])
{
    size_t size = 0;
    for (const std::string &t : texts)
        size += t.size() + 1;
    // Size 5 can only mean all five texts are empty, each adding just its zero byte. Example: "ab"
    // and four empty texts give size 7, stored as one allocation holding "ab" followed by five
    // zero bytes.
    if (size == 5)
        return dd_info.empty_attributes;
    auto *block = static_cast<char *>(dd_alloc(size));
    if (!block)
        return nullptr;
    char *p = block;
    for (const std::string &t : texts) {
        std::memcpy(p, t.c_str(), t.size() + 1);
        p += t.size() + 1;
    }
    return block;
}

// ---- Table file -----------------------------------------------------------------------------

// What a column record says beyond the column itself.
struct ColumnDraft {
    // Text of the DEF tag, passed to fill_default once the column is placed. A later NAME tag
    // clears it.
    std::string default_text;
    // Slot names from C tags, resolved into child pointers only after sort_columns.
    std::vector<std::string> children;
    // From the DEPT tag. Both 0 (no tag) and 1 mean a single value.
    int depth = 0;
};

// State of one table file read: all lines, one draft per column, and the counts from read_table's
// counting pass that sized the arrays.
struct TableLoad {
    DdTable *table;
    Lines lines;
    std::vector<ColumnDraft> drafts;  // in the order of table->columns
    // Number of F records. Extra columns start at this index until sort_columns reorders the
    // array.
    int file_columns = 0;
    int index_records = 0;
};

int corrupt()
{
    // Returning this directly lets each failure path set the error and fail in one step.
    vdb_errno = E_VDB_DD_CORRUPT;
    return -1;
}

int fail_row_length(const DdTable *table)
{
    log_mesg(__FILE_NAME__, __LINE__, "row length", 0, "table %s exceeds max rowlength (=%d)",
             table->name, DD_MAX_ROW);
    return corrupt();
}

// Header tag lines, then domain records, which the table file may carry but
// the domain lists hold.
int read_table_geg(TableLoad &load)
{
    // Header tags are matched only by their first and fourth letters. Fails unless a column record
    // comes after the header and the skipped domain records.
    Lines &lines = load.lines;
    for (; at_tag(lines); ++lines.pos) {
        Tag tag = tag_of(lines.line());
        if (tag.t[0] == 'R' && tag.t[3] == 'U')
            copy_cut(load.table->text_u, tag.value, DD_SHORT_TEXT_LEN);
        else if (tag.t[0] == 'R' && tag.t[3] == 'D')
            copy_cut(load.table->text_d, tag.value, DD_SHORT_TEXT_LEN);
    }
    while (at_record(lines, 'D'))
        for (++lines.pos; at_tag(lines); ++lines.pos) {
        }
    return at_record(lines, 'F') ? 0 : -1;
}

DdDomain *domain_for_column(const char *name)
{
    // May read and register the package's domain list file.
    DdDomain *domain = dddomain_with_read(name);
    if (!domain && (dd_info.flags & DD_MODE_NEW)) {
        // A domain not yet in the ".new" list is taken from the current one.
        int saved = dd_info.flags;
        // The flags are swapped for this one lookup only. A list loaded here is therefore stamped
        // and registered as current.
        dd_info.flags = (dd_info.flags & ~DD_MODE_NEW) | DD_MODE_CURRENT;
        domain = dddomain_with_read(name);
        dd_info.flags = saved;
    }
    return domain;
}

// Fills the column from its tag lines; -1 for a domain that cannot be found.
int read_column_tags(TableLoad &load, DdColumn &column, ColumnDraft &draft, int &references)
{
    // Reads tags up to the next record. The tests run in order, so a tag that matches several
    // prefixes takes the first. Mode and text tags change the nearest REFR before them in this
    // column; before any REFR they are ignored.
    DdTable *table = load.table;
    Lines &lines = load.lines;
    int first_reference = references;
    DdReference *last_reference = nullptr;
    for (; at_tag(lines); ++lines.pos) {
        Tag tag = tag_of(lines.line());
        if (tag.is("NAME")) {
            copy_cut(column.name, tag.value, DD_COLUMN_NAME_LEN);
            // A NAME tag discards any default read before it.
            draft.default_text.clear();
        } else if (tag.is("DOMA")) {
            std::string name = trimmed(tag.value, DD_MAX_LINE);
            column.domain = domain_for_column(name.c_str());
            if (!column.domain) {
                log_mesg(__FILE_NAME__, __LINE__, "search domain", 0, "search domain '%s' failed\n",
                         name.c_str());
                return -1;
            }
        } else if (tag.is("DEPT")) {
            draft.depth = number_of(tag.value);
        } else if (tag.starts("DEF")) {
            draft.default_text = tag.value;
        } else if (tag.starts("DB")) {
            column.flags |= COL_NOT_STORED;
        } else if (tag.starts("F")) {
            column.flags |= COL_F;
        } else if (tag.starts("C")) {
            column.type = DDT_COMPOSITE;
            for (std::string &name : slot_names(tag.value))
                draft.children.push_back(std::move(name));
        } else if (tag.starts("T")) {
            column.type = DDT_COMPOSITE;
            column.length = 0;
        } else if (tag.is("REFR")) {
            // The counting pass sized the array by these very tags.
            if (references < table->reference_count) {
                last_reference = &table->references[references++];
                copy_cut(last_reference->target, tag.value, DD_SLOT_LEN);
                column.flags |= COL_REFERENCE;
            }
        } else if (tag.t[0] == 'R' && tag.t[1] == 'E' && tag.t[3] == 'M') {
            if (last_reference)
                last_reference->mode = calculate_ref_mode(trimmed(tag.value, 5).c_str());
        } else if (tag.starts("RF")) {
            if (last_reference)
                copy_cut(last_reference->target_text, tag.value, DD_SHORT_TEXT_LEN);
        }
    }
    // Every reference this column opened gets the column's full name. sort_columns and ddfrom_ref
    // order references by that name.
    for (int r = first_reference; r < references; ++r)
        copy_cut(table->references[r].column_name, column.name, DD_SLOT_LEN);
    return 0;
}

// Gives the column its place in the row once its record is read.
int complete_column(TableLoad &load, DdColumn &column, const ColumnDraft &draft, int &running,
                    unsigned char *defaults)
{
    // Composites keep length 0 for now, and fill_child_column sums their children later. Plain
    // columns take type and length from their domain. Arrays multiply the length by depth.
    // Example: domain length 4, depth 3, running 10 gives offset 10, length 12 and running 22.
    DdTable *table = load.table;
    if (draft.depth < 0 || draft.depth > 255 ||
        (column.type != DDT_COMPOSITE && column.domain && column.domain->length < 0)) {
        // Negative lengths would run offsets backwards and copies with them.
        log_mesg(__FILE_NAME__, __LINE__, "column", 0, "column %s of table %s: length %d, depth %d",
                 column.name, table->name, column.domain ? column.domain->length : 0, draft.depth);
        return corrupt();
    }
    // Depth 0, from a missing DEPT tag, is stored as 1.
    column.depth = uint8_t(draft.depth > 0 ? draft.depth : 1);
    int length = column.length;
    if (column.type != DDT_COMPOSITE && column.domain) {
        column.type = column.domain->type;
        column.offset = uint16_t(running);
        length = column.domain->length;
        if (draft.depth > 1) {
            column.flags |= COL_ARRAY;
            length *= draft.depth;
        }
    }
    // The row limit is checked on the int total before the length is narrowed to 16 bits.
    running += length;
    if (running > MAX_STORED_ROW)
        return fail_row_length(table);
    column.length = uint16_t(length);
    // extra_offset marks the end of the last stored column. Not-stored columns still advance
    // running, but do not move it.
    if (!(column.flags & COL_NOT_STORED))
        table->extra_offset = uint16_t(running);
    if (column.type != DDT_COMPOSITE)
        fill_default(&column, defaults, draft.default_text.c_str());
    return 0;
}

// The extra columns follow the file columns: "_dlock" and "_compnr" where
// the stored row ends, then one index column per index record.
void make_extra_cols(TableLoad &load)
{
    // Extra columns fill the slots from file_columns on. _dlock takes 4 bytes at extra_offset and
    // _compnr 2 bytes right after it; both are marked not stored.
    DdTable *table = load.table;
    DdColumn *extra = &table->columns[load.file_columns];
    std::snprintf(extra[0].name, sizeof extra[0].name, "%s.%s", table->name, "_dlock");
    extra[0].domain = dom_dlock;
    extra[0].type = DDT_LONG;
    extra[0].length = 4;
    extra[0].offset = table->extra_offset;
    std::snprintf(extra[1].name, sizeof extra[1].name, "%s.%s", table->name, "_compnr");
    extra[1].domain = dom_compnr;
    extra[1].type = DDT_SHORT;
    extra[1].length = 2;
    extra[1].offset = uint16_t(table->extra_offset + 4);
    for (int i = 0; i < 2; ++i) {
        extra[i].flags = COL_NOT_STORED;
        extra[i].depth = 1;
    }
    // Index columns are named _index1 up to _indexN, the numbers index_column looks for.
    // read_index_geg later fills their children and length.
    for (int n = 1; n <= load.index_records; ++n) {
        DdColumn &c = extra[1 + n];
        std::snprintf(c.name, sizeof c.name, "%s.%s%u", table->name, "_index", unsigned(uint8_t(n)));
        c.flags = COL_INDEX;
        c.type = DDT_COMPOSITE;
        c.depth = 1;
    }
}

void fill_extra_cols(DdTable *table, const DdColumn &compnr)
{
    // No company yet: -1, big-endian.
    table->default_row[compnr.offset] = 0xff;
    table->default_row[compnr.offset + 1] = 0xff;
}

// The index column of index n; looked for among the index columns only, as
// a file column may carry the same name.
DdColumn *index_column(DdTable *table, int n)
{
    // Room for the table name, the separator, "_index" and up to three digits.
    char name[DD_COLUMN_NAME_LEN + 8];
    std::snprintf(name, sizeof name, "%s.%s%d", table->name, "_index", n);
    for (int i = 0; i < table->column_count; ++i)
        if ((table->columns[i].flags & COL_INDEX) && std::strcmp(table->columns[i].name, name) == 0)
            return &table->columns[i];
    return nullptr;
}

// Orders by field part only, the order the binary searches in the registry use.
bool by_field(const DdColumn &a, const DdColumn &b)
{
    return std::strcmp(dd_field_part(a.name), dd_field_part(b.name)) < 0;
}

void sort_columns(TableLoad &load)
{
    // Sorts an order vector, stably, so equal field names keep their file order. Each draft moves
    // with its column, so drafts stay indexed like table->columns. This must run before any
    // pointer into the columns is kept, because the columns move.
    DdTable *table = load.table;
    int n = table->column_count;
    std::vector<int> order(size_t(n), 0);
    for (int i = 0; i < n; ++i)
        order[size_t(i)] = i;
    std::stable_sort(order.begin(), order.end(), [table](int a, int b) {
        return by_field(table->columns[a], table->columns[b]);
    });
    // A copy of the columns, since the array is overwritten in place.
    std::vector<DdColumn> columns(table->columns, table->columns + n);
    std::vector<ColumnDraft> drafts(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        table->columns[i] = columns[size_t(order[size_t(i)])];
        drafts[size_t(i)] = std::move(load.drafts[size_t(order[size_t(i)])]);
    }
    load.drafts = std::move(drafts);
    // References get the same field-part order, which ddfrom_ref's binary search needs.
    std::stable_sort(table->references, table->references + table->reference_count,
                     [](const DdReference &a, const DdReference &b) {
                         return std::strcmp(dd_field_part(a.column_name),
                                            dd_field_part(b.column_name)) < 0;
                     });
}

int fail_child()
{
    log_mesg(__FILE_NAME__, __LINE__, "fill_child_column", 0,
             "Can't find child column - dictionary may contain conflicting versions or could "
             "be corrupted");
    return corrupt();
}

// Resolves one composite, its composite children first. state: 0 not yet,
// 1 in progress (met again: the composite contains itself), 2 done.
int resolve_composite(TableLoad &load, int i, std::vector<int> &state)
{
    // Recursion resolves composite children first, so a composite's length includes its children's
    // final lengths.
    DdTable *table = load.table;
    if (state[size_t(i)] == 2)
        return 0;
    if (state[size_t(i)] == 1)
        return fail_child();
    state[size_t(i)] = 1;
    DdColumn &composite = table->columns[i];
    const std::vector<std::string> &names = load.drafts[size_t(i)].children;
    // One extra slot stays null, as dd_alloc zeroes memory, and ends the child list.
    auto **list = static_cast<DdColumn **>(dd_alloc((names.size() + 1) * sizeof(DdColumn *)));
    if (!list)
        return corrupt();
    int length = 0;
    for (size_t k = 0; k < names.size(); ++k) {
        // Child names must carry this table's prefix, or the lookup fails as a corrupt dictionary.
        DdColumn *child = dd_find_own_column(table, names[k].c_str());
        if (!child)
            return fail_child();
        int j = int(child - table->columns);
        // Index columns among children are not resolved here. Their lengths are still 0 until
        // read_index_geg sets them.
        if (child->type == DDT_COMPOSITE && !(child->flags & COL_INDEX) &&
            resolve_composite(load, j, state) != 0)
            return -1;
        list[k] = child;
        length += child->length;
        child->flags |= COL_IN_COMPOSITE;
        // This mark is what route_candidates checks to find composites that reference through a
        // column.
        if (composite.flags & COL_REFERENCE)
            child->flags |= COL_IN_REF_COMPOSITE;
    }
    if (length > MAX_STORED_ROW)
        return fail_row_length(table);
    composite.children = list;
    // The composite starts at its first child's offset. A composite with no children gets offset
    // 0.
    composite.offset = names.empty() ? 0 : list[0]->offset;
    composite.length = uint16_t(length);
    state[size_t(i)] = 2;
    return 0;
}

int fill_child_column(TableLoad &load)
{
    // Composites with no children, such as those from T tags, and index columns are skipped.
    DdTable *table = load.table;
    std::vector<int> state(table->column_count, 0);
    for (int i = 0; i < table->column_count; ++i) {
        const DdColumn &c = table->columns[i];
        if (c.type == DDT_COMPOSITE && !(c.flags & COL_INDEX) && !load.drafts[size_t(i)].children.empty() &&
            resolve_composite(load, i, state) != 0)
            return -1;
    }
    return 0;
}

int read_column_geg(TableLoad &load)
{
    // One F record per column, in file order. After all of them: row length, default row, extra
    // columns, sort and composites, in that order. Each step relies on the one before.
    DdTable *table = load.table;
    Lines &lines = load.lines;
    // A zeroed row image large enough for any row. Only the stored part is copied out.
    std::vector<unsigned char> defaults(DD_MAX_ROW, 0);
    int running = 0;
    int references = 0;
    for (int i = 0; at_record(lines, 'F'); ++i) {
        ++lines.pos;
        DdColumn &column = table->columns[i];
        ColumnDraft &draft = load.drafts[size_t(i)];
        if (read_column_tags(load, column, draft, references) != 0 ||
            complete_column(load, column, draft, running, defaults.data()) != 0)
            return -1;
    }
    table->row_length = uint16_t(running + DD_EXTRA_BYTES);
    table->default_row = static_cast<unsigned char *>(dd_alloc(table->row_length));
    if (!table->default_row)
        return corrupt();
    std::memcpy(table->default_row, defaults.data(), size_t(running));
    // This equals index_records, because column_count was set to file_columns + index_records + 2.
    table->index_count = uint8_t(table->column_count - load.file_columns - 2);
    make_extra_cols(load);
    // Called before sorting, while _compnr still sits at file_columns + 1.
    fill_extra_cols(table, table->columns[load.file_columns + 1]);
    sort_columns(load);
    return fill_child_column(load);
}

// Plain columns behind a column, composites opened recursively.
void plain_columns(DdColumn *column, std::vector<DdColumn *> &out, int level = 0)
{
    // Recursion stops at 32 levels, where the column itself is taken as plain.
    if (dd_has_children(column) && level < 32) {
        for (DdColumn **c = column->children; *c; ++c)
            plain_columns(*c, out, level + 1);
    } else {
        out.push_back(column);
    }
}

int fail_key_column(const char *name)
{
    // Logs the missing name and sets the corrupt error.
    log_mesg(__FILE_NAME__, __LINE__, "column", 0, "column %s not found in DD", name);
    return corrupt();
}

int read_index_geg(TableLoad &load)
{
    DdTable *table = load.table;
    Lines &lines = load.lines;
    table->indexes = static_cast<DdIndex *>(dd_alloc(table->index_count * sizeof(DdIndex)));
    if (!table->indexes)
        return corrupt();
    for (int i = 0; at_record(lines, 'I') && i < table->index_count; ++i) {
        ++lines.pos;
        DdIndex &index = table->indexes[i];
        std::vector<DdColumn *> keys;
        DdColumn *named_key = nullptr;
        int key_length = 0;
        for (; at_tag(lines); ++lines.pos) {
            Tag tag = tag_of(lines.line());
            if (tag.is("IDNO")) {
                int number = number_of(tag.value);
                if (number < 0 || number > 255) {
                    log_mesg(__FILE_NAME__, __LINE__, "index", 0, "table %s: index number %d",
                             table->name, number);
                    return corrupt();
                }
                index.number = uint8_t(number);
            } else if (tag.is("KEYF")) {
                // Key columns build up over all KEYF tags. The total length is checked against
                // DD_MAX_KEY after each column.
                for (const std::string &name : slot_names(tag.value)) {
                    DdColumn *c = dd_find_own_column(table, name.c_str());
                    if (!c)
                        return fail_key_column(name.c_str());
                    keys.push_back(c);
                    key_length += c->length;
                    if (key_length > DD_MAX_KEY) {
                        log_mesg(__FILE_NAME__, __LINE__, "key length", 0,
                                 "table %s exceeds max indexlength (=%d) for index %d",
                                 table->name, DD_MAX_KEY, index.number);
                        return corrupt();
                    }
                }
            } else if (tag.is("KEYL")) {
                std::vector<std::string> names = slot_names(tag.value);
                // Only index number 1 takes a named key, so IDNO must come before KEYL to take
                // effect.
                if (index.number == 1 && !names.empty()) {
                    named_key = dd_find_own_column(table, names[0].c_str());
                    if (!named_key)
                        return fail_key_column(names[0].c_str());
                }
            } else if (tag.is("ACTI")) {
                index.active = number_of(tag.value) != 0;
            } else if (tag.is("DUPL")) {
                index.duplicates = number_of(tag.value) != 0;
            }
        }
        // Null-ended, as the extra zeroed slot is never written.
        index.columns = static_cast<DdColumn **>(dd_alloc((keys.size() + 1) * sizeof(DdColumn *)));
        if (!index.columns)
            return corrupt();
        std::copy(keys.begin(), keys.end(), index.columns);
        // Index 1 sets the table's key column: the KEYL column if there is one, else the first key
        // column, else none.
        if (index.number == 1)
            table->key_column = named_key ? named_key : keys.empty() ? nullptr : keys[0];
    }
    // An index whose number falls outside 1..index_count leaves the matching _index column without
    // children, and the warning is printed.
    for (int n = 1; n <= table->index_count; ++n) {
        DdColumn *column = index_column(table, n);
        const DdIndex *index = key_desc(table, n);
        if (!column)
            continue;
        if (!index) {
            std::fprintf(stderr, "Illegal key %d\n", n);
            continue;
        }
        // Composite key parts are flattened, so an index column's children are all plain columns.
        std::vector<DdColumn *> plain;
        for (DdColumn **c = index->columns; *c; ++c)
            plain_columns(*c, plain);
        column->children = static_cast<DdColumn **>(dd_alloc((plain.size() + 1) * sizeof(DdColumn *)));
        if (!column->children)
            return corrupt();
        int length = 0;
        for (size_t k = 0; k < plain.size(); ++k) {
            column->children[k] = plain[k];
            length += plain[k]->length;
        }
        column->length = uint16_t(length);
    }
    return 0;
}

int read_rela_geg(TableLoad &load)
{
    // Each L record becomes one group of column positions, drawn from the slot names in all its
    // tags; unknown names are skipped. Every stored plain column not placed in a group becomes a
    // group of its own.
    DdTable *table = load.table;
    Lines &lines = load.lines;
    std::vector<std::vector<uint16_t>> groups;
    std::vector<bool> used(table->column_count, false);
    while (at_record(lines, 'L')) {
        ++lines.pos;
        std::vector<uint16_t> group;
        for (; at_tag(lines); ++lines.pos) {
            for (const std::string &name : slot_names(tag_of(lines.line()).value)) {
                DdColumn *c = dd_find_own_column(table, name.c_str());
                if (!c)
                    continue;
                std::vector<DdColumn *> plain;
                plain_columns(c, plain);
                for (DdColumn *p : plain) {
                    // A position is an index into the sorted columns array.
                    long position = p - table->columns;
                    if (position < 0 || position >= table->column_count) {
                        log_mesg(__FILE_NAME__, __LINE__, "Compute column offset", 0,
                                 "Column offset too large or too small.\n");
                        return -1;
                    }
                    group.push_back(uint16_t(position));
                    used[size_t(position)] = true;
                }
            }
        }
        groups.push_back(std::move(group));
    }
    for (int i = 0; i < table->column_count; ++i) {
        const DdColumn &c = table->columns[i];
        if (c.type != DDT_COMPOSITE && !(c.flags & COL_NOT_STORED) && !used[size_t(i)])
            groups.push_back({uint16_t(i)});
    }
    // Layout: group count, then each group's size followed by its positions. Example: groups {3,5}
    // and {7} give 2, 2, 3, 5, 1, 7, which is 6 values.
    size_t values = 1;
    for (const auto &g : groups)
        values += 1 + g.size();
    if (values > 0xffff || groups.size() > 0xffff)
        return corrupt();
    table->groups = static_cast<uint16_t *>(dd_alloc(values * sizeof(uint16_t)));
    if (!table->groups)
        return corrupt();
    uint16_t *p = table->groups;
    *p++ = uint16_t(groups.size());
    for (const auto &g : groups) {
        *p++ = uint16_t(g.size());
        for (uint16_t position : g)
            *p++ = position;
    }
    return 0;
}

int read_ref_geg(TableLoad &load)
{
    DdTable *table = load.table;
    Lines &lines = load.lines;
    // Every tag beginning with R in these records is a referencing column;
    // counting the same tags that are read keeps the array and the records
    // in step.
    size_t count = 0;
    // The count stops at the first line that is neither a tag nor an R record, the same place the
    // reading loop stops.
    for (size_t p = lines.pos; p < lines.text.size(); ++p) {
        const std::string &line = lines.text[p];
        if (is_tag(line)) {
            count += tag_of(line).t[0] == 'R';
        } else if (!is_record(line, 'R')) {
            break;
        }
    }
    if (count > 0xffff)
        return corrupt();
    table->referenced_by_count = uint16_t(count);
    table->referenced_by = count ? static_cast<DdRefBy *>(dd_alloc(count * sizeof(DdRefBy))) : nullptr;
    if (count && !table->referenced_by)
        return corrupt();
    size_t k = 0;
    while (at_record(lines, 'R')) {
        for (++lines.pos; at_tag(lines); ++lines.pos) {
            Tag tag = tag_of(lines.line());
            if (tag.t[0] != 'R' || k >= count)
                continue;
            DdRefBy &by = table->referenced_by[k++];
            copy_cut(by.column_name, tag.value, DD_SLOT_LEN);
            // The mode follows the referring column's name in the same value, after its
            // DD_SLOT_LEN slot.
            const char *mode = std::strlen(tag.value) > size_t(DD_SLOT_LEN) ? tag.value + DD_SLOT_LEN : "";
            by.mode = calculate_ref_mode(trimmed(mode, 5).c_str());
        }
    }
    return 0;
}

int read_audit_geg(TableLoad &load)
{
    // With an A record, the audited columns are the ones it names, composites opened, each marked
    // COL_AUDIT. Without one, every stored plain column counts except the two Refcnt columns.
    DdTable *table = load.table;
    Lines &lines = load.lines;
    std::vector<DdColumn *> counted;
    if (at_record(lines, 'A')) {
        for (++lines.pos; at_tag(lines); ++lines.pos) {
            for (const std::string &name : slot_names(tag_of(lines.line()).value)) {
                DdColumn *c = dd_find_own_column(table, name.c_str());
                if (!c)
                    continue;
                c->flags |= COL_AUDIT;
                std::vector<DdColumn *> plain;
                plain_columns(c, plain);
                for (DdColumn *p : plain) {
                    p->flags |= COL_AUDIT;
                    counted.push_back(p);
                }
            }
        }
    } else {
        for (int i = 0; i < table->column_count; ++i) {
            DdColumn *c = &table->columns[i];
            if (c->type != DDT_COMPOSITE && !(c->flags & COL_NOT_STORED) && c != table->refcnt_u &&
                c != table->refcnt_d)
                counted.push_back(c);
        }
    }
    // Sorted by offset so that touching or overlapping columns merge. Example: offset 0 length 4,
    // offset 4 length 2 and offset 10 length 4 give 0, 6, 10, 4, then 0, 0.
    std::stable_sort(counted.begin(), counted.end(),
                     [](const DdColumn *a, const DdColumn *b) { return a->offset < b->offset; });
    std::vector<uint16_t> ranges;
    int start = -1;
    int end = -1;
    for (const DdColumn *c : counted) {
        // Zero-length columns add no bytes and are skipped.
        if (c->length == 0)
            continue;
        // Adjacent columns make one range; a column named twice adds nothing.
        if (start >= 0 && c->offset <= end) {
            end = std::max(end, c->offset + c->length);
            continue;
        }
        if (start >= 0) {
            ranges.push_back(uint16_t(start));
            ranges.push_back(uint16_t(end - start));
        }
        start = c->offset;
        end = c->offset + c->length;
    }
    // With no bytes counted, the table gets no ranges at all rather than just the closing pair.
    if (start < 0) {
        table->audit_ranges = nullptr;
        return 0;
    }
    ranges.push_back(uint16_t(start));
    ranges.push_back(uint16_t(end - start));
    // The pair 0, 0 ends the list.
    ranges.push_back(0);
    ranges.push_back(0);
    table->audit_ranges = static_cast<uint16_t *>(dd_alloc(ranges.size() * sizeof(uint16_t)));
    if (!table->audit_ranges)
        return corrupt();
    std::copy(ranges.begin(), ranges.end(), table->audit_ranges);
    return 0;
}

int read_table(TableLoad &load)
{
    // The parts come in a fixed order: header, F records, then the optional I, L, R and A
    // sections. Each optional reader runs only when its record letter comes next. A counting pass
    // sizes columns and references first, so each array is allocated once.
    DdTable *table = load.table;
    Lines &lines = load.lines;
    if (read_table_geg(load) != 0)
        return -1;

    int references = 0;
    // Counts F records and the REFR tags among them, stopping at the first other record.
    size_t p = lines.pos;
    for (; p < lines.text.size(); ++p) {
        const std::string &line = lines.text[p];
        if (is_tag(line))
            references += tag_of(line).is("REFR");
        else if (is_record(line, 'F'))
            ++load.file_columns;
        else
            break;
    }
    for (; p < lines.text.size(); ++p) {
        const std::string &line = lines.text[p];
        if (is_record(line, 'I'))
            ++load.index_records;
        else if (!is_tag(line))
            break;
    }
    // Two extra columns plus one per index record.
    int columns = load.file_columns + load.index_records + 2;
    if (columns > 0xffff || load.index_records > 255 || references > 0xffff) {
        log_mesg(__FILE_NAME__, __LINE__, "column", 0, "table %s: %d columns, %d indexes",
                 table->name, load.file_columns, load.index_records);
        return corrupt();
    }
    table->column_count = uint16_t(columns);
    table->reference_count = uint16_t(references);
    table->columns = static_cast<DdColumn *>(dd_alloc(size_t(columns) * sizeof(DdColumn)));
    table->references =
        references ? static_cast<DdReference *>(dd_alloc(size_t(references) * sizeof(DdReference)))
                   : nullptr;
    if (!table->columns || (references && !table->references))
        return corrupt();
    load.drafts.assign(size_t(columns), ColumnDraft{});

    if (read_column_geg(load) != 0)
        return -1;
    // Requiring index_records > 0 keeps the reader off a zero-sized index array.
    if (at_record(lines, 'I') && load.index_records > 0 && read_index_geg(load) != 0)
        return -1;
    if (at_record(lines, 'L') && read_rela_geg(load) != 0)
        return -1;
    if (at_record(lines, 'R') && read_ref_geg(load) != 0)
        return -1;
    // Looked up after sorting, by field name. Default auditing leaves these two columns out.
    char field[16];
    std::snprintf(field, sizeof field, "%s%c", "Refcnt", 'u');
    table->refcnt_u = ddcolumn_by_ddtable(table, field);
    std::snprintf(field, sizeof field, "%s%c", "Refcnt", 'd');
    table->refcnt_d = ddcolumn_by_ddtable(table, field);
    return read_audit_geg(load);
}

// ---- Domain list file ------------------------------------------------------------------------

// What a domain record says beyond the domain itself.
struct DomainDraft {
    // The name from the NAME tag, kept whole for messages.
    std::string full_name;
    // One letter per language, taken after the type letter. Each letter gets its own value list.
    std::string languages;
    // Texts of the L, IL, O, IF and DM tags, in that order.
    std::string attributes[5];
    // Text of the RA tag, compiled by finish_domain.
    std::string range;
    std::vector<const char *> texts;  // enumeration texts, shared when equal
};

// A keyword or text of a value line up to the next unescaped "~": "\~" is
// "~", "\\" is "\", a byte 155 and the three after it are one character.
std::string value_piece(const std::string &line, size_t &p, size_t max)
{
    // Stops at an unescaped '~' or at the end of the line, and p is left there. Trailing spaces
    // are cut.
    std::string out;
    while (p < line.size() && line[p] != '~') {
        size_t take = 1;
        const char *from = &line[p];
        if (line[p] == '\\' && p + 1 < line.size() && (line[p + 1] == '~' || line[p + 1] == '\\')) {
            from = &line[p + 1];
            p += 2;
        } else if (static_cast<unsigned char>(line[p]) == KSS_LEAD) {
            // Fewer than four bytes left at the end of the line shorten the character.
            take = std::min<size_t>(4, line.size() - p);
            p += take;
        } else {
            ++p;
        }
        // Pieces beyond max are cut rather than refused, and a four-byte character is kept or
        // dropped whole.
        if (out.size() + take <= max)
            out.append(from, take);
    }
    while (!out.empty() && out.back() == ' ')
        out.pop_back();
    return out;
}

const char *shared_text(DomainDraft &draft, const std::string &text)
{
    // Linear search over this domain's saved texts, so equal keywords and texts share one copy.
    for (const char *t : draft.texts)
        if (text == t)
            return t;
    const char *copy = dd_strsave(text.c_str());
    draft.texts.push_back(copy);
    return copy;
}

// The n value lines after a B tag. Lines that do not begin with ":" are
// no value lines: the values end early there and the line is read as what
// it is.
int read_doma_bset(Lines &lines, DdDomain &domain, DomainDraft &draft, int n)
{
    // Only enumeration and set domains get value lists, one per language letter, chained in letter
    // order. At most 255 values are kept; further lines are read and dropped.
    bool is_set = domain.type == DDT_SET;
    bool has_values = domain.type == DDT_ENUM || is_set;
    int keep = std::clamp(n, 0, 255);
    std::vector<DdEnumLang *> langs;
    if (has_values) {
        DdEnumLang **link = &domain.enum_lang;
        for (char letter : draft.languages) {
            auto *lang = static_cast<DdEnumLang *>(dd_alloc(sizeof(DdEnumLang)));
            auto *values = static_cast<DdEnumValue *>(dd_alloc(size_t(keep ? keep : 1) * sizeof(DdEnumValue)));
            if (!lang || !values)
                return -1;
            lang->language = letter;
            lang->values = values;
            *link = lang;
            link = &lang->next;
            langs.push_back(lang);
        }
    }
    int read = 0;
    for (; read < n && !lines.at_end() && is_tag(lines.line()); ++read, ++lines.pos) {
        const std::string &line = lines.line();
        size_t p = 1;
        int number = 0;
        // Up to three digits give the value number, and the keyword follows. Example: ":12red~rot"
        // gives number 12 and keyword "red". A set stores 1 << 11 = 2048, an enumeration stores
        // 12.
        for (; p < 4 && p < line.size() && line[p] >= '0' && line[p] <= '9'; ++p)
            number = number * 10 + (line[p] - '0');
        std::string keyword = value_piece(line, p, MAX_KEYWORD);
        if (read >= keep)
            continue;
        const char *kept_keyword = shared_text(draft, keyword);
        // For sets, number 0 wraps to bit 31 through the mask.
        int32_t value = is_set ? int32_t(uint32_t(1) << (uint32_t(number - 1) & 31)) : number;
        for (DdEnumLang *lang : langs) {
            std::string text;
            // Each language in turn takes the next '~'-separated text. Missing texts are empty.
            if (p < line.size() && line[p] == '~') {
                ++p;
                text = value_piece(line, p, MAX_ENUM_TEXT);
            }
            lang->values[read] = {const_cast<char *>(kept_keyword),
                                  const_cast<char *>(shared_text(draft, text)), value};
            // longest is capped at 255 to fit its byte.
            lang->longest = uint8_t(std::max<size_t>(lang->longest, std::min<size_t>(text.size(), 255)));
            lang->count = uint8_t(read + 1);
        }
    }
    // The warning covers value lines that ended early and values that were dropped.
    if (read < n || n > keep)
        log_mesg(__FILE_NAME__, __LINE__, "Read domain", LOG_WARNING,
                 "domain %s: %d values announced, %d read, %d kept", draft.full_name.c_str(), n,
                 read, std::min(read, keep));
    return 0;
}

void apply_domain_tag(const Tag &tag, DdDomain &domain, DomainDraft &draft)
{
    // Tests run in order, so a tag that matches several prefixes takes the first: DIGV and DIGA
    // before DIV, CL before CO.
    if (tag.is("NAME")) {
        draft.full_name = trimmed(tag.value, DD_MAX_LINE);
        // The stored name drops the two package characters and keeps at most DD_DOMAIN_NAME_LEN.
        // Example: "Dom.dlock" is stored as "m.dlock".
        copy_cut(domain.name, draft.full_name.size() > 2 ? draft.full_name.c_str() + 2 : "",
                 DD_DOMAIN_NAME_LEN);
    } else if (tag.is("TYPE")) {
        static const struct {
            char letter;
            uint8_t type;
            int16_t length;
        } types[] = {{'b', DDT_BYTE, 1},    {'i', DDT_SHORT, 2},   {'l', DDT_LONG, 4},
                     {'f', DDT_FLOAT, 4},   {'d', DDT_DOUBLE, 8},  {'s', DDT_STRING, 0},
                     {'t', DDT_INT_T, 4},   {'u', DDT_INT_U, 4},   {'v', DDT_INT_V, 4},
                     {'e', DDT_ENUM, 1},    {'p', DDT_SET, 4},     {'c', DDT_COMPOSITE, 0},
                     {'m', DDT_MSTRING, 4}};
        // An unknown type letter leaves type 0 and length 0.
        domain.type = 0;
        int16_t length = 0;
        for (const auto &t : types)
            if (tag.value[0] == t.letter) {
                domain.type = t.type;
                length = t.length;
            }
        // A string domain keeps a length set by an earlier CL tag. Other types take their fixed
        // length, overwriting any earlier CL.
        if (domain.type != DDT_STRING)
            domain.length = length;
        if ((domain.type == DDT_ENUM || domain.type == DDT_SET) && tag.value[0])
            draft.languages = trimmed(tag.value + 1, DD_MAX_LINE);
    } else if (tag.starts("CL")) {
        int length = number_of(tag.value);
        if (length < 1)
            log_mesg(__FILE_NAME__, __LINE__, "Read domain", LOG_WARNING,
                     "WARNING: invalid string len for %s (CLEN): %d", draft.full_name.c_str(),
                     length);
        // Lengths below 1 are warned about but still stored. complete_column rejects the negative
        // ones.
        domain.length = int16_t(std::clamp(length, -32768, 32767));
    } else if (tag.is("DIGV")) {
        domain.digv = uint8_t(number_of(tag.value));
    } else if (tag.is("DIGA")) {
        domain.diga = uint8_t(number_of(tag.value));
    } else if (tag.starts("DIV")) {
        domain.value0 = number_of(tag.value);
    } else if (tag.starts("CO")) {
        // Only string types take it: the first character's byte value.
        if (domain.type == DDT_STRING || domain.type == DDT_MSTRING)
            domain.value0 = static_cast<unsigned char>(tag.value[0]);
    } else if (tag.starts("A")) {
        domain.attr_a = tag.value[0];
    } else if (tag.starts("L")) {
        draft.attributes[0] = tag.value;
    } else if (tag.starts("IL")) {
        draft.attributes[1] = tag.value;
    } else if (tag.starts("O")) {
        draft.attributes[2] = tag.value;
    } else if (tag.starts("IF")) {
        draft.attributes[3] = tag.value;
    } else if (tag.starts("DM")) {
        draft.attributes[4] = tag.value;
    } else if (tag.starts("P")) {
        domain.p_value = int16_t(std::clamp(number_of(tag.value), -32768, 32767));
    } else if (tag.starts("RA")) {
        draft.range = tag.value;
    } else if (tag.starts("RN")) {
        domain.rn_value = uint8_t(number_of(tag.value));
    }
}

// Adapts dd_alloc to the compiler's allocator signature. Negative sizes give null.
void *range_alloc(long size) { return size < 0 ? nullptr : dd_alloc(size_t(size)); }

// Returns -1 when the range does not compile or the attribute block cannot be allocated.
int finish_domain(DdDomain &domain, const DomainDraft &draft)
{
    // Attribute texts are kept as single bytes.
    domain.attributes = concat_dom_attrs(draft.attributes);
    // The range is compiled once, into the registry's memory; its text is
    // kept beside it for the dumps.
    domain.range = nullptr;
    domain.range_text = draft.range.empty() ? nullptr : dd_strsave(draft.range.c_str());
    if (domain.range_text != nullptr) {
        YyHandle compiled = yy_expr_compile(domain.range_text, range_alloc);
        if (compiled == YY_HANDLE_NONE)
            return -1;
        domain.range = reinterpret_cast<void *>(compiled);
    }
    return domain.attributes ? 0 : -1;
}

// Debug listing of every enumeration and set value, language by language.
void dump_enum_domains(const DdDomainList *list)
{
    for (int i = 0; i < list->count; ++i) {
        const DdDomain &d = list->domains[i];
        if (d.type != DDT_ENUM && d.type != DDT_SET)
            continue;
        std::fprintf(stderr, "domain %s%s (%s)\n", list->package, d.name,
                     d.type == DDT_ENUM ? "enumeration" : "set");
        for (const DdEnumLang *l = d.enum_lang; l; l = l->next)
            for (int k = 0; k < l->count; ++k)
                std::fprintf(stderr, "  %c %-16s %11d %s\n", l->language, l->values[k].keyword,
                             int(l->values[k].value), l->values[k].text);
    }
}

bool ends_with(const char *text, const char *end)
{
    // Example: "dABCDE123.new" ends with ".new"; a text shorter than the ending never does.
    size_t t = std::strlen(text);
    size_t e = std::strlen(end);
    return t >= e && std::strcmp(text + t - e, end) == 0;
}

// Tables whose load failed, kept to be reused by the next try; linked
// through their entries' link field, as they are in no hash chain.
DdTableEntry *failed_entries = nullptr;

// A failed entry of that name is reused and unlinked from the failed chain, so a retry allocates
// nothing. Otherwise a zeroed entry and table are allocated. A reused entry keeps its old fields
// until ddtable and read_last_part_of_ddtable reset them.
DdTableEntry *take_entry(const char *name)
{
    DdTableEntry *previous = nullptr;
    for (DdTableEntry *entry = failed_entries; entry;
         previous = entry, entry = static_cast<DdTableEntry *>(entry->link)) {
        if (std::strcmp(entry->name, name) == 0) {
            if (previous)
                previous->link = entry->link;
            else
                failed_entries = static_cast<DdTableEntry *>(entry->link);
            entry->link = nullptr;
            return entry;
        }
    }
    auto *entry = static_cast<DdTableEntry *>(dd_alloc(sizeof(DdTableEntry)));
    auto *table = static_cast<DdTable *>(dd_alloc(sizeof(DdTable)));
    if (!entry || !table)
        return nullptr;
    entry->table = table;
    return entry;
}

// Unregistered first, so no lookup finds a half-read table, then pushed on the failed chain
// through its link field.
void keep_failed(DdTableEntry *entry)
{
    dd_unregister_table(entry);
    entry->link = failed_entries;
    failed_entries = entry;
}

// Steps after a successful read: references made by this table fill the
// empty slots of tables already loaded, then this table's own slots.
void resolve_references(DdTable *table)
{
    // Records each reference's own table and column.
    for (int i = 0; i < table->reference_count; ++i) {
        DdReference &r = table->references[i];
        r.table = table;
        r.column = ddcolumn_by_ddtable(table, dd_field_part(r.column_name));
        DdTable *target = ddtable_local(r.target);
        // A target not loaded yet is left alone. When it loads later, its own slots find this
        // reference through ddfrom_ref.
        if (!target || !target->ref_slots)
            continue;
        // Only an empty slot whose referring column name matches is filled.
        for (int k = 0; k < target->referenced_by_count; ++k)
            if (!target->ref_slots[k] &&
                std::strcmp(target->referenced_by[k].column_name, r.column_name) == 0)
                target->ref_slots[k] = &r;
    }
    if (table->referenced_by_count == 0)
        return;
    table->ref_slots =
        static_cast<DdReference **>(dd_alloc(table->referenced_by_count * sizeof(DdReference *)));
    if (!table->ref_slots)
        return;
    for (int k = 0; k < table->referenced_by_count; ++k) {
        const char *name = table->referenced_by[k].column_name;
        // With DD_LOAD_REFERRERS, each referring table is loaded first so ddfrom_ref can find its
        // reference. A missing one is logged and its error cleared, so this load still succeeds.
        if (dd_info.flags & DD_LOAD_REFERRERS) {
            char other[DD_TABLE_NAME_LEN + 1] = {};
            std::memcpy(other, name, strnlen(name, DD_TABLE_NAME_LEN));
            if (!ddtable(other)) {
                log_mesg(__FILE_NAME__, __LINE__, "DD", 0, "DD for %s not found", other);
                vdb_errno = 0;
            }
        }
        // Null when the referring table is not registered.
        table->ref_slots[k] = ddfrom_ref(name);
    }
}

} // namespace

// Clears the whole record except name and mode, then reads every line and parses them. Gives -1 on
// a stream error or a parse failure; failures reported through corrupt() also set vdb_errno.
int read_last_part_of_ddtable(DdTable *table, Stream *stream)
{
    if (!table || !stream || !dd_info.allocate)
        return -1;
    // A record kept from a failed load starts afresh.
    char name[DD_TABLE_NAME_LEN + 1];
    std::memcpy(name, table->name, sizeof name);
    uint8_t mode = table->mode;
    *table = DdTable{};
    std::memcpy(table->name, name, sizeof name);
    table->mode = mode;

    TableLoad load{table, {}, {}, 0, 0};
    if (read_lines(stream, load.lines) != 0)
        return -1;
    return read_table(load);
}

int read_doma_geg(DdDomainList *list, Stream *stream)
{
    // Counts D records up to the first line that is neither tag nor D, and allocates that many
    // domains. Tags before the first D are skipped. Each domain is finished when the next D starts
    // or the input ends.
    if (!list || !stream || !dd_info.allocate)
        return -1;
    Lines lines;
    if (read_lines(stream, lines) != 0)
        return -1;
    size_t records = 0;
    for (const std::string &line : lines.text) {
        if (is_record(line, 'D'))
            ++records;
        else if (!is_tag(line))
            break;
    }
    if (records > 0xffff)
        return -1;
    list->domains = records ? static_cast<DdDomain *>(dd_alloc(records * sizeof(DdDomain))) : nullptr;
    if (records && !list->domains)
        return -1;
    std::vector<DomainDraft> drafts(records);
    long current = -1;
    while (!lines.at_end()) {
        const std::string &line = lines.line();
        if (is_record(line, 'D')) {
            if (current >= 0 && finish_domain(list->domains[current], drafts[size_t(current)]) != 0)
                return -1;
            // A D record beyond the counted number ends the read.
            if (size_t(++current) >= records)
                break;
            ++lines.pos;
        } else if (!is_tag(line)) {
            break;
        } else if (current < 0) {
            ++lines.pos;
        } else {
            DdDomain &domain = list->domains[current];
            DomainDraft &draft = drafts[size_t(current)];
            Tag tag = tag_of(line);
            ++lines.pos;
            // A B tag is followed by its value lines, which read_doma_bset consumes.
            if (!tag.starts("B"))
                apply_domain_tag(tag, domain, draft);
            else if (read_doma_bset(lines, domain, draft, number_of(tag.value)) != 0)
                return -1;
        }
    }
    if (current >= 0 && finish_domain(list->domains[current], drafts[size_t(current)]) != 0)
        return -1;
    // The count is the number of domains actually started.
    list->count = uint16_t(current + 1);
    // Sorted by stored name for dd_search_domain's binary search.
    std::stable_sort(list->domains, list->domains + list->count,
                     [](const DdDomain &a, const DdDomain &b) { return std::strcmp(a.name, b.name) < 0; });
    return 0;
}

DdDomainList *read_domain_list(const char *name)
{
    // Only the first two characters are used, and they must pass the name check. A registered list
    // of the current mode is returned at once; otherwise the package's file is read.
    if (!name || strnlen(name, 2) < 2 || !dd_info.allocate || !dd_name_is_safe(name, 2))
        return nullptr;
    char package[3] = {name[0], name[1], '\0'};
    bool mode_new = dd_info.flags & DD_MODE_NEW;
    if (DdDomainList *list = dddomain_list(package)) {
        // An empty list stands for a missing file: no ".new" was found.
        if (mode_new && list->from_file)
            dd_info.new_found = 1;
        return list;
    }
    char object[64];
    // The file name depends on the mode.
    std::snprintf(object, sizeof object,
                  mode_new ? "{nofdlog}F_BRDD:d%s.pd.new" : "{nofdlog}F_BRDD:d%s.pd", package);
    auto *list = static_cast<DdDomainList *>(dd_alloc(sizeof(DdDomainList)));
    if (!list)
        return nullptr;
    std::memcpy(list->package, package, sizeof package);
    Stream *stream = sopen(object, "r");
    // A missing file registers an empty list, so later calls return it without trying the file
    // again. This call still returns null.
    if (!stream) {
        dd_register_list(list);
        return nullptr;
    }
    if (DEBUG_LEVEL & 0x8000)
        std::fprintf(stderr, "Domain dump %s load from %s\n", get_last_exploded_fname_ptr(), "disk");
    int rc = read_doma_geg(list, stream);
    sclose(stream);
    // A list that fails to read is not registered, so a later call tries the file again.
    if (rc != 0) {
        log_mesg(__FILE_NAME__, __LINE__, "Read domain", 0, "domain list %s cannot be read", object);
        return nullptr;
    }
    if (DEBUG_LEVEL & 0x1000)
        dump_enum_domains(list);
    list->from_file = 1;
    dd_register_list(list);
    if (mode_new)
        dd_info.new_found = 1;
    return list;
}

DdDomain *dddomain_with_read(const char *name)
{
    // Like dddomain, but loads the package's list when it is not yet registered.
    return dd_search_domain(read_domain_list(name), name);
}

DdTable *ddtable(const char *name)
{
    // Only an exact table name is accepted, not starting with a space and without '.'. A
    // registered table of the current mode is returned, otherwise the file is loaded.
    if (!name || strnlen(name, DD_TABLE_NAME_LEN + 1) != size_t(DD_TABLE_NAME_LEN) ||
        name[0] == ' ' || std::strchr(name, '.'))
        return nullptr;
    // The name becomes part of an object name: it must not select a file
    // outside the dictionary tree.
    if (!dd_name_is_safe(name, DD_TABLE_NAME_LEN)) {
        vdb_errno = E_VDB_NO_DD;
        return nullptr;
    }
    if (!dd_info.allocate) {
        std::fprintf(stderr, "local_DD uninitialized (call init_local_dd)\n");
        return nullptr;
    }
    if (DdTable *table = ddtable_local(name))
        return table;
    // Global and local registries both read the file.
    bool mode_new = dd_info.flags & DD_MODE_NEW;
    char object[64];
    // In new mode both names go to sopen. new_found records whether the file it opened ends in
    // ".new".
    if (mode_new)
        std::snprintf(object, sizeof object, "F_BRDD:d%s.new;F_BRDD:d%s", name, name);
    else
        std::snprintf(object, sizeof object, "F_BRDD:d%s", name);
    Stream *stream = sopen(object, "r");
    if (!stream) {
        vdb_errno = E_VDB_NO_DD;
        return nullptr;
    }
    const char *used = get_last_exploded_fname_ptr();
    dd_info.new_found = ends_with(used, ".new");

    DdTableEntry *entry = take_entry(name);
    if (!entry) {
        sclose(stream);
        return nullptr;
    }
    DdTable *table = entry->table;
    std::memcpy(entry->name, name, DD_TABLE_NAME_LEN + 1);
    std::memcpy(table->name, name, DD_TABLE_NAME_LEN + 1);
    // Registered before the read. On failure, keep_failed unregisters it again.
    dd_register_table(entry);
    table->mode = entry->mode;
    if (DEBUG_LEVEL & 0x8000)
        std::fprintf(stderr, "Table dump %s load from %s\n", used, "disk");

    int rc = read_last_part_of_ddtable(table, stream);
    // In new mode, a table found only in its current file counts as a failed load.
    if (rc == 0 && mode_new && !dd_info.new_found)
        rc = -1;
    sclose(stream);
    if (rc != 0) {
        keep_failed(entry);
        return nullptr;
    }
    // References are linked only after a full read.
    resolve_references(table);
    return table;
}
