// Intrusive hash tables keyed by text, as the data dictionary registry keeps
// its tables by name and its domain lists by package. The caller's records
// carry the chain link themselves (a `void *` field); the table only knows
// where in a record the link and the key lie. Records with equal keys are
// allowed and sit next to each other, since every chain is kept in ascending
// key order. The table never copies or frees records.
#pragma once

#include <cstddef>
#include <cstdio>

// Table flags. Exactly one of HASH_KEY_POINTER, HASH_KEY_TEXT and
// HASH_KEY_FUNCTION says where the key is; HASH_FIRST_BYTE may be added.
inline constexpr int HASH_FIRST_BYTE = 0x01;    // bucket by the first byte, 128 buckets
inline constexpr int HASH_KEY_POINTER = 0x02;   // the record holds a `const char *` to the key
inline constexpr int HASH_KEY_TEXT = 0x04;      // the record holds the key text itself
inline constexpr int HASH_KEY_FUNCTION = 0x08;  // a function gives the key of a record
inline constexpr int HASH_OWN_ALLOC = 0x10;     // creation only: memory from `allocate`

// Key of a record for HASH_KEY_FUNCTION; nullptr counts as the empty text.
using HashKeyFunction = const char *(*)(const void *record);
// Memory for the table under HASH_OWN_ALLOC; such memory stays the caller's
// and hash_destroy does not give it back.
using HashAllocFunction = void *(*)(long size);
// Applied to every record by loop_hash; it may unlink the record it is given.
using HashLoopFunction = void (*)(void *record);

struct HashTable {
  int flags;                    // HASH_* without HASH_OWN_ALLOC
  size_t link_offset;           // where a record's chain link lies
  int buckets;
  size_t key_offset;            // HASH_KEY_POINTER and HASH_KEY_TEXT
  HashKeyFunction key_function; // HASH_KEY_FUNCTION
  bool own_memory;              // the table came from mal_allocater
  void **heads;                 // one chain head per bucket
};

// Creates a table for records shaped like *record_start: link_field and
// key_field point into that record and give the offsets. Without
// HASH_FIRST_BYTE, buckets must be at least 1. Memory is freeable and cleared
// (allocation flags 50) unless HASH_OWN_ALLOC hands in `allocate`. nullptr on
// bad arguments or when memory runs out (both logged).
HashTable *creat_hash_tbl(const void *record_start, const void *link_field,
                          const void *key_field, int buckets, int flags,
                          HashAllocFunction allocate = nullptr);
HashTable *creat_hash_tbl(const void *record_start, const void *link_field,
                          HashKeyFunction key_function, int buckets, int flags,
                          HashAllocFunction allocate = nullptr);

// Bucket of a key text in a table of `buckets` buckets (first_byte: only the
// first byte counts).
unsigned hash_bucket(const char *key, int buckets, bool first_byte);

// Links the record before the first record of its chain whose key is not
// smaller. The record must not be linked already.
void hash_link(HashTable *table, void *record);
// Removes the record; nothing when it is not in the table. 0, or -1 when it
// was not found.
int hash_unlink(HashTable *table, void *record);

// The first record with that key, or nullptr.
void *hash_search(const HashTable *table, const char *key);
// The record after `record` with the same key, or nullptr.
void *hash_next(const HashTable *table, const void *record);

// Walks all records bucket by bucket: start with record nullptr; position
// keeps the bucket between calls. nullptr at the end.
void *hash_seq(const HashTable *table, const void *record, int *position);

// Gives back the table's memory (not the records).
void hash_destroy(HashTable *table);
// Empties the table; the links of the records it held are cleared.
void clean_hash(HashTable *table);
// Applies function to every record, bucket by bucket.
void loop_hash(const HashTable *table, HashLoopFunction function);
// Writes the bucket count, record count, used buckets, longest chain and the
// mean chain length of the used buckets to out.
void print_hash_stat(const HashTable *table, FILE *out);
