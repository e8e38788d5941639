// Streams: the stream records and their list, buffer sharing, opening by
// object name, and the buffered reading, writing and positioning that every
// file, pipe, connection and memory stream of the system goes through.
#include "al_strm.h"
#include "al_byteorder.h"

#include "al_alloc.h"
#include "al_env.h"
#include "al_fpath.h"
#include "al_log.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <vector>

// Each row ties a mode text, which find_mode matches exactly, to the bits that system_flags turns
// into open flags and to the stream flags that new_stream starts from. A "b" row carries the same
// values as the row without it, so "rb" opens exactly like "r". A "t" row adds S_TEXT.
const StreamMode o_types[24] = {
    {"r", 0x404, S_READ},
    {"w", 0x701, S_WRITE},
    {"x", 0x711, S_WRITE},
    {"a", 0x509, S_WRITE},
    {"r+", 0x402, S_READ | S_WRITE},
    {"w+", 0x702, S_READ | S_WRITE},
    {"x+", 0x712, S_READ | S_WRITE},
    {"a+", 0x50a, S_READ | S_WRITE},
    {"rt", 0x804, S_READ | S_TEXT},
    {"wt", 0xb01, S_WRITE | S_TEXT},
    {"xt", 0xb11, S_WRITE | S_TEXT},
    {"at", 0x909, S_WRITE | S_TEXT},
    {"rt+", 0x802, S_READ | S_WRITE | S_TEXT},
    {"wt+", 0xb02, S_READ | S_WRITE | S_TEXT},
    {"xt+", 0xb12, S_READ | S_WRITE | S_TEXT},
    {"at+", 0x90a, S_READ | S_WRITE | S_TEXT},
    {"rb", 0x404, S_READ},
    {"wb", 0x701, S_WRITE},
    {"xb", 0x711, S_WRITE},
    {"ab", 0x509, S_WRITE},
    {"rb+", 0x402, S_READ | S_WRITE},
    {"wb+", 0x702, S_READ | S_WRITE},
    {"xb+", 0x712, S_READ | S_WRITE},
    {"ab+", 0x50a, S_READ | S_WRITE},
};

namespace {

// A buffer_size of -1 becomes this size in new_stream. This size and REMOTE_BUFFER are both served
// from buffer_pool and returned there, which works because a 4088-byte buffer fits in a 4096-byte
// pool entry.
constexpr int32_t DEFAULT_BUFFER = 4096;
constexpr int32_t REMOTE_BUFFER = 4088;  // a full write request is then 4096 bytes
// Stream records come only from the fixed storage below. Once mal_new_entry has no record left,
// new_stream fails with ENOMEM.
constexpr int STREAM_RECORDS = 16;
// Only a few pool buffers exist, which is why get_base_pool first tries to take over an idle
// stream's buffer.
constexpr int POOL_BUFFERS = 4;

// These bits are tested against DEBUG_LEVEL in _sopen. DEBUG_TRACE prints every candidate and open
// attempt; DEBUG_OPENS prints only successful opens.
constexpr int DEBUG_TRACE = 0x400;
constexpr int DEBUG_OPENS = 0x80000;

// Raw storage, aligned for Stream, from which stream_pool hands out records; new_stream then
// overwrites each record with a value-initialised Stream.
alignas(Stream) unsigned char stream_records[STREAM_RECORDS * sizeof(Stream)];
MalEntryPool stream_pool{stream_records, STREAM_RECORDS, int(sizeof(Stream)), -1, 0};

alignas(16) unsigned char pool_buffers[POOL_BUFFERS * DEFAULT_BUFFER];
MalEntryPool buffer_pool{pool_buffers, POOL_BUFFERS, DEFAULT_BUFFER, -1, 0};

// new_stream pushes each record at the head. is_open, free_stream and get_base_pool all walk this
// list.
Stream *stream_list;  // newest first
// Holds the name most recently given to stream_record_exploded, or an empty string when that name
// did not fit.
char last_exploded[AL_FNAME_SIZE];
// Until the IPC layer installs its own, an IPC stream has no descriptor.
int no_ipc_fileno(intptr_t) { return -1; }
// The hook sfileno calls for S_IPC streams; stream_set_ipc_fileno replaces it.
StreamIpcFilenoFn ipc_fileno = no_ipc_fileno;

// fd_read, fd_write, fd_seek and fd_close adapt the POSIX calls to the function-pointer signatures
// that screate_local installs. The handle is the descriptor itself.
int32_t fd_read(intptr_t handle, void *buffer, int32_t length)
{
    return int32_t(::read(int(handle), buffer, size_t(length)));
}

int32_t fd_write(intptr_t handle, const void *buffer, int32_t length)
{
    return int32_t(::write(int(handle), buffer, size_t(length)));
}

int64_t fd_seek(intptr_t handle, int64_t offset, int whence)
{
    return ::lseek(int(handle), off_t(offset), whence);
}

int fd_close(intptr_t handle) { return ::close(int(handle)); }

// Matching is exact, so a text missing from the table, such as "r+b", yields nullptr, and so does
// a null mode.
const StreamMode *find_mode(const char *mode)
{
    if (mode == nullptr)
        return nullptr;
    for (const StreamMode &row : o_types)
        if (std::strcmp(row.text, mode) == 0)
            return &row;
    return nullptr;
}

// O_RDWR is tested after O_WRONLY, so if both bits were set the result would be O_RDWR.
int system_flags(int bits)
{
    int flags = O_RDONLY;
    if (bits & MODE_WRONLY)
        flags = O_WRONLY;
    if (bits & MODE_RDWR)
        flags = O_RDWR;
    if (bits & MODE_APPEND)
        flags |= O_APPEND;
    if (bits & MODE_EXCL)
        flags |= O_EXCL;
    if (bits & MODE_CREAT)
        flags |= O_CREAT;
    if (bits & MODE_TRUNC)
        flags |= O_TRUNC;
    return flags;
}

// Linear search of the open list. It lets sclose and sreopen reject a pointer that was never
// opened or is already closed.
bool is_open(const Stream *stream)
{
    for (const Stream *s = stream_list; s; s = s->next)
        if (s == stream)
            return true;
    return false;
}

// A size of -1 means DEFAULT_BUFFER and 0 means unbuffered; any other negative size is EINVAL. No
// buffer is allocated here: base stays null until the first read or write calls get_base_pool.
Stream *new_stream(const StreamMode *mode, int extra_flags, int buffer_size)
{
    if (buffer_size == -1)
        buffer_size = DEFAULT_BUFFER;
    if (buffer_size < 0) {
        errno = EINVAL;
        return nullptr;
    }
    auto *s = static_cast<Stream *>(mal_new_entry(&stream_pool));
    if (s == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    *s = Stream{};
    s->buf_size = buffer_size;
    s->flags = uint16_t(mode->flags | extra_flags);
    s->handle = -1;
    s->next = stream_list;
    stream_list = s;
    return s;
}

// The size decides which allocator takes the buffer back, the same test get_base_pool used when it
// obtained it.
void release_buffer(Stream *s)
{
    if (s->base == nullptr)
        return;
    if (s->buf_size == DEFAULT_BUFFER || s->buf_size == REMOTE_BUFFER)
        mal_free_entry(&buffer_pool, s->base);
    else
        mal_free(s->base);
    s->base = s->cur = nullptr;
}

// Unlinks the record through a pointer-to-link walk, so removing the head needs no special case,
// then frees the buffer and the record.
void free_stream(Stream *s)
{
    for (Stream **link = &stream_list; *link; link = &(*link)->next)
        if (*link == s) {
            *link = s->next;
            break;
        }
    release_buffer(s);
    mal_free_entry(&stream_pool, s);
}

// Takes over the buffer of an idle stream of the same size, so that many
// open streams need few buffers; only when there is none is a new one made.
int get_base_pool(Stream *s)
{
    for (Stream *other = stream_list; other; other = other->next) {
        if (other == s || other->base == nullptr || other->buf_size != s->buf_size)
            continue;
        // A read buffer is idle once all its read-ahead has been consumed. A write buffer is idle
        // when it holds no unwritten data (not dirty, or write_room still equals buf_size).
        bool idle = (other->flags & S_RDBUF)
                        ? other->read_count == 0
                        : !(other->flags & S_DIRTY) || other->write_room == other->buf_size;
        if (!idle)
            continue;
        s->base = other->base;
        // The previous owner loses its buffer and its S_RDBUF and S_DIRTY state. Its next read or
        // write obtains a buffer again through get_base_pool.
        other->base = other->cur = nullptr;
        other->read_count = other->write_room = 0;
        other->flags &= uint16_t(~(S_RDBUF | S_DIRTY));
        s->cur = s->base;
        return 0;
    }
    if (s->buf_size == DEFAULT_BUFFER || s->buf_size == REMOTE_BUFFER)
        s->base = static_cast<unsigned char *>(mal_new_entry(&buffer_pool));
    else
        s->base = static_cast<unsigned char *>(
            mal_allocater(s->buf_size, MAL_GROUP2 | MAL_FREEABLE | MAL_ZERO));
    if (s->base == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    s->cur = s->base;
    return 0;
}

// Calls interrupted by a signal (EINTR) are repeated; any other failure or a 0 (end of data) goes
// straight back to the caller.
int32_t read_retry(Stream *s, void *buffer, int32_t length)
{
    for (;;) {
        int32_t n = s->read_fn ? s->read_fn(s->handle, buffer, length) : -1;
        if (n >= 0 || errno != EINTR)
            return n;
    }
}

// Writes all of it: interrupted and partial writes go on, a descriptor that
// is not ready is waited for. A write that makes no progress is an error.
int write_all(Stream *s, const unsigned char *data, int64_t length)
{
    if (s->write_fn == nullptr) {
        errno = EBADF;
        return -1;
    }
    while (length > 0) {
        // Each call is capped at 2^30 bytes so the length fits the int32_t parameter of write_fn.
        int32_t chunk = int32_t(std::min<int64_t>(length, 0x40000000));
        int32_t n = s->write_fn(s->handle, data, chunk);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            int fd = sfileno(s);
            // Waiting for POLLOUT is possible only when sfileno yields a descriptor; a would-block
            // error on a stream without one ends as a failure.
            if ((errno == EAGAIN || errno == EWOULDBLOCK) && fd >= 0) {
                pollfd ready{fd, POLLOUT, 0};
                if (poll(&ready, 1, -1) >= 0 || errno == EINTR)
                    continue;
            }
            return -1;
        }
        if (n == 0) {
            errno = EIO;
            return -1;
        }
        data += n;
        length -= n;
        // file_pos follows the underlying position as bytes actually leave.
        s->file_pos += n;
    }
    return 0;
}

// If there is no seek_fn or seeking fails, as on a pipe, file_pos keeps its previous value.
void query_position(Stream *s)
{
    int64_t position = s->seek_fn ? s->seek_fn(s->handle, 0, SEEK_CUR) : -1;
    if (position >= 0)
        s->file_pos = position;
}

// Before reading: unwritten data goes out, and after writing the position
// is asked again (an append stream writes at the end, wherever it was).
int enter_read_mode(Stream *s)
{
    if (s->flags & S_DIRTY) {
        if (sflush(s) != 0)
            return -1;
    }
    s->flags &= uint16_t(~S_DIRTY);
    s->write_room = 0;
    // Only a writable stream's position can have moved through writing; an IPC stream cannot be
    // positioned.
    if ((s->flags & S_WRITE) && !(s->flags & (S_RDBUF | S_IPC)))
        query_position(s);
    return 0;
}

// Before writing: read-ahead and given-back bytes are dropped and a seekable
// file is put back at the logical position, where the write belongs.
void leave_read_mode(Stream *s)
{
    if (!(s->flags & S_RDBUF) && s->n_pushed == 0)
        return;
    // The logical position must be taken before read_count and n_pushed are cleared, because
    // stream_stell subtracts them. Example: file_pos 4096 with 4000 unread bytes and 1 given-back
    // byte gives 95.
    int64_t position = (s->flags & S_IPC) ? -1 : stream_stell(s, 0);
    s->flags &= uint16_t(~S_RDBUF);
    s->read_count = 0;
    s->n_pushed = 0;
    if (s->base)
        s->cur = s->base;
    // The descriptor is moved back only when the logical position is known and the seek succeeds;
    // otherwise file_pos is left alone.
    if (position >= 0 && s->seek_fn && s->seek_fn(s->handle, position, SEEK_SET) >= 0)
        s->file_pos = position;
}

// Shared failure for an operation the stream's mode does not allow: errno EBADF, S_ERR set, -1
// returned.
int bad_direction(Stream *s)
{
    errno = EBADF;
    if (s)
        s->flags |= S_ERR;
    return -1;
}

// Called when the read-ahead is used up. It returns the first byte of a new fill and leaves the
// remaining bytes counted in read_count. An unbuffered stream reads a single byte each time.
int _sfilbuf(Stream *s)
{
    if (!(s->flags & S_READ))
        return bad_direction(s);
    if (enter_read_mode(s) != 0)
        return -1;
    if (s->buf_size == 0) {
        unsigned char c;
        int32_t n = read_retry(s, &c, 1);
        if (n == 1) {
            s->file_pos += 1;
            return c;
        }
        // A read of 0 sets only S_EOF; a failed read sets both S_EOF and S_ERR.
        s->flags |= n == 0 ? S_EOF : uint16_t(S_EOF | S_ERR);
        s->read_count = 0;
        return -1;
    }
    if (s->base == nullptr && get_base_pool(s) != 0) {
        s->flags |= S_ERR;
        return -1;
    }
    int32_t n = read_retry(s, s->base, s->buf_size);
    if (n <= 0) {
        // The buffer keeps the data of the last fill, still valid for seeks.
        s->flags |= n == 0 ? S_EOF : uint16_t(S_EOF | S_ERR);
        s->read_count = 0;
        return -1;
    }
    s->file_pos += n;
    s->flags |= S_RDBUF;
    // Byte 0 is being returned now, so reading resumes at base+1 with n-1 bytes left.
    s->cur = s->base + 1;
    s->read_count = n - 1;
    return s->base[0];
}

// Reached from sputc when write_room is 0. The full buffer is flushed first, then a fresh buffer
// is started that holds this byte.
int _sflsbuf(int c, Stream *s)
{
    if (!(s->flags & S_WRITE))
        return bad_direction(s);
    leave_read_mode(s);
    unsigned char byte = static_cast<unsigned char>(c);
    if (s->buf_size == 0) {
        if (write_all(s, &byte, 1) != 0) {
            s->flags |= S_ERR;
            return -1;
        }
        return byte;
    }
    if (sflush(s) != 0)
        return -1;
    if (s->base == nullptr && get_base_pool(s) != 0) {
        s->flags |= S_ERR;
        return -1;
    }
    s->cur = s->base;
    *s->cur++ = byte;
    // One byte of room is already used by c.
    s->write_room = s->buf_size - 1;
    s->flags |= S_DIRTY;
    return byte;
}

// Gives a byte back: into the buffer when it came from there, else onto the
// two-byte stack that is read before the buffer.
int give_back(int c, Stream *s)
{
    // A byte goes back into the buffer only when the stack is empty; otherwise the stack, which
    // sgetc reads first, would come out in the wrong order.
    if (s->n_pushed == 0 && s->buf_size > 0 && (s->flags & S_RDBUF) && s->base &&
        s->cur > s->base) {
        *--s->cur = static_cast<unsigned char>(c);
        ++s->read_count;
        return c & 0xff;
    }
    // When the stack is full the byte is refused and -1 returned.
    if (s->n_pushed == sizeof s->pushed)
        return -1;
    s->pushed[s->n_pushed++] = static_cast<unsigned char>(c);
    return c & 0xff;
}

// The line reader of sgets and sbgets. A line end that follows a full
// buffer is still taken, so that a line of exactly n-1 bytes does not leave
// an empty line behind.
char *read_line(char *buffer, int n, Stream *s, bool drop_cr)
{
    // A buffer smaller than 2 has no room for a byte plus the terminator. A stream already at EOF
    // or in error yields nullptr without reading.
    if (s == nullptr || buffer == nullptr || n < 2 || (s->flags & (S_EOF | S_ERR)))
        return nullptr;
    int stored = 0;
    bool any = false;
    for (;;) {
        int c = sgetc(s);
        if (c == -1)
            break;
        any = true;
        if (c == '\n')
            break;
        // With drop_cr, a CR followed by LF or by end of data ends the line and is not stored. A
        // lone CR is stored, and the byte after it is given back.
        if (c == '\r' && drop_cr) {
            int next = sgetc(s);
            if (next == '\n' || next == -1)
                break;
            if (stored == n - 1) {
                // The stack is read last-in first-out, so '\r' is pushed last and comes out first
                // on the next call, followed by the byte after it.
                give_back(next, s);
                give_back('\r', s);
                break;
            }
            give_back(next, s);
        } else if (stored == n - 1) {
            give_back(c, s);
            break;
        }
        buffer[stored++] = char(c);
    }
    buffer[stored] = '\0';
    // "any" is false only when end of data came before any byte; an empty line still returns the
    // buffer, holding "".
    return any ? buffer : nullptr;
}

// Keeps the text up to the second colon and masks the rest: ":u:pw@m!f" is printed as ":u:***".
void trace_open_failure(const char *name)
{
    // The login fields (the password among them) never reach a trace.
    std::string shown = name;
    size_t second = shown.find(':', 1);
    if (second != std::string::npos)
        shown = shown.substr(0, second + 1) + "***";
    std::fprintf(stderr,
                 "sopen(%s) failed.\nValid format ':user:passwd:vse@machine!file_path' or "
                 "'machine!file_path'.\n",
                 shown.c_str());
}

}  // namespace

// ---- Names ---------------------------------------------------------------

void stream_record_exploded(const char *name)
{
    // A name that does not fit clears the record instead of being cut short.
    if (name == nullptr || std::strlen(name) >= sizeof last_exploded)
        last_exploded[0] = '\0';
    else
        std::strcpy(last_exploded, name);
}

const char *get_last_exploded_fname_ptr() { return last_exploded; }

// out is cleared and ENAMETOOLONG set when out is null or size cannot hold the name plus its
// terminator.
int get_last_exploded_fname(char *out, size_t size)
{
    size_t length = std::strlen(last_exploded);
    if (out == nullptr || length >= size) {
        if (out && size)
            out[0] = '\0';
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(out, last_exploded, length + 1);
    return 0;
}

// Only the first candidate is taken. The returned pointer is the shared last_exploded buffer,
// which the next recorded name overwrites.
const char *get_explode_fname(const char *name)
{
    if (name == nullptr)
        return nullptr;
    ExplodeState state{};
    char candidate[AL_FNAME_SIZE];
    if (!_explode_fname("get_explode_fname", strip_login_prefix(name), candidate, 0, &state))
        return nullptr;
    stream_record_exploded(candidate);
    return last_exploded;
}

// ---- Opening and closing -------------------------------------------------

Stream *screate_local(int descriptor, const char *mode, int extra_flags, int buffer_size,
                      int *open_flags_out)
{
    // A local stream is a remote stream whose handle is a descriptor and whose functions are the
    // fd_ adapters. Asking for the position afterwards makes file_pos right for a descriptor that
    // is not at offset 0.
    int mode_bits = 0;
    Stream *s = screate_remote(descriptor, mode, extra_flags, buffer_size, fd_read, fd_write,
                               fd_seek, fd_close, &mode_bits);
    if (s == nullptr)
        return nullptr;
    // A descriptor of -1 is accepted, and the stream is then created without asking for a
    // position.
    if (descriptor >= 0)
        query_position(s);
    if (open_flags_out)
        *open_flags_out = system_flags(mode_bits);
    return s;
}

// mode_bits_out receives the table bits, which screate_local turns into open flags for its caller.
Stream *screate_remote(intptr_t handle, const char *mode, int extra_flags, int buffer_size,
                       StreamReadFn read, StreamWriteFn write, StreamSeekFn seek,
                       StreamCloseFn close, int *mode_bits_out)
{
    const StreamMode *row = find_mode(mode);
    if (row == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    Stream *s = new_stream(row, extra_flags, buffer_size);
    if (s == nullptr)
        return nullptr;
    s->read_fn = read;
    s->write_fn = write;
    s->seek_fn = seek;
    s->close_fn = close;
    s->handle = handle;
    if (mode_bits_out)
        *mode_bits_out = row->mode_bits;
    return s;
}

Stream *sdopen(int descriptor, const char *mode)
{
    return screate_local(descriptor, mode, 0, DEFAULT_BUFFER, nullptr);
}

// -1 selects DEFAULT_BUFFER in new_stream.
Stream *sopen(const char *name, const char *mode) { return _sopen("sopen", name, mode, -1); }

Stream *sopen_ex(const char *name, const char *mode, int buffer_size)
{
    return _sopen("sopen", name, mode, buffer_size);
}

// Tries each candidate name produced by _explode_fname until one opens. It records which name was
// used and leaves errno explaining a failure.
Stream *_sopen(const char *caller, const char *name, const char *mode, int buffer_size)
{
    const StreamMode *row = find_mode(mode);
    // -1 is the only negative size allowed, meaning the default; 0 opens unbuffered.
    if (name == nullptr || row == nullptr || buffer_size < -1) {
        errno = EINVAL;
        return nullptr;
    }
    int debug = DEBUG_LEVEL;
    const char *object = name;
    // For a login name, only the part after the last '@' is searched: ":u:pw@m!f" searches "m!f".
    if (name[0] == ':') {
        const char *at = std::strrchr(name, '@');
        if (at == nullptr) {
            if (debug & DEBUG_TRACE)
                trace_open_failure(name);
            errno = EINVAL;
            return nullptr;
        }
        object = at + 1;
    }

    // Cleared so that a search yielding no candidate at all ends with ENOENT at the end of this
    // function.
    errno = 0;
    ExplodeState state{};
    char candidate[AL_FNAME_SIZE];
    Stream *s = nullptr;
    bool refused = false;
    for (;;) {
        // At the end of the search errno tells why the last candidate failed.
        if (!_explode_fname(caller, object, candidate, 0, &state))
            break;
        if (debug & DEBUG_TRACE)
            std::fprintf(stderr, "explode: %s, %s, %s\n", object, mode, strip_login_prefix(candidate));
        if (std::strchr(candidate, '!')) {
            // A file on another machine needs the file server of the IPC layer.
            errno = ENOSYS;
            if (debug & DEBUG_TRACE)
                std::fprintf(stderr, "r_open(%s), fd %d errno %d\n", strip_login_prefix(candidate), -1, errno);
            continue;
        }
        // 0666 applies only when O_CREAT is set, and the process umask still reduces it.
        int fd = ::open(candidate, system_flags(row->mode_bits) | O_CLOEXEC, 0666);
        int error = errno;
        if (debug & DEBUG_TRACE)
            std::fprintf(stderr, "open(%s), fd %d errno %d\n", candidate, fd, fd < 0 ? error : 0);
        if (fd >= 0) {
            // If no stream record can be had, the descriptor is closed with the record's errno
            // kept.
            s = screate_local(fd, mode, 0, buffer_size, nullptr);
            if (s == nullptr) {
                error = errno;
                ::close(fd);
                errno = error;
                break;
            }
            if (debug & DEBUG_OPENS)
                std::fprintf(stderr, "open   %s\n", candidate);
            break;
        }
        errno = error;
        // A write that is refused must not land in a later candidate instead.
        if (error == EACCES && std::strchr(mode, 'w')) {
            refused = true;
            break;
        }
    }
    // The recorded name is the refused candidate, the name that opened, or the searched object
    // when nothing opened.
    int error = errno;
    if (refused)
        stream_record_exploded(strip_login_prefix(candidate));
    else if (s)
        stream_record_exploded(state.last);
    else
        stream_record_exploded(object);
    if (debug & DEBUG_TRACE)
        std::fprintf(stderr, "sopen(%s) 0x%x\n", object, unsigned(uintptr_t(s)));
    // errno is 0 after a successful open.
    errno = s ? 0 : (error ? error : ENOENT);
    return s;
}

// A flush failure makes the result -1, but the handle is still closed and the record freed. A
// close error replaces the flush error in errno.
int sclose(Stream *s)
{
    if (s == nullptr || !is_open(s)) {
        errno = EBADF;
        return -1;
    }
    int result = 0;
    if ((s->flags & S_DIRTY) && sflush(s) != 0)
        result = -1;
    int error = errno;
    release_buffer(s);
    // Streams addressed by handle treat 0 as having no handle; descriptor streams use -1.
    bool by_handle = s->flags & (S_IPC | S_REMOTE | S_BYTEARRAY);
    if (s->close_fn && (by_handle ? s->handle != 0 : s->handle != -1)) {
        if (s->close_fn(s->handle) != 0) {
            error = errno;
            result = -1;
        }
    }
    free_stream(s);
    errno = error;
    return result;
}

// Only descriptor streams can be reopened. The record and its buffer are kept, and so are S_UNBUF
// and S_LINEBUF.
Stream *sreopen(const char *name, const char *mode, Stream *s)
{
    if (s == nullptr || !is_open(s) || (s->flags & (S_IPC | S_REMOTE | S_BYTEARRAY))) {
        errno = EBADF;
        return nullptr;
    }
    const StreamMode *row = find_mode(mode);
    if (row == nullptr || name == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    char path[AL_FNAME_SIZE];
    if (!expand_fname(name, path, sizeof path)) {
        if (errno != ENAMETOOLONG)
            errno = EINVAL;
        return nullptr;
    }
    if (std::strchr(path, '!')) {
        // A file on another machine needs the file server of the IPC layer.
        errno = ENOSYS;
        return nullptr;
    }
    if (s->flags & S_DIRTY)
        sflush(s);
    if (s->handle != -1)
        ::close(int(s->handle));
    s->handle = -1;
    s->read_count = s->write_room = 0;
    s->cur = s->base;
    s->n_pushed = 0;
    s->file_pos = 0;
    s->flags = uint16_t(row->flags | (s->flags & (S_UNBUF | S_LINEBUF)));
    int fd = ::open(path, system_flags(row->mode_bits) | O_CLOEXEC, 0);
    // On failure the record stays listed with handle -1, so sclose can still free it without
    // calling close.
    if (fd < 0)
        return nullptr;
    s->handle = fd;
    query_position(s);
    stream_record_exploded(path);
    return s;
}

// ---- Reading ----------------------------------------------------------------

int sgetc(Stream *s)
{
    // Order of reading: given-back bytes, then buffered bytes, then a refill.
    if (s == nullptr)
        return -1;
    if (s->n_pushed)
        return s->pushed[--s->n_pushed];
    if (s->read_count > 0) {
        --s->read_count;
        return *s->cur++;
    }
    return _sfilbuf(s);
}

// -1 (end of data) cannot be given back, and neither can a byte on a stream not opened for
// reading.
int sungetc(int c, Stream *s)
{
    if (s == nullptr || c == -1 || !(s->flags & S_READ))
        return -1;
    return give_back(c, s);
}

// sgets drops a CR before LF; sbgets keeps every byte.
char *sgets(char *buffer, int n, Stream *s) { return read_line(buffer, n, s, true); }

char *sbgets(char *buffer, int n, Stream *s) { return read_line(buffer, n, s, false); }

int32_t sread_blok(void *buffer, int32_t length, Stream *s)
{
    if (s == nullptr || !(s->flags & S_READ))
        return bad_direction(s);
    if (buffer == nullptr || length < 0) {
        errno = EINVAL;
        return -1;
    }
    auto *out = static_cast<unsigned char *>(buffer);
    int32_t got = 0;
    // Given-back bytes are delivered before anything else.
    while (got < length && s->n_pushed)
        out[got++] = s->pushed[--s->n_pushed];

    // With no buffer, read_fn is called until the request is met or end of data or an error stops
    // it.
    if (s->buf_size == 0) {
        while (got < length) {
            int32_t n = read_retry(s, out + got, length - got);
            if (n <= 0) {
                s->flags |= n == 0 ? S_EOF : S_ERR;
                break;
            }
            got += n;
            s->file_pos += n;
        }
        return got;
    }

    // If bytes were already delivered, they are reported instead of the flush error.
    if (enter_read_mode(s) != 0)
        return got ? got : -1;
    int32_t take = std::min(s->read_count, length - got);
    if (take > 0) {
        std::memcpy(out + got, s->cur, size_t(take));
        s->cur += take;
        s->read_count -= take;
        got += take;
    }
    int32_t wanted = length - got;
    // Example with a 4096-byte buffer and 10000 bytes wanted: 8192 bytes are read straight into
    // the caller's memory and the last 1808 through the buffer.
    if (wanted >= s->buf_size) {
        // Whole buffers go straight into the caller's memory.
        int32_t whole = wanted - wanted % s->buf_size;
        int32_t direct = 0;
        // After a direct read the buffer's contents no longer sit just before file_pos, so
        // in-buffer seeks must not use them.
        s->flags &= uint16_t(~S_RDBUF);
        while (direct < whole) {
            int32_t n = read_retry(s, out + got + direct, whole - direct);
            if (n <= 0) {
                s->flags |= n == 0 ? S_EOF : uint16_t(S_EOF | S_ERR);
                return got + direct;
            }
            direct += n;
            s->file_pos += n;
        }
        got += direct;
        wanted -= direct;
    }
    if (wanted > 0) {
        if (s->base == nullptr && get_base_pool(s) != 0) {
            s->flags |= S_ERR;
            return got;
        }
        int32_t have = 0;
        // The buffer is filled until it holds at least the wanted bytes or end of data is reached.
        // The bytes beyond wanted stay behind as read-ahead.
        while (have < wanted) {
            int32_t n = read_retry(s, s->base + have, s->buf_size - have);
            if (n <= 0) {
                s->flags |= n == 0 ? S_EOF : uint16_t(S_EOF | S_ERR);
                break;
            }
            have += n;
            s->file_pos += n;
        }
        s->flags |= S_RDBUF;
        take = std::min(have, wanted);
        std::memcpy(out + got, s->base, size_t(take));
        got += take;
        s->cur = s->base + take;
        s->read_count = have - take;
    }
    // Any short count marks end of data, including one caused by an error.
    if (got < length)
        s->flags |= S_EOF;
    return got;
}

// Skips by consuming given-back bytes first, then buffered bytes, then whole buffers by seeking
// when possible, and finally reads what is left.
int sskip(Stream *s, int64_t count)
{
    if (s == nullptr || !(s->flags & S_READ))
        return bad_direction(s);
    if (count < 0) {
        errno = EINVAL;
        return -1;
    }
    while (count > 0 && s->n_pushed) {
        --s->n_pushed;
        --count;
    }
    if (count == 0)
        return 0;
    if (enter_read_mode(s) != 0)
        return -1;
    int32_t take = int32_t(std::min<int64_t>(s->read_count, count));
    s->cur += take;
    s->read_count -= take;
    count -= take;
    // A seek of 0 from the current position is used to probe whether the handle can be positioned
    // at all.
    bool seekable = !(s->flags & S_IPC) && s->seek_fn && s->seek_fn(s->handle, 0, SEEK_CUR) >= 0;
    // Example with a 4096-byte buffer and 10000 bytes to skip: 8192 are skipped by seeking and
    // 1808 by reading. With no buffer, everything is sought.
    int64_t whole = s->buf_size ? count - count % s->buf_size : count;
    if (seekable && whole > 0) {
        if (sseek(s, whole, SEEK_CUR) < 0)
            return -1;
        count -= whole;
    }
    while (count > 0) {
        if (s->read_count > 0) {
            take = int32_t(std::min<int64_t>(s->read_count, count));
            s->cur += take;
            s->read_count -= take;
            count -= take;
            continue;
        }
        // _sfilbuf consumes the byte it returns, so that byte counts toward the skip.
        if (_sfilbuf(s) == -1)
            return -1;
        --count;
    }
    return 0;
}

// ---- Writing ----------------------------------------------------------------

int sflush(Stream *s)
{
    // Any read-ahead is dropped first, which moves the descriptor back to the logical position
    // before buffered data is written there.
    if (s == nullptr || !(s->flags & S_WRITE))
        return bad_direction(s);
    if ((s->flags & S_RDBUF) || s->n_pushed)
        leave_read_mode(s);
    s->read_count = 0;
    if ((s->flags & S_DIRTY) && s->base && s->cur > s->base) {
        if (write_all(s, s->base, s->cur - s->base) != 0) {
            int error = errno;
            log_mesg(__FILE_NAME__, __LINE__, "strm", 0, "sflush(): write error");
            // After a write failure the buffered bytes are discarded and S_ERR set, so they are
            // not written again later.
            s->cur = s->base;
            s->write_room = 0;
            s->flags &= uint16_t(~(S_DIRTY | S_RDBUF));
            s->flags |= S_ERR;
            errno = error;
            return -1;
        }
    }
    if (s->base)
        s->cur = s->base;
    s->write_room = 0;
    s->flags &= uint16_t(~(S_RDBUF | S_DIRTY));
    return 0;
}

// The fast path stores into the buffer while room remains. An unbuffered stream, or a
// line-buffered one writing '\n', is flushed immediately afterward.
int sputc(int c, Stream *s)
{
    if (s == nullptr)
        return -1;
    int result;
    if (s->write_room > 0) {
        *s->cur++ = static_cast<unsigned char>(c);
        --s->write_room;
        result = c & 0xff;
    } else {
        result = _sflsbuf(c, s);
    }
    if (result == -1)
        return -1;
    if ((s->flags & S_UNBUF) || (c == '\n' && (s->flags & S_LINEBUF))) {
        if (sflush(s) != 0)
            return -1;
    }
    return result;
}

int sputs(const char *text, Stream *s)
{
    if (text == nullptr) {
        errno = EINVAL;
        return -1;
    }
    // No newline is added. The result is the byte count, or -1.
    return swrite_blok(text, int32_t(std::strlen(text)), s);
}

int32_t swrite_blok(const void *buffer, int32_t length, Stream *s)
{
    if (s == nullptr || !(s->flags & S_WRITE))
        return bad_direction(s);
    if (buffer == nullptr || length < 0) {
        errno = EINVAL;
        return -1;
    }
    if (length == 0)
        return 0;
    leave_read_mode(s);
    auto *data = static_cast<const unsigned char *>(buffer);
    if (s->buf_size == 0) {
        if (write_all(s, data, length) != 0) {
            s->flags |= S_ERR;
            return -1;
        }
        return length;
    }
    // A clean buffer is restarted at its base with its full size as room.
    if (!(s->flags & S_DIRTY)) {
        if (s->base == nullptr && get_base_pool(s) != 0) {
            s->flags |= S_ERR;
            return -1;
        }
        s->cur = s->base;
        s->write_room = s->buf_size;
    }
    if (length <= s->write_room) {
        std::memcpy(s->cur, data, size_t(length));
        s->cur += length;
        s->write_room -= length;
        s->flags |= S_DIRTY;
        return length;
    }
    // Example with a 4096-byte buffer, 100 bytes of room and 10000 bytes to write: 100 fill the
    // buffer and are flushed, 8192 go out directly, and 1708 stay buffered.
    int32_t part = s->write_room;
    std::memcpy(s->cur, data, size_t(part));
    s->cur += part;
    s->write_room = 0;
    s->flags |= S_DIRTY;
    if (sflush(s) != 0)
        return -1;
    data += part;
    int32_t rest = length - part;
    int32_t whole = rest - rest % s->buf_size;
    if (whole > 0) {
        if (write_all(s, data, whole) != 0) {
            s->flags |= S_ERR;
            return -1;
        }
        data += whole;
        rest -= whole;
    }
    if (rest > 0) {
        if (s->base == nullptr && get_base_pool(s) != 0) {
            s->flags |= S_ERR;
            return -1;
        }
        std::memcpy(s->base, data, size_t(rest));
        s->cur = s->base + rest;
        s->write_room = s->buf_size - rest;
        s->flags |= S_DIRTY;
    }
    return length;
}

int stream_printf(Stream *s, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    va_list again;
    // The copy is needed because the first vsnprintf consumes args, and the second pass must walk
    // the same arguments again.
    va_copy(again, args);
    char small[512];
    int length = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    const char *text = small;
    std::vector<char> large;
    if (length >= int(sizeof small)) {
        large.resize(size_t(length) + 1);
        std::vsnprintf(large.data(), large.size(), format, again);
        text = large.data();
    }
    va_end(again);
    // A negative length means vsnprintf failed, and nothing is written.
    if (length < 0)
        return -1;
    if (length > 0 && swrite_blok(text, length, s) != length)
        return -1;
    return length;
}

// ---- Positioning --------------------------------------------------------------

int64_t sseek(Stream *s, int64_t offset, int whence)
{
    if (s == nullptr) {
        errno = EBADF;
        return -1;
    }
    if ((s->flags & S_IPC) || s->seek_fn == nullptr) {
        errno = ESPIPE;
        return -1;
    }
    if (whence < SEEK_SET || whence > SEEK_END) {
        errno = EINVAL;
        return -1;
    }
    if (s->buf_size == 0) {
        // Given-back bytes put the logical position behind the file's, so a relative seek is
        // corrected by their count.
        if (whence == SEEK_CUR)
            offset -= s->n_pushed;
        int64_t position = s->seek_fn(s->handle, offset, whence);
        if (position < 0) {
            s->flags |= S_ERR;
            return -1;
        }
        s->n_pushed = 0;
        s->file_pos = position;
        s->flags &= uint16_t(~(S_EOF | S_ERR));
        return position;
    }
    if ((s->flags & S_DIRTY) && sflush(s) != 0)
        return -1;
    // A target still inside the last fill is reached by moving cur, with no system call. Example:
    // file_pos 8192 after a 4096-byte fill, so start is 4096; SEEK_SET to 5000 gives cur base+904
    // and read_count 3192.
    if ((s->flags & S_RDBUF) && s->base) {
        int64_t fill = (s->cur - s->base) + s->read_count;
        int64_t start = s->file_pos - fill;
        int64_t target = -1;
        if (whence == SEEK_SET)
            target = offset;
        else if (whence == SEEK_CUR)
            target = s->file_pos - s->read_count - s->n_pushed + offset;
        else if (offset == 0 && fill < s->buf_size)
            target = s->file_pos;  // the last fill met the end of the file
        if (target >= start && target <= s->file_pos) {
            s->cur = s->base + (target - start);
            s->read_count = int32_t(s->file_pos - target);
            s->n_pushed = 0;
            s->flags &= uint16_t(~(S_EOF | S_ERR));
            return target;
        }
        // The descriptor is ahead of the logical position by the read-ahead, so a relative seek
        // outside the buffer is turned into an absolute one.
        if (whence == SEEK_CUR) {
            offset = target;
            whence = SEEK_SET;
        }
    } else if (whence == SEEK_CUR) {
        int64_t here = stream_stell(s, 0);
        if (here < 0) {
            s->flags |= S_ERR;
            return -1;
        }
        offset += here;
        whence = SEEK_SET;
    }
    if (whence == SEEK_SET && offset < 0) {
        errno = EINVAL;
        s->flags |= S_ERR;
        return -1;
    }
    int64_t position = s->seek_fn(s->handle, offset, whence);
    if (position < 0) {
        s->flags |= S_ERR;
        return -1;
    }
    // After a real seek, no buffered or given-back data is valid any more.
    s->read_count = s->write_room = 0;
    s->file_pos = position;
    s->cur = s->base;
    s->n_pushed = 0;
    s->flags &= uint16_t(~(S_RDBUF | S_EOF | S_ERR | S_DIRTY));
    return position;
}

int64_t stream_stell(Stream *s, int raw)
{
    if (s == nullptr) {
        errno = EBADF;
        return -1;
    }
    if ((s->flags & S_IPC) || s->seek_fn == nullptr) {
        errno = ESPIPE;
        return -1;
    }
    if (s->buf_size == 0) {
        int64_t position = s->seek_fn(s->handle, 0, SEEK_CUR);
        return position < 0 ? -1 : position - s->n_pushed;
    }
    // raw returns the handle's own position, ignoring buffered and given-back bytes.
    if (raw)
        return s->seek_fn(s->handle, 0, SEEK_CUR);
    // While reading, the logical position is the handle position minus the bytes not yet consumed.
    if ((s->flags & S_RDBUF) || !(s->flags & S_WRITE))
        return s->file_pos - s->read_count - s->n_pushed;
    int64_t position = s->seek_fn(s->handle, 0, SEEK_CUR);
    if (position < 0)
        return -1;
    // Bytes still waiting in the write buffer count as already written.
    if ((s->flags & S_DIRTY) && s->base)
        position += s->cur - s->base;
    return position;
}

int sfileno(Stream *s)
{
    // Remote and byte-array streams have no descriptor; an IPC stream asks the installed hook.
    if (s == nullptr || (s->flags & (S_REMOTE | S_BYTEARRAY)))
        return -1;
    if (s->flags & S_IPC)
        return ipc_fileno(s->handle);
    return int(s->handle);
}

// Passing null restores the hook that reports no descriptor.
void stream_set_ipc_fileno(StreamIpcFilenoFn function) { ipc_fileno = function ? function : no_ipc_fileno; }

// ---- Portable binary values -----------------------------------------------------

int w_short(Stream *s, int value)
{
    // The value is cut to 16 bits and written high byte first: 0x1234 becomes the bytes 12 34.
    unsigned char bytes[2];
    be_put16(bytes, uint16_t(value));
    return swrite_blok(bytes, 2, s) == 2 ? 0 : -1;
}

int w_long(Stream *s, int32_t value)
{
    unsigned char bytes[4];
    be_put32(bytes, uint32_t(value));
    return swrite_blok(bytes, 4, s) == 4 ? 0 : -1;
}

int32_t r_short(Stream *s)
{
    unsigned char bytes[2];
    // The value is read unsigned, from 0 to 65535, so a failure's -1 cannot be mistaken for a
    // value.
    if (sread_blok(bytes, 2, s) != 2)
        return -1;
    return be_get_u16(bytes);
}

// Four bytes, high byte first, returned as a signed value.
int32_t r_long(Stream *s)
{
    unsigned char bytes[4];
    if (sread_blok(bytes, 4, s) != 4)
        return -1;
    return be_get_s32(bytes);
}

// Reads up to a NUL byte or end of data. A string that would not fit in size-1 bytes sets S_ERR
// and EIO, and leaves what was read terminated in the buffer.
int32_t r_string_n(Stream *s, char *buffer, int32_t size)
{
    if (s == nullptr || buffer == nullptr || size <= 0) {
        errno = EINVAL;
        return -1;
    }
    int32_t length = 0;
    int c;
    while ((c = sgetc(s)) > 0) {
        if (length == size - 1) {
            buffer[length] = '\0';
            s->flags |= S_ERR;
            errno = EIO;
            return -1;
        }
        buffer[length++] = char(c);
    }
    buffer[length] = '\0';
    // End of data without a NUL still returns the bytes read, unless the stream is in error.
    if (c == -1 && (s->flags & S_ERR))
        return -1;
    return length;
}

int32_t r_string_s(Stream *s, std::string &text, size_t max)
{
    text.clear();
    if (s == nullptr) {
        errno = EINVAL;
        return -1;
    }
    int c;
    while ((c = sgetc(s)) > 0) {
        // max bounds the length without the terminator; one more byte sets S_ERR.
        if (text.size() == max) {
            s->flags |= S_ERR;
            errno = EIO;
            return -1;
        }
        text.push_back(char(c));
    }
    if (c == -1 && (s->flags & S_ERR))
        return -1;
    return int32_t(text.size());
}

int w_string(Stream *s, const char *text)
{
    if (text == nullptr) {
        errno = EINVAL;
        return -1;
    }
    // The terminator is written too, so r_string_n and r_string_s know where the string ends.
    int32_t length = int32_t(std::strlen(text)) + 1;
    return swrite_blok(text, length, s) == length ? 0 : -1;
}
