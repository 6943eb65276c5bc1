/* orvane-demoapp: a small stand-in application of the suite, installed by the development
 * release tree under the names of its demo applications. Single-threaded.
 *
 * Started as "<program> --from-launcher [arguments...]" (any arguments are accepted), it
 * appends one JSON line describing the start to the file named by the environment variable
 * ORVANE_DEMOAPP_RECORD when that is set:
 *   {"event":"start","pid":N,"exe":"...","cwd":"...","args":["--from-launcher",...]}
 * It then stays running until SIGTERM, SIGINT or, when it has a window (Xlib build and a
 * display), the window manager's close request (WM_DELETE_WINDOW), and appends
 *   {"event":"exit","pid":N,"reason":"SIGTERM"|"SIGINT"|"close"}
 * before it exits with status 0. */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <sys/types.h>
#include <unistd.h>

#ifdef DEMOAPP_WITH_X11
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#endif

static volatile sig_atomic_t stop_signal = 0;

static void on_signal(int sig) { stop_signal = sig; }

struct buffer {
  char* data;
  size_t len;
  size_t cap;
};

static void buffer_append(struct buffer* b, const char* text, size_t n) {
  if (b->len + n + 1 > b->cap) {
    size_t cap = b->cap ? b->cap : 256;
    while (b->len + n + 1 > cap) cap *= 2;
    char* grown = realloc(b->data, cap);
    if (!grown) {
      fputs("orvane-demoapp: out of memory\n", stderr);
      exit(1);
    }
    b->data = grown;
    b->cap = cap;
  }
  memcpy(b->data + b->len, text, n);
  b->len += n;
  b->data[b->len] = '\0';
}

static void buffer_puts(struct buffer* b, const char* text) { buffer_append(b, text, strlen(text)); }

/* A JSON string: quote and backslash escaped, control bytes as \u00xx, other bytes as they are. */
static void buffer_json_string(struct buffer* b, const char* text) {
  buffer_puts(b, "\"");
  for (const unsigned char* p = (const unsigned char*)text; *p; ++p) {
    if (*p == '"' || *p == '\\') {
      char esc[2] = {'\\', (char)*p};
      buffer_append(b, esc, 2);
    } else if (*p < 0x20 || *p == 0x7f) {
      char esc[8];
      snprintf(esc, sizeof esc, "\\u%04x", *p);
      buffer_puts(b, esc);
    } else {
      buffer_append(b, (const char*)p, 1);
    }
  }
  buffer_puts(b, "\"");
}

/* Appends one line to the record file in a single write, so that several running copies
 * never interleave their lines. A missing variable means no record is kept. */
static void record_line(const struct buffer* line) {
  const char* path = getenv("ORVANE_DEMOAPP_RECORD");
  if (!path || !*path) return;
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    fprintf(stderr, "orvane-demoapp: open %s: %s\n", path, strerror(errno));
    return;
  }
  size_t done = 0;
  while (done < line->len) {
    ssize_t n = write(fd, line->data + done, line->len - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fprintf(stderr, "orvane-demoapp: write %s: %s\n", path, strerror(errno));
      break;
    }
    done += (size_t)n;
  }
  close(fd);
}

static void record_start(int argc, char** argv) {
  struct buffer line = {0};
  char num[32];
  snprintf(num, sizeof num, "%ld", (long)getpid());
  buffer_puts(&line, "{\"event\":\"start\",\"pid\":");
  buffer_puts(&line, num);

  char exe[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  exe[n > 0 ? n : 0] = '\0';
  buffer_puts(&line, ",\"exe\":");
  buffer_json_string(&line, exe);

  char cwd[PATH_MAX];
  if (!getcwd(cwd, sizeof cwd)) cwd[0] = '\0';
  buffer_puts(&line, ",\"cwd\":");
  buffer_json_string(&line, cwd);

  buffer_puts(&line, ",\"args\":[");
  for (int i = 1; i < argc; ++i) {
    if (i > 1) buffer_puts(&line, ",");
    buffer_json_string(&line, argv[i]);
  }
  buffer_puts(&line, "]}\n");
  record_line(&line);
  free(line.data);
}

static void record_exit(const char* reason) {
  struct buffer line = {0};
  char num[32];
  snprintf(num, sizeof num, "%ld", (long)getpid());
  buffer_puts(&line, "{\"event\":\"exit\",\"pid\":");
  buffer_puts(&line, num);
  buffer_puts(&line, ",\"reason\":");
  buffer_json_string(&line, reason);
  buffer_puts(&line, "}\n");
  record_line(&line);
  free(line.data);
}

#ifdef DEMOAPP_WITH_X11
/* Shows a small window and waits for a close request or a signal. Returns 1 when the window
 * was asked to close, 0 when a signal arrived, -1 when there is no display to use. */
static int run_with_window(const sigset_t* wait_mask) {
  const char* display_name = getenv("DISPLAY");
  if (!display_name || !*display_name) return -1;
  Display* dpy = XOpenDisplay(NULL);
  if (!dpy) return -1;

  int screen = DefaultScreen(dpy);
  Window win = XCreateSimpleWindow(dpy, RootWindow(dpy, screen), 0, 0, 320, 80, 1, BlackPixel(dpy, screen),
                                   WhitePixel(dpy, screen));
  XStoreName(dpy, win, "orvane demo app");
  Atom wm_delete = XInternAtom(dpy, "WM_DELETE_WINDOW", False);
  XSetWMProtocols(dpy, win, &wm_delete, 1);
  Atom net_wm_pid = XInternAtom(dpy, "_NET_WM_PID", False);
  unsigned long pid = (unsigned long)getpid();
  XChangeProperty(dpy, win, net_wm_pid, XA_CARDINAL, 32, PropModeReplace, (const unsigned char*)&pid, 1);
  XSelectInput(dpy, win, ExposureMask | StructureNotifyMask);
  XMapWindow(dpy, win);
  XFlush(dpy);

  char caption[64];
  snprintf(caption, sizeof caption, "orvane demo app, pid %lu", pid);
  int xfd = ConnectionNumber(dpy);
  int closed = 0;
  while (!stop_signal && !closed) {
    while (XPending(dpy) > 0) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      if (ev.type == Expose && ev.xexpose.count == 0) {
        XDrawString(dpy, win, DefaultGC(dpy, screen), 12, 44, caption, (int)strlen(caption));
      } else if (ev.type == ClientMessage && (Atom)ev.xclient.data.l[0] == wm_delete) {
        closed = 1;
      }
    }
    if (closed) break;
    fd_set fds;
    FD_ZERO(&fds);
    FD_SET(xfd, &fds);
    /* Signals stay blocked except inside pselect, so none is lost between the checks. */
    if (pselect(xfd + 1, &fds, NULL, NULL, NULL, wait_mask) < 0 && errno != EINTR) {
      fprintf(stderr, "orvane-demoapp: wait: %s\n", strerror(errno));
      break;
    }
  }
  XDestroyWindow(dpy, win);
  XCloseDisplay(dpy);
  return closed;
}
#endif

int main(int argc, char** argv) {
  sigset_t stop_set, wait_mask;
  sigemptyset(&stop_set);
  sigaddset(&stop_set, SIGTERM);
  sigaddset(&stop_set, SIGINT);
  sigprocmask(SIG_BLOCK, &stop_set, &wait_mask);
  sigdelset(&wait_mask, SIGTERM);
  sigdelset(&wait_mask, SIGINT);

  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, NULL);
  sigaction(SIGINT, &sa, NULL);

  record_start(argc, argv);

  int closed = -1;
#ifdef DEMOAPP_WITH_X11
  closed = run_with_window(&wait_mask);
#endif
  if (closed < 0) {
    while (!stop_signal) sigsuspend(&wait_mask);
  }

  if (closed == 1) {
    record_exit("close");
  } else {
    record_exit(stop_signal == SIGINT ? "SIGINT" : "SIGTERM");
  }
  return 0;
}
