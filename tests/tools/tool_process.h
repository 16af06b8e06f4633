// Runs a tool as a separate process, as a user would, and collects what it
// said: exit status, standard output and standard error.
#ifndef TESTS_TOOLS_TOOL_PROCESS_H
#define TESTS_TOOLS_TOOL_PROCESS_H

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace tarvo_test {

struct ToolResult {
    int status = -1;   // exit status; 128 + signal number when killed by a signal
    std::string out;
    std::string err;
    long maxRssKb = 0; // the child's peak resident memory (getrusage's ru_maxrss)
};

// `env` entries "NAME=value" are added to (or replace) the parent's
// environment; "NAME=" with nothing after the '=' removes NAME.
inline ToolResult RunTool(const std::vector<std::string>& argv, const std::vector<std::string>& env = {})
{
    ToolResult result;
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string item(*entry);
        bool replaced = false;
        for (const auto& change : env) {
            const std::string name = change.substr(0, change.find('=') + 1);
            replaced = replaced || item.compare(0, name.size(), name) == 0;
        }
        if (!replaced) {
            environment.push_back(item);
        }
    }
    for (const auto& change : env) {
        if (change.back() != '=') {
            environment.push_back(change);
        }
    }
    std::vector<char*> args;
    for (const auto& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& item : environment) {
        envp.push_back(const_cast<char*>(item.c_str()));
    }
    envp.push_back(nullptr);

    int outPipe[2];
    int errPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(outPipe[1]);
    close(errPipe[1]);
    if (spawned != 0) {
        close(outPipe[0]);
        close(errPipe[0]);
        result.err = "cannot start " + argv[0];
        return result;
    }
    // Drain both pipes together so a chatty tool cannot block on a full one.
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open = 2;
    while (open > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            char chunk[4096];
            const ssize_t got = read(fds[i].fd, chunk, sizeof(chunk));
            if (got > 0) {
                sinks[i]->append(chunk, static_cast<size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    int status = 0;
    rusage usage = {};
    while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    result.maxRssKb = usage.ru_maxrss;
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

// This test program again, running only the tests `filter` names, with
// `env` over the environment as RunTool takes it.
inline ToolResult RunTestsInChild(const std::string& filter, std::vector<std::string> env)
{
    env.push_back("GTEST_FILTER=" + filter);
    return RunTool({"/proc/self/exe"}, env);
}

} // namespace tarvo_test

#endif // TESTS_TOOLS_TOOL_PROCESS_H
