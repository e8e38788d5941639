// File-system operations of the stream layer: status, access, permissions,
// directories, copy and move on names (with product variables expanded), and
// record locks on open streams. Names of files on other machines need the
// file server of the IPC layer and fail with ENOSYS here.
#include "al_strm.h"

#include "al_fpath.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <memory>
#include <pwd.h>
#include <string>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

namespace {

// Size of each block that copy_files reads and writes.
constexpr int32_t COPY_BLOCK = 4096;

// The local path of a name: variables expanded. -1 with errno ENOSYS for a
// name on another machine, EINVAL when a variable is undefined, or
// ENAMETOOLONG.
int local_path(const char *name, std::string &path)
{
    if (name == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (name[0] == ':') {
        // The login form always names another machine.
        errno = ENOSYS;
        return -1;
    }
    char out[AL_FNAME_SIZE];
    // When expand_fname fails, errno ENAMETOOLONG is kept; any other cause is reported as EINVAL.
    if (!expand_fname(name, out, sizeof out)) {
        if (errno != ENAMETOOLONG)
            errno = EINVAL;
        return -1;
    }
    if (std::strchr(out, '!')) {
        // A file on another machine needs the file server of the IPC layer.
        errno = ENOSYS;
        return -1;
    }
    path = out;
    return 0;
}

bool lockable(Stream *s)
{
    // IPC, byte-array and remote streams have no local descriptor that fcntl could lock.
    if (s == nullptr || (s->flags & (S_IPC | S_BYTEARRAY | S_REMOTE)) || sfileno(s) < 0) {
        errno = EBADF;
        return false;
    }
    return true;
}

// Types 1 and 2 lock a range from the start of the file, read and write. Types 3 and 4 lock the
// whole file, read and write. Example: type 2, offset 100, length 10 gives a write lock on bytes
// 100 to 109.
int lock_region(int type, int64_t offset, int64_t length, struct flock &region)
{
    region = {};
    region.l_whence = SEEK_SET;
    switch (type) {
    case 1:
    case 2:
        if (offset < 0 || length < 1) {
            errno = EINVAL;
            return -1;
        }
        region.l_start = off_t(offset);
        region.l_len = off_t(length);
        break;
    case 3:
    case 4:
        region.l_start = 0;
        region.l_len = 0;  // to the end of the file, however far it grows
        break;
    default:
        errno = EINVAL;
        return -1;
    }
    region.l_type = (type == 1 || type == 3) ? F_RDLCK : F_WRLCK;
    return 0;
}

int copy_files(const std::string &from, const std::string &to)
{
    // Device and inode catch the same file under another spelling or a hard link. When the target
    // does not exist, its stat fails and the copy goes ahead.
    struct stat source, target;
    if (::stat(from.c_str(), &source) == 0 && ::stat(to.c_str(), &target) == 0 &&
        source.st_dev == target.st_dev && source.st_ino == target.st_ino) {
        errno = EINVAL;  // copying a file onto itself would empty it
        return -1;
    }
    int in_fd = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in_fd < 0)
        return -1;
    Stream *in = sdopen(in_fd, "r");
    if (in == nullptr) {
        ::close(in_fd);
        return -1;
    }
    // The target is created with 0666 less the umask, and an existing target is emptied.
    int out_fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    Stream *out = out_fd >= 0 ? sdopen(out_fd, "w") : nullptr;
    if (out == nullptr) {
        int error = errno;
        if (out_fd >= 0)
            ::close(out_fd);
        sclose(in);
        errno = error;
        return -1;
    }
    // Result codes: -1 when opening fails, -2 when reading fails, -3 when writing or closing the
    // target fails.
    int result = 0;
    std::vector<char> block(COPY_BLOCK);
    for (;;) {
        int32_t n = sread_blok(block.data(), COPY_BLOCK, in);
        if (n < 0 || (in->flags & S_ERR)) {
            result = -2;
            break;
        }
        if (n > 0 && swrite_blok(block.data(), n, out) != n) {
            result = -3;
            break;
        }
        // A short block ends the copy. When the size is an exact multiple of the block, the last
        // read returns 0, which writes nothing before the loop stops.
        if (n < COPY_BLOCK)
            break;
    }
    // errno is saved before the closes, which may overwrite it.
    int error = errno;
    if (sclose(out) != 0 && result == 0) {
        error = errno;
        result = -3;
    }
    sclose(in);
    // Only a failed write or close removes the target; after a read failure (-2) the partial
    // target stays.
    if (result == -3)
        ::unlink(to.c_str());
    errno = error;
    return result;
}

}  // namespace

int stream_access(const char *name, int mode)
{
    std::string path;
    if (local_path(name, path) != 0)
        return -1;
    return ::access(path.c_str(), mode);
}

int stream_stat(const char *name, struct stat *status)
{
    std::string path;
    if (local_path(name, path) != 0 || status == nullptr)
        return -1;
    // The expanded path is recorded before stat, whether or not stat then finds the file.
    stream_record_exploded(path.c_str());
    return ::stat(path.c_str(), status);
}

int stream_fstat(Stream *s, struct stat *status)
{
    // sfileno is negative for streams without a descriptor, such as byte arrays.
    int fd = sfileno(s);
    if (fd < 0 || status == nullptr) {
        errno = EBADF;
        return -1;
    }
    return ::fstat(fd, status);
}

int stream_stat_with_explode(const char *name, struct stat *status)
{
    if (name == nullptr || status == nullptr) {
        errno = EINVAL;
        return -1;
    }
    // state carries the search position between calls, so each round of the loop tries the next
    // candidate name. errno is cleared first, so a search that ends without any failure setting
    // errno reports ENOENT; otherwise the last failure's errno is kept.
    ExplodeState state{};
    char candidate[AL_FNAME_SIZE];
    errno = 0;
    for (;;) {
        if (!_explode_fname("stream_stat", strip_login_prefix(name), candidate, 0, &state)) {
            if (errno == 0)
                errno = ENOENT;
            return -1;
        }
        if (std::strchr(candidate, '!')) {
            // A file on another machine needs the file server of the IPC layer.
            errno = ENOSYS;
            continue;
        }
        if (::stat(candidate, status) == 0) {
            stream_record_exploded(candidate);
            return 0;
        }
    }
}

int stream_chmod(const char *name, int mode)
{
    std::string path;
    if (local_path(name, path) != 0)
        return -1;
    return ::chmod(path.c_str(), mode_t(mode));
}

int stream_chown(const char *name, const char *user, const char *group)
{
    std::string path;
    if (local_path(name, path) != 0)
        return -1;
    // An id of -1 tells chown to leave the owner or group as it is; an empty or null user or group
    // therefore keeps it.
    uid_t uid = uid_t(-1);
    gid_t gid = gid_t(-1);
    char *end;
    if (user && *user) {
        // A name is looked up first; only when no such user exists is the text taken as a decimal
        // id. A text with anything after the digits, such as "12x", fails with EINVAL.
        if (const passwd *pw = getpwnam(user)) {
            uid = pw->pw_uid;
        } else {
            unsigned long number = std::strtoul(user, &end, 10);
            if (*end != '\0') {
                errno = EINVAL;
                return -1;
            }
            uid = uid_t(number);
        }
    }
    if (group && *group) {
        if (const struct group *gr = getgrnam(group)) {
            gid = gr->gr_gid;
        } else {
            unsigned long number = std::strtoul(group, &end, 10);
            if (*end != '\0') {
                errno = EINVAL;
                return -1;
            }
            gid = gid_t(number);
        }
    }
    return ::chown(path.c_str(), uid, gid);
}

int stream_mkdir(const char *name)
{
    std::string path;
    // Reports success as 1 and failure as 0, unlike stream_unlink's 0 and -1. The mode 0777 is
    // reduced by the umask.
    return local_path(name, path) == 0 && ::mkdir(path.c_str(), 0777) == 0 ? 1 : 0;
}

int stream_rmdir(const char *name)
{
    std::string path;
    return local_path(name, path) == 0 && ::rmdir(path.c_str()) == 0 ? 1 : 0;
}

int stream_unlink(const char *name)
{
    std::string path;
    if (local_path(name, path) != 0)
        return -1;
    return ::unlink(path.c_str());
}

int stream_rm(const char *name)
{
    std::string path;
    // remove deletes a file or an empty directory; like stream_mkdir it answers 1 or 0.
    return local_path(name, path) == 0 && ::remove(path.c_str()) == 0 ? 1 : 0;
}

int stream_cp(const char *from, const char *to)
{
    std::string source, target;
    // Both names must expand to local paths before anything is touched.
    if (local_path(from, source) != 0 || local_path(to, target) != 0)
        return -1;
    return copy_files(source, target);
}

int stream_mv(const char *from, const char *to)
{
    std::string source, target;
    if (local_path(from, source) != 0 || local_path(to, target) != 0)
        return -1;
    if (::rename(source.c_str(), target.c_str()) == 0)
        return 0;
    // Only EXDEV, a rename across file systems, falls back to copying; any other rename failure is
    // returned as -1.
    if (errno != EXDEV)
        return -1;
    // Another file system: copy, then remove the source.
    int result = copy_files(source, target);
    if (result != 0)
        return result;
    // When the source cannot be removed, the copy is removed again so the file exists only once,
    // and -4 is returned with the unlink's errno.
    if (::unlink(source.c_str()) != 0) {
        int error = errno;
        ::unlink(target.c_str());
        errno = error;
        return -4;
    }
    return 0;
}

int stream_diskinfo(const char *name, char *mount_point, size_t size, int16_t *used_percent,
                    int32_t *free_mb)
{
    std::string path;
    if (local_path(name, path) != 0)
        return -1;
    // realpath resolves links and relative parts, so the walk upwards starts from the file's real
    // place.
    char *real = ::realpath(path.c_str(), nullptr);
    if (real == nullptr)
        return -1;
    std::string mount = real;
    std::free(real);
    struct statvfs fs;
    struct stat here;
    if (::statvfs(mount.c_str(), &fs) != 0 || ::stat(mount.c_str(), &here) != 0)
        return -1;
    // The mount point is the last directory upwards on the same device.
    while (mount != "/") {
        size_t slash = mount.rfind('/');
        // The parent of "/home" is "/". Example: for /home/u/f on a device mounted at /home, the
        // walk stops at /home because "/" is on another device.
        std::string parent = slash == 0 ? "/" : mount.substr(0, slash);
        struct stat up;
        if (::stat(parent.c_str(), &up) != 0 || up.st_dev != here.st_dev)
            break;
        mount = parent;
    }
    if (mount_point) {
        if (mount.size() >= size) {
            errno = ENAMETOOLONG;
            return -1;
        }
        std::memcpy(mount_point, mount.c_str(), mount.size() + 1);
    }
    // Used blocks are total minus free. Usable adds the blocks available to unprivileged users,
    // and the percentage rounds up. Example: 1000 blocks, 100 free, 50 available give used 900,
    // usable 950, and (90000 + 949) / 950 = 95.
    unsigned long long used = (unsigned long long)(fs.f_blocks - fs.f_bfree);
    unsigned long long usable = used + fs.f_bavail;
    if (used_percent)
        *used_percent = int16_t(usable ? (used * 100 + usable - 1) / usable : 0);
    if (free_mb) {
        // f_bavail counts fragments of f_frsize bytes; the megabytes are capped at INT32_MAX.
        unsigned long long mb = (unsigned long long)fs.f_bavail * fs.f_frsize / (1024 * 1024);
        *free_mb = int32_t(std::min<unsigned long long>(mb, INT32_MAX));
    }
    return 0;
}

// ---- Directory listings ---------------------------------------------------------

struct StreamDir {
    // name is relative to the opened root. type is 0 regular file, 1 directory, 2 symbolic link, 3
    // other. size is capped at INT32_MAX and mtime is cut to 32 bits.
    struct Item {
        std::string name;
        int16_t type;
        int32_t size;
        int32_t mtime;
    };
    std::vector<Item> items;
    // Index of the item stream_readdir returns next; stream_rewinddir sets it back to 0.
    size_t next = 0;
};

namespace {

int list_directory(const std::string &root, const std::string &relative, int depth,
                   std::vector<StreamDir::Item> &items)
{
    std::string path = relative.empty() ? root : root + "/" + relative;
    DIR *dir = ::opendir(path.c_str());
    if (dir == nullptr)
        return -1;
    std::vector<std::string> names;
    // All names are read and the directory closed before sorting. Each directory level is
    // therefore listed in byte order, and a subdirectory's contents follow right after its own
    // entry. Example: a root with "b/x" and "a" lists a, b, b/x.
    while (const dirent *entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.emplace_back(entry->d_name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    for (const std::string &name : names) {
        std::string inner = relative.empty() ? name : relative + "/" + name;
        struct stat status;
        // lstat reports a link as a link, so a link to a directory gets type 2 and is not
        // descended into.
        if (::lstat((root + "/" + inner).c_str(), &status) != 0)
            continue;  // gone meanwhile
        int16_t type = S_ISREG(status.st_mode)   ? 0
                       : S_ISDIR(status.st_mode) ? 1
                       : S_ISLNK(status.st_mode) ? 2
                                                 : 3;
        items.push_back({inner, type, int32_t(std::min<off_t>(status.st_size, INT32_MAX)),
                         int32_t(status.st_mtime)});
        if (type == 1 && depth > 1)
            list_directory(root, inner, depth - 1, items);
    }
    return 0;
}

}  // namespace

// The whole tree is read when it is opened; files changed later are not seen. A depth of 1 lists
// only the entries of the directory itself.
StreamDir *stream_opentree(const char *name, int depth)
{
    std::string path;
    if (local_path(name, path) != 0)
        return nullptr;
    if (depth < 1) {
        errno = EINVAL;
        return nullptr;
    }
    // bad_alloc from the vectors and strings becomes a null result with ENOMEM.
    try {
        auto dir = std::make_unique<StreamDir>();
        if (list_directory(path, "", depth, dir->items) != 0)
            return nullptr;
        return dir.release();
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return nullptr;
    }
}

StreamDir *stream_opendir(const char *name) { return stream_opentree(name, 1); }

int stream_readdir(StreamDir *dir, char *name, size_t size, int16_t *type, int32_t *size_value,
                   int32_t *mtime_value)
{
    if (dir == nullptr || name == nullptr || size == 0) {
        errno = EINVAL;
        return -1;
    }
    // Past the last item it returns 0 and an empty name; it stays there until stream_rewinddir.
    if (dir->next == dir->items.size()) {
        name[0] = '\0';
        return 0;
    }
    const StreamDir::Item &item = dir->items[dir->next++];
    // A name that does not fit still uses up its item, so the next call returns the following one.
    if (item.name.size() >= size) {
        name[0] = '\0';
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(name, item.name.c_str(), item.name.size() + 1);
    if (type)
        *type = item.type;
    if (size_value)
        *size_value = item.size;
    if (mtime_value)
        *mtime_value = item.mtime;
    return 1;
}

int stream_rewinddir(StreamDir *dir)
{
    if (dir == nullptr) {
        errno = EINVAL;
        return -1;
    }
    dir->next = 0;
    return 0;
}

int stream_closedir(StreamDir *dir)
{
    if (dir == nullptr) {
        errno = EINVAL;
        return -1;
    }
    delete dir;
    return 0;
}

// ---- Record locks -------------------------------------------------------------------

int stream_lock(Stream *s, int type, int64_t offset, int64_t length)
{
    struct flock region;
    if (!lockable(s) || lock_region(type, offset, length, region) != 0)
        return -1;
    // F_SETLK does not wait: a conflicting lock held by another process makes the call fail at
    // once.
    return ::fcntl(sfileno(s), F_SETLK, &region) == 0 ? 0 : -1;
}

int stream_unlock(Stream *s, int type, int64_t offset, int64_t length)
{
    struct flock region;
    if (!lockable(s) || lock_region(type, offset, length, region) != 0)
        return -1;
    // The same region rules as for locking apply; the type only chooses range or whole file, since
    // the lock kind is replaced by F_UNLCK.
    region.l_type = F_UNLCK;
    return ::fcntl(sfileno(s), F_SETLK, &region) == 0 ? 0 : -1;
}

int stream_islocked(Stream *s, int type, int64_t offset, int64_t length)
{
    struct flock region;
    if (!lockable(s) || lock_region(type, offset, length, region) != 0)
        return -1;
    if (::fcntl(sfileno(s), F_GETLK, &region) != 0)
        return -1;
    // F_GETLK sets l_type to F_UNLCK when the lock could be placed, so 1 means another process
    // holds a conflicting lock. Locks of this process never count as a conflict.
    return region.l_type != F_UNLCK ? 1 : 0;
}

// Any non-null stream answers 1.
int stream_isBinModeCompatible(Stream *s)
{
    if (s == nullptr) {
        errno = EBADF;
        return -1;
    }
    return 1;
}
