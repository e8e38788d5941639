// Intrusive hash tables: the bucket function, key order in the chains,
// duplicates, unlinking and iteration, in all three key modes, with a
// std::multiset as the reference for random link and unlink sequences.
#include "al_hash.h"

#include <gtest/gtest.h>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

// link is the chain pointer the table writes into each record. Its offset, like the key's, is
// taken from the addresses given for a sample record.
struct Entry {
    int id;
    void *link;
    const char *key_pointer;   // HASH_KEY_POINTER
    char key_text[24];         // HASH_KEY_TEXT and the key function
};

// The key function for HASH_KEY_FUNCTION mode. It reads the inline text of the record.
const char *entry_key(const void *record) { return static_cast<const Entry *>(record)->key_text; }

// Passes a sample record and addresses of its fields, from which the table keeps link_offset and
// key_offset, as HashCreation checks. Pointer mode takes the char* field key_pointer, text mode
// the inline key_text. Function mode passes entry_key in the key's place.
HashTable *make_table(int mode, int buckets, int extra_flags = 0)
{
    Entry sample{};
    if (mode == HASH_KEY_FUNCTION)
        return creat_hash_tbl(&sample, &sample.link, entry_key, buckets, mode | extra_flags);
    return creat_hash_tbl(&sample, &sample.link,
                          mode == HASH_KEY_POINTER ? static_cast<const void *>(&sample.key_pointer)
                                                   : sample.key_text,
                          buckets, mode | extra_flags);
}

void set_key(Entry &e, const std::string &key)
{
    // Keys are cut to 23 characters. key_pointer is aimed at the record's own text, so all three
    // modes see the same key.
    std::snprintf(e.key_text, sizeof e.key_text, "%s", key.c_str());
    e.key_pointer = e.key_text;
}

std::string key_of(const void *record) { return static_cast<const Entry *>(record)->key_text; }

// All records through hash_seq, checking that positions never go back.
std::vector<Entry *> walk(const HashTable *t)
{
    std::vector<Entry *> seen;
    // position -1 asks hash_seq to start. Each call sets it to the bucket of the returned record,
    // which must never decrease and must stay below the bucket count.
    int position = -1, last = 0;
    for (void *r = hash_seq(t, nullptr, &position); r; r = hash_seq(t, r, &position)) {
        EXPECT_GE(position, last);
        EXPECT_LT(position, t->buckets);
        last = position;
        seen.push_back(static_cast<Entry *>(r));
    }
    return seen;
}

std::vector<Entry *> all_with_key(const HashTable *t, const char *key)
{
    std::vector<Entry *> found;
    // hash_search gives the first record with the key and hash_next the next one with the same
    // key. The walk ends with nullptr after the last duplicate.
    for (void *r = hash_search(t, key); r; r = hash_next(t, r))
        found.push_back(static_cast<Entry *>(r));
    return found;
}

TEST(HashBucket, PairsOfBytesAddAndMultiply)
{
    constexpr int big = 1 << 30;   // larger than any value below: no reduction
    // The hash starts from the first byte, then for each pair (x, y) sets h = (h + x) * y, and a
    // lone last byte is only added. With 'a'=97 and 'b'=98, "ab" gives (97+97)*98 = 19012, and
    // with 100 buckets that is reduced to 12.
    EXPECT_EQ(hash_bucket("ab", big, false), unsigned(('a' + 'a') * 'b'));
    EXPECT_EQ(hash_bucket("abc", big, false), unsigned(('a' + 'a') * 'b' + 'c'));
    EXPECT_EQ(hash_bucket("abcd", big, false), unsigned((('a' + 'a') * 'b' + 'c') * 'd'));
    EXPECT_EQ(hash_bucket("a", big, false), unsigned('a' + 'a'));
    // An empty key hashes to 0. A single byte is counted twice: "a" gives 97+97 = 194.
    EXPECT_EQ(hash_bucket("", big, false), 0u);
    // Bytes count unsigned.
    EXPECT_EQ(hash_bucket("\xff\x02", big, false), unsigned((255 + 255) * 2));
    // Reduced modulo the bucket count.
    EXPECT_EQ(hash_bucket("ab", 100, false), unsigned(('a' + 'a') * 'b' % 100));
    // 32-bit wrap, value from python: h = ord('z'); then per pair
    // h = ((h + ord('z')) * ord('z')) & 0xffffffff, four times: 2737919900.
    EXPECT_EQ(hash_bucket("zzzzzzzz", 0x7fffffff, false), 2737919900u % 0x7fffffffu);
    // First byte only.
    EXPECT_EQ(hash_bucket("abc", 128, true), unsigned('a'));
    // First-byte mode reduces the byte too: 0xe1 is 225, and 225 % 128 is 97, the bucket of 'a'.
    EXPECT_EQ(hash_bucket("\xe1zz", 128, true), unsigned(0xe1 % 128));
}

// Each key mode gets a fresh 7-bucket table. TearDown destroys whatever table points to, so a test
// that replaces the table must store the new one there.
class HashModes : public testing::TestWithParam<int> {
protected:
    void SetUp() override { table = make_table(GetParam(), 7); ASSERT_NE(table, nullptr); }
    void TearDown() override { hash_destroy(table); }
    HashTable *table = nullptr;
};

TEST_P(HashModes, ChainsAreOrderedAndDuplicatesFollowEachOther)
{
    hash_destroy(table);
    // With one bucket every record sits in one chain, so a full walk shows the chain order itself:
    // ascending by key.
    table = make_table(GetParam(), 1);   // one chain holds everything
    ASSERT_NE(table, nullptr);
    // Duplicates are linked at indices 1, 3, 7 (apple) and 2, 6 (fig), so the newest-first order
    // of the apples is 7, 3, 1.
    const char *keys[] = {"pear", "apple", "fig", "apple", "zucchini", "banana", "fig", "apple"};
    Entry entries[8]{};
    for (int i = 0; i < 8; ++i) {
        entries[i].id = i;
        set_key(entries[i], keys[i]);
        hash_link(table, &entries[i]);
    }
    std::vector<std::string> order;
    for (Entry *e : walk(table))
        order.push_back(e->key_text);
    EXPECT_EQ(order, (std::vector<std::string>{"apple", "apple", "apple", "banana", "fig", "fig",
                                               "pear", "zucchini"}));

    // A new duplicate goes in front of the older ones.
    std::vector<Entry *> apples = all_with_key(table, "apple");
    ASSERT_EQ(apples.size(), 3u);
    EXPECT_EQ(apples[0], &entries[7]);
    EXPECT_EQ(apples[1], &entries[3]);
    EXPECT_EQ(apples[2], &entries[1]);
    EXPECT_EQ(all_with_key(table, "fig").size(), 2u);
    EXPECT_EQ(all_with_key(table, "pear").size(), 1u);
    EXPECT_EQ(hash_search(table, "appl"), nullptr);
    EXPECT_EQ(hash_search(table, "apples"), nullptr);
    EXPECT_EQ(hash_search(table, "zzz"), nullptr);
    // The figs are entries 6 then 2, newest first. After entries[2] comes pear, which has another
    // key.
    EXPECT_EQ(hash_next(table, &entries[2]), nullptr);   // older fig: next is pear
}

TEST_P(HashModes, UnlinkHeadMiddleTailAndStrangers)
{
    hash_destroy(table);
    table = make_table(GetParam(), 1);
    ASSERT_NE(table, nullptr);
    // stranger has b's key but is never linked. Unlinking it returns -1, so unlink matches the
    // record itself, not just its key.
    Entry a{}, b{}, c{}, stranger{};
    set_key(a, "a");
    set_key(b, "b");
    set_key(c, "c");
    set_key(stranger, "b");
    // Linked out of key order (c, a, b) so the walk below proves sorting, not insertion order.
    for (Entry *e : {&c, &a, &b})
        hash_link(table, e);

    EXPECT_EQ(hash_unlink(table, &stranger), -1);   // same key, never linked
    EXPECT_EQ(walk(table).size(), 3u);
    EXPECT_EQ(hash_unlink(table, &b), 0);
    EXPECT_EQ(walk(table), (std::vector<Entry *>{&a, &c}));
    EXPECT_EQ(hash_unlink(table, &b), -1);
    EXPECT_EQ(hash_unlink(table, &a), 0);
    EXPECT_EQ(walk(table), (std::vector<Entry *>{&c}));
    EXPECT_EQ(hash_unlink(table, &c), 0);
    EXPECT_TRUE(walk(table).empty());
    EXPECT_EQ(hash_search(table, "c"), nullptr);
    hash_link(table, &b);   // unlinked records can come back
    EXPECT_EQ(hash_search(table, "b"), &b);
}

TEST_P(HashModes, RandomLinksAndUnlinksMatchAMultiset)
{
    // Seeded with the mode value, so each mode runs a different but repeatable sequence.
    std::mt19937 random(GetParam());
    std::vector<Entry> entries(600);
    std::vector<bool> linked(entries.size(), false);
    std::multiset<std::string> reference;
    for (size_t i = 0; i < entries.size(); ++i) {
        entries[i].id = int(i);
        // 600 records over 150 keys gives about four records per key.
        set_key(entries[i], std::string("k").append(std::to_string(random() % 150)));   // many duplicates
    }
    for (int step = 0; step < 4000; ++step) {
        size_t i = random() % entries.size();
        if (linked[i]) {
            ASSERT_EQ(hash_unlink(table, &entries[i]), 0);
            // erase on the iterator removes one copy. Erasing by value would remove every record
            // with that key.
            reference.erase(reference.find(entries[i].key_text));
        } else {
            hash_link(table, &entries[i]);
            reference.insert(entries[i].key_text);
        }
        // Each step flips one record between linked and unlinked, keeping linked in step with the
        // table.
        linked[i] = !linked[i];
    }

    std::vector<Entry *> seen = walk(table);
    EXPECT_EQ(seen.size(), reference.size());
    // Converting to a set detects a record that the walk returned twice.
    EXPECT_EQ(std::set<Entry *>(seen.begin(), seen.end()).size(), seen.size());   // once each
    for (Entry *e : seen)
        EXPECT_TRUE(linked[size_t(e->id)]);
    for (int k = 0; k < 150; ++k) {
        std::string key = std::string("k").append(std::to_string(k));
        std::vector<Entry *> found = all_with_key(table, key.c_str());
        ASSERT_EQ(found.size(), reference.count(key)) << key;
        for (Entry *e : found)
            EXPECT_EQ(key_of(e), key);
    }
}

// loop_hash passes only the record to its callback, so the table and the count live in globals.
int loop_count;
HashTable *loop_table;

void count_and_unlink(void *record)
{
    ++loop_count;
    // Unlinking the record being visited must not stop the loop. The test expects all 40 visits
    // and an empty table.
    hash_unlink(loop_table, record);
}

TEST_P(HashModes, LoopMayUnlinkAndCleanEmpties)
{
    std::vector<Entry> entries(40);
    for (size_t i = 0; i < entries.size(); ++i) {
        set_key(entries[i], std::string("n").append(std::to_string(i % 13)));
        hash_link(table, &entries[i]);
    }
    // clean_hash empties every chain and sets each record's link to null, so the records can be
    // linked again.
    clean_hash(table);
    EXPECT_TRUE(walk(table).empty());
    EXPECT_EQ(hash_search(table, "n3"), nullptr);
    for (Entry &e : entries) {
        EXPECT_EQ(e.link, nullptr);
        hash_link(table, &e);   // cleaned records link again
    }
    // Keys are "n" plus i % 13 for i below 40, so "n3" is shared by i = 3, 16 and 29.
    EXPECT_EQ(all_with_key(table, "n3").size(), 3u);

    loop_count = 0;
    loop_table = table;
    loop_hash(table, count_and_unlink);
    EXPECT_EQ(loop_count, 40);
    EXPECT_TRUE(walk(table).empty());
}

INSTANTIATE_TEST_SUITE_P(KeyModes, HashModes,
                         testing::Values(HASH_KEY_POINTER, HASH_KEY_TEXT, HASH_KEY_FUNCTION));

TEST(HashFirstByte, OneBucketPerFirstByteAndFullKeysStillCompared)
{
    // HASH_FIRST_BYTE replaces the requested 5 buckets with 128, one per reduced first byte.
    HashTable *t = make_table(HASH_KEY_TEXT, 5, HASH_FIRST_BYTE);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->buckets, 128);
    Entry e[4]{};
    set_key(e[0], "alpha");
    set_key(e[1], "apex");
    set_key(e[2], "\xe1tail");   // 0xe1 % 128 is 'a'
    set_key(e[3], "beta");
    for (Entry &x : e)
        hash_link(t, &x);
    // alpha, apex and "\xe1tail" share bucket 97, and alpha comes first as the smaller key. Full
    // keys are still compared, so "ap" finds nothing.
    int position = -1;
    void *r = hash_seq(t, nullptr, &position);
    EXPECT_EQ(position, 'a');
    EXPECT_EQ(r, &e[0]);
    EXPECT_EQ(hash_seq(t, r, &position), &e[1]);
    EXPECT_EQ(position, 'a');
    EXPECT_EQ(hash_search(t, "apex"), &e[1]);
    EXPECT_EQ(hash_search(t, "ap"), nullptr);
    EXPECT_EQ(hash_search(t, "\xe1tail"), &e[2]);

    char *text = nullptr;
    size_t size = 0;
    // open_memstream collects the statistics in a malloc'd buffer. That buffer is valid after
    // fclose and must be freed.
    FILE *out = open_memstream(&text, &size);
    ASSERT_NE(out, nullptr);
    print_hash_stat(t, out);
    std::fclose(out);
    // Bucket 'a' holds 3 records and 'b' holds 1: 2 buckets used, longest chain 3, mean 4 / 2 =
    // 2.00.
    EXPECT_STREQ(text, "hash table: 128 buckets, 4 records, 2 buckets used, "
                       "longest chain 3, mean chain 2.00\n");
    std::free(text);
    hash_destroy(t);
}

// The allocator counts its calls, records the size asked for and hands out the fixed arena when
// the size fits, or null otherwise.
int allocations;
long allocated_size;
std::vector<char> arena(4096);

void *arena_allocate(long size)
{
    ++allocations;
    allocated_size = size;
    return size <= long(arena.size()) ? arena.data() : nullptr;
}

TEST(HashCreation, CallersAllocatorAndInvalidArguments)
{
    Entry sample{};
    // With HASH_OWN_ALLOC the allocator follows as an extra argument. The table header must sit at
    // the start of the arena, with room for its 32 bucket heads after it.
    HashTable *t = creat_hash_tbl(&sample, &sample.link, sample.key_text, 32,
                                  HASH_KEY_TEXT | HASH_OWN_ALLOC, arena_allocate);
    ASSERT_EQ(static_cast<void *>(t), arena.data());
    EXPECT_EQ(allocations, 1);
    EXPECT_GE(allocated_size, long(sizeof(HashTable) + 32 * sizeof(void *)));
    EXPECT_EQ(t->link_offset, offsetof(Entry, link));
    EXPECT_EQ(t->key_offset, offsetof(Entry, key_text));
    Entry e{};
    set_key(e, "x");
    hash_link(t, &e);
    EXPECT_EQ(hash_search(t, "x"), &e);
    hash_destroy(t);   // the arena stays the caller's: nothing to free here

    // The expected results show creation fails with no key mode, with two key modes, with zero
    // buckets, in function mode given a field address, with HASH_OWN_ALLOC but no allocator, and
    // in text mode given a function.
    EXPECT_EQ(creat_hash_tbl(&sample, &sample.link, sample.key_text, 8, 0), nullptr);
    EXPECT_EQ(creat_hash_tbl(&sample, &sample.link, sample.key_text, 8,
                             HASH_KEY_TEXT | HASH_KEY_POINTER), nullptr);
    EXPECT_EQ(creat_hash_tbl(&sample, &sample.link, sample.key_text, 0, HASH_KEY_TEXT), nullptr);
    EXPECT_EQ(creat_hash_tbl(&sample, &sample.link, sample.key_text, 8, HASH_KEY_FUNCTION),
              nullptr);
    EXPECT_EQ(creat_hash_tbl(&sample, &sample.link, sample.key_text, 8,
                             HASH_KEY_TEXT | HASH_OWN_ALLOC), nullptr);
    EXPECT_EQ(creat_hash_tbl(&sample, &sample.link, entry_key, 8, HASH_KEY_TEXT), nullptr);
}

} // namespace
