// Tests of the streams: big-endian values, bounded strings, line reading,
// open modes, positioning, buffer sharing, pipes with partial writes, locks,
// memory streams and the file-system operations on names.
#include "al_env.h"
#include "al_fpath.h"
#include "al_log.h"
#include "al_strm.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

class TempDir {
public:
    TempDir()
    {
        // mkdtemp replaces the six X's in place, so the pattern has to be a writable array and not
        // a string literal.
        char pattern[] = "/tmp/strm_XXXXXX";
        const char *made = mkdtemp(pattern);
        path_ = made ? made : "";
    }
    // Removes the directory and everything the test left in it.
    ~TempDir() { fs::remove_all(path_); }
    // Joins with a single '/', so `dir / "a"` is the full path of an entry; a nested name such as
    // "b/c" passes through as it is.
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

// Truncates and writes in binary, so the file holds exactly `content`, including any '\r' and zero
// bytes.
void write_file(const std::string &path, const std::string &content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// Reads the whole file through its stream buffer into one string, byte for byte.
std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Gives two lowercase digits per byte, high nibble first (byte 0x8a gives "8a"), which is the form
// of the expected bytes in the table below.
std::string hex(const void *data, size_t length)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < length; ++i) {
        unsigned char c = static_cast<const unsigned char *>(data)[i];
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Byte i is (7i + i/251) & 0xff, so i = 0 gives 0 and i = 251 gives (1757 + 1) & 0xff = 222; the
// extra i/251 term shifts the sequence every 251 bytes, so data read from a wrong offset does not
// match.
std::string pattern(size_t length)
{
    std::string text(length, '\0');
    for (size_t i = 0; i < length; ++i)
        text[i] = char((i * 7 + i / 251) & 0xff);
    return text;
}

// Collected output of the counting access functions below.
std::string collected;
// Reset by the tests before use: short_writes counts pipe_write calls that moved fewer bytes than
// asked or got EAGAIN, and write_calls counts dribble_write calls.
int short_writes;
int write_calls;

// Writes at most 7 bytes a call and is interrupted every third call: the
// stream must go on until everything is out.
int32_t dribble_write(intptr_t, const void *buffer, int32_t length)
{
    // Calls 3, 6, 9 and so on fail with EINTR and write nothing, so the stream has to retry after
    // an interrupted call as well as after a short one.
    if (++write_calls % 3 == 0) {
        errno = EINTR;
        return -1;
    }
    // Even a 64-byte flush therefore takes ten calls of at most 7 bytes, plus the interrupted
    // ones.
    int32_t n = std::min<int32_t>(length, 7);
    collected.append(static_cast<const char *>(buffer), size_t(n));
    return n;
}

// Reports neither an error nor progress; the tests below expect the stream to treat this as a
// write error and not to retry forever.
int32_t stuck_write(intptr_t, const void *, int32_t) { return 0; }

// Passes the raw write(2) result back, including -1 with EAGAIN from the non-blocking pipe; both a
// partial write and EAGAIN count as short, so the test can confirm that the partial-write path
// ran.
int32_t pipe_write(intptr_t handle, const void *buffer, int32_t length)
{
    ssize_t n = ::write(int(handle), buffer, size_t(length));
    if (n >= 0 && n < length)
        ++short_writes;
    if (n < 0 && errno == EAGAIN)
        ++short_writes;
    return int32_t(n);
}

int seek_calls;
// Counts every lseek the stream asks for, so a test can show that seeks inside the read-ahead
// never reach the system.
int64_t counting_seek(intptr_t handle, int64_t offset, int whence)
{
    ++seek_calls;
    return ::lseek(int(handle), offset, whence);
}

int32_t plain_read(intptr_t handle, void *buffer, int32_t length)
{
    return int32_t(::read(int(handle), buffer, size_t(length)));
}

int plain_close(intptr_t handle) { return ::close(int(handle)); }

}  // namespace

// ---- Big-endian values --------------------------------------------------------------

struct BigEndianCase {
    // True selects w_long/r_long with four bytes, false selects w_short/r_short with two.
    bool is_long;
    int32_t value;
    const char *bytes;     // from Python's struct.pack
    int32_t read_back;     // r_short is unsigned, r_long signed
};

// Expected bytes computed with python3: struct.pack(fmt, value).hex(), fmt
// '>H'/'>h' for shorts and '>I'/'>i' for longs.
const BigEndianCase big_endian_cases[] = {
    {false, 0x1234, "1234", 0x1234},           // '>H' 4660
    {false, 0xfffe, "fffe", 0xfffe},           // '>H' 65534
    {false, -2, "fffe", 0xfffe},               // '>h' -2
    {false, -32768, "8000", 0x8000},           // '>h' -32768
    {true, 256, "00000100", 256},              // '>I' 256
    {true, int32_t(0x89abcdefu), "89abcdef", int32_t(0x89abcdefu)},  // '>I' 2309737967
    {true, -2, "fffffffe", -2},                // '>i' -2
    {true, INT32_MIN, "80000000", INT32_MIN},  // '>i' -2147483648
    {true, 0x12345678, "12345678", 0x12345678},  // '>i' 305419896
};

// Each case writes into a growable memory stream and compares the stream's whole memory with the
// expected bytes; w_short(-2) and w_short(0xfffe) must both give "fffe", so only the low 16 bits
// are written.
TEST(StreamBigEndian, WritersMatchReferenceBytesAndReadBackInMemory)
{
    for (const BigEndianCase &c : big_endian_cases) {
        Stream *s = sopenVariableByteArray("w+", 0, 0);
        ASSERT_NE(s, nullptr);
        // Both writers return 0 on success.
        ASSERT_EQ(c.is_long ? w_long(s, c.value) : w_short(s, c.value), 0);
        void *memory;
        int32_t length;
        ASSERT_EQ(getByteArrayProperties(s, &memory, &length), 0);
        EXPECT_EQ(hex(memory, size_t(length)), c.bytes) << c.value;
        // The write left the position at the end, so the stream seeks back to 0 before reading the
        // value again.
        ASSERT_EQ(sseek(s, 0, SEEK_SET), 0);
        EXPECT_EQ(c.is_long ? r_long(s) : r_short(s), c.read_back) << c.value;
        EXPECT_EQ(sclose(s), 0);
    }
}

// The expected file is the case bytes joined in table order, so the writers must add no padding or
// separators between values.
TEST(StreamBigEndian, RoundTripThroughARealFile)
{
    TempDir dir;
    std::string path = dir / "values";
    Stream *out = sopen(path.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    std::string expected;
    for (const BigEndianCase &c : big_endian_cases) {
        ASSERT_EQ(c.is_long ? w_long(out, c.value) : w_short(out, c.value), 0);
        expected += c.bytes;
    }
    ASSERT_EQ(sclose(out), 0);
    std::string bytes = read_file(path);
    EXPECT_EQ(hex(bytes.data(), bytes.size()), expected);

    Stream *in = sopen(path.c_str(), "rb");
    ASSERT_NE(in, nullptr);
    for (const BigEndianCase &c : big_endian_cases)
        EXPECT_EQ(c.is_long ? r_long(in) : r_short(in), c.read_back) << c.value;
    // Because r_short gives only 0 to 65535, -1 can mean only that no bytes were left; S_EOF must
    // be set as well.
    EXPECT_EQ(r_short(in), -1);  // nothing left
    EXPECT_TRUE(in->flags & S_EOF);
    EXPECT_EQ(sclose(in), 0);
}

TEST(StreamBigEndian, ShortDataIsNoValue)
{
    // The first four bytes, 00 00 01 00, read as 256; only three bytes follow them.
    unsigned char bytes[] = {0x00, 0x00, 0x01, 0x00, 0x7f, 0x01, 0x02};
    Stream *s = sopenFixedByteArray(bytes, sizeof bytes, "r");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(r_long(s), 256);
    // A -1 from r_long is also a real value (bytes ffffffff), so it is the S_EOF flag that marks
    // the incomplete value here.
    EXPECT_EQ(r_long(s), -1);  // three bytes only
    EXPECT_TRUE(s->flags & S_EOF);
    EXPECT_EQ(sclose(s), 0);
}

// ---- Bounded strings ---------------------------------------------------------------

TEST(StreamStrings, BoundedReadStopsAtTheBufferAndFailsTheStream)
{
    // The three strings are written one after another in memory and read back in the same order
    // after the seek to 0.
    Stream *s = sopenVariableByteArray("w+", 0, 0);
    ASSERT_NE(s, nullptr);
    std::string long_text(300, 'L');
    ASSERT_EQ(w_string(s, "hello"), 0);
    ASSERT_EQ(w_string(s, "fifteen-chars!!"), 0);  // exactly size-1 for a 16-byte buffer
    ASSERT_EQ(w_string(s, long_text.c_str()), 0);
    ASSERT_EQ(sseek(s, 0, SEEK_SET), 0);

    // The guard lies right after the buffer in one struct, so any write past the 16 bytes shows up
    // as a changed 'G'.
    struct {
        char buffer[16];
        char guard[16];
    } area;
    std::memset(area.guard, 'G', sizeof area.guard);
    // r_string takes no bound and returns the length without the terminator.
    EXPECT_EQ(r_string(s, area.buffer), 5);
    EXPECT_STREQ(area.buffer, "hello");
    // Here the bound is the buffer size: 15 characters plus the terminator fill all 16 bytes, so
    // this is the longest string that fits.
    EXPECT_EQ(r_string_n(s, area.buffer, sizeof area.buffer), 15);
    EXPECT_STREQ(area.buffer, "fifteen-chars!!");

    errno = 0;
    // A 300-byte string does not fit, so the read must fail with EIO and mark the stream with
    // S_ERR.
    EXPECT_EQ(r_string_n(s, area.buffer, sizeof area.buffer), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_TRUE(s->flags & S_ERR);
    // On failure the buffer still holds the first 15 bytes and a terminator, and the guard is left
    // untouched.
    EXPECT_EQ(std::string(area.buffer), std::string(15, 'L'));
    EXPECT_EQ(std::string(area.guard, sizeof area.guard), std::string(16, 'G'));
    EXPECT_EQ(sclose(s), 0);
}

TEST(StreamStrings, GrowingVariantHasABoundToo)
{
    // Dropping the literal's own terminator leaves 10 bytes, so "xyz" is not followed by a zero
    // byte.
    char data[] = "abcdef\0xyz";  // the last string ends with the data
    Stream *s = sopenFixedByteArray(data, sizeof data - 1, "r");
    ASSERT_NE(s, nullptr);
    std::string text;
    // Unlike r_string_n, this bound counts characters without the terminator: 6 is enough for
    // "abcdef", while 5 fails below.
    EXPECT_EQ(r_string_s(s, text, 6), 6);
    EXPECT_EQ(text, "abcdef");
    // The end of the data ends the last string, so "xyz" is returned with length 3.
    EXPECT_EQ(r_string_s(s, text, 100), 3);
    EXPECT_EQ(text, "xyz");
    ASSERT_EQ(sseek(s, 0, SEEK_SET), 0);
    // After the seek, the 6-character string is longer than the bound of 5, so the read must
    // return -1 with EIO.
    EXPECT_EQ(r_string_s(s, text, 5), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(sclose(s), 0);
}

// ---- Line reading -------------------------------------------------------------------

namespace {

// The reference rule: split on '\n' (a final line end ends the last line),
// strip one trailing '\r' (sgets only), chop into pieces of n-1 bytes.
std::vector<std::string> reference_lines(const std::string &text, int n, bool drop_cr)
{
    // Each input line becomes pieces of at most n-1 bytes, because the caller's buffer also holds
    // the terminator; "abc\r\n" with n = 3 gives "ab" and "c" with drop_cr, and "ab" and "c\r"
    // without it.
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // Without a '\n' the rest of the text is the last line; a final '\n' moves start to the
        // end, so no empty line follows it.
        std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        start = end == std::string::npos ? text.size() : end + 1;
        // Only one trailing '\r' goes, so "a\r\r\n" gives the line "a\r".
        if (drop_cr && !line.empty() && line.back() == '\r')
            line.pop_back();
        // An empty line still counts as one result, as the chopping loop below would add nothing
        // for it.
        if (line.empty()) {
            lines.push_back("");
            continue;
        }
        for (size_t i = 0; i < line.size(); i += size_t(n - 1))
            lines.push_back(line.substr(i, size_t(n - 1)));
    }
    return lines;
}

std::vector<std::string> stream_lines(Stream *s, int n, bool drop_cr)
{
    std::vector<std::string> lines;
    // The 8 extra 'Z' bytes are never zero, so a missing terminator within the first n bytes makes
    // strlen reach at least n and fail the check below.
    std::vector<char> buffer(size_t(n) + 8, 'Z');
    while (char *line = drop_cr ? sgets(buffer.data(), n, s) : sbgets(buffer.data(), n, s)) {
        EXPECT_LT(std::strlen(line), size_t(n));
        lines.push_back(line);
        // The cap ends the loop if a stream keeps returning lines and never reaches its end.
        if (lines.size() > 100000)
            break;
    }
    return lines;
}

std::vector<std::string> line_inputs()
{
    // Hand-picked cases put '\r' at the end of the data, before '\n', doubled and alone, and leave
    // off a final line end.
    std::vector<std::string> inputs = {
        "",       "\n",         "abc",       "abc\n",      "abc\r\n",   "a\rb\n",
        "ab\r",   "\r",         "\r\n\r\n",  "abcd\r\n",   "ab\rX",     "a\r\r\n",
        "ab\ncd\n\nef", "abcdefgh\r\nij\r", "\r\r\r", "x\n\r",
    };
    // Mixtures of the bytes that matter, from a fixed generator.
    uint32_t seed = 12345;
    // Only two letters and the two line-end bytes are drawn, so the line ends fall in many
    // positions and combinations.
    const char alphabet[] = {'a', 'b', '\r', '\n'};
    for (int i = 0; i < 60; ++i) {
        std::string text;
        // The length comes from the state before that text's draws; the first text has 12345 % 40
        // = 25 bytes.
        int length = int(seed % 40);
        for (int j = 0; j < length; ++j) {
            // The character comes from bits 16 and up of the state, whose low bits repeat with a
            // short period.
            seed = seed * 1103515245u + 12345u;
            text += alphabet[(seed >> 16) % 4];
        }
        // The extra step keeps the state moving when a length is 0; otherwise every later length
        // would be 0 as well.
        seed = seed * 1103515245u + 12345u;
        inputs.push_back(text);
    }
    // The 10000-byte line is longer than every n and must be cut into pieces; the 4095-byte line
    // fits n = 4096 exactly as one piece.
    inputs.push_back(std::string(10000, 'q') + "\r\n" + std::string(4095, 'r') + "\n");
    return inputs;
}

}  // namespace

TEST(StreamLines, SgetsAndSbgetsFollowTheReferenceRule)
{
    TempDir dir;
    std::string path = dir / "lines";
    for (const std::string &text : line_inputs()) {
        write_file(path, text);
        // n = 2 is the smallest buffer that holds one byte and a terminator, so each piece has a
        // single byte.
        for (int n : {2, 3, 4, 5, 8, 4096}) {
            for (bool drop_cr : {true, false}) {
                std::vector<std::string> expected = reference_lines(text, n, drop_cr);
                // A three-byte buffer refills between a carriage return and
                // what follows it; an unbuffered stream has no buffer at all.
                Stream *small = sopen_ex(path.c_str(), "r", 3);
                Stream *plain = sopen(path.c_str(), "r");
                // The memory stream reads straight from the string's bytes, which stay alive and
                // unchanged for the whole iteration.
                Stream *memory = sopenFixedByteArray(const_cast<char *>(text.data()),
                                                     int32_t(text.size()), "r");
                ASSERT_TRUE(small && plain && memory);
                EXPECT_EQ(stream_lines(small, n, drop_cr), expected) << "n=" << n << " text=" << text;
                EXPECT_EQ(stream_lines(plain, n, drop_cr), expected) << "n=" << n;
                EXPECT_EQ(stream_lines(memory, n, drop_cr), expected) << "n=" << n;
                sclose(small);
                sclose(plain);
                sclose(memory);
            }
        }
    }
}

// Once a read has hit end of file, more data added to the file must not be seen until a seek
// clears the end state.
TEST(StreamLines, EndOfFileIsStickyUntilASeek)
{
    TempDir dir;
    std::string path = dir / "eof";
    write_file(path, "one\ntwo");
    Stream *s = sopen(path.c_str(), "r");
    ASSERT_NE(s, nullptr);
    char line[16];
    ASSERT_NE(sgets(line, sizeof line, s), nullptr);
    ASSERT_NE(sgets(line, sizeof line, s), nullptr);
    EXPECT_STREQ(line, "two");
    // "two" had no line end and was still returned as a line; only the next call reports the end.
    EXPECT_EQ(sgets(line, sizeof line, s), nullptr);
    write_file(path, "one\ntwo\nthree\n");  // the file grows meanwhile
    // The file now holds more data, but the stream must still report the end.
    EXPECT_EQ(sgets(line, sizeof line, s), nullptr);
    // Offset 4 is the start of "two", which now ends in '\n'.
    ASSERT_EQ(sseek(s, 4, SEEK_SET), 4);
    ASSERT_NE(sgets(line, sizeof line, s), nullptr);
    EXPECT_STREQ(line, "two");
    EXPECT_EQ(sclose(s), 0);
}

// A memory stream has no read buffer, yet a pushed-back byte must be read again and must move the
// position back.
TEST(StreamLines, UngetOnAnUnbufferedStreamKeepsTheByte)
{
    char data[] = "xy";
    Stream *s = sopenFixedByteArray(data, 2, "r");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(sgetc(s), 'x');
    EXPECT_EQ(sungetc('x', s), 'x');
    // After the pushback the logical position is 0 again.
    EXPECT_EQ(stream_stell(s, 0), 0);
    EXPECT_EQ(sgetc(s), 'x');
    EXPECT_EQ(sgetc(s), 'y');
    EXPECT_EQ(sgetc(s), -1);
    EXPECT_EQ(sclose(s), 0);
}

// ---- Open modes --------------------------------------------------------------------------

namespace {

// Records whether an open succeeds, its errno when it fails, and the file's content after the test
// writes "new".
struct ModeOutcome {
    bool opens;
    int error;            // when it does not open
    std::string content;  // of the file afterwards
};

// What each mode family does to a file holding "old-data" (or to a missing
// file) when "new" is written right after the open and a seek to the start.
ModeOutcome expected_outcome(const std::string &mode, bool exists)
{
    // For example, "r+" on an existing file writes "new" over the first three bytes of "old-data"
    // and gives "new-data", while the 'a' modes append even after the seek to 0 and give
    // "old-datanew".
    char kind = mode[0];
    if (!exists && kind == 'r')
        return {false, ENOENT, ""};
    if (exists && kind == 'x')
        return {false, EEXIST, "old-data"};
    if (!exists)
        return {true, 0, "new"};
    switch (kind) {
    case 'r':
        return {true, 0, mode.find('+') != std::string::npos ? "new-data" : "old-data"};
    case 'w':
        return {true, 0, "new"};
    default:  // 'a': every write goes to the end
        return {true, 0, "old-datanew"};
    }
}

}  // namespace

TEST(StreamModes, EveryModeCreatesTruncatesAppendsAndExcludesAsDocumented)
{
    TempDir dir;
    // With umask 022 the test expects each new file to end up as 0644; the old mask is put back at
    // the end.
    mode_t old_mask = umask(022);
    // o_types is the table of accepted mode texts; a row's index makes a file name unique, so no
    // case sees a file left by another.
    for (const StreamMode &row : o_types) {
        std::string mode = row.text;
        for (bool exists : {true, false}) {
            std::string path = dir / ("f_" + std::to_string(&row - o_types) + (exists ? "e" : "m"));
            if (exists)
                write_file(path, "old-data");
            ModeOutcome expected = expected_outcome(mode, exists);
            errno = 0;
            Stream *s = sopen(path.c_str(), mode.c_str());
            ASSERT_EQ(s != nullptr, expected.opens) << mode << (exists ? " existing" : " missing");
            if (!s) {
                EXPECT_EQ(errno, expected.error) << mode;
                EXPECT_EQ(fs::exists(path), exists) << mode;
                continue;
            }
            // A stream can read when the mode starts with 'r' or contains '+'; of the accepted
            // modes only r, rt and rb cannot write.
            bool readable = mode[0] == 'r' || mode.find('+') != std::string::npos;
            EXPECT_EQ(bool(s->flags & S_READ), readable) << mode;
            EXPECT_EQ(bool(s->flags & S_WRITE), mode != "r" && mode != "rt" && mode != "rb") << mode;
            EXPECT_EQ(bool(s->flags & S_TEXT), mode.find('t') != std::string::npos) << mode;
            // Each descriptor that is opened must carry FD_CLOEXEC.
            EXPECT_TRUE(fcntl(sfileno(s), F_GETFD) & FD_CLOEXEC) << mode;
            // Writing after the seek to the start is what lets "r+" overwrite bytes and the 'a'
            // modes show that writes still go to the end.
            EXPECT_EQ(sseek(s, 0, SEEK_SET), 0);
            if (s->flags & S_WRITE) {
                EXPECT_EQ(sputs("new", s), 3) << mode;
            } else {
                // A stream that cannot write rejects the text with -1 and EBADF and leaves the
                // file as it was.
                EXPECT_EQ(sputs("new", s), -1) << mode;
                EXPECT_EQ(errno, EBADF);
            }
            if (readable) {
                ASSERT_EQ(sseek(s, 0, SEEK_SET), 0);
                char line[32];
                ASSERT_NE(sgets(line, sizeof line, s), nullptr) << mode;
                EXPECT_EQ(std::string(line), expected.content) << mode;
            } else {
                EXPECT_EQ(sgetc(s), -1);
            }
            EXPECT_EQ(sclose(s), 0);
            // The content is checked after sclose, so the buffered "new" must have been written by
            // then.
            EXPECT_EQ(read_file(path), expected.content) << mode;
            if (!exists) {
                struct stat status;
                ASSERT_EQ(stat(path.c_str(), &status), 0);
                EXPECT_EQ(status.st_mode & 0777, 0644u) << mode;
            }
        }
    }
    umask(old_mask);
}

TEST(StreamModes, UnknownModeTextsOpenNothing)
{
    TempDir dir;
    std::string path = dir / "never";
    // Only exact texts from the table are accepted: a different order, such as "w+b", an unknown
    // letter, an empty text or a repeated '+' all give EINVAL.
    for (const char *mode : {"rw", "wr", "br", "r+t", "tw", "", "R", "w+b", "a++", "rbt"}) {
        errno = 0;
        EXPECT_EQ(sopen(path.c_str(), mode), nullptr) << mode;
        EXPECT_EQ(errno, EINVAL) << mode;
    }
    // The 'w'-like texts among them must not create the file either.
    EXPECT_FALSE(fs::exists(path));
}

TEST(StreamModes, RefusedWriteDoesNotFallThroughToTheNextCandidate)
{
    TempDir dir;
    // The directory and the second file are opened up to everyone, so a fall-through to the second
    // file would succeed and show up in its content.
    chmod(dir.path().c_str(), 0777);
    std::string locked = dir / "locked", open_one = dir / "open";
    write_file(locked, "L");
    write_file(open_one, "O");
    chmod(locked.c_str(), 0444);
    chmod(open_one.c_str(), 0666);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // Only the child drops its privileges; each failed check has its own exit code from 1 to 4,
    // and 0 means every check passed.
    if (child == 0) {
        // As an ordinary user, so that the permission counts.
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(3);
        // "a;b" names two candidates; opening the first for writing is refused with EACCES, and
        // sopen must then fail instead of trying the second.
        std::string both = locked + ";" + open_one;
        Stream *w = sopen(both.c_str(), "w");
        if (w != nullptr || errno != EACCES)
            _exit(1);
        if (std::strcmp(get_last_exploded_fname_ptr(), locked.c_str()) != 0)
            _exit(2);
        // For reading, a missing first candidate does let sopen go on to the next one.
        Stream *r = sopen((dir / "missing" + ";" + open_one).c_str(), "r");
        _exit(r != nullptr ? 0 : 4);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The second file still holds "O", so the refused write touched nothing.
    EXPECT_EQ(read_file(open_one), "O");
}

// ---- Positioning -------------------------------------------------------------------------

TEST(StreamSeek, SeekAndTellAgreeWithLseekOnTheSameFile)
{
    // A plain descriptor on the same file does every step with lseek and read, and after each step
    // the stream's results and position must match it.
    TempDir dir;
    std::string path = dir / "data";
    const std::string data = pattern(10000);
    write_file(path, data);
    Stream *s = sopen(path.c_str(), "r+");
    int reference = open(path.c_str(), O_RDONLY);
    ASSERT_TRUE(s && reference >= 0);

    struct Step {
        char op;  // 's' seek, 'r' read length
        int64_t value;
        int whence;
    };
    const Step steps[] = {
        {'r', 10, 0},        {'s', 5, SEEK_CUR},  {'s', -3, SEEK_CUR},  {'r', 1, 0},
        {'s', 0, SEEK_END},  {'r', 4, 0},         {'s', -100, SEEK_END}, {'r', 50, 0},
        {'s', 0, SEEK_SET},  {'r', 5000, 0},      {'s', 0, SEEK_CUR},    {'s', 4095, SEEK_SET},
        {'r', 2, 0},         {'s', 4097, SEEK_SET}, {'r', 8192, 0},      {'s', -9000, SEEK_CUR},
        {'r', 3, 0},         {'s', 20000, SEEK_SET}, {'r', 1, 0},
    };
    for (const Step &step : steps) {
        if (step.op == 's') {
            off_t expected = lseek(reference, step.value, step.whence);
            EXPECT_EQ(sseek(s, step.value, step.whence), expected) << step.value << "/" << step.whence;
        } else {
            std::string want(size_t(step.value), '\0'), got(size_t(step.value), '\0');
            ssize_t n = read(reference, want.data(), want.size());
            // A failed read or a read at the end gives 0 bytes on both sides.
            want.resize(size_t(std::max<ssize_t>(n, 0)));
            int32_t m = sread_blok(got.data(), int32_t(got.size()), s);
            got.resize(size_t(std::max<int32_t>(m, 0)));
            EXPECT_EQ(got, want) << "read " << step.value;
        }
        // After every step, the stream's logical position must equal the kernel position of the
        // reference descriptor.
        EXPECT_EQ(stream_stell(s, 0), lseek(reference, 0, SEEK_CUR));
    }
    close(reference);
    // Whence 3 is none of SEEK_SET, SEEK_CUR and SEEK_END, and an absolute target of -1 is before
    // the start; both must fail.
    EXPECT_EQ(sseek(s, 0, 3), -1);
    EXPECT_EQ(sseek(s, -1, SEEK_SET), -1);
    EXPECT_EQ(sclose(s), 0);
}

TEST(StreamSeek, TellCountsUnwrittenBytesAndWritesLandAtTheLogicalPosition)
{
    TempDir dir;
    std::string path = dir / "w";
    Stream *s = sopen(path.c_str(), "w+");
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(sputs("0123456789", s), 10);
    // Passing 0 gives the logical position, which counts the 10 bytes still in the buffer; passing
    // 1 counts only what has reached the file, 0 before the flush.
    EXPECT_EQ(stream_stell(s, 0), 10);
    EXPECT_EQ(stream_stell(s, 1), 0);  // nothing written yet
    EXPECT_EQ(fs::file_size(path), 0u);
    ASSERT_EQ(sflush(s), 0);
    EXPECT_EQ(stream_stell(s, 1), 10);

    ASSERT_EQ(sseek(s, 0, SEEK_SET), 0);
    EXPECT_EQ(sgetc(s), '0');
    EXPECT_EQ(sgetc(s), '1');
    EXPECT_EQ(sgetc(s), '2');
    // The read-ahead went past byte 3, but the two bytes must land at the logical position 3; so
    // the file becomes "012XY56789" and the next read gives '5'.
    ASSERT_EQ(sputs("XY", s), 2);  // after three bytes read
    EXPECT_EQ(stream_stell(s, 0), 5);
    EXPECT_EQ(sgetc(s), '5');
    EXPECT_EQ(sclose(s), 0);
    EXPECT_EQ(read_file(path), "012XY56789");
}

TEST(StreamSeek, SeeksWithinTheReadAheadNeedNoSystemCall)
{
    TempDir dir;
    std::string path = dir / "ra";
    const std::string data = pattern(9000);
    write_file(path, data);
    int fd = open(path.c_str(), O_RDONLY);
    // The stream reads through plain_read and seeks only through counting_seek, so every system
    // seek it makes is counted.
    Stream *s = screate_remote(fd, "r", 0, -1, plain_read, nullptr, counting_seek, plain_close,
                               nullptr);
    ASSERT_NE(s, nullptr);
    char block[10];
    ASSERT_EQ(sread_blok(block, 10, s), 10);
    seek_calls = 0;
    // Every target up to 4000 lies inside the bytes that the first fill read ahead, so none of
    // these seeks may call counting_seek.
    EXPECT_EQ(sseek(s, 10, SEEK_SET), 10);  // where it is
    EXPECT_EQ(sseek(s, 0, SEEK_CUR), 10);
    EXPECT_EQ(sseek(s, 2, SEEK_CUR), 12);
    EXPECT_EQ(sseek(s, 4000, SEEK_SET), 4000);
    EXPECT_EQ(stream_stell(s, 0), 4000);
    EXPECT_EQ(seek_calls, 0);
    EXPECT_EQ(sgetc(s), static_cast<unsigned char>(data[4000]));
    // 8000 is outside the buffer, so exactly one system seek is needed.
    EXPECT_EQ(sseek(s, 8000, SEEK_SET), 8000);  // beyond the buffer
    EXPECT_EQ(seek_calls, 1);
    EXPECT_EQ(sgetc(s), static_cast<unsigned char>(data[8000]));
    // The end is in the buffer now (the last fill was short).
    EXPECT_EQ(sseek(s, 0, SEEK_END), 9000);
    EXPECT_EQ(seek_calls, 1);
    EXPECT_EQ(sgetc(s), -1);
    EXPECT_EQ(sclose(s), 0);
}

TEST(StreamSeek, SkipMovesLikeReading)
{
    TempDir dir;
    std::string path = dir / "skip";
    const std::string data = pattern(20000);
    write_file(path, data);
    Stream *s = sopen(path.c_str(), "r");
    ASSERT_NE(s, nullptr);
    // After reading byte 0 and skipping 10, the next read is byte 11; the position is then 12, and
    // skipping 9000 gives 9012.
    EXPECT_EQ(sgetc(s), static_cast<unsigned char>(data[0]));
    ASSERT_EQ(sskip(s, 10), 0);
    EXPECT_EQ(sgetc(s), static_cast<unsigned char>(data[11]));
    ASSERT_EQ(sskip(s, 9000), 0);
    EXPECT_EQ(stream_stell(s, 0), 9012);
    EXPECT_EQ(sgetc(s), static_cast<unsigned char>(data[9012]));
    // From 9013, skipping 20000 goes past the 20000-byte end and must fail.
    EXPECT_EQ(sskip(s, 20000), -1);
    EXPECT_EQ(sclose(s), 0);
}

// ---- Buffer sharing -----------------------------------------------------------------------

TEST(StreamBuffers, AnIdleStreamGivesItsBufferToAnother)
{
    TempDir dir;
    std::string a_path = dir / "a", b_path = dir / "b";
    write_file(a_path, "abc");
    write_file(b_path, "xyz");
    Stream *a = sopen(a_path.c_str(), "r");
    ASSERT_NE(a, nullptr);
    // Reading to the end leaves a's buffer idle.
    while (sgetc(a) != -1) {
    }
    unsigned char *buffer = a->base;
    ASSERT_NE(buffer, nullptr);
    Stream *b = sopen(b_path.c_str(), "r");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(sgetc(b), 'x');
    // b's first read takes over a's idle buffer, the same memory, and a is left with none.
    EXPECT_EQ(b->base, buffer);
    EXPECT_EQ(a->base, nullptr);
    // a refills on its next read and b, busy, keeps its buffer.
    ASSERT_EQ(sseek(a, 1, SEEK_SET), 1);
    EXPECT_EQ(sgetc(a), 'b');
    EXPECT_NE(a->base, nullptr);
    EXPECT_NE(a->base, b->base);
    // b keeps the buffer it took, and its data stays correct.
    EXPECT_EQ(sgetc(b), 'y');
    EXPECT_EQ(sclose(a), 0);
    EXPECT_EQ(sclose(b), 0);
}

// ---- Writing through short writes and pipes -------------------------------------------

TEST(StreamWrite, FlushAndUnbufferedWritesGoOnAfterShortAndInterruptedWrites)
{
    std::string data = pattern(5000);
    // Bytes become letters 'a' to 'p', so there is no zero byte to cut the "%s" text short.
    for (char &c : data)
        c = char('a' + (c & 15));  // no zero bytes: the text also goes through "%s"
    // Buffer sizes 0, 64 and -1 cover the unbuffered path and two buffered paths through
    // dribble_write.
    for (int buffer_size : {0, 64, -1}) {
        collected.clear();
        write_calls = 0;
        Stream *s = screate_remote(1000, "w", 0, buffer_size, nullptr, dribble_write, nullptr,
                                   nullptr, nullptr);
        ASSERT_NE(s, nullptr);
        // Despite writes of at most 7 bytes and every third call failing with EINTR, each call
        // must report its full count.
        ASSERT_EQ(swrite_blok(data.data(), 1000, s), 1000) << buffer_size;
        // The remaining 4000 bytes go through the formatter and must also come out whole and in
        // order.
        ASSERT_EQ(stream_printf(s, "%s", data.c_str() + 1000), 4000);
        ASSERT_EQ(sflush(s), 0);
        EXPECT_EQ(collected, data) << buffer_size;
        EXPECT_EQ(sclose(s), 0);
    }
}

TEST(StreamWrite, AWriteWithoutProgressIsAnErrorAndCloseReportsLostBytes)
{
    std::vector<std::string> messages;
    // The hook lambda captures nothing and reaches the vector through this static pointer.
    static std::vector<std::string> *sink;
    sink = &messages;
    LogHookFunction old = log_set_log_hook([](const char *text) { sink->push_back(text); });
    Stream *s = screate_remote(1000, "w", 0, -1, nullptr, stuck_write, nullptr, nullptr, nullptr);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(sputs("data", s), 4);
    // A write that makes no progress fails the flush with -1 and sets S_ERR.
    EXPECT_EQ(sflush(s), -1);
    EXPECT_TRUE(s->flags & S_ERR);
    // Buffering more after the error still succeeds; sclose then fails because those bytes cannot
    // be written.
    ASSERT_EQ(sputs("more", s), 4);
    EXPECT_EQ(sclose(s), -1);
    Stream *unbuffered =
        screate_remote(1000, "w", 0, 0, nullptr, stuck_write, nullptr, nullptr, nullptr);
    // Unbuffered, the stuck write fails at once; with nothing pending, the close then succeeds.
    EXPECT_EQ(swrite_blok("x", 1, unbuffered), -1);
    EXPECT_EQ(sclose(unbuffered), 0);
    log_set_log_hook(old);
    // Exactly two log messages are expected, the first from the failed sflush.
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_NE(messages[0].find("sflush(): write error"), std::string::npos);
}

TEST(StreamPipe, ALargeWriteThroughANonBlockingPipeLosesNothing)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // Only the write end is non-blocking, so the stream sees partial writes and EAGAIN while the
    // reader thread blocks as usual.
    fcntl(p[1], F_SETFL, fcntl(p[1], F_GETFL) | O_NONBLOCK);
    const std::string data = pattern(1 << 20);
    std::string received;
    std::thread reader([&] {
        char chunk[512];  // small reads keep the pipe full most of the time
        ssize_t n;
        while ((n = read(p[0], chunk, sizeof chunk)) > 0)
            received.append(chunk, size_t(n));
    });
    short_writes = 0;
    // A buffer larger than the pipe, so that flushes are partial.
    Stream *s = screate_remote(p[1], "w", 0, 100000, nullptr, pipe_write, nullptr, plain_close,
                               nullptr);
    ASSERT_NE(s, nullptr);
    size_t at = 0;
    // Step sizes run 1, 4, 13, 40, 121, ... 29524, then 88572 % 70001 + 1 = 18572, mixing single
    // bytes with blocks of many sizes.
    for (size_t step = 1; at < data.size(); step = step * 3 % 70001 + 1) {
        size_t n = std::min(step, data.size() - at);
        // A one-byte step goes through sputc, which returns the byte as an unsigned char value.
        if (n == 1)
            ASSERT_EQ(sputc(data[at], s), static_cast<unsigned char>(data[at]));
        else
            ASSERT_EQ(swrite_blok(data.data() + at, int32_t(n), s), int32_t(n));
        at += n;
    }
    EXPECT_EQ(sflush(s), 0);
    // sclose closes the write end through plain_close; the reader then gets 0 and stops, so the
    // join must come after the close or it would wait forever.
    EXPECT_EQ(sclose(s), 0);
    reader.join();
    close(p[0]);
    // At least one short write or EAGAIN must have occurred, or the partial-write path was not
    // exercised.
    EXPECT_GT(short_writes, 0);
    EXPECT_EQ(received.size(), data.size());
    EXPECT_TRUE(received == data);
}

TEST(StreamPipe, AClosedPeerGivesEndOfFileAndWriteErrors)
{
    // With SIGPIPE ignored, writing to a pipe that has no reader fails with EPIPE instead of
    // ending the process.
    auto old = signal(SIGPIPE, SIG_IGN);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    ASSERT_EQ(write(p[1], "ab\n", 3), 3);
    // Closing the write end means the reader gets "ab\n" and then end of file.
    close(p[1]);
    Stream *in = sdopen(p[0], "r");
    ASSERT_NE(in, nullptr);
    char line[8];
    ASSERT_NE(sgets(line, sizeof line, in), nullptr);
    EXPECT_STREQ(line, "ab");
    // After the last line, both sgetc and sgets report the end.
    EXPECT_EQ(sgetc(in), -1);
    EXPECT_TRUE(in->flags & S_EOF);
    EXPECT_EQ(sgets(line, sizeof line, in), nullptr);
    EXPECT_EQ(sclose(in), 0);

    ASSERT_EQ(pipe(p), 0);
    // The read end is closed first, so every write to this pipe fails.
    close(p[0]);
    Stream *out = sdopen(p[1], "w");
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(sputs("lost", out), 4);
    // sputs only buffers the text; the failure shows up at the flush with EPIPE.
    EXPECT_EQ(sflush(out), -1);
    EXPECT_EQ(errno, EPIPE);
    ASSERT_EQ(sputs("also lost", out), 9);
    // The close fails because the newly buffered text cannot be written either.
    EXPECT_EQ(sclose(out), -1);
    signal(SIGPIPE, old);
}

// ---- Locks -----------------------------------------------------------------------------------

namespace {

// Result of a non-blocking write lock taken by a child process: 0 taken,
// 1 refused by another lock.
int child_write_lock(const std::string &path, off_t start, off_t length)
{
    // The lock is taken in a child because POSIX record locks held by the same process never
    // conflict with each other; exit 2 means some other error, and -1 means the child did not exit
    // normally.
    pid_t child = fork();
    if (child == 0) {
        int fd = open(path.c_str(), O_RDWR);
        struct flock region {};
        region.l_type = F_WRLCK;
        region.l_whence = SEEK_SET;
        region.l_start = start;
        region.l_len = length;
        _exit(fcntl(fd, F_SETLK, &region) == 0 ? 0 : (errno == EAGAIN || errno == EACCES) ? 1 : 2);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TEST(StreamLocks, AWriteLockKeepsOtherProcessesOutOfItsRegionOnly)
{
    TempDir dir;
    std::string path = dir / "locked";
    write_file(path, std::string(100, 'x'));
    Stream *s = sopen(path.c_str(), "r+");
    ASSERT_NE(s, nullptr);
    // Type 2 over bytes 0 to 9 must refuse a child's write lock on byte 5 and leave bytes 20 to 29
    // free.
    ASSERT_EQ(stream_lock(s, 2, 0, 10), 0);
    EXPECT_EQ(child_write_lock(path, 5, 1), 1);
    EXPECT_EQ(child_write_lock(path, 20, 10), 0);
    ASSERT_EQ(stream_unlock(s, 2, 0, 10), 0);
    EXPECT_EQ(child_write_lock(path, 5, 1), 0);
    // Length 0 with type 4 covers the whole file, including offsets past its end such as 1000.
    ASSERT_EQ(stream_lock(s, 4, 0, 0), 0);  // the whole file
    EXPECT_EQ(child_write_lock(path, 99, 1), 1);
    EXPECT_EQ(child_write_lock(path, 1000, 1), 1);
    ASSERT_EQ(stream_unlock(s, 4, 0, 0), 0);

    // Each of these combinations must fail with EINVAL: type 5, type 0, a negative offset, and
    // type 2 with length 0.
    for (auto [type, offset, length] :
         {std::tuple{5, 0, 1}, std::tuple{0, 0, 1}, std::tuple{1, -1, 1}, std::tuple{2, 0, 0}}) {
        errno = 0;
        EXPECT_EQ(stream_lock(s, type, offset, length), -1) << type;
        EXPECT_EQ(errno, EINVAL);
    }
    EXPECT_EQ(sclose(s), 0);
    char memory[4];
    Stream *m = sopenFixedByteArray(memory, 4, "r+");
    // A memory stream has no file to lock, so locking fails.
    EXPECT_EQ(stream_lock(m, 2, 0, 1), -1);
    sclose(m);
}

TEST(StreamLocks, IsLockedSeesTheLockOfAnotherProcess)
{
    TempDir dir;
    std::string path = dir / "probe";
    write_file(path, std::string(100, 'x'));
    int ready[2], go[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child holds a write lock on bytes 0 to 4, reports on `ready` whether it got it, and
    // keeps the lock until the parent writes to `go`.
    if (child == 0) {
        int fd = open(path.c_str(), O_RDWR);
        struct flock region {};
        region.l_type = F_WRLCK;
        region.l_whence = SEEK_SET;
        region.l_start = 0;
        region.l_len = 5;
        char c = fcntl(fd, F_SETLK, &region) == 0 ? 'y' : 'n';
        if (write(ready[1], &c, 1) != 1 || read(go[0], &c, 1) < 0)
            _exit(2);
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    Stream *s = sopen(path.c_str(), "r");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(stream_islocked(s, 1, 0, 5), 1);
    // The range 4 to 13 overlaps the child's byte 4, so it counts as locked; bytes 50 to 54 do
    // not.
    EXPECT_EQ(stream_islocked(s, 1, 4, 10), 1);
    EXPECT_EQ(stream_islocked(s, 1, 50, 5), 0);
    EXPECT_EQ(stream_islocked(s, 3, 0, 0), 1);
    ASSERT_EQ(write(go[1], "g", 1), 1);
    int status = 0;
    waitpid(child, &status, 0);
    // The child has ended, and its locks ended with it.
    EXPECT_EQ(stream_islocked(s, 1, 0, 5), 0);
    EXPECT_EQ(sclose(s), 0);
    for (int fd : {ready[0], ready[1], go[0], go[1]})
        close(fd);
}

// ---- Memory streams ----------------------------------------------------------------------------

TEST(StreamByteArray, FixedArraysStayInsideTheirMemory)
{
    struct {
        char memory[8];
        char guard[8];
    } area;
    // The guard lies right after the 8 bytes of memory, so a write past them would change a 'G'.
    std::memset(&area, 'G', sizeof area);
    Stream *s = sopenFixedByteArray(area.memory, sizeof area.memory, "w+");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(isFixedByteArray(s), 1);
    errno = 0;
    // Ten bytes do not fit in 8: the call fails with ENOSPC after writing the first 8, and nothing
    // goes past the memory.
    EXPECT_EQ(swrite_blok("0123456789", 10, s), -1);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(std::string(area.memory, 8), "01234567");
    EXPECT_EQ(std::string(area.guard, 8), std::string(8, 'G'));
    // A fixed array cannot be resized, cannot seek past its 8 bytes and has no descriptor.
    EXPECT_EQ(setVariableByteArrayProperties(s, 100), -1);
    EXPECT_EQ(sseek(s, 9, SEEK_SET), -1);
    EXPECT_EQ(sfileno(s), -1);
    EXPECT_EQ(sclose(s), 0);

    char data[] = "abc";
    Stream *r = sopenFixedByteArray(data, 3, "r");
    char out[8];
    // Asking for 8 bytes from a 3-byte array returns the 3 there are and sets S_EOF.
    EXPECT_EQ(sread_blok(out, 8, r), 3);
    EXPECT_TRUE(r->flags & S_EOF);
    EXPECT_EQ(sputc('x', r), -1);
    EXPECT_EQ(sclose(r), 0);
}

TEST(StreamByteArray, VariableArraysGrowAndKeepTheirData)
{
    const std::string data = pattern(30000);
    for (int32_t growth : {0, 1000}) {
        // Both a growth of 0 and of 1000 must grow from the initial 16 bytes to 30000 and keep
        // every byte.
        Stream *s = sopenVariableByteArray("w+", 16, growth);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(isFixedByteArray(s), 0);
        ASSERT_EQ(swrite_blok(data.data(), 20000, s), 20000);
        // Seeking past the end leaves a gap; writing there must fill bytes 20000 to 24999 with
        // zeros.
        ASSERT_EQ(sseek(s, 25000, SEEK_SET), 25000);  // past the end: a gap
        ASSERT_EQ(swrite_blok(data.data() + 25000, 5000, s), 5000);
        void *memory;
        int32_t length;
        ASSERT_EQ(getByteArrayProperties(s, &memory, &length), 0);
        ASSERT_EQ(length, 30000);
        std::string expected = data.substr(0, 20000) + std::string(5000, '\0') + data.substr(25000);
        EXPECT_TRUE(std::string(static_cast<char *>(memory), 30000) == expected) << growth;
        ASSERT_EQ(sseek(s, 19999, SEEK_SET), 19999);
        EXPECT_EQ(sgetc(s), static_cast<unsigned char>(data[19999]));
        // Byte 20000 lies in the gap, so it reads as 0.
        EXPECT_EQ(sgetc(s), 0);
        EXPECT_EQ(sclose(s), 0);
    }
}

// ---- Other stream calls --------------------------------------------------------------------

TEST(StreamMisc, LongFormattedTextIsWrittenWhole)
{
    TempDir dir;
    std::string path = dir / "printf";
    Stream *s = sopen(path.c_str(), "w");
    ASSERT_NE(s, nullptr);
    std::string text = pattern(9000);
    for (char &c : text)
        c = char('a' + (c & 15));
    // The result is 1 + 9000 + 1 + 2 = 9004 characters, and all of them must reach the file.
    EXPECT_EQ(stream_printf(s, "<%s>%d", text.c_str(), 42), 9004);
    EXPECT_EQ(sclose(s), 0);
    EXPECT_EQ(read_file(path), "<" + text + ">42");
}

TEST(StreamMisc, CloseOfAStreamThatIsNotOpenFails)
{
    // A zero-filled Stream that sopen never returned, and a null pointer, both make sclose fail.
    Stream fake{};
    EXPECT_EQ(sclose(&fake), -1);
    EXPECT_EQ(sclose(nullptr), -1);
    char memory[4];
    Stream *s = sopenFixedByteArray(memory, 4, "r");
    ASSERT_EQ(sclose(s), 0);
}

TEST(StreamMisc, ReopenSwitchesFileAndMode)
{
    TempDir dir;
    std::string first = dir / "first", second = dir / "second";
    write_file(second, "second text");
    Stream *s = sopen(first.c_str(), "w");
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(sputs("first text", s), 10);
    // sreopen returns the same stream object; the first file must already hold its buffered text
    // once the call returns.
    ASSERT_EQ(sreopen(second.c_str(), "r", s), s);
    EXPECT_EQ(read_file(first), "first text");
    char line[32];
    ASSERT_NE(sgets(line, sizeof line, s), nullptr);
    EXPECT_STREQ(line, "second text");
    // The new descriptor must also carry FD_CLOEXEC.
    EXPECT_TRUE(fcntl(sfileno(s), F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(sclose(s), 0);
}

TEST(StreamMisc, AlternativesOpenTheFirstFileThatExists)
{
    TempDir dir;
    std::string old_file = dir / "dx", new_file = dir / "dx.new";
    write_file(old_file, "old");
    // For reading, candidates separated by ';' are tried in order; the first that exists is
    // opened, and get_last_exploded_fname_ptr names it.
    std::string both = new_file + ";" + old_file;
    Stream *s = sopen(both.c_str(), "r");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(sgetc(s), 'o');
    EXPECT_EQ(std::string(get_last_exploded_fname_ptr()), old_file);
    sclose(s);
    write_file(new_file, "new");
    s = sopen(both.c_str(), "r");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(sgetc(s), 'n');
    sclose(s);
    errno = 0;
    // `/` binds tighter than `+`, so the name is "<dir>/a;<dir>/b"; with neither file present the
    // open fails with ENOENT.
    EXPECT_EQ(sopen((dir / "a;" + dir.path() + "/b").c_str(), "r"), nullptr);
    EXPECT_EQ(errno, ENOENT);
}

TEST(StreamMisc, LoginFormsNeverShowThePasswordAndDoNotOpen)
{
    std::vector<std::string> messages;
    static std::vector<std::string> *sink;
    sink = &messages;
    LogHookFunction old = log_set_log_hook([](const char *text) { sink->push_back(text); });
    int old_debug = DEBUG_LEVEL;
    // The raised DEBUG_LEVEL is expected to make sopen write a trace to stderr, which is captured
    // here and searched below.
    DEBUG_LEVEL = 0x400;
    testing::internal::CaptureStderr();
    const std::string password(32, 'S');
    errno = 0;
    // A name with user and secret parts must fail with ENOSYS, and the secret must not appear in
    // the exploded name.
    EXPECT_EQ(sopen((":user:" + password + ":/usr/vse@far!/etc/hosts").c_str(), "r"), nullptr);
    EXPECT_EQ(errno, ENOSYS);
    EXPECT_EQ(std::string(get_last_exploded_fname_ptr()).find(password), std::string::npos);
    // Without a path after the user parts, the name is rejected with EINVAL.
    EXPECT_EQ(sopen((":user:" + password).c_str(), "r"), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(sopen("far!/etc/hosts", "r"), nullptr);
    EXPECT_EQ(errno, ENOSYS);
    std::string trace = testing::internal::GetCapturedStderr();
    DEBUG_LEVEL = old_debug;
    log_set_log_hook(old);
    EXPECT_NE(trace.find("far!/etc/hosts"), std::string::npos);
    EXPECT_EQ(trace.find(password), std::string::npos);
    // The secret must appear neither in the trace nor in any logged message, while the name of the
    // remote file may.
    ASSERT_FALSE(messages.empty());  // the failed search of a remote file is logged
    for (const std::string &m : messages)
        EXPECT_EQ(m.find(password), std::string::npos) << m;
}

// ---- File-system operations ----------------------------------------------------------------------

TEST(StreamFiles, PathOperationsExpandVariablesAndRefuseRemoteNames)
{
    TempDir dir;
    // ${STRM_TEST_DIR} in the names below expands to this directory; an undefined variable makes
    // the call fail with EINVAL.
    setenv("STRM_TEST_DIR", dir.path().c_str(), 1);
    write_file(dir / "f", "content");
    EXPECT_EQ(stream_access("${STRM_TEST_DIR}/f", R_OK), 0);
    EXPECT_EQ(stream_access("${STRM_TEST_DIR}/none", R_OK), -1);
    errno = 0;
    EXPECT_EQ(stream_access("${STRM_UNDEFINED_VAR}/f", R_OK), -1);
    EXPECT_EQ(errno, EINVAL);
    // A remote name is refused with ENOSYS, as sopen refuses it.
    EXPECT_EQ(stream_access("far!/etc/hosts", R_OK), -1);
    EXPECT_EQ(errno, ENOSYS);

    struct stat status;
    ASSERT_EQ(stream_stat("${STRM_TEST_DIR}/f", &status), 0);
    EXPECT_EQ(status.st_size, 7);
    // stream_stat also records the expanded name, which must be the plain path of the file.
    EXPECT_EQ(std::string(get_last_exploded_fname_ptr()), dir / "f");
    // The ';' list is tried in order, so the missing "no" is passed over and "f" is the one that
    // gets examined.
    ASSERT_EQ(stream_stat_with_explode(("${STRM_TEST_DIR}/no;" + dir / "f").c_str(), &status), 0);
    EXPECT_EQ(std::string(get_last_exploded_fname_ptr()), dir / "f");
    EXPECT_EQ(stream_chmod("${STRM_TEST_DIR}/f", 0600), 0);
    ASSERT_EQ(stat((dir / "f").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_EQ(stream_chown("${STRM_TEST_DIR}/f", "root", "0"), 0);
    // An unknown user name makes the change fail.
    EXPECT_EQ(stream_chown("${STRM_TEST_DIR}/f", "no such user name", nullptr), -1);

    // Return values differ: stream_mkdir gives 1 when it creates the directory and 0 when it
    // already exists, stream_rmdir gives 0 for a directory that is not empty and 1 once it is
    // removed, and stream_unlink gives 0 or -1.
    EXPECT_EQ(stream_mkdir("${STRM_TEST_DIR}/sub"), 1);
    EXPECT_EQ(stream_mkdir("${STRM_TEST_DIR}/sub"), 0);
    write_file(dir / "sub/inner", "12345");
    EXPECT_EQ(stream_rmdir("${STRM_TEST_DIR}/sub"), 0);  // not empty
    EXPECT_EQ(stream_unlink("${STRM_TEST_DIR}/sub/inner"), 0);
    EXPECT_EQ(stream_unlink("${STRM_TEST_DIR}/sub/inner"), -1);
    EXPECT_EQ(stream_rmdir("${STRM_TEST_DIR}/sub"), 1);
    write_file(dir / "gone", "x");
    EXPECT_EQ(stream_rm("${STRM_TEST_DIR}/gone"), 1);
    EXPECT_FALSE(fs::exists(dir / "gone"));
    unsetenv("STRM_TEST_DIR");
}

TEST(StreamFiles, CopyAndMoveReportTheirResults)
{
    TempDir dir;
    const std::string data = pattern(10000);
    write_file(dir / "src", data);
    EXPECT_EQ(stream_cp((dir / "src").c_str(), (dir / "copy").c_str()), 0);
    EXPECT_TRUE(read_file(dir / "copy") == data);
    EXPECT_EQ(stream_cp((dir / "missing").c_str(), (dir / "copy2").c_str()), -1);
    // Copying a file onto itself must fail and leave the source intact.
    EXPECT_EQ(stream_cp((dir / "src").c_str(), (dir / "src").c_str()), -1);
    EXPECT_TRUE(read_file(dir / "src") == data);
    // A destination in a missing directory fails, and a remote destination fails with ENOSYS.
    EXPECT_EQ(stream_cp((dir / "src").c_str(), (dir / "nodir/x").c_str()), -1);
    EXPECT_EQ(stream_cp((dir / "src").c_str(), "far!/tmp/x"), -1);
    EXPECT_EQ(errno, ENOSYS);

    EXPECT_EQ(stream_mv((dir / "copy").c_str(), (dir / "moved").c_str()), 0);
    EXPECT_FALSE(fs::exists(dir / "copy"));
    EXPECT_TRUE(read_file(dir / "moved") == data);
    // The source has already been moved, so the second move fails.
    EXPECT_EQ(stream_mv((dir / "copy").c_str(), (dir / "moved2").c_str()), -1);
}

TEST(StreamFiles, DirectoryListingsAndDiskInformation)
{
    TempDir dir;
    fs::create_directories(dir / "b/deep/deeper");
    write_file(dir / "a", "1234");
    write_file(dir / "b/c", "");
    write_file(dir / "b/deep/deeper/x", "");
    // Depth 2 lists "b/deep" but not "b/deep/deeper" or its file; type 0 marks files, which carry
    // a size, and 1 marks directories.
    StreamDir *list = stream_opentree(dir.path().c_str(), 2);
    ASSERT_NE(list, nullptr);
    std::vector<std::string> names;
    char name[256];
    int16_t type;
    int32_t size, mtime;
    while (stream_readdir(list, name, sizeof name, &type, &size, &mtime) == 1)
        names.push_back(std::string(name) + ":" + std::to_string(type) + ":" +
                        std::to_string(type == 0 ? size : 0));
    EXPECT_EQ(names, (std::vector<std::string>{"a:0:4", "b:1:0", "b/c:0:0", "b/deep:1:0"}));
    // The call that reports the end leaves an empty name.
    EXPECT_EQ(name[0], '\0');
    ASSERT_EQ(stream_rewinddir(list), 0);
    // Two bytes hold one character and its terminator, so "a" and "b" fit and "b/c" fails with
    // ENAMETOOLONG.
    char tiny[2];
    EXPECT_EQ(stream_readdir(list, tiny, sizeof tiny, &type, &size, &mtime), 1);  // "a" fits
    EXPECT_EQ(stream_readdir(list, tiny, sizeof tiny, &type, &size, &mtime), 1);  // "b" too
    EXPECT_EQ(stream_readdir(list, tiny, sizeof tiny, &type, &size, &mtime), -1);  // "b/c" not
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_EQ(stream_closedir(list), 0);
    EXPECT_EQ(stream_opendir((dir / "none").c_str()), nullptr);

    char mount[1024];
    int16_t used = -1;
    int32_t free_mb = -1;
    ASSERT_EQ(stream_diskinfo(dir.path().c_str(), mount, sizeof mount, &used, &free_mb), 0);
    // The mount point must be a leading part of the directory's path, the used share must lie from
    // 0 to 100, and the free megabytes must not be negative.
    EXPECT_EQ(dir.path().rfind(mount, 0), 0u) << mount;  // a directory above it
    EXPECT_GE(used, 0);
    EXPECT_LE(used, 100);
    EXPECT_GE(free_mb, 0);
}
