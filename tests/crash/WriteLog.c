/* Preloaded into qba by the crash tests: every change that the program makes to the files of one
 * folder (QBA_WRITE_LOG_DIR, absolute) is logged, in order, to QBA_WRITE_LOG, together with every
 * flush of a file or of the folder, and then done as asked. From the log the tests rebuild what a
 * power loss at any moment could leave on the disk: what was flushed, and any prefix of the rest.
 *
 * Each record is one text line, "OP PATH [NUMBERS]" with tabs between, and for a write its bytes
 * after the line:
 *   create P | write P OFFSET LENGTH | size P LENGTH | sync P | syncdir P | unlink P
 *   rename FROM TO | time P SECONDS NANOSECONDS
 * With QBA_WRITE_LOG_STALL=P and QBA_WRITE_LOG_MARK=M, the first write to P makes the file M and
 * waits until M is removed: a test holds the program there, in the middle of its changes.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#define MAX_FDS 4096

static char watched[PATH_MAX];
static size_t watchedLength;
static int logFd = -1;
static char* pathOf[MAX_FDS];
static pthread_mutex_t logLock = PTHREAD_MUTEX_INITIALIZER;

static ssize_t (*realWrite)(int, const void*, size_t);
static ssize_t (*realPwrite)(int, const void*, size_t, off_t);
static int (*realOpen)(const char*, int, ...);
static int (*realOpenat)(int, const char*, int, ...);
static int (*realClose)(int);
static int (*realFtruncate)(int, off_t);
static int (*realFsync)(int);
static int (*realFdatasync)(int);
static int (*realUnlink)(const char*);
static int (*realUnlinkat)(int, const char*, int);
static int (*realRename)(const char*, const char*);
static int (*realRenameat)(int, const char*, int, const char*);
static int (*realFutimens)(int, const struct timespec[2]);
static ssize_t (*realCopyFileRange)(int, off_t*, int, off_t*, size_t, unsigned);

__attribute__((constructor)) static void Start(void)
{
    realWrite = dlsym(RTLD_NEXT, "write");
    realPwrite = dlsym(RTLD_NEXT, "pwrite64");
    realOpen = dlsym(RTLD_NEXT, "open64");
    realOpenat = dlsym(RTLD_NEXT, "openat64");
    realClose = dlsym(RTLD_NEXT, "close");
    realFtruncate = dlsym(RTLD_NEXT, "ftruncate64");
    realFsync = dlsym(RTLD_NEXT, "fsync");
    realFdatasync = dlsym(RTLD_NEXT, "fdatasync");
    realUnlink = dlsym(RTLD_NEXT, "unlink");
    realUnlinkat = dlsym(RTLD_NEXT, "unlinkat");
    realRename = dlsym(RTLD_NEXT, "rename");
    realRenameat = dlsym(RTLD_NEXT, "renameat");
    realFutimens = dlsym(RTLD_NEXT, "futimens");
    realCopyFileRange = dlsym(RTLD_NEXT, "copy_file_range");
    const char* dir = getenv("QBA_WRITE_LOG_DIR");
    const char* log = getenv("QBA_WRITE_LOG");
    if (!dir || !log || strlen(dir) >= sizeof watched)
        return;
    strcpy(watched, dir);
    watchedLength = strlen(watched);
    while (watchedLength > 1 && watched[watchedLength - 1] == '/')
        watched[--watchedLength] = 0;
    logFd = realOpen(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
}

/* The path made absolute against the working folder; NULL when it is not in the watched folder
 * (the folder itself counts). */
static char* Watched(int at, const char* path)
{
    if (logFd < 0 || !path)
        return NULL;
    char full[PATH_MAX * 2];
    if (path[0] == '/') {
        snprintf(full, sizeof full, "%s", path);
    } else {
        char base[PATH_MAX];
        if (at == AT_FDCWD) {
            if (!getcwd(base, sizeof base))
                return NULL;
        } else if (at >= 0 && at < MAX_FDS && pathOf[at]) {
            snprintf(base, sizeof base, "%s", pathOf[at]);
        } else {
            return NULL;
        }
        snprintf(full, sizeof full, "%s/%s", base, path);
    }
    size_t length = strlen(full);
    while (length > 1 && full[length - 1] == '/')
        full[--length] = 0;
    if (strncmp(full, watched, watchedLength) != 0 || (full[watchedLength] != 0 && full[watchedLength] != '/'))
        return NULL;
    return strdup(full);
}

static void Log(const char* line, const void* data, size_t size)
{
    realWrite(logFd, line, strlen(line));
    if (size > 0)
        realWrite(logFd, data, size);
}

static void LogLine(const char* format, ...)
{
    char line[PATH_MAX * 3];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    Log(line, NULL, 0);
}

static const char* FdPath(int fd)
{
    return fd >= 0 && fd < MAX_FDS ? pathOf[fd] : NULL;
}

static int Opened(int fd, char* path, int flags, int existed)
{
    if (fd >= 0 && fd < MAX_FDS && path) {
        free(pathOf[fd]);
        pathOf[fd] = path;
        if ((flags & O_CREAT) && !existed)
            LogLine("create\t%s\n", path);
        if ((flags & O_TRUNC) && existed)
            LogLine("size\t%s\t0\n", path);
        return fd;
    }
    free(path);
    return fd;
}

static int OpenAt(int at, const char* path, int flags, mode_t mode)
{
    char* watchedPath = Watched(at, path);
    if (!watchedPath)
        return realOpenat(at, path, flags, mode);
    pthread_mutex_lock(&logLock);
    struct stat st;
    const int existed = fstatat(at, path, &st, 0) == 0;
    const int fd = realOpenat(at, path, flags, mode);
    if (fd >= 0)
        Opened(fd, watchedPath, flags, existed);
    else
        free(watchedPath);
    pthread_mutex_unlock(&logLock);
    return fd;
}

int open(const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(args, mode_t) : 0;
    va_end(args);
    return OpenAt(AT_FDCWD, path, flags, mode);
}
int open64(const char* path, int flags, ...) __attribute__((alias("open")));

int openat(int at, const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(args, mode_t) : 0;
    va_end(args);
    return OpenAt(at, path, flags, mode);
}
int openat64(int at, const char* path, int flags, ...) __attribute__((alias("openat")));

int close(int fd)
{
    if (fd >= 0 && fd < MAX_FDS && pathOf[fd]) {
        pthread_mutex_lock(&logLock);
        free(pathOf[fd]);
        pathOf[fd] = NULL;
        pthread_mutex_unlock(&logLock);
    }
    return realClose(fd);
}

static void StallAt(const char* path)
{
    static int stalled;
    const char* stall = getenv("QBA_WRITE_LOG_STALL");
    const char* mark = getenv("QBA_WRITE_LOG_MARK");
    if (stalled || !stall || !mark || strcmp(stall, path) != 0)
        return;
    stalled = 1;
    const int made = realOpen(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (made >= 0)
        realClose(made);
    struct stat st;
    while (stat(mark, &st) == 0)
        usleep(10000);
}

static ssize_t WriteAt(int fd, const void* data, size_t size, off_t offset, int positioned)
{
    const char* path = FdPath(fd);
    if (!path)
        return positioned ? realPwrite(fd, data, size, offset) : realWrite(fd, data, size);
    StallAt(path);
    pthread_mutex_lock(&logLock);
    if (!positioned)
        offset = lseek(fd, 0, SEEK_CUR);
    const ssize_t put = positioned ? realPwrite(fd, data, size, offset) : realWrite(fd, data, size);
    if (put > 0) {
        char line[PATH_MAX + 64];
        snprintf(line, sizeof line, "write\t%s\t%lld\t%lld\n", path, (long long)offset, (long long)put);
        Log(line, data, (size_t)put);
    }
    pthread_mutex_unlock(&logLock);
    return put;
}

ssize_t write(int fd, const void* data, size_t size)
{
    return WriteAt(fd, data, size, 0, 0);
}

ssize_t pwrite(int fd, const void* data, size_t size, off_t offset)
{
    return WriteAt(fd, data, size, offset, 1);
}
ssize_t pwrite64(int fd, const void* data, size_t size, off_t offset) __attribute__((alias("pwrite")));

int ftruncate(int fd, off_t length)
{
    const char* path = FdPath(fd);
    const int done = realFtruncate(fd, length);
    if (path && done == 0)
        LogLine("size\t%s\t%lld\n", path, (long long)length);
    return done;
}
int ftruncate64(int fd, off_t length) __attribute__((alias("ftruncate")));

static int Sync(int fd, int (*real)(int))
{
    const char* path = FdPath(fd);
    const int done = real(fd);
    if (path && done == 0) {
        struct stat st;
        const int folder = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
        LogLine("%s\t%s\n", folder ? "syncdir" : "sync", path);
    }
    return done;
}

int fsync(int fd)
{
    return Sync(fd, realFsync);
}

int fdatasync(int fd)
{
    return Sync(fd, realFdatasync);
}

int unlinkat(int at, const char* path, int flags)
{
    char* watchedPath = Watched(at, path);
    const int done = realUnlinkat(at, path, flags);
    if (watchedPath && done == 0)
        LogLine("unlink\t%s\n", watchedPath);
    free(watchedPath);
    return done;
}

int unlink(const char* path)
{
    return unlinkat(AT_FDCWD, path, 0);
}

int renameat(int fromAt, const char* from, int toAt, const char* to)
{
    char* source = Watched(fromAt, from);
    char* target = Watched(toAt, to);
    const int done = realRenameat(fromAt, from, toAt, to);
    if (done == 0 && (source || target))
        LogLine("rename\t%s\t%s\n", source ? source : "-", target ? target : "-");
    free(source);
    free(target);
    return done;
}

int rename(const char* from, const char* to)
{
    return renameat(AT_FDCWD, from, AT_FDCWD, to);
}

int futimens(int fd, const struct timespec times[2])
{
    const char* path = FdPath(fd);
    const int done = realFutimens(fd, times);
    if (path && done == 0 && times && times[1].tv_nsec != UTIME_OMIT)
        LogLine("time\t%s\t%lld\t%ld\n", path, (long long)times[1].tv_sec, times[1].tv_nsec);
    return done;
}

ssize_t copy_file_range(int in, off_t* inOffset, int out, off_t* outOffset, size_t size, unsigned flags)
{
    const char* path = FdPath(out);
    if (path) {
        /* Not rebuilt by the tests: the caller copies through its buffer instead. */
        errno = EXDEV;
        return -1;
    }
    return realCopyFileRange(in, inOffset, out, outOffset, size, flags);
}
