// Product variables: a variable is looked up in the environment first and
// then in the variable files, which are read once per process into a list
// that lives as long as the process. Also the environment edits of the
// product (vorn_setenv, vorn_putenv, vorn_unsetenv).
#include "al_env.h"

#include "al_alloc.h"
#include "al_strm.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

struct VarEntry {
    char *name;
    char *value;
    VarEntry *next;
};

VarEntry *varlist;
VarEntry *varlist_last;
bool varlist_read;

struct EnvEntry {
    EnvEntry *next;
    char text[];
};
EnvEntry *env_entries;

constexpr size_t MAX_LINE = 255;

void add_line(char *line)
{
    if (line[0] == '#')
        return;
    char *equals = std::strchr(line, '=');
    if (equals == nullptr)
        return;
    *equals = '\0';
    // The environment and every earlier definition win over this one.
    if (getvar(line) != nullptr)
        return;
    // The list lives as long as the process and is never changed.
    auto *entry = static_cast<VarEntry *>(mal_allocater(sizeof(VarEntry), 50));
    if (entry == nullptr)
        return;
    entry->name = mal_strsave(line, 18);
    entry->value = mal_strsave(equals + 1, 18);
    entry->next = nullptr;
    if (entry->name == nullptr || entry->value == nullptr)
        return;
    if (varlist_last)
        varlist_last->next = entry;
    else
        varlist = entry;
    varlist_last = entry;
}

void read_vars_file(const std::string &path)
{
    // Opened as a stream, so object-name syntax and variables apply to the
    // names; a file that does not open is no error.
    Stream *file = sopen(("{nolog}" + path).c_str(), "rt");
    if (file == nullptr)
        return;
    std::string line;
    while (al_read_line(file, line, MAX_LINE))
        add_line(line.data());
    sclose(file);
}

} // namespace

bool al_read_line(Stream *stream, std::string &line, size_t max)
{
    line.clear();
    int c = sgetc(stream);
    if (c < 0)
        return false;
    for (; c >= 0 && c != '\n'; c = sgetc(stream))
        line += char(c);
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    if (line.size() > max)
        line.resize(max);
    return true;
}

void read_vse_vars()
{
    if (varlist_read)
        return;
    // Marked first: the lookups made while reading (the product root, earlier
    // definitions) must search the list, not read the files again.
    varlist_read = true;
    read_vars_file("vse_vars");
    read_vars_file(std::string(get_vse()) + "/lib/vse_vars");
    read_vars_file("/usr/vse/vse_vars");
}

const char *VarlistGet(const char *name)
{
    if (name == nullptr)
        return nullptr;
    for (const VarEntry *e = varlist; e != nullptr; e = e->next)
        if (std::strcmp(e->name, name) == 0)
            return e->value;
    return nullptr;
}

const char *getvar(const char *name)
{
    if (name == nullptr)
        return nullptr;
    if (const char *value = std::getenv(name))
        return value;
    read_vse_vars();
    return VarlistGet(name);
}

int vorn_setenv(const char *name, const char *value, int overwrite)
{
    if (!overwrite && std::getenv(name) != nullptr)
        return 0;
    size_t size = std::strlen(name) + std::strlen(value) + 2;
    // An entry becomes part of the environment and may be handed out by
    // getenv at any time, so it is never freed; the chain keeps entries
    // that were replaced or removed reachable.
    auto *entry = static_cast<EnvEntry *>(std::malloc(sizeof(EnvEntry) + size));
    if (entry == nullptr)
        return -1;
    entry->next = env_entries;
    env_entries = entry;
    std::snprintf(entry->text, size, "%s=%s", name, value);
    return putenv(entry->text);
}

int vorn_putenv(char *entry) { return putenv(entry); }

int vorn_unsetenv(const char *name)
{
    size_t length = std::strlen(name);
    for (char **e = environ; e != nullptr && *e != nullptr; ++e) {
        if (std::strncmp(*e, name, length) == 0 && (*e)[length] == '=') {
            for (char **p = e; *p != nullptr; ++p)
                p[0] = p[1];
            return 0;
        }
    }
    return 0;
}
