// Byte-array streams: streams on memory, through the same interface as
// files. A fixed array works within memory the caller owns; a variable array
// owns memory that grows as it is written. The streams are unbuffered, the
// memory itself being the buffer.
#include "al_strm.h"

#include "al_alloc.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <unistd.h>

namespace {

constexpr int32_t DEFAULT_SIZE = 4096;
// Allocation flags for the descriptor and for the first block of a variable array. Blocks taken
// with them are later resized with mal_realloc or released with mal_free.
constexpr int FREEABLE = MAL_GROUP2 | MAL_FREEABLE | MAL_ZERO;

// Rules the code keeps: high never exceeds size, and position may lie past high after a seek, up
// to size for a fixed array. A fixed array's memory belongs to the caller and is never freed here.
struct ByteArray {
    unsigned char *memory;
    int32_t size;      // the data end: bytes of memory
    int32_t position;  // current position
    int32_t high;      // high-water mark: end of the data
    int32_t growth;    // growth step of a variable array, 0 doubles
    bool fixed;
    bool append;
};

ByteArray *array_of(intptr_t handle) { return reinterpret_cast<ByteArray *>(handle); }

ByteArray *array_of(Stream *s)
{
    if (s == nullptr || !(s->flags & S_BYTEARRAY) || s->handle == 0) {
        errno = EINVAL;
        return nullptr;
    }
    return array_of(s->handle);
}

// Rounds the needed end up to a multiple of growth, or else doubles the size. The doubled size is
// at least the needed end rounded up to 4096. Example: growth 0, size 4096, needed 5000 gives
// max(8192, 8192) = 8192; growth 1000 and needed 5001 give 6000. The new tail is zeroed, so the
// bytes past high always read as zero.
int grow(ByteArray *a, int64_t needed)
{
    int64_t size;
    if (a->growth > 0) {
        size = (needed + a->growth - 1) / a->growth * a->growth;
    } else {
        size = std::max<int64_t>(int64_t(a->size) * 2, (needed + 4095) / 4096 * 4096);
    }
    // A rounded size past the 32-bit limit falls back to exactly the needed end; only a needed end
    // past the limit itself fails.
    if (size > INT32_MAX)
        size = needed;
    if (size > INT32_MAX) {
        errno = EFBIG;
        return -1;
    }
    auto *memory = static_cast<unsigned char *>(mal_realloc(a->memory, long(size)));
    if (memory == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    std::memset(memory + a->size, 0, size_t(size - a->size));
    a->memory = memory;
    a->size = int32_t(size);
    return 0;
}

int32_t array_read(intptr_t handle, void *buffer, int32_t length)
{
    ByteArray *a = array_of(handle);
    // A position at or past high makes available zero or negative, which reads as end of data
    // rather than as an error.
    int32_t available = a->high - a->position;
    if (available <= 0 || length <= 0)
        return 0;
    int32_t n = std::min(available, length);
    std::memcpy(buffer, a->memory + a->position, size_t(n));
    a->position += n;
    return n;
}

int32_t array_write(intptr_t handle, const void *buffer, int32_t length)
{
    ByteArray *a = array_of(handle);
    // In append mode every write goes to the data end, whatever seeks came before.
    if (a->append)
        a->position = a->high;
    int64_t end = int64_t(a->position) + length;
    if (end > a->size) {
        // A fixed array cuts a write short at its end and returns the shorter count. Example: size
        // 10, position 8, length 5 writes 2 bytes and returns 2; the next write fails with ENOSPC.
        if (a->fixed) {
            length = a->size - a->position;
            if (length <= 0) {
                errno = ENOSPC;
                return -1;
            }
        } else if (grow(a, end) != 0) {
            return -1;
        }
    }
    // A gap left by a seek past the end reads as zero bytes.
    if (a->position > a->high)
        std::memset(a->memory + a->high, 0, size_t(a->position - a->high));
    std::memcpy(a->memory + a->position, buffer, size_t(length));
    a->position += length;
    a->high = std::max(a->high, a->position);
    return length;
}

int64_t array_seek(intptr_t handle, int64_t offset, int whence)
{
    ByteArray *a = array_of(handle);
    // SEEK_END counts from high, the data end, not from the capacity. A bad whence still gets a
    // base here, but the check below rejects it.
    int64_t from = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? a->position : a->high;
    int64_t target = from + offset;
    // A variable array may seek anywhere up to the 32-bit limit, and the next write grows and
    // zero-fills up to that point. A fixed array stops at its capacity.
    if (whence < SEEK_SET || whence > SEEK_END || target < 0 || target > INT32_MAX ||
        (a->fixed && target > a->size)) {
        errno = EINVAL;
        return -1;
    }
    a->position = int32_t(target);
    return target;
}

int array_close(intptr_t handle)
{
    ByteArray *a = array_of(handle);
    // Only a variable array owns its memory; the descriptor is freed in both cases.
    if (!a->fixed)
        mal_free(a->memory);
    mal_free(a);
    return 0;
}

Stream *open_array(ByteArray *a, const char *mode)
{
    int bits = 0;
    // bits receives the mode bits that screate_remote reads from mode; only MODE_TRUNC and
    // MODE_APPEND are used here.
    Stream *s = screate_remote(reinterpret_cast<intptr_t>(a), mode, S_BYTEARRAY, 0, array_read,
                               array_write, array_seek, array_close, &bits);
    // On failure the descriptor and any owned memory are released here, so callers of open_array
    // never free them.
    if (s == nullptr) {
        if (!a->fixed)
            mal_free(a->memory);
        mal_free(a);
        return nullptr;
    }
    // Truncation only sets the data end to zero; the bytes of a fixed array are left as they were.
    if (bits & MODE_TRUNC)
        a->high = 0;
    a->append = bits & MODE_APPEND;
    return s;
}

}  // namespace

Stream *sopenFixedByteArray(void *memory, int32_t length, const char *mode)
{
    if (memory == nullptr || length < 0) {
        errno = EINVAL;
        return nullptr;
    }
    auto *a = static_cast<ByteArray *>(mal_allocater(sizeof(ByteArray), FREEABLE));
    if (a == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    *a = ByteArray{static_cast<unsigned char *>(memory), length, 0, length, 0, true, false};
    return open_array(a, mode);
}

Stream *sopenVariableByteArray(const char *mode, int32_t initial_size, int32_t growth)
{
    // A zero or negative initial size takes DEFAULT_SIZE rather than failing.
    if (initial_size <= 0)
        initial_size = DEFAULT_SIZE;
    if (growth < 0) {
        errno = EINVAL;
        return nullptr;
    }
    auto *a = static_cast<ByteArray *>(mal_allocater(sizeof(ByteArray), FREEABLE));
    auto *memory = static_cast<unsigned char *>(mal_allocater(initial_size, FREEABLE));
    if (a == nullptr || memory == nullptr) {
        if (a)
            mal_free(a);
        if (memory)
            mal_free(memory);
        errno = ENOMEM;
        return nullptr;
    }
    *a = ByteArray{memory, initial_size, 0, 0, growth, false, false};
    return open_array(a, mode);
}

int isFixedByteArray(Stream *s)
{
    ByteArray *a = array_of(s);
    // Gives -1 with errno EINVAL for a stream that is not a byte array.
    return a ? (a->fixed ? 1 : 0) : -1;
}

int getByteArrayProperties(Stream *s, void **memory, int32_t *length)
{
    ByteArray *a = array_of(s);
    if (a == nullptr)
        return -1;
    // The pointer can change after any later write to a variable array, because grow reallocates.
    // The length is the data end, not the capacity.
    if (memory)
        *memory = a->memory;
    if (length)
        *length = a->high;
    return 0;
}

int setVariableByteArrayProperties(Stream *s, int32_t growth)
{
    ByteArray *a = array_of(s);
    if (a == nullptr || a->fixed || growth < 0) {
        errno = EINVAL;
        return -1;
    }
    // A growth of 0 switches the array to doubling on the next grow.
    a->growth = growth;
    return 0;
}
