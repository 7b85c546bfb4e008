// quillon-server: OpenAI's audio transcription API over HTTP, for one whisper.cpp model
// loaded once, through libquillon.
//
// Start-up order matters: the ending signals are blocked before any thread exists, so
// that every thread (libmicrohttpd's, the worker, whisper.cpp's) inherits the mask and
// only main's sigwait() sees them; the model is loaded (by every worker process, with
// --workers above 1) before the port is bound, so the "listening" line means the server can
// answer. A model given by name is found (and pulled)
// before that, while a signal still ends the server at once.
#include <fcntl.h>
#include <getopt.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "command_line.h"
#include "default_model.h"
#include "model_name.h"
#include "quillon.h"
#include "server.h"

namespace {

FILE *g_messages = stderr;
std::mutex g_messages_mu;

// After the stop: for the last answers to go out (the 503s, and one that ended in time).
constexpr double answers_grace_seconds = 10;

void usage(FILE *out)
{
    fprintf(out,
            "usage: quillon-server [OPTION]...\n"
            "       quillon-server --help | --version\n"
            "Serves OpenAI's audio API (POST /v1/audio/transcriptions and /v1/audio/translations,\n"
            "GET /v1/models, GET /health) with a whisper.cpp model, --workers transcriptions at a\n"
            "time.\n"
            "\n"
            "  -m, --model MODEL         whisper.cpp model: a file's path, or a name such as\n"
            "                            tiny, base.en or small-q5_1, pulled by quillon-models\n"
            "                            (default: $QUILLON_MODEL, else\n"
            "                            %s)\n"
            "      --no-download         a model name must be pulled already: fail rather\n"
            "                            than download it\n"
            "      --host ADDR           address to listen on (default: 127.0.0.1)\n"
            "      --port N              port to listen on, 0 for any free one (default: 8080)\n"
            "  -t, --threads N           threads of each transcription (sets QUILLON_THREADS;\n"
            "                            default with --workers above 1: the processors this\n"
            "                            process may use, divided among the workers)\n"
            "      --workers K           transcriptions at once (default: 1); above 1, each in a\n"
            "                            worker process with a model of its own, so memory is K\n"
            "                            models; a worker that dies is replaced\n"
            "      --queue N             requests that may wait behind the running ones; more get\n"
            "                            503 with Retry-After (default: 8)\n"
            "      --max-upload-mb N     largest request body, in MiB (default: 25)\n"
            "      --max-uploads-mb N    memory for all uploads held at once, in MiB; past it\n"
            "                            503 with Retry-After (default: --max-upload-mb times\n"
            "                            --queue plus 2)\n"
            "      --max-audio-seconds S most audio one request may decode to (default: 3600)\n"
            "      --max-connections N   connections at once (default: 64)\n"
            "      --header-timeout S    seconds for a request's head, and for an idle\n"
            "                            connection (default: 10)\n"
            "      --body-timeout S      seconds for a request's body (default: 60)\n"
            "      --stop-timeout S      seconds the running transcription has to end once\n"
            "                            the server is told to stop (default: 60)\n"
            "      --api-key KEY         ask every request for 'Authorization: Bearer KEY'\n"
            "                            (default: $QUILLON_API_KEY; none when unset)\n"
            "  -v, --verbose             show whisper.cpp's log\n"
            "  -h, --help                this text\n"
            "  -V, --version             the version\n"
            "\n"
            "One line per request goes to standard error. SIGTERM or SIGINT stops the server:\n"
            "queued requests get 503, the running transcriptions are answered if they end within\n"
            "--stop-timeout (else they get 503 too), and it exits 0. A second signal ends it at\n"
            "once.\n"
            "Exit status: 1 when the model does not load or the address cannot be bound, 2 for\n"
            "a usage error.\n",
            default_model_path());
}

int usage_error(const char *fmt, const char *arg)
{
    fputs("quillon-server: ", stderr);
    fprintf(stderr, fmt, arg);
    fputs("\nTry 'quillon-server --help'.\n", stderr);
    return 2;
}

bool parse_count(const char *s, long lo, long hi, int &out)
{
    char *end;
    errno = 0;
    long n = strtol(s, &end, 10);
    if (errno || end == s || *end || n < lo || n > hi) return false;
    out = (int)n;
    return true;
}

bool parse_seconds(const char *s, double &out)
{
    char *end;
    errno = 0;
    double v = strtod(s, &end);
    if (errno || end == s || *end || !std::isfinite(v) || v <= 0 || v > 1e7) return false;
    out = v;
    return true;
}

// A key typed on the command line is visible to every user through /proc/PID/cmdline;
// it is copied and its place written over, which shortens that exposure to the start.
std::string take_secret(char *arg)
{
    std::string key = arg;
    memset(arg, 'x', strlen(arg));
    return key;
}

// "ggml-base.en" for /models/ggml-base.en.bin; bytes a JSON text cannot carry as they
// are become '_'.
std::string model_id_of(const std::string &path)
{
    size_t slash = path.find_last_of('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    size_t dot = name.find_last_of('.');
    if (dot != std::string::npos && dot > 0) name.resize(dot);
    for (char &c : name)
        if ((unsigned char)c < 0x20 || (unsigned char)c >= 0x7f) c = '_';
    return name.empty() ? "model" : name;
}

// The processors this process may run on (taskset, cgroups' cpusets), which K workers share.
int usable_processors()
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    return std::max(1L, sysconf(_SC_NPROCESSORS_ONLN));
}

// Returns -1 when the server goes on, else the exit status.
int parse_options(int argc, char **argv, server_config &cfg)
{
    enum {
        OPT_HOST = 256, OPT_PORT, OPT_QUEUE, OPT_MAX_UPLOAD, OPT_MAX_AUDIO, OPT_MAX_CONNECTIONS,
        OPT_HEADER_TIMEOUT, OPT_BODY_TIMEOUT, OPT_STOP_TIMEOUT, OPT_API_KEY, OPT_MAX_UPLOADS,
        OPT_NO_DOWNLOAD, OPT_WORKERS,
    };
    static const struct option longs[] = {
        {"model", required_argument, nullptr, 'm'},
        {"no-download", no_argument, nullptr, OPT_NO_DOWNLOAD},
        {"host", required_argument, nullptr, OPT_HOST},
        {"port", required_argument, nullptr, OPT_PORT},
        {"threads", required_argument, nullptr, 't'},
        {"queue", required_argument, nullptr, OPT_QUEUE},
        {"workers", required_argument, nullptr, OPT_WORKERS},
        {"max-upload-mb", required_argument, nullptr, OPT_MAX_UPLOAD},
        {"max-uploads-mb", required_argument, nullptr, OPT_MAX_UPLOADS},
        {"max-audio-seconds", required_argument, nullptr, OPT_MAX_AUDIO},
        {"max-connections", required_argument, nullptr, OPT_MAX_CONNECTIONS},
        {"header-timeout", required_argument, nullptr, OPT_HEADER_TIMEOUT},
        {"body-timeout", required_argument, nullptr, OPT_BODY_TIMEOUT},
        {"stop-timeout", required_argument, nullptr, OPT_STOP_TIMEOUT},
        {"api-key", required_argument, nullptr, OPT_API_KEY},
        {"verbose", no_argument, nullptr, 'v'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    const char *env_model = getenv("QUILLON_MODEL");
    const char *env_key = getenv("QUILLON_API_KEY");
    double mb = 25, all_mb = 0;
    int threads = 0, c;
    if (env_model && *env_model) cfg.model_path = env_model;
    if (env_key && *env_key) cfg.api_key = env_key;

    opterr = 0;
    while ((c = getopt_long(argc, argv, ":m:t:vhV", longs, nullptr)) != -1) {
        switch (c) {
        case 'm': cfg.model_path = optarg; break;
        case OPT_NO_DOWNLOAD: cfg.no_download = true; break;
        case OPT_HOST: cfg.host = optarg; break;
        case OPT_PORT:
            if (!parse_count(optarg, 0, 65535, cfg.port))
                return usage_error("--port takes a number from 0 to 65535, not '%s'", optarg);
            break;
        case 't':
            if (!parse_count(optarg, 1, 4096, threads) || setenv("QUILLON_THREADS", optarg, 1) != 0)
                return usage_error("--threads takes a whole number from 1 to 4096, not '%s'", optarg);
            break;
        case OPT_QUEUE:
            if (!parse_count(optarg, 0, 100000, cfg.queue))
                return usage_error("--queue takes a whole number from 0 to 100000, not '%s'", optarg);
            break;
        case OPT_WORKERS:
            if (!parse_count(optarg, 1, 1024, cfg.workers))
                return usage_error("--workers takes a whole number from 1 to 1024, not '%s'", optarg);
            break;
        case OPT_MAX_UPLOAD:
            if (!parse_seconds(optarg, mb) || mb > 1024 * 1024)
                return usage_error("--max-upload-mb takes a positive number of MiB, not '%s'", optarg);
            break;
        case OPT_MAX_UPLOADS:
            if (!parse_seconds(optarg, all_mb) || all_mb > 1024 * 1024)
                return usage_error("--max-uploads-mb takes a positive number of MiB, not '%s'", optarg);
            break;
        case OPT_MAX_AUDIO:
            if (!parse_seconds(optarg, cfg.max_audio_seconds))
                return usage_error("--max-audio-seconds takes a positive number, not '%s'", optarg);
            break;
        case OPT_MAX_CONNECTIONS:
            if (!parse_count(optarg, 1, 100000, cfg.max_connections))
                return usage_error("--max-connections takes a whole number from 1 to 100000, not '%s'", optarg);
            break;
        case OPT_HEADER_TIMEOUT:
            if (!parse_seconds(optarg, cfg.header_timeout))
                return usage_error("--header-timeout takes a positive number of seconds, not '%s'", optarg);
            break;
        case OPT_BODY_TIMEOUT:
            if (!parse_seconds(optarg, cfg.body_timeout))
                return usage_error("--body-timeout takes a positive number of seconds, not '%s'", optarg);
            break;
        case OPT_STOP_TIMEOUT:
            if (!parse_seconds(optarg, cfg.stop_timeout))
                return usage_error("--stop-timeout takes a positive number of seconds, not '%s'", optarg);
            break;
        case OPT_API_KEY:
            cfg.api_key = take_secret(optarg);
            if (cfg.api_key.empty()) return usage_error("%s", "--api-key takes a key that is not empty");
            break;
        case 'v': cfg.verbose = true; break;
        case 'h': usage(stdout); return 0;
        case 'V': printf("quillon-server %s\n", quillon_version()); return 0;
        case ':': return usage_error("option needs a value: %s", argv[optind - 1]);
        default: {
            char opt[3];
            return usage_error("unknown option: %s", unknown_option(opt, argv));
        }
        }
    }
    if (optind < argc) return usage_error("takes no operands: %s", argv[optind]);
    cfg.worker_threads = threads > 0 ? threads : std::max(1, usable_processors() / cfg.workers);
    cfg.max_upload_bytes = (size_t)(mb * 1024 * 1024);
    // room for a full queue, the running upload and one arriving
    if (all_mb == 0) all_mb = mb * (cfg.queue + 2);
    if (all_mb < mb) {
        char text[32];
        snprintf(text, sizeof text, "%g", mb);
        return usage_error("--max-uploads-mb must be at least --max-upload-mb, %s MiB", text);
    }
    cfg.max_uploads_bytes = (size_t)(all_mb * 1024 * 1024);
    if (cfg.model_path.empty()) cfg.model_path = default_model_path();
    return -1;
}

// whisper.cpp writes its log to file descriptor 2; the server's lines keep the real
// standard error, and the log goes to /dev/null unless asked for.
void keep_speech_log_aside(bool verbose)
{
    // close-on-exec: a worker process must not hold the server's standard error open
    int real_stderr = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
    FILE *messages = real_stderr >= 0 ? fdopen(real_stderr, "w") : nullptr;
    if (!messages) return;
    setvbuf(messages, nullptr, _IOLBF, 0);
    g_messages = messages;
    if (verbose) return;
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
        dup2(null, STDERR_FILENO);
        close(null);
    }
}

// The file a model name stands for, in place of the name; a path is left as it is.
void find_named_model_or_exit(server_config &cfg)
{
    if (!is_model_name(cfg.model_path.c_str())) return;
    char why[1024];
    char *path = model_name_path(cfg.model_path.c_str(), !cfg.no_download, STDERR_FILENO, why, sizeof why);
    if (!path) {
        server_log("cannot load the model: %s", why);
        exit(1);
    }
    cfg.model_path = path;
    free(path);
}

// With one worker, the model is loaded here; with more, each worker process loads its own.
void load_model_or_exit(server_config &cfg)
{
    struct stat st;
    if (cfg.workers == 1 && quillon_load(cfg.model_path.c_str()) != 0) {
        server_log("cannot load the model: %s", quillon_last_error());
        exit(1);
    }
    cfg.model_id = model_id_of(cfg.model_path);
    cfg.model_created = stat(cfg.model_path.c_str(), &st) == 0 ? (long long)st.st_mtime : 0;
}

const char *signal_name(int sig)
{
    return sig == SIGTERM ? "SIGTERM" : "SIGINT";
}

int next_signal(const sigset_t &set)
{
    int sig = 0;
    while (sigwait(&set, &sig) != 0) continue;
    return sig;
}

// The stop waits for the running transcription; one who cannot wait signals again, and
// the process ends at once, by that signal, as if it had never been caught.
void end_on_a_second_signal(sigset_t ending)
{
    int sig = next_signal(ending);
    server_log("%s again: ending at once", signal_name(sig));
    signal(sig, SIG_DFL);
    pthread_sigmask(SIG_UNBLOCK, &ending, nullptr);
    raise(sig);
    _exit(128 + sig);
}

}  // namespace

void server_log(const char *fmt, ...)
{
    std::lock_guard<std::mutex> lock(g_messages_mu);
    va_list ap;
    fputs("quillon-server: ", g_messages);
    va_start(ap, fmt);
    vfprintf(g_messages, fmt, ap);
    va_end(ap);
    fputc('\n', g_messages);
    fflush(g_messages);
}

int main(int argc, char **argv)
{
    if (argc == 5 && strcmp(argv[1], worker_mode_option) == 0) return worker_main(argv[2], argv[3], argv[4]);
    server_config cfg;
    int status = parse_options(argc, argv, cfg);
    if (status >= 0) return status;
    find_named_model_or_exit(cfg);

    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, SIGTERM);
    sigaddset(&ending, SIGINT);
    pthread_sigmask(SIG_BLOCK, &ending, nullptr);
    signal(SIGPIPE, SIG_IGN);  // a client gone mid-answer is that connection's end, not ours

    keep_speech_log_aside(cfg.verbose);
    uploads_set_budget(cfg.max_uploads_bytes);
    load_model_or_exit(cfg);
    if (!jobs_start(cfg)) return 1;
    int port = http_start(cfg);
    if (port < 0) {
        jobs_stop(0);
        quillon_unload();
        return 1;
    }
    bool v6 = cfg.host.find(':') != std::string::npos;
    server_log("listening on http://%s%s%s:%d", v6 ? "[" : "", cfg.host.c_str(), v6 ? "]" : "", port);

    int sig = next_signal(ending);
    server_log("stopping on %s: refusing the queued requests, giving the running one %g s",
               signal_name(sig), cfg.stop_timeout);
    std::thread(end_on_a_second_signal, ending).detach();
    http_stop_accepting();
    bool finished = jobs_stop(cfg.stop_timeout);
    http_stop(answers_grace_seconds);
    if (!finished) {
        // the worker is still inside the library: neither unloading nor exit()'s
        // destructors may run under it
        server_log("stopped, the running transcription cut off after %g s", cfg.stop_timeout);
        _exit(0);
    }
    quillon_unload();
    server_log("stopped");
    return 0;
}
