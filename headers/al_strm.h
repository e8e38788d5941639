// Streams: the one buffered input/output type of the system, for files,
// pipes, descriptors and memory buffers, opened by object name (al_fpath.h),
// with the big-endian readers and writers that encode every wire of the
// system, record locks, and file-system operations on names.
//
// Files on other machines (names with "machine!" after explosion, and the
// login form ":user:passwd:root@machine!path") need the file server of the
// IPC layer, which is not part of this library: such names fail with ENOSYS.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/stat.h>

// Stream flags.
inline constexpr uint16_t S_READ = 0x0001;       // readable
inline constexpr uint16_t S_WRITE = 0x0002;      // writable
inline constexpr uint16_t S_UNBUF = 0x0004;      // flush after every sputc
inline constexpr uint16_t S_RDBUF = 0x0008;      // the buffer holds read-ahead data
inline constexpr uint16_t S_EOF = 0x0010;        // end of file met
inline constexpr uint16_t S_ERR = 0x0020;        // an error occurred
inline constexpr uint16_t S_LINEBUF = 0x0040;    // flush after a line end written with sputc
inline constexpr uint16_t S_DIRTY = 0x0080;      // the buffer holds unwritten data
inline constexpr uint16_t S_TEXT = 0x0100;       // opened in text mode
inline constexpr uint16_t S_IPC = 0x0200;        // IPC connection: no seek, no tell
inline constexpr uint16_t S_REMOTE = 0x0400;     // file on another machine
inline constexpr uint16_t S_PIPE = 0x0800;       // IPC connection over a pipe
inline constexpr uint16_t S_SOCKET = 0x4000;     // IPC connection over a socket
inline constexpr uint16_t S_BYTEARRAY = 0x8000;  // stream on memory

// Portable open flags (mode bits), mapped to the system's for local files.
inline constexpr int MODE_WRONLY = 0x001;
inline constexpr int MODE_RDWR = 0x002;
inline constexpr int MODE_RDONLY = 0x004;
inline constexpr int MODE_APPEND = 0x008;
inline constexpr int MODE_EXCL = 0x010;
inline constexpr int MODE_CREAT = 0x100;
inline constexpr int MODE_TRUNC = 0x200;
inline constexpr int MODE_BINARY = 0x400;
inline constexpr int MODE_TEXT = 0x800;

// One accepted mode text with its mode bits and stream flags.
struct StreamMode {
    const char *text;
    int mode_bits;
    uint16_t flags;
};

// The 24 accepted mode texts ("r" ... "at+", "rb" ... "ab+"); no other
// spelling or order of letters is accepted.
extern const StreamMode o_types[24];

// Access functions of a stream; each takes the stream's handle first.
// read/write: count or -1; seek: new position or -1; close: 0 or -1.
using StreamReadFn = int32_t (*)(intptr_t handle, void *buffer, int32_t length);
using StreamWriteFn = int32_t (*)(intptr_t handle, const void *buffer, int32_t length);
using StreamSeekFn = int64_t (*)(intptr_t handle, int64_t offset, int whence);
using StreamCloseFn = int (*)(intptr_t handle);

struct FileServerConn;  // connection to a file server (IPC layer)

struct Stream {
    int32_t read_count;  // bytes still to be read from the buffer
    int32_t write_room;  // space left for writing in the buffer
    int32_t buf_size;    // 0: unbuffered
    unsigned char *cur;  // current position in the buffer
    unsigned char *base; // the buffer; none until first use
    FileServerConn *server;
    StreamReadFn read_fn;
    StreamWriteFn write_fn;
    StreamSeekFn seek_fn;
    StreamCloseFn close_fn;
    intptr_t handle;     // descriptor, connection or byte-array descriptor
    int64_t file_pos;    // underlying position just after the buffered data
    Stream *next;        // list of open streams
    uint16_t flags;
    uint16_t remote_handle;
    // Bytes given back that the buffer could not take (unbuffered streams,
    // or a byte given back across a refill); the last one is read first.
    uint8_t pushed[2];
    uint8_t n_pushed;
};

// ---- Opening and closing ---------------------------------------------------

// Opens the first openable candidate of the object name. buffer_size -1
// means 4096, 0 unbuffered. nullptr with errno set when nothing opens; a
// write refused with EACCES does not fall through to further candidates.
// Local files are opened close-on-exec.
Stream *sopen(const char *name, const char *mode);
Stream *sopen_ex(const char *name, const char *mode, int buffer_size);

// sopen_ex whose end-of-search message names caller (for the object layer).
Stream *_sopen(const char *caller, const char *name, const char *mode, int buffer_size);

// A stream of 4096-byte buffer on an open descriptor; the descriptor's own
// flags (close-on-exec included) are left as they are.
Stream *sdopen(int descriptor, const char *mode);

// Stream records. screate_local works on a descriptor and hands out the
// system's open flags of the mode; screate_remote takes the four access
// functions and hands out the mode bits. extra_flags are added to the mode's
// stream flags; buffer_size -1 means 4096. nullptr for an unknown mode.
Stream *screate_local(int descriptor, const char *mode, int extra_flags, int buffer_size,
                      int *open_flags_out);
Stream *screate_remote(intptr_t handle, const char *mode, int extra_flags, int buffer_size,
                       StreamReadFn read, StreamWriteFn write, StreamSeekFn seek,
                       StreamCloseFn close, int *mode_bits_out);

// Writes out unwritten data, gives the buffer back, closes the handle and
// frees the record. -1 if the stream is not open, or if writing or closing
// failed (then some bytes stayed unwritten).
int sclose(Stream *stream);

// Reopens a local stream on name (variables expanded) with another mode, in
// the same record. Files it creates get permission 0.
Stream *sreopen(const char *name, const char *mode, Stream *stream);

// Streams on memory (unbuffered: the memory is the buffer). A fixed array
// reads and writes within the given memory; "w" modes start it empty, the
// others with all of it as data. A variable array owns memory that grows
// (initial_size <= 0 means 4096; growth 0 doubles). Reading stops at the
// high-water mark.
Stream *sopenFixedByteArray(void *memory, int32_t length, const char *mode);
Stream *sopenVariableByteArray(const char *mode, int32_t initial_size, int32_t growth);
int isFixedByteArray(Stream *stream);  // 1, 0, or -1 for another kind of stream
// The memory and the length of the data in it (the high-water mark).
int getByteArrayProperties(Stream *stream, void **memory, int32_t *length);
int setVariableByteArrayProperties(Stream *stream, int32_t growth);

// ---- Character and block input and output ----------------------------------

int sgetc(Stream *stream);               // next byte, or -1
int sputc(int c, Stream *stream);        // c, or -1
int sungetc(int c, Stream *stream);      // c, or -1
// A text line of at most n-1 bytes without its line end; a carriage return
// right before the line end (or the end of the data) is dropped, any other
// kept. A longer line comes in pieces. nullptr once end of file or an error
// was met (until a seek) and no byte was read. sbgets keeps every carriage
// return.
char *sgets(char *buffer, int n, Stream *stream);
char *sbgets(char *buffer, int n, Stream *stream);
int sputs(const char *text, Stream *stream);                    // length, or -1
int32_t sread_blok(void *buffer, int32_t length, Stream *stream);  // bytes read, -1
int32_t swrite_blok(const void *buffer, int32_t length, Stream *stream);  // length, -1
// Writes out all unwritten data, waiting for a descriptor that is not ready
// and going on after partial writes. 0, or -1 on a write error or a write
// that makes no progress (the data is then dropped and logged).
int sflush(Stream *stream);
int sskip(Stream *stream, int64_t count);                        // 0 or -1
int64_t sseek(Stream *stream, int64_t offset, int whence);       // position or -1
int64_t stream_stell(Stream *stream, int raw);                   // position or -1
int sfileno(Stream *stream);                                     // descriptor or -1
// Formats and writes the whole text whatever its length; the number of
// characters formatted, or -1.
int stream_printf(Stream *stream, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Descriptor of an IPC stream's connection, installed by the IPC layer
// (the layer above); until then, and after nullptr, -1.
using StreamIpcFilenoFn = int (*)(intptr_t handle);
void stream_set_ipc_fileno(StreamIpcFilenoFn function);

// ---- Portable binary values: big-endian --------------------------------------

int w_short(Stream *stream, int value);      // the low 16 bits; 0 or -1
int w_long(Stream *stream, int32_t value);   // 0 or -1
int32_t r_short(Stream *stream);             // 0..65535, -1 when 2 bytes were not there
// The value; when 4 bytes were not there -1, with S_EOF or S_ERR set.
int32_t r_long(Stream *stream);
// A zero-terminated string of at most size-1 characters. The length, or -1:
// a longer string is an I/O error on the stream (errno EIO, S_ERR; the rest
// is not read), never written past the buffer. The end of the data also ends
// the text.
int32_t r_string_n(Stream *stream, char *buffer, int32_t size);
// The same into a string of at most max characters.
int32_t r_string_s(Stream *stream, std::string &text, size_t max);
// r_string only on arrays, bounded by their size.
template <size_t N>
int32_t r_string(Stream *stream, char (&buffer)[N])
{
    return r_string_n(stream, buffer, int32_t(N));
}
int w_string(Stream *stream, const char *text);  // the text and one zero byte; 0 or -1

// ---- Names ---------------------------------------------------------------------

// What the last open, lookup or stat resolved to ("" when it did not fit).
int get_last_exploded_fname(char *out, size_t size);  // 0, or -1 when out is too small
const char *get_last_exploded_fname_ptr();
void stream_record_exploded(const char *name);
// Records the first candidate of an object name without opening it; the
// recorded text, or nullptr when there is no candidate.
const char *get_explode_fname(const char *name);

// ---- File-system operations on names (variables expanded) ---------------------

int stream_access(const char *name, int mode);                // 0 or -1
int stream_stat(const char *name, struct stat *status);       // 0 or -1
int stream_fstat(Stream *stream, struct stat *status);        // 0 or -1
int stream_stat_with_explode(const char *name, struct stat *status);  // 0 or -1
int stream_chmod(const char *name, int mode);                 // 0 or -1
// user and group by name or number; nullptr or "" leaves it as it is.
int stream_chown(const char *name, const char *user, const char *group);  // 0 or -1
int stream_mkdir(const char *name);   // 1 on success, else 0
int stream_rmdir(const char *name);   // 1 on success, else 0
int stream_unlink(const char *name);  // 0 on success, else -1
int stream_rm(const char *name);      // a file or an empty directory; 1 on success, else 0
// 0; -1 open failed; -2 read error; -3 write error (target removed); for a
// move, -4 when the source cannot be removed afterwards (target removed).
int stream_cp(const char *from, const char *to);
int stream_mv(const char *from, const char *to);
// The mount point of the file system holding name, the percentage of it in
// use and the megabytes free for ordinary users. 0 or -1.
int stream_diskinfo(const char *name, char *mount_point, size_t size, int16_t *used_percent,
                    int32_t *free_mb);

// Directory listings: stream_opendir lists one directory, stream_opentree a
// tree to depth levels (names relative to the root, "sub/file"), each
// directory's entries sorted by name.
struct StreamDir;
StreamDir *stream_opendir(const char *name);
StreamDir *stream_opentree(const char *name, int depth);
// Next entry: 1, with type (0 file, 1 directory, 2 symbolic link, 3 other),
// size (limited to 2^31-1) and modification time; 0 at the end (name "");
// -1 when the name does not fit size (the entry is passed over).
int stream_readdir(StreamDir *dir, char *name, size_t size, int16_t *type, int32_t *size_value,
                   int32_t *mtime_value);
int stream_rewinddir(StreamDir *dir);
int stream_closedir(StreamDir *dir);

// Record locks, never waiting. type 1 read and 2 write lock on length bytes
// from offset (offset >= 0, length >= 1); 3 read and 4 write lock on the
// whole file. 0 or -1 (EAGAIN/EACCES when another process holds a lock).
int stream_lock(Stream *stream, int type, int64_t offset, int64_t length);
int stream_unlock(Stream *stream, int type, int64_t offset, int64_t length);
// 1 when another process holds a lock that conflicts with the one given.
int stream_islocked(Stream *stream, int type, int64_t offset, int64_t length);

// 1 when binary and text data read the same on the stream (always here).
int stream_isBinModeCompatible(Stream *stream);
