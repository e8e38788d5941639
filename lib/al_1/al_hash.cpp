// Intrusive hash tables keyed by text. Chains are singly linked through a
// `void *` field of the caller's records and kept in ascending key order, so
// a search stops at the first larger key and equal keys stay together.
#include "al_hash.h"

#include "al_alloc.h"
#include "al_log.h"

#include <cstdint>
#include <cstring>
#include <new>

namespace {

// With HASH_FIRST_BYTE this count replaces the caller's bucket count, and the bucket is the key's
// first byte modulo 128. For example, byte 97 goes to bucket 97 and byte 200 goes to bucket 72.
constexpr int FIRST_BYTE_BUCKETS = 128;
// Freeable and cleared, from the second group: allocation flags 50.
constexpr int TABLE_MEMORY = MAL_FREEABLE | MAL_ZERO | MAL_GROUP2;
static_assert(TABLE_MEMORY == 50);
constexpr int KEY_MODES = HASH_KEY_POINTER | HASH_KEY_TEXT | HASH_KEY_FUNCTION;

// Links and key pointers are read and written bytewise: the table cannot
// know how the caller aligned the record.
void *link_of(const HashTable *t, const void *record)
{
    void *next;
    std::memcpy(&next, static_cast<const char *>(record) + t->link_offset, sizeof next);
    return next;
}

void set_link(const HashTable *t, void *record, void *next)
{
    std::memcpy(static_cast<char *>(record) + t->link_offset, &next, sizeof next);
}

// A key comes from the key function, from a pointer stored at key_offset, or from text held inside
// the record at key_offset. A null key becomes "", so strcmp in the chain walks never gets null.
const char *key_of(const HashTable *t, const void *record)
{
    const char *key = nullptr;
    if (t->flags & HASH_KEY_FUNCTION) {
        key = t->key_function(record);
    } else if (t->flags & HASH_KEY_POINTER) {
        std::memcpy(&key, static_cast<const char *>(record) + t->key_offset, sizeof key);
    } else {
        key = static_cast<const char *>(record) + t->key_offset;
    }
    return key ? key : "";
}

void **head_of(const HashTable *t, const char *key)
{
    return &t->heads[hash_bucket(key, t->buckets, t->flags & HASH_FIRST_BYTE)];
}

// Rejects the table unless exactly one key mode is set and no unknown flag is set. It also needs
// at least one bucket, a link field at or after record_start, an allocator when HASH_OWN_ALLOC is
// given, and a key function or a key field at or after record_start to match the mode.
HashTable *create(const void *record_start, const void *link_field, const void *key_field,
                  HashKeyFunction key_function, int buckets, int flags,
                  HashAllocFunction allocate)
{
    int modes = flags & KEY_MODES;
    bool one_mode = modes == HASH_KEY_POINTER || modes == HASH_KEY_TEXT ||
                    modes == HASH_KEY_FUNCTION;
    if (flags & HASH_FIRST_BYTE)
        buckets = FIRST_BYTE_BUCKETS;
    const char *start = static_cast<const char *>(record_start);
    const char *link = static_cast<const char *>(link_field);
    const char *key = static_cast<const char *>(key_field);
    if (!one_mode || (flags & ~(KEY_MODES | HASH_FIRST_BYTE | HASH_OWN_ALLOC)) ||
        buckets < 1 || !start || link < start || ((flags & HASH_OWN_ALLOC) && !allocate) ||
        ((flags & HASH_KEY_FUNCTION) ? !key_function : (!key || key < start))) {
        log_mesg(__FILE_NAME__, __LINE__, "creat_hash_tbl", 0,
                 "invalid hash table: flags %#x, %d buckets", flags, buckets);
        return nullptr;
    }

    // The table and its bucket heads share one block, with the heads placed right after the
    // struct. With 8-byte pointers, 128 buckets add 1024 bytes.
    long size = long(sizeof(HashTable)) + long(buckets) * long(sizeof(void *));
    void *memory = (flags & HASH_OWN_ALLOC) ? allocate(size) : mal_allocater(size, TABLE_MEMORY);
    if (!memory) {
        log_mesg(__FILE_NAME__, __LINE__, "creat_hash_tbl", 0,
                 "no memory for a hash table of %d buckets", buckets);
        return nullptr;
    }
    auto *t = new (memory) HashTable{};
    // HASH_OWN_ALLOC is kept out of the stored flags. own_memory records it instead, so
    // hash_destroy frees only tables that came from mal_allocater.
    t->flags = flags & ~HASH_OWN_ALLOC;
    t->link_offset = size_t(link - start);
    t->buckets = buckets;
    t->key_offset = key ? size_t(key - start) : 0;
    t->key_function = key_function;
    t->own_memory = !(flags & HASH_OWN_ALLOC);
    t->heads = reinterpret_cast<void **>(t + 1);
    for (int i = 0; i < buckets; ++i)
        t->heads[i] = nullptr;
    return t;
}

} // namespace

// This overload takes a key field, so the key-function mode is refused here before create runs.
HashTable *creat_hash_tbl(const void *record_start, const void *link_field,
                          const void *key_field, int buckets, int flags,
                          HashAllocFunction allocate)
{
    if (flags & HASH_KEY_FUNCTION) {
        log_mesg(__FILE_NAME__, __LINE__, "creat_hash_tbl", 0, "key function flag without a function");
        return nullptr;
    }
    return create(record_start, link_field, key_field, nullptr, buckets, flags, allocate);
}

// No key field is passed. create therefore rejects this table unless HASH_KEY_FUNCTION is the one
// key mode.
HashTable *creat_hash_tbl(const void *record_start, const void *link_field,
                          HashKeyFunction key_function, int buckets, int flags,
                          HashAllocFunction allocate)
{
    return create(record_start, link_field, nullptr, key_function, buckets, flags, allocate);
}

// The first byte is counted twice, and arithmetic wraps modulo 2^32. Example "abc" (97, 98, 99):
// h=97, then +97=194, *98=19012, +99=19111, then the loop stops at the terminator. With 10 buckets
// the result is bucket 1.
unsigned hash_bucket(const char *key, int buckets, bool first_byte)
{
    // Guards the modulo below against a zero or negative bucket count.
    if (buckets < 1)
        return 0;
    const auto *s = reinterpret_cast<const unsigned char *>(key);
    uint32_t h = s[0];
    if (!first_byte) {
        // Pairs of bytes: add the first, multiply by the second unless the
        // text ends there.
        for (size_t i = 0; s[i]; i += 2) {
            h += s[i];
            if (!s[i + 1])
                break;
            h *= s[i + 1];
        }
    }
    return h % uint32_t(buckets);
}

void hash_link(HashTable *table, void *record)
{
    const char *key = key_of(table, record);
    void **head = head_of(table, key);
    // Before the first record whose key is not smaller: a new duplicate goes
    // in front of the older ones.
    void *previous = nullptr;
    void *r = *head;
    while (r && std::strcmp(key_of(table, r), key) < 0) {
        previous = r;
        r = link_of(table, r);
    }
    // The new record takes over the rest of the chain before its predecessor or the head points to
    // it, so no record is lost from the chain.
    set_link(table, record, r);
    if (previous)
        set_link(table, previous, record);
    else
        *head = record;
}

int hash_unlink(HashTable *table, void *record)
{
    // The bucket is found from the record's current key. A record whose key changed after
    // hash_link is looked for in the wrong chain and yields -1.
    void **heads = head_of(table, key_of(table, record));
    void *previous = nullptr;
    for (void *r = *heads; r; previous = r, r = link_of(table, r)) {
        if (r != record)
            continue;
        if (previous)
            set_link(table, previous, link_of(table, r));
        else
            *heads = link_of(table, r);
        // Clearing the link leaves no pointer from the removed record into the table.
        set_link(table, record, nullptr);
        return 0;
    }
    return -1;
}

void *hash_search(const HashTable *table, const char *key)
{
    if (!key)
        key = "";
    for (void *r = *head_of(table, key); r; r = link_of(table, r)) {
        int c = std::strcmp(key_of(table, r), key);
        // Newer duplicates sit in front, so the most recently linked record with this key is
        // returned first. hash_next reaches the older ones.
        if (c == 0)
            return r;
        if (c > 0)
            break;
    }
    return nullptr;
}

void *hash_next(const HashTable *table, const void *record)
{
    void *next = link_of(table, record);
    // Sorted chains keep equal keys next to each other, so the first differing key ends the run.
    if (next && std::strcmp(key_of(table, next), key_of(table, record)) == 0)
        return next;
    return nullptr;
}

// Start with a null record. After that, pass back the returned record and the same position. Each
// chain is followed to its end, then the next non-empty bucket is searched. At the end position
// equals the bucket count and null is returned.
void *hash_seq(const HashTable *table, const void *record, int *position)
{
    int bucket = 0;
    if (record) {
        if (void *next = link_of(table, record))
            return next;
        bucket = *position + 1;
    }
    for (; bucket < table->buckets; ++bucket) {
        if (table->heads[bucket]) {
            *position = bucket;
            return table->heads[bucket];
        }
    }
    *position = table->buckets;
    return nullptr;
}

void hash_destroy(HashTable *table)
{
    // Only the table block is freed; the linked records are left to the caller.
    if (table && table->own_memory)
        mal_free(table);
}

// Empties every chain and sets each record's link to null without freeing any record, so the
// records can be linked again.
void clean_hash(HashTable *table)
{
    for (int b = 0; b < table->buckets; ++b) {
        void *r = table->heads[b];
        while (r) {
            void *next = link_of(table, r);
            set_link(table, r, nullptr);
            r = next;
        }
        table->heads[b] = nullptr;
    }
}

// Records are visited bucket by bucket, in ascending key order within each chain.
void loop_hash(const HashTable *table, HashLoopFunction function)
{
    for (int b = 0; b < table->buckets; ++b) {
        void *r = table->heads[b];
        while (r) {
            void *next = link_of(table, r);  // taken first: function may unlink r
            function(r);
            r = next;
        }
    }
}

void print_hash_stat(const HashTable *table, FILE *out)
{
    long records = 0, longest = 0;
    int used = 0;
    for (int b = 0; b < table->buckets; ++b) {
        long length = 0;
        for (void *r = table->heads[b]; r; r = link_of(table, r))
            ++length;
        records += length;
        // The mean below is taken over used buckets only. For example, 10 records in 4 used
        // buckets of 16 prints 2.50.
        used += length > 0;
        if (length > longest)
            longest = length;
    }
    std::fprintf(out,
                 "hash table: %d buckets, %ld records, %d buckets used, "
                 "longest chain %ld, mean chain %.2f\n",
                 table->buckets, records, used, longest,
                 used ? double(records) / used : 0.0);
}
