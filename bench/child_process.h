// Benchmarks that measure a fresh process run this program again as a child,
// with an environment of their choosing, and read what it prints.
#ifndef BENCH_CHILD_PROCESS_H
#define BENCH_CHILD_PROCESS_H

#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

extern char** environ;

namespace tarvo_bench {

// The running program's own path, for spawning it again.
inline std::string SelfPath()
{
    char resolved[4096] = {0};
    return realpath("/proc/self/exe", resolved) != nullptr ? std::string(resolved) : std::string("/proc/self/exe");
}

// This process's environment without the variables named.
inline std::vector<std::string> EnvironmentWithout(std::initializer_list<const char*> names)
{
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        bool dropped = false;
        for (const char* name : names) {
            const size_t length = std::strlen(name);
            dropped = dropped || (std::strncmp(*e, name, length) == 0 && (*e)[length] == '=');
        }
        if (!dropped) {
            env.emplace_back(*e);
        }
    }
    return env;
}

// Runs `program` with `args` (argv[1] on) and exactly `env`, and collects its
// standard output into `output`; its standard error stays ours. True when it
// exited with status 0.
inline bool RunChild(const std::string& program, const std::vector<std::string>& args, std::vector<std::string> env,
                     std::string& output)
{
    output.clear();
    int pipeFds[2];
    if (pipe(pipeFds) != 0) {
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    std::vector<std::string> argStrings = args;
    std::vector<char*> argv = {const_cast<char*>(program.c_str())};
    for (std::string& arg : argStrings) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& e : env) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(pipeFds[1]);
    char buffer[4096];
    ssize_t got = 0;
    while ((got = read(pipeFds[0], buffer, sizeof(buffer))) > 0) {
        output.append(buffer, static_cast<size_t>(got));
    }
    close(pipeFds[0]);
    int status = 0;
    return spawned == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace tarvo_bench

#endif // BENCH_CHILD_PROCESS_H
