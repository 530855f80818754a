/* The floor of FUSE on this kernel, for the mount's benchmark: a minimal read-only server that
 * serves a folder's tree from memory, loaded whole before it mounts, with what qba's server does
 * (the same mount options, entries and attributes cached for ever, opens answered by the kernel,
 * pages kept, readdirplus, the same multithreaded loop). Whatever qba's mount costs above this is
 * its own.
 *   FuseFloor SOURCE MOUNTPOINT [-o OPTIONS]...   (stays in the foreground; fusermount3 -u ends it)
 */
#define FUSE_USE_VERSION 34
#include <fuse_lowlevel.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

struct Node {
    char* name;
    int folder;
    size_t parent;
    size_t* children;
    size_t childCount;
    unsigned char* data;
    size_t size;
};

static struct Node* nodes;
static size_t nodeCount, nodeRoom;
/* qba's own figures: a year of caching, reads of 1 MiB suggested. */
static const double kForever = 365.0 * 24 * 3600;
static const blksize_t kPreferredRead = 1 << 20;

static size_t AddNode(const char* name, int folder, size_t parent)
{
    if (nodeCount == nodeRoom) {
        nodeRoom = nodeRoom ? nodeRoom * 2 : 1024;
        nodes = realloc(nodes, nodeRoom * sizeof *nodes);
    }
    struct Node* node = &nodes[nodeCount];
    memset(node, 0, sizeof *node);
    node->name = strdup(name);
    node->folder = folder;
    node->parent = parent;
    return nodeCount++;
}

static void Load(const char* path, size_t self)
{
    DIR* folder = opendir(path);
    if (!folder) {
        perror(path);
        exit(1);
    }
    struct dirent* entry;
    while ((entry = readdir(folder))) {
        if (!strcmp(entry->d_name, ".") || !strcmp(entry->d_name, ".."))
            continue;
        char below[4096];
        snprintf(below, sizeof below, "%s/%s", path, entry->d_name);
        struct stat st;
        if (lstat(below, &st) != 0 || (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)))
            continue;
        const size_t child = AddNode(entry->d_name, S_ISDIR(st.st_mode), self);
        struct Node* parent = &nodes[self];
        parent->children = realloc(parent->children, (parent->childCount + 1) * sizeof(size_t));
        parent->children[parent->childCount++] = child;
        if (S_ISDIR(st.st_mode)) {
            Load(below, child);
        } else {
            struct Node* node = &nodes[child];
            node->size = (size_t)st.st_size;
            node->data = malloc(node->size ? node->size : 1);
            const int fd = open(below, O_RDONLY);
            if (fd < 0 || read(fd, node->data, node->size) != (ssize_t)node->size) {
                perror(below);
                exit(1);
            }
            close(fd);
        }
    }
    closedir(folder);
}

/* Inode numbers are node indices plus one: the root is FUSE_ROOT_ID (1). */
static struct Node* NodeOf(fuse_ino_t ino)
{
    return ino >= 1 && ino <= nodeCount ? &nodes[ino - 1] : NULL;
}

static void AttrOf(size_t index, struct stat* st)
{
    const struct Node* node = &nodes[index];
    memset(st, 0, sizeof *st);
    st->st_ino = index + 1;
    st->st_mode = node->folder ? S_IFDIR | 0555 : S_IFREG | 0444;
    st->st_nlink = node->folder ? 2 : 1;
    st->st_size = (off_t)node->size;
    st->st_blocks = (blkcnt_t)((node->size + 511) / 512);
    st->st_blksize = kPreferredRead;
    st->st_uid = getuid();
    st->st_gid = getgid();
}

static void EntryOf(size_t index, struct fuse_entry_param* entry)
{
    memset(entry, 0, sizeof *entry);
    entry->ino = index + 1;
    entry->attr_timeout = kForever;
    entry->entry_timeout = kForever;
    AttrOf(index, &entry->attr);
}

/* Replies come from memory: splicing them (what qba's server asks for, its bytes being in a file)
 * would only copy them through a pipe first. */
static void Init(void* userdata, struct fuse_conn_info* conn)
{
    (void)userdata;
    conn->want &= ~FUSE_CAP_SPLICE_WRITE;
}

static void Lookup(fuse_req_t req, fuse_ino_t parent, const char* name)
{
    const struct Node* folder = NodeOf(parent);
    if (!folder || !folder->folder) {
        fuse_reply_err(req, ENOTDIR);
        return;
    }
    for (size_t k = 0; k < folder->childCount; ++k)
        if (!strcmp(nodes[folder->children[k]].name, name)) {
            struct fuse_entry_param entry;
            EntryOf(folder->children[k], &entry);
            fuse_reply_entry(req, &entry);
            return;
        }
    struct fuse_entry_param none;
    memset(&none, 0, sizeof none);
    none.entry_timeout = kForever;
    fuse_reply_entry(req, &none);
}

static void GetAttr(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi)
{
    (void)fi;
    if (!NodeOf(ino)) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    struct stat st;
    AttrOf(ino - 1, &st);
    fuse_reply_attr(req, &st, kForever);
}

/* Opens are left to the kernel, as qba's server leaves them. */
static void Open(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi)
{
    (void)ino;
    (void)fi;
    fuse_reply_err(req, ENOSYS);
}

static void ReadFolder(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, int plus)
{
    const struct Node* folder = NodeOf(ino);
    if (!folder || !folder->folder) {
        fuse_reply_err(req, ENOTDIR);
        return;
    }
    char* buffer = malloc(size);
    size_t used = 0;
    for (size_t k = (size_t)offset; k < folder->childCount + 2; ++k) {
        size_t length;
        const char* name = k == 0 ? "." : k == 1 ? ".." : nodes[folder->children[k - 2]].name;
        const size_t index = k == 0 ? ino - 1 : k == 1 ? folder->parent : folder->children[k - 2];
        if (plus) {
            struct fuse_entry_param entry;
            EntryOf(index, &entry);
            if (k < 2)
                entry.ino = 0, entry.attr.st_ino = index + 1;
            length = fuse_add_direntry_plus(req, buffer + used, size - used, name, &entry, (off_t)(k + 1));
        } else {
            struct stat st;
            AttrOf(index, &st);
            length = fuse_add_direntry(req, buffer + used, size - used, name, &st, (off_t)(k + 1));
        }
        if (length > size - used)
            break;
        used += length;
    }
    fuse_reply_buf(req, buffer, used);
    free(buffer);
}

static void ReadDir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, struct fuse_file_info* fi)
{
    (void)fi;
    ReadFolder(req, ino, size, offset, 0);
}

static void ReadDirPlus(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, struct fuse_file_info* fi)
{
    (void)fi;
    ReadFolder(req, ino, size, offset, 1);
}

static void Read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, struct fuse_file_info* fi)
{
    (void)fi;
    const struct Node* node = NodeOf(ino);
    if (!node || node->folder) {
        fuse_reply_err(req, node ? EISDIR : ENOENT);
        return;
    }
    if ((size_t)offset >= node->size) {
        fuse_reply_buf(req, NULL, 0);
        return;
    }
    const size_t left = node->size - (size_t)offset;
    fuse_reply_buf(req, (const char*)node->data + offset, size < left ? size : left);
}

int main(int argc, char** argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: FuseFloor SOURCE MOUNTPOINT [-o OPTIONS]...\n");
        return 2;
    }
    AddNode("", 1, 0);
    Load(argv[1], 0);
    /* qba's own options, then the ones given. */
    char* arguments[64] = {argv[0], "-o", "ro,default_permissions,fsname=floor,subtype=floor"};
    int count = 3;
    for (int k = 3; k < argc && count < 62; ++k)
        arguments[count++] = argv[k];
    struct fuse_args args = FUSE_ARGS_INIT(count, arguments);
    struct fuse_lowlevel_ops ops;
    memset(&ops, 0, sizeof ops);
    ops.init = Init;
    ops.lookup = Lookup;
    ops.getattr = GetAttr;
    ops.open = Open;
    ops.opendir = Open;
    ops.readdir = ReadDir;
    ops.readdirplus = ReadDirPlus;
    ops.read = Read;
    struct fuse_session* session = fuse_session_new(&args, &ops, sizeof ops, NULL);
    if (!session || fuse_session_mount(session, argv[2]) != 0)
        return 1;
    struct fuse_loop_config* config = fuse_loop_cfg_create();
    fuse_loop_cfg_set_clone_fd(config, 0);
    fuse_loop_cfg_set_idle_threads(config, 16);
    const int status = fuse_session_loop_mt(session, config);
    fuse_loop_cfg_destroy(config);
    fuse_session_unmount(session);
    fuse_session_destroy(session);
    return status < 0 ? 1 : 0;
}
