// Test data dictionary generation (-D): the package's domain list, randomly
// generated test tables and the one fixed layout of "...000" tables, written
// as DD text files below the dictionary tree for the later main options to
// create, fill and check.
#include "al_fpath.h"
#include "al_strm.h"
#include "dd.h"
#include "pt.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

struct GenDomain {
    const char *name;
    int length;
    char letter;
};

// Domain numbers are what the weight text "1015151020050505050505" draws.
constexpr GenDomain gen_domains[] = {
    {"byte", 1, 'b'},      {"short", 2, 'i'},     {"long", 4, 'l'},      {"float", 4, 'f'},
    {"double", 8, 'd'},    {"string5", 5, 's'},   {"string10", 10, 's'}, {"string15", 15, 's'},
    {"string20", 20, 's'}, {"string25", 25, 's'}, {"string30", 30, 's'},
};
constexpr int DOM_SHORT = 1;
constexpr int DOM_FLOAT = 3;
constexpr int DOM_DOUBLE = 4;

// Domains of the fixed layout's 95 columns, fld000 to fld094.
constexpr const char *fixed_domains[95] = {
    "short",   "string15", "byte",    "string10", "string10", "string5", "double",  "string15",
    "string15", "byte",    "string5", "string5",  "string5",  "byte",    "long",    "string5",
    "string5", "string5",  "byte",    "byte",     "byte",     "long",    "byte",    "byte",
    "long",    "long",     "long",    "byte",     "byte",     "long",    "long",    "string5",
    "string5", "string5",  "double",  "double",   "double",   "double",  "double",  "double",
    "long",    "byte",     "byte",    "byte",     "double",   "long",    "long",    "long",
    "long",    "long",     "short",   "short",    "short",    "long",    "double",  "byte",
    "byte",    "long",     "short",   "short",    "byte",     "byte",    "byte",    "short",
    "short",   "string5",  "string5", "string5",  "string5",  "string5", "double",  "long",
    "double",  "double",   "string5", "byte",     "double",   "long",    "string5", "string5",
    "string5", "string5",  "double",  "long",     "double",   "float",   "float",   "long",
    "string5", "double",   "double",  "double",   "short",    "long",    "byte",
};

// Key columns of the fixed layout's indexes 001 to 008; only 001 is unique.
struct FixedIndex {
    int count;
    int columns[3];
};
constexpr FixedIndex fixed_indexes[8] = {
    {1, {1}}, {1, {9}}, {1, {42}}, {1, {7}}, {1, {8}}, {3, {62, 61, 64}}, {1, {12}}, {1, {10}},
};

// The file an object name resolves to, for a failure message. A failed open
// leaves only the object name recorded, so the first candidate is resolved
// once more.
const char *resolved_name(const char *object)
{
    const char *candidate = get_explode_fname(object);
    return candidate ? candidate : get_last_exploded_fname_ptr();
}

// Opens an object for writing; nullptr with errno set.
Stream *open_dd(const char *object) { return sopen(object, "w+"); }

// Closes a written file; a failed write must not pass for a complete DD.
int finish(Stream *stream, const char *object)
{
    if (sclose(stream) == 0)
        return 0;
    int err = errno;
    std::fprintf(stderr, "cannot write %s, error %d\n", object, err);
    return -1;
}

bool same_index(const GenIndex &a, const GenIndex &b)
{
    return a.count == b.count && std::memcmp(a.columns, b.columns, sizeof(int) * size_t(a.count)) == 0;
}

// Draws the columns of one index; the key never grows beyond 247 bytes and
// never repeats a column.
void draw_index(const GenColumn *columns, int data_columns, GenIndex &index)
{
    int count = pt_rand_within_range("0505101015252010") + 1;
    // More key columns than data columns could never be drawn distinct.
    if (count > data_columns)
        count = data_columns;
    int key_length = 0;
    index.count = 0;
    while (index.count < count) {
        int column = int(pt_rand() % unsigned(data_columns));
        if (key_length + columns[column].length > PT_GEN_MAX_KEY_LENGTH)
            break;
        bool taken = false;
        for (int k = 0; k < index.count; ++k)
            taken = taken || index.columns[k] == column;
        if (taken)
            continue;
        index.columns[index.count++] = column;
        key_length += columns[column].length;
    }
}

} // namespace

int pt_gen_name_ok(const char *name)
{
    if (name == nullptr || *name == '\0')
        return 0;
    // A longer name would be cut to 8 characters without a word, and the
    // table written would not be the table named.
    if (std::strlen(name) > PT_GEN_NAME_LENGTH)
        return 0;
    // The name goes into object names: "/" would make a plain path, "!" a
    // remote open, "${...}" a variable, ";" an alternative, "." another
    // dictionary file (the package's domain list "pt.pd" among them). The
    // rest cannot be part of a column name of the query language and of
    // the drivers, so a table named with them could never be created.
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p; ++p)
        if (*p <= ' ' || *p >= 0x7f || std::strchr("/!;${}.'\"|*:\\@%", *p) != nullptr)
            return 0;
    return 1;
}

int write_domain_list(const char *prefix)
{
    char object[64];
    std::snprintf(object, sizeof object, "F_BRDD:d%.*s.pd", 2, prefix);
    Stream *stream = open_dd(object);
    if (stream == nullptr) {
        int err = errno;
        std::fprintf(stderr, "cannot open %s errno %d\n", resolved_name(object), err);
        return -1;
    }
    for (int d = 0; d < int(std::size(gen_domains)); ++d) {
        const GenDomain &dom = gen_domains[d];
        stream_printf(stream, "D\n:NAME:%s.%s\n:TYPE:%c\n:CLEN:%d\n", prefix, dom.name, dom.letter,
                      dom.length);
        if (d == DOM_DOUBLE)
            sputs(":DIGV:10\n:DIGA:5\n", stream);
        else if (d == DOM_FLOAT)
            sputs(":DIGV:4\n:DIGA:2\n", stream);
    }
    return finish(stream, get_last_exploded_fname_ptr());
}

int generate_cols(const char *, GenColumn *columns)
{
    columns[0] = {DOM_SHORT, gen_domains[DOM_SHORT].length};
    int extra = pt_rand_within_range("102020201005050505");
    for (int j = 1; j <= extra + 9; ++j) {
        int d = pt_rand_within_range("1015151020050505050505");
        columns[j] = {d, gen_domains[d].length};
    }
    return extra + 12;
}

int generate_indexes(const char *, const GenColumn *columns, int data_columns, GenIndex *indexes)
{
    if (data_columns <= 0)
        return 0;
    int count = pt_rand_within_range("05102525250505") + 1;
    for (int i = 0; i < count; ++i) {
        // Generated columns always leave room for seven distinct indexes;
        // columns handed in by a caller may not, and the table then gets
        // the indexes found so far rather than a search without end.
        bool repeated = true;
        for (int tries = 0; repeated && tries < 10000; ++tries) {
            draw_index(columns, data_columns, indexes[i]);
            repeated = indexes[i].count == 0;
            for (int k = 0; k < i && !repeated; ++k)
                repeated = same_index(indexes[k], indexes[i]);
        }
        if (repeated)
            return i;
    }
    return count;
}

int make_dd(const char *prefix, const char *number, const GenColumn *columns, int total_columns,
            const GenIndex *indexes, int index_count)
{
    char object[64];
    std::snprintf(object, sizeof object, "F_BRDD:d%s%s", prefix, number);
    Stream *stream = open_dd(object);
    if (stream == nullptr) {
        int err = errno;
        std::fprintf(stderr, "cannot open %.128s, error %d\n", resolved_name(object), err);
        return -1;
    }
    stream_printf(stream, ":RELE:6.1\n:DESC:DD for testfile %s%s\n", prefix, number);
    int data_columns = total_columns - 2;
    for (int j = 0; j < data_columns; ++j)
        stream_printf(stream, "F\n:NAME:%s%s.fld%03d\n:DEPT:1\n:DOMA:%s.%s\n", prefix, number, j,
                      prefix, gen_domains[columns[j].domain].name);
    stream_printf(stream, "F\n:NAME:%s%s.Refcntd\n:DEPT:1\n:DOMA:%s.long\n", prefix, number, prefix);
    stream_printf(stream, "F\n:NAME:%s%s.Refcntu\n:DEPT:1\n:DOMA:%s.long\n", prefix, number, prefix);
    for (int i = 0; i < index_count; ++i) {
        stream_printf(stream, "I\n:IDNO:%.3d\n", i + 1);
        char key[PT_GEN_MAX_KEY_COLUMNS * 40];
        size_t used = 0;
        key[0] = '\0';
        for (int k = 0; k < indexes[i].count; ++k)
            used += size_t(std::snprintf(key + used, sizeof key - used, "%s%s.fld%03d  ", prefix,
                                         number, indexes[i].columns[k]));
        stream_printf(stream, ":KEYL:%s\n:KEYF:%s\n:ACTI:1\n", key, key);
        if (i > 0 && pt_rand_within_range("8020") == 1)
            sputs(":DUPL:1\n", stream);
    }
    return finish(stream, get_last_exploded_fname_ptr());
}

int make_dd_000(const char *name)
{
    char object[64];
    std::snprintf(object, sizeof object, "F_BRDD:d%.5s000", name);
    Stream *stream = open_dd(object);
    if (stream == nullptr) {
        std::fprintf(stderr, "cannot open %s\n", resolved_name(object));
        return -1;
    }
    stream_printf(stream, ":RELE:6.1\n:DESC:DD for testfile %s (format like itm001)\n", name);
    for (int j = 0; j < int(std::size(fixed_domains)); ++j)
        stream_printf(stream, "F\n:NAME:%s.fld%03d\n:DEPT:1\n:DOMA:%.3s.%s\n", name, j, name,
                      fixed_domains[j]);
    for (int i = 0; i < int(std::size(fixed_indexes)); ++i) {
        char key[3 * 40];
        size_t used = 0;
        key[0] = '\0';
        for (int k = 0; k < fixed_indexes[i].count; ++k)
            used += size_t(std::snprintf(key + used, sizeof key - used, "%s.fld%03d  ", name,
                                         fixed_indexes[i].columns[k]));
        stream_printf(stream, "I\n:IDNO:%03d\n:KEYL:%s\n:KEYF:%s\n", i + 1, key, key);
        if (i > 0)
            sputs(":DUPL:1\n", stream);
        sputs(":ACTI:1\n", stream);
    }
    return finish(stream, get_last_exploded_fname_ptr());
}

void generate_table(char *const *list)
{
    for (; *list != nullptr; ++list) {
        const char *name = *list;
        if (!pt_gen_name_ok(name)) {
            std::fprintf(stderr, "cannot generate DD for \"%s\": not a table name\n", name);
            pt_failed = 1;
            continue;
        }
        // Names shorter than 8 characters give a shorter prefix and number.
        size_t length = std::strlen(name);
        char prefix[6] = {}, number[4] = {};
        std::memcpy(prefix, name, length < 5 ? length : 5);
        if (length > 5)
            std::memcpy(number, name + 5, length - 5 < 3 ? length - 5 : 3);

        // The domain list carries the domain names of the prefix that
        // writes it, and a later -D keeps it: a list written for a table
        // that then could not be written would leave every table of another
        // prefix without its domains. It goes again with that failure.
        std::string list_written;
        if (read_domain_list(prefix) == nullptr) {
            if (write_domain_list(prefix) != 0)
                std::exit(1);
            list_written = get_last_exploded_fname_ptr();
        }
        auto fail = [&list_written] {
            if (!list_written.empty())
                ::unlink(list_written.c_str());
            std::exit(1);
        };
        if (length == 8 && std::strcmp(number, "000") == 0) {
            if (make_dd_000(name) != 0)
                fail();
            continue;
        }
        GenColumn columns[PT_GEN_MAX_COLUMNS];
        GenIndex indexes[PT_GEN_MAX_INDEXES];
        int total = generate_cols(prefix, columns);
        int count = generate_indexes(prefix, columns, total - 2, indexes);
        if (make_dd(prefix, number, columns, total, indexes, count) != 0)
            fail();
    }
}
