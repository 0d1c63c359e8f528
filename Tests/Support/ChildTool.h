#pragma once
// A tool of the tree started as a child process with posix_spawn, so that a test can kill it at
// a moment of its choosing. Its output goes nowhere.
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <unistd.h>
#include <vector>

// `environment` holds "NAME=value" entries; PATH, ZR_RESOURCES and the sanitizers' options are
// passed on. The child's id, or -1 when it could not be started.
inline pid_t StartChildTool(std::string tool, std::vector<std::string> arguments, std::vector<std::string> environment)
{
    for (const char* keep : {"PATH", "ZR_RESOURCES", "ASAN_OPTIONS", "UBSAN_OPTIONS"})
        if (const char* value = std::getenv(keep))
            environment.push_back(std::string(keep) + "=" + value);
    std::vector<char*> envp, argv = {tool.data()};
    for (std::string& e : environment)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    for (std::string& a : arguments)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t child = -1;
    if (posix_spawn(&child, tool.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0)
        child = -1;
    posix_spawn_file_actions_destroy(&actions);
    return child;
}
