/* libqba: QBA archives (the store-only archives of Torvane) from other programs.
 *
 * The same engine as the qba command: the same reader, the same plan of what each entry becomes at
 * a destination, the same extraction, checks, comparison and writers. Plain C: only integers,
 * UTF-8 texts (const char*), byte buffers with their lengths, opaque handles and callbacks with a
 * `void* user` argument cross this boundary, so that C, C++, ctypes, N-API and P/Invoke can use it.
 *
 * Conventions:
 * - Every function that can fail returns a qba_code; QBA_OK (0) is success. After a failure the
 *   calling thread's qba_error_message(), qba_error_path() and qba_error_entry() say more, until
 *   that thread's next call into the library.
 * - Texts are UTF-8, paths too (on Windows they are converted to the wide calls inside).
 * - Records that may grow carry their size as the first field: set `struct_size` to
 *   sizeof(the record) before handing one in; the library fills only what that size holds.
 * - Texts and records handed out by the library stay valid as long as the handle they came from
 *   (the archive, or a result), unless said otherwise.
 * - One archive handle may be read (qba_entry_at, qba_read, qba_find) from several threads at
 *   once. The calls that run a whole job (extract, test, diff, pack, update) return when it ends.
 */
#ifndef QBA_H
#define QBA_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#  if defined(QBA_BUILDING)
#    define QBA_API __declspec(dllexport)
#  elif defined(QBA_STATIC)
#    define QBA_API
#  else
#    define QBA_API __declspec(dllimport)
#  endif
#  define QBA_CALL __cdecl
#else
#  define QBA_API __attribute__((visibility("default")))
#  define QBA_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The library's version, as qba --version gives it: MAJOR.MINOR.PATCH. The major number is the
 * SONAME's (libqba.so.1). */
#define QBA_VERSION_MAJOR 1
QBA_API const char* QBA_CALL qba_version(void);

/* The codes of failures and findings. One list, shared by the library, the `code` fields of the
 * JSON that qba writes (the text qba_code_name gives) and the Python package's qba.Error.code.
 * A code once published keeps its number and its name. */
typedef enum qba_code {
    QBA_OK = 0,                    /* "ok" */
    QBA_ERR_ARGUMENT = 1,          /* "bad-argument": a null pointer, an unknown option, a bad value */
    QBA_ERR_CANNOT_OPEN = 2,       /* "cannot-open": the file could not be opened */
    QBA_ERR_NOT_SUPPORTED = 3,     /* "not-supported": no supported QBA archive (short, counts differ, ...) */
    QBA_ERR_NO_ENTRY = 4,          /* "no-entry": no entry of that name or number */
    QBA_ERR_CLOSED = 5,            /* "closed": the archive was closed */
    QBA_ERR_CODEPAGE = 6,          /* "unknown-codepage": the code page is not known here */
    QBA_ERR_READ_FAILED = 7,       /* "read-failed": reading the archive failed */
    QBA_ERR_NO_MEMORY = 8,         /* "no-memory" */
    QBA_ERR_INTERRUPTED = 9,       /* "interrupted": the progress callback asked to stop */
    QBA_ERR_ENTRIES_FAILED = 10,   /* "entries-failed": the job ran, but some entries failed (see the results) */
    QBA_ERR_DESTINATION = 11,      /* "bad-destination": the destination is no folder or cannot be made */
    QBA_ERR_NO_SPACE = 12,         /* "no-space": the entries need more room than is free */
    QBA_ERR_WRITE_FAILED = 13,     /* "write-failed": a file or an archive could not be written */
    QBA_ERR_NO_MATCH = 14,         /* "no-match": an include pattern matched no entry */
    QBA_ERR_INTERNAL = 15,         /* "internal": a fault of the library itself */
    QBA_ERR_USAGE = 16,            /* "usage": a request that the command refuses as it stands */

    /* Why one entry was not extracted whole. */
    QBA_ERR_CANNOT_CREATE = 20,        /* "cannot-create": the output file could not be created */
    QBA_ERR_NOT_DISK_FILE = 21,        /* "not-disk-file": the name opens a device */
    QBA_ERR_SHORT_WRITE = 22,          /* "short-write": the write stopped early (disk full, ...) */
    QBA_ERR_DATA_PAST_END = 23,        /* "data-past-end": the archive ends inside the entry's data */
    QBA_ERR_LEAVES_FOLDER = 24,        /* "leaves-folder": the name would leave the output folder */
    QBA_ERR_NO_NAME = 25,              /* "no-name": the record's name index is out of range */
    QBA_ERR_NAME_NOT_CONVERTIBLE = 26, /* "name-not-convertible": no form in the system's encoding */
    QBA_ERR_LINK_IN_THE_WAY = 27,      /* "link-in-the-way": a folder on the way is a link */
    QBA_ERR_IS_THE_ARCHIVE = 28,       /* "is-the-archive": the file would be the archive being read */
    QBA_ERR_NAME_HAS_COLON = 29,       /* "name-has-colon": Windows takes ":" for a stream or a drive */
    QBA_ERR_PATH_TOO_LONG = 30,        /* "path-too-long": longer than the system's calls take */
    QBA_ERR_ENTRY_READ_FAILED = 31,    /* "entry-read-failed": reading the entry's data failed */
    QBA_ERR_ENTRY_INTERRUPTED = 32,    /* "entry-interrupted": stopped inside the entry; its part deleted */

    /* What the plan finds about an entry's name and data before anything is written. */
    QBA_ERR_NAME_EMPTY = 40,           /* "name-empty" */
    QBA_ERR_NAMES_FOLDER = 41,         /* "names-folder": the name ends in a separator or "." */
    QBA_ERR_COMPONENT_TOO_LONG = 42,   /* "component-too-long" */
    QBA_ERR_WINDOWS_NAME = 43,         /* "windows-name": a character or device name Windows refuses */
    QBA_ERR_FOLDER_IS_FILE = 44,       /* "folder-is-file": a folder on its way is an earlier entry's file */
    QBA_ERR_NAME_IS_FOLDER = 45,       /* "name-is-folder": its name is an earlier entry's folder */
    QBA_ERR_DUPLICATE = 46,            /* "duplicate-name": it replaces the file of an earlier entry */
    QBA_ERR_DATA_OVERLAPS = 47,        /* "data-overlaps": its data overlaps another entry's */
    QBA_ERR_DATA_OVERLAPS_TABLES = 48, /* "data-overlaps-tables": its data overlaps the header or tables */
    QBA_ERR_CASE_ONLY = 49,            /* "case-only": differs only in case from an earlier entry */

    /* Why pack or update wrote nothing. */
    QBA_ERR_CANNOT_STORE = 50,         /* "cannot-store": a file cannot be stored (its name, its size) */
    QBA_ERR_TOO_LARGE = 51,            /* "too-large": the archive would pass the format's 4 GiB */
    QBA_ERR_TREE_UNREADABLE = 52       /* "tree-unreadable": the folder could not be read whole */
} qba_code;

/* The code's fixed name ("cannot-open"), as the JSON and Python spell it; "unknown" for a number
 * outside the list. */
QBA_API const char* QBA_CALL qba_code_name(int code);

/* The calling thread's last failure: its message as qba prints it, the file it concerns (or
 * NULL), and the 0-based entry it concerns (or -1). */
QBA_API const char* QBA_CALL qba_error_message(void);
QBA_API const char* QBA_CALL qba_error_path(void);
QBA_API int64_t QBA_CALL qba_error_entry(void);

/* ---- Opening an archive ---- */

typedef struct qba_archive qba_archive;

/* Opens the archive at `path` and reads its tables. `codepage` is the Windows code page the stored
 * names are in (0: 1252, as qba's default on POSIX; the ANSI code page on Windows). */
QBA_API qba_code QBA_CALL qba_open(const char* path, int codepage, qba_archive** archive);

/* An archive held in the caller's memory, which must stay unchanged until qba_close. `name` is its
 * file name, which names its output folder ("__" + name) and its messages. */
QBA_API qba_code QBA_CALL qba_open_memory(const void* data, size_t size, const char* name, int codepage,
                                          qba_archive** archive);

#if defined(_WIN32)
/* An archive open as a Windows file HANDLE with read access; the library reads it through a
 * duplicate of its own, so the caller may close `handle` at once. */
QBA_API qba_code QBA_CALL qba_open_handle(void* handle, const char* name, int codepage, qba_archive** archive);
#else
/* An archive open as a POSIX file descriptor; the library reads it through a duplicate of its
 * own (positioned reads: the descriptor's offset is left alone), so the caller may close `fd`. */
QBA_API qba_code QBA_CALL qba_open_fd(int fd, const char* name, int codepage, qba_archive** archive);
#endif

/* Closes the archive and frees everything handed out for it. NULL is allowed. */
QBA_API void QBA_CALL qba_close(qba_archive* archive);

/* ---- The entry table ---- */

typedef struct qba_entry {
    size_t struct_size;           /* sizeof(qba_entry), set by the caller */
    uint32_t index;               /* 0-based, in table order */
    const char* stored_name;      /* the name's bytes as stored (NULL when the name index is out of range) */
    size_t stored_name_size;
    const char* name;             /* the name in UTF-8, separators as stored; NULL when it has no form */
    uint32_t size;
    uint32_t offset;
    uint32_t first_word;          /* the record's two words of unknown meaning, kept by pack and update */
    uint32_t second_word;
    /* Its file's path below the archive's output folder "__NAME", "/" between folders, in UTF-8,
     * where extraction into the current folder writes it; NULL when extraction refuses it. */
    const char* path;
    int refusal;                  /* why path is NULL: a qba_code, else QBA_OK */
    const char* refusal_text;     /* the refusal in qba's words, else NULL */
} qba_entry;

QBA_API size_t QBA_CALL qba_entry_count(const qba_archive* archive);
QBA_API qba_code QBA_CALL qba_entry_at(qba_archive* archive, size_t index, qba_entry* entry);
/* The first entry whose `name` is `name`, else the first whose `path` is `name`. */
QBA_API qba_code QBA_CALL qba_find(qba_archive* archive, const char* name, size_t* index);

/* Reads up to `size` bytes of entry `index` from `offset` into `buffer`, as pread does: `*done`
 * receives how many were given (fewer only at the entry's end). Bytes of an entry that lie past
 * the archive's end read as zero, as extraction writes them, and the call returns
 * QBA_ERR_DATA_PAST_END with `*done` set; a failed read returns QBA_ERR_READ_FAILED. */
QBA_API qba_code QBA_CALL qba_read(qba_archive* archive, size_t index, uint64_t offset, void* buffer,
                                   size_t size, size_t* done);

/* ---- Selection, options and progress of the jobs ---- */

/* Patterns as qba's --include and --exclude take them, several separated by newlines ("\n");
 * NULL or "" for none. */
typedef struct qba_selection {
    const char* include;
    const char* exclude;
} qba_selection;

typedef enum qba_keep {
    QBA_REPLACE = 0,    /* files already there are replaced */
    QBA_KEEP_OLD = 1,   /* -k: files already there are kept */
    QBA_KEEP_NEWER = 2  /* --keep-newer-files: those later than the archive are kept */
} qba_keep;

typedef struct qba_progress {
    size_t struct_size;
    uint64_t entries_done;
    uint64_t entries_total;
    uint64_t bytes_done;
    uint64_t bytes_total;
    int finished; /* 1 on the last call */
} qba_progress;

/* Called on the thread that called the job, at most every 100 ms and once at the end. Returning
 * non-zero asks the job to stop: it stops after the entry being written, and returns
 * QBA_ERR_INTERRUPTED. */
typedef int(QBA_CALL* qba_progress_fn)(const qba_progress* progress, void* user);

typedef struct qba_extract_options {
    size_t struct_size;
    qba_selection selection;
    int keep;                  /* a qba_keep */
    unsigned jobs;             /* files written at once; 0: as qba chooses */
    int force;                 /* write even when the entries need more room than is free */
    qba_progress_fn progress;  /* may be NULL */
    void* user;
} qba_extract_options;

/* ---- The plan ---- */

typedef struct qba_plan_entry {
    size_t struct_size;
    uint32_t index;
    const char* path; /* the file's full path (the destination's folder + "__NAME/" + its path), or NULL */
    int code;         /* QBA_OK when it is written, else why not (a qba_code) */
    const char* text; /* the reason in qba's words, or NULL */
    int warning;      /* 1: written here, but a finding where Windows' names rule (code and text say) */
} qba_plan_entry;

typedef struct qba_result qba_result;

/* What extracting into `destination` (a folder; NULL or "" for the current one) would do with
 * each entry, found before anything is written: one qba_plan_entry per entry, in table order. */
QBA_API qba_code QBA_CALL qba_plan(qba_archive* archive, const char* destination, qba_result** plan);
QBA_API size_t QBA_CALL qba_plan_count(const qba_result* plan);
QBA_API qba_code QBA_CALL qba_plan_at(const qba_result* plan, size_t index, qba_plan_entry* entry);

/* ---- Extraction ---- */

typedef enum qba_outcome {
    QBA_WRITTEN = 0, /* written whole */
    QBA_KEPT = 1,    /* the file there was kept (keep modes) */
    QBA_FAILED = 2   /* not written whole: see code and text */
} qba_outcome;

typedef struct qba_entry_result {
    size_t struct_size;
    int64_t index;       /* the entry, 0-based */
    int outcome;         /* a qba_outcome */
    const char* path;    /* the file's path, or the archive and entry number for an entry without a name */
    int code;            /* QBA_OK, or why it failed */
    const char* text;    /* the failure in qba's words (with the system's), or NULL */
} qba_entry_result;

typedef struct qba_summary {
    size_t struct_size;
    uint64_t entries;    /* in the archive */
    uint64_t attempted;  /* selected and reached */
    uint64_t written;
    uint64_t kept;
    uint64_t failed;
    uint64_t bytes;      /* bytes of entry data delivered */
} qba_summary;

/* Extracts the selected entries into `destination` + "__NAME/", as qba extract -C does, and
 * hands back the per-entry results. QBA_OK when every selected entry was written or kept,
 * QBA_ERR_ENTRIES_FAILED when some failed; the result is handed back either way. */
QBA_API qba_code QBA_CALL qba_extract(qba_archive* archive, const char* destination,
                                      const qba_extract_options* options, qba_result** result);

QBA_API size_t QBA_CALL qba_result_count(const qba_result* result);
QBA_API qba_code QBA_CALL qba_result_at(const qba_result* result, size_t index, qba_entry_result* entry);
QBA_API qba_code QBA_CALL qba_result_summary(const qba_result* result, qba_summary* summary);
/* The JSON document that `qba ... --json` writes for the same job (its shape: docs/json.md). */
QBA_API const char* QBA_CALL qba_result_json(const qba_result* result);
QBA_API void QBA_CALL qba_result_free(qba_result* result);

/* ---- Checking ---- */

typedef struct qba_finding {
    size_t struct_size;
    int64_t entry;     /* 0-based; -1 for the archive as a whole */
    int code;
    const char* text;  /* in qba test's words */
    int64_t other;     /* the other entry it concerns (duplicates, overlaps), or -1 */
    int warning;       /* 1: counts as a problem only when strict */
} qba_finding;

typedef struct qba_test_options {
    size_t struct_size;
    qba_selection selection;
    int strict;        /* names Windows cannot write are findings on every system */
} qba_test_options;

/* What qba test finds: the findings of the selected entries, in table order, as if extracted into
 * `destination` (NULL: the current folder). QBA_OK with or without findings; the summary's
 * `failed` counts the problems (warnings only when strict). */
QBA_API qba_code QBA_CALL qba_test(qba_archive* archive, const char* destination,
                                   const qba_test_options* options, qba_result** result);
QBA_API size_t QBA_CALL qba_finding_count(const qba_result* result);
QBA_API qba_code QBA_CALL qba_finding_at(const qba_result* result, size_t index, qba_finding* finding);

/* ---- Any command, as the qba program runs it ---- */

/* Runs one qba command line in this process: `argv` holds the `argc` words after "qba", in UTF-8,
 * such as {"update", "game.qba", "-C", "mods", "TEXT/MENU.TXT", "--json"}; global options may come
 * before or after the command word. What the command writes to standard output is
 * qba_result_json's (with --json, its JSON document, docs/json.md), what it writes to standard
 * error is qba_result_messages', and its exit status is qba_result_status' (0, 1, 2, 130). QBA_OK
 * when it ran, whatever its status; QBA_ERR_USAGE when qba refused the command line (status 2),
 * with its message. Runs are taken one at a time; the host's signals stay its own. */
QBA_API qba_code QBA_CALL qba_run(int argc, const char* const* argv, qba_result** result);
QBA_API int QBA_CALL qba_result_status(const qba_result* result);
QBA_API const char* QBA_CALL qba_result_messages(const qba_result* result);

/* qba diff --json A B: an archive against a folder laid out as extraction lays it out, or
 * against another archive. The result's status is 0 when equal, 1 when different. */
QBA_API qba_code QBA_CALL qba_diff(const char* archive, const char* other, int codepage, qba_result** result);

typedef struct qba_write_options {
    size_t struct_size;
    int dry_run;             /* plan and report, write nothing: the JSON holds the plan */
    int force;               /* write despite the guard and the free-space check */
    int codepage;            /* 0: the default */
    const char* like;        /* pack: the archive whose layout a repack keeps, or NULL */
    const char* folder;      /* update: the folder the files' paths are below (NULL: ".") */
    const char* output;      /* update: write here instead of replacing the archive (NULL: replace) */
    const char* const* files;  /* update: the files below `folder` to store, NULL-terminated, or NULL */
    const char* const* remove; /* update: patterns of entries to remove, NULL-terminated, or NULL */
} qba_write_options;

/* qba pack --json FOLDER -o OUTPUT [--like ARCHIVE] and qba update --json ARCHIVE ...: QBA_OK when
 * written (or planned, with dry_run); else the code of what stopped it, with the result kept
 * (its JSON names the outcome, the summary's counts and the messages). */
QBA_API qba_code QBA_CALL qba_pack(const char* folder, const char* output, const qba_write_options* options,
                                   qba_result** result);
QBA_API qba_code QBA_CALL qba_update(const char* archive, const qba_write_options* options, qba_result** result);

#ifdef __cplusplus
}
#endif

#endif /* QBA_H */
