/*
 * Model names: the rule that tells a name from a path, finding quillon-models, running it
 * and taking the one path it prints. The command does the pulling and the checking of the
 * file against its manifest; what is left here is to run it safely and to believe only an
 * answer that names a real file.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "model_name.h"

#define MODELS_COMMAND "quillon-models"

extern char **environ;

int is_model_name(const char *model)
{
    size_t n = strlen(model);
    struct stat st;
    if (n == 0 || strchr(model, '/')) return 0;
    if (n >= 4 && strcmp(model + n - 4, ".bin") == 0) return 0;
    return !(stat(model, &st) == 0 && S_ISREG(st.st_mode));
}

static void explain(char *why, size_t why_size, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(why, why_size, fmt, ap);
    va_end(ap);
}

static int is_executable_file(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0 && S_ISREG(st.st_mode) && access(path, X_OK) == 0;
}

/* The one installed with this program wins over whatever PATH holds, so that a tree
 * unpacked anywhere (the wheel, a prefix of its own) uses its own copy. */
static int find_beside_this_program(char out[PATH_MAX])
{
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0 || n >= (ssize_t)sizeof exe - 1) return -1;
    exe[n] = '\0';
    strrchr(exe, '/')[1] = '\0';
    if (snprintf(out, PATH_MAX, "%s%s", exe, MODELS_COMMAND) >= PATH_MAX) return -1;
    return is_executable_file(out) ? 0 : -1;
}

/* PATH as execvp reads it, but for its empty entries: they would mean the current
 * folder, which a server started from anywhere must not depend on. */
static int find_on_path(char out[PATH_MAX])
{
    const char *p = getenv("PATH");
    if (!p) p = "/usr/local/bin:/usr/bin:/bin";
    while (*p) {
        size_t n = strcspn(p, ":");
        if (n > 0 && snprintf(out, PATH_MAX, "%.*s/%s", (int)n, p, MODELS_COMMAND) < PATH_MAX &&
            is_executable_file(out))
            return 0;
        p += n;
        if (*p == ':') p++;
    }
    return -1;
}

/* The command runs as if started from a shell: no signal blocked or ignored (the server
 * blocks its ending signals and ignores SIGPIPE, which a child would inherit), so that
 * ^C ends a download; only its three standard streams open. */
static pid_t start_command(const char *command, char *const argv[], int stdout_fd, int errors_fd)
{
    static const int reset[] = {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT};
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    sigset_t none, defaults;
    size_t i;
    pid_t pid = -1;
    int rc;

    sigemptyset(&none);
    sigemptyset(&defaults);
    for (i = 0; i < sizeof reset / sizeof reset[0]; i++) sigaddset(&defaults, reset[i]);
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, stdout_fd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errors_fd, STDERR_FILENO);
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    rc = posix_spawn(&pid, command, &actions, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    return pid;
}

/* Up to size - 1 bytes of what fd gives until its end; returns the count, size when there
 * was more (the rest is not read: the writer is stopped by the closed pipe), -1 on error. */
static ssize_t read_bounded(int fd, char *buf, size_t size)
{
    size_t len = 0;
    while (len < size) {
        ssize_t n = read(fd, buf + len, size - len);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        len += (size_t)n;
    }
    if (len < size) buf[len] = '\0';
    return (ssize_t)len;
}

static int wait_for(pid_t pid)
{
    int status;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return status;
}

/* What the command printed, quoted on one line whatever it holds and cut short when long,
 * for a message about it. */
static void quote_output(const char *text, char *out, size_t size)
{
    size_t i, j = 0;
    for (i = 0; text[i] && j + 4 < size; i++) {
        if (i == 200) {
            memcpy(out + j, "...", 3);
            j += 3;
            break;
        }
        out[j++] = (unsigned char)text[i] < 0x20 || text[i] == 0x7f ? '?' : text[i];
    }
    out[j] = '\0';
}

/* The path it printed: one line, absolute, a regular file. */
static char *take_path(char *out, const char *name, char *why, size_t why_size)
{
    char quoted[216];
    size_t n = strlen(out);
    struct stat st;
    if (n > 0 && out[n - 1] == '\n') out[--n] = '\0';
    quote_output(out, quoted, sizeof quoted);
    if (n == 0) {
        explain(why, why_size, "model %s: " MODELS_COMMAND " printed no path", name);
        return NULL;
    }
    if (strchr(out, '\n') || out[0] != '/') {
        explain(why, why_size, "model %s: " MODELS_COMMAND " printed '%s', not the absolute path of a model file",
                name, quoted);
        return NULL;
    }
    if (stat(out, &st) != 0) {
        explain(why, why_size, "model %s: " MODELS_COMMAND " printed %s: %s", name, quoted, strerror(errno));
        return NULL;
    }
    if (!S_ISREG(st.st_mode)) {
        explain(why, why_size, "model %s: " MODELS_COMMAND " printed %s, which is not a regular file", name, quoted);
        return NULL;
    }
    return strdup(out);
}

char *model_name_path(const char *name, int download, int errors_fd, char *why, size_t why_size)
{
    char command[PATH_MAX], out[PATH_MAX + 2];
    char *argv[5];
    int pipe_fds[2], status, argc = 0;
    ssize_t got;
    pid_t pid;

    if (find_beside_this_program(command) != 0 && find_on_path(command) != 0) {
        explain(why, why_size,
                "model %s: names of models are pulled by " MODELS_COMMAND ", found neither beside this "
                "program nor on PATH: pip install 'quillon[models]', or give the path of a model file",
                name);
        return NULL;
    }
    argv[argc++] = command;
    argv[argc++] = (char *)"path";
    if (!download) argv[argc++] = (char *)"--no-download";
    argv[argc++] = (char *)name;
    argv[argc] = NULL;

    if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
        explain(why, why_size, "model %s: cannot run %s: %s", name, command, strerror(errno));
        return NULL;
    }
    pid = start_command(command, argv, pipe_fds[1], errors_fd);
    close(pipe_fds[1]);
    if (pid < 0) {
        explain(why, why_size, "model %s: cannot run %s: %s", name, command, strerror(errno));
        close(pipe_fds[0]);
        return NULL;
    }
    got = read_bounded(pipe_fds[0], out, sizeof out);
    close(pipe_fds[0]);
    status = wait_for(pid);

    /* first, because the pipe closed on it may have ended it */
    if (got == (ssize_t)sizeof out) {
        explain(why, why_size, "model %s: " MODELS_COMMAND " printed more than a path", name);
        return NULL;
    }
    if (status == -1) {
        explain(why, why_size, "model %s: cannot wait for %s: %s", name, command, strerror(errno));
        return NULL;
    }
    /* its own message is on standard error already: this line says only how it ended */
    if (WIFSIGNALED(status)) {
        explain(why, why_size, "model %s: %s was ended by signal %d (%s)", name, command, WTERMSIG(status),
                strsignal(WTERMSIG(status)));
        return NULL;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        explain(why, why_size, "model %s: %s failed (exit status %d)", name, command, WEXITSTATUS(status));
        return NULL;
    }
    if (got < 0 || memchr(out, '\0', (size_t)got)) {
        explain(why, why_size, "model %s: " MODELS_COMMAND " printed no path that can be read", name);
        return NULL;
    }
    return take_path(out, name, why, why_size);
}
