// Character-set files in a test's product root: the samples of tools/kss
// laid out by tools/kssgen, single files replaced per case, and a child
// process that selects a locale there with the messages of the layer caught.
#pragma once

#include "../al_1/product_root_fixture.h"
#include "al_env.h"
#include "kss.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

namespace kssroot {

inline std::string kssgen() { return std::string(VDB_SOURCE_DIR) + "/tools/kssgen"; }

// The messages the layer reported in this process.
inline std::vector<std::string> &messages()
{
    static std::vector<std::string> caught;
    return caught;
}

inline bool reported(const std::string &text)
{
    for (const std::string &m : messages())
        if (m.find(text) != std::string::npos)
            return true;
    return false;
}

inline void catch_message(int, const char *message) { messages().push_back(message); }

// Lays out the sample character-set files in root.
inline void lay_out_samples(const fixture::ProductRoot &root)
{
    std::string command = kssgen() + " root " + VDB_SOURCE_DIR + "/tools/kss " + root.root + " 6.1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// Compiles description into the root's lib/kss_c6.1 (extra: kssgen options).
inline void compile_sets(const fixture::ProductRoot &root, const std::string &description,
                         const std::string &extra = "")
{
    std::string source = root.base + "/charsets.txt";
    fixture::write_file(source, description);
    std::string command = kssgen() + " charsets " + source + " " + root.root + "/lib/kss_c6.1 " + extra;
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// The internal forms of texts (UTF-8, without quotes), as the generator
// makes them.
inline std::vector<std::string> internal_all(const std::vector<std::string> &texts)
{
    std::string command = kssgen() + " internal";
    for (const std::string &t : texts)
        command += " '" + t + "'";
    std::vector<std::string> out;
    if (FILE *p = popen(command.c_str(), "r")) {
        char line[4096];
        while (std::fgets(line, sizeof line, p) != nullptr) {
            std::string hex = line, text;
            for (size_t i = 0; i + 1 < hex.size() && hex[i] != '\n'; i += 2)
                text += char(std::stoi(hex.substr(i, 2), nullptr, 16));
            out.push_back(text);
        }
        pclose(p);
    }
    return out;
}

inline std::string internal(const std::string &text)
{
    std::vector<std::string> all = internal_all({text});
    return all.empty() ? std::string() : all[0];
}

// Runs check in a child whose product root is root, after the layer was
// initialised with the catching handler; standard error is returned.
inline std::string in_child(const fixture::ProductRoot &root, const std::function<void()> &check)
{
    std::string err_path = root.base + "/stderr";
    fixture::Child child = fixture::run_child([&] {
        int fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 2);
        close(fd);
        setenv("VSE", root.root.c_str(), 1);
        for (const char *v : {"SH_TABLE", "SORT_TABLE", "UNI_2_NAT", "NAT_2_UNI", "KSSABORT", "LANG"})
            unsetenv(v);
        check();
    });
    std::string err = fixture::read_file(err_path);
    EXPECT_TRUE(child.ok()) << err;
    return err;
}

} // namespace kssroot
