/* A stand-in for the quick-tunnel helper on Windows, built by the tunnel tests with mingw. Like
 * the shell script they use elsewhere, it writes its arguments to helper.args next to itself,
 * copies helper.lines from there to standard error, and then exits when helper.exit exists or
 * waits to be killed. It serves nothing. */
#include <stdio.h>
#include <windows.h>

static void besideMe(char* out, size_t size, const char* name) {
    char dir[MAX_PATH];
    DWORD n = GetModuleFileNameA(NULL, dir, MAX_PATH);
    while (n > 0 && dir[n - 1] != '\\' && dir[n - 1] != '/') n--;
    dir[n] = 0;
    snprintf(out, size, "%s%s", dir, name);
}

int main(int argc, char** argv) {
    char path[MAX_PATH + 32];
    besideMe(path, sizeof path, "helper.args");
    FILE* f = fopen(path, "w");
    for (int i = 1; f && i < argc; i++) fprintf(f, "%s%s", i > 1 ? " " : "", argv[i]);
    if (f) fclose(f);

    besideMe(path, sizeof path, "helper.lines");
    f = fopen(path, "r");
    char line[4096];
    while (f && fgets(line, sizeof line, f)) fputs(line, stderr);
    if (f) fclose(f);
    fflush(stderr);

    besideMe(path, sizeof path, "helper.exit");
    if (GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES) return 1;
    Sleep(INFINITE);
    return 0;
}
