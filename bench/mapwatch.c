// SPDX-License-Identifier: Apache-2.0
/* Start-up to the window mapped, from outside: watches the X server named by
 * DISPLAY for a top-level window being mapped (a MapNotify on the root window
 * of a window that is not override-redirect, so no tooltip or menu counts),
 * starts the command, and gives the time from just before its exec to the
 * map as the server told it. The command is then sent SIGTERM (SIGKILL if it
 * has not ended 5 s later) and waited for.
 *
 *   tolvane-mapwatch [--timeout S] COMMAND [ARG...]
 *
 * Prints one JSON line: {"mapped_us":N,"cpu_us":C}, C the CPU time the
 * command's threads had taken by the map (each thread's schedstat in /proc),
 * which a busy machine moves less than the time to the map. When no window
 * was mapped: {"mapped_us":-1,"why":"..."}, the command having ended first
 * (its status) or the time-out (10 s by default) having passed. */
#define _GNU_SOURCE
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <xcb/xcb.h>

static long long NowUs(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000000LL + t.tv_nsec / 1000;
}

/* The CPU time of every thread the process has now, in µs; -1 if unread. */
static long long ProcessCpuUs(pid_t pid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/task", (int)pid);
    DIR* tasks = opendir(path);
    if (!tasks) return -1;
    long long ns = 0;
    const struct dirent* t;
    while ((t = readdir(tasks)) != NULL) {
        if (t->d_name[0] == '.') continue;
        char stat[400];
        snprintf(stat, sizeof stat, "%s/%s/schedstat", path, t->d_name);
        FILE* f = fopen(stat, "r");
        if (!f) continue;
        long long run = 0;
        if (fscanf(f, "%lld", &run) == 1) ns += run;
        fclose(f);
    }
    closedir(tasks);
    return ns / 1000;
}

int main(int argc, char** argv) {
    int first = 1;
    double timeout = 10;
    if (argc > 2 && strcmp(argv[1], "--timeout") == 0) {
        timeout = atof(argv[2]);
        first = 3;
    }
    if (first >= argc) {
        fprintf(stderr, "usage: tolvane-mapwatch [--timeout S] COMMAND [ARG...]\n");
        return 2;
    }
    xcb_connection_t* x = xcb_connect(NULL, NULL);
    if (xcb_connection_has_error(x)) {
        fprintf(stderr, "tolvane-mapwatch: cannot open the display\n");
        printf("{\"mapped_us\":-1,\"why\":\"the display could not be opened\"}\n");
        return 1;
    }
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(x)).data;
    const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_void_cookie_t set = xcb_change_window_attributes_checked(x, screen->root, XCB_CW_EVENT_MASK, &mask);
    xcb_generic_error_t* error = xcb_request_check(x, set);
    if (error) {
        fprintf(stderr, "tolvane-mapwatch: cannot watch the root window\n");
        printf("{\"mapped_us\":-1,\"why\":\"the root window could not be watched\"}\n");
        return 1;
    }

    int started[2];
    if (pipe(started) != 0) return 1;
    const pid_t child = fork();
    if (child < 0) return 1;
    if (child == 0) {
        close(started[0]);
        const long long at = NowUs();
        if (write(started[1], &at, sizeof at) != sizeof at) _exit(127);
        close(started[1]);
        execvp(argv[first], argv + first);
        _exit(127);
    }
    close(started[1]);
    long long execUs = 0;
    if (read(started[0], &execUs, sizeof execUs) != sizeof execUs) execUs = NowUs();
    close(started[0]);

    long long mappedUs = -1, cpuUs = -1;
    char why[96] = "the time-out passed";
    int ended = 0;
    const long long giveUp = execUs + (long long)(timeout * 1e6);
    struct pollfd p = {xcb_get_file_descriptor(x), POLLIN, 0};
    while (mappedUs < 0) {
        xcb_generic_event_t* e;
        while (mappedUs < 0 && (e = xcb_poll_for_event(x)) != NULL) {
            if ((e->response_type & 0x7f) == XCB_MAP_NOTIFY) {
                const xcb_map_notify_event_t* m = (const xcb_map_notify_event_t*)e;
                if (!m->override_redirect) {
                    mappedUs = NowUs();
                    cpuUs = ProcessCpuUs(child);
                }
            }
            free(e);
        }
        if (mappedUs >= 0) break;
        if (xcb_connection_has_error(x)) {
            snprintf(why, sizeof why, "the connection to the display broke");
            break;
        }
        /* A command that ends without a window is told at once, with its status. */
        int status = 0;
        if (waitpid(child, &status, WNOHANG) == child) {
            ended = 1;
            if (WIFEXITED(status)) snprintf(why, sizeof why, "the command ended first, status %d", WEXITSTATUS(status));
            else snprintf(why, sizeof why, "the command ended first, signal %d", WTERMSIG(status));
            break;
        }
        const long long left = giveUp - NowUs();
        if (left <= 0) break;
        poll(&p, 1, left > 50000 ? 50 : (int)(left / 1000) + 1);
    }
    if (!ended) kill(child, SIGTERM);
    for (int i = 0; !ended && i < 500; ++i) {
        if (waitpid(child, NULL, WNOHANG) == child) {
            i = -1;
            break;
        }
        usleep(10000);
        if (i == 499) {
            kill(child, SIGKILL);
            waitpid(child, NULL, 0);
        }
    }
    xcb_disconnect(x);
    if (mappedUs < 0) printf("{\"mapped_us\":-1,\"why\":\"%s\"}\n", why);
    else printf("{\"mapped_us\":%lld,\"cpu_us\":%lld}\n", mappedUs - execUs, cpuUs);
    return mappedUs < 0 ? 1 : 0;
}
