// Allocation of the character-set layer's loaded tables: the product
// allocator under the layer's allocation id, or a function a loader selects.
#include "kss.h"

#include "al_alloc.h"

#include <cstring>

namespace {

// Permanent and cleared: the loaded tables live as long as the process.
constexpr int KSS_ALLOCATION_FLAGS = MAL_GROUP1 | MAL_ZERO;

KssAllocFunction selected = kss_malloc;

} // namespace

void *kss_malloc(long size) { return mal_allocater(size, KSS_ALLOCATION_FLAGS); }

KssAllocFunction KSSset_alloc(KssAllocFunction function)
{
    KssAllocFunction old = selected;
    selected = function != nullptr ? function : kss_malloc;
    return old;
}

void *KSSmalloc(long size) { return selected(size); }

char *KSSstrsave(const char *text)
{
    size_t length = std::strlen(text);
    auto *copy = static_cast<char *>(KSSmalloc(long(length + 1)));
    if (copy != nullptr)
        std::memcpy(copy, text, length + 1);
    return copy;
}
