// Tests of the memory allocator: groups and ids, reuse, coalescing and
// splitting of freeable blocks, zeroing, permanent text, entry pools, and
// the reports that end the process on a bad free.
#include "al_alloc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <regex>
#include <string>
#include <vector>

namespace {

// Every freeable block in these tests is one of the test's own id-based group, so the flag pair is
// named once.
constexpr int FREEABLE_BY_ID = MAL_FREEABLE | MAL_BY_ID;

// Reads a group's accounting; mal_mem_info returns 0 for a live group, and -1 once the group has
// been released.
MalGroupInfo info_of(long id) {
  MalGroupInfo info{};
  EXPECT_EQ(mal_mem_info(id, &info), 0) << "group " << id;
  return info;
}

// Totals across all groups and the free list; expect_books_balance uses them to check that total
// equals current plus free.
MalTotals totals() {
  MalTotals t{};
  malloc_totals(&t);
  return t;
}

// Every byte a group holds is accounted for exactly once, and every byte
// taken from the platform is either held by a group or on the free list.
void expect_books_balance(long id) {
  MalGroupInfo g = info_of(id);
  EXPECT_EQ(g.area, g.in_use + g.permanent + g.free + g.tail + g.lost) << "group " << id;
  MalTotals t = totals();
  EXPECT_EQ(t.total, t.current + t.free);
}

// Checks that n bytes all equal value; the zeroing tests pass 0, and the tag checks pass the byte
// the block was filled with.
bool all_bytes(const void *p, long n, unsigned char value) {
  auto *b = static_cast<const unsigned char *>(p);
  return std::all_of(b, b + n, [value](unsigned char c) { return c == value; });
}

// A group of its own for each test, released afterwards.
class Alloc : public ::testing::Test {
 protected:
  // A reserve with MAL_ID_NONE and step 4096 yields a fresh id, so each test starts from an empty
  // group with a known step and cannot disturb the others.
  void SetUp() override { id = mal_reserve_id(MAL_ID_NONE, 4096); }
  void TearDown() override { mal_free_id(id); }
  // MAL_BY_ID is always added, so a call such as get(300, MAL_ZERO) asks for permanent
  // (non-freeable) zeroed memory of this group, not freeable memory.
  char *get(long size, int flags = FREEABLE_BY_ID) {
    return static_cast<char *>(mal_allocater(size, flags | MAL_BY_ID, id));
  }
  MalGroupInfo info() const { return info_of(id); }
  long id = 0;
};

// --- zeroing ---------------------------------------------------------------

TEST_F(Alloc, ZeroFlagClearsReusedMemory) {
  // Both freeable and permanent requests are tried: the second pass gets memory with
  // MAL_ZERO|MAL_BY_ID only, which is permanent, yet it still comes from the area the freed dirty
  // block went back to.
  for (int flags : {MAL_FREEABLE | MAL_ZERO, MAL_ZERO}) {
    SCOPED_TRACE(flags);
    char *dirty = get(400);  // last in the area: freeing it gives it back there
    memset(dirty, 0xA5, 400);
    mal_free(dirty);
    char *clean = get(300, flags);
    ASSERT_NE(clean, nullptr);
    // The dirty memory is handed out again, so only the flag can have cleared it.
    EXPECT_GE(clean, dirty - 64);
    EXPECT_LT(clean, dirty + 400);
    EXPECT_TRUE(all_bytes(clean, 300, 0));
  }
}

// --- groups and ids --------------------------------------------------------

TEST(AllocIds, StepIsRoundedToKilobytes) {
  const struct {
    long step, expected;
  } cases[] = {{0, 4096}, {-5, 4096}, {1, 1024}, {1024, 1024}, {1025, 2048}, {5000, 5120}};
  for (const auto &c : cases) {
    long id = mal_reserve_id(MAL_ID_NONE, c.step);
    // Ids 1 and 2 are the built-in groups, so a reserved id must be larger.
    ASSERT_GT(id, 2);
    EXPECT_EQ(info_of(id).step, c.expected) << "step " << c.step;
    EXPECT_EQ(mal_free_id(id), 0);
  }
}

TEST_F(Alloc, ReservingAnExistingIdKeepsTheGroup) {
  char *p = get(100);
  long groups = totals().groups;
  // Reserving an id that already exists returns it unchanged: the step stays 4096 despite the
  // request for 65536, and no group is added.
  EXPECT_EQ(mal_reserve_id(id, 65536), id);
  EXPECT_EQ(totals().groups, groups);
  EXPECT_EQ(info().step, 4096);
  EXPECT_EQ(info().used_blocks, 1);
  mal_free(p);

  // A caller may also name the id itself; it is released at once so it cannot leak into later
  // tests.
  long chosen = mal_reserve_id(4711, 0);
  EXPECT_EQ(chosen, 4711);
  EXPECT_EQ(mal_free_id(4711), 0);
}

TEST_F(Alloc, FreeIdReleasesEverythingAndTheIdComesBack) {
  long g = mal_reserve_id(MAL_ID_NONE, 0);
  ASSERT_NE(g, id);
  ASSERT_NE(mal_allocater(1000, FREEABLE_BY_ID, g), nullptr);
  // The group holds freeable, permanent and text memory at once, and mal_free_id must release all
  // three kinds.
  ASSERT_NE(mal_allocater(9000, MAL_BY_ID, g), nullptr);
  ASSERT_NE(mal_strsave("kept", MAL_BY_ID, g), nullptr);
  long held = info_of(g).area;
  MalTotals before = totals();

  EXPECT_EQ(mal_free_id(g), 0);
  MalGroupInfo gone{};
  EXPECT_EQ(mal_mem_info(g, &gone), -1);
  EXPECT_EQ(mal_allocater(8, FREEABLE_BY_ID, g), nullptr);
  MalTotals after = totals();
  // Every byte the group held leaves current, and total stays equal to current plus free.
  EXPECT_EQ(after.current, before.current - held);
  EXPECT_EQ(after.groups, before.groups - 1);
  EXPECT_EQ(after.total, after.current + after.free);

  // The released id is handed out again by the next reserve, and MAL_ZERO memory from it comes
  // back cleared.
  EXPECT_EQ(mal_reserve_id(MAL_ID_NONE, 0), g);
  char *again = static_cast<char *>(mal_allocater(64, FREEABLE_BY_ID | MAL_ZERO, g));
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(all_bytes(again, 64, 0));
  EXPECT_EQ(mal_free_id(g), 0);
}

TEST(AllocIds, LargeGroupsGoBackToThePlatform) {
  long g = mal_reserve_id(MAL_ID_NONE, 256 * 1024);
  ASSERT_NE(mal_allocater(200 * 1024, MAL_BY_ID, g), nullptr);
  long mapped = totals().total;
  EXPECT_EQ(mal_free_id(g), 0);
  // Total shrinks by at least the 200 kB request, so a large group's memory is not kept on the
  // free list.
  EXPECT_LE(totals().total, mapped - 200 * 1024);
}

TEST(AllocIds, BuiltInAndUnknownGroupsCannotBeReleased) {
  // Ids 1 and 2 and an unknown id are all refused with -1 by both mal_free_id and mal_reset_id.
  EXPECT_EQ(mal_free_id(1), -1);
  EXPECT_EQ(mal_free_id(2), -1);
  EXPECT_EQ(mal_reset_id(1), -1);
  EXPECT_EQ(mal_reset_id(2), -1);
  EXPECT_EQ(mal_free_id(987654), -1);
  EXPECT_EQ(mal_reset_id(987654), -1);
}

TEST_F(Alloc, ResetEmptiesTheGroupForReuse) {
  char *old = get(500);
  ASSERT_NE(get(7000, MAL_ZERO), nullptr);
  EXPECT_EQ(mal_reset_id(id), 0);
  // After a reset, a pointer from before it no longer has a valid header, so freeing it ends the
  // process with "bad mem".
  EXPECT_DEATH(mal_free(old), "bad mem");
  MalGroupInfo g = info();
  EXPECT_EQ(g.area, 0);
  EXPECT_EQ(g.in_use, 0);
  EXPECT_EQ(g.used_blocks, 0);
  // Reset empties the area but keeps the step, so the group can be used again as it was.
  EXPECT_EQ(g.step, 4096);

  char *p = get(500);
  ASSERT_NE(p, nullptr);
  memset(p, 'x', 500);
  EXPECT_EQ(info().used_blocks, 1);
  expect_books_balance(id);
  mal_free(p);
}

TEST_F(Alloc, GroupRecordSelectsTheGroup) {
  MalGroup *g = mal_group(id);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(mal_group(987654), nullptr);
  // The MalGroup overload selects the group without MAL_BY_ID; used_blocks counts the block there
  // and drops back to 0 on free.
  void *p = mal_allocater(100, MAL_FREEABLE, *g);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(info().used_blocks, 1);
  mal_free(p);
  EXPECT_EQ(info().used_blocks, 0);
}

// --- growth ----------------------------------------------------------------

TEST(AllocGrowth, GroupGrowsByStepOrByTheRoundedRequest) {
  const struct {
    long step, size;
    int flags;
    long held;
  } cases[] = {
      {4096, 100, FREEABLE_BY_ID, 4096},
      {4096, 5000, FREEABLE_BY_ID, 6144},  // 5000 + header -> 5 kB, plus 1 kB
      {8192, 5000, FREEABLE_BY_ID, 8192},
      {1024, 1000, FREEABLE_BY_ID, 3072},
      {4096, 4096, MAL_BY_ID, 4096},  // permanent memory has no header
      {4096, 4097, MAL_BY_ID, 6144},
  };
  for (const auto &c : cases) {
    long g = mal_reserve_id(MAL_ID_NONE, c.step);
    ASSERT_NE(mal_allocater(c.size, c.flags, g), nullptr);
    EXPECT_EQ(info_of(g).area, c.held) << "step " << c.step << " size " << c.size;
    expect_books_balance(g);
    mal_free_id(g);
  }
}

// --- reuse, coalescing, splitting --------------------------------------------

TEST_F(Alloc, FreedNeighboursMergeIntoOneReusableBlock) {
  // Each order frees the three blocks differently (left to right, right to left, middle last,
  // middle first), so both forward and backward merging are tested.
  const std::vector<std::vector<int>> orders = {{0, 1, 2}, {2, 1, 0}, {0, 2, 1}, {1, 0, 2}};
  for (const auto &order : orders) {
    char *b[3] = {get(200), get(200), get(200)};
    // The guard keeps the freed run from being last in the area; without it the run would return
    // to the tail and count as no free block.
    char *guard = get(8);
    // A 200-byte request takes 232 bytes (200 plus the 32-byte header), so the blocks lie 232
    // apart.
    ASSERT_EQ(b[1], b[0] + 232);
    long area = info().area;
    for (int i : order) mal_free(b[i]);
    EXPECT_EQ(info().free_blocks, 1);
    EXPECT_EQ(info().free, 3 * 232);

    // 3*232 - 32 = 664 bytes plus a header needs exactly the 696 merged bytes, so the block is
    // reused whole and the area does not grow.
    char *big = get(3 * 232 - 32);
    EXPECT_EQ(big, b[0]);
    EXPECT_EQ(info().area, area);
    EXPECT_EQ(info().free_blocks, 0);
    mal_free(big);
    mal_free(guard);
    expect_books_balance(id);
  }
}

TEST_F(Alloc, BlockAtTheEndReturnsToTheArea) {
  char *a = get(100);
  long tail = info().tail;
  char *b = get(300);
  mal_free(b);
  // Freeing the last block moves the tail back rather than making a free block.
  EXPECT_EQ(info().tail, tail);
  EXPECT_EQ(info().free_blocks, 0);
  // Once the last block goes, a free block before it rejoins the area too.
  b = get(300);
  mal_free(a);
  mal_free(b);
  EXPECT_EQ(info().free_blocks, 0);
  EXPECT_EQ(info().tail, info().area);
}

TEST_F(Alloc, SurplusOverThirtyTwoBytesIsSplitOff) {
  // One free block of 432 bytes (400 + header); the request decides the rest.
  const struct {
    long request, rest;
  } cases[] = {{400, 0}, {384, 0}, {376, 0}, {368, 0}, {360, 40}, {200, 200}, {1, 392}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.request);
    char *p = get(400);
    // The guard keeps p from being last in the area, so freeing p leaves a free block rather than
    // giving the memory back to the tail.
    char *guard = get(8);
    mal_free(p);
    long in_use = info().in_use;
    char *q = get(c.request);
    EXPECT_EQ(q, p);
    EXPECT_EQ(info().free, c.rest);
    EXPECT_EQ(info().free_blocks, c.rest ? 1 : 0);
    // in_use grows by the whole block minus any split-off rest, so an unsplit block counts its
    // surplus as in use.
    EXPECT_EQ(info().in_use - in_use, 432 - c.rest);
    mal_free(q);
    mal_free(guard);
    EXPECT_EQ(info().free_blocks, 0);
  }
}

TEST_F(Alloc, SmallestLargerBlockIsChosen) {
  // With headers the blocks are 432, 264 and 296 bytes; a request of 200
  // needs 232, so none is close enough to be taken at once.
  char *x = get(400);
  char *g1 = get(8);
  char *y = get(232);
  char *g2 = get(8);
  char *z = get(264);
  char *g3 = get(8);
  for (char *p : {x, y, z}) mal_free(p);
  // 200 needs 232, so y (264) is the smallest block that fits; its surplus of 32 is not split, and
  // x stays free.
  EXPECT_EQ(get(200), y);
  EXPECT_EQ(get(256), z);  // 296 against 288: taken at once
  // Only x remains on the free list, since both y and z were taken whole.
  EXPECT_EQ(info().free_blocks, 1);
  for (char *p : {g1, g2, g3}) mal_free(p);
}

TEST(AllocGrowth, LeftoverOfTheOldAreaBecomesAFreeBlock) {
  // After garbage collection no free run holds a whole page, so the area
  // cannot be extended in place by 7 kB and the group must move.
  mal_collect_garbage();
  long g = mal_reserve_id(MAL_ID_NONE, 1024);
  // 100 permanent bytes take 104 of the first 1024-byte area.
  ASSERT_NE(mal_allocater(100, MAL_BY_ID, g), nullptr);
  ASSERT_NE(mal_allocater(8000, FREEABLE_BY_ID, g), nullptr);
  // 8000 bytes cannot fit, so the group moves to a new area; the 1024-104 = 920 unused bytes of
  // the old one become a single free block.
  EXPECT_EQ(info_of(g).free_blocks, 1);
  EXPECT_EQ(info_of(g).free, 1024 - 104);
  ASSERT_NE(mal_allocater(500, FREEABLE_BY_ID, g), nullptr);
  // 500 rounds to 504, plus the 32-byte header, so 536 bytes come out of the 920-byte leftover
  // rather than the new area.
  EXPECT_EQ(info_of(g).free, 1024 - 104 - (504 + 32));  // served from the leftover
  expect_books_balance(g);
  mal_free_id(g);
}

// --- realloc, strsave, memsave ---------------------------------------------

TEST_F(Alloc, ReallocKeepsTheContents) {
  char *p = get(100);
  for (int i = 0; i < 100; ++i) p[i] = static_cast<char>(i);
  // The guard sits right after p, so p cannot grow in place and realloc has to copy it.
  char *guard = get(8);  // forces a move
  char *q = static_cast<char *>(mal_realloc(p, 5000));
  ASSERT_NE(q, nullptr);
  EXPECT_NE(q, p);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(q[i], static_cast<char>(i));
  // q is last in its area now and grows in place
  char *r = static_cast<char *>(mal_realloc(q, 5100));
  EXPECT_EQ(r, q);
  // Shrinking returns the same pointer and keeps the first bytes.
  EXPECT_EQ(mal_realloc(r, 10), r);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(r[i], static_cast<char>(i));
  EXPECT_EQ(info().used_blocks, 2);
  mal_free(r);
  mal_free(guard);

  // realloc of nullptr acts as a fresh freeable allocation in group 2, seen in that group's
  // used_blocks.
  void *fresh = mal_realloc(nullptr, 24);  // freeable memory of the second group
  ASSERT_NE(fresh, nullptr);
  long used = info_of(2).used_blocks;
  mal_free(fresh);
  EXPECT_EQ(info_of(2).used_blocks, used - 1);
}

TEST_F(Alloc, EmptyPermanentTextIsShared) {
  char *a = mal_strsave("", MAL_GROUP1);
  char *b = mal_strsave("", MAL_BY_ID, id);
  // An empty permanent string is one shared object, across groups 1 and id alike; a freeable empty
  // string gets storage of its own.
  EXPECT_EQ(a, b);
  EXPECT_STREQ(a, "");
  char *own = mal_strsave("", MAL_FREEABLE | MAL_BY_ID, id);
  ASSERT_NE(own, nullptr);
  EXPECT_NE(own, a);
  EXPECT_STREQ(own, "");
  mal_free(own);
  EXPECT_EQ(mal_strsave(nullptr, MAL_GROUP1), nullptr);
}

TEST_F(Alloc, PermanentTextsArePackedIntoTextBlocks) {
  char *one = mal_strsave("one", MAL_BY_ID, id);
  char *two = mal_strsave("three", MAL_BY_ID, id);
  EXPECT_STREQ(one, "one");
  EXPECT_STREQ(two, "three");
  // Permanent texts are packed one after another: "one" takes 4 bytes with its terminator, so
  // "three" follows at one+4, in a 256-byte text block.
  EXPECT_EQ(two, one + 4);
  EXPECT_EQ(info().permanent, 256);
  std::string long_text(300, 'k');
  char *big = mal_strsave(long_text.c_str(), MAL_BY_ID, id);
  EXPECT_EQ(long_text, big);
  // A 301-byte text does not fit the 256-byte block, and permanent grows by 512.
  EXPECT_EQ(info().permanent, 256 + 512);

  const unsigned char data[] = {0, 1, 2, 0, 255};
  auto *copy = static_cast<unsigned char *>(mal_memsave(data, 5, FREEABLE_BY_ID, id));
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(memcmp(copy, data, 5), 0);
  mal_free(copy);
}

// --- failures --------------------------------------------------------------

long hooked_size = 0;
// Hook that records the refused size, so the test can check which request the allocator gave up
// on.
void record_hook(long size) { hooked_size = size; }

TEST_F(Alloc, RefusedMemoryCallsTheHookAndGivesNothing) {
  MalErrorHook old = set_alloc_error_hook(record_hook);
  char *p = get(100);
  long area = info().area;
  for (int flags : {FREEABLE_BY_ID, MAL_BY_ID}) {
    hooked_size = 0;
    testing::internal::CaptureStderr();
    // 1L<<50 bytes cannot be had; the allocator prints its sbrk message, calls the hook with the
    // full request and returns nullptr for both freeable and permanent memory.
    EXPECT_EQ(get(1L << 50, flags), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "sbrk errno: most possible no more space\n\r");
    EXPECT_EQ(hooked_size, 1L << 50);
  }
  testing::internal::CaptureStderr();
  EXPECT_EQ(mal_realloc(p, 1L << 50), nullptr);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("no more space"), std::string::npos);
  // set_alloc_error_hook returns the hook it replaces, so restoring old also shows that
  // record_hook was the one installed.
  EXPECT_EQ(set_alloc_error_hook(old), record_hook);
  // A refused request leaves the area untouched, and normal allocation still works afterwards.
  EXPECT_EQ(info().area, area);
  mal_free(p);
  EXPECT_NE(get(100), nullptr);
}

TEST_F(Alloc, BadFreeIsReportedAndEndsTheProcess) {
  // Filled so that stale bytes cannot pass for a header by chance.
  char *p = get(200);
  memset(p, 0x5A, 200);
  char *guard = get(8);
  memset(guard, 0x5A, 8);
  // MAL_ZERO without MAL_FREEABLE makes this permanent, so it has no header to free.
  char *permanent = get(64, MAL_ZERO);
  char *gone = get(16);
  char *last = get(8);
  // gone is freed here, so the case that frees it again is a double free.
  mal_free(gone);
  // A copy of a live header: right id and size, but not linked where it is.
  char *forged = get(64, MAL_ZERO);
  // The 32 bytes before p are p's header; copied to the start of forged, they make forged+32 look
  // like a valid block that is not on any list.
  memcpy(forged, p - 32, 32);
  alignas(16) char on_stack[64] = {};
  const struct {
    const char *what;
    void *block;
  } cases[] = {{"misaligned", p + 4},      {"inside a block", p + 64},
               {"freed twice", gone},      {"permanent", permanent},
               {"not ours", on_stack + 32}, {"forged header", forged + 32}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Each bad free prints the file and line, the address and id, then an m_help report with flags
    // 03, and ends the process.
    EXPECT_DEATH(mal_free(c.block),
                 "test_al_alloc\\.cpp: [0-9]+ bad mem 0x[0-9a-f]+ id -?[0-9]+ in free\\.\n"
                 "\\*\\*\\* m_help called from 'test_al_alloc\\.cpp' with flags 03\n"
                 "free blocks:\n");
  }
  mal_free(p);
  mal_free(guard);
  mal_free(last);
}

TEST(AllocDeath, NegativeSizeEndsTheProcess) {
  // A negative size ends the process for freeable and permanent requests, and for realloc.
  EXPECT_DEATH(mal_allocater(-1, MAL_FREEABLE | MAL_GROUP2), "allocate negative\n\r");
  EXPECT_DEATH(mal_allocater(-8, MAL_GROUP1), "allocate negative");
  void *p = mal_allocater(8, MAL_FREEABLE | MAL_GROUP2);
  EXPECT_DEATH(mal_realloc(p, -1), "allocate negative");
  mal_free(p);
}

// --- entry pools -----------------------------------------------------------

struct Rec {
  unsigned char bytes[8];
};

TEST_F(Alloc, PoolThreadsItsArrayAndReusesTheLastFreedEntryFirst) {
  Rec array[4];
  memset(array, 0xEE, sizeof array);
  // Fields are the array, entry count, entry length, next_free and overflow group; next_free
  // starts at -1, and the first mal_new_entry threads the array.
  MalEntryPool pool{array, 4, sizeof(Rec), -1, id};

  auto *first = static_cast<Rec *>(mal_new_entry(&pool));
  EXPECT_EQ(first, &array[0]);
  EXPECT_TRUE(all_bytes(first, sizeof(Rec), 0));
  // Entries are linked by 1-based index kept in their first byte, with 0 ending the list: after
  // entry 1 is taken, next_free is 2 and entry 2 points to 3.
  EXPECT_EQ(pool.next_free, 2);
  EXPECT_EQ(array[1].bytes[0], 3);
  EXPECT_EQ(array[2].bytes[0], 4);
  EXPECT_EQ(array[3].bytes[0], 0);

  for (int i = 1; i < 4; ++i) EXPECT_EQ(mal_new_entry(&pool), &array[i]);
  EXPECT_EQ(pool.next_free, 0);
  // Once the array is used up, extra zeroed entries come from the pool's group as freeable blocks.
  auto *extra = static_cast<Rec *>(mal_new_entry(&pool));
  ASSERT_NE(extra, nullptr);
  EXPECT_TRUE(extra < &array[0] || extra >= &array[4]);
  EXPECT_TRUE(all_bytes(extra, sizeof(Rec), 0));
  EXPECT_EQ(info().used_blocks, 1);  // overflow comes from the pool's group

  mal_free_entry(&pool, &array[1]);
  mal_free_entry(&pool, &array[3]);
  // Freed entries go on the front of the list: freeing index 2 then index 4 makes next_free 4,
  // entry 4 point to 2, and entry 2 end the list, since the list was empty.
  EXPECT_EQ(pool.next_free, 4);
  EXPECT_EQ(array[3].bytes[0], 2);
  EXPECT_EQ(array[1].bytes[0], 0);
  mal_free_entry(&pool, extra);
  EXPECT_EQ(info().used_blocks, 0);

  array[3].bytes[5] = 0x77;
  EXPECT_EQ(mal_new_entry(&pool), &array[3]);
  EXPECT_EQ(array[3].bytes[5], 0);
  EXPECT_EQ(mal_new_entry(&pool), &array[1]);
  EXPECT_EQ(pool.next_free, 0);
  // A pointer inside an entry rather than at its start is not an entry, and ends the process.
  EXPECT_DEATH(mal_free_entry(&pool, array[0].bytes + 1), "bad mem");
}

TEST(AllocPool, LargePoolsNumberEntriesInTwoBytesBigEndian) {
  static unsigned char array[300][4];
  // Over 255 entries need two-byte indices: entry 299 holds 300 as 0x01 0x2C, and the last entry
  // holds 0.
  MalEntryPool pool{array, 300, 4, -1, 0};
  ASSERT_EQ(mal_new_entry(&pool), array[0]);
  EXPECT_EQ(array[298][0], 0x01);  // entry 299 leads to entry 300
  EXPECT_EQ(array[298][1], 0x2C);
  EXPECT_EQ(array[299][0], 0);
  EXPECT_EQ(array[299][1], 0);
  for (int i = 1; i < 257; ++i) ASSERT_EQ(mal_new_entry(&pool), array[i]);
  EXPECT_EQ(pool.next_free, 258);
  mal_free_entry(&pool, array[0]);
  // After 257 entries are taken, next_free is 258; freeing entry 1 stores 258 as 0x01 0x02 and
  // makes it the head.
  EXPECT_EQ(array[0][0], 0x01);
  EXPECT_EQ(array[0][1], 0x02);
  EXPECT_EQ(pool.next_free, 1);
}

TEST(AllocPool, OverflowComesFromTheDeclaredGroup) {
  long id = mal_reserve_id(MAL_ID_NONE, 0);
  const struct {
    long group, group_to_watch;
    bool freeable;
  } cases[] = {{-1, 1, false}, {0, 2, true}, {id, id, true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.group);
    MalEntryPool pool{nullptr, 0, 24, -1, c.group};
    MalGroupInfo before = info_of(c.group_to_watch);
    void *e = mal_new_entry(&pool);
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(all_bytes(e, 24, 0));
    MalGroupInfo after = info_of(c.group_to_watch);
    if (c.freeable) {
      EXPECT_EQ(after.used_blocks, before.used_blocks + 1);
      mal_free_entry(&pool, e);
      EXPECT_EQ(info_of(c.group_to_watch).used_blocks, before.used_blocks);
    } else {
      EXPECT_EQ(after.permanent, before.permanent + 24);
      // Permanent overflow entries have no header, so freeing one ends the process.
      EXPECT_DEATH(mal_free_entry(&pool, e), "bad mem 0x[0-9a-f]+ id -1 in free");
    }
  }
  mal_free_id(id);
}

TEST(AllocPool, PoolThatCannotNumberItsEntriesIsRefused) {
  static unsigned char array[70000 * 2];
  const struct {
    int count, length;
  } cases[] = {{300, 1}, {65536, 2}, {10, 0}, {-1, 8}};
  for (const auto &c : cases) {
    MalEntryPool pool{array, c.count, c.length, -1, 0};
    testing::internal::CaptureStderr();
    EXPECT_EQ(mal_new_entry(&pool), nullptr) << c.count << " x " << c.length;
    EXPECT_NE(testing::internal::GetCapturedStderr().find("cannot number its entries"),
              std::string::npos);
  }
  MalEntryPool small{array, 255, 1, -1, 0};  // the most a 1-byte entry can number
  EXPECT_EQ(mal_new_entry(&small), array);
  // With 255 one-byte entries, entry 254 points to 255, the largest one-byte index.
  EXPECT_EQ(array[253], 255);
}

// --- reports ---------------------------------------------------------------

TEST_F(Alloc, HelpReportsAreasGroupsAndBlocks) {
  char *p = get(8);
  testing::internal::CaptureStderr();
  // Flags 07 is the three report flags together, in octal in the heading.
  m_help(MAL_HELP_AREAS | MAL_HELP_GROUPS | MAL_HELP_BLOCKS, "unit");
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out.rfind("*** m_help called from 'unit' with flags 07\nfree blocks:\n", 0), 0u);
  EXPECT_NE(out.find("used blocks:\n"), std::string::npos);
  std::string id_text = std::to_string(id);
  EXPECT_TRUE(std::regex_search(
      out, std::regex("\n *" + id_text +
                      " \\(0x[0-9a-f]+-0x[0-9a-f]+:4K\\) next \\(0x0\\) sum 4K tot [0-9]+K\n")));
  EXPECT_NE(out.find("Details of group " + id_text + " (4K): "), std::string::npos);
  char used_line[64];
  // An 8-byte block takes 40 bytes with its 32-byte header, as the used line shows.
  snprintf(used_line, sizeof used_line, "    used 0x%lx 40\n",
           static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p)));
  EXPECT_NE(out.find(used_line), std::string::npos);
  EXPECT_TRUE(std::regex_search(
      out, std::regex("\ntotal [0-9]+K current [0-9]+K free [0-9]+K sbrk\\(0\\) 0x[0-9a-f]+\n$")));
  mal_free(p);
}

// --- everything together ---------------------------------------------------

TEST_F(Alloc, RandomWorkloadKeepsBlocksIntactAndBooksBalanced) {
  // A second group with a smaller step makes blocks of two groups interleave in the free list.
  long other = mal_reserve_id(MAL_ID_NONE, 2048);
  struct Live {
    unsigned char *p;
    long size;
    unsigned char tag;
    long group;
  };
  std::vector<Live> live;
  // A fixed seed keeps the sequence of operations the same on every run, so a failing step number
  // can be reproduced.
  std::mt19937 rng(20240601);
  auto intact = [](const Live &l) { return all_bytes(l.p, l.size, l.tag); };
  for (int i = 0; i < 6000; ++i) {
    // About half the steps allocate, three in ten free, one in ten reallocates and one in ten
    // takes permanent zeroed memory; an empty list forces an allocation.
    unsigned op = rng() % 10;
    long group = rng() % 3 ? id : other;
    if (op < 5 || live.empty()) {
      // Three in four sizes are under 300, the rest up to 9000, so both reuse of small blocks and
      // growth of the area come up.
      long size = rng() % 4 ? rng() % 300 : rng() % 9000;
      auto *p = static_cast<unsigned char *>(mal_allocater(size, FREEABLE_BY_ID, group));
      ASSERT_NE(p, nullptr);
      Live l{p, size, static_cast<unsigned char>(i), group};
      memset(p, l.tag, size);
      live.push_back(l);
    } else if (op < 8) {
      size_t k = rng() % live.size();
      ASSERT_TRUE(intact(live[k])) << "step " << i;
      mal_free(live[k].p);
      live.erase(live.begin() + static_cast<long>(k));
    } else if (op < 9) {
      Live &l = live[rng() % live.size()];
      long size = rng() % 2000;
      auto *p = static_cast<unsigned char *>(mal_realloc(l.p, size));
      ASSERT_NE(p, nullptr);
      // Only the bytes kept by both the old and new size must still carry the tag; the whole block
      // is then re-tagged at its new size.
      ASSERT_TRUE(all_bytes(p, std::min(size, l.size), l.tag)) << "step " << i;
      l.p = p;
      l.size = size;
      memset(p, l.tag, size);
    } else {
      ASSERT_NE(mal_allocater(rng() % 100, MAL_BY_ID | MAL_ZERO, group), nullptr);
    }
    // Garbage collection every 500 steps must leave every live block intact and the accounting
    // balanced, which both checks below confirm at each step.
    if (i % 500 == 499) mal_collect_garbage();
    expect_books_balance(id);
    expect_books_balance(other);
  }
  for (const Live &l : live) {
    ASSERT_TRUE(intact(l));
    mal_free(l.p);
  }
  // With every freeable block freed, nothing is in use; the permanent memory stays until the
  // groups are released.
  EXPECT_EQ(info().used_blocks, 0);
  EXPECT_EQ(info().in_use, 0);
  EXPECT_EQ(info_of(other).in_use, 0);
  mal_free_id(other);
}

}  // namespace
