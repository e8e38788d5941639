// Walks the replay arguments of a fuzz target: each argument is an input
// file or a directory of them. A missing directory is skipped, because git
// keeps no empty directory of regressions.
#pragma once

#include <filesystem>

template <class Replay>
void for_each_fuzz_input(int argc, char **argv, Replay replay)
{
    namespace fs = std::filesystem;
    for (int i = 1; i < argc; ++i) {
        if (!fs::exists(argv[i]))
            continue;
        if (fs::is_directory(argv[i])) {
            for (const auto &entry : fs::directory_iterator(argv[i]))
                if (entry.is_regular_file())
                    replay(entry.path());
        } else {
            replay(fs::path(argv[i]));
        }
    }
}
