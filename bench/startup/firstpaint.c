/* Starts a program and prints how long after its start its first top-level
 * window was mapped and first drawn into, as seen by the X server:
 *
 *   firstpaint TIMEOUT_MS PROGRAM [ARGUMENT...]
 *   -> "map MS paint MS" on stdout, exit status 0
 *
 * The clock starts right before fork(). "paint" is the first damage the
 * server records in the window after it was mapped, that is the program's
 * first frame reaching the screen. The program is then sent SIGTERM and
 * reaped. Works for any build of the updater, with no hook inside it.
 * Exit status 1 when nothing was drawn within TIMEOUT_MS. */
#define _POSIX_C_SOURCE 200809L
#include <xcb/damage.h>
#include <xcb/xcb.h>

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static double now_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

static void stop_child(pid_t pid)
{
    kill(pid, SIGTERM);
    while (waitpid(pid, NULL, 0) < 0 && errno == EINTR) {
    }
}

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: firstpaint TIMEOUT_MS PROGRAM [ARGUMENT...]\n");
        return 2;
    }
    const double timeout = atof(argv[1]);

    int screen_number = 0;
    xcb_connection_t *c = xcb_connect(NULL, &screen_number);
    if (xcb_connection_has_error(c)) {
        fprintf(stderr, "firstpaint: cannot connect to the X server\n");
        return 2;
    }
    const xcb_query_extension_reply_t *damage = xcb_get_extension_data(c, &xcb_damage_id);
    if (!damage || !damage->present) {
        fprintf(stderr, "firstpaint: the X server has no DAMAGE extension\n");
        return 2;
    }
    free(xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), NULL));
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screen_number; ++i)
        xcb_screen_next(&it);
    const xcb_window_t root = it.data->root;
    const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_void_cookie_t selected = xcb_change_window_attributes_checked(c, root, XCB_CW_EVENT_MASK, &mask);
    free(xcb_request_check(c, selected));

    const double start = now_ms();
    const pid_t pid = fork();
    if (pid < 0) {
        perror("firstpaint: fork");
        return 2;
    }
    if (pid == 0) {
        close(xcb_get_file_descriptor(c));
        execv(argv[2], argv + 2);
        perror("firstpaint: exec");
        _exit(127);
    }

    xcb_window_t mapped = XCB_NONE;
    double map_ms = -1;
    double paint_ms = -1;
    struct pollfd fd = {xcb_get_file_descriptor(c), POLLIN, 0};
    while (paint_ms < 0) {
        xcb_generic_event_t *event;
        while (paint_ms < 0 && (event = xcb_poll_for_event(c)) != NULL) {
            const double at = now_ms() - start;
            const uint8_t type = event->response_type & 0x7f;
            if (type == XCB_CREATE_NOTIFY) {
                /* Watched from its creation on, so that no drawing between
                 * the map and our request is missed. */
                const xcb_create_notify_event_t *created = (const xcb_create_notify_event_t *)event;
                if (created->parent == root && !created->override_redirect) {
                    const xcb_damage_damage_t id = xcb_generate_id(c);
                    xcb_damage_create(c, id, created->window, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
                    xcb_flush(c);
                }
            } else if (type == XCB_MAP_NOTIFY) {
                const xcb_map_notify_event_t *map = (const xcb_map_notify_event_t *)event;
                if (mapped == XCB_NONE && map->event == root && !map->override_redirect) {
                    mapped = map->window;
                    map_ms = at;
                }
            } else if (type == damage->first_event + XCB_DAMAGE_NOTIFY) {
                const xcb_damage_notify_event_t *notify = (const xcb_damage_notify_event_t *)event;
                if (mapped != XCB_NONE && notify->drawable == mapped)
                    paint_ms = at;
            }
            free(event);
        }
        if (paint_ms >= 0)
            break;
        if (xcb_connection_has_error(c))
            break;
        const double left = timeout - (now_ms() - start);
        if (left <= 0)
            break;
        int status;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            fprintf(stderr, "firstpaint: the program ended before drawing (status %d)\n",
                    WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
            return 1;
        }
        /* Short waits, so that an early end of the program is noticed. */
        poll(&fd, 1, left < 50 ? (int)left + 1 : 50);
    }
    stop_child(pid);
    if (paint_ms < 0) {
        fprintf(stderr, "firstpaint: no window drawn within %.0f ms\n", timeout);
        return 1;
    }
    printf("map %.1f paint %.1f\n", map_ms, paint_ms);
    xcb_disconnect(c);
    return 0;
}
