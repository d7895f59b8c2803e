// The client side of bench/fanout.mjs: N event streams and the saves, held by one epoll loop, so
// that the times measure the server and not the client. A Node client spends 20-30 us on each
// socket's data event, which for 1000 streams hides the difference between servers, and about
// 0.2 ms on building and sending each save, which is neither server's time.
//
// Usage: fanout-client <port> <path> <n>
// Opens n streams with "GET <path>" and one connection for the saves, prints "ready" once every
// stream has its first block. Then per line read on stdin, "<save path>\t<count>\t<body>", where the
// body holds the word MARKER once: makes count saves one after another, each with its own marker in
// place of MARKER, with a short pause between them so that nothing else is running, and prints per
// save the times (ns) from its start to its reply and to the last stream's marker, then "done".
// Stdin closed: exits.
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

static char buf[65536 + TAIL];
static size_t bufLen;

/// Reads what came on a stream into buf, after the end of its previous read.
static void readStream(struct stream* s, unsigned i, int* started) {
    memcpy(buf, s->tail, s->tailLen);
    ssize_t got = read(s->fd, buf + s->tailLen, sizeof buf - TAIL);
    if (got <= 0) {
        fprintf(stderr, "fanout-client: stream %u ended\n", i);
        exit(1);
    }
    bufLen = s->tailLen + (size_t)got;
    if (!s->started && memmem(buf, bufLen, "retry: 2000", 11)) {
        s->started = 1;
        ++*started;
    }
    s->tailLen = bufLen < TAIL ? bufLen : TAIL;
    memmove(s->tail, buf + bufLen - s->tailLen, s->tailLen);
}

static char reply[4096];
static size_t replyLen;

/// Reads what has come of the save's reply without waiting; true once it is whole (a 204, no body).
static int readReply(int fd) {
    ssize_t got = recv(fd, reply + replyLen, sizeof reply - 1 - replyLen, MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    if (got <= 0) die("save connection");
    replyLen += (size_t)got;
    reply[replyLen] = 0;
    if (!strstr(reply, "\r\n\r\n")) return 0;
    if (strncmp(reply, "HTTP/1.1 204", 12) != 0) {
        fprintf(stderr, "fanout-client: save answered %.*s\n", (int)strcspn(reply, "\r"), reply);
        exit(1);
    }
    return 1;
}

static int connectTo(int port) {
    struct sockaddr_in addr = {.sin_family = AF_INET, .sin_port = htons((unsigned short)port)};
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || connect(fd, (struct sockaddr*)&addr, sizeof addr) < 0) return -1;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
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
    for (int i = 0; i < n; i++) {
        int fd = connectTo(port);
        if (fd < 0) die("connect");
        if (write(fd, request, (size_t)requestLen) != requestLen) die("write");
        streams[i].fd = fd;
        struct epoll_event ev = {.events = EPOLLIN, .data.u32 = (unsigned)i};
        if (epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) < 0) die("epoll_ctl");
    }
    struct epoll_event in = {.events = EPOLLIN, .data.u32 = (unsigned)n};
    if (epoll_ctl(ep, EPOLL_CTL_ADD, 0, &in) < 0) die("epoll_ctl stdin");
    int saveFd = connectTo(port);
    if (saveFd < 0) die("connect");
    struct epoll_event sv = {.events = EPOLLIN, .data.u32 = (unsigned)n + 1};
    if (epoll_ctl(ep, EPOLL_CTL_ADD, saveFd, &sv) < 0) die("epoll_ctl save");

    char marker[64] = "";
    size_t markerLen = 0;
    int started = 0, missing = 0, readyTold = 0, saving = 0, savesLeft = 0, saveNo = 0;
    long long t0 = 0, last = 0, replied = 0;
    static char line[1 << 20];
    size_t lineLen = 0;
    const char* savePath = "";
    const char* before = "";  // the body up to MARKER
    const char* after = "";   // and after it
    static char save[(1 << 20) + 1024];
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
            if ((int)i == n) {  // saves to make
                ssize_t got = read(0, line + lineLen, sizeof line - 1 - lineLen);
                if (got <= 0) return 0;
                lineLen += (size_t)got;
                char* nl = memchr(line, '\n', lineLen);
                if (!nl) continue;
                *nl = 0;
                lineLen = 0;
                char* count = strchr(line, '\t');
                char* body = count ? strchr(count + 1, '\t') : NULL;
                char* mark = body ? strstr(body, "MARKER") : NULL;
                if (!mark || saving) {
                    fprintf(stderr, "fanout-client: bad save line\n");
                    return 1;
                }
                *count++ = 0;
                *body++ = 0;
                *mark = 0;
                savePath = line;
                savesLeft = atoi(count);
                before = body;
                after = mark + 6;
            } else if ((int)i == n + 1) {
                if (saving && !replied && readReply(saveFd)) {
                    replied = nowNs();
                    if (n == 0) last = replied;
                }
            } else {
                // The reply is looked for between streams too: the saver is a process of its own
                // in real use, not one queued behind a thousand streams.
                if (saving && !replied && e % 16 == 0 && readReply(saveFd)) replied = nowNs();
                readStream(&streams[i], i, &started);
                if (saving && !streams[i].seen && memmem(buf, bufLen, marker, markerLen)) {
                    streams[i].seen = 1;
                    if (--missing == 0) last = nowNs();
                }
            }
            if (saving && replied && missing == 0) {
                printf("%lld %lld\n", replied - t0, last - t0);
                saving = 0;
                if (savesLeft == 0) {
                    printf("done\n");
                    fflush(stdout);
                    continue;
                }
                usleep(500);  // let the last save's stragglers (acks) settle
            }
            if (!saving && savesLeft > 0) {
                --savesLeft;
                markerLen = (size_t)snprintf(marker, sizeof marker, "fanout-%d-%lld", saveNo++, nowNs());
                while (markerLen < 48) marker[markerLen++] = '.';
                marker[markerLen] = 0;
                size_t bodyLen = strlen(before) + markerLen + strlen(after);
                int saveLen = snprintf(save, sizeof save,
                                       "POST %s HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                                       "Content-Length: %zu\r\n\r\n%s%s%s",
                                       savePath, bodyLen, before, marker, after);
                missing = n;
                for (int s = 0; s < n; s++) streams[s].seen = 0;
                replyLen = 0;
                replied = last = 0;
                saving = 1;
                t0 = nowNs();
                if (write(saveFd, save, (size_t)saveLen) != saveLen) die("write save");
            }
        }
    }
}
