// Runs a built program as a child process with its own environment and
// captures its standard output, standard error and exit status.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

struct ProcessResult {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

inline std::string slurp(const std::string &path)
{
    std::string s;
    if (FILE *f = std::fopen(path.c_str(), "rb")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
            s.append(buf, n);
        std::fclose(f);
    }
    return s;
}

// Runs args (argv[0] is the path of the program) with env ("NAME=value"
// entries) in a process group of its own. A program still running after
// `seconds` (0: no bound) is killed with every process of its group, and
// *timed_out tells so.
inline ProcessResult run_process_for(const std::vector<std::string> &args, const std::vector<std::string> &env,
                                     const std::string &workdir, int seconds, bool *timed_out)
{
    *timed_out = false;
    std::string out_path = workdir + "/.stdout", err_path = workdir + "/.stderr";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    std::vector<char *> argv, envp;
    for (const auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto &e : env)
        envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);
    ProcessResult r;
    pid_t pid;
    if (posix_spawn(&pid, args[0].c_str(), &fa, &attr, argv.data(), envp.data()) == 0) {
        int st = 0;
        long waited_ms = 0;
        while (waitpid(pid, &st, WNOHANG) == 0) {
            if (seconds > 0 && waited_ms >= long(seconds) * 1000) {
                *timed_out = true;
                kill(-pid, SIGKILL);
                waitpid(pid, &st, 0);
                break;
            }
            usleep(10000);
            waited_ms += 10;
        }
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    r.out = slurp(out_path);
    r.err = slurp(err_path);
    return r;
}

// As run_process_for, without a bound.
inline ProcessResult run_process(const std::vector<std::string> &args, const std::vector<std::string> &env,
                                 const std::string &workdir)
{
    bool timed_out = false;
    return run_process_for(args, env, workdir, 0, &timed_out);
}

// A fresh temporary directory, removed with its contents on destruction.
struct TempDir {
    std::string path;
    TempDir()
    {
        char tmpl[] = "/tmp/vdbtest.XXXXXX";
        if (char *p = mkdtemp(tmpl))
            path = p;
    }
    ~TempDir()
    {
        if (!path.empty())
            std::system(("rm -rf '" + path + "'").c_str());
    }
};
