#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <unistd.h>
#include <vector>

// Per-thread CPU of this process, read from /proc/self/task/TID/stat (user + system ticks) and
// /proc/self/task/TID/comm, so that a window's cost can be split by thread.
namespace tavlo::bench {

struct ThreadTicks {
    int tid = 0;
    std::string name; // at most 15 characters: the kernel's limit
    uint64_t ticks = 0;
};

inline double ticksPerSecond()
{
    return double(sysconf(_SC_CLK_TCK));
}

// utime + stime of one thread; false when it has ended meanwhile.
inline bool readThreadTicks(const char *statPath, uint64_t &ticks, std::string &name)
{
    FILE *file = fopen(statPath, "r");
    if (!file)
        return false;
    char text[1024];
    const size_t length = fread(text, 1, sizeof(text) - 1, file);
    fclose(file);
    text[length] = '\0';
    // The name sits in parentheses and may hold spaces or parentheses itself.
    const char *open = strchr(text, '(');
    const char *close = strrchr(text, ')');
    if (!open || !close || close < open)
        return false;
    name.assign(open + 1, close);
    unsigned long long user = 0;
    unsigned long long system = 0;
    // After the name: state, then fields 4 to 13, then utime (14) and stime (15).
    if (sscanf(close + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &user,
               &system) != 2)
        return false;
    ticks = user + system;
    return true;
}

// Every thread running now.
inline std::vector<ThreadTicks> threadTicks()
{
    std::vector<ThreadTicks> threads;
    DIR *tasks = opendir("/proc/self/task");
    if (!tasks)
        return threads;
    while (const dirent *entry = readdir(tasks)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9')
            continue;
        ThreadTicks thread;
        thread.tid = atoi(entry->d_name);
        const std::string path = std::string("/proc/self/task/") + entry->d_name + "/stat";
        if (readThreadTicks(path.c_str(), thread.ticks, thread.name))
            threads.push_back(thread);
    }
    closedir(tasks);
    return threads;
}

// The whole process, ended threads included.
inline uint64_t processTicks()
{
    uint64_t ticks = 0;
    std::string name;
    return readThreadTicks("/proc/self/stat", ticks, name) ? ticks : 0;
}

} // namespace tavlo::bench
