// The subscribers of bench/fanout.mjs: N event streams held by one epoll loop, so that the time
// to the last subscriber measures the server and not the client. A Node client spends 20-30 us on
// each socket's data event, which for 1000 streams hides the difference between servers.
//
// Usage: fanout-client <port> <path> <n>
// Opens n streams with "GET <path>", prints "ready" once every stream has its first block. Then
// per line read on stdin (a marker): answers "armed", and once every stream has received the
// marker prints the CLOCK_MONOTONIC time (ns) at which the last one did. Stdin closed: exits.
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#define TAIL 128

struct stream {
    int fd;
    int started;  // the first block has come
    int seen;     // the current marker has come
    size_t tailLen;
    char tail[TAIL];  // the end of the previous read, so a marker cut in two is still found
};

static long long nowNs(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

static void die(const char* what) {
    perror(what);
    exit(1);
}

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: fanout-client <port> <path> <n>\n");
        return 2;
    }
    int port = atoi(argv[1]);
    const char* path = argv[2];
    int n = atoi(argv[3]);
    struct stream* streams = calloc((size_t)n + 1, sizeof *streams);
    int ep = epoll_create1(0);
    if (ep < 0) die("epoll_create1");

    char request[1024];
    int requestLen = snprintf(request, sizeof request, "GET %s HTTP/1.1\r\nHost: localhost\r\n\r\n", path);
    struct sockaddr_in addr = {.sin_family = AF_INET, .sin_port = htons((unsigned short)port)};
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < n; i++) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) die("socket");
        if (connect(fd, (struct sockaddr*)&addr, sizeof addr) < 0) die("connect");
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (write(fd, request, (size_t)requestLen) != requestLen) die("write");
        streams[i].fd = fd;
        struct epoll_event ev = {.events = EPOLLIN, .data.u32 = (unsigned)i};
        if (epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) < 0) die("epoll_ctl");
    }
    struct epoll_event in = {.events = EPOLLIN, .data.u32 = (unsigned)n};
    if (epoll_ctl(ep, EPOLL_CTL_ADD, 0, &in) < 0) die("epoll_ctl stdin");

    char marker[256] = "";
    size_t markerLen = 0;
    int started = 0, missing = 0, readyTold = 0;
    long long last = 0;
    static char buf[65536 + TAIL];
    static char line[512];
    size_t lineLen = 0;
    struct epoll_event events[256];
    for (;;) {
        if (!readyTold && started == n) {
            printf("ready\n");
            fflush(stdout);
            readyTold = 1;
        }
        int k = epoll_wait(ep, events, 256, -1);
        if (k < 0) {
            if (errno == EINTR) continue;
            die("epoll_wait");
        }
        for (int e = 0; e < k; e++) {
            unsigned i = events[e].data.u32;
            if ((int)i == n) {  // a marker line from the bench
                ssize_t got = read(0, line + lineLen, sizeof line - 1 - lineLen);
                if (got <= 0) return 0;
                lineLen += (size_t)got;
                char* nl = memchr(line, '\n', lineLen);
                if (!nl) continue;
                markerLen = (size_t)(nl - line);
                memcpy(marker, line, markerLen);
                lineLen = 0;
                missing = n;
                for (int s = 0; s < n; s++) streams[s].seen = 0;
                printf("armed\n");
                fflush(stdout);
                continue;
            }
            struct stream* s = &streams[i];
            memcpy(buf, s->tail, s->tailLen);
            ssize_t got = read(s->fd, buf + s->tailLen, sizeof buf - TAIL);
            if (got <= 0) {
                fprintf(stderr, "fanout-client: stream %u ended\n", i);
                return 1;
            }
            size_t len = s->tailLen + (size_t)got;
            if (!s->started && memmem(buf, len, "retry: 2000", 11)) {
                s->started = 1;
                started++;
            }
            if (markerLen && !s->seen && memmem(buf, len, marker, markerLen)) {
                s->seen = 1;
                if (--missing == 0) {
                    last = nowNs();
                    printf("%lld\n", last);
                    fflush(stdout);
                }
            }
            s->tailLen = len < TAIL ? len : TAIL;
            memmove(s->tail, buf + len - s->tailLen, s->tailLen);
        }
    }
}
