// Database views answered by the driver vdbdrv (SQL_MESSAGE): tables are
// made and filled through the ordinary requests, then view requests built
// byte by byte go out through the client's message exchange, and the reply
// sections are taken apart by a small decoder of the reduced-row format
// written here, so that the driver is checked against the format itself.
// Expected rows are computed from the rows the case inserted. Every case
// runs in a forked child (the IPC layer is per process).
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/wait.h>

#include "../common/byte_builder.h"
#include "../common/driver_client.h"
#include "../common/driver_root.h"
#include "../common/hand_columns.h"
#include "al_float.h"
#include "al_strm.h"
#include "dbc_commu.h"
#include "dd.h"
#include "vdb_errno.h"

namespace {

using Bytes = std::vector<uint8_t>;
using testbytes::B;

// Tests the view requests of the vdbdbv driver by writing each request byte by byte and checking
// the reply. Table builds the dictionary of a test table, and Client::create sends that
// dictionary, opens the table and inserts rows, which must happen before any view reads it.
// View::definition writes the view definition; host variables, input rows, row limits and fetches
// are appended to it, and Client::send ends the payload with 206 and sends it as one SQL_MESSAGE.
// write_request and read_reply are reached through commu, and decode turns a 221/222 row block
// into rows of Val. Each test filters and orders its own inserted data the same way the view
// should, then compares the result with the decoded rows.
constexpr int COMPANY = 5;

// ---- Tables -------------------------------------------------------------------------------

using handcols::Col;

// A dictionary table of plain columns one after the other, key 1 on the
// first keyed ones, the extra columns behind them and the combined column
// _index1.
struct Table {
    // The columns in dictionary order; dd() copies them into flat, whose contiguous storage is
    // what the DdTable finally points at.
    std::deque<DdColumn> cols;
    // How many leading plain columns make up key 1; the constructor sums their lengths for the
    // length of _index1.
    int keyed = 1;
    // Null-terminated list of pointers into flat for index 1, rebuilt by dd() with keyed + 1 slots
    // so the last slot stays null.
    std::vector<DdColumn *> key;
    int second = -1;  // a plain column that is key 2, with duplicates
    // Column list of index 2: one pointer, with the second slot left null as its terminator.
    DdColumn *key2[2] = {nullptr, nullptr};
    // index[1] is only filled in when second is set, and index_count then tells the table to use
    // it.
    DdIndex index[2]{};
    DdTable t{};
    // Reassigned on every dd() call, together with key, so pointers taken from an earlier DdTable
    // may no longer point at the current copies; call dd() again after changing the table.
    std::vector<DdColumn> flat;

    // add_row appends the plain columns and returns the offset where the extra columns begin.
    // _index1 is then added with the summed length of the keyed columns, e.g. 8 + 4 = 12 for the
    // two-column key of ptdbv003. The row length is that offset plus six bytes.
    Table(const char *name, const std::vector<Col> &plain, int key_columns = 1) : keyed(key_columns)
    {
        // The table names used here are eight characters long, so they fit the name field with
        // their terminator.
        std::strcpy(t.name, name);
        int offset = handcols::add_row(cols, name, plain);
        t.extra_offset = uint16_t(offset);
        int key_length = 0;
        for (int i = 0; i < keyed; ++i)
            key_length += plain[size_t(i)].length;
        // Appended last, which dd() relies on when it hangs the key list on the final element of
        // flat as the composite's children.
        handcols::add(cols, name, "_index1", DDT_COMPOSITE, 0, key_length, COL_INDEX);
        t.row_length = uint16_t(offset + 6);
    }

    // Builds the pointer structure of the dictionary table from the current columns and returns
    // the embedded DdTable. Both create and write_inserts call it, so second must be set before
    // the table is created.
    DdTable *dd()
    {
        flat.assign(cols.begin(), cols.end());
        key.assign(size_t(keyed) + 1, nullptr);
        for (int i = 0; i < keyed; ++i)
            key[size_t(i)] = &flat[size_t(i)];
        // The combined column is the last one in cols, so its children are exactly the key columns
        // of index 1.
        flat[flat.size() - 1].children = key.data();
        index[0].columns = key.data();
        index[0].number = 1;
        index[0].active = 1;
        // Index 2 is a single plain column that allows duplicates; its number, 2, is how
        // conditions name it as _index2.
        if (second >= 0) {
            key2[0] = &flat[size_t(second)];
            index[1].columns = key2;
            index[1].number = 2;
            index[1].active = 1;
            index[1].duplicates = 1;
        }
        t.columns = flat.data();
        t.column_count = uint16_t(flat.size());
        t.indexes = index;
        t.index_count = second >= 0 ? 2 : 1;
        return &t;
    }

    // Looks up in cols, not flat, so column offsets can be read before dd() has ever run.
    const DdColumn &col(const char *field) const { return handcols::find(cols, field); }
};

// The main table: key k, group g, text s, double d.
struct Items : Table {
    // One key column k; every row is built by item_row from these four columns.
    Items() : Table("ptdbv001", {{"k", DDT_LONG, 4}, {"g", DDT_LONG, 4}, {"s", DDT_STRING, 8}, {"d", DDT_DOUBLE, 8}}) {}
};
// The second table of joins: key id, the group it labels, a label.
struct Labels : Table {
    // Key id; gk is compared with the group g of Items in the join test.
    Labels() : Table("ptdbv002", {{"id", DDT_LONG, 4}, {"gk", DDT_LONG, 4}, {"label", DDT_STRING, 6}}) {}
};

// One inserted row of the main table, which the tests also use to compute the expected rows.
struct Item {
    int32_t k, g;
    std::string s;
    double d;
};

// Keys 1..n with g = k % 3, text "n" followed by the key, and d = 1.5 k; e.g. k = 5 gives g 2,
// "n5", 7.5. Returning to 1 restarts the sequence, so any test can rebuild the rows it inserted.
std::vector<Item> items(int n)
{
    std::vector<Item> out;
    for (int k = 1; k <= n; ++k) {
        std::string name = std::to_string(k);
        name.insert(name.begin(), 'n');
        out.push_back({k, k % 3, name, k * 1.5});
    }
    return out;
}

// Integers are stored big-endian, and decode reads the 32-bit values of replies the same way.
void put32(uint8_t *p, int32_t v)
{
    driverclient::put_be32(p, v);
}

// A zeroed row of the table's full length. The text is blank-padded (or cut) to its 8 bytes, while
// the double is copied in host byte order, unlike the integers.
Bytes item_row(Items &t, const Item &i)
{
    Bytes row(t.t.row_length, 0);
    put32(row.data() + t.col("k").offset, i.k);
    put32(row.data() + t.col("g").offset, i.g);
    std::string s = i.s;
    s.resize(8, ' ');
    std::memcpy(row.data() + t.col("s").offset, s.data(), 8);
    std::memcpy(row.data() + t.col("d").offset, &i.d, 8);
    return row;
}

// Same layout rules as item_row; the label is blank-padded or cut to six bytes.
Bytes label_row(Labels &t, int32_t id, int32_t gk, std::string label)
{
    Bytes row(t.t.row_length, 0);
    put32(row.data() + t.col("id").offset, id);
    put32(row.data() + t.col("gk").offset, gk);
    label.resize(6, ' ');
    std::memcpy(row.data() + t.col("label").offset, label.data(), 6);
    return row;
}

// ---- Buffered inserts ---------------------------------------------------------------------

struct Insert {
    // The table whose dictionary goes with the update block, and the raw rows to write, passed to
    // write_inserts as a void pointer.
    Table *table;
    std::vector<Bytes> rows;
};

// Payload writer for updates: a 16-bit 1 and then one update block of all the rows. Each record
// gets a running number starting at 1, followed by the fixed fields 1 and 0 and the row bytes.
int write_inserts(Stream *s, void *p)
{
    auto *list = static_cast<Insert *>(p);
    // A failed write is reported as -1 before anything else is sent.
    if (w_short(s, 1) != 0)
        return -1;
    int32_t seq = 0;
    return driverclient::write_update_block(s, list->table->dd(), COMPANY, list->rows, [&](const Bytes &row) {
        return driverclient::UpdateRecord{++seq, 1, 0, row};
    });
}

// Reads nothing and always reports failure; it is installed as the reading half of the update
// payload pair.
int read_update_error(Stream *, void *)
{
    return -1;
}

// ---- View replies -------------------------------------------------------------------------

// One reply: the section (0 when none was expected) and its contents.
struct Reply {
    // When false, read_reply reads nothing and code stays 0; use it for requests that only define,
    // break or close a view.
    bool expect_section = true;
    int code = 0;
    // Error number of a 229 section; message collects the text that follows it.
    int32_t error = 0;
    std::string message;
    // Table name and company number for each missing dictionary in a 220 section.
    std::vector<std::pair<std::string, int>> missing;
    bool empty_block = false;  // size 0 and no row count
    // Row count from a 221/222 block; decode reads exactly this many rows out of data.
    uint32_t rows = 0;
    Bytes data;
};

// Writes the whole payload from Client::send and reports success only if every byte went out.
int write_request(Stream *s, void *, void *query)
{
    auto *bytes = static_cast<const Bytes *>(query);
    return swrite_blok(bytes->data(), int32_t(bytes->size()), s) == int32_t(bytes->size()) ? 0 : -1;
}

// Reads the leading section code and fills the Reply according to it. Any code other than 220,
// 221, 222 or 229 returns -1, which makes the exchange fail.
int read_reply(Stream *s, void *, void *answer)
{
    auto *r = static_cast<Reply *>(answer);
    if (!r->expect_section)
        return 0;
    r->code = sgetc(s);
    switch (r->code) {
    case 220: {
        // The loop stops after 1000 entries whatever the count claims.
        int32_t n = r_long(s);
        for (int32_t i = 0; i < n && i < 1000; ++i) {
            // Names are fixed eight-byte fields that may have no terminator, so strnlen bounds the
            // copy.
            char name[8];
            if (sread_blok(name, 8, s) != 8)
                return -1;
            int compnr = r_short(s);
            r->missing.emplace_back(std::string(name, strnlen(name, 8)), compnr);
        }
        return 0;
    }
    case 221:
    case 222: {
        int32_t size = r_long(s);
        // A block size of 0 is followed by no row count at all, so reading stops here with rows
        // left at 0.
        if (size == 0) {
            r->empty_block = true;
            return 0;
        }
        // The row count comes before the data, and data is sized from the block size alone.
        r->rows = uint32_t(r_long(s));
        r->data.resize(size_t(size));
        return sread_blok(r->data.data(), size, s) == size ? 0 : -1;
    }
    case 229: {
        r->error = r_long(s);
        // The message runs up to the first byte that sgetc returns as zero or less.
        for (int c; (c = sgetc(s)) > 0;)
            r->message.push_back(char(c));
        return 0;
    }
    default: return -1;
    }
}

// An RDS column of the view's output: type, element size.
struct OutType {
    // Type codes as decode reads them: 1 one byte, 2 and 3 big-endian 16 and 32 bits, 5 an
    // eight-byte double, 7 length-prefixed text, and any other code fixed-size text.
    int type;
    int size;
};

// A decoded value: absent, an integer, a double or a text.
struct Val {
    // Absent values leave every other field at its default. Equality compares all four fields
    // exactly, so lv(3) differs from dv(3) and doubles must match bit for bit.
    bool present = false;
    int64_t l = 0;
    double d = 0;
    std::string s;
    bool operator==(const Val &o) const { return present == o.present && l == o.l && d == o.d && s == o.s; }
};

// Constructors for expected values: lv for integers, dv for doubles, sv for texts.
Val lv(int64_t v)
{
    return Val{true, v, 0, {}};
}
Val dv(double v)
{
    return Val{true, 0, v, {}};
}
Val sv(std::string v)
{
    return Val{true, 0, 0, std::move(v)};
}

// Lets gtest print mismatching rows. Because of the empty check, a present empty text prints as
// 0/0.
std::ostream &operator<<(std::ostream &o, const Val &v)
{
    if (!v.present)
        return o << "<null>";
    if (!v.s.empty())
        return o << '"' << v.s << '"';
    return o << v.l << "/" << v.d;
}

using Row = std::vector<Val>;

// Decodes reduced rows as the format says: a 4-byte row number, then
// entries of column (16-bit), state and, with the value bit, the value
// (type 7: 16-bit length and the text without trailing blanks; others
// size bytes); 0x10 marks the last entry, column 1 with 0x30 repeats the
// previous row. Texts come back without trailing blanks.
std::vector<Row> decode(const Reply &r, const std::vector<OutType> &types, std::vector<uint32_t> *numbers = nullptr)
{
    // Rows are copies of prev, which carries every column from row to row. A row that names only
    // column 1 keeps the previous row's other columns: after {3, "n3"}, an entry giving column 1
    // the value 4 yields {4, "n3"}. prev starts empty on each call, so nothing carries across
    // replies.
    std::vector<Row> out;
    Row prev(types.size());
    size_t at = 0;
    // Any read past the end of the block throws instead of touching memory outside data.
    auto need = [&](size_t n) {
        if (at + n > r.data.size())
            throw std::runtime_error("reply data cut short");
    };
    for (uint32_t i = 0; i < r.rows; ++i) {
        need(4);
        // Big-endian row number; it is only handed out when the caller passes a numbers vector.
        uint32_t number = uint32_t(r.data[at]) << 24 | uint32_t(r.data[at + 1]) << 16 |
                          uint32_t(r.data[at + 2]) << 8 | r.data[at + 3];
        at += 4;
        if (numbers)
            numbers->push_back(number);
        for (;;) {
            need(3);
            int col = r.data[at] << 8 | r.data[at + 1];
            uint8_t st = r.data[at + 2];
            at += 3;
            // A 0x30 state ends the entry list before any column is written, whatever the column
            // number is, so the row equals the previous one.
            if ((st & 0x30) == 0x30)
                break;
            // Columns are numbered from 1 in the order of the view's outputs.
            if (col < 1 || size_t(col) > types.size())
                throw std::runtime_error("column out of range");
            // Without value bit 1, the entry stores an absent value and clears whatever the column
            // carried over.
            Val v;
            if (st & 1) {
                const OutType &t = types[size_t(col - 1)];
                int len = t.size;
                // Only type 7 has its length in the data; every other type uses the fixed size
                // from the view's output definition.
                if (t.type == 7) {
                    need(2);
                    len = r.data[at] << 8 | r.data[at + 1];
                    at += 2;
                }
                need(size_t(len));
                const uint8_t *p = r.data.data() + at;
                v.present = true;
                switch (t.type) {
                case 1: v.l = p[0]; break;
                case 2: v.l = int16_t(uint16_t(p[0] << 8 | p[1])); break;
                case 3: v.l = int32_t(uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]); break;
                case 5: std::memcpy(&v.d, p, 8); break;
                // Fixed text loses its trailing blanks, so an eight-byte "n5" followed by six
                // blanks decodes as "n5", matching how item_row padded it.
                default:
                    v.s.assign(reinterpret_cast<const char *>(p), size_t(len));
                    while (!v.s.empty() && v.s.back() == ' ')
                        v.s.pop_back();
                }
                at += size_t(len);
            }
            prev[size_t(col - 1)] = v;
            // The last-entry bit is tested after the value is stored, so that entry still counts.
            if (st & 0x10)
                break;
        }
        out.push_back(prev);
    }
    // Bytes left over after the announced rows count as an error just like a short block; the row
    // count and the data must agree exactly.
    if (at != r.data.size())
        throw std::runtime_error("data after the last row");
    return out;
}

// ---- Requests -----------------------------------------------------------------------------

struct Out {
    // Output function (0 reads the column as it is), 1-based table number in the order of
    // View::tables, column name and output type.
    int func;
    int table;
    std::string column;
    OutType type;
};

// Condition encoding.
B col(int table, const std::string &name)
{
    // Column operand: 40, the 1-based table number and the column name.
    return B().u8(40).u8(table).str(name);
}
// Integer constant: 34 and a 32-bit value.
B lng(int32_t v)
{
    return B().u8(34).s32(v);
}
// Double constant: 34's counterpart 35, the raw bytes in host order, the digit count (255 leaves
// it unset), and a trailing 1.
B dbl(double v, int digits)
{
    Bytes raw(8);
    std::memcpy(raw.data(), &v, 8);
    return B().u8(35).raw(raw).u8(digits).u8(1);
}
// Text constant: 33 and the string.
B text(const std::string &s)
{
    return B().u8(33).str(s);
}
// Host variable operand: 43 and the index that a 201 section later gives a value.
B hostvar(int i)
{
    return B().u8(43).u8(i);
}
// Input column operand: 165 and the 16-bit column number of the row sent in a 202 section.
B incol(int i)
{
    return B().u8(165).s16(i);
}
// Combined value: 50, an element count in one byte (so at most 255 elements), then the elements.
B combined(const std::vector<B> &elements)
{
    B b;
    b.u8(50).u8(int(elements.size()));
    for (const B &e : elements)
        b.raw(e.b);
    return b;
}
// Predicate: operator byte, left operand, right operand; the tests use 1 =, 2 <>, 3 >, 4 >=, 5 <,
// 6 <=.
B pred(int op, const B &left, const B &right)
{
    return B().u8(op).raw(left.b).raw(right.b);
}
// A list: the connector before every node that has a successor, 166 after.
B list(int connector, const std::vector<B> &nodes)
{
    // list(161, {a, b, c}) writes 161 a 161 b c 166, and an empty list is 166 alone. The tests use
    // 161 as AND and 160 as OR.
    B b;
    for (size_t i = 0; i < nodes.size(); ++i) {
        if (i + 1 < nodes.size())
            b.u8(connector);
        b.raw(nodes[i].b);
    }
    return b.u8(166);
}

// The parts of one view definition; definition() writes them in a fixed section order.
struct View {
    std::vector<std::string> tables;
    std::vector<Out> outs;
    std::optional<B> where;  // one condition node (a list or a predicate)
    // Output column numbers to group by.
    std::vector<int> group;
    std::optional<B> having;
    // Output column number and whether it sorts descending.
    std::vector<std::pair<int, bool>> order;
    // Number of host variables the view declares; 0 leaves section 175 out.
    int hostvars = 0;
    // Types of the input row's columns; when there are any, sections 172 and 181 describe them.
    std::vector<OutType> incols;

    // Output types in output order, as decode needs them.
    std::vector<OutType> types() const
    {
        std::vector<OutType> t;
        for (const Out &o : outs)
            t.push_back(o.type);
        return t;
    }

    // 200 and the query sections up to 178.
    B definition() const
    {
        // Sections in order: 170 tables, 171 outputs, optionally 172 and 181, optionally 175, 183,
        // then 173 where, 177 group, 174 having and 176 order, each only when set, ending with
        // 178.
        B b;
        b.u8(200).u8(170).s16(COMPANY).u8(int(tables.size()));
        for (size_t i = 0; i < tables.size(); ++i) {
            std::string n = tables[i];
            // Table names become zero-padded eight-byte fields, cut if longer, each followed by
            // the 1-based number that col() refers to.
            n.resize(8, '\0');
            b.raw(n).u8(int(i + 1));
        }
        b.u8(171).s16(int(outs.size()));
        // Each output is numbered i + 1; group, order and decode's column numbers all use this
        // numbering.
        for (size_t i = 0; i < outs.size(); ++i)
            b.u8(outs[i].func).u8(outs[i].table).str(outs[i].column).s16(int(i + 1)).u8(outs[i].type.type)
                .s16(outs[i].type.size).s16(1);
        if (!incols.empty()) {
            b.u8(172).s16(int(incols.size()));
            for (size_t i = 0; i < incols.size(); ++i)
                b.s16(int(i + 1)).u8(incols[i].type).s16(incols[i].size).s16(1);
            b.u8(181).s16(1).s16(1).s16(int(incols.size()));
        }
        if (hostvars)
            b.u8(175).u8(hostvars);
        b.u8(183).s32(77);
        // Where and having conditions are each enclosed between their opening section byte and
        // 164.
        if (where)
            b.u8(173).raw(where->b).u8(164);
        if (!group.empty()) {
            b.u8(177).u8(int(group.size()));
            for (int g : group)
                b.s16(g);
        }
        if (having)
            b.u8(174).raw(having->b).u8(164);
        if (!order.empty()) {
            b.u8(176).u8(int(order.size()));
            for (auto [c, desc] : order)
                b.s16(c).u8(desc ? 1 : 0);
        }
        return b.u8(178);
    }
};

// Host variables: 201, count, then index and value each.
B hostvars(const std::vector<std::pair<int, B>> &values)
{
    // Section 201: a count, then each index and its encoded value; any operand encoding may serve
    // as a value.
    B b;
    b.u8(201).u8(int(values.size()));
    for (const auto &[i, v] : values)
        b.u8(i).raw(v.b);
    return b;
}

// Section 208: the highest number of rows the view may hand over.
B row_limit(int32_t n)
{
    return B().u8(208).s32(n);
}

// Section 203 asks for the next block of rows.
B fetch()
{
    return B().u8(203);
}

// ---- A client of one driver ---------------------------------------------------------------

struct DriverRoot : driverroot::DriverRoot {
    // run executes the body under the program name "drvtest" and expects it to succeed; a failing
    // assertion in the body counts as failure.
    DriverRoot() : driverroot::DriverRoot("vdbdbv") {}

    void run(const std::function<void()> &body) const
    {
        EXPECT_TRUE(driverclient::run_in(*this, "drvtest", body).ok());
    }
};

// A client session against the driver. attach must come first, create before any view reads a
// table, and send and all after that.
struct Client : driverclient::Client {
    void attach()
    {
        // ASSERT in a member function only leaves that function, so each step is wrapped to stop
        // attach at the first fatal failure; callers wrap attach the same way.
        ASSERT_NO_FATAL_FAILURE(launch());
        ASSERT_NO_FATAL_FAILURE(send_level(write_inserts, read_update_error));
        // Installs write_request and read_reply as the payload handlers through which SQL_MESSAGE
        // exchanges send their query and fill their answer.
        dbc_set_payloads({write_request, read_reply, write_inserts, read_update_error});
        ASSERT_NO_FATAL_FAILURE(attach_server(0x10));
        attach_session();
    }

    void create(Table &t, const std::vector<Bytes> &rows)
    {
        // The dictionary goes first so the driver knows the table when it is opened and filled.
        ASSERT_EQ(send_table(t.dd(), COMPANY), 0);
        start(EXE_TBL_CNTR);
        commu.session_id = session;
        std::strcpy(commu.table_name, t.t.name);
        commu.compnr = COMPANY;
        commu.action = 4;
        std::strcpy(commu.tbl_gati.stamp, "20261216093000");
        ASSERT_EQ(exchange(), 0);
        // Rows go in as one update block through write_inserts; an empty vector still sends a
        // block.
        Insert list{&t, rows};
        ASSERT_EQ(send_updates(&list), 0);
    }

    // One view request: view id, the sections and 206. The reply's view
    // id in *id.
    Reply send(int32_t view_id, const B &sections, bool expect_section = true, int32_t *id = nullptr)
    {
        // 206 ends every request, whatever sections come before it.
        Bytes payload = sections.b;
        payload.push_back(206);
        Reply r;
        r.expect_section = expect_section;
        start(SQL_MESSAGE);
        commu.session_id = session;
        // View id 0 asks for a new view; any other id addresses an existing one. The driver's id
        // is read back from commu after the exchange.
        commu.view_id = view_id;
        // Payload and reply are locals passed by pointer, valid only during this exchange.
        commu.sql_query = &payload;
        commu.sql_answer = &r;
        // EXPECT rather than ASSERT, so a failed exchange still returns the partly filled reply
        // for the caller to check.
        EXPECT_EQ(exchange(), 0);
        if (id)
            *id = commu.view_id;
        return r;
    }

    // The rows of a whole pass, fetching until 222.
    std::vector<Row> all(int32_t id, const View &v, std::vector<int> *batches = nullptr)
    {
        // Fetches at most 100 times, stopping at the first code other than 221 (222 or an error,
        // which the EXPECT reports). Each reply is decoded on its own, so batches never carry
        // values across each other.
        std::vector<Row> rows;
        for (int round = 0; round < 100; ++round) {
            Reply r = send(id, fetch());
            EXPECT_TRUE(r.code == 221 || r.code == 222) << r.code << " " << r.message;
            std::vector<Row> part = decode(r, v.types());
            rows.insert(rows.end(), part.begin(), part.end());
            if (batches)
                batches->push_back(int(part.size()));
            if (r.code != 221)
                break;
        }
        return rows;
    }
};

// The main table filled with items(n), and the client attached.
void fill(Client &c, Items &t, int n)
{
    // Inserts items(n) into the main table; the client must already be attached.
    std::vector<Bytes> rows;
    for (const Item &i : items(n))
        rows.push_back(item_row(t, i));
    c.create(t, rows);
}

// Output types that match decode's codes: 32-bit integer, fixed eight-byte text, double.
const OutType LONG{3, 4};
const OutType TEXT8{6, 8};
const OutType DOUBLE{5, 8};

// ---- Scans of the client's cursors --------------------------------------------------------

TEST(VdbdrvDbv, KeyScansWithRowLimitAndOrder)
{
    // Key scans on _index1 with one host variable, in both directions, with and without a row
    // limit.
    DriverRoot root;
    root.run([&] {
        Items t;
        Client c;
        // Setup uses ASSERT_NO_FATAL_FAILURE so a failure inside attach or fill stops the body
        // instead of running the cases.
        ASSERT_NO_FATAL_FAILURE(c.attach());
        ASSERT_NO_FATAL_FAILURE(fill(c, t, 40));
        struct Case {
            const char *what;
            int op;
            int32_t from;
            bool desc;
            int32_t limit;
            std::optional<B> extra;  // a further condition the backend does not see
            std::function<bool(const Item &)> keep;
        };
        // Each keep lambda restates its operator: 3 >, 5 <, 4 >=, 1 =, 6 <=. "filtered beyond one
        // chunk" keeps g == 0 from k >= 1: keys 3, 6, ... 39, thirteen rows cut to nine, 3 up to
        // 27.
        std::vector<Case> cases = {
            {"next rows", 3, 5, false, 3, {}, [](const Item &i) { return i.k > 5; }},
            {"previous rows", 5, 5, true, 3, {}, [](const Item &i) { return i.k < 5; }},
            {"from a key on", 4, 38, false, 3, {}, [](const Item &i) { return i.k >= 38; }},
            {"one key", 1, 7, false, 3, {}, [](const Item &i) { return i.k == 7; }},
            {"past the end", 3, 40, false, 3, {}, [](const Item &) { return false; }},
            // Rows the backend hands over are rejected: the scan goes on after
            // the last row it saw until the limit is reached.
            {"filtered beyond one chunk", 4, 1, false, 9, pred(1, col(1, "g"), lng(0)),
             [](const Item &i) { return i.g == 0; }},
            {"without a limit", 6, 4, true, 0, {}, [](const Item &i) { return i.k <= 4; }},
        };
        for (const Case &k : cases) {
            SCOPED_TRACE(k.what);
            View v;
            v.tables = {"ptdbv001"};
            v.outs = {{0, 1, "k", LONG}, {0, 1, "s", TEXT8}};
            B cmp = pred(k.op, col(1, "_index1"), combined({hostvar(0)}));
            // The extra condition is ANDed (161) with the key comparison.
            v.where = k.extra ? list(161, {cmp, *k.extra}) : cmp;
            // Descending order turns the scan backwards, e.g. k < 5 gives 4, 3, 2 under the limit
            // of 3.
            v.order = {{1, k.desc}};
            v.hostvars = 1;
            int32_t id = 0;
            B sections = v.definition();
            // A limit of 0 leaves out section 208.
            if (k.limit)
                sections.raw(row_limit(k.limit).b);
            // Host variable and fetch go out together with the definition, so the first reply
            // already holds the rows.
            sections.raw(hostvars({{0, lng(k.from)}}).b).raw(fetch().b);
            Reply r = c.send(0, sections, true, &id);
            ASSERT_EQ(r.code, 222) << r.message;
            // The driver must assign a real id to the new view.
            EXPECT_NE(id, 0);
            // Expected rows: filter items(40), reverse for descending order, cut to the limit.
            std::vector<Item> expect;
            for (const Item &i : items(40))
                if (k.keep(i))
                    expect.push_back(i);
            if (k.desc)
                std::reverse(expect.begin(), expect.end());
            if (k.limit && expect.size() > size_t(k.limit))
                expect.resize(size_t(k.limit));
            std::vector<Row> got = decode(r, v.types());
            ASSERT_EQ(got.size(), expect.size());
            if (expect.empty()) {
                // With nothing to send, as in "past the end" where k > 40 matches nothing, the
                // reply must be a size-0 block with no row count.
                EXPECT_TRUE(r.empty_block);
            }
            for (size_t i = 0; i < got.size(); ++i)
                EXPECT_EQ(got[i], (Row{lv(expect[i].k), sv(expect[i].s)}));
        }
    });
}

// A key that starts with a double: the client compares doubles rounded to
// six decimals and only then the next key column, while the backend's
// index orders them exactly. Rows whose doubles round alike but differ
// exactly are where a narrowed scan could lose or misorder rows.
TEST(VdbdrvDbv, NarrowedScanOverAKeyWithADouble)
{
    // A two-column key on double d and integer k, with doubles rounded by the client compared
    // against an exactly ordered index.
    DriverRoot root;
    root.run([&] {
        Table t("ptdbv003", {{"d", DDT_DOUBLE, 8}, {"k", DDT_LONG, 4}}, 2);
        struct Pair {
            double d;
            int32_t k;
        };
        // Five doubles round to 1.0 (exactly ordered they reverse k).
        const std::vector<Pair> data = {{1.0, 7},       {1.0000001, 3}, {1.0000004, 5}, {0.9999996, 9},
                                        {0.99999951, 4}, {1.0000006, 1}, {2.5, 1},       {2.5, 2},
                                        {-3.25, 4},     {1.5, 8},       {0.9999994, 6}};
        Client c;
        ASSERT_NO_FATAL_FAILURE(c.attach());
        std::vector<Bytes> rows;
        for (const Pair &p : data) {
            Bytes row(t.t.row_length, 0);
            std::memcpy(row.data() + t.col("d").offset, &p.d, 8);
            put32(row.data() + t.col("k").offset, p.k);
            rows.push_back(row);
        }
        ASSERT_NO_FATAL_FAILURE(c.create(t, rows));
        // The client's comparison of a row with {x} or {x, k}.
        auto compare = [](const Pair &r, double x, std::optional<int32_t> k) {
            // b_round to six decimals half up, then k only if given. For example 0.99999951 rounds
            // to 1.000000 but 0.9999994 to 0.999999, and 1.0000006 to 1.000001.
            double a = b_round(r.d, 6, ROUND_HALF_UP), b = b_round(x, 6, ROUND_HALF_UP);
            if (a != b)
                return a < b ? -1 : 1;
            if (!k || r.k == *k)
                return 0;
            return r.k < *k ? -1 : 1;
        };
        struct Case {
            const char *what;
            int op;
            double x;
            std::optional<int32_t> k;
            bool desc;
            int32_t limit;
        };
        // "next rows within equal rounded doubles" wants rows after {1.0, 4}: among the rows
        // rounding to 1.0, k 5, 7, 9 qualify, so the two first are (1.0000004, 5) and (1.0, 7).
        const std::vector<Case> cases = {
            {"next rows within equal rounded doubles", 3, 1.0, 4, false, 2},
            {"from the first of them", 4, 0.9999999, 0, false, 3},
            {"previous rows", 5, 1.0000001, 8, true, 3},
            {"previous rows past them", 6, 1.0, 3, true, 2},
            {"one key", 1, 0.9999998, 5, false, 3},
            {"all of a rounded double", 1, 1.0000002, std::nullopt, false, 0},
            {"a bound that rounds to a key", 4, 2.4999996, std::nullopt, false, 2},
            {"everything", 3, -5.0, 0, false, 0},
        };
        for (const Case &k : cases) {
            SCOPED_TRACE(k.what);
            View v;
            v.tables = {"ptdbv003"};
            v.outs = {{0, 1, "d", DOUBLE}, {0, 1, "k", LONG}};
            std::vector<B> values = {hostvar(0)};
            if (k.k)
                values.push_back(hostvar(1));
            v.where = pred(k.op, col(1, "_index1"), combined(values));
            v.order = {{1, k.desc}, {2, k.desc}};
            v.hostvars = k.k ? 2 : 1;
            B sections = v.definition();
            if (k.limit)
                sections.raw(row_limit(k.limit).b);
            // Digits 255 leaves the digit count unset, so the rounding is decided by the driver.
            std::vector<std::pair<int, B>> hv = {{0, dbl(k.x, 255)}};
            if (k.k)
                hv.emplace_back(1, lng(*k.k));
            sections.raw(hostvars(hv).b).raw(fetch().b);
            Reply r = c.send(0, sections);
            ASSERT_EQ(r.code, 222) << r.message;
            std::vector<Pair> expect;
            for (const Pair &p : data) {
                int cmp = compare(p, k.x, k.k);
                // Indexed by operator; slots 0 and 2 are empty, as no case here uses those
                // operators.
                static const std::function<bool(int)> keep[] = {
                    {}, [](int c) { return c == 0; }, {}, [](int c) { return c > 0; }, [](int c) { return c >= 0; },
                    [](int c) { return c < 0; }, [](int c) { return c <= 0; }};
                if (keep[k.op](cmp))
                    expect.push_back(p);
            }
            // Sorted with the same rounded comparison, so pairs that round alike order by k,
            // reversed when descending.
            std::sort(expect.begin(), expect.end(), [&](const Pair &a, const Pair &b) {
                int cmp = compare(a, b.d, b.k);
                return k.desc ? cmp > 0 : cmp < 0;
            });
            if (k.limit && expect.size() > size_t(k.limit))
                expect.resize(size_t(k.limit));
            std::vector<Row> got = decode(r, v.types());
            ASSERT_EQ(got.size(), expect.size());
            for (size_t i = 0; i < got.size(); ++i)
                EXPECT_EQ(got[i], (Row{dv(expect[i].d), lv(expect[i].k)}));
        }
    });
}

// A key with duplicates: the client orders its scans by the key and then
// the primary key, which the driver reads through that key's index.
TEST(VdbdrvDbv, ScansOfAKeyWithDuplicatesInPrimaryKeyOrder)
{
    // Scans over the duplicate key g (index 2), where rows of equal g must come in primary key
    // order.
    DriverRoot root;
    root.run([&] {
        Items t;
        // Set before fill, because create's dd() call decides whether index 2 exists.
        t.second = 1;  // g
        Client c;
        ASSERT_NO_FATAL_FAILURE(c.attach());
        ASSERT_NO_FATAL_FAILURE(fill(c, t, 40));
        struct Case {
            const char *what;
            int op;
            int32_t g;
            bool desc;
            int32_t limit;
            std::optional<B> extra;
        };
        // For example, g > 0 ascending with limit 5 gives k 1, 4, 7, 10, 13 of group 1; the
        // filtered group 2 with k > 20 gives 23 up to 38, six rows.
        const std::vector<Case> cases = {
            {"next rows", 3, 0, false, 5, {}},
            {"from a group on", 4, 1, false, 4, {}},
            {"previous rows", 5, 2, true, 4, {}},
            {"one group, filtered beyond one chunk", 1, 2, false, 6, pred(3, col(1, "k"), lng(20))},
            {"without a limit", 6, 1, true, 0, {}},
        };
        for (const Case &k : cases) {
            SCOPED_TRACE(k.what);
            View v;
            v.tables = {"ptdbv001"};
            v.outs = {{0, 1, "k", LONG}, {0, 1, "g", LONG}};
            // Index 2 is named _index2 in conditions, by the number dd() gives it.
            B cmp = pred(k.op, col(1, "_index2"), combined({hostvar(0)}));
            v.where = k.extra ? list(161, {cmp, *k.extra}) : cmp;
            v.order = {{2, k.desc}, {1, k.desc}};
            v.hostvars = 1;
            B sections = v.definition();
            if (k.limit)
                sections.raw(row_limit(k.limit).b);
            sections.raw(hostvars({{0, lng(k.g)}}).b).raw(fetch().b);
            Reply r = c.send(0, sections);
            ASSERT_EQ(r.code, 222) << r.message;
            std::vector<Item> expect;
            for (const Item &i : items(40)) {
                static const std::function<bool(int32_t, int32_t)> keep[] = {
                    {},
                    [](int32_t a, int32_t b) { return a == b; },
                    {},
                    [](int32_t a, int32_t b) { return a > b; },
                    [](int32_t a, int32_t b) { return a >= b; },
                    [](int32_t a, int32_t b) { return a < b; },
                    [](int32_t a, int32_t b) { return a <= b; }};
                // The extra condition, when present, always means k > 20, matching its pred(3, k,
                // 20).
                if (keep[k.op](i.g, k.g) && (!k.extra || i.k > 20))
                    expect.push_back(i);
            }
            // Group first, then key, reversed as a pair when descending, as the driver is expected
            // to read the index.
            std::sort(expect.begin(), expect.end(), [&](const Item &a, const Item &b) {
                auto x = std::make_pair(a.g, a.k), y = std::make_pair(b.g, b.k);
                return k.desc ? y < x : x < y;
            });
            if (k.limit && expect.size() > size_t(k.limit))
                expect.resize(size_t(k.limit));
            std::vector<Row> got = decode(r, v.types());
            ASSERT_EQ(got.size(), expect.size());
            for (size_t i = 0; i < got.size(); ++i)
                EXPECT_EQ(got[i], (Row{lv(expect[i].k), lv(expect[i].g)}));
        }
    });
}

// A view used again with new host variables must restart its scan and see the session's own
// uncommitted rows.
TEST(VdbdrvDbv, NewHostVariablesStartTheViewAgainAndSeeUncommittedRows)
{
    DriverRoot root;
    root.run([&] {
        Items t;
        Client c;
        ASSERT_NO_FATAL_FAILURE(c.attach());
        ASSERT_NO_FATAL_FAILURE(fill(c, t, 10));
        View v;
        v.tables = {"ptdbv001"};
        v.outs = {{0, 1, "k", LONG}};
        v.where = pred(3, col(1, "_index1"), combined({hostvar(0)}));
        v.order = {{1, false}};
        v.hostvars = 1;
        int32_t id = 0;
        // k > 2 with limit 2 gives 3 and 4.
        Reply r = c.send(0, B().raw(v.definition().b).raw(row_limit(2).b).raw(hostvars({{0, lng(2)}}).b).raw(fetch().b),
                         true, &id);
        ASSERT_EQ(r.code, 222);
        EXPECT_EQ(decode(r, v.types()), (std::vector<Row>{{lv(3)}, {lv(4)}}));
        // The session inserts a row without committing; the view sees it.
        Insert more{&t, {item_row(t, {100, 1, "x", 0})}};
        ASSERT_EQ(c.send_updates(&more), 0);
        // Only new host variables and a fetch, no definition: the limit of 2 stays, so k > 9 gives
        // 10 and the just inserted 100.
        r = c.send(id, B().raw(hostvars({{0, lng(9)}}).b).raw(fetch().b));
        ASSERT_EQ(r.code, 222);
        EXPECT_EQ(decode(r, v.types()), (std::vector<Row>{{lv(10)}, {lv(100)}}));
    });
}

// ---- Conditions ---------------------------------------------------------------------------

TEST(VdbdrvDbv, ConditionsWithOrAndHostVariablesIncolsAndCompanies)
{
    // Composite conditions with OR/AND, host variables, one input column, ranges, LIKE, NOT IN,
    // arithmetic, company checks and double rounding.
    DriverRoot root;
    root.run([&] {
        Items t;
        Client c;
        ASSERT_NO_FATAL_FAILURE(c.attach());
        ASSERT_NO_FATAL_FAILURE(fill(c, t, 30));
        struct Case {
            const char *what;
            B where;
            std::function<bool(const Item &)> keep;
        };
        // "like and not in" sends a set holding 0 and 1, so NOT IN leaves g == 2. "arithmetic"
        // keeps rows where 154 of k and 7 equals 0, i.e. k % 7 == 0. "or inside and" yields 23,
        // 26, 29.
        std::vector<Case> cases = {
            // (g = :0 OR k < 3) AND d > 30.0
            {"or inside and",
             list(161, {list(160, {pred(1, col(1, "g"), hostvar(0)), pred(5, col(1, "k"), lng(3))}),
                        pred(3, col(1, "d"), dbl(30.0, 2))}),
             [](const Item &i) { return (i.g == 2 || i.k < 3) && i.d > 30.0; }},
            // k = the input column, or the text between two bounds
            {"input column and a range",
             list(160, {pred(1, col(1, "k"), incol(1)),
                        pred(17, col(1, "s"), B().u8(156).raw(text("n25").b).raw(text("n27").b))}),
             [](const Item &i) { return i.k == 4 || (i.s >= "n25" && i.s <= "n27"); }},
            // The client's join of two views: the key of this one equals a
            // value of the other's current row.
            {"key equal to an input column", pred(1, col(1, "_index1"), combined({incol(1)})),
             [](const Item &i) { return i.k == 4; }},
            {"like and not in",
             list(161, {pred(11, col(1, "s"), text("^n1.*$")),
                        pred(14, col(1, "g"), B().u8(36).u8(3).s16(4).s32(2).s32(8).s32(2).s32(0).s32(1))}),
             [](const Item &i) { return i.s.rfind("n1", 0) == 0 && i.g == 2; }},
            {"arithmetic and company", list(161, {pred(1, B().u8(154).raw(col(1, "k").b).raw(lng(7).b), lng(0)),
                                                  pred(1, B().u8(46).u8(1), lng(COMPANY))}),
             [](const Item &i) { return i.k % 7 == 0; }},
            {"a company that is not the view's", pred(1, B().u8(46).u8(1), lng(COMPANY + 1)),
             [](const Item &) { return false; }},
            // Doubles compare rounded to the smaller digit count; a count the
            // client left unset (255) gives way, and 6 digits when both are.
            {"doubles at the sent digits", pred(1, col(1, "d"), dbl(4.5031, 2)),
             [](const Item &i) { return i.k == 3; }},
            {"doubles at 6 digits", list(160, {pred(1, col(1, "d"), dbl(4.5000004, 255)),
                                               pred(1, col(1, "d"), dbl(6.00001, 255))}),
             [](const Item &i) { return i.k == 3; }},
        };
        for (const Case &k : cases) {
            SCOPED_TRACE(k.what);
            View v;
            v.tables = {"ptdbv001"};
            // The third output, function 8 without a column, is expected to carry the company
            // number, decoded as a 16-bit integer.
            v.outs = {{0, 1, "k", LONG}, {0, 1, "d", DOUBLE}, {8, 1, "", {2, 2}}};
            v.where = k.where;
            v.hostvars = 1;
            v.incols = {LONG};
            v.order = {{1, false}};
            // The input row as one reduced row: row number, column 1 with its value.
            B input = B().u8(202).s32(11).s32(1).s32(1).s16(1).u8(0x11).s32(4);
            // State 0x11 in the input row sets the value bit and marks the last entry; the value 4
            // is what incol(1) compares against.
            int32_t id = 0;
            // Host variable 0 is 2 in every case, but only the first case uses it.
            Reply r = c.send(0, B().raw(v.definition().b).raw(hostvars({{0, lng(2)}}).b).raw(input.b).raw(fetch().b),
                             true, &id);
            ASSERT_EQ(r.code, 222) << r.message;
            std::vector<Row> expect;
            for (const Item &i : items(30))
                if (k.keep(i))
                    expect.push_back({lv(i.k), dv(i.d), lv(COMPANY)});
            EXPECT_EQ(decode(r, v.types()), expect);
        }
    });
}

// Every predicate operator the client can put into a view, each alone,
// against the rows it must keep: the comparisons 1-10 (7-10 element by
// element on combined values), LIKE, IN over a constant set, the ranges,
// the reference modes 23-26 (which compare as "="), and the company
// operator 28 with each form of company specification.
TEST(VdbdrvDbv, EveryOperatorTheClientSends)
{
    // One predicate per case against the keep lambda it must match.
    DriverRoot root;
    root.run([&] {
        Items t;
        Client c;
        ASSERT_NO_FATAL_FAILURE(c.attach());
        ASSERT_NO_FATAL_FAILURE(fill(c, t, 30));
        // Set operand: 36, 3, 16-bit 4, the count, the byte size 4 * count, the count again, then
        // the values; {3, 9, 27, 40} has count 4 and size 16.
        auto set = [](std::vector<int32_t> values) {
            B b = B().u8(36).u8(3).s16(4).s32(int32_t(values.size())).s32(4 * int32_t(values.size()));
            b.s32(int32_t(values.size()));
            for (int32_t v : values)
                b.s32(v);
            return b;
        };
        auto range = [](const B &low, const B &high) { return B().u8(156).raw(low.b).raw(high.b); };
        B kg = combined({col(1, "k"), col(1, "g")});
        B company = B().u8(46).u8(1);
        auto spec = [](const B &value) { return B().u8(47).raw(value.b); };
        struct Case {
            int op;
            B left, right;
            std::function<bool(const Item &)> keep;
        };
        // Combined comparisons hold element by element, e.g. op 7 needs k > 25 and g > 1. Key 40
        // in the sets lies beyond items(30) and changes nothing. The text spec "001,005" arises
        // from 1000 + 5 without its first digit.
        const std::vector<Case> cases = {
            {1, col(1, "k"), lng(5), [](const Item &i) { return i.k == 5; }},
            {2, col(1, "k"), lng(5), [](const Item &i) { return i.k != 5; }},
            {3, col(1, "k"), lng(25), [](const Item &i) { return i.k > 25; }},
            {4, col(1, "k"), lng(25), [](const Item &i) { return i.k >= 25; }},
            {5, col(1, "k"), lng(3), [](const Item &i) { return i.k < 3; }},
            {6, col(1, "k"), lng(3), [](const Item &i) { return i.k <= 3; }},
            {7, kg, combined({lng(25), lng(1)}), [](const Item &i) { return i.k > 25 && i.g > 1; }},
            {8, kg, combined({lng(25), lng(1)}), [](const Item &i) { return i.k >= 25 && i.g >= 1; }},
            {9, kg, combined({lng(5), lng(2)}), [](const Item &i) { return i.k < 5 && i.g < 2; }},
            {10, kg, combined({lng(5), lng(1)}), [](const Item &i) { return i.k <= 5 && i.g <= 1; }},
            {11, col(1, "s"), text("^n2.*$"), [](const Item &i) { return i.s.rfind("n2", 0) == 0; }},
            {12, col(1, "s"), text("^n2.*$"), [](const Item &i) { return i.s.rfind("n2", 0) != 0; }},
            {13, col(1, "k"), set({3, 9, 27, 40}), [](const Item &i) { return i.k == 3 || i.k == 9 || i.k == 27; }},
            {14, col(1, "k"), set({3, 9, 27, 40}), [](const Item &i) { return i.k != 3 && i.k != 9 && i.k != 27; }},
            {17, col(1, "k"), range(lng(10), lng(12)), [](const Item &i) { return i.k >= 10 && i.k <= 12; }},
            {20, col(1, "k"), range(lng(10), lng(12)), [](const Item &i) { return i.k < 10 || i.k > 12; }},
            {21, kg, range(combined({lng(10), lng(1)}), combined({lng(20), lng(1)})),
             [](const Item &i) { return i.k >= 10 && i.k <= 20 && i.g == 1; }},
            {22, kg, range(combined({lng(10), lng(1)}), combined({lng(20), lng(1)})),
             [](const Item &i) { return !(i.k >= 10 && i.k <= 20 && i.g == 1); }},
            {23, col(1, "k"), lng(7), [](const Item &i) { return i.k == 7; }},
            {24, col(1, "k"), lng(7), [](const Item &i) { return i.k == 7; }},
            {25, col(1, "k"), lng(7), [](const Item &i) { return i.k == 7; }},
            {26, col(1, "k"), lng(7), [](const Item &i) { return i.k == 7; }},
            {28, company, spec(lng(COMPANY)), [](const Item &) { return true; }},
            {28, company, spec(lng(COMPANY + 1)), [](const Item &) { return false; }},
            {28, company, spec(set({1, COMPANY})), [](const Item &) { return true; }},
            {28, company, spec(set({1, 2})), [](const Item &) { return false; }},
            {28, company, spec(text("001," + std::to_string(1000 + COMPANY).substr(1))),
             [](const Item &) { return true; }},
            {28, company, spec(text("002")), [](const Item &) { return false; }},
        };
        for (const Case &k : cases) {
            // The index is part of the trace because operator 28 repeats.
            SCOPED_TRACE("operator " + std::to_string(k.op) + " case " + std::to_string(&k - cases.data()));
            View v;
            v.tables = {"ptdbv001"};
            v.outs = {{0, 1, "k", LONG}};
            v.where = pred(k.op, k.left, k.right);
            v.order = {{1, false}};
            // No host variable section is sent, and none is declared.
            Reply r = c.send(0, B().raw(v.definition().b).raw(fetch().b), true);
            ASSERT_EQ(r.code, 222) << r.message;
            std::vector<Row> expect;
            for (const Item &i : items(30))
                if (k.keep(i))
                    expect.push_back({lv(i.k)});
            EXPECT_EQ(decode(r, v.types()), expect);
        }
    });
}

// Grouping with HAVING over k >= 2 of items(20), descending by g.
TEST(VdbdrvDbv, GroupByWithHavingAndAggregates)
{
    DriverRoot root;
    root.run([&] {
        Items t;
        Client c;
        ASSERT_NO_FATAL_FAILURE(c.attach());
        ASSERT_NO_FATAL_FAILURE(fill(c, t, 20));
        View v;
        v.tables = {"ptdbv001"};
        // g, COUNT, SUM(k), AVG(k) as an integer, AVG(d), MAX(s)
        v.outs = {{0, 1, "g", LONG},         {7, 0, "", LONG},        {3, 1, "k", LONG},
                  {5, 1, "k", LONG},         {6, 1, "d", DOUBLE},     {2, 1, "s", TEXT8}};
        // Outputs as listed: function 7 COUNT, 3 SUM, 5 integer AVG, 6 double AVG, 2 MAX.
        v.where = pred(4, col(1, "k"), lng(2));
        v.group = {1};
        // HAVING SUM(k) > 65
        v.having = pred(3, B().u8(42).u8(1).str("k").u8(3), lng(65));
        // The having operand 42 names table 1, column k and function 3, the SUM of the outputs.
        v.order = {{1, true}};
        Reply r = c.send(0, B().raw(v.definition().b).raw(fetch().b));
        ASSERT_EQ(r.code, 222) << r.message;
        std::vector<Row> expect;
        for (int g = 2; g >= 0; --g) {
            int64_t n = 0, sum = 0;
            double dsum = 0;
            std::string max;
            for (const Item &i : items(20))
                if (i.k >= 2 && i.g == g) {
                    ++n;
                    sum += i.k;
                    dsum += i.d;
                    max = std::max(max, i.s);
                }
            // Group 2 has k 2, 5, ... 20: seven rows, sum 77, average 11. Group 1 has six rows,
            // sum 69, average 69 / 6 = 11 after integer division. Group 0 sums to 63 and fails the
            // HAVING.
            if (sum > 65)
                expect.push_back({lv(g), lv(n), lv(sum), lv(sum / n), dv(dsum / double(n)), sv(max)});
        }
        // Guards the expected data itself, so the test cannot pass with both sides empty.
        ASSERT_EQ(expect.size(), 2u);
        EXPECT_EQ(decode(r, v.types()), expect);

        // Aggregates over no rows make one row: COUNT 0, the others absent.
        View none = v;
        // k < 0 matches nothing; without grouping the outputs start with COUNT once g is removed.
        none.where = pred(5, col(1, "k"), lng(0));
        none.group.clear();
        none.having.reset();
        none.order.clear();
        none.outs.erase(none.outs.begin());
        r = c.send(0, B().raw(none.definition().b).raw(fetch().b));
        ASSERT_EQ(r.code, 222) << r.message;
        // One row: COUNT 0, and all four other aggregates absent.
        EXPECT_EQ(decode(r, none.types()), (std::vector<Row>{{lv(0), Val{}, Val{}, Val{}, Val{}}}));
    });
}

TEST(VdbdrvDbv, TwoTablesJoinInTableOrder)
{
    // A join of items and labels on g = gk, and then a counting subquery on labels.
    DriverRoot root;
    root.run([&] {
        Items t;
        Labels l;
        Client c;
        ASSERT_NO_FATAL_FAILURE(c.attach());
        ASSERT_NO_FATAL_FAILURE(fill(c, t, 9));
        ASSERT_NO_FATAL_FAILURE(c.create(l, {label_row(l, 1, 0, "zero"), label_row(l, 2, 1, "one"),
                                             label_row(l, 3, 1, "uno")}));
        View v;
        v.tables = {"ptdbv001", "ptdbv002"};
        // The label is read as type 7, length-prefixed text of at most six bytes.
        v.outs = {{0, 1, "k", LONG}, {0, 2, "label", {7, 6}}};
        v.where = list(161, {pred(1, col(2, "gk"), col(1, "g")), pred(6, col(1, "k"), lng(5))});
        // Ascending by label, then descending by key: "one" 4, 1, "uno" 4, 1, "zero" 3, for k <=
        // 5.
        v.order = {{2, false}, {1, true}};
        Reply r = c.send(0, B().raw(v.definition().b).raw(fetch().b));
        ASSERT_EQ(r.code, 222) << r.message;
        struct Label {
            int gk;
            std::string label;
        };
        std::vector<std::pair<std::string, int>> pairs;
        for (const Item &i : items(9))
            for (const Label &x : {Label{0, "zero"}, Label{1, "one"}, Label{1, "uno"}})
                if (x.gk == i.g && i.k <= 5)
                    pairs.emplace_back(x.label, i.k);
        // The same label-then-descending-key order, used to build the expected rows.
        std::sort(pairs.begin(), pairs.end(), [](const auto &a, const auto &b) {
            return a.first != b.first ? a.first < b.first : a.second > b.second;
        });
        std::vector<Row> expect;
        for (const auto &[label, k] : pairs)
            expect.push_back({lv(k), sv(label)});
        EXPECT_EQ(decode(r, v.types()), expect);

        // COUNT of a driver-run subquery on the second table: items whose
        // group has at least two labels.
        View sub;
        sub.tables = {"ptdbv001", "ptdbv002"};
        sub.outs = {{0, 1, "k", LONG}};
        // A nested query over table 2 with the condition gk = g between 173 and 164, ended by 178.
        // The outer op 4 against 2 keeps items with at least two labels, so only group 1: k 1, 4,
        // 7.
        B subquery = B().u8(48).u8(7).u8(179).u8(1).u8(2);
        subquery.u8(173).raw(pred(1, col(2, "gk"), col(1, "g")).b).u8(164).u8(178);
        sub.where = pred(4, subquery, lng(2));
        sub.order = {{1, false}};
        r = c.send(0, B().raw(sub.definition().b).raw(fetch().b));
        ASSERT_EQ(r.code, 222) << r.message;
        expect.clear();
        for (const Item &i : items(9))
            if (i.g == 1)
                expect.push_back({lv(i.k)});
        EXPECT_EQ(decode(r, sub.types()), expect);
    });
}

// ---- Batches, breaks, closes --------------------------------------------------------------

TEST(VdbdrvDbv, BatchesBreaksAndCloses)
{
    // Batch size, breaks, restarting and closing of views, with a batch size of 4 set through the
    // environment before run.
    DriverRoot root;
    setenv("VDBDRV_DBV_BATCH", "4", 1);
    root.run([&] {
        Items t;
        Client c;
        ASSERT_NO_FATAL_FAILURE(c.attach());
        ASSERT_NO_FATAL_FAILURE(fill(c, t, 10));
        View v;
        v.tables = {"ptdbv001"};
        v.outs = {{0, 1, "k", LONG}, {0, 1, "g", LONG}};
        v.order = {{1, false}};
        int32_t id = 0;
        // A definition alone must be answered with a view id and no section.
        Reply r = c.send(0, B().raw(v.definition().b), false, &id);
        EXPECT_EQ(r.code, 0);
        ASSERT_NE(id, 0);

        // 221 while rows remain, 222 with the last; the row numbers go on
        // from batch to batch.
        std::vector<int> batches;
        // Ten rows in batches of four give 4, 4, 2.
        std::vector<Row> rows = c.all(id, v, &batches);
        EXPECT_EQ(batches, (std::vector<int>{4, 4, 2}));
        ASSERT_EQ(rows.size(), 10u);
        for (int i = 0; i < 10; ++i)
            EXPECT_EQ(rows[size_t(i)], (Row{lv(i + 1), lv((i + 1) % 3)}));

        // A fetch after the end starts the view again; a break stops the
        // pass half-way and is answered with the view id alone.
        r = c.send(id, fetch());
        ASSERT_EQ(r.code, 221);
        std::vector<uint32_t> numbers;
        decode(r, v.types(), &numbers);
        EXPECT_EQ(numbers, (std::vector<uint32_t>{1, 2, 3, 4}));
        int32_t answered = 0;
        // Section 204 with count 1 and the view id breaks the pass; the answer carries view id 0.
        r = c.send(0, B().u8(204).s32(1).s32(id), false, &answered);
        EXPECT_EQ(answered, 0);
        r = c.send(id, fetch());
        ASSERT_EQ(r.code, 221);
        // After the break, the next fetch starts again at key 1.
        EXPECT_EQ(decode(r, v.types()).front(), (Row{lv(1), lv(1)}));

        // A second view of the session gets its own id; closing the first
        // leaves the second.
        int32_t second = 0;
        // A second view with limit 1 must not reuse the first's id.
        r = c.send(0, B().raw(v.definition().b).raw(row_limit(1).b).raw(fetch().b), true, &second);
        ASSERT_EQ(r.code, 222);
        EXPECT_NE(second, id);
        // Section 205 closes the given view and is answered without a section.
        r = c.send(0, B().u8(205).s32(1).s32(id), false);
        r = c.send(id, fetch());
        // Fetching a closed view is an error of illegal state, while the other view still answers.
        EXPECT_EQ(r.code, 229);
        EXPECT_EQ(r.error, E_VDB_ILLEGAL_STATE);
        r = c.send(second, fetch());
        EXPECT_EQ(r.code, 222);
        EXPECT_EQ(decode(r, v.types()), (std::vector<Row>{{lv(1), lv(1)}}));
    });
    unsetenv("VDBDRV_DBV_BATCH");
}

// ---- Missing dictionaries and errors ------------------------------------------------------

TEST(VdbdrvDbv, UnknownTableAnswersTheMissingDictionary)
{
    // A view over a table whose dictionary the driver lacks, and a view naming a column the table
    // lacks.
    DriverRoot root;
    root.run([&] {
        Items t;
        Labels l;
        Client c;
        ASSERT_NO_FATAL_FAILURE(c.attach());
        ASSERT_NO_FATAL_FAILURE(fill(c, t, 3));
        View v;
        v.tables = {"ptdbv001", "ptdbv002"};
        // Fixed six-byte text, so "a" comes back with its trailing blanks stripped.
        v.outs = {{0, 2, "label", {6, 6}}};
        int32_t id = 0;
        // ptdbv002 is only constructed, never created, so the driver asks for its dictionary.
        Reply r = c.send(0, B().raw(v.definition().b).raw(fetch().b), true, &id);
        ASSERT_EQ(r.code, 220);
        EXPECT_EQ(r.missing, (std::vector<std::pair<std::string, int>>{{"ptdbv002", COMPANY}}));
        // The client sends the definition and fetches again.
        ASSERT_NO_FATAL_FAILURE(c.create(l, {label_row(l, 1, 0, "a")}));
        // Fetching the same view id after create succeeds; with no condition, three items times
        // one label give three rows.
        r = c.send(id, fetch());
        ASSERT_EQ(r.code, 222) << r.message;
        EXPECT_EQ(decode(r, v.types()), (std::vector<Row>(3, Row{sv("a")})));

        // A column the table lacks is an error of the definition, at the fetch.
        View bad = v;
        // The error message must name the unknown column.
        bad.outs = {{0, 1, "nothere", LONG}};
        r = c.send(0, B().raw(bad.definition().b).raw(fetch().b));
        EXPECT_EQ(r.code, 229);
        EXPECT_NE(r.message.find("nothere"), std::string::npos) << r.message;
    });
}

TEST(VdbdrvDbv, MalformedRequestsAreRefusedAndTheDriverGoesOn)
{
    DriverRoot root;
    root.run([&] {
        // Requests the driver must refuse with 229, each followed by a normal view to show the
        // session still works.
        Items t;
        Client c;
        ASSERT_NO_FATAL_FAILURE(c.attach());
        ASSERT_NO_FATAL_FAILURE(fill(c, t, 2));
        View v;
        v.tables = {"ptdbv001"};
        v.outs = {{0, 1, "k", LONG}};
        View odd = v;
        // Operand code 99 appears nowhere else in these encodings.
        odd.where = pred(1, col(1, "k"), B().u8(99).s32(1));
        // Host variable 0 as a set whose block has a negative size.
        B bad_set = B().u8(201).u8(1).u8(0).u8(36).u8(3).s16(4).s32(1).s32(-5);
        // The set in bad_set claims one value and a block size of -5.
        std::vector<std::pair<const char *, B>> cases = {
            {"unknown section", B().u8(250).raw(fetch().b)},
            {"unknown operand", B().raw(odd.definition().b).raw(fetch().b)},
            {"set block of impossible size", B().raw(v.definition().b).raw(bad_set.b).raw(fetch().b)},
            {"fetch of an unknown view", fetch()},
        };
        for (auto &[what, sections] : cases) {
            SCOPED_TRACE(what);
            // Only the unknown-view case addresses an id, 4711, that was never handed out; the
            // others create new views.
            Reply r = c.send(what == std::string("fetch of an unknown view") ? 4711 : 0, sections);
            EXPECT_EQ(r.code, 229);
            EXPECT_NE(r.error, 0);
            // The next request is understood.
            r = c.send(0, B().raw(v.definition().b).raw(fetch().b));
            ASSERT_EQ(r.code, 222) << r.message;
            EXPECT_EQ(decode(r, v.types()), (std::vector<Row>{{lv(1)}, {lv(2)}}));
        }
    });
}

// ---- Faults for the client's tests --------------------------------------------------------

TEST(VdbdrvDbv, InjectedFaults)
{
    // Faults chosen through VDBDRV_DBV_FAULT, each run in its own database.
    View v;
    v.tables = {"ptdbv001"};
    v.outs = {{0, 1, "k", LONG}};
    auto with_fault = [&](const char *fault, const std::function<void(Client &)> &body) {
        SCOPED_TRACE(fault);
        DriverRoot root;  // a database of its own
        root.run([&] {
            // Set inside the run body, so only the process running the driver sees it and the
            // parent's environment stays as it was.
            setenv("VDBDRV_DBV_FAULT", fault, 1);
            Items t;
            Client c;
            ASSERT_NO_FATAL_FAILURE(c.attach());
            ASSERT_NO_FATAL_FAILURE(fill(c, t, 2));
            body(c);
        });
    };
    const std::vector<Row> rows{{lv(1)}, {lv(2)}};
    // With "missing" the driver asks for a table it does have; a second fetch then returns the
    // rows.
    with_fault("missing", [&](Client &c) {
        int32_t id = 0;
        Reply r = c.send(0, B().raw(v.definition().b).raw(fetch().b), true, &id);
        ASSERT_EQ(r.code, 220);
        EXPECT_EQ(r.missing, (std::vector<std::pair<std::string, int>>{{"ptdbv001", COMPANY}}));
        r = c.send(id, fetch());
        ASSERT_EQ(r.code, 222);
        EXPECT_EQ(decode(r, v.types()), rows);
    });
    with_fault("error", [&](Client &c) {
        Reply r = c.send(0, B().raw(v.definition().b).raw(fetch().b));
        EXPECT_EQ(r.code, 229);
        EXPECT_NE(r.error, 0);
    });
    // "badrds" still answers 222, but its block must fail decoding.
    with_fault("badrds", [&](Client &c) {
        Reply r = c.send(0, B().raw(v.definition().b).raw(fetch().b));
        ASSERT_EQ(r.code, 222);
        EXPECT_THROW(decode(r, v.types()), std::runtime_error);
    });
    // A delayed answer must still arrive with the right rows.
    with_fault("delay=20", [&](Client &c) {
        Reply r = c.send(0, B().raw(v.definition().b).raw(fetch().b));
        ASSERT_EQ(r.code, 222);
        EXPECT_EQ(decode(r, v.types()), rows);
    });
    // The driver ends half-way through its answer: the client goes down
    // with status 1, as with any driver that breaks its connection.
    DriverRoot root;
    // Run without the fatal-failure wrappers, so only the exit status tells what happened.
    auto child = fixture::run_child([&] {
        root.enter();
        log_set_progname("drvtest", LOG_FILE);
        setenv("VDBDRV_DBV_FAULT", "die", 1);
        Items t;
        Client c;
        c.attach();
        fill(c, t, 2);
        c.send(0, B().raw(v.definition().b).raw(fetch().b));
        // Reached only if the client survives the broken answer; status 0 then fails the check
        // below.
        _exit(0);
    });
    EXPECT_TRUE(WIFEXITED(child.status));
    EXPECT_EQ(WEXITSTATUS(child.status), 1);
}

}  // namespace
