/*
 * Where the documents go: standard output, or with --output-dir one file per input and
 * format, written under a temporary name and renamed into place, in folders made when
 * missing. Its own unit because every rule about names, paths and files on disk is here.
 */
#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "render.h"
#include "tool.h"

/* The permissions open(2) would give a new file under the run's umask; mkstemp gives 0600. */
static mode_t output_mode;

void take_output_mode(void)
{
    output_mode = umask(0);
    umask(output_mode);
    output_mode = 0666 & ~output_mode;
}

/* NAME for DIR/NAME.EXT: the file's name without its folder and its last extension. */
static char *output_stem(const char *path)
{
    const char *base, *dot;
    if (strcmp(path, "-") == 0) return strdup("stdin");
    base = strrchr(path, '/');
    base = base ? base + 1 : path;
    dot = strrchr(base, '.');
    return strndup(base, dot && dot != base ? (size_t)(dot - base) : strlen(base));
}

/* DIR/NAME.EXT into path (PATH_MAX bytes). Nothing is cut: a cut path would land every
 * format, or another input, on one name, so a path or name that the system would refuse
 * is named in full, for `file`, and refused here. */
static int output_path(const char *file, const char *dir, const char *stem, const char *ext, char *path)
{
    long name_max = pathconf(dir, _PC_NAME_MAX);
    size_t name_len = strlen(stem) + 1 + strlen(ext);
    size_t path_len = strlen(dir) + 1 + name_len;
    if (name_max <= 0) name_max = NAME_MAX;
    if (path_len >= PATH_MAX) {
        say("%s: cannot write %s/%s.%s: the path is %zu bytes, over the system's limit of %d", file, dir,
            stem, ext, path_len, PATH_MAX - 1);
        return -1;
    }
    if (name_len > (size_t)name_max) {
        say("%s: cannot write %s/%s.%s: the name is %zu bytes, over the folder's limit of %ld", file, dir,
            stem, ext, name_len, name_max);
        return -1;
    }
    snprintf(path, PATH_MAX, "%s/%s.%s", dir, stem, ext);
    return 0;
}

/* A hidden file of a name no output can have (no extension), created exclusively in dir. */
static int open_temporary(const char *dir, char *tmp)
{
    if ((size_t)snprintf(tmp, PATH_MAX, "%s/.quillon-XXXXXX", dir) >= PATH_MAX) {
        errno = ENAMETOOLONG;
        return -1;
    }
    return mkstemp(tmp);
}

/* Makes the folder `path` unless it is there, as mkdir(2) with 0777 does (the umask takes
 * its share); 0, or -1 with errno, ENOTDIR when something else is in the way. */
static int make_folder(const char *path)
{
    struct stat st;
    if (mkdir(path, 0777) == 0) return 0;
    if (errno != EEXIST) return -1;
    if (stat(path, &st) != 0) return -1;
    if (S_ISDIR(st.st_mode)) return 0;
    errno = ENOTDIR;
    return -1;
}

/* Makes dir and every missing folder above it, as mkdir -p and quillon-dask do; NULL, or
 * why not, naming the level that could not be made when it is not dir itself. */
static const char *make_folders(const char *dir)
{
    static char problem[PATH_MAX + 64];
    char level[PATH_MAX];
    size_t len = strlen(dir), end;
    while (len > 1 && dir[len - 1] == '/') len--;
    if (len >= sizeof level) return strerror(ENAMETOOLONG);
    for (end = 1; end <= len; end++) {
        /* a level ends before a slash, or at the end; "a//b" has two */
        if (end < len && (dir[end] != '/' || dir[end - 1] == '/')) continue;
        memcpy(level, dir, end);
        level[end] = '\0';
        if (make_folder(level) == 0) continue;
        if (end == len) return errno == ENOTDIR ? "not a directory" : strerror(errno);
        if (errno == ENOTDIR)
            snprintf(problem, sizeof problem, "%s is not a directory", level);
        else
            snprintf(problem, sizeof problem, "cannot make %s: %s", level, strerror(errno));
        return problem;
    }
    return NULL;
}

/* Makes the folder when it is missing and tries a file in it, so that a folder the run
 * cannot write to is found before the model loads, not after the first transcription. */
const char *output_dir_problem(const char *dir)
{
    char tmp[PATH_MAX];
    const char *problem;
    int fd;
    if ((problem = make_folders(dir)) != NULL) return problem;
    if ((fd = open_temporary(dir, tmp)) < 0) return strerror(errno);
    close(fd);
    unlink(tmp);
    return NULL;
}

/* Gives an input its NAME, or says why it gets none: its outputs would replace an earlier
 * input's, or a path would be too long. Checked for every input before the model loads. */
int claim_output_name(const struct options *o, char **stems, int index)
{
    const char *file = o->files[index];
    char path[PATH_MAX];
    char *stem = output_stem(file);
    int fmt, i;
    if (!stem) {
        say("%s: %s", file, strerror(errno));
        return -1;
    }
    for (i = 0; i < index; i++) {
        if (stems[i] && strcmp(stems[i], stem) == 0) {
            say("%s: its output would replace that of %s (same name, %s)", file, o->files[i], stem);
            free(stem);
            return -1;
        }
    }
    for (fmt = RENDER_JSON; fmt <= RENDER_VTT; fmt++) {
        if ((o->formats & (1u << fmt)) &&
            output_path(file, o->output_dir, stem, render_format_extension(fmt), path) != 0) {
            free(stem);
            return -1;
        }
    }
    stems[index] = stem;
    return 0;
}

/* Writes one output under a temporary name in its folder and renames it into place: the
 * name never holds half a file, and whatever was there, a planted symlink too, is
 * replaced rather than written through. Signals that would end the run wait until the
 * file is in place or removed, so an interrupted run leaves neither behind. */
static const char *write_output(const char *dir, const char *path, enum render_format fmt,
                                const struct result *r)
{
    char tmp[PATH_MAX];
    sigset_t ending, before;
    const char *problem = NULL;
    FILE *out;
    int fd;

    sigemptyset(&ending);
    sigaddset(&ending, SIGINT);
    sigaddset(&ending, SIGTERM);
    sigaddset(&ending, SIGHUP);
    sigaddset(&ending, SIGQUIT);
    sigprocmask(SIG_BLOCK, &ending, &before);
    if ((fd = open_temporary(dir, tmp)) < 0) {
        problem = strerror(errno);
    } else {
        /* a filesystem without modes keeps mkstemp's; that is no reason to fail */
        (void)fchmod(fd, output_mode);
        if (!(out = fdopen(fd, "w"))) {
            problem = strerror(errno);
            close(fd);
        } else {
            if (render_document(r->doc, strlen(r->doc), fmt, r->seconds, out) != 0)
                problem = "not a result document";
            else if (fflush(out) != 0 || fsync(fd) != 0)
                problem = strerror(errno);
            if (fclose(out) != 0 && !problem) problem = strerror(errno);
        }
        if (!problem && rename(tmp, path) != 0) problem = strerror(errno);
        if (problem) unlink(tmp);
    }
    sigprocmask(SIG_SETMASK, &before, NULL);
    return problem;
}

int write_output_files(const struct options *o, const char *file, const char *stem,
                       const struct result *r)
{
    char path[PATH_MAX];
    int fmt, failed = 0;
    for (fmt = RENDER_JSON; fmt <= RENDER_VTT; fmt++) {
        const char *ext = render_format_extension(fmt), *problem;
        if (!(o->formats & (1u << fmt))) continue;
        if (output_path(file, o->output_dir, stem, ext, path) != 0) {
            failed = 1;
        } else if ((problem = write_output(o->output_dir, path, fmt, r)) != NULL) {
            say("%s: %s", path, problem);
            failed = 1;
        }
    }
    return failed ? -1 : 0;
}

int print_result(const struct options *o, const char *file, const struct result *r)
{
    int fmt = __builtin_ctz(o->formats);
    if (o->n_files == 1) return render_document(r->doc, strlen(r->doc), fmt, r->seconds, stdout);
    if (fmt == RENDER_JSON) return render_json_line(file, r->doc, strlen(r->doc), NULL, stdout);
    print_on_one_line(file, stdout);
    fputs(": ", stdout);
    return render_document(r->doc, strlen(r->doc), RENDER_TEXT, r->seconds, stdout);
}
