// Matcher of compiled regular expressions: finds the leftmost match of a
// pattern in a text and the text of its groups.
//
// Repeated items take as many characters as they can, and give them back one
// at a time when the rest of the pattern fails. The positions after each
// taken character are kept on an explicit stack (a four-byte character
// cannot be stepped over backwards, so every position is remembered), and
// the choice points on a second one: no recursion, whatever the pattern.
//
// Plain backtracking needs time exponential in the number of repeated items
// ("a*a*a*a*b" against a long run of a's). Unless the pattern has a back
// reference, whether the rest of the pattern matches after repeated item j
// at position p does not depend on how the matcher got there, so a failed
// (j, p) is remembered and never tried again, also not from later start
// positions. Each of the k repeated items then continues at most once from
// each of the n + 1 positions, and every such attempt costs at most a pass
// over the code plus one expansion of at most n characters: k (n + 1)
// (code + n) steps for the whole search. A pattern with back references is
// matched by plain backtracking, as its result depends on the groups.
#include "yy_regex.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

const char *loc1 = nullptr;
const char *loc2 = nullptr;
const char *yy_group_start[YY_MAX_GROUPS];
const char *yy_group_end[YY_MAX_GROUPS];

namespace {

using Byte = unsigned char;
const Byte MB = 0x9B;

// A choice point: the repeated item that pushed positions [base, top) of the
// position stack, the code after it, and its lowest position still allowed.
struct Frame {
    const Byte *next;
    size_t base;
    size_t floor;  // base + minimum count
    long memo;     // row of the failure memo, -1 none
};

// Process-wide and kept between calls so that a run of matches against
// subjects of similar length allocates only once.
std::vector<const Byte *> positions;
std::vector<Frame> frames;
std::vector<uint8_t> memo;
std::vector<const Byte *> repeated;  // the repeated items of the code, in order
const Byte *subject_start;
size_t subject_len;
bool use_memo;

int char_len(const Byte *p)
{
    return p[0] == MB && p[1] && p[2] && p[3] ? 4 : 1;
}

// The item code without its repetition, and the repetition (0, YY_STAR or
// YY_RNGE). Groups, anchors and back references are never repeated, so the
// sums cannot collide.
void decode(Byte code, int &base, int &rep)
{
    switch (code) {
    case YY_CCHR + YY_STAR: case YY_CDOT + YY_STAR: case YY_CCL + YY_STAR:
        base = code - YY_STAR;
        rep = YY_STAR;
        return;
    case YY_CCHR + YY_RNGE: case YY_CDOT + YY_RNGE: case YY_CCL + YY_RNGE:
        base = code - YY_RNGE;
        rep = YY_RNGE;
        return;
    default:
        base = code;
        rep = 0;
    }
}

// Operand bytes of an item, repetition bounds not included; -1 for an
// unknown code.
int operand_len(int base, const Byte *operand)
{
    switch (base) {
    case YY_CCHR: return operand[0] == MB ? 4 : 1;
    case YY_CDOT: case YY_CDOL: case YY_CCEOF: return 0;
    case YY_CCL: return 32;
    case YY_CBRA: case YY_CKET: case YY_CBACK: return 1;
    default: return -1;
    }
}

// Bytes of the subject one character item takes at s, 0 when it does not match.
int match_one(int base, const Byte *operand, const Byte *s)
{
    if (*s == 0)
        return 0;
    int n = char_len(s);
    switch (base) {
    case YY_CCHR:
        if (operand[0] == MB)
            return n == 4 && std::memcmp(s, operand, 4) == 0 ? 4 : 0;
        return n == 1 && *s == operand[0] ? 1 : 0;
    case YY_CDOT:
        return n;
    case YY_CCL: {
        // Every four-byte character is represented by the bit of 0x9B.
        int c = n == 4 ? MB : *s;
        return operand[c >> 3] & (1u << (c & 7)) ? n : 0;
    }
    default:
        return 0;
    }
}

// Lists the repeated items and tells whether the code has a back reference.
bool scan_code(const Byte *code)
{
    repeated.clear();
    bool back = false;
    for (const Byte *pc = code;;) {
        int base, rep;
        decode(*pc, base, rep);
        int len = operand_len(base, pc + 1);
        if (len < 0 || base == YY_CCEOF)
            break;
        if (base == YY_CBACK)
            back = true;
        if (rep)
            repeated.push_back(pc);
        pc += 1 + len + (rep == YY_RNGE ? 2 : 0);
    }
    return back;
}

long memo_row(const Byte *item)
{
    if (!use_memo)
        return -1;
    auto it = std::lower_bound(repeated.begin(), repeated.end(), item);
    if (it == repeated.end() || *it != item)
        return -1;
    return long(it - repeated.begin());
}

size_t memo_bit(long row, const Byte *lp)
{
    return size_t(row) * (subject_len + 1) + size_t(lp - subject_start);
}

bool known_failure(long row, const Byte *lp)
{
    if (row < 0)
        return false;
    size_t bit = memo_bit(row, lp);
    return memo[bit >> 3] & (1u << (bit & 7));
}

void mark_failure(long row, const Byte *lp)
{
    if (row < 0)
        return;
    size_t bit = memo_bit(row, lp);
    memo[bit >> 3] = uint8_t(memo[bit >> 3] | (1u << (bit & 7)));
}

// Matches the code at lp; on success loc2 is set.
bool advance(const Byte *lp, const Byte *pc)
{
    frames.clear();
    positions.clear();
    for (;;) {
        int base, rep;
        decode(*pc, base, rep);
        int len = operand_len(base, pc + 1);
        bool ok = true;
        if (len < 0) {
            return false;  // not code of the compiler
        } else if (rep) {
            int lo = 0;
            int hi = INT32_MAX;
            if (rep == YY_RNGE) {
                lo = pc[1 + len];
                hi = pc[2 + len] == YY_NO_MAX ? lo + YY_OPEN_LIMIT : pc[2 + len];
            }
            const Byte *next = pc + 1 + len + (rep == YY_RNGE ? 2 : 0);
            size_t first = positions.size();
            positions.push_back(lp);
            int count = 0;
            while (count < hi) {
                int k = match_one(base, pc + 1, lp);
                if (!k)
                    break;
                lp += k;
                positions.push_back(lp);
                ++count;
            }
            if (count < lo) {
                positions.resize(first);
                ok = false;
            } else {
                long row = memo_row(pc);
                frames.push_back({next, first, first + size_t(lo), row});
                pc = next;
                ok = !known_failure(row, lp);
            }
        } else {
            switch (base) {
            case YY_CCHR: case YY_CDOT: case YY_CCL: {
                int k = match_one(base, pc + 1, lp);
                ok = k > 0;
                lp += k;
                break;
            }
            case YY_CDOL:
                ok = *lp == 0;
                break;
            case YY_CCEOF:
                loc2 = reinterpret_cast<const char *>(lp);
                return true;
            case YY_CBRA: case YY_CKET: {
                int g = pc[1] - 1;
                if (g < 0 || g >= YY_MAX_GROUPS)
                    return false;
                (base == YY_CBRA ? yy_group_start : yy_group_end)[g] =
                    reinterpret_cast<const char *>(lp);
                break;
            }
            case YY_CBACK: {
                int g = pc[1] - 1;
                if (g < 0 || g >= YY_MAX_GROUPS)
                    return false;
                const char *s = yy_group_start[g];
                const char *e = yy_group_end[g];
                if (!s || !e || e < s) {
                    ok = false;
                } else {
                    size_t n = size_t(e - s);
                    ok = std::strncmp(reinterpret_cast<const char *>(lp), s, n) == 0;
                    if (ok)
                        lp += n;
                }
                break;
            }
            default:
                return false;
            }
            if (ok)
                pc += 1 + len;
        }
        if (ok)
            continue;
        // Back to the newest choice point that still has a character to give back.
        for (;;) {
            if (frames.empty())
                return false;
            Frame &f = frames.back();
            mark_failure(f.memo, positions.back());
            positions.pop_back();
            if (positions.size() <= f.floor) {
                positions.resize(f.base);
                frames.pop_back();
                continue;
            }
            lp = positions.back();
            pc = f.next;
            if (!known_failure(f.memo, lp))
                break;
        }
    }
}

bool try_at(const Byte *s, const Byte *code)
{
    if (!advance(s, code))
        return false;
    loc1 = reinterpret_cast<const char *>(s);
    return true;
}

} // namespace

int yy_expr_step(const char *subject, const char *compiled)
{
    loc1 = loc2 = nullptr;
    for (int i = 0; i < YY_MAX_GROUPS; ++i)
        yy_group_start[i] = yy_group_end[i] = nullptr;
    if (!subject || !compiled)
        return 0;
    const auto *s = reinterpret_cast<const Byte *>(subject);
    const auto *code = reinterpret_cast<const Byte *>(compiled);
    subject_start = s;
    subject_len = std::strlen(subject);
    if (positions.capacity() < std::max<size_t>(32, subject_len + 1))
        positions.reserve(std::max<size_t>(32, subject_len + 1));

    bool anchored = *code == YY_ANCHOR;
    if (anchored)
        ++code;
    use_memo = !scan_code(code);
    if (use_memo)
        memo.assign((repeated.size() * (subject_len + 1) + 7) / 8, 0);

    if (anchored)
        return try_at(s, code) ? 1 : 0;
    if (*code == YY_CCHR) {
        // Only where the first character occurs.
        int n = code[1] == MB ? 4 : 1;
        for (const Byte *p = s; *p; p += char_len(p))
            if (char_len(p) == n && std::memcmp(p, code + 1, size_t(n)) == 0 && try_at(p, code))
                return 1;
        return 0;
    }
    for (const Byte *p = s;; p += char_len(p)) {
        if (try_at(p, code))
            return 1;
        if (!*p)
            return 0;
    }
}
