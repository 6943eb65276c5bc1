/* The floor under the link's figures: a plain C server, one thread and epoll, on a Unix stream
 * socket, that speaks the link's framing (a 4-byte little-endian length, then at most 65,536
 * bytes of body) and answers every whole frame by sending it back. It is the baseline both for
 * pings per second and for the time from exec to the first answered ping.
 *
 *     orvane-link-echo <socket path> [threads]
 *
 * With a thread count, that many threads each run an epoll loop of their own over the shared
 * listening socket (EPOLLEXCLUSIVE: one of them takes each new client), as many as the launcher's
 * worker threads, so many clients meet the same number of threads on both sides.
 *
 * Built with ORVANE_ECHO_READS_JSON (orvane-link-echo-json), it reads every frame's body with the
 * JSON library the launcher reads requests with before sending it back (echo_json.cpp): the floor
 * that reading each request sets.
 *
 * It runs until it is ended by a signal. */
#define _GNU_SOURCE
#include <errno.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

enum { kMaxBody = 65536, kReadChunk = 64 * 1024 };

#ifdef ORVANE_ECHO_READS_JSON
/* Reads one body as JSON (echo_json.cpp); 0 when it is no JSON text. */
int orvane_echo_read_json(const char* body, size_t size);
#endif

struct conn {
  int fd;
  char* in;
  size_t in_len, in_cap;
  char* out;
  size_t out_at, out_len, out_cap;
  int want_out;
};

static int reserve(char** buf, size_t* cap, size_t need) {
  if (need <= *cap) return 0;
  size_t n = *cap ? *cap : 4096;
  while (n < need) n *= 2;
  char* p = realloc(*buf, n);
  if (!p) return -1;
  *buf = p;
  *cap = n;
  return 0;
}

static void drop(int ep, struct conn* c) {
  epoll_ctl(ep, EPOLL_CTL_DEL, c->fd, NULL);
  close(c->fd);
  free(c->in);
  free(c->out);
  free(c);
}

/* Sends what is queued; 0 when the connection lives on. */
static int flush_out(int ep, struct conn* c) {
  while (c->out_at < c->out_len) {
    ssize_t n = send(c->fd, c->out + c->out_at, c->out_len - c->out_at, MSG_NOSIGNAL);
    if (n > 0) {
      c->out_at += (size_t)n;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!c->want_out) {
        struct epoll_event ev = {.events = EPOLLIN | EPOLLOUT, .data.ptr = c};
        epoll_ctl(ep, EPOLL_CTL_MOD, c->fd, &ev);
        c->want_out = 1;
      }
      return 0;
    }
    return -1;
  }
  c->out_at = c->out_len = 0;
  if (c->want_out) {
    struct epoll_event ev = {.events = EPOLLIN, .data.ptr = c};
    epoll_ctl(ep, EPOLL_CTL_MOD, c->fd, &ev);
    c->want_out = 0;
  }
  return 0;
}

/* Reads what arrived and queues every whole frame back; 0 when the connection lives on. */
static int on_readable(int ep, struct conn* c) {
  for (;;) {
    if (reserve(&c->in, &c->in_cap, c->in_len + kReadChunk) != 0) return -1;
    ssize_t n = recv(c->fd, c->in + c->in_len, kReadChunk, 0);
    if (n == 0) return -1;
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return -1;
    }
    c->in_len += (size_t)n;
  }
  size_t at = 0;
  while (c->in_len - at >= 4) {
    const unsigned char* p = (const unsigned char*)c->in + at;
    uint32_t len = (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
    if (len > kMaxBody) return -1;
    if (c->in_len - at < 4 + (size_t)len) break;
#ifdef ORVANE_ECHO_READS_JSON
    if (!orvane_echo_read_json(c->in + at + 4, len)) return -1;
#endif
    if (reserve(&c->out, &c->out_cap, c->out_len + 4 + len) != 0) return -1;
    memcpy(c->out + c->out_len, c->in + at, 4 + (size_t)len);
    c->out_len += 4 + (size_t)len;
    at += 4 + (size_t)len;
  }
  memmove(c->in, c->in + at, c->in_len - at);
  c->in_len -= at;
  return flush_out(ep, c);
}

/* One thread's loop: takes the clients it wins from `listener` and serves them until the end. */
static void* serve(void* arg) {
  int listener = *(int*)arg;
  int ep = epoll_create1(EPOLL_CLOEXEC);
  struct epoll_event ev = {.events = EPOLLIN | EPOLLEXCLUSIVE, .data.ptr = NULL};
  epoll_ctl(ep, EPOLL_CTL_ADD, listener, &ev);
  struct epoll_event events[256];
  for (;;) {
    int n = epoll_wait(ep, events, 256, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      perror("orvane-link-echo: epoll_wait");
      exit(1);
    }
    for (int i = 0; i < n; ++i) {
      struct conn* c = events[i].data.ptr;
      if (c == NULL) {
        int fd;
        while ((fd = accept4(listener, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
          struct conn* nc = calloc(1, sizeof *nc);
          if (!nc) {
            close(fd);
            continue;
          }
          nc->fd = fd;
          struct epoll_event cev = {.events = EPOLLIN, .data.ptr = nc};
          epoll_ctl(ep, EPOLL_CTL_ADD, fd, &cev);
        }
        continue;
      }
      int failed = 0;
      if (events[i].events & (EPOLLERR | EPOLLHUP)) failed = 1;
      if (!failed && (events[i].events & EPOLLOUT)) failed = flush_out(ep, c) != 0;
      if (!failed && (events[i].events & EPOLLIN)) failed = on_readable(ep, c) != 0;
      if (failed) drop(ep, c);
    }
  }
  return NULL;
}

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    fputs("usage: orvane-link-echo <socket path> [threads]\n", stderr);
    return 2;
  }
  int threads = argc == 3 ? atoi(argv[2]) : 1;
  if (threads < 1 || threads > 256) {
    fputs("orvane-link-echo: the thread count must be 1 to 256\n", stderr);
    return 2;
  }
  struct sockaddr_un addr = {.sun_family = AF_UNIX};
  if (strlen(argv[1]) >= sizeof(addr.sun_path)) {
    fputs("orvane-link-echo: the socket path is too long\n", stderr);
    return 2;
  }
  strcpy(addr.sun_path, argv[1]);
  unlink(argv[1]);
  static int listener;
  listener = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listener < 0 || bind(listener, (struct sockaddr*)&addr, sizeof(addr)) != 0 || listen(listener, 512) != 0) {
    perror("orvane-link-echo");
    return 1;
  }
  for (int i = 1; i < threads; ++i) {
    pthread_t t;
    if (pthread_create(&t, NULL, serve, &listener) != 0) {
      perror("orvane-link-echo: pthread_create");
      return 1;
    }
  }
  serve(&listener);
  return 0;
}
