// Catches what a piece of work writes to standard error, for tests that
// check the traces the library prints while one of its trace switches is on.
// The descriptor itself is redirected, so output of C stdio and of direct
// writes to fd 2 are both caught.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <unistd.h>

namespace stderrcap {

// Everything written to standard error while work runs.
inline std::string stderr_during(const std::function<void()> &work)
{
    char path[] = "/tmp/stderr_capture_XXXXXX";
    int fd = mkstemp(path);
    std::fflush(stderr);
    int saved = dup(2);
    dup2(fd, 2);
    work();
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    close(fd);
    std::ifstream in(path, std::ios::binary);
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    unlink(path);
    return text;
}

} // namespace stderrcap
