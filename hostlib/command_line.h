/*
 * What the tool's and the server's command lines share: how getopt's refusals are named.
 */
#ifndef QUILLON_HOSTLIB_COMMAND_LINE_H
#define QUILLON_HOSTLIB_COMMAND_LINE_H

#ifdef __cplusplus
extern "C" {
#endif

/*
 * The option getopt_long has just refused as unknown, as the user wrote it: "-x" for a
 * short one (written into buf), else the word itself, "--no-such-option". Call it right
 * after getopt_long returned '?', while optopt and optind still describe that option.
 */
const char *unknown_option(char buf[3], char *const argv[]);

#ifdef __cplusplus
}
#endif

#endif
