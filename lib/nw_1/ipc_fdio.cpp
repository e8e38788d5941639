// Descriptor I/O of IPC connections: the read, write and close functions
// that the pipe and the socket transport plug into a connection's streams.
// The bytes on the descriptors are exactly what the streams flush; nothing
// is added. Any end of file, error or partial write is a lost peer and goes
// to the connection's failure procedure, which ends the process; so is a
// peer that stops in the middle of an answer for longer than the
// connection allows.
#include <cerrno>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "al_log.h"
#include "ipc.h"

namespace {

IpcConnection *conn_of(intptr_t handle) { return reinterpret_cast<IpcConnection *>(handle); }

// Whether bytes (or the end of the peer) arrive on the read descriptor
// within the connection's stall limit.
bool more_within(const IpcConnection *c)
{
    pollfd p{c->read_fd, POLLIN, 0};
    int r;
    do
        r = ::poll(&p, 1, c->answer_stall_ms);
    while (r < 0 && errno == EINTR);
    return r != 0;
}

} // namespace

int ipc_answer_begin(Stream *read_stream, int32_t stall_ms)
{
    IpcConnection *c = ipc_connection(read_stream);
    if (c == nullptr)
        return -1;
    c->answer_stall_ms = stall_ms > 0 ? stall_ms : 0;
    c->answer_state = IPC_ANSWER_EXPECTED;
    return 0;
}

void ipc_answer_end(Stream *read_stream)
{
    if (IpcConnection *c = ipc_connection(read_stream))
        c->answer_state = IPC_ANSWER_NONE;
}

int ipc_unread_input(Stream *read_stream)
{
    IpcConnection *c = ipc_connection(read_stream);
    if (c == nullptr)
        return -1;
    if (read_stream->read_count > 0 || read_stream->n_pushed > 0)
        return 1;
    int waiting = 0;
    if (c->read_fd >= 0 && ::ioctl(c->read_fd, FIONREAD, &waiting) == 0 && waiting > 0)
        return 1;
    return 0;
}

void ipc_get_fd_functions(StreamReadFn *read, StreamWriteFn *write, StreamCloseFn *close)
{
    *read = fd_read;
    *write = fd_write;
    *close = fd_close;
}

int32_t fd_read(intptr_t handle, void *buffer, int32_t count)
{
    IpcConnection *c = conn_of(handle);
    if (count == 0)
        return 0;
    if (c == nullptr || buffer == nullptr || count < 0) {
        errno = EINVAL;
        return -1;
    }
    if (c->answer_state == IPC_ANSWER_BEGUN && c->answer_stall_ms > 0 && !more_within(c)) {
        if (c->flags & IPC_CLIENT)
            log_mesg(__FILE_NAME__, __LINE__, "IPC", 0,
                     "Connection to server lost: fd_read %d: the answer stopped for %d ms in its middle\n",
                     c->read_fd, int(c->answer_stall_ms));
        detach_on_io_error(c);
        errno = ETIMEDOUT;
        return -1;
    }
    ssize_t n;
    for (;;) {
        errno = 0;
        n = (c->flags & IPC_SOCKET) ? ::recv(c->read_fd, buffer, size_t(count), 0)
                                    : ::read(c->read_fd, buffer, size_t(count));
        // A short read is normal: the stream layer asks again for the rest.
        if (n > 0) {
            if (c->answer_state == IPC_ANSWER_EXPECTED)
                c->answer_state = IPC_ANSWER_BEGUN;
            return int32_t(n);
        }
        if (errno != EINTR)
            break;
    }
    if (n < 0 && (c->flags & IPC_CLIENT))
        log_mesg(__FILE_NAME__, __LINE__, "IPC", 0,
                 "Connection to server lost: fd_read %d: num_bytes %d errno %d\n", c->read_fd, -1,
                 errno);
    int error = errno ? errno : EPIPE;
    detach_on_io_error(c);
    errno = error;
    return -1;
}

int32_t fd_write(intptr_t handle, const void *buffer, int32_t count)
{
    IpcConnection *c = conn_of(handle);
    if (count == 0)
        return 0;
    if (c == nullptr || buffer == nullptr || count < 0) {
        errno = EINVAL;
        return -1;
    }
    ssize_t n;
    for (;;) {
        errno = 0;
        n = (c->flags & IPC_SOCKET) ? ::send(c->write_fd, buffer, size_t(count), 0)
                                    : ::write(c->write_fd, buffer, size_t(count));
        if (n == count)
            return count;
        if (n < 0 && errno == EINTR)
            continue;
        break;
    }
    int error;
    if (n < 0) {
        error = errno;
        if (c->flags & IPC_CLIENT)
            log_mesg(__FILE_NAME__, __LINE__, "IPC", 0,
                     "Connection to server lost: fd_write %d: num_bytes %d errno %d\n", c->write_fd,
                     -1, error);
    } else {
        // Part of a message on the wire cannot be taken back or completed
        // safely: the peer would read a torn request.
        error = EIO;
    }
    detach_on_io_error(c);
    errno = error;
    return -1;
}

int fd_close(intptr_t handle) { return detach_ipc_connect(conn_of(handle), fd_clean); }

void fd_clean(IpcConnection *c)
{
    if (c->read_fd >= 0)
        ::close(c->read_fd);
    if (c->write_fd >= 0 && c->write_fd != c->read_fd)
        ::close(c->write_fd);
    c->read_fd = c->write_fd = -1;
    errno = 0;
}
