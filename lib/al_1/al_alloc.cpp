// Memory allocator of the base library: groups, freeable blocks, permanent
// memory and text, entry pools, and the reports printed when something is
// wrong.
//
// Groups take their areas from the platform with anonymous mappings, in
// units of 1 kB; areas a group no longer needs go to a process-wide list of
// free areas from which any group may grow again, and large runs of whole
// pages go back to the platform. A group carves both kinds of memory from
// the end of its current area: permanent memory without header, freeable
// blocks behind a 32-byte header. The header holds 64-bit size, next and
// previous pointers and group id: the areas of a group lie anywhere in the
// address space, so the links cannot be squeezed into 32-bit offsets and a
// 16-byte header has no room for them. Blocks start on 8-byte boundaries, so
// every address handed out is a multiple of 8.
#include "al_alloc.h"
#include "al_byteorder.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <new>
#include <vector>

// Header of a freeable block, directly before the address handed out.
struct MalBlockHead {
  int64_t size;  // the whole block, header included
  MalBlockHead *next;
  MalBlockHead *prev;
  int64_t id;  // owning group; negated while the block is on the free list
};

struct MalGroup {
  long id;
  char *area;  // free space at the end of the current area
  long area_free;
  char *text;  // text area for permanent strings
  long text_free;
  MalBlockHead *used;
  MalBlockHead *free_list;
  long free_count;
  long step;
  MalGroup *next;
  long held;  // bytes of all areas of the group
  long in_use;
  long used_count;
  long permanent;
  long free_bytes;
  long lost;
  bool gc_clean;  // nothing was freed since the last garbage collection
};

namespace {

constexpr long KB = 1024;
constexpr long HEAD = sizeof(MalBlockHead);
static_assert(sizeof(MalBlockHead) == 32);
constexpr long MIN_BLOCK = HEAD + 8;
constexpr long DEFAULT_STEP = 4096;
constexpr long TEXT_BLOCK = 256;
constexpr long TAKE_AT_ONCE = 16;  // a free block this much larger is used as it is
constexpr long SPLIT_ABOVE = 32;   // a larger surplus is split off as a free block
constexpr long GC_MIN_BLOCKS = 5;
// Beyond this nothing can be mapped anyway; refusing early keeps the size
// arithmetic below from overflowing.
constexpr long MAX_REQUEST = 1L << 56;
// Free runs of at least this many whole pages are unmapped when a group is
// released; smaller ones stay for the next group to grow into.
constexpr long UNMAP_PAGES = 16;

const char NO_SPACE[] = "sbrk errno: most possible no more space\n\r";

struct Piece {
  long size;
  MalGroup *group;
};

struct State {
  // Areas held by groups, by start address. Contiguous areas of one group are
  // kept as one piece, so a block never straddles two pieces.
  std::map<uintptr_t, Piece> pieces;
  // Process-wide free areas, by start address, kept coalesced.
  std::map<uintptr_t, long> free_areas;
  long mapped = 0;
  long free_total = 0;
  MalGroup *groups = nullptr;
  MalErrorHook hook = nullptr;
};

MalGroup group1{1, nullptr, 0, nullptr, 0, nullptr, nullptr, 0, DEFAULT_STEP, nullptr,
                0, 0, 0, 0, 0, 0, true};
MalGroup group2{2, nullptr, 0, nullptr, 0, nullptr, nullptr, 0, DEFAULT_STEP, nullptr,
                0, 0, 0, 0, 0, 0, true};

// Never destroyed: blocks may still be freed by destructors of other units
// after this unit's statics would be gone.
State &st() {
  static State *s = [] {
    auto *state = new State;
    group1.next = &group2;
    state->groups = &group1;
    return state;
  }();
  return *s;
}

char empty_text[1];

long round_up(long value, long unit) { return (value + unit - 1) / unit * unit; }
uintptr_t round_up_addr(uintptr_t value, uintptr_t unit) {
  return (value + unit - 1) / unit * unit;
}
long round8(long size) { return size < 8 ? 8 : round_up(size, 8); }
long page_size() {
  static const long size = sysconf(_SC_PAGESIZE) > 0 ? sysconf(_SC_PAGESIZE) : 4096;
  return size;
}
uintptr_t addr(const void *p) { return reinterpret_cast<uintptr_t>(p); }
char *ptr(uintptr_t a) { return reinterpret_cast<char *>(a); }

[[noreturn]] void negative_size() {
  fputs("allocate negative\n\r", stderr);
  abort();
}

MalGroup *find_group(long id) {
  for (MalGroup *g = st().groups; g; g = g->next)
    if (g->id == id) return g;
  return nullptr;
}

MalGroup *group_for(int flags, long group) {
  if (flags & (MAL_BY_ID | MAL_GROUP)) return find_group(group);
  if (flags & MAL_GROUP1) return &group1;
  st();
  return &group2;
}

// --- areas -----------------------------------------------------------------

std::map<uintptr_t, Piece>::iterator piece_at(const void *p) {
  auto &pieces = st().pieces;
  auto it = pieces.upper_bound(addr(p));
  if (it == pieces.begin()) return pieces.end();
  --it;
  if (addr(p) < it->first + it->second.size) return it;
  return pieces.end();
}

void add_piece(char *start, long size, MalGroup *g) {
  auto &pieces = st().pieces;
  uintptr_t s = addr(start);
  auto next = pieces.lower_bound(s);
  if (next != pieces.end() && next->first == s + size && next->second.group == g) {
    size += next->second.size;
    next = pieces.erase(next);
  }
  if (next != pieces.begin()) {
    auto prev = std::prev(next);
    if (prev->first + prev->second.size == s && prev->second.group == g) {
      prev->second.size += size;
      return;
    }
  }
  pieces.emplace(s, Piece{size, g});
}

// Takes [start, start+size) out of the piece that contains it.
void cut_piece(char *start, long size) {
  auto &pieces = st().pieces;
  auto it = piece_at(start);
  if (it == pieces.end()) return;
  uintptr_t ps = it->first, pe = it->first + it->second.size;
  uintptr_t s = addr(start), e = s + size;
  MalGroup *g = it->second.group;
  pieces.erase(it);
  if (ps < s) pieces.emplace(ps, Piece{static_cast<long>(s - ps), g});
  if (e < pe) pieces.emplace(e, Piece{static_cast<long>(pe - e), g});
}

void give_to_process(char *start, long size) {
  if (size <= 0) return;
  State &s = st();
  s.free_total += size;
  uintptr_t a = addr(start);
  auto next = s.free_areas.lower_bound(a);
  if (next != s.free_areas.end() && next->first == a + size) {
    size += next->second;
    next = s.free_areas.erase(next);
  }
  if (next != s.free_areas.begin()) {
    auto prev = std::prev(next);
    if (prev->first + prev->second == a) {
      prev->second += size;
      return;
    }
  }
  s.free_areas.emplace(a, size);
}

// Takes the first `size` bytes of a free area.
void take_from_process(std::map<uintptr_t, long>::iterator it, long size) {
  State &s = st();
  uintptr_t start = it->first;
  long rest = it->second - size;
  s.free_areas.erase(it);
  if (rest > 0) s.free_areas.emplace(start + size, rest);
  s.free_total -= size;
}

long unmap_free_pages(long min_pages) {
  State &s = st();
  const long page = page_size();
  long given = 0;
  std::vector<std::pair<uintptr_t, long>> areas(s.free_areas.begin(), s.free_areas.end());
  for (auto [start, size] : areas) {
    uintptr_t end = start + size;
    uintptr_t a = round_up_addr(start, page), e = end / page * page;
    if (e <= a || static_cast<long>(e - a) < min_pages * page) continue;
    if (munmap(ptr(a), e - a) != 0) continue;
    s.free_areas.erase(start);
    if (a > start) s.free_areas.emplace(start, static_cast<long>(a - start));
    if (end > e) s.free_areas.emplace(e, static_cast<long>(end - e));
    long n = static_cast<long>(e - a);
    s.free_total -= n;
    s.mapped -= n;
    given += n;
  }
  return given;
}

// --- free lists ------------------------------------------------------------

void scrub(MalBlockHead *h) {
  h->id = 0;
  h->next = h->prev = nullptr;
}

void push_free(MalGroup *g, MalBlockHead *h) {
  h->id = -g->id;
  h->prev = nullptr;
  h->next = g->free_list;
  if (g->free_list) g->free_list->prev = h;
  g->free_list = h;
  g->free_count++;
  g->free_bytes += h->size;
}

void unlink_free(MalGroup *g, MalBlockHead *h) {
  if (h->prev)
    h->prev->next = h->next;
  else
    g->free_list = h->next;
  if (h->next) h->next->prev = h->prev;
  g->free_count--;
  g->free_bytes -= h->size;
}

void link_used(MalGroup *g, MalBlockHead *h) {
  h->id = g->id;
  h->prev = nullptr;
  h->next = g->used;
  if (g->used) g->used->prev = h;
  g->used = h;
  g->used_count++;
  g->in_use += h->size;
}

void unlink_used(MalGroup *g, MalBlockHead *h) {
  if (h->prev)
    h->prev->next = h->next;
  else
    g->used = h->next;
  if (h->next) h->next->prev = h->prev;
  g->used_count--;
  g->in_use -= h->size;
}

// A freed block joins the free list merged with the free blocks directly
// before and after it.
void insert_free(MalGroup *g, MalBlockHead *h) {
  char *start = reinterpret_cast<char *>(h);
  char *end = start + h->size;
  MalBlockHead *before = nullptr, *after = nullptr;
  for (MalBlockHead *b = g->free_list; b; b = b->next) {
    if (reinterpret_cast<char *>(b) + b->size == start)
      before = b;
    else if (reinterpret_cast<char *>(b) == end)
      after = b;
  }
  if (after) {
    unlink_free(g, after);
    h->size += after->size;
    scrub(after);
  }
  if (before) {
    unlink_free(g, before);
    before->size += h->size;
    scrub(h);
    h = before;
  }
  push_free(g, h);
}

// The current area keeps one growth step in reserve; whole kilobytes beyond
// that go back to the process so that other groups can use them.
void give_back_excess(MalGroup *g) {
  long excess = (g->area_free - g->step) / KB * KB;
  if (!g->area || excess <= 0) return;
  char *start = g->area + g->area_free - excess;
  cut_piece(start, excess);
  give_to_process(start, excess);
  g->area_free -= excess;
  g->held -= excess;
}

// A free block ending where the current area begins rejoins the area.
void absorb_into_area(MalGroup *g) {
  if (!g->area) return;
  for (MalBlockHead *b = g->free_list; b; b = b->next) {
    if (reinterpret_cast<char *>(b) + b->size == g->area) {
      unlink_free(g, b);
      g->area = reinterpret_cast<char *>(b);
      g->area_free += b->size;
      scrub(b);
      return;
    }
  }
}

void collect_group(MalGroup *g) {
  std::vector<MalBlockHead *> blocks;
  blocks.reserve(g->free_count);
  for (MalBlockHead *b = g->free_list; b; b = b->next) blocks.push_back(b);
  std::sort(blocks.begin(), blocks.end(), std::less<MalBlockHead *>());
  g->free_list = nullptr;
  g->free_count = 0;
  g->free_bytes = 0;
  MalBlockHead *run = nullptr;
  std::vector<MalBlockHead *> merged;
  for (MalBlockHead *b : blocks) {
    if (run && reinterpret_cast<char *>(run) + run->size == reinterpret_cast<char *>(b)) {
      run->size += b->size;
      scrub(b);
    } else {
      run = b;
      merged.push_back(b);
    }
  }
  for (auto it = merged.rbegin(); it != merged.rend(); ++it) push_free(g, *it);
  absorb_into_area(g);
  give_back_excess(g);
  g->gc_clean = true;
}

// --- growth ----------------------------------------------------------------

long growth(const MalGroup *g, long request) {
  return request <= g->step ? g->step : round_up(request, KB) + KB;
}

// What is left of the current area when the group moves to a new one: whole
// kilobytes go back to the process, the remnant before them becomes a free
// block when it can hold one.
void retire_area(MalGroup *g) {
  if (g->area && g->area_free > 0) {
    char *end = g->area + g->area_free;
    char *units = ptr(round_up_addr(addr(g->area), KB));
    if (units < end) {
      long n = end - units;
      cut_piece(units, n);
      give_to_process(units, n);
      g->held -= n;
    }
    long rest = std::min(units, end) - g->area;
    if (rest >= MIN_BLOCK) {
      auto *h = reinterpret_cast<MalBlockHead *>(g->area);
      h->size = rest;
      insert_free(g, h);
    } else {
      g->lost += rest;
    }
  }
  g->area = nullptr;
  g->area_free = 0;
}

// Makes at least `need` bytes available at the current area.
bool grow(MalGroup *g, long need) {
  State &s = st();
  if (g->area) {
    // Extending the current area in place keeps permanent memory contiguous.
    char *end = g->area + g->area_free;
    auto it = s.free_areas.find(addr(end));
    if (it != s.free_areas.end()) {
      long ext = need - g->area_free;
      long take = std::min(it->second, growth(g, ext));
      if (take >= ext) {
        take_from_process(it, take);
        add_piece(end, take, g);
        g->area_free += take;
        g->held += take;
        return true;
      }
    }
  }
  long want = growth(g, need);
  auto best = s.free_areas.end();
  for (auto it = s.free_areas.begin(); it != s.free_areas.end(); ++it)
    if (it->second >= want && (best == s.free_areas.end() || it->second < best->second))
      best = it;
  char *start;
  if (best != s.free_areas.end()) {
    start = ptr(best->first);
    take_from_process(best, want);
  } else {
    long size = round_up(want, page_size());
    void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
      fputs(NO_SPACE, stderr);
      return false;
    }
    start = static_cast<char *>(p);
    s.mapped += size;
    give_to_process(start + want, size - want);
  }
  retire_area(g);
  add_piece(start, want, g);
  g->area = start;
  g->area_free = want;
  g->held += want;
  return true;
}

// --- allocation ------------------------------------------------------------

char *carve_permanent(MalGroup *g, long size) {
  long n = round8(size);
  if (g->area_free < n && !grow(g, n)) return nullptr;
  char *p = g->area;
  g->area += n;
  g->area_free -= n;
  g->permanent += n;
  return p;
}

struct Fit {
  MalBlockHead *at_once;
  MalBlockHead *best;
};

Fit find_fit(const MalGroup *g, long need) {
  Fit fit{nullptr, nullptr};
  for (MalBlockHead *b = g->free_list; b; b = b->next) {
    if (b->size >= need && b->size <= need + TAKE_AT_ONCE) {
      fit.at_once = b;
      return fit;
    }
    if (b->size > need && (!fit.best || b->size < fit.best->size)) fit.best = b;
  }
  return fit;
}

MalBlockHead *alloc_block(MalGroup *g, long size) {
  long need = round8(size) + HEAD;
  Fit fit = find_fit(g, need);
  if (!fit.at_once && !g->gc_clean && g->free_count > GC_MIN_BLOCKS &&
      g->free_bytes > need + g->step) {
    collect_group(g);
    fit = find_fit(g, need);
  }
  MalBlockHead *h = fit.at_once ? fit.at_once : fit.best;
  if (h) {
    unlink_free(g, h);
    if (h->size - need > SPLIT_ABOVE) {
      auto *rest = reinterpret_cast<MalBlockHead *>(reinterpret_cast<char *>(h) + need);
      rest->size = h->size - need;
      push_free(g, rest);
      h->size = need;
    }
  } else {
    if (g->area_free < need && !grow(g, need)) return nullptr;
    h = reinterpret_cast<MalBlockHead *>(g->area);
    h->size = need;
    g->area += need;
    g->area_free -= need;
  }
  link_used(g, h);
  return h;
}

void *allocate(long size, int flags, MalGroup *g) {
  if (size < 0) negative_size();
  if (!g) return nullptr;
  void *p = nullptr;
  if (size > MAX_REQUEST) {
    fputs(NO_SPACE, stderr);
  } else if (flags & MAL_FREEABLE) {
    if (MalBlockHead *h = alloc_block(g, size)) {
      p = h + 1;
      if (flags & MAL_ZERO) memset(p, 0, h->size - HEAD);
    }
  } else {
    p = carve_permanent(g, size);
    if (p && (flags & MAL_ZERO)) memset(p, 0, round8(size));
  }
  if (!p && st().hook) st().hook(size);
  return p;
}

// --- checks ----------------------------------------------------------------

// A pointer into an area of `g` with room for a header behind it.
bool owned_head(const MalBlockHead *h, const MalGroup *g) {
  if (addr(h) % 8) return false;
  auto it = piece_at(h);
  return it != st().pieces.end() && it->second.group == g &&
         addr(h) + HEAD <= it->first + it->second.size;
}

struct Checked {
  MalBlockHead *head;
  MalGroup *group;
};

// Nothing is read from the block before it is known to lie in one of our
// areas, so a wild pointer ends in the report rather than in a crash.
Checked check_block(void *block, const MalWhere &where) {
  auto bad = [&](long id) {
    mal_report_error_in_free(where.file_name(), where.line_number(), block, id);
  };
  uintptr_t a = addr(block);
  if (a % 8 || a < static_cast<uintptr_t>(HEAD)) bad(0);
  auto *h = reinterpret_cast<MalBlockHead *>(a - HEAD);
  auto it = piece_at(h);
  if (it == st().pieces.end() || a > it->first + it->second.size) bad(0);
  MalGroup *g = it->second.group;
  if (h->id != g->id) bad(h->id);
  uintptr_t room = it->first + it->second.size - addr(h);
  if (h->size < MIN_BLOCK || h->size % 8 || static_cast<uintptr_t>(h->size) > room) bad(h->id);
  if (h->prev ? !(owned_head(h->prev, g) && h->prev->next == h) : g->used != h) bad(h->id);
  if (h->next && !(owned_head(h->next, g) && h->next->prev == h)) bad(h->id);
  return {h, g};
}

void release_group_memory(MalGroup *g) {
  auto &pieces = st().pieces;
  for (auto it = pieces.begin(); it != pieces.end();) {
    if (it->second.group == g) {
      give_to_process(ptr(it->first), it->second.size);
      it = pieces.erase(it);
    } else {
      ++it;
    }
  }
  g->area = g->text = nullptr;
  g->area_free = g->text_free = 0;
  g->used = g->free_list = nullptr;
  g->free_count = g->held = g->in_use = g->used_count = 0;
  g->permanent = g->free_bytes = g->lost = 0;
  g->gc_clean = true;
}

// --- entry pools -----------------------------------------------------------

// Bytes of an entry number, 0 when the pool cannot number its entries.
int number_width(const MalEntryPool *pool) {
  if (pool->length < 1 || pool->count < 0 || (pool->count > 0 && !pool->array)) return 0;
  if (pool->count < 256) return 1;
  if (pool->count < 65536 && pool->length >= 2) return 2;
  return 0;
}

unsigned char *entry_at(const MalEntryPool *pool, long number) {
  return static_cast<unsigned char *>(pool->array) + (number - 1) * pool->length;
}

void put_number(unsigned char *entry, int width, long number) {
  if (width == 2) {
    be_put16(entry, static_cast<uint16_t>(number));
  } else {
    entry[0] = static_cast<unsigned char>(number);
  }
}

long get_number(const unsigned char *entry, int width) {
  return width == 2 ? be_get_u16(entry) : entry[0];
}

}  // namespace

// --- public interface ------------------------------------------------------

void *mal_allocater(long size, int flags, long group) {
  return allocate(size, flags, group_for(flags, group));
}

void *mal_allocater(long size, int flags, MalGroup &group) {
  return allocate(size, flags | MAL_GROUP, &group);
}

MalGroup *mal_group(long id) { return find_group(id); }

void mal_free(void *block, MalWhere where) {
  if (!block) return;
  auto [h, g] = check_block(block, where);
  unlink_used(g, h);
  if (reinterpret_cast<char *>(h) + h->size == g->area) {
    g->area = reinterpret_cast<char *>(h);
    g->area_free += h->size;
    scrub(h);
    absorb_into_area(g);
    give_back_excess(g);
  } else {
    insert_free(g, h);
    g->gc_clean = false;
  }
}

void *mal_realloc(void *block, long size, MalWhere where) {
  if (!block) return mal_allocater(size, MAL_FREEABLE | MAL_GROUP2);
  if (size < 0) negative_size();
  auto [h, g] = check_block(block, where);
  if (size > MAX_REQUEST) return allocate(size, MAL_FREEABLE, g);
  long need = round8(size) + HEAD;
  if (need <= h->size) return block;
  long more = need - h->size;
  if (reinterpret_cast<char *>(h) + h->size == g->area && g->area_free >= more) {
    g->area += more;
    g->area_free -= more;
    h->size = need;
    g->in_use += more;
    return block;
  }
  void *p = allocate(size, MAL_FREEABLE, g);
  if (!p) return nullptr;
  memcpy(p, block, h->size - HEAD);
  mal_free(block, where);
  return p;
}

char *mal_strsave(const char *text, int flags, long group) {
  if (!text) return nullptr;
  long length = static_cast<long>(strlen(text)) + 1;
  if (flags & MAL_FREEABLE) {
    auto *p = static_cast<char *>(mal_allocater(length, flags, group));
    if (p) memcpy(p, text, length);
    return p;
  }
  // Permanent empty texts are asked for often and never change: one serves all.
  if (length == 1) return empty_text;
  MalGroup *g = group_for(flags, group);
  if (!g) return nullptr;
  if (g->text_free < length) {
    long block = round_up(length, TEXT_BLOCK);
    char *t = carve_permanent(g, block);
    if (!t) {
      if (st().hook) st().hook(length);
      return nullptr;
    }
    g->text = t;
    g->text_free = block;
  }
  char *p = g->text;
  g->text += length;
  g->text_free -= length;
  memcpy(p, text, length);
  return p;
}

void *mal_memsave(const void *data, long length, int flags, long group) {
  if (!data && length > 0) return nullptr;
  void *p = mal_allocater(length, flags, group);
  if (p && length > 0) memcpy(p, data, length);
  return p;
}

long mal_reserve_id(long id, long step) {
  if (id > 0 && find_group(id)) return id;
  if (id <= 0)
    for (id = 3; find_group(id); ++id) {
    }
  auto *g = new (std::nothrow) MalGroup{};
  if (!g) return -1;
  g->id = id;
  step = std::min(step, MAX_REQUEST);
  g->step = step <= 0 ? DEFAULT_STEP : round_up(step, KB);
  g->gc_clean = true;
  MalGroup **link = &st().groups;
  while (*link) link = &(*link)->next;
  *link = g;
  return id;
}

// The first two groups serve the whole process and are never released.
int mal_free_id(long id) {
  MalGroup *g = find_group(id);
  if (!g || g == &group1 || g == &group2) return -1;
  release_group_memory(g);
  MalGroup **link = &st().groups;
  while (*link != g) link = &(*link)->next;
  *link = g->next;
  delete g;
  unmap_free_pages(UNMAP_PAGES);
  return 0;
}

int mal_reset_id(long id) {
  MalGroup *g = find_group(id);
  if (!g || g == &group1 || g == &group2) return -1;
  release_group_memory(g);
  unmap_free_pages(UNMAP_PAGES);
  return 0;
}

void *mal_new_entry(MalEntryPool *pool) {
  if (!pool) return nullptr;
  int width = number_width(pool);
  if (!width || pool->next_free < -1 || pool->next_free > pool->count) {
    fprintf(stderr, "mal_new_entry: pool of %d entries of %d bytes cannot number its entries\n",
            pool->count, pool->length);
    return nullptr;
  }
  if (pool->next_free == -1) {
    for (long n = 1; n <= pool->count; ++n)
      put_number(entry_at(pool, n), width, n < pool->count ? n + 1 : 0);
    pool->next_free = pool->count > 0 ? 1 : 0;
  }
  if (pool->next_free > 0) {
    unsigned char *e = entry_at(pool, pool->next_free);
    pool->next_free = static_cast<int>(get_number(e, width));
    memset(e, 0, pool->length);
    return e;
  }
  if (pool->group == -1) return mal_allocater(pool->length, MAL_GROUP1 | MAL_ZERO);
  if (pool->group == 0) return mal_allocater(pool->length, MAL_GROUP2 | MAL_FREEABLE | MAL_ZERO);
  return mal_allocater(pool->length, MAL_BY_ID | MAL_FREEABLE | MAL_ZERO, pool->group);
}

void mal_free_entry(MalEntryPool *pool, void *entry, MalWhere where) {
  if (!pool || !entry) return;
  auto *e = static_cast<unsigned char *>(entry);
  auto *base = static_cast<unsigned char *>(pool->array);
  if (base && pool->count > 0 && pool->length > 0 && e >= base &&
      e < base + static_cast<long>(pool->count) * pool->length) {
    long offset = e - base;
    int width = number_width(pool);
    if (offset % pool->length || pool->next_free < 0 || !width)
      mal_report_error_in_free(where.file_name(), where.line_number(), entry,
                               pool->group);
    put_number(e, width, pool->next_free);
    pool->next_free = static_cast<int>(offset / pool->length + 1);
    return;
  }
  // Permanent overflow entries have no header and can never be taken back.
  if (pool->group == -1)
    mal_report_error_in_free(where.file_name(), where.line_number(), entry, -1);
  mal_free(entry, where);
}

long mal_collect_garbage() {
  for (MalGroup *g = st().groups; g; g = g->next) collect_group(g);
  return unmap_free_pages(1);
}

int mal_mem_info(long id, MalGroupInfo *info) {
  const MalGroup *g = find_group(id);
  if (!g || !info) return -1;
  *info = MalGroupInfo{g->id,        g->step,       g->held,       g->in_use,
                       g->used_count, g->permanent, g->free_bytes, g->free_count,
                       g->area_free,  g->lost};
  return 0;
}

void malloc_totals(MalTotals *totals) {
  if (!totals) return;
  const State &s = st();
  *totals = MalTotals{s.mapped, 0, s.free_total, 0, 0};
  for (const MalGroup *g = s.groups; g; g = g->next) {
    totals->current += g->held;
    totals->in_use += g->in_use + g->permanent;
    totals->groups++;
  }
}

void m_help(int flags, const char *from) {
  const State &s = st();
  int what = flags ? flags : MAL_HELP_AREAS | MAL_HELP_GROUPS;
  fprintf(stderr, "*** m_help called from '%s' with flags 0%o\n", from ? from : "", flags);
  long current = 0;
  for (const MalGroup *g = s.groups; g; g = g->next) current += g->held;
  if (what & MAL_HELP_AREAS) {
    fputs("free blocks:\n", stderr);
    long sum = 0;
    for (auto it = s.free_areas.begin(); it != s.free_areas.end(); ++it) {
      auto next = std::next(it);
      sum += it->second;
      fprintf(stderr, "     (0x%lx-0x%lx:%ldK) next (0x%lx) sum %ldK\n",
              static_cast<unsigned long>(it->first),
              static_cast<unsigned long>(it->first + it->second), it->second / KB,
              static_cast<unsigned long>(next == s.free_areas.end() ? 0 : next->first),
              sum / KB);
    }
    fputs("used blocks:\n", stderr);
    long tot = 0;
    for (const MalGroup *g = s.groups; g; g = g->next) {
      long sum = 0;
      for (auto it = s.pieces.begin(); it != s.pieces.end(); ++it) {
        if (it->second.group != g) continue;
        auto next = std::next(it);
        while (next != s.pieces.end() && next->second.group != g) ++next;
        sum += it->second.size;
        tot += it->second.size;
        fprintf(stderr, "%6ld (0x%lx-0x%lx:%ldK) next (0x%lx) sum %ldK tot %ldK\n", g->id,
                static_cast<unsigned long>(it->first),
                static_cast<unsigned long>(it->first + it->second.size),
                it->second.size / KB,
                static_cast<unsigned long>(next == s.pieces.end() ? 0 : next->first), sum / KB,
                tot / KB);
      }
    }
  }
  if (what & (MAL_HELP_GROUPS | MAL_HELP_BLOCKS)) {
    for (const MalGroup *g = s.groups; g; g = g->next) {
      fprintf(stderr, "Details of group %ld (%ldK): ", g->id, g->held / KB);
      fprintf(stderr, "used %ld (%ld) free %ld (%ld) permanent %ld rest %ld step %ld\n",
              g->used_count, g->in_use, g->free_count, g->free_bytes, g->permanent,
              g->area_free, g->step);
      if (!(what & MAL_HELP_BLOCKS)) continue;
      for (const MalBlockHead *b = g->used; b; b = b->next)
        fprintf(stderr, "    used 0x%lx %ld\n", static_cast<unsigned long>(addr(b + 1)),
                static_cast<long>(b->size));
      for (const MalBlockHead *b = g->free_list; b; b = b->next)
        fprintf(stderr, "    free 0x%lx %ld\n", static_cast<unsigned long>(addr(b)),
                static_cast<long>(b->size));
    }
  }
  // The program break is only read, to show where the platform's own heap ends.
  fprintf(stderr, "total %ldK current %ldK free %ldK sbrk(0) 0x%lx\n", s.mapped / KB,
          current / KB, s.free_total / KB, static_cast<unsigned long>(addr(sbrk(0))));
}

MalErrorHook set_alloc_error_hook(MalErrorHook hook) {
  MalErrorHook old = st().hook;
  st().hook = hook;
  return old;
}

void mal_report_error_in_free(const char *file, int line, const void *block, long id) {
  const char *name = file ? file : "?";
  if (const char *slash = strrchr(name, '/')) name = slash + 1;
  fprintf(stderr, "%s: %d bad mem 0x%lx id %ld in free.\n", name, line,
          static_cast<unsigned long>(addr(block)), id);
  // The block lists are left out: they may be what is broken.
  m_help(MAL_HELP_AREAS | MAL_HELP_GROUPS, name);
  abort();
}
