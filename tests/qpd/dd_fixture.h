// Test fixture of the dictionary: a small product root in a temporary
// directory (the fd file that puts "F_BRDD:" names below dd/, the
// dictionary directories, domain lists and hand-written DD table files),
// the local registry set up over it, and the log messages caught as text.
// The registry lives as long as the process, so every case uses table and
// package names of its own and puts the DD mode back when it ends.
#pragma once

#include "al_env.h"
#include "al_log.h"
#include "dd.h"
#include "vdb_errno.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace ddtest {

namespace fs = std::filesystem;

// Names padded to the 17-character slots of the file formats.
inline std::string slots(std::initializer_list<const char *> names)
{
    std::string value;
    for (const char *name : names) {
        std::string slot(name);
        slot.resize(DD_SLOT_LEN, ' ');
        value += slot;
    }
    return value;
}

inline std::vector<std::string> &messages()
{
    static std::vector<std::string> caught;
    return caught;
}

inline bool logged(const std::string &text)
{
    for (const std::string &m : messages())
        if (m.find(text) != std::string::npos)
            return true;
    return false;
}

class Root {
public:
    std::string base;

    Root()
    {
        char pattern[] = "/tmp/qpd_root_XXXXXX";
        const char *made = mkdtemp(pattern);
        base = made ? made : "/tmp/qpd_root_failed";
        fs::create_directories(base + "/work");
        fs::create_directories(base + "/log");
        write("lib/fd6.1.pt", "d:${VSE}/dd\n");
        write("lib/defaults/all", "pacc: pt\n");
    }
    ~Root()
    {
        std::error_code ignored;
        fs::remove_all(base, ignored);
    }
    Root(const Root &) = delete;
    Root &operator=(const Root &) = delete;

    void write(const std::string &relative, const std::string &content) const
    {
        fs::path full = fs::path(base) / relative;
        fs::create_directories(full.parent_path());
        std::ofstream(full, std::ios::binary | std::ios::trunc) << content;
    }

    // The table file of a table ("dd/d<5 characters>/d<table>").
    void table(const std::string &name, const std::string &content, const char *suffix = "") const
    {
        write("dd/d" + name.substr(0, 5) + "/d" + name + suffix, content);
    }

    void domains(const std::string &package, const std::string &content, const char *suffix = "") const
    {
        write("dd/d" + package + ".pd/d" + package + ".pd" + suffix, content);
    }

    // This process's product root, package combination and registry.
    void enter() const
    {
        set_vse(base.c_str());
        std::strcpy(user_info.pacc, "pt");
        user_info.language = 'E';
        if (chdir((base + "/work").c_str()) != 0)
            ADD_FAILURE() << "chdir " << base;
        log_set_log_hook([](const char *text) { messages().push_back(text); });
        ASSERT_EQ(init_local_dd(), 0);
    }
};

} // namespace ddtest
