// The client side of bench/fanout.mjs: N event streams and the saves, held by one small program so
// that the times measure the server and not the client. A Node client spends 20-30 us on each
// socket's data event, which for 1000 streams hides the difference between servers, and about
// 0.2 ms on building and sending each save, which is neither server's time.
//
// A stream's time is when its event arrived, as the kernel stamped it (SO_TIMESTAMPNS), not when
// this client read it. And the client reads nothing while a server is writing: a reader woken by
// every write would share the cpus with the server's writes, and on a machine with few cores it
// is put on the very cpu of the thread writing to it. In real use the subscribers are processes of
// their own that read when they like; the figure is the server's time to its last write.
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

static void die(const char* what) {
    perror(what);
    exit(1);
}

static long long ns(struct timespec ts) { return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec; }

// The kernel's receive stamps are on the real-time clock, so the saves are timed on it too.
static long long nowNs(void) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return ns(ts);
}

/// Reads like read(), and gives when the kernel received the last of what was read, or 0 if it has
/// not stamped it: the kernel turns stamping on a moment after the first socket asks for it.
static ssize_t readStamped(int fd, char* into, size_t size, long long* arrived) {
    struct iovec iov = {.iov_base = into, .iov_len = size};
    union {
        char buf[CMSG_SPACE(sizeof(struct timespec))];
        struct cmsghdr align;
    } control;
    struct msghdr msg = {.msg_iov = &iov, .msg_iovlen = 1, .msg_control = control.buf, .msg_controllen = sizeof control.buf};
    ssize_t got = recvmsg(fd, &msg, 0);
    *arrived = 0;
    for (struct cmsghdr* c = CMSG_FIRSTHDR(&msg); got > 0 && c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
            struct timespec ts;
            memcpy(&ts, CMSG_DATA(c), sizeof ts);
            *arrived = ns(ts);
        }
    }
    return got;
}

static char buf[65536 + TAIL];
static size_t bufLen;

/// Reads what came on a stream into buf, after the end of its previous read; gives its arrival.
static long long readStream(struct stream* s, unsigned i) {
    memcpy(buf, s->tail, s->tailLen);
    long long arrived;
    ssize_t got = readStamped(s->fd, buf + s->tailLen, sizeof buf - TAIL, &arrived);
    if (got <= 0) {
        fprintf(stderr, "fanout-client: stream %u ended\n", i);
        exit(1);
    }
    bufLen = s->tailLen + (size_t)got;
    s->tailLen = bufLen < TAIL ? bufLen : TAIL;
    memmove(s->tail, buf + bufLen - s->tailLen, s->tailLen);
    return arrived;
}

/// Waits for the save's reply (a 204, no body); gives its arrival.
static long long readReply(int fd) {
    static char reply[4096];
    size_t replyLen = 0;
    long long arrived = 0;
    while (!memmem(reply, replyLen, "\r\n\r\n", 4)) {
        ssize_t got = readStamped(fd, reply + replyLen, sizeof reply - replyLen, &arrived);
        if (got <= 0) die("save connection");
        replyLen += (size_t)got;
    }
    if (!arrived) arrived = nowNs();  // read as it came: the client was waiting for it
    if (strncmp(reply, "HTTP/1.1 204", 12) != 0) {
        fprintf(stderr, "fanout-client: save answered %.*s\n", (int)strcspn(reply, "\r"), reply);
        exit(1);
    }
    return arrived;
}

static int connectTo(int port) {
    struct sockaddr_in addr = {.sin_family = AF_INET, .sin_port = htons((unsigned short)port)};
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || connect(fd, (struct sockaddr*)&addr, sizeof addr) < 0) return -1;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one) < 0) die("SO_TIMESTAMPNS");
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
    struct epoll_event* events = calloc((size_t)n + 1, sizeof *events);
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
    int saveFd = connectTo(port);
    if (saveFd < 0) die("connect");

    for (int started = 0; started < n;) {
        int k = epoll_wait(ep, events, n, -1);
        if (k < 0 && errno != EINTR) die("epoll_wait");
        for (int e = 0; e < k; e++) {
            struct stream* s = &streams[events[e].data.u32];
            readStream(s, events[e].data.u32);
            if (!s->started && memmem(buf, bufLen, "retry: 2000", 11)) {
                s->started = 1;
                ++started;
            }
        }
    }
    printf("ready\n");
    fflush(stdout);

    static char line[1 << 20];
    static char save[(1 << 20) + 1024];
    for (int saveNo = 0; fgets(line, sizeof line, stdin);) {
        line[strcspn(line, "\n")] = 0;
        char* count = strchr(line, '\t');
        char* body = count ? strchr(count + 1, '\t') : NULL;
        char* mark = body ? strstr(body, "MARKER") : NULL;
        if (!mark) {
            fprintf(stderr, "fanout-client: bad save line\n");
            return 1;
        }
        *count++ = 0;
        *body++ = 0;
        *mark = 0;
        const char* before = body;  // the body up to MARKER
        const char* after = mark + 6;
        for (int left = atoi(count); left > 0; left--) {
            char marker[64];
            size_t markerLen = (size_t)snprintf(marker, sizeof marker, "fanout-%d-%lld", saveNo++, nowNs());
            while (markerLen < 48) marker[markerLen++] = '.';
            marker[markerLen] = 0;
            size_t bodyLen = strlen(before) + markerLen + strlen(after);
            int saveLen = snprintf(save, sizeof save,
                                   "POST %s HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                                   "Content-Length: %zu\r\n\r\n%s%s%s",
                                   line, bodyLen, before, marker, after);
            for (int s = 0; s < n; s++) streams[s].seen = 0;
            long long t0 = nowNs();
            if (write(saveFd, save, (size_t)saveLen) != saveLen) die("write save");
            long long replied = readReply(saveFd);
            long long last = n ? 0 : replied;
            // Only once every stream that still lacks the marker has something to read are they
            // read, so the server writes undisturbed. The looks grow further apart, since each
            // one costs the cpus a pass over the ready streams.
            for (int missing = n, pause = 100; missing > 0;) {
                int k = epoll_wait(ep, events, n, 0);
                if (k < 0 && errno != EINTR) die("epoll_wait");
                if (k < missing) {
                    usleep((useconds_t)pause);
                    if (pause < 1000) pause *= 2;
                    continue;
                }
                for (int e = 0; e < k; e++) {
                    struct stream* s = &streams[events[e].data.u32];
                    long long arrived = readStream(s, events[e].data.u32);
                    if (!s->seen && memmem(buf, bufLen, marker, markerLen)) {
                        if (!arrived) {
                            fprintf(stderr, "fanout-client: the kernel gave no receive time\n");
                            return 1;
                        }
                        s->seen = 1;
                        --missing;
                        if (arrived > last) last = arrived;
                    }
                }
            }
            printf("%lld %lld\n", replied - t0, last - t0);
            usleep(500);  // let the last save's stragglers (acks) settle
        }
        printf("done\n");
        fflush(stdout);
    }
    return 0;
}
