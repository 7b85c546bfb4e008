/* How getopt's refusals are named, alike in the tool and the server. */
#include "command_line.h"

#include <getopt.h>

const char *unknown_option(char buf[3], char *const argv[]) {
    if (!optopt) return argv[optind - 1];  /* a long option: getopt_long leaves optopt at 0 */
    buf[0] = '-';
    buf[1] = (char)optopt;
    buf[2] = '\0';
    return buf;
}
